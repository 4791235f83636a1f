// One backup of one project into its working copy: database dump, file mirror, manifest, and the
// hand-over to the archive. The types here are what the callers see.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "store/records.h"

namespace qv::sshx {
class Client;
}

namespace qv::backup {

struct Progress {
  using JsonRecord = void;
  std::string Phase;  // "connect", "db", "list", "files", "archive", "done"
  int64_t Done = 0;
  int64_t Total = 0;
};
template <class V, class R>
  requires store::RecordOf<R, Progress>
void visitFields(V& v, R& r) {
  v("phase", r.Phase);
  v("done", r.Done);
  v("total", r.Total);
}

// How much a line of a run's log weighs.
enum class LogLevel { Info, OK, Warn, Error };
constexpr auto jsonNames(LogLevel) {
  using L = LogLevel;
  return std::to_array<json::EnumName<L>>({{L::Info, "info"}, {L::OK, "ok"}, {L::Warn, "warn"}, {L::Error, "error"}});
}

// Receives what a run tells. Called from the run's thread and from progress tickers at once.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Log(LogLevel level, const std::string& message) = 0;
  // A line that begins with a name from the server: shown exactly as written, never with its first
  // letter raised (that would name another file: "index.php" is not "Index.php").
  virtual void LogVerbatim(LogLevel level, const std::string& message) { Log(level, message); }
  virtual void Report(const Progress& p) = 0;
};

struct ArchiveResult {
  std::string SnapshotID;
  int64_t Added = 0;
};

// Saves the working copy as a snapshot.
class Archiver {
 public:
  virtual ~Archiver() = default;
  virtual Result<ArchiveResult> Archive(const Context& ctx, const std::string& dir, Reporter& rep) = 0;
};

// A listing may be this many bytes at most (names, mostly). Folders nested thousands deep make
// `find` print a number of bytes that grows with the square of the depth.
inline constexpr uint64_t kMaxListBytes = uint64_t{1} << 30;

struct Job {
  store::Project Project;
  std::string Dir;  // the working copy folder
  std::shared_ptr<sshx::Client> Client;
  std::shared_ptr<backup::Archiver> Archiver;  // none: no archive phase
  // The most bytes of listing the run reads from the server (tests make it small).
  uint64_t ListBudget = kMaxListBytes;
  // The link's speed in bytes a second in place of the one measured at the run (tests set it).
  double LinkRate = 0;
};

// Runs one backup; every failure ends up in the returned record.
store::RunInfo Run(const Context& ctx, Reporter& rep, const Job& job);

// "1.5 KB", "512 B" with the unit names of the current language.
std::string FormatBytes(int64_t n);
// "2 h 5 min", "3 min 7 s", "42 s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qv::backup
