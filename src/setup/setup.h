// Server setup: the read-only account "quorvel" with ACLs on the site folders and a read-only
// MySQL user. Everything that runs on the server as administrator lives here: the way a script
// runs as root (directly, or through sudo with the administrator's password), the inspection,
// the apply and undo scripts, and the input that carries keys, SQL and option files to them.
//
// Site files are untrusted: a project's dotenv file is written by whoever controls the site, so
// every value taken from it (host, port, database name) is checked or quoted before it reaches a
// script, an SQL statement or an option file, and no value may carry a line break into the
// line-based input protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sshx/client.h"

namespace qv::setup {

// sudo refused: wrong password or no sudo rights.
inline const ErrorId ErrSudo{"sudo: no administrator rights"};

inline constexpr std::string_view kUser = "quorvel";
// The account comment; an account "quorvel" without it belongs to someone else.
inline constexpr std::string_view kComment = "Quorvel read-only backups";

// An administrator's connection to one server.
struct Admin {
  std::shared_ptr<sshx::Client> client;
  std::string login;
  std::string password;  // may be empty
  bool isRoot() const { return login == "root"; }
};

// One project of the server as the setup sees it.
struct Project {
  using JsonRecord = void;
  std::string ID;
  std::string Name;
  std::string Root;
  bool Exists = false;
  std::string EnvPath;
  std::string DBName;
  std::string DBHost;
  int64_t DBPort = 0;
};
template <class V, class R>
  requires std::same_as<std::remove_const_t<R>, Project>
void visitFields(V& v, R& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("root", r.Root);
  v("exists", r.Exists);
  v("envPath", r.EnvPath);
  v("dbName", r.DBName);
  v("dbHost", r.DBHost);
  v("dbPort", r.DBPort);
}

// Whether the project's database is on the server itself.
bool LocalDB(const Project& p);

struct Report {
  using JsonRecord = void;
  std::string OS;
  bool IsRoot = false;
  bool ACL = false;
  bool UserExists = false;
  bool MySQLAdmin = false;
  std::string MySQLServer;
  std::string SiteHome;
  std::vector<Project> Projects;
  // Where the MySQL administrator's login goes: empty host for the local server through its
  // socket, else the database server's host and port (3306 when none is named). Foreign: the
  // host is neither a loopback address nor the server's own address, so the administrator's
  // password would leave this machine for a host that the site's files name.
  std::string DBHost;
  int64_t DBPort = 0;
  bool DBForeign = false;

  // Some project has a database that the administrator cannot reach without a password.
  bool NeedsMySQLPassword() const;
};
template <class V, class R>
  requires std::same_as<std::remove_const_t<R>, Report>
void visitFields(V& v, R& r) {
  v("os", r.OS);
  v("isRoot", r.IsRoot);
  v("acl", r.ACL);
  v("userExists", r.UserExists);
  v("mysqlAdmin", r.MySQLAdmin);
  v("mysqlServer", r.MySQLServer);
  v("siteHome", r.SiteHome);
  v("projects", r.Projects);
  v("dbHost", r.DBHost);
  v("dbPort", r.DBPort);
  v("dbForeign", r.DBForeign);
}

// What the apply script's input carries.
struct Options {
  std::string KeyLine;  // the app key's public line
  std::vector<Project> Projects;
  std::string MySQLLogin;  // empty: the administrator's own client login (socket)
  std::string MySQLPassword;
  std::string NewPassword;  // of the new MySQL user
  // A remote database server's certificate is checked unless the user chose to skip it.
  bool SkipCertCheck = false;
};

// ---- pure builders ----

// One input section: "QV-BEGIN-<name>", the content, "QV-END", each ending in a line feed.
std::string section(std::string_view name, std::string_view content);

// The apply script's input. Refuses a value with a line break, a database host or port that is
// not an address, and a database name the grant cannot name exactly.
Result<std::string> Stdin(const Options& o);

// The apply and undo scripts for the given site folders (absolute, not "/", one line each).
Result<std::string> ApplyScript(const std::vector<std::string>& folders);
Result<std::string> UndoScript(const std::vector<std::string>& folders, bool withMySQL);

// The undo script's input: the drop of the MySQL user made for `host` (empty: the local server)
// and, with a login, the administrator's option file.
Result<std::string> UndoStdin(std::string_view login, std::string_view password, std::string_view host,
                              int64_t port, bool skipCertCheck = false);

// 32 characters from a 57-character alphabet that needs no quoting anywhere.
Result<std::string> RandomPassword();
inline constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Maps random bytes to password characters by rejection, so every character is equally likely;
// bytes at or above the largest multiple of the alphabet's size are skipped.
std::string passwordFrom(std::string_view bytes, size_t length);

// A database name for a GRANT: in backticks, backticks doubled, and the pattern characters "_"
// and "%" escaped so the grant covers exactly that database.
Result<std::string> grantName(std::string_view db);
// A value for a MySQL option file: in double quotes, "\" and "\"" escaped. Refuses line breaks.
Result<std::string> optionValue(std::string_view value);
// A database host: a host name or IP address (letters, digits, ".-_:"), at most 253 characters,
// not starting with "-".
bool validDBHost(std::string_view host);
bool validDBPort(int64_t port);
// A site folder the scripts may touch: absolute, not the root folder, no line break, and no "."
// or ".." part ("/var/www/.." names /var, whose ACLs would reach every other site).
bool validFolder(std::string_view folder);
// Some part of the path is "." or "..".
bool hasDotPart(std::string_view path);

// The database server that a MySQL login with these settings reaches: "host:port" (port 3306
// when 0), empty for the local server through its socket. The wizard shows it and sends it back
// as the user confirmed it.
std::string DBTarget(std::string_view host, int64_t port);
// A loopback address ("localhost", 127.0.0.0/8, "::1") or the server's own SSH address.
bool OwnHost(std::string_view dbHost, std::string_view serverHost);

// "~" and "~/…" against `home` (POSIX path rules for the rest); anything else unchanged.
std::string expand(std::string_view path, std::string_view home);
// The trimmed text's last `n` lines joined by single blanks.
std::string lastLines(std::string_view text, size_t n);

// Replaces every occurrence of the given secrets by "***".
class Scrubber {
 public:
  void add(std::string_view secret);
  std::string operator()(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;
};

// The one database server of a setup: every project's database must be on the same server,
// and a local one on the default port. Fails naming the hosts.
struct DBServer {
  bool any = false;  // some project has a database
  bool local = true;
  std::string host;
  int64_t port = 0;
};
Result<DBServer> databaseServer(const std::vector<Project>& projects);

// ---- on the server ----

using LineFn = std::function<void(std::string_view line)>;

// Runs `script` with root rights: as is for root, else through sudo with the password on the
// first input line. Output lines reach `onLine` as they arrive; the collected output is returned
// also on failure.
struct RunOutcome {
  std::string out;
  Result<void> result;
};
RunOutcome Run(const Context& ctx, const Admin& a, const std::string& script, const std::string& input,
               const LineFn& onLine = {});

// The command line Run sends (the script travels Base64-encoded inside it).
std::string command(const Admin& a, const std::string& script);
// Maps sudo's and the script's error output to the error Run returns.
Error runError(std::string_view stderrText, const Error& streamErr);

Result<Report> Inspect(const Context& ctx, const Admin& a, const std::string& siteLogin, std::vector<Project> projects);
// Parses the inspection script's output into `r`.
void parseInspect(std::string_view out, Report& r);

// The home folder of `login` on the server, empty when unknown.
Result<std::string> Home(const Context& ctx, const Admin& a, const std::string& login);

}  // namespace qv::setup
