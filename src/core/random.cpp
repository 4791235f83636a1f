/*
 * Fills a string with bytes from OpenSSL's generator, and spells bytes as lower-case hex, two
 * digits each.
 */
#include "core/random.h"

#include <openssl/rand.h>

namespace qv {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail(Error("the random source failed"));
  }
  return out;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high half goes first: byte 0x3A gives "3", then "a".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace qv
