/*
 * Keeps one secret per file, at a path derived from the data folder and a hash of the key, so the
 * key itself never shows in a file name. Reading, writing, removing and testing all build the path
 * through fallbackPath and therefore agree on it. Writing and removing hold the same mutex;
 * reading takes no lock and relies on the atomic replacement.
 */
#include "secret/fallback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <openssl/evp.h>

#include "core/file.h"
#include "core/random.h"
#include "core/unicode.h"

namespace qv::secret {
namespace {

// Writers in this process take turns, so two of them never share the temporary file.
std::mutex writeMutex;

std::string secretsDir(const std::string& dir) {
  return dir + "/secrets";
}

}  // namespace

std::string fallbackName(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 of a buffer in memory cannot fail short of running out of memory.
  if (EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

std::string fallbackPath(const std::string& dir, std::string_view key) {
  return secretsDir(dir) + "/" + fallbackName(key);
}

Result<std::string> readFallback(const std::string& dir, std::string_view key) {
  auto data = readFile(fallbackPath(dir, key));
  if (!data) return fail(data.error());
  // White space at either end of a stored value does not come back.
  return unicode::trimSpace(*data);
}

Result<void> writeFallback(const std::string& dir, std::string_view key, std::string_view value) {
  std::lock_guard lock(writeMutex);
  if (auto made = makeDirs(secretsDir(dir), 0700); !made) return made;
  return writeFileAtomic(fallbackPath(dir, key), value, 0600);
}

Result<void> removeFallback(const std::string& dir, std::string_view key) {
  std::lock_guard lock(writeMutex);
  const std::string path = fallbackPath(dir, key);
  // A file that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
  return ok();
}

bool hasFallback(const std::string& dir, std::string_view key) {
  struct stat st {};
  // Any failure of stat, not just a missing file, gives false.
  return ::stat(fallbackPath(dir, key).c_str(), &st) == 0;
}

}  // namespace qv::secret
