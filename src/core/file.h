// File helpers that never leave a half-written file under its final name.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace qv {

// Writes `data` to `tmpPath` (created with `mode`, truncated if it exists), fsyncs it, renames
// it over `path` and fsyncs the folder. On failure the old file at `path` is untouched and the
// temporary file is removed.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             const std::string& tmpPath);
// Same, with `path` + ".tmp" as the temporary name.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole file. A missing file is an error that `isNotExist` recognises.
Result<std::string> readFile(const std::string& path);

// An error made from errno for an operation on a path, worded "open /p: permission denied".
Error osError(std::string_view op, const std::string& path, int err);
inline const ErrorId ErrNotExist{"file does not exist"};
bool isNotExist(const Error& err);

// mkdir -p with `mode` for the folders it creates.
Result<void> makeDirs(const std::string& path, mode_t mode);

}  // namespace qv
