// Reading one small file of a server, such as a site's dotenv file. The file belongs to whoever
// controls the site: it may be a link to a device that never ends, a named pipe that never
// answers or something huge, so only a regular file is read, and never more than one byte past
// the limit.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::backup {

// The largest file ReadRemoteFile hands back.
inline constexpr size_t kMaxRemoteFile = 1 << 20;

// Runs a script on the server and returns its standard output: as the site's login, or as the
// administrator through sudo.
using ScriptRunner = std::function<Result<std::string>(const std::string& script)>;

// The script that tells what `path` is ("~/…" in the login's home) on its first output line and,
// for a readable regular file, prints at most kMaxRemoteFile + 1 of its bytes in Base64.
std::string readFileScript(std::string_view path);

// The file from the script's output; a catalog error for anything but a readable regular file of
// at most kMaxRemoteFile bytes.
Result<std::string> fileFromOutput(std::string_view out);

// Runs the script through `run` and reads its output.
Result<std::string> ReadRemoteFile(const ScriptRunner& run, std::string_view path);

}  // namespace qv::backup
