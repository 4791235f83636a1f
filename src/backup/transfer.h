// Downloading changed files into the working copy through one tar stream, and writing each file
// so that the copy never holds a half-written file under its final name.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "backup/listing.h"
#include "core/error.h"

namespace qv::backup {

// Reads file content: fills buf, returns the count, 0 at the end.
using ContentReader = std::function<Result<size_t>(char* buf, size_t n)>;

// Writes `content` to files/<Local> through a temporary name in the same folder. No component
// of the path may be a symbolic link, and the path must stay inside `filesDir`.
Result<void> writeFile(const std::string& filesDir, const ContentReader& content, std::atomic<int64_t>& counter,
                       const Entry& e);
// Creates files/<local> and its parents the same way (no symbolic links followed).
Result<void> makeLocalDir(const std::string& filesDir, const std::string& local);

// The download command for a site folder; the names come on its standard input.
std::string fetchCommand(std::string_view root);

// 12 lower-case hexadecimal digits from 6 random bytes.
std::string randHex();

}  // namespace qv::backup
