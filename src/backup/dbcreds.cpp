/*
 * Turns dotenv text into MySQL credentials and these into the text of a client option file.
 * ParseEnv splits the text into variables, CredsFromEnv picks the credentials from them by a list
 * of usual names or from DATABASE_URL, and OptionFile writes them out through optionQuote. The
 * functions share no state. The parsing helpers report bad input as an empty result, such as port
 * 0 or no URL, and CredsFromEnv then decides whether what was found is enough.
 */
#include "backup/dbcreds.h"

#include <array>
#include <optional>

#include "core/printf.h"
#include "core/unicode.h"
#include "i18n/catalog.h"

namespace qv::backup {
namespace {

using unicode::trimSpace;

// A port as written in a file: decimal digits only, 1 to 65535; anything else is no port.
int parsePort(std::string_view s) {
  // Five digits at most keep v at 99999 or below, so it cannot overflow. "70000" passes here and
  // is refused by the range test at the end.
  if (s.empty() || s.size() > 5) return 0;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v <= 65535 ? v : 0;
}

// The order of the names is their priority. A variable that is set but empty is passed over: with
// "DB_HOST=" and "MYSQL_HOST=db" the result is "db".
std::string firstSet(const EnvVars& vars, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto it = vars.find(n);
    if (it != vars.end() && !it->second.empty()) return it->second;
  }
  return "";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; "+" stays as it is. A broken escape gives nothing.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the "%". "%41" gives 4 * 16 + 1 = 65, "A"; in "a%4" i is 1 and 1
    // + 2 reaches the size 3, so it is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// User, password, host and path are stored decoded. The path keeps its leading slash, and port 0
// stands for none or one out of range.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without port and brackets
  int port = 0;
  std::string user, password, path;
};

bool schemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Applied after decoding, so that an escape such as "%20" cannot bring a space into the host. The
// cast matters where char is signed: bytes above 0x7f would be negative and fail the first test.
bool hostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  return std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

// scheme://[user[:password]@]host[:port][/path][?query][#fragment]; nothing when malformed.
std::optional<UrlParts> parseUrl(std::string_view s) {
  UrlParts u;
  // Fragment and query are cut off before the user part is looked at, so a "#" or "?" in a
  // password has to be written as "%23" or "%3F".
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!schemeChar(s[i], i == 0)) return std::nullopt;
  }
  u.scheme = unicode::toLower(s.substr(0, colon));
  s.remove_prefix(colon + 1);
  if (auto q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);
  if (!s.starts_with("//")) {
    // No authority: nothing to take but a path.
    if (s.starts_with("/")) {
      auto p = percentDecode(s);
      if (!p) return std::nullopt;
      u.path = *p;
    }
    return u;
  }
  s.remove_prefix(2);
  const auto slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : s.substr(slash);

  // The last "@" ends the user part, so one left unescaped in a password does no harm: "u:p@ss@db"
  // gives the password "p@ss" and the host "db".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // Split at the first colon and before decoding: "u:a:b" gives the password "a:b", and a user
    // name can hold a colon as "%3A".
    const auto c = info.find(':');
    auto user = percentDecode(info.substr(0, c));
    if (!user) return std::nullopt;
    u.user = *user;
    if (c != std::string_view::npos) {
      auto pw = percentDecode(info.substr(c + 1));
      if (!pw) return std::nullopt;
      u.password = *pw;
    }
  }

  std::string_view host = authority, port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:3307"
  // gives "::1" and 3307. After the bracket only a port may follow.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // A character that is no digit makes the whole URL malformed, while an empty port or one like
  // 70000 passes and becomes 0.
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  u.port = parsePort(port);
  auto h = percentDecode(host);
  if (!h) return std::nullopt;
  for (char c : *h) {
    if (!hostChar(c)) return std::nullopt;
  }
  u.host = *h;
  auto p = percentDecode(path);
  if (!p) return std::nullopt;
  u.path = *p;
  return u;
}

}  // namespace

EnvVars ParseEnv(std::string_view text) {
  EnvVars vars;
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the carriage return only in front of a line feed; alone it does not end a line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  std::string_view rest = normalized;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string line = trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    std::string_view l = line;
    if (l.starts_with("export ")) l.remove_prefix(7);
    // The first "=" separates, so a value may contain more of them: "A=b=c" gives "b=c".
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = trimSpace(l.substr(0, eq));
    if (name.empty()) continue;
    vars[name] = parseEnvValue(trimSpace(l.substr(eq + 1)));
  }
  return vars;
}

