/*
 * A store that passes each call to the fallback files under Dir and turns a missing file into
 * ErrNotFound, leaving other errors as they are.
 */
#include "core/file.h"
#include "secret/fallback.h"
#include "secret/secret.h"

namespace qv::secret {

Result<std::string> File::Get(const std::string& key) {
  auto value = readFallback(Dir, key);
  if (!value) {
    if (isNotExist(value.error())) return fail(ErrNotFound);
    return fail(value.error());
  }
  return value;
}

Result<void> File::Set(const std::string& key, const std::string& value) {
  return writeFallback(Dir, key, value);
}

}  // namespace qv::secret
