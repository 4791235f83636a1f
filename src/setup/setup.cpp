/*
 * Prepares a server for read-only backups, and undoes that, by running shell scripts there as root
 * or through sudo. Inspect looks at the server first and fills a Report. ApplyScript and
 * UndoScript join fixed script pieces with the quoted folder list, while Stdin and UndoStdin build
 * the matching input, so passwords travel on standard input and not in the command line. Run sends
 * both over SSH and hands the output back line by line. The section names written here must match
 * those that kPrologue reads.
 */
#include "setup/setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>

#include "core/random.h"
#include "core/strings.h"
#include "i18n/catalog.h"
#include "sshx/remote.h"

namespace qv::setup {

namespace {

// Limits one unfinished line of output, so a server that never sends a line break cannot make the
// buffer in Run grow without end.
constexpr size_t kMaxLine = 64 * 1024;

// The input sections, option files and key file are all read line by line, so a break inside a
// value would start a new line of its own there.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with padding. Three bytes form a 24-bit number that is cut into four 6-bit
// indexes into kB64; a rest of one or two bytes is filled up with zero bits and "=".
std::string base64(std::string_view in) {
  std::string out;
  // Four characters for each group of three bytes, the last group rounded up: 4 bytes give (4 + 2)
  // / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and spoil the higher bits.
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // For "Ma" v is 0x4D6100, whose first three indexes are 19, 22 and 4, so the result is "TWE=".
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The sections the scripts read; any other name is skipped, never turned into a file name.
constexpr std::string_view kPrologue = R"SH(set -eu
umask 077
U=quorvel
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
trap 'exit 1' HUP INT TERM PIPE
sect=""
while IFS= read -r line; do
  case "$line" in
    QV-BEGIN-authorized_keys|QV-BEGIN-sql|QV-BEGIN-sqlopt|QV-BEGIN-usercnf|QV-BEGIN-admincnf) sect=${line#QV-BEGIN-}; : > "$TMP/$sect"; continue ;;
    QV-BEGIN-*) sect=""; continue ;;
    QV-END) sect=""; continue ;;
    QV-DONE) break ;;
  esac
  if [ -n "$sect" ]; then printf '%s\n' "$line" >> "$TMP/$sect"; fi
