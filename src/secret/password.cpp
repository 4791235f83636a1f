#include <cstdio>
#include <cstdlib>

#include "core/random.h"
#include "secret/secret.h"

namespace qv::secret {
namespace {

constexpr size_t kPasswordBytes = 20;  // 160 bits: 32 base32 characters, no padding
constexpr size_t kGroup = 4;

// RFC 4648 base32 with the standard alphabet, without padding.
std::string base32(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 31];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

}  // namespace

std::string NewPassword() {
  auto bytes = randomBytes(kPasswordBytes);
  if (!bytes) {
    // Without the random source there is no safe password to hand out, and a weak one would be
    // worse than stopping.
    std::fputs("quorvel: the random source failed while making a password\n", stderr);
    std::abort();
  }
  const std::string text = base32(*bytes);
  std::string out;
  for (size_t i = 0; i < text.size(); i += kGroup) {
    if (i > 0) out += '-';
    out.append(text, i, kGroup);
  }
  return out;
}

}  // namespace qv::secret
