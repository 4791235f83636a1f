/*
 * Checks the signature of an update feed, turns its JSON into a Feed and compares version numbers.
 * Verify works on the raw feed bytes with keys such as those from TrustedKeys, while ParseFeed
 * looks only at form and content, so a caller needs both, on the same bytes. Pick and NotesFor
 * then read from the parsed Feed. Compare shares parseVersion with ParseFeed, so a version
 * accepted in a feed can also be ranked. The functions keep no state between calls.
 */
#include "update/feed.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "core/json.h"
#include "core/printf.h"
#include "core/strings.h"
#include "update/build_info.h"

namespace qv::update {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard base64 with padding; nothing when the text is not that.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock trims white space at the ends by itself, which would break the length sums
  // below, so everything outside the alphabet is refused first.
  for (char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '+' && c != '/' && c != '=') return std::nullopt;
  }
  // Padding only at the very end, at most two characters of it.
  const size_t firstPad = text.find('=');
  size_t pad = 0;
  if (firstPad != std::string_view::npos) {
    pad = text.size() - firstPad;
    if (pad > 2 || text.find_first_not_of('=', firstPad) != std::string_view::npos) return std::nullopt;
  }
  // Four characters give three bytes. A 64-byte signature arrives as 88 characters ending in "==":
  // the buffer gets 66 bytes, and taking off the padding count of 2 leaves 64.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes of output: take them off again.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

bool verifyOne(const PublicKey& key, std::string_view message, std::string_view sig) {
  // The key is declared before the context, so it is freed after it; both are released on every
  // return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing. It also works in one shot, so the
  // whole message goes to EVP_DigestVerify instead of being fed in pieces.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a valid signature; OpenSSL reports failures as 0 or as a negative number, which
  // would pass as true in a plain bool test.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// A non-negative decimal number that fits into 64 bits; digits only.
std::optional<int64_t> readNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars would accept a leading minus, so the digits are checked first. A value above
  // 9223372036854775807 passes this loop and is refused below as out of range.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool equalFold(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

}  // namespace

