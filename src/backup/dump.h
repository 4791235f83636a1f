// The database dump: the script that runs the server's dump tool, and the pieces that turn its
// gzip stream into the plain-SQL file of the working copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sshx/remote.h"
#include "store/records.h"

namespace qv::backup {

// Exit statuses of the dump script besides the dump tool's own.
inline constexpr int kDumpNoTempFile = 90;
inline constexpr int kDumpNoTool = 91;
inline constexpr int kDumpNoStatus = 92;

// The shell script that dumps `dbName`: the option file arrives on standard input, the dump
// leaves gzip-compressed on standard output, the tool's errors on standard error at the end.
// `extra` is empty or " --skip-ssl-verify-server-cert".
std::string dumpScript(std::string_view dbName, std::string_view extra);

// A failure found while receiving the dump (bad gzip data or a local write error), as the
// payload of an error whose text is `err`'s text.
struct DumpCheckError {
  Error err;
};

// Keeps only the last `max` bytes written to it.
class TailBuffer {
 public:
  explicit TailBuffer(size_t max) : max_(max) {}
  // Always takes the whole length.
  size_t write(const char* p, size_t n);
  std::string_view data() const { return buf_; }

 private:
  std::string buf_;
  size_t max_;
};

struct WriteDumpResult {
  int64_t bytes = 0;      // plain-SQL bytes written
  bool complete = false;  // the dump tool's completion trailer is at the end
  Result<void> result;
};

// Decompresses the gzip `stream` into the file at `path` (created or truncated). A stream that
// ends before any data gives 0 bytes, not complete, no error.
WriteDumpResult writeDump(const std::string& path, sshx::OutputReader& stream);

// Up to three lines of the tool's error output worth showing, without the deprecated-name notice.
std::vector<std::string> dumpWarnings(std::string_view errText);

// What a failed dump means to the user, from the tool's error output and the failure.
Error dumpError(std::string_view errText, const Error& failure);

// The record of the dumps this program made in db/, in the working copy's own folder (outside
// what the archive saves): one file name a line.
inline constexpr std::string_view kDumpRecord = "dumps.txt";

// The file names of the record's text that name a dump of this program's making (a database
// name it accepts, ".sql"); anything else in it is ignored.
std::vector<std::string> parseDumpRecord(std::string_view text);

// Whether a dump that failed on the server's TLS certificate may be repeated without
// certificate verification: only when the database is known to be on the server itself.
bool tlsRetryAllowed(store::DBMode dbMode, std::string_view dbHost);

}  // namespace qv::backup