done
mysql_admin() {
  if [ -s "$TMP/admincnf" ]; then mysql --defaults-extra-file="$TMP/admincnf" "$@"; else mysql "$@"; fi
}
ours() {
  [ "$(getent passwd "$U" | cut -d: -f5 | cut -d, -f1)" = "Quorvel read-only backups" ]
}
# The folder's real path with every link resolved; fails for a folder that cannot be entered
# and for a path with a line break, which would split the output's lines.
qv_real() {
  qv_r=$(cd -P -- "$1" >/dev/null 2>&1 && pwd -P && echo .) || return 1
  qv_r=${qv_r%??}
  case "$qv_r" in /*) ;; *) return 1 ;; esac
  case "$qv_r" in *"
"*) return 1 ;; esac
  printf '%s' "$qv_r"
}
)SH";

// Before anything changes: an account or a MySQL user "quorvel" that this program did not make
// is never taken over.
constexpr std::string_view kApplyChecks = R"SH(
if id "$U" >/dev/null 2>&1; then
  ours || { echo "FAIL usertaken"; exit 23; }
elif [ -s "$TMP/sql" ]; then
  n=$(mysql_admin -N -B -e "SELECT COUNT(*) FROM mysql.user WHERE User='quorvel'" 2>"$TMP/err") || { echo "FAIL mysql $(tail -n 2 "$TMP/err" | tr '\n' ' ')"; exit 22; }
  [ "$n" = "0" ] || { echo "FAIL mysqltaken"; exit 24; }
fi
)SH";

// Makes the account if it is missing; kApplyChecks has already stopped the script for a foreign
// one. The key file is replaced, not extended, so a repeated setup leaves just the current key. H
// and G, set here, are used again by kApplyMySQL. The ACL tools are installed at this point
// because the next piece needs setfacl.
constexpr std::string_view kApplyUser = R"SH(
echo "STEP user"
if ! id "$U" >/dev/null 2>&1; then
  if command -v useradd >/dev/null 2>&1; then
    useradd -m -s /bin/sh -c "Quorvel read-only backups" "$U"
  else
    adduser -D -s /bin/sh -g "Quorvel read-only backups" "$U"
  fi
fi
# No password at all ("*"), but not a locked account ("!"): some servers refuse even key
# logins to a locked account.
echo "$U:*" | chpasswd -e 2>/dev/null || usermod -p '*' "$U" 2>/dev/null || true
H=$(getent passwd "$U" | cut -d: -f6)
G=$(id -gn "$U")
mkdir -p "$H/.ssh"
cp "$TMP/authorized_keys" "$H/.ssh/authorized_keys"
chown -R "$U:$G" "$H/.ssh"
chmod 700 "$H/.ssh"
chmod 600 "$H/.ssh/authorized_keys"
echo "OK user"

echo "STEP acl"
if ! command -v setfacl >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1; then DEBIAN_FRONTEND=noninteractive apt-get install -y -qq acl >/dev/null
  elif command -v dnf >/dev/null 2>&1; then dnf install -y -q acl >/dev/null
  elif command -v yum >/dev/null 2>&1; then yum install -y -q acl >/dev/null
  elif command -v apk >/dev/null 2>&1; then apk add --no-cache -q acl >/dev/null
  fi
fi
command -v setfacl >/dev/null 2>&1 || { echo "FAIL noacl"; exit 20; }
)SH";

// Every folder is resolved on the server before any ACL changes: a folder that leads through a
// link may not land on "/", above itself, or above another project's folder (the site's owner
// controls such a link; a folder the user named directly is the user's choice).
constexpr std::string_view kApplyResolveBody = R"SH(
  [ -d "$R" ] || { echo "FAIL noroot $R"; exit 21; }
  P=$(qv_real "$R") || { echo "FAIL badroot $R"; exit 25; }
  [ "$P" != / ] || { echo "FAIL badroot $R"; exit 25; }
  if [ "$P" != "$R" ]; then
    case "$R/" in "$P"/*) echo "FAIL badroot $R"; exit 25 ;; esac
    for O in "$@"; do
      Q=$(qv_real "$O") || Q=$O
      for X in "$O" "$Q"; do
        [ "$X" = "$P" ] || case "$X/" in "$P"/*) echo "FAIL badroot $R"; exit 25 ;; esac
      done
    done
  fi
done
)SH";

// The ACLs go on the resolved folder, entered first so that a link swapped in meanwhile cannot
// redirect them; links inside it are not followed.
constexpr std::string_view kApplyAclBody = R"SH(
  P=$(qv_real "$R") || { echo "FAIL badroot $R"; exit 25; }
  cd -P -- "$P"
  [ "$(pwd -P)" = "$P" ] || { echo "FAIL badroot $R"; exit 25; }
  setfacl -R -P -m "u:$U:rX" .
  find . -type d -exec setfacl -m "d:u:$U:rX" {} +
  cd /
  D=$(dirname "$P")
  while [ "$D" != "/" ]; do setfacl -m "u:$U:x" "$D"; D=$(dirname "$D"); done
  if [ "$P" = "$R" ]; then echo "OK root $R"; else echo "OK root $R -> $P"; fi
done
)SH";

// Runs only when a "sql" section came in. Those statements must succeed; the ones in "sqlopt" run
// with --force and their failures are ignored, since a server may know just one of the two grants.
// The files with passwords are removed as soon as they have been used. This piece needs H and G
// from kApplyUser and so has to come after it.
constexpr std::string_view kApplyMySQL = R"SH(
if [ -s "$TMP/sql" ]; then
  echo "STEP mysql"
  mysql_admin < "$TMP/sql" 2>"$TMP/err" || { echo "FAIL mysql $(tail -n 2 "$TMP/err" | tr '\n' ' ')"; exit 22; }
  rm -f "$TMP/sql"
  mysql_admin --force < "$TMP/sqlopt" >/dev/null 2>&1 || true
  rm -f "$TMP/sqlopt" "$TMP/admincnf"
  cp "$TMP/usercnf" "$H/.my.cnf"
  chown "$U:$G" "$H/.my.cnf"
  chmod 600 "$H/.my.cnf"
  echo "OK mysql"
fi
echo "DONE"
)SH";

// The MySQL user goes first: when the drop fails, the server still works as before and the
// undo can be repeated with the right MySQL login.
constexpr std::string_view kUndoMySQL = R"SH(
echo "STEP mysql"
mysql_admin < "$TMP/sql" 2>"$TMP/err" || { echo "FAIL mysql $(tail -n 2 "$TMP/err" | tr '\n' ' ')"; exit 22; }
rm -f "$TMP/sql" "$TMP/admincnf"
echo "OK mysql"
)SH";

// The resolved folder and its parents, and the folder's own parents as written (an earlier
// setup walked those).
constexpr std::string_view kUndoAclBody = R"SH(
    P=$(qv_real "$R") || P=""
    if [ -n "$P" ] && [ "$P" != / ] && cd -P -- "$P" 2>/dev/null; then
      setfacl -R -P -x "u:$U" . 2>/dev/null || true
      find . -type d -exec setfacl -x "d:u:$U" {} + 2>/dev/null || true
      cd /
      D=$(dirname "$P")
      while [ "$D" != "/" ]; do [ ! -d "$D" ] || setfacl -x "u:$U" "$D" 2>/dev/null || true; D=$(dirname "$D"); done
    fi
    D=$(dirname "$R")
    while [ "$D" != "/" ]; do [ ! -d "$D" ] || setfacl -x "u:$U" "$D" 2>/dev/null || true; D=$(dirname "$D"); done
  done
fi
echo "OK acl"
)SH";

// Home and user id are read before the account is deleted, because getent and id no longer find
// them afterwards. The home is touched only if it is a real folder, not a link, and belongs to
// that id. Files from /etc/skel go when they are still byte for byte the same, and rmdir refuses a
// folder that holds anything else, which is then reported as "KEEP home".
constexpr std::string_view kUndoUser = R"SH(
echo "STEP user"
if id "$U" >/dev/null 2>&1; then
  if ours; then
    # The account goes, its home only with what the setup put there: anything else in it (an
    # archive copy kept there, say) is not this setup's to delete, so such a home stays.
    H=$(getent passwd "$U" | cut -d: -f6)
    I=$(id -u "$U")
    if command -v userdel >/dev/null 2>&1; then userdel "$U"; else deluser "$U"; fi
    if [ -f "/var/mail/$U" ] && [ ! -s "/var/mail/$U" ]; then rm -f -- "/var/mail/$U"; fi
    case "$H" in
      /?*)
        if [ -d "$H" ] && [ ! -L "$H" ] && [ "$(stat -c %u -- "$H")" = "$I" ]; then
          rm -f -- "$H/.ssh/authorized_keys" "$H/.my.cnf"
          rmdir -- "$H/.ssh" 2>/dev/null || true
          for f in /etc/skel/.[!.]* /etc/skel/..?* /etc/skel/*; do
            n=${f#/etc/skel/}
            if [ -f "$f" ] && [ ! -L "$f" ] && [ -f "$H/$n" ] && [ ! -L "$H/$n" ] && cmp -s -- "$f" "$H/$n"; then rm -f -- "$H/$n"; fi
          done
          rmdir -- "$H" 2>/dev/null || echo "KEEP home $H"
        fi
        ;;
    esac
    echo "OK user"
  else
    echo "KEEP user"
  fi
else
  echo "OK user"
fi
echo "DONE"
)SH";

// Slashes collapsed and a trailing one dropped, so the parent walk always ends at "/".
std::string cleanFolder(std::string_view f) {
  // For example "/srv//www/" becomes "/srv/www", while "//" becomes "/".
  std::string out;
  for (char c : f) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The folders as shell words, each with a space in front, so the list can directly follow "set --"
// or "for R in". One folder that validFolder refuses fails the whole list. No folders give an
// empty text, and the loops then run zero times.
Result<std::string> folderList(const std::vector<std::string>& folders) {
  std::string list;
  for (const auto& f : folders) {
    if (!validFolder(f)) return fail(i18n::Errorf("setup.badRoot", {f}));
    list += ' ';
    list += sshx::shq(cleanFolder(f));
  }
  return list;
}

// The host part of the MySQL account. A remote database sees the backup user arrive from another
// machine, so "%" admits any host. Stdin and UndoStdin both take it from here; if they differed,
// the undo would drop an account that was never made.
std::string hostPattern(bool local) { return local ? "localhost" : "%"; }

// The host, port and certificate lines of an option file for a remote server. The certificate
// is checked unless the user chose otherwise: MariaDB's clients know the first option, MySQL's
// the second; "loose-" makes each ignore the other's.
Result<std::string> remoteLines(std::string_view host, int64_t port, bool skipCertCheck) {
  // No host means the local server: the port and certificate lines are left out too.
  if (host.empty()) return std::string();
  auto h = optionValue(host);
  if (!h) return fail(h.error());
  std::string s = "host=" + *h + "\n";
  // Port 0 stands for "not given" and leaves the choice to the client's default.
  if (port >= 1) s += "port=" + std::to_string(port) + "\n";
  s += skipCertCheck ? "loose-skip-ssl-verify-server-cert\n" : "loose-ssl-verify-server-cert\nloose-ssl-mode=VERIFY_IDENTITY\n";
  return s;
}

// The option file for the administrator's login, read by mysql_admin in the scripts. An empty host
// makes it a login to the local server, and then port and skipCertCheck have no effect.
Result<std::string> adminCnf(std::string_view login, std::string_view password, std::string_view host, int64_t port,
                             bool skipCertCheck) {
  auto u = optionValue(login);
  if (!u) return fail(u.error());
  auto p = optionValue(password);
  if (!p) return fail(p.error());
  auto r = remoteLines(host, port, skipCertCheck);
  if (!r) return fail(r.error());
  return "[client]\nuser=" + *u + "\npassword=" + *p + "\n" + *r;
}

// An empty text also gives true, as all_of does on an empty range; validFolder has refused that
// earlier because it lacks the leading slash.
bool lexicalRoot(std::string_view f) {
  // "/", "//" and the like name the root folder.
  return std::ranges::all_of(f, [](char c) { return c == '/'; });
}

}  // namespace

bool LocalDB(const Project& p) {
  const std::string h = asciiLower(p.DBHost);
  return h.empty() || h == "localhost" || h == "127.0.0.1" || h == "::1";
}

// MySQLAdmin means that mysql worked on the server without a password. That says nothing about a
// database on another host, so such a project needs a login in either case.
bool Report::NeedsMySQLPassword() const {
  return std::ranges::any_of(Projects, [&](const Project& p) { return !p.DBName.empty() && (!MySQLAdmin || !LocalDB(p)); });
}

// One block of the input that the loop in kPrologue takes apart. The line break before QV-END ends
// the last content line, so the marker always stands on a line of its own. The content must not
// hold a marker line itself, which is one more reason why values with line breaks are refused.
std::string section(std::string_view name, std::string_view content) {
  std::string s = "QV-BEGIN-";
  s += name;
  s += '\n';
  s += content;
  s += "\nQV-END\n";
  return s;
}

// A database name for use in GRANT. There "_" and "%" are wildcards, so they get a backslash:
// without it a grant on my_app would cover myXapp too. A backquote is doubled, as in any quoted
// identifier.
Result<std::string> grantName(std::string_view db) {
  // A backslash is refused because it is the escape character of the pattern itself.
  if (db.empty() || hasLineBreak(db) || db.find('\\') != std::string_view::npos ||
      db.find('\0') != std::string_view::npos) {
    return fail(i18n::Errorf("setup.badValue"));
  }
  std::string s = "`";
  for (char c : db) {
    if (c == '`') {
      s += "``";
    } else if (c == '_' || c == '%') {
      s += '\\';
      s += c;
    } else {
      s += c;
    }
  }
  s += '`';
  return s;
}

// A quoted value for a MySQL option file. The quotes keep blanks at the ends and stop a "#" from
// starting a comment; a backslash or quote inside gets a backslash, so a"b is written as "a\"b".
Result<std::string> optionValue(std::string_view value) {
  if (hasLineBreak(value)) return fail(i18n::Errorf("setup.badValue"));
  std::string s = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') s += '\\';
    s += c;
  }
  s += '"';
  return s;
}

// Letters, digits and the four signs below, at most 253 characters. The colon lets IPv6 addresses
// through, but they have to be given without square brackets.
bool validDBHost(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  return std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':';
  });
}

// 0 is accepted and means the default port, 3306.
bool validDBPort(int64_t port) { return port >= 0 && port <= 65535; }

// Looks at whole parts between slashes: "/srv/../www" has one, "/srv/..www" does not.
bool hasDotPart(std::string_view path) {
  return std::ranges::any_of(split(path, '/'), [](std::string_view part) { return part == "." || part == ".."; });
}

// The test a folder must pass before it is put into a script. It works on the text alone; links
// are resolved on the server by qv_real. Dot parts are refused because the scripts compare paths
// as text and walk up the parents with dirname.
bool validFolder(std::string_view folder) {
  return folder.starts_with('/') && !hasLineBreak(folder) && !hasDotPart(folder) && !lexicalRoot(folder);
}

std::string DBTarget(std::string_view host, int64_t port) {
  if (host.empty()) return "";
  const std::string p = std::to_string(port == 0 ? 3306 : port);
  // The brackets keep the colons of an IPv6 address apart from the port: "::1" with port 0 gives
  // "[::1]:3306".
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + p;
  return std::string(host) + ":" + p;
}

// Whether dbHost, seen from the server, means the server itself: an empty name, localhost, a
// loopback address or the server's own name. Names are compared as text and not looked up, so two
// names of one machine count as different.
bool OwnHost(std::string_view dbHost, std::string_view serverHost) {
  const std::string h = asciiLower(trimAscii(dbHost));
  if (h.empty() || h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  in6_addr v6{};
  // Parsing the address also recognises longer spellings, such as 0:0:0:0:0:0:0:1.
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  std::string server = asciiLower(trimAscii(serverHost));
  // An address written as "[::1]" is compared without its brackets.
  if (server.size() > 2 && server.front() == '[' && server.back() == ']') server = server.substr(1, server.size() - 2);
  return !server.empty() && h == server;
}

// Maps random bytes to password characters and skips the bytes that would favour some of them.
// Were the alphabet 62 characters long, limit would be 248, and using the bytes 248 to 255 would
// make the first eight characters more likely. Skipped bytes can leave the result shorter than
// length, so the caller has to ask again.
std::string passwordFrom(std::string_view bytes, size_t length) {
  constexpr size_t n = kPasswordAlphabet.size();
  constexpr size_t limit = 256 / n * n;  // bytes below it map evenly onto the alphabet
  std::string out;
  for (char b : bytes) {
    if (out.size() == length) break;
    const auto v = static_cast<uint8_t>(b);
    if (v >= limit) continue;
    out += kPasswordAlphabet[v % n];
  }
  return out;
}

Result<std::string> RandomPassword() {
  constexpr size_t kLength = 32;
  std::string out;
  while (out.size() < kLength) {
    auto bytes = randomBytes(64);
    if (!bytes) return fail(bytes.error());
    // Asks just for the characters still missing, so the length ends at exactly kLength however
    // many bytes were skipped.
    out += passwordFrom(*bytes, kLength - out.size());
  }
  return out;
}

// The one MySQL server that all projects with a database share. The setup writes a single option
// file for the backup user, so two different servers are an error. Without any database the result
// keeps its defaults and Stdin writes no MySQL sections.
Result<DBServer> databaseServer(const std::vector<Project>& projects) {
  DBServer srv;
  std::set<std::string> names;  // "host:port" of every server named
  for (const auto& p : projects) {
    if (p.DBName.empty()) continue;
    if (!p.DBHost.empty() && !validDBHost(p.DBHost)) return fail(i18n::Errorf("setup.badHost", {p.Name, p.DBHost}));
    if (!validDBPort(p.DBPort)) return fail(i18n::Errorf("setup.badHost", {p.Name, std::to_string(p.DBPort)}));
    const bool local = LocalDB(p);
    // The local server is reached through its socket, which knows no port: only the default.
    if (local && p.DBPort != 0 && p.DBPort != 3306) {
      return fail(i18n::Errorf("setup.localPort", {p.Name, std::to_string(p.DBPort)}));
    }
    const int64_t port = p.DBPort == 0 ? 3306 : p.DBPort;
    // Every spelling of the local server becomes "localhost", and port 0 counts as 3306, so
    // projects that write the same server differently do not look mixed.
    names.insert(local ? std::string("localhost") : asciiLower(p.DBHost) + ":" + std::to_string(port));
    if (!srv.any) {
      srv.any = true;
      srv.local = local;
      if (!local) {
        srv.host = p.DBHost;
        // The port is kept as given: a 0 stays 0, and remoteLines then writes no port line.
        srv.port = p.DBPort;
      }
    }
  }
  if (names.size() > 1) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    return fail(i18n::Errorf("setup.mixedDB", {list}));
  }
  return srv;
}

// The input for ApplyScript: the key file first, then the MySQL sections if a project has a
// database, then QV-DONE, which ends the reading loop. Everything that could break a line or a
// quote is checked before it is added.
Result<std::string> Stdin(const Options& o) {
  const std::string_view key = trimAscii(o.KeyLine);
  if (key.empty() || hasLineBreak(key)) return fail(i18n::Errorf("key.invalidPublic"));
  // "restrict" is the OpenSSH key option that turns off forwarding and terminals for logins with
  // this key.
  std::string in = section("authorized_keys", "restrict " + std::string(key));

  auto srv = databaseServer(o.Projects);
  if (!srv) return fail(srv.error());
  if (srv->any) {
    // The password stands between single quotes in the SQL below without any escaping, so no
    // character outside the alphabet may pass. The test for an empty one is separate because
    // all_of is true for it.
    if (o.NewPassword.empty() || !std::ranges::all_of(o.NewPassword, [](char c) {
          return kPasswordAlphabet.find(c) != std::string_view::npos;
        })) {
      return fail(i18n::Errorf("setup.badValue"));
    }
    const std::string host = hostPattern(srv->local);
    std::string sql = "CREATE USER IF NOT EXISTS 'quorvel'@'" + host + "' IDENTIFIED BY '" + o.NewPassword + "';\n";
    // If the user is there already, the CREATE changes nothing; this sets the new password, so
    // that it matches the one written to "usercnf".
    sql += "ALTER USER 'quorvel'@'" + host + "' IDENTIFIED BY '" + o.NewPassword + "';\n";
    bool first = true;
    for (const auto& p : o.Projects) {
      if (p.DBName.empty()) continue;
      auto name = grantName(p.DBName);
      if (!name) return fail(name.error());
      if (!first) sql += '\n';
      first = false;
      sql += "GRANT SELECT, SHOW VIEW, TRIGGER, LOCK TABLES, EVENT ON " + *name + ".* TO 'quorvel'@'" + host + "';";
    }
    sql += "\nFLUSH PRIVILEGES;";
    in += section("sql", sql);
    in += section("sqlopt", "GRANT SHOW_ROUTINE ON *.* TO 'quorvel'@'" + host + "';\nGRANT SELECT ON mysql.proc TO 'quorvel'@'" +
                                host + "';");

    auto remote = remoteLines(srv->host, srv->port, o.SkipCertCheck);
    if (!remote) return fail(remote.error());
    auto pw = optionValue(o.NewPassword);
    if (!pw) return fail(pw.error());
    in += section("usercnf", "[client]\nuser=quorvel\npassword=" + *pw + "\n" + *remote);
    // Without a login there is no "admincnf" section, and mysql_admin then runs mysql with the
    // administrator's own defaults.
    if (!o.MySQLLogin.empty()) {
      auto cnf = adminCnf(o.MySQLLogin, o.MySQLPassword, srv->host, srv->port, o.SkipCertCheck);
      if (!cnf) return fail(cnf.error());
      in += section("admincnf", *cnf);
    }
  }
  in += "QV-DONE\n";
  return in;
}

// Joins the pieces in the order they depend on each other: checks that change nothing, the
// account, the ACLs that name it, then MySQL. Each "for" opened here is closed by the "done" at
// the end of the body that follows.
Result<std::string> ApplyScript(const std::vector<std::string>& folders) {
  auto list = folderList(folders);
  if (!list) return fail(list.error());
  std::string s(kPrologue);
  // Makes the folders the script's arguments, which kApplyResolveBody goes through as "$@" to
  // compare each folder with all the others.
  s += "set --" + *list + "\n";
  s += kApplyChecks;
  s += "\nfor R in" + *list + "; do";
  s += kApplyResolveBody;
  s += kApplyUser;
  // A second loop over the same folders: the first one has checked them all, so a bad folder stops
  // the script before anything is changed for a good one.
  s += "for R in" + *list + "; do";
  s += kApplyAclBody;
  s += kApplyMySQL;
  return s;
}

// The reverse of ApplyScript. With withMySQL the input must carry the "sql" section from
// UndoStdin, since kUndoMySQL reads that file without testing for it. The account goes last,
// because removing the ACL entries names it.
Result<std::string> UndoScript(const std::vector<std::string>& folders, bool withMySQL) {
  auto list = folderList(folders);
  if (!list) return fail(list.error());
  std::string s(kPrologue);
  if (withMySQL) s += kUndoMySQL;
  // The "if" and the "for" opened in this line are closed by "done" and "fi" in kUndoAclBody, so
  // the two have to be changed together.
  s += "\necho \"STEP acl\"\nif command -v setfacl >/dev/null 2>&1; then\n  for R in" + *list + "; do";
  s += kUndoAclBody;
  s += kUndoUser;
  return s;
}

Result<std::string> UndoStdin(std::string_view login, std::string_view password, std::string_view host, int64_t port,
                              bool skipCertCheck) {
  if (!host.empty() && !validDBHost(host)) return fail(i18n::Errorf("setup.badHost", {"", std::string(host)}));
  if (!validDBPort(port)) return fail(i18n::Errorf("setup.badHost", {"", std::to_string(port)}));
  // A project with nothing but the host, so LocalDB gives the same answer here as during the setup
  // and the DROP names the same account.
  Project p;
  p.DBHost = host;
  std::string in = section("sql", "DROP USER IF EXISTS 'quorvel'@'" + hostPattern(LocalDB(p)) + "';");
  if (!login.empty()) {
    // For a local server the host is left out, and the port with it.
    auto cnf = adminCnf(login, password, LocalDB(p) ? "" : host, port, skipCertCheck);
    if (!cnf) return fail(cnf.error());
    in += section("admincnf", *cnf);
  }
  in += "QV-DONE\n";
  return in;
}

// Replaces a leading "~" by the home folder and tidies the result as text. Other paths come back
// unchanged, including "~name/x". With the home "/home/u", "~/a/../b" becomes "/home/u/b".
std::string expand(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (!path.starts_with("~/")) return std::string(path);
  // An unknown home leaves the path relative (never "/" + the rest), so it is refused later.
  const std::string joined = home.empty() ? std::string(path.substr(2)) : std::string(home) + "/" + std::string(path.substr(2));
  const bool abs = joined.starts_with('/');
  std::vector<std::string_view> parts;
  for (auto part : split(joined, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. At the top of an absolute path it has nothing to remove
      // and is dropped; in a relative path it is kept, as the folder above is unknown.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// The last n lines joined by spaces, so the end of an error output fits into one message; with
// fewer lines, all of them.
std::string lastLines(std::string_view text, size_t n) {
  const auto lines = split(trimAscii(text), '\n');
  const size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += ' ';
    out += lines[i];
  }
  return out;
}

void Scrubber::add(std::string_view secret) {
  // An empty secret would be found at every position, and the loop in operator() would add stars
  // without end.
  if (!secret.empty()) secrets_.emplace_back(secret);
  // Longer secrets first, so one that contains another is masked whole.
  std::ranges::sort(secrets_, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Scrubber::operator()(std::string_view text) const {
  std::string s(text);
  for (const auto& secret : secrets_) {
    // The search goes on behind the three stars just written, so a secret that itself consists of
    // stars cannot match its own mask again.
    for (size_t pos = s.find(secret); pos != std::string::npos; pos = s.find(secret, pos + 3)) {
      s.replace(pos, secret.size(), "***");
    }
  }
  return s;
}

// ---- on the server ----

std::string command(const Admin& a, const std::string& script) {
  // In base64 the script passes the login shell as one plain word, whatever quotes and line breaks
  // it holds. Giving it to sh -c leaves standard input free for the sections. The login shell
  // decodes it before sudo starts.
  std::string cmd = "sh -c \"$(printf %s " + sshx::shq(base64(script)) + " | base64 -d)\"";
  // sudo's own messages in English, whatever the server's language, so refusals are recognised.
  if (!a.isRoot()) cmd = "env LC_ALL=C sudo -H -S -p '' " + cmd;
  return cmd;
}

// Picks the most useful error for a failed run. The phrases are sudo's refusals and become
// ErrSudo, which relies on the English locale set in command. Otherwise the last three lines of
// the error output are wrapped around the stream's error, or that error is returned alone.
Error runError(std::string_view stderrText, const Error& streamErr) {
  const std::string_view t = trimAscii(stderrText);
  for (std::string_view m : {"incorrect password", "Sorry, try again", "not in the sudoers", "a password is required",
                             "is not allowed to execute"}) {
    if (t.find(m) != std::string_view::npos) return Error(ErrSudo);
  }
  if (!t.empty()) return Error::wrap(lastLines(t, 3), streamErr);
  return streamErr;
}

// Runs a script on the server with input as its standard input and collects the output. Each
// finished line goes to res.out and, if set, to onLine while the script is still running. On
// failure res.out keeps the lines that came before.
RunOutcome Run(const Context& ctx, const Admin& a, const std::string& script, const std::string& input,
               const LineFn& onLine) {
  RunOutcome res{.out = "", .result = ok()};
  std::string in;
  // sudo -S takes the password from the first line of standard input. If sudo does not ask for it,
  // the script gets that line, and the loop in kPrologue passes over text before the first
  // section.
  if (!a.isRoot()) {
    // sudo would read just the part before the break, and the rest would reach the script as
    // input.
    if (hasLineBreak(a.password)) {
      res.result = fail(Error(ErrSudo));
      return res;
    }
    in = a.password + "\n";
  }
  in += input;
  size_t fed = 0;
  sshx::InputReader reader = [&in, &fed](char* buf, size_t n) -> Result<size_t> {
    // Once all input has been handed over, k is 0, here and in each later call.
    const size_t k = std::min(n, in.size() - fed);
    std::copy_n(in.data() + fed, k, buf);
    fed += k;
    return k;
  };
  auto consumer = [&](sshx::OutputReader& out) -> Result<void> {
    // Holds the start of a line until the rest arrives: "OK us" followed by "er" and a line break
    // is reported as the one line "OK user".
    std::string pending;
    char buf[16 * 1024];
    for (;;) {
      auto n = out.read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) return ok();
      pending.append(buf, *n);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        // This view points into pending and is valid until the erase below; an onLine that keeps
        // the text has to copy it.
        const std::string_view line(pending.data() + start, nl - start);
        res.out.append(line);
        res.out += '\n';
        if (onLine) onLine(line);
      }
      pending.erase(0, start);
      // Finished lines are gone by now, so this limits the length of a single line and not the
      // whole output.
      if (pending.size() > kMaxLine) return fail(Error("output line too long"));
    }
  };
  // A script may rightly stay silent for minutes (setfacl over a large site, a package install),
  // and one cut short leaves the server half changed; the user watches it and can stop it.
  auto outcome = sshx::Stream(ctx, *a.client, command(a, script), reader, consumer,
                              {.stallLimit = std::chrono::minutes(30)});
  if (!outcome.result) res.result = fail(runError(outcome.stderrText, outcome.result.error()));
  return res;
}

// Reads the "key=value" lines that the script in Inspect prints and skips keys it does not know.
// The split is at the first "=", so a value may contain more of them. For "acl" and "exists" the
// line itself is the answer, as the script prints it only when the test succeeds.
void parseInspect(std::string_view out, Report& r) {
  for (auto line : split(out, '\n')) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto k = line.substr(0, eq);
    const auto v = line.substr(eq + 1);
    if (k == "os") {
      r.OS = v;
    } else if (k == "acl") {
      r.ACL = true;
    } else if (k == "home") {
      r.SiteHome = v;
    } else if (k == "exists") {
      r.UserExists = true;
    } else if (k == "mysqladmin") {
      r.MySQLAdmin = true;
      r.MySQLServer = v;
    }
  }
}

// Learns about the server in one run, then tests each project's folder in a run of its own. The
// first run has to come first because it finds the site login's home, which "~" in the paths
// stands for.
Result<Report> Inspect(const Context& ctx, const Admin& a, const std::string& siteLogin, std::vector<Project> projects) {
  const std::string script = "SITE_USER=" + sshx::shq(siteLogin) +
                             "\n"
                             "echo \"os=$(. /etc/os-release 2>/dev/null; echo \"$PRETTY_NAME\")\"\n"
                             "command -v setfacl >/dev/null 2>&1 && echo acl=1\n"
                             "id quorvel >/dev/null 2>&1 && echo exists=1\n"
                             "echo \"home=$(getent passwd \"$SITE_USER\" 2>/dev/null | cut -d: -f6)\"\n"
                             "v=$(mysql -N -B -e 'SELECT VERSION()' 2>/dev/null) && echo \"mysqladmin=$v\"\n"
                             "v=$(mysql --version 2>/dev/null) && echo \"mysqlclient=$v\"\n"
                             "true";
  // The script ends in "true", so a test that fails, such as a missing setfacl, leaves out its
  // line but does not make the run fail.
  auto run = Run(ctx, a, script, "");
  if (!run.result) return fail(run.result.error());
  Report r;
  r.IsRoot = a.isRoot();
  parseInspect(run.out, r);
  for (auto& p : projects) {
    p.Root = expand(p.Root, r.SiteHome);
    if (!p.EnvPath.empty()) p.EnvPath = expand(p.EnvPath, r.SiteHome);
    // A folder that is relative (a "~" without a known home) or the root folder is never
    // looked at, let alone given to the scripts.
    if (validFolder(p.Root)) {
      auto t = Run(ctx, a, "test -d " + sshx::shq(p.Root) + " && echo yes; true", "");
      // A stopped run would otherwise look like a missing folder, so cancelling ends the whole
      // inspection with its own error.
      if (ctx.done()) return fail(*ctx.err());
      p.Exists = t.result && trimAscii(t.out) == "yes";
    }
    r.Projects.push_back(std::move(p));
  }
  return r;
}

// The home folder of a login from the server's account database. An unknown login gives an empty
// text and no error, which expand takes as an unknown home.
Result<std::string> Home(const Context& ctx, const Admin& a, const std::string& login) {
  auto run = Run(ctx, a, "getent passwd " + sshx::shq(login) + " | cut -d: -f6; true", "");
  if (!run.result) return fail(run.result.error());
  return std::string(trimAscii(run.out));
}

}  // namespace qv::setup