std::optional<std::string> decodeHex32(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::string out(32, '\0');
  for (size_t i = 0; i < 32; ++i) {
    // Each byte takes two digits, the high one first: "1f" gives 1 * 16 + 15 = 31. Either letter
    // case is accepted.
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<PublicKey> decodeKey(std::string_view hex) { return decodeHex32(hex); }

std::vector<PublicKey> TrustedKeys() {
  std::vector<PublicKey> out;
  for (std::string_view hex : build::keys()) {
    // A malformed key is left out without an error. If no key remains, Verify refuses every feed.
    if (auto k = decodeKey(hex)) out.push_back(std::move(*k));
  }
  return out;
}

Result<void> Verify(std::string_view feed, std::string_view signature,
                    const std::vector<PublicKey>& keys) {
  // Trimming lets a signature file end in a line break, which decodeBase64 would refuse.
  const auto sig = decodeBase64(trimAscii(signature));
  if (!sig || sig->size() != 64) return fail(ErrBadSignature);
  // The signature covers the prefix followed by the exact feed bytes. A signature over the feed
  // alone does not match, nor does one over reformatted JSON.
  std::string message(kSignedPrefix);
  message.append(feed);
  // One matching key is enough, so several keys can be trusted side by side.
  for (const PublicKey& key : keys) {
    if (key.size() != 32) continue;
    if (verifyOne(key, message, *sig)) return ok();
  }
  return fail(ErrBadSignature);
}

std::optional<Artifact> Feed::Pick(std::string_view platform, std::string_view arch) const {
  // The first match in feed order wins, so the order matters if two artifacts share platform and
  // architecture.
  for (const Artifact& a : Artifacts) {
    if (equalFold(a.Platform, platform) && equalFold(a.Arch, arch)) return a;
  }
  return std::nullopt;
}

std::string Feed::NotesFor(std::string_view lang) const {
  for (std::string_view code : {lang, std::string_view("en"), std::string_view("ru")}) {
    auto it = Notes.find(std::string(code));
    // An empty text counts as missing, so the search moves on to the next language.
    if (it != Notes.end() && !it->second.empty()) return it->second;
  }
  return {};
}

Result<Feed> ParseFeed(std::string_view bytes) {
  Feed feed;
  auto j = json::parse(bytes);
  if (!j) return fail(Error::wrap("update: feed: " + j.error().text(), j.error()));
  if (!j->is_object()) {
    Error e = json::typeError(*j, "object", "feed");
    return fail(Error::wrap("update: feed: " + e.text(), e));
  }
  if (auto r = json::decode(*j, feed, ""); !r) {
    return fail(Error::wrap("update: feed: " + r.error().text(), r.error()));
  }
  if (feed.SchemaVersion != 1) {
    return fail(Error("update: feed schemaVersion " + std::to_string(feed.SchemaVersion) +
                      " is not supported"));
  }
  // Refused here because Compare would otherwise rank an unreadable version below every readable
  // one.
  if (auto v = parseVersion(feed.Version); !v) return fail(v.error());
  // One bad artifact refuses the whole feed, even if it is meant for another platform.
  for (const Artifact& a : feed.Artifacts) {
    if (a.Platform.empty() || a.Arch.empty() || a.URL.empty() || a.Filename.empty()) {
      return fail(Error("update: feed artifact is incomplete"));
    }
    // Only the form is checked and the decoded bytes are dropped. The field keeps its text as
    // sent, so its hex digits may be in either case.
    if (!decodeHex32(a.SHA256)) {
      return fail(Error("update: bad sha256 for " + a.Platform + "/" + a.Arch));
    }
    if (a.Size < 1 || a.Size > kMaxArtifactSize) {
      return fail(Error("update: bad size for " + a.Platform + "/" + a.Arch));
    }
    if (a.Filename.find_first_of("/\\") != std::string::npos) {
      return fail(Error("update: bad artifact filename"));
    }
  }
  return feed;
}

Result<Version> parseVersion(std::string_view text) {
  std::string_view s = trimAscii(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // Build metadata is cut before the search for "-", so "1.0.0+a-b" reads as 1.0.0 without a
  // pre-release. A full example: "v1.2.3-rc.1+b5" gives 1, 2, 3 and the identifiers "rc" and "1".
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  auto bad = [&] {
    return fail(Error("update: bad version " + quote(s)));
  };
  std::string_view core = s;
  std::optional<std::string_view> pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return bad();
  Version v;
  int64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = readNumber(parts[i]);
    if (!n) return bad();
    *fields[i] = *n;
  }
  if (pre) {
    // A dash with nothing after it, as in "1.2.3-", is an error and not a release.
    if (pre->empty()) return bad();
    for (std::string_view id : split(*pre, '.')) v.Pre.emplace_back(id);
  }
  return v;
}

int Compare(std::string_view a, std::string_view b) {
  const auto va = parseVersion(a);
  const auto vb = parseVersion(b);
  // Unreadable versions are equal to each other and lower than any readable one.
  if (!va && !vb) return 0;
  if (!va) return -1;
  if (!vb) return 1;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(va->Major, vb->Major)) return c;
  if (int c = cmp(va->Minor, vb->Minor)) return c;
  if (int c = cmp(va->Patch, vb->Patch)) return c;
  if (va->Pre.empty() && vb->Pre.empty()) return 0;
  if (va->Pre.empty()) return 1;  // a release ranks above its pre-releases
  if (vb->Pre.empty()) return -1;
  const size_t n = std::min(va->Pre.size(), vb->Pre.size());
  for (size_t i = 0; i < n; ++i) {
    const auto na = readNumber(va->Pre[i]);
    const auto nb = readNumber(vb->Pre[i]);
    // Numbers compare by value, so "rc.2" ranks below "rc.10", although as text it would rank
    // above.
    if (na && nb) {
      if (int c = cmp(*na, *nb)) return c;
    } else if (na) {
      return -1;  // numeric identifiers rank below others
    } else if (nb) {
      return 1;
    } else if (int c = va->Pre[i].compare(vb->Pre[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: "1.0.0-rc" against
  // "1.0.0-rc.1" compares 1 with 2 and gives -1.
  return cmp(va->Pre.size(), vb->Pre.size());
}

}  // namespace qv::update
