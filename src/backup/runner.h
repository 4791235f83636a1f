// The state of one run, shared by its phases (dump, listing, transfer).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "core/ticker.h"

namespace qv::backup {

// Reports progress of one phase every 300 ms until stopped; stopping reports a last time.
class ProgressTicker {
 public:
  ProgressTicker(Reporter& rep, std::string phase, const std::atomic<int64_t>& counter, int64_t total);
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;
  // Only the first call counts.
  void stop();

 private:
  void report();

  Reporter& rep_;
  std::string phase_;
  const std::atomic<int64_t>& counter_;
  int64_t total_;
  Ticker ticker_;  // last: it stops before the members it reads go
};

class Runner {
 public:
  Runner(const Job& job, Reporter& rep) : job_(job), rep_(rep) {}

  const Job& job() const { return job_; }
  Reporter& reporter() { return rep_; }

  // A counted warning: adds one and logs the text at level Warn.
  void warn(const std::string& text);
  int warnings() const;
  void log(LogLevel level, const std::string& text) { rep_.Log(level, text); }
  void logVerbatim(LogLevel level, const std::string& text) { rep_.LogVerbatim(level, text); }
  void progress(const std::string& phase, int64_t done, int64_t total) {
    rep_.Report(Progress{.Phase = phase, .Done = done, .Total = total});
  }

  struct DumpResult {
    std::string name;
    int64_t size = 0;
    Result<void> result;
  };
  // Dumps the project's database into db/ of the working copy; after a whole dump, the other
  // dumps this program made there go.
  DumpResult dumpDB(const Context& ctx);
  // Removes from db/ every dump this program made but db/<keep>.sql (empty: every one), and says
  // so in the log. Anything else in db/ stays.
  void dropOldDumps(const std::string& keep);

  struct SyncResult {
    int64_t files = 0, size = 0, changed = 0, downloaded = 0, removed = 0;
    Result<void> result;
  };
  // Mirrors the site folder into files/ and writes manifest.tsv.
  SyncResult syncFiles(const Context& ctx);

 private:
  const Job& job_;
  Reporter& rep_;
  mutable std::mutex mu_;
  int warnings_ = 0;
};

// A reporter around a runner whose "warn" lines count as the run's warnings.
class WarnCounter final : public Reporter {
 public:
  explicit WarnCounter(Runner& r) : r_(r) {}
  void Log(LogLevel level, const std::string& message) override;
  void Report(const Progress& p) override { r_.reporter().Report(p); }

 private:
  Runner& r_;
};

// Remote paths on a command line: "~" and "~/" stay outside the quotes as "$HOME".
std::string rpath(std::string_view path);
// `path` alone when it is absolute or starts with "~", else appended to `base`.
std::string joinRemote(std::string_view base, std::string_view path);
// The first n non-empty lines, trimmed, control characters written as "\xNN".
std::vector<std::string> firstLines(std::string_view text, size_t n);

}  // namespace qv::backup