std::string parseEnvValue(std::string_view v) {
  if (v.empty()) return "";
  std::string out;
  if (v[0] == '"') {
    for (size_t i = 1; i < v.size(); ++i) {
      const char c = v[i];
      // Whatever follows the closing quote is ignored. Without a closing quote the value runs to
      // the end of the line.
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash with nothing after it stands for itself.
      if (i + 1 == v.size()) {
        out += '\\';
        break;
      }
      const char e = v[++i];
      // Only \n and \t have a meaning of their own; any other escaped character gives itself,
      // which covers \" and \\.
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    }
    return out;
  }
  if (v[0] == '\'') {
    v.remove_prefix(1);
    return std::string(v.substr(0, v.find('\'')));
  }
  // The space is part of the pattern: "pa#ss" stays whole, while "abc # note" gives "abc".
  if (auto c = v.find(" #"); c != std::string_view::npos) v = v.substr(0, c);
  return trimSpace(v);
}

bool dbNameSupported(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '-') return false;
  for (char c : name) {
    const bool good = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '$' || c == '-';
    if (!good) return false;
  }
  return true;
}

EnvCreds CredsFromEnv(const EnvVars& vars) {
  EnvCreds res{.creds = {}, .result = ok()};
  DBCreds& c = res.creds;
  c.Host = firstSet(vars, {"DB_HOST", "DB_HOSTNAME", "DB_SERVER", "MYSQL_HOST", "DATABASE_HOST"});
  c.Port = parsePort(firstSet(vars, {"DB_PORT", "MYSQL_PORT", "DATABASE_PORT"}));
  c.Login = firstSet(vars, {"DB_USER", "DB_USERNAME", "DB_LOGIN", "MYSQL_USER", "DATABASE_USER"});
  c.Password = firstSet(vars, {"DB_PASSWORD", "DB_PASS", "DB_PASSWD", "MYSQL_PASSWORD", "DATABASE_PASSWORD"});
  c.Name = firstSet(vars, {"DB_NAME", "DB_DATABASE", "DB_BASE", "DB_DBNAME", "MYSQL_DATABASE", "DATABASE_NAME"});

  const std::string url = firstSet(vars, {"DATABASE_URL"});
  if (!url.empty() && (c.Login.empty() || c.Name.empty())) {
    if (auto u = parseUrl(url); u && u->scheme.starts_with("mysql")) {
      c.Host = u->host;
      c.Port = u->port;
      c.Login = u->user;
      c.Password = u->password;
      c.Name = u->path.starts_with('/') ? u->path.substr(1) : u->path;
    }
  }

  // "localhost:3307"; a socket path after the colon leaves the port unknown. A host with more
  // than one colon is an IPv6 address and stays whole.
  if (auto colon = c.Host.find(':'); colon != std::string::npos && c.Port == 0 &&
                                     c.Host.find(':', colon + 1) == std::string::npos) {
    // Read before the resize below cuts it off: "localhost:3307" leaves "localhost" and 3307.
    c.Port = parsePort(std::string_view(c.Host).substr(colon + 1));
    c.Host.resize(colon);
  }

  // Host, port and password may be missing; only the login and the name are required.
  if (c.Login.empty() || c.Name.empty()) {
    res.result = fail(i18n::Errorf("db.envMissing"));
  } else if (!dbNameSupported(c.Name)) {
    res.result = fail(i18n::Errorf("db.nameUnsupported", {quote(c.Name)}));
  }
  return res;
}

Result<std::string> optionQuote(std::string_view value) {
  // A line break would end the option's line, and the rest of the value would be read as a line of
  // its own.
  if (value.find_first_of("\r\n") != std::string_view::npos) return fail(i18n::Errorf("db.valueUnsupported"));
  std::string s;
  s.reserve(value.size() + 2);
  for (char c : value) {
    // The client reads a backslash in an option file as the start of an escape, so a literal one
    // is doubled.
    if (c == '\\') s += '\\';
    s += c;
  }
  // The quotes are chosen by what the value holds: ab becomes "ab" and a"b becomes 'a"b'.
  if (s.find('"') == std::string::npos) return "\"" + s + "\"";
  if (s.find('\'') == std::string::npos) return "'" + s + "'";
  return fail(i18n::Errorf("db.valueUnsupported"));
}

Result<std::string> DBCreds::OptionFile() const {
  std::string out = "[client]\n";
  const std::array<std::pair<const char*, const std::string*>, 3> quoted = {
      {{"user", &Login}, {"password", &Password}, {"host", &Host}}};
  for (const auto& [key, value] : quoted) {
    // Empty values are left out, so the client falls back to its own default for them.
    if (value->empty()) continue;
    auto q = optionQuote(*value);
    if (!q) return fail(q.error());
    out += std::string(key) + "=" + *q + "\n";
  }
  if (Port > 0) out += "port=" + std::to_string(Port) + "\n";
  return out;
}

}  // namespace qv::backup
