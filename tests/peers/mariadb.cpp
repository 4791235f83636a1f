/*
 * Runs a private MariaDB server in a temporary folder and talks to it through the command line
 * clients. start() installs the data files and calls launch(), which waits until the server
 * answers; sql() then sends statements as the client's input, and createDatabase() and checksums()
 * are built on it. hold() leaves a client running in the background, and the Session it returns
 * ends that client and its server connection. A Session uses its server in its destructor, so the
 * MariaDB object must outlive it.
 */
#include "peers/mariadb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "core/file.h"
#include "peers/net.h"
#include "peers/sshd.h"

extern char** environ;

namespace qv::peers {
namespace fs = std::filesystem;

namespace {

// Starts `argv` with standard input from `inFd` (or /dev/null when -1) and its output dropped.
Result<pid_t> spawn(const std::vector<std::string>& argv, int inFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn() does not search PATH, so argv[0] must say where the program is.
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail(Error("could not start " + argv[0]));
  return pid;
}

// Ends a child: SIGTERM, then SIGKILL when it is still there after `grace`.
void terminate(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  int status = 0;
  // A grace of 0 skips the loop, so SIGKILL follows at once. waitpid() also collects the child,
  // which would stay a zombie otherwise.
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

}  // namespace

// Quotes an identifier: a backtick inside is doubled, so a`b becomes `a``b`.
std::string sqlName(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

// Quotes a string value with a backslash before quotes and backslashes, so it's becomes 'it\'s'.
std::string sqlText(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

Result<std::unique_ptr<MariaDB>> MariaDB::start() { return start(Options{}); }

Result<std::unique_ptr<MariaDB>> MariaDB::start(const Options& o) {
  if (::geteuid() != 0) return fail(Error("the MariaDB fixture needs root (mariadbd runs as root)"));
  // SQL goes to client processes through pipes, and a client that cannot connect ends without
  // reading it: that must be a failed statement, not the end of the test program.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<MariaDB> m(new MariaDB());
  std::string tmpl = (fs::temp_directory_path() / "qvmariadb-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(Error("mkdtemp failed"));
  m->dir_ = tmpl;
  m->host_ = o.host;
  m->socket_ = o.socket.empty() ? m->dir_ + "/sock" : o.socket;
  if (!o.socket.empty()) {
    // A server that answers here keeps its socket and the start fails; only a path without an
    // answer is cleared below.
    if (runCommand({"mariadb-admin", "--no-defaults", "--socket=" + o.socket, "--user=root", "ping"}).status == 0) {
      return fail(Error("another MariaDB server already listens on " + o.socket));
    }
    std::error_code ec;
    fs::remove(o.socket, ec);  // a socket left by a server that is gone
    fs::create_directories(fs::path(o.socket).parent_path(), ec);
  }
  // This login method gives root an empty password, which lets the clients below connect with
  // --user=root alone.
  auto inst = runCommand({"mariadb-install-db", "--no-defaults", "--auth-root-authentication-method=normal",
                          "--skip-test-db", "--user=root", "--datadir=" + m->dir_ + "/data"});
  if (inst.status != 0) return fail(Error("mariadb-install-db failed: " + inst.out + inst.err));
  m->port_ = freePort();
  if (auto r = m->launch(); !r) return fail(r.error());
  // Anonymous logins would match before the test's own logins do.
  if (auto r = m->sql("DELETE FROM mysql.global_priv WHERE User = ''; FLUSH PRIVILEGES;"); !r) {
    return fail(r.error());
  }
  return m;
}

Result<void> MariaDB::launch() {
  auto pid = spawn({"/usr/sbin/mariadbd", "--no-defaults", "--user=root", "--datadir=" + dir_ + "/data",
                    "--socket=" + socket_, "--port=" + std::to_string(port_), "--bind-address=" + host_,
                    "--pid-file=" + dir_ + "/mariadbd.pid", "--log-error=" + dir_ + "/error.log",
                    "--skip-name-resolve", "--innodb-buffer-pool-size=32M"},
                   -1);
  if (!pid) return fail(pid.error());
  pid_ = *pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // A server that ended by itself is already collected here. pid_ goes back to -1 so that stop()
    // does not signal a number the system may have given to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return fail(Error("mariadbd ended at start: " + log()));
    }
    if (runCommand({"mariadb-admin", "--no-defaults", "--socket=" + socket_, "--user=root", "ping"}).status == 0) {
      return ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Stopped first, so the log in the error also has what the server wrote while shutting down.
  stop();
  return fail(Error("mariadbd did not start accepting connections: " + log()));
}

void MariaDB::stop() {
  // kill() with -1 would reach every process it may signal, and with 0 the whole process group, so
  // such values must never get to terminate().
  if (pid_ <= 0) return;
  terminate(pid_, std::chrono::seconds(30));
  pid_ = -1;
}

MariaDB::~MariaDB() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string MariaDB::log() const {
  auto t = readFile(dir_ + "/error.log");
  return t ? *t : "";
}

Result<std::string> MariaDB::sql(const std::string& statements, const std::string& db) const {
  std::vector<std::string> argv = {"mariadb", "--no-defaults", "--socket=" + socket_, "--user=root",
                                   "--batch", "--skip-column-names", "--default-character-set=utf8mb4"};
  if (!db.empty()) argv.push_back("--database=" + db);
  // The client stops at the first statement that fails and ends with a nonzero status; the ones
  // before it may have taken effect.
  auto r = runCommand(argv, statements);
  if (r.status != 0) return fail(Error("mariadb: " + r.err));
  return r.out;
}

Result<void> MariaDB::createDatabase(const std::string& db, const std::string& user,
                                     const std::string& password) const {
  const std::string login = sqlText(user) + "@'%'";
  // CREATE DATABASE fails when the name is taken, while an existing user is kept with its old
  // password, so one login can get several databases.
  auto r = sql("CREATE DATABASE " + sqlName(db) + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n"
               "CREATE USER IF NOT EXISTS " + login + " IDENTIFIED BY " + sqlText(password) + ";\n"
               "GRANT ALL PRIVILEGES ON " + sqlName(db) + ".* TO " + login + ";\n");
  if (!r) return fail(r.error());
  return ok();
}

Result<std::map<std::string, std::string>> MariaDB::checksums(const std::string& db) const {
  auto tables = sql("SELECT table_name FROM information_schema.tables WHERE table_schema = " + sqlText(db) +
                    " AND table_type = 'BASE TABLE' ORDER BY table_name");
  if (!tables) return fail(tables.error());
  std::map<std::string, std::string> out;
  std::istringstream names(*tables);
  for (std::string t; std::getline(names, t);) {
    // EXTENDED makes the server read every row instead of using a stored sum.
    auto row = sql("CHECKSUM TABLE " + sqlName(t) + " EXTENDED", db);
    if (!row) return fail(row.error());
    // "db.table<TAB>checksum"
    const auto tab = row->find('\t');
    if (tab == std::string::npos) return fail(Error("unexpected CHECKSUM TABLE output: " + *row));
    // "shop.orders<TAB>123" and a newline become out["orders"] = "123".
    std::string sum = row->substr(tab + 1);
    while (!sum.empty() && sum.back() == '\n') sum.pop_back();
    out[t] = sum;
  }
  return out;
}

Result<std::unique_ptr<MariaDB::Session>> MariaDB::hold(const std::string& statements, const std::string& db) const {
  static int counter = 0;
  std::unique_ptr<Session> s(new Session());
  s->server_ = this;
  // The process id and the counter keep the tags of sessions apart, for example qv-hold-4242-1 and
  // qv-hold-4242-2.
  s->tag_ = "qv-hold-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  // The session ends in a long sleep that names it, so the server side can be ended too.
  const std::string input = statements + "\nSELECT SLEEP(3600), " + sqlText(s->tag_) + ";\n";
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(Error("pipe failed"));
  auto pid = spawn({"/usr/bin/mariadb", "--no-defaults", "--socket=" + socket_, "--user=root", "--database=" + db}, in[0]);
  ::close(in[0]);
  if (!pid) {
    ::close(in[1]);
    return fail(pid.error());
  }
  s->pid_ = *pid;
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  // Nothing waits for the client here: the statements may still be running, or not yet begun, when
  // the caller gets the session.
  return s;
}

MariaDB::Session::~Session() {
  if (pid_ > 0) terminate(pid_, std::chrono::milliseconds(0));
  // A killed client leaves its statement running on the server until it ends.
  auto ids = server_->sql("SELECT id FROM information_schema.processlist WHERE info LIKE " +
                          sqlText("%" + tag_ + "%") + " AND id <> CONNECTION_ID()");
  // The search text holds the tag as well, so the query excludes its own connection. When it fails
  // the list is empty and nothing is killed.
  std::istringstream lines(ids ? *ids : "");
  for (std::string id; std::getline(lines, id);) (void)server_->sql("KILL CONNECTION " + id);
}

}  // namespace qv::peers
