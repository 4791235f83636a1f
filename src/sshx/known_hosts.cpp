#include "sshx/known_hosts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "core/file.h"
#include "core/strings.h"
#include "core/unicode.h"
#include "i18n/catalog.h"

namespace qv::sshx {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Glob match with "*" and "?", as OpenSSH matches host patterns.
bool glob(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// "|1|salt|hash": HMAC-SHA1 of the name keyed with the salt.
bool hashedMatches(std::string_view pattern, const std::string& name) {
  if (!pattern.starts_with("|1|")) return false;
  auto bar = pattern.find('|', 3);
  if (bar == std::string_view::npos) return false;
  auto salt = base64Decode(pattern.substr(3, bar - 3));
  auto want = base64Decode(pattern.substr(bar + 1));
  if (!salt || !want || want->size() != 20) return false;
  unsigned char mac[20];
  unsigned int len = sizeof mac;
  HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
       reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &len);
  return len == 20 && CRYPTO_memcmp(mac, want->data(), 20) == 0;
}

bool patternMatches(std::string_view pattern, const std::string& name) {
  if (pattern.starts_with("|")) return hashedMatches(pattern, name);
  return glob(unicode::toLower(pattern), name);
}

bool isWildcard(std::string_view pattern) {
  return !pattern.starts_with("|") && pattern.find_first_of("*?") != std::string_view::npos;
}

// Splits an address made by Addr back into host and port.
bool splitAddr(const std::string& addr, std::string& host, int& port) {
  std::string portText;
  if (addr.starts_with("[")) {
    auto close = addr.find("]:");
    if (close == std::string::npos) return false;
    host = addr.substr(1, close - 1);
    portText = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    portText = addr.substr(colon + 1);
  }
  if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5) {
    return false;
  }
  port = std::stoi(portText);
  return true;
}

}  // namespace

std::string Addr(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string hostPattern(const std::string& host, int port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

bool hostListMatches(std::string_view list, const std::string& nameIn) {
  const std::string name = unicode::toLower(nameIn);
  bool matched = false;
  for (std::string_view p : split(list, ',')) {
    if (p.starts_with("!")) {
      if (patternMatches(std::string_view(p).substr(1), name)) return false;
    } else if (patternMatches(p, name)) {
      matched = true;
    }
  }
  return matched;
}

Result<KnownHosts> KnownHosts::parse(std::string_view text) {
  KnownHosts kh;
  size_t lineNo = 0;
  for (std::string_view line : split(text, '\n')) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = fields(line);
    if (f.empty() || f[0].starts_with("#")) continue;
    Entry e;
    size_t i = 0;
    if (f[0].starts_with("@")) {
      if (f[0] != "@cert-authority" && f[0] != "@revoked") {
        return fail(Error("line " + std::to_string(lineNo) + ": unknown marker " + std::string(f[0])));
      }
      e.marker = f[0];
      ++i;
    }
    if (f.size() < i + 3) return fail(Error("line " + std::to_string(lineNo) + ": missing fields"));
    for (auto p : split(f[i], ',')) e.patterns.emplace_back(p);
    auto blob = base64Decode(f[i + 2]);
    if (!blob || keyTypeOfBlob(*blob).empty()) {
      return fail(Error("line " + std::to_string(lineNo) + ": invalid key data"));
    }
    e.key = PublicKey{.type = keyTypeOfBlob(*blob), .blob = std::move(*blob)};
    kh.entries_.push_back(std::move(e));
  }
  return kh;
}

HostCheck KnownHosts::check(const std::string& host, int port, const PublicKey& key) const {
  const std::string name = hostPattern(host, port);
  // A revoked key is refused wherever else it is listed.
  for (const Entry& e : entries_) {
    if (e.marker == "@revoked" && e.key == key) return HostCheck::Revoked;
  }
  bool known = false;
  for (const Entry& e : entries_) {
    if (!e.marker.empty()) continue;
    std::string list;
    for (const auto& p : e.patterns) list += (list.empty() ? "" : ",") + p;
    if (!hostListMatches(list, name)) continue;
    if (e.key == key) return HostCheck::Accepted;
    known = true;
  }
  return known ? HostCheck::Changed : HostCheck::Unknown;
}

std::vector<std::string> KnownHosts::keyTypes(const std::string& host, int port) const {
  const std::string name = hostPattern(host, port);
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    if (!e.marker.empty()) continue;
    std::string list;
    for (const auto& p : e.patterns) list += (list.empty() ? "" : ",") + p;
    if (hostListMatches(list, name) && std::find(out.begin(), out.end(), e.key.type) == out.end()) {
      out.push_back(e.key.type);
    }
  }
  return out;
}

