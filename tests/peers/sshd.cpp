/*
 * Runs a private sshd as a child process and prepares the account that logs in to it. start()
 * makes sure the account exists, creates a folder with a host key, picks a port and calls
 * launch(), which writes the configuration, spawns sshd and waits until it accepts connections.
 * swapHostKey() goes through stop() and launch() again with the same port and options. Login state
 * lives in the account's home, not in the server's folder, so servers running at once share it.
 * runCommand() is the helper through which the outside tools are run.
 */
#include "peers/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/file.h"
#include "peers/net.h"

extern char** environ;

namespace qv::peers {
namespace fs = std::filesystem;

namespace {

// Reads until end of file or an error. End of file comes only when every copy of the pipe's write
// end is closed.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

Result<void> ensureUser() {
  if (::getpwnam(Sshd::kUser) == nullptr) {
    auto r = runCommand({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", Sshd::kUser});
    if (r.status != 0) return fail(Error("useradd failed: " + r.err));
  }
  // Done for an existing account too, so the password matches kPassword whatever an earlier run
  // left. It goes in over standard input as "user:password", not in the argument list.
  auto r = runCommand({"/usr/sbin/chpasswd"}, std::string(Sshd::kUser) + ":" + Sshd::kPassword + "\n");
  if (r.status != 0) return fail(Error("chpasswd failed: " + r.err));
  // A home left by an earlier account of the same name belongs to another user ID, and sshd's
  // strict modes then refuse every key: give it to this account.
  const passwd* pw = ::getpwnam(Sshd::kUser);
  struct stat home{};
  if (pw != nullptr && ::stat(pw->pw_dir, &home) == 0 && home.st_uid != pw->pw_uid) {
    auto own = runCommand({"/bin/chown", "-R", std::string(Sshd::kUser) + ":" + Sshd::kUser, pw->pw_dir});
    if (own.status != 0) return fail(Error("chown of the test user's home failed: " + own.err));
  }
  return ok();
}

}  // namespace

// Status stays -1 when the pipes or the spawn fail or when a signal ends the program, so a check
// for 0 covers these cases as well.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the child from inheriting the original pipe ends; the copies made on 0, 1
  // and 2 below do not carry the flag and stay open. Without it the child would hold the write end
  // of its own standard input and never see it end.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent must drop its copies of the child's ends before reading, or the reads below would
  // wait forever for an end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  CommandResult res;
  if (rc == 0) {
    // Input, output and errors move at the same time. Done one after another, a program that fills
    // one pipe while the parent waits on a different one would block both sides.
    std::thread writer([&] {
      (void)!::write(inPipe[1], input.data(), input.size());
      ::close(inPipe[1]);
    });
    std::string err;
    std::thread errReader([&] { err = readAll(errPipe[0]); });
    res.out = readAll(outPipe[0]);
    writer.join();
    errReader.join();
    res.err = std::move(err);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) res.status = WEXITSTATUS(status);
  } else {
    ::close(inPipe[1]);
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return res;
}

Result<std::unique_ptr<Sshd>> Sshd::start() { return start(Options{}); }

Result<std::unique_ptr<Sshd>> Sshd::start(const Options& o) {
  if (::geteuid() != 0) return fail(Error("the sshd fixture needs root (it adds a test user)"));
  if (auto r = ensureUser(); !r) return fail(r.error());
  std::unique_ptr<Sshd> d(new Sshd());
  d->opts_ = o;
  // sshd reads root's keys only from a path that nobody else may write to, all the way up, so
  // not from below the world-writable temporary folder.
  std::string tmpl = o.rootLogin ? std::string("/run/qvsshd-XXXXXX") : (fs::temp_directory_path() / "qvsshd-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(Error("mkdtemp failed"));
  // mkdtemp gives the folder mode 0700; 0755 lets other accounts pass through it. /run/sshd is the
  // privilege separation folder many sshd builds insist on, and it may already exist.
  d->dir_ = tmpl;
  ::chmod(d->dir_.c_str(), 0755);
  ::mkdir("/run/sshd", 0755);
  auto kg = runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d->dir_ + "/hostkey"});
  if (kg.status != 0) return fail(Error("ssh-keygen failed: " + kg.err));
  // Chosen here and not in launch(), so that a restart keeps the port.
  d->port_ = freePort();
  if (auto r = d->launch(); !r) return fail(r.error());
  // Drops keys and environment left in the account by an earlier test.
  d->resetUser();
  return d;
}

// Needs dir_, port_ and the host key in place, and no server running, since it overwrites pid_.
Result<void> Sshd::launch() {
  std::string users = kUser;
  // AllowUsers shuts out everyone it does not list, root included. With extraUsers {"bob"} and
  // rootLogin the value is "qvtest bob root".
  for (const auto& u : opts_.extraUsers) users += " " + u;
  if (opts_.rootLogin) users += " root";
  std::string config =
      "Port " + std::to_string(port_) + "\n"
      "ListenAddress 127.0.0.1\n"
      "HostKey " + dir_ + "/hostkey\n"
      "PidFile " + dir_ + "/sshd.pid\n"
      "AuthorizedKeysFile .ssh/authorized_keys\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication yes\n"
      "KbdInteractiveAuthentication yes\n"
      "UsePAM yes\n"
      "PermitRootLogin no\n"
      "AllowUsers " + users + "\n"
      "StrictModes yes\n"
      "UseDNS no\n"
      "MaxStartups 100\n"
      "MaxSessions 100\n"
      "MaxAuthTries 20\n"
      "PermitUserEnvironment yes\n"
      "LogLevel VERBOSE\n";
  if (opts_.sftp) config += "Subsystem sftp internal-sftp\n";
  // A Match block reaches to the next Match or the end of the file, so it must come last; a global
  // line added after it would apply to root alone. Inside it, root gets key login from a separate
  // key file while the global setting stays "no".
  if (opts_.rootLogin) {
    config += "Match User root\n"
              "  PermitRootLogin prohibit-password\n"
              "  AuthorizedKeysFile " + rootKeysFile() + "\n";
  }
  if (auto r = writeFileAtomic(dir_ + "/sshd_config", config, 0644); !r) return r;
  const std::string logPath = dir_ + "/sshd.log";
  // -D keeps sshd in the foreground, so pid_ is the server itself and waitpid() can watch it. The
  // path is absolute because sshd demands that in order to execute itself again for connections.
  std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-f", dir_ + "/sshd_config", "-E", logPath};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Its log goes to the -E file; holding the test's output open would keep ctest waiting for a
  // server that outlived a crashed test.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return fail(Error("could not start sshd"));
  }
  posix_spawn_file_actions_destroy(&fa);
  // Waits about 5 s (100 times 50 ms), and ends early with the log as the error text if sshd
  // exits, for example over a bad configuration line.
  for (int i = 0; i < 100; ++i) {
    if (accepting(port_)) return ok();
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      auto log = readFile(logPath);
      return fail(Error("sshd ended at start: " + (log ? *log : std::string())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Needed because after swapHostKey() the object lives on, so its destructor cannot be relied on
  // to end the child now.
  stop();
  return fail(Error("sshd did not start listening"));
}

void Sshd::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // About 2 s for a normal end, then SIGKILL. Reaping the child before returning lets
  // swapHostKey() bind the port again.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

Sshd::~Sshd() {
  // The server must be gone before its folder is, as it keeps its log and pid file there.
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Sshd::userHome() const {
  passwd* pw = ::getpwnam(kUser);
  return pw != nullptr ? pw->pw_dir : "";
}

void Sshd::resetUser() {
  std::error_code ec;
  fs::remove_all(userHome() + "/.ssh", ec);
}

Result<void> Sshd::authorize(const std::string& line) {
  const std::string dir = userHome() + "/.ssh";
  passwd* pw = ::getpwnam(kUser);
  ::mkdir(dir.c_str(), 0700);
  // The file is written by root with mode 0600, and sshd reads it with the user's rights, so it is
  // of use only after the change of owner below. Earlier keys are replaced.
  if (auto r = writeFileAtomic(dir + "/authorized_keys", line + "\n", 0600); !r) return r;
  (void)!::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
  (void)!::chown((dir + "/authorized_keys").c_str(), pw->pw_uid, pw->pw_gid);
  return ok();
}

Result<void> Sshd::setUserPath(const std::string& path) {
  // sshd reads this file only because the configuration sets PermitUserEnvironment. The ~/.ssh
  // folder must exist already, which authorize() sees to.
  const std::string file = userHome() + "/.ssh/environment";
  if (auto r = writeFileAtomic(file, "PATH=" + path + "\n", 0600); !r) return r;
  passwd* pw = ::getpwnam(kUser);
  (void)!::chown(file.c_str(), pw->pw_uid, pw->pw_gid);
  return ok();
}

Result<void> Sshd::throttleTar() {
  const std::string dir = userHome() + "/throttle";
  ::mkdir(dir.c_str(), 0755);
  // The shim calls /bin/tar by its full path, or it would find itself on the PATH. perl passes on
  // 262144 bytes and then sleeps 0.1 s, about 2.6 MB/s, and pipefail hands a failure of tar on to
  // the caller in spite of the pipe.
  if (auto r = writeFileAtomic(dir + "/tar",
                               "#!/bin/bash\nset -o pipefail\n/bin/tar \"$@\" | perl -e "
                               "'$|=1; while (read(STDIN, $b, 262144)) { print $b; select(undef, undef, undef, 0.1) }'\n",
                               0755);
      !r) {
    return r;
  }
  // The shim's folder comes first so that a plain "tar" finds it; the usual folders follow for
  // perl and everything else.
  return setUserPath(dir + ":/usr/bin:/bin");
}

std::string Sshd::hostKeyFingerprint() const {
  auto r = runCommand({"ssh-keygen", "-lf", hostKeyPub()});
  // "256 SHA256:xxxx comment (ED25519)"
  auto sp = r.out.find(' ');
  // Takes the second field: in "256 SHA256:abc me (ED25519)" the blanks are at 3 and 14, so 10
  // characters from position 4 give "SHA256:abc". Empty output gives an empty string.
  auto sp2 = r.out.find(' ', sp + 1);
  return r.out.substr(sp + 1, sp2 - sp - 1);
}

Result<void> Sshd::swapHostKey() {
  stop();
  std::error_code ec;
  // ssh-keygen asks before overwriting an existing key, so the old pair has to go first.
  fs::remove(dir_ + "/hostkey", ec);
  fs::remove(dir_ + "/hostkey.pub", ec);
  auto kg = runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/hostkey"});
  if (kg.status != 0) return fail(Error("ssh-keygen failed: " + kg.err));
  // The user's ~/.ssh is left alone, unlike in start(), so an authorized key still works after the
  // swap.
  return launch();
}

std::string Sshd::log() const {
  auto t = readFile(dir_ + "/sshd.log");
  return t ? *t : "";
}

}  // namespace qv::peers
