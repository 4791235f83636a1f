// The owner-only files that hold secrets outside the credential store: <data folder>/secrets/
// <name>, where the name is the first 8 bytes of SHA-256 of the key as 16 lower-case hexadecimal
// digits. A file holds the value's bytes and nothing else.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::secret {

std::string fallbackName(std::string_view key);
std::string fallbackPath(const std::string& dir, std::string_view key);

// The file's contents without leading and trailing white space; a missing file is an error that
// isNotExist recognises.
Result<std::string> readFallback(const std::string& dir, std::string_view key);
// Creates "secrets" (0700) when needed and replaces the file (0600) atomically, so a crash
// leaves the old value or the new one, never a part of it.
Result<void> writeFallback(const std::string& dir, std::string_view key, std::string_view value);
// Removes the file when there is one; no file is not a failure.
Result<void> removeFallback(const std::string& dir, std::string_view key);
bool hasFallback(const std::string& dir, std::string_view key);

}  // namespace qv::secret
