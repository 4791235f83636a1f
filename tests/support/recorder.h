// A Reporter that keeps every log line and progress report of a run, for assertions.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backup/backup.h"

namespace qv::testing {

// Stores what a backup run reports and hands out copies of it, all under one mutex, so a test may
// read while another thread still reports. The text queries work on such a copy too.
class Recorder final : public backup::Reporter {
 public:
  void Log(backup::LogLevel level, const std::string& message) override {
    std::lock_guard lk(mu_);
    lines_.push_back(std::string(json::nameOf(level)) + " " + message);
  }
  void Report(const backup::Progress& p) override {
    std::function<void(const backup::Progress&)> hook;
    {
      std::lock_guard lk(mu_);
      progress_.push_back(p);
      hook = onProgress;
    }
    // Runs with mu_ released: a hook that calls lines() or progress() would otherwise lock the
    // same non-recursive mutex again.
    if (hook) hook(p);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<backup::Progress> progress() const {
    std::lock_guard lk(mu_);
    return progress_;
  }
  // Whether a line starts with "level text-prefix".
  bool has(const std::string& levelAndPrefix) const {
    for (const auto& l : lines()) {
      if (l.starts_with(levelAndPrefix)) return true;
    }
    return false;
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

  // Assign it before the run starts, since Report copies it under mu_ but an assignment from a
  // test takes no lock.
  std::function<void(const backup::Progress&)> onProgress;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<backup::Progress> progress_;
};

}  // namespace qv::testing
