// The servers a browser test works against, started from node: sshd with the test user, MariaDB
// with a small database, and a site in the user's ~/www/ whose .env names that database and which
// holds one large incompressible file, so the files phase of a backup lasts a few seconds.
//
// Prints one JSON line when everything runs:
//   {"host", "port", "user", "password", "home", "fingerprint", "site", "database", "files"}
// With --s3 it also starts an S3 server over TLS and adds "s3": {"endpoint", "ca", "keyId"}
// (the server takes any secret key with that ID).
// With --setup it is ready for the read-only access setup: administrators with and without a
// sudo password (and one without sudo), the account "quorvel" allowed to log in, MariaDB on the
// system's default socket (root reaches it without a password, as on a typical server), and
// "admins": {"sudo", "nopasswd", "nosudo", "password"}. Whatever a setup left (the account, its
// ACL entries) is removed when it ends. Tests using it hold the system-accounts lock.
// ("site" as discovery shows it, "files" the number of files a backup counts). Then it reads
// commands, one a line, and answers each with one JSON line:
//   swap-host-key  a new host key, sshd restarted on the same port: {"fingerprint": …}
//   touch-big      the large file gets a new time, so the next backup fetches it again
//   hide-site      the site is moved out of the places discovery looks at
//   show-site      … and back
//   db-host HOST   the site's .env names HOST (port 3306) as its database server, as a hacked
//                  site might; "db-host" alone puts the real address back
// When standard input ends (also when the test process dies) or on SIGINT, SIGTERM or SIGHUP, it
// stops the servers by their process IDs, removes the site and ends. Needs root.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/file.h"
#include "core/json.h"
#include "peers/admins.h"
#include "peers/mariadb.h"
#include "peers/s3.h"
#include "peers/sample_site.h"
#include "peers/sshd.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr const char* kSiteName = "shop.example.com";
constexpr const char* kDatabase = "shop";
constexpr const char* kDBUser = "shop";
constexpr const char* kDBPassword = "Shop db pass 9";
constexpr const char* kBigFile = "media/archive.bin";
constexpr size_t kBigSize = 64u * 1024 * 1024;

int failWith(const std::string& what) {
  std::cerr << "peers_launcher: " << what << std::endl;
  return 1;
}

void reply(const json::Json& j) {
  std::cout << json::dump(j) << std::endl;
}

// A few tables with rows, so the dump has something to carry.
const char* const kSchema =
    "CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(100), city VARCHAR(100));\n"
    "CREATE TABLE orders (id INT PRIMARY KEY, customer INT, total DECIMAL(10,2), note TEXT);\n"
    "CREATE TABLE settings (name VARCHAR(64) PRIMARY KEY, value TEXT);\n"
    "INSERT INTO customers VALUES (1, 'Анна', 'Казань'), (2, 'Bob <b>', 'Berlin'), (3, 'O''Hara', 'Cork');\n"
    "INSERT INTO settings VALUES ('title', 'Shop'), ('currency', 'EUR');\n"
    "SET SESSION max_recursive_iterations = 5000;\n"
    "INSERT INTO orders WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)\n"
    "  SELECT i, 1 + i % 3, i * 1.25, REPEAT('x', 200) FROM n;\n";

class Site {
 public:
  Site(std::string home, uid_t uid, gid_t gid) : home_(std::move(home)), uid_(uid), gid_(gid) {}
  ~Site() {
    std::error_code ec;
    fs::remove_all(root(), ec);
    fs::remove_all(hidden(), ec);
    fs::remove(home_ + "/www", ec);  // only when empty
  }
  std::string root() const { return home_ + "/www/" + kSiteName; }
  std::string hidden() const { return home_ + "/.qv-hidden-" + kSiteName; }

  Result<int> make(const std::string& env) {
    std::error_code ec;
    fs::remove_all(root(), ec);
    fs::remove_all(hidden(), ec);
    fs::create_directories(home_ + "/www", ec);
    (void)!::chown((home_ + "/www").c_str(), uid_, gid_);
    auto site = peers::makeSampleSite(root(), uid_, gid_, env, 120);
    if (!site) return fail(site.error());
    fs::create_directories(root() + "/media", ec);
    if (auto r = writeFileAtomic(root() + "/" + kBigFile, peers::noise(kBigSize), 0644); !r) return fail(r.error());
    (void)!::chown((root() + "/media").c_str(), uid_, gid_);
    (void)!::chown((root() + "/" + kBigFile).c_str(), uid_, gid_);
    return static_cast<int>(site->files.size()) + 1;
  }
  bool touchBig() {
    bigTime_ += 3600;
    const timespec times[2] = {{.tv_sec = bigTime_, .tv_nsec = 0}, {.tv_sec = bigTime_, .tv_nsec = 0}};
    return ::utimensat(AT_FDCWD, (root() + "/" + kBigFile).c_str(), times, 0) == 0;
  }
  // Rewrites the site's .env as its owner would.
  bool setEnv(const std::string& env) {
    const std::string path = root() + "/.env";
    return writeFileAtomic(path, env, 0640) && ::chown(path.c_str(), uid_, gid_) == 0;
  }
  bool move(bool hide) {
    std::error_code ec;
    if (hide) {
      fs::rename(root(), hidden(), ec);
    } else {
      fs::rename(hidden(), root(), ec);
    }
    return !ec;
  }

 private:
  std::string home_;
  uid_t uid_;
  gid_t gid_;
  time_t bigTime_ = 1700000000;
};

