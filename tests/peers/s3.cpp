/*
 * Runs s3rver under node as a child process and owns its life from folder to cleanup. start()
 * makes a temporary folder, has openssl write the certificates into it, spawns node and then polls
 * the log until the port appears there and takes a connection. The folder ties the rest together:
 * keys, log and buckets lie in it, so log(), createBucket() and hasBucket() work on files and
 * never talk to the server. The destructor stops the process first and then deletes the folder.
 */
#include "peers/s3.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/process.h"
#include "peers/net.h"
#include "peers/sshd.h"

#ifndef QV_S3RVER_DIR
#error "QV_S3RVER_DIR must name the folder that holds s3rver's node_modules"
#endif

extern char** environ;

namespace qv::peers {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Takes the arguments after the program name; the first one must exist, since the error text names
// it as the subcommand.
Result<void> openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runCommand(argv);
  if (r.status != 0) return fail(Error("openssl " + args.front() + " failed: " + r.err));
  return ok();
}

// The port of s3rver's "S3rver listening on 127.0.0.1:PORT" line, or 0 while there is none.
int listeningPort(const std::string& log) {
  const std::string mark = "listening on 127.0.0.1:";
  const size_t at = log.find(mark);
  if (at == std::string::npos) return 0;
  size_t i = at + mark.size();
  int port = 0;
  while (i < log.size() && std::isdigit(static_cast<unsigned char>(log[i])) != 0) {
    port = port * 10 + (log[i++] - '0');
    if (port > 65535) return 0;
  }
  // The line is complete only once its end has been written.
  return i < log.size() && log[i] == '\n' ? port : 0;
}

}  // namespace

Result<std::unique_ptr<S3Server>> S3Server::start() {
  const std::string node = lookPath("node");
  if (node.empty()) return fail(Error("the S3 peer needs node on PATH"));
  const std::string bin = std::string(QV_S3RVER_DIR) + "/node_modules/s3rver/bin/s3rver.js";
  std::error_code ec;
  if (!fs::is_regular_file(bin, ec)) {
    return fail(Error("s3rver is not installed at " + bin + " (scripts/install-deps installs it)"));
  }
  // Owned from here on, so every early return below runs the destructor, which ends the child if
  // there is one and removes the folder.
  std::unique_ptr<S3Server> s(new S3Server());
  std::string tmpl = (fs::temp_directory_path() / "qvs3-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(Error("mkdtemp failed"));
  s->dir_ = tmpl;
  if (auto r = s->makeCertificates(); !r) return fail(r.error());
  fs::create_directories(s->dir_ + "/data", ec);
  if (ec) return fail(Error("could not make s3rver's data folder: " + ec.message()));

  // Port 0 lets the system choose a free port, which is why start() has to learn the number from
  // the log.
  std::vector<std::string> argv = {node,      bin,
                                   "--address", "127.0.0.1",
                                   "--port",    "0",
                                   "--key",     s->dir_ + "/server.key",
                                   "--cert",    s->dir_ + "/server.pem",
                                   "--directory", s->dir_ + "/data"};
  // These pointers lead into the strings of argv, so argv must stay alive and unchanged until the
  // spawn. The null pointer ends the list, as exec expects.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string logPath = s->dir_ + "/s3rver.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to a file, never to the test's own: a server that outlived a crashed test would
  // otherwise keep ctest waiting.
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Has to follow the open of descriptor 1: it copies what 1 is at that moment, which puts error
  // output into the same log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int rc = posix_spawn(&s->pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // The pid is unspecified after a failed spawn; -1 keeps stop() from signalling some other
    // process.
    s->pid_ = -1;
    return fail(Error("could not start node: " + std::string(std::strerror(rc))));
  }

  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    // Both checks are needed: the log supplies the number, and the connection proves that the port
    // answers.
    if (int port = listeningPort(s->log()); port > 0 && accepting(port)) {
      s->port_ = port;
      return s;
    }
    int status = 0;
    // The child is reaped here, so its pid may be reused; it is cleared before the destructor
    // calls stop(). The log is read into the error while the folder still exists.
    if (::waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
      s->pid_ = -1;
      return fail(Error("s3rver ended at start: " + s->log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(Error("s3rver did not start listening within 30 s: " + s->log()));
}

// A CA that may sign server certificates and nothing else, and a certificate for IP 127.0.0.1
// alone, both with keys that exist only in this server's folder.
Result<void> S3Server::makeCertificates() const {
  const std::string ca = dir_ + "/ca", srv = dir_ + "/server";
  if (auto r = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj",
                        "/CN=Quorvel test CA", "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
      !r) {
    return r;
  }
  // Makes only a key and a signing request; the CA made above signs it in the last step. The keys
  // are unencrypted (-nodes), so no step or server start asks for a passphrase.
  if (auto r = openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", srv + ".key", "-out", srv + ".csr", "-subj", "/CN=127.0.0.1"});
      !r) {
    return r;
  }
  // The extensions go through a file because "openssl x509 -req" takes them from -extfile. Clients
  // match the address against subjectAltName, so the IP entry must agree with the host in
  // endpoint().
  if (auto r = writeFileAtomic(dir_ + "/server.ext",
                               "subjectAltName=IP:127.0.0.1\n"
                               "basicConstraints=critical,CA:FALSE\n"
                               "keyUsage=critical,digitalSignature\n"
                               "extendedKeyUsage=serverAuth\n",
                               0600);
      !r) {
    return r;
  }
  return openssl({"x509", "-req", "-in", srv + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                  "-CAcreateserial", "-out", srv + ".pem", "-days", "2", "-extfile", dir_ + "/server.ext"});
}

std::string S3Server::endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }

Result<void> S3Server::createBucket(const std::string& name) const {
  // The name becomes a path component, so "a/b" is refused for its slash, and "." and ".." because
  // they would name the data folder itself or its parent.
  const bool valid = !name.empty() && name != "." && name != ".." && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
  });
  if (!valid) return fail(Error("invalid bucket name: " + name));
  std::error_code ec;
  // A bucket that already exists is no error, so creating it twice succeeds.
  fs::create_directories(dir_ + "/data/" + name, ec);
  if (ec) return fail(Error("could not create bucket " + name + ": " + ec.message()));
  return ok();
}

bool S3Server::hasBucket(const std::string& name) const {
  std::error_code ec;
  // An empty name would otherwise test the data folder itself and report true.
  return !name.empty() && name.find('/') == std::string::npos && fs::is_directory(dir_ + "/data/" + name, ec);
}

std::string S3Server::log() const {
  auto t = readFile(dir_ + "/s3rver.log");
  // An unreadable log counts as empty, so start() simply keeps polling while the file is not there
  // yet.
  return t ? *t : "";
}

void S3Server::stop() {
  // Also guards kill(), for which 0 and -1 mean a whole process group and every process that may
  // be signalled.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Gives the server about 2 s (100 times 20 ms) to end by itself before SIGKILL; the wait after
  // that may block, as the signal cannot be ignored.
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

S3Server::~S3Server() {
  stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace qv::peers
