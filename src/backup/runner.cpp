/*
 * Helpers that the phases of a run share: periodic progress reports, the warning count, remote
 * paths for shell commands, and server text, sizes and durations made fit to show. Warnings reach
 * the count through Runner::warn, either directly or by way of WarnCounter, and a mutex guards it.
 */
#include "backup/runner.h"

#include <cmath>
#include <condition_variable>
#include <vector>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/unicode.h"
#include "i18n/catalog.h"
#include "sshx/remote.h"

namespace qv::backup {

// `ticker_` is initialised last, so the members report() reads exist before its callback can fire.
// The counter is held by reference and must outlive this object.
ProgressTicker::ProgressTicker(Reporter& rep, std::string phase, const std::atomic<int64_t>& counter,
                               int64_t total)
    : rep_(rep),
      phase_(std::move(phase)),
      counter_(counter),
      total_(total),
      ticker_(std::chrono::milliseconds(300), [this] { report(); }) {}

void ProgressTicker::report() { rep_.Report(Progress{.Phase = phase_, .Done = counter_.load(), .Total = total_}); }

void ProgressTicker::stop() {
  // The destructor comes here again after an explicit stop, so the closing report depends on what
  // ticker_.stop() returns.
  if (ticker_.stop()) report();
}

ProgressTicker::~ProgressTicker() { stop(); }

void Runner::warn(const std::string& text) {
  {
    // The lock ends before Log is called: a reporter that asks for warnings() from there would
    // otherwise deadlock.
    std::lock_guard lk(mu_);
    ++warnings_;
  }
  rep_.Log(backup::LogLevel::Warn, text);
}

int Runner::warnings() const {
  std::lock_guard lk(mu_);
  return warnings_;
}

void WarnCounter::Log(LogLevel level, const std::string& message) {
  if (level == LogLevel::Warn) {
    r_.warn(message);
  } else {
    r_.reporter().Log(level, message);
  }
}

std::string rpath(std::string_view path) {
  if (path == "~") return "\"$HOME\"";
  // The shell must expand $HOME, while the rest stays literal. A path such as "~user/x" matches
  // neither case and is quoted whole.
  if (path.starts_with("~/")) return "\"$HOME\"/" + sshx::shq(path.substr(2));
  return sshx::shq(path);
}

std::string joinRemote(std::string_view base, std::string_view path) {
  if (path.starts_with("/") || path == "~" || path.starts_with("~/")) return std::string(path);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // "/srv/" and "./app" give "/srv/app"; a base of "/" is stripped to nothing and gives "/app".
  if (path.starts_with("./")) path.remove_prefix(2);
  return std::string(base) + "/" + std::string(path);
}

std::vector<std::string> firstLines(std::string_view text, size_t n) {
  std::vector<std::string> out;
  for (std::string_view piece : split(text, '\n')) {
    // Counts the lines kept, so blank ones do not use up `n`.
    if (out.size() >= n) break;
    std::string line = unicode::trimSpace(piece);
    if (line.empty()) continue;
    // The server wrote it: a carriage return or other control character must not pass into a log.
    std::string shown;
    shown.reserve(line.size());
    for (char c : line) {
      // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
      // characters.
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) {
        shown += fmt::format("\\x{:02x}", u);
      } else {
        shown += c;
      }
    }
    out.push_back(std::move(shown));
  }
  return out;
}

std::string FormatBytes(int64_t n) {
  const std::string unitText = i18n::T("unit.bytes");
  const auto units = split(unitText, ',');
  double value = static_cast<double>(n);
  size_t unit = 0;
  // 1536 becomes 1.5 of the second unit, while 1023 stays a whole number of the first. The last
  // unit in the list takes whatever is left, however large.
  while (value >= 1024 && unit + 1 < units.size()) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} {}", n, units[0]);
  return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::string nameText = i18n::T("unit.duration");
  auto names = split(nameText, ',');
  if (names.size() < 3) names = {"h", "min", "s"};
  const double secsF = std::chrono::duration<double>(d).count();
  // Rounded before it is split, so 59.6 seconds read as 1 minute 0 seconds, not 60 seconds. From
  // an hour up the seconds are dropped: 3725 gives 1 hour 2 minutes.
  const int64_t total = static_cast<int64_t>(std::llround(secsF));
  const int64_t hours = total / 3600, minutes = total % 3600 / 60, seconds = total % 60;
  if (hours > 0) return fmt::format("{} {} {} {}", hours, names[0], minutes, names[1]);
  if (minutes > 0) return fmt::format("{} {} {} {}", minutes, names[1], seconds, names[2]);
  return fmt::format("{} {}", seconds, names[2]);
}

}  // namespace qv::backup