std::string hostKeyAlgorithms(const std::vector<std::string>& types) {
  std::vector<std::string> algs;
  for (const auto& t : types) {
    if (t == "ssh-rsa") {
      for (const char* a : {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}) algs.emplace_back(a);
    } else {
      algs.push_back(t);
    }
  }
  std::string out;
  for (const auto& a : algs) {
    if (out.find(a + ",") == 0 || out.find("," + a + ",") != std::string::npos) continue;
    out += (out.empty() ? "" : ",") + a;
  }
  return out;
}

Result<std::shared_ptr<HostKeys>> HostKeys::NewHostKeys(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  ::close(fd);
  return std::make_shared<HostKeys>(path);
}

Result<KnownHosts> HostKeys::load() const {
  auto text = readFile(path_);
  if (!text) return fail(i18n::Errorf("hostkey.fileCorrupt", {text.error()}));
  auto kh = KnownHosts::parse(*text);
  if (!kh) return fail(i18n::Errorf("hostkey.fileCorrupt", {kh.error()}));
  return kh;
}

void HostKeys::setPending(const std::string& addr, const PublicKey& key) {
  std::lock_guard lk(mu_);
  pending_[addr] = key;
}

Result<void> HostKeys::Trust(const std::string& addr, const std::string& fingerprint) {
  std::lock_guard lk(mu_);
  auto it = pending_.find(addr);
  if (it == pending_.end()) return fail(i18n::Errorf("hostkey.noPending"));
  const std::string want = it->second.fingerprint();
  if (want.size() != fingerprint.size() || CRYPTO_memcmp(want.data(), fingerprint.data(), want.size()) != 0) {
    return fail(i18n::Errorf("hostkey.mismatch"));
  }
  std::string host;
  int port = 0;
  if (!splitAddr(addr, host, port)) return fail(Error("invalid address " + addr));
  if (auto r = removeLocked(addr); !r) return r;
  const std::string line = hostPattern(host, port) + " " + it->second.type + " " + it->second.base64() + "\n";
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path_, errno));
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int err = errno;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return fail(osError("write", path_, n < 0 ? err : EIO));
  if (!synced) return fail(osError("sync", path_, errno));
  pending_.erase(it);
  return ok();
}

Result<void> HostKeys::Forget(const std::string& addr) {
  std::lock_guard lk(mu_);
  return removeLocked(addr);
}

Result<void> HostKeys::removeLocked(const std::string& addr) {
  std::string host;
  int port = 0;
  if (!splitAddr(addr, host, port)) return fail(Error("invalid address " + addr));
  const std::string name = unicode::toLower(hostPattern(host, port));
  auto text = readFile(path_);
  if (!text) return fail(text.error());

  std::string out;
  size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    const size_t stop = end == std::string::npos ? text->size() : end + 1;
    const std::string line = text->substr(start, stop - start);
    start = stop;
    auto f = fields(line);
    const bool hasMarker = !f.empty() && f[0].starts_with("@");
    if (f.empty() || f[0].starts_with("#") || (hasMarker && f[0] == "@revoked") || f.size() < (hasMarker ? 2u : 1u)) {
      out += line;  // comments, blank lines and revocations stay as they are
      continue;
    }
    const std::string_view hostField = f[hasMarker ? 1 : 0];
    std::vector<std::string> kept;
    bool removed = false, wildcardHit = false, negated = false;
    for (std::string_view p : split(hostField, ',')) {
      const bool exact = unicode::toLower(p) == name || hashedMatches(p, name);
      if (exact) {
        removed = true;
        continue;
      }
      if (isWildcard(p) && patternMatches(p, name)) wildcardHit = true;
      if (p.starts_with("!") && patternMatches(std::string_view(p).substr(1), name)) negated = true;
      kept.emplace_back(p);
    }
    // A wildcard entry that covers the address would keep trusting the old key: exclude it.
    const bool exclude = wildcardHit && !negated;
    if (!removed && !exclude) {
      out += line;
      continue;
    }
    bool anyPositive = false;
    for (const auto& p : kept) anyPositive = anyPositive || !p.starts_with("!");
    if (!anyPositive) continue;  // nothing left for other hosts: drop the line
    if (exclude) kept.push_back("!" + name);
    std::string list;
    for (const auto& p : kept) list += (list.empty() ? "" : ",") + p;
    const size_t at = static_cast<size_t>(hostField.data() - line.data());
    out += line.substr(0, at) + list + line.substr(at + hostField.size());
  }
  return writeFileAtomic(path_, out, 0600, path_ + ".tmp");
}

}  // namespace qv::sshx
