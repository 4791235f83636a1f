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
// The file's time becomes `mtime` unless `doubtful` says the server's time is not believed.
Result<void> writeFile(const std::string& filesDir, const ContentReader& content, std::atomic<int64_t>& counter,
                       std::string_view local, int64_t mtime, bool doubtful);
inline Result<void> writeFile(const std::string& filesDir, const ContentReader& content, std::atomic<int64_t>& counter,
                              const Entry& e) {
  return writeFile(filesDir, content, counter, e.Local, e.MTime, e.Doubtful);
}
// Creates files/<local> and its parents the same way (no symbolic links followed).
Result<void> makeLocalDir(const std::string& filesDir, const std::string& local);

// How the server compresses the file stream. The stream is never stored, so it is whatever the
// link and the server's cores carry fastest; the server side is always a plain tar.
enum class Codec { None, Zstd, Pigz, Gzip };
struct Compression {
  Codec codec = Codec::Gzip;
  int level = 1;
  bool operator==(const Compression&) const = default;
};

// The server's compressors beyond gzip.
struct ServerTools {
  bool zstd = false, pigz = false;
};

// The compression for a link carrying `linkRate` bytes a second (0: not known) from a server
// with `tools`: none where the link outruns the fastest compressor the server has, a stronger
// level where the link is the narrow part.
Compression chooseCompression(ServerTools tools, double linkRate);
// "zstd -3", "gzip -1", "none": as the run's log shows it.
std::string compressionName(Compression c);

// The download command for a site folder; the names come on its standard input.
std::string fetchCommand(std::string_view root, Compression c = {});

// One short command that says which compressors the server has and then sends a fixed amount
// of bytes, from whose arrival the link's speed is reckoned.
extern const char* const kLinkProbeCommand;
inline constexpr size_t kLinkProbeBytes = 1 << 20;

// 12 lower-case hexadecimal digits from 6 random bytes.
std::string randHex();

}  // namespace qv::backup