// What an unfinished setup walk may have left: the account's ACL entries on the site's parent
// folders (the site itself is removed) and the account with its home.
void cleanSetup(const std::string& siteRoot) {
  if (::getpwnam("quorvel") == nullptr) return;
  for (fs::path p = fs::path(siteRoot).parent_path(); p != "/" && !p.empty(); p = p.parent_path()) {
    (void)peers::runCommand({"setfacl", "-x", "u:quorvel", p.string()});
  }
  (void)peers::runCommand({"/usr/sbin/userdel", "-r", "quorvel"});
}

}  // namespace

int main(int argc, char** argv) {
  // Signals arrive through a descriptor, so the servers are always stopped by the code below.
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, s);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const int sigfd = ::signalfd(-1, &mask, SFD_CLOEXEC);
  // A reader that went away must not end us before the servers are stopped.
  ::signal(SIGPIPE, SIG_IGN);
  if (::geteuid() != 0) return failWith("needs root: the servers run as, and create files of, the test user");

  const std::string mode = argc > 1 ? argv[1] : "";
  const bool forSetup = mode == "--setup";
  std::unique_ptr<peers::Admins> admins;
  if (forSetup) {
    auto made = peers::Admins::create();
    if (!made) return failWith("administrators: " + made.error().text());
    admins = std::move(*made);
  }
  auto sshd = forSetup ? peers::Sshd::start({.extraUsers = {"quorvel", peers::Admins::kSudo, peers::Admins::kNoPasswd,
                                                            peers::Admins::kNoSudo},
                                             .rootLogin = false})
                       : peers::Sshd::start();
  if (!sshd) return failWith("sshd: " + sshd.error().text());
  std::unique_ptr<peers::S3Server> s3;
  if (mode == "--s3") {
    auto started = peers::S3Server::start();
    if (!started) return failWith("S3: " + started.error().text());
    s3 = std::move(*started);
  }
  auto db = forSetup ? peers::MariaDB::start({.host = "127.0.0.1", .socket = "/run/mysqld/mysqld.sock"})
                     : peers::MariaDB::start();
  if (!db) return failWith("MariaDB: " + db.error().text());
  if (auto r = (*db)->createDatabase(kDatabase, kDBUser, kDBPassword); !r) return failWith(r.error().text());
  if (auto r = (*db)->sql(kSchema, kDatabase); !r) return failWith(r.error().text());

  const passwd* pw = ::getpwnam(peers::Sshd::kUser);
  if (pw == nullptr) return failWith("no test user");
  Site site((*sshd)->userHome(), pw->pw_uid, pw->pw_gid);
  // For the setup the database is the server's own on its default socket, as the setup expects
  // of a local database.
  const std::string dbAddress = forSetup ? "DB_HOST=localhost\n"
                                         : "DB_HOST=127.0.0.1\nDB_PORT=" + std::to_string((*db)->port()) + "\n";
  const auto envWith = [](const std::string& address) {
    return "APP_NAME=Shop\nDB_CONNECTION=mysql\n" + address + "DB_DATABASE=" + kDatabase + "\nDB_USERNAME=" + kDBUser +
           "\nDB_PASSWORD=\"" + kDBPassword + "\"\n";
  };
  auto files = site.make(envWith(dbAddress));
  if (!files) return failWith("site: " + files.error().text());

  json::Json info = {{"host", (*sshd)->host()},
                     {"port", (*sshd)->port()},
                     {"user", peers::Sshd::kUser},
                     {"password", peers::Sshd::kPassword},
                     {"home", (*sshd)->userHome()},
                     {"fingerprint", (*sshd)->hostKeyFingerprint()},
                     {"site", std::string("~/www/") + kSiteName},
                     {"database", kDatabase},
                     {"files", *files}};
  if (forSetup) {
    info["admins"] = {{"sudo", peers::Admins::kSudo},
                      {"nopasswd", peers::Admins::kNoPasswd},
                      {"nosudo", peers::Admins::kNoSudo},
                      {"password", peers::Admins::kPassword}};
  }
  if (s3) info["s3"] = {{"endpoint", s3->endpoint()}, {"ca", s3->caFile()}, {"keyId", s3->keyID()}};
  reply(info);

  std::string pending;
  for (;;) {
    pollfd fds[2] = {{.fd = 0, .events = POLLIN, .revents = 0}, {.fd = sigfd, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    char buf[512];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;  // the test closed our input, or died
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string cmd = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
      if (cmd == "swap-host-key") {
        if (auto r = (*sshd)->swapHostKey(); !r) {
          reply({{"error", r.error().text()}});
        } else {
          reply({{"fingerprint", (*sshd)->hostKeyFingerprint()}});
        }
      } else if (cmd == "touch-big") {
        reply({{"ok", site.touchBig()}});
      } else if (cmd == "hide-site" || cmd == "show-site") {
        reply({{"ok", site.move(cmd == "hide-site")}});
      } else if (cmd == "db-host" || cmd.starts_with("db-host ")) {
        const std::string host = cmd.size() > 8 ? cmd.substr(8) : "";
        reply({{"ok", site.setEnv(envWith(host.empty() ? dbAddress : "DB_HOST=" + host + "\n"))}});
      } else if (!cmd.empty()) {
        reply({{"error", "unknown command: " + cmd}});
      }
    }
  }
  if (forSetup) cleanSetup(site.root());
  // The servers' destructors stop them by PID; the site goes with `site`, the administrators
  // with `admins`.
  return 0;
}
