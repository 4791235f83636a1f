// File helpers that never leave a half-written file under its final name.
#pragma once

#include <functional>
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
// Same for a file too large to hold in memory at once: `produce` hands its text piece by piece to
// `put`, which writes it through a buffer. An error from either leaves the old file untouched.
using FilePut = std::function<Result<void>(std::string_view)>;
Result<void> writeFileAtomic(const std::string& path, mode_t mode, const std::string& tmpPath,
                             const std::function<Result<void>(const FilePut& put)>& produce);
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

// mkdir -p with 0700, and the folder itself set to 0700 also when it was already there: the data
// folder, working copies and restore targets hold other people's site files and passwords.
Result<void> makePrivateDir(const std::string& path);
// Sets an existing folder to 0700 when group or others may use it; a missing one is left alone.
Result<void> closeToOthers(const std::string& path);

}  // namespace qv
