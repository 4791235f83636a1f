// Schedule rules: when a project is due for a backup without the user asking. Pure
// computations over the record, the current time and the run history; no state, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace qv::schedule {

inline constexpr auto kRetryPause = std::chrono::minutes(30);
inline constexpr int kAttemptLimit = 5;
inline constexpr int kSearchDays = 8;

// Run history of one project, built by the caller for each question.
struct State {
  qv::Time LastSuccess;
  qv::Time LastAttempt;
  int Attempts = 0;  // consecutive failures since the last success
};

// How a project is scheduled. "" is read as "off" (records older than the mode).
enum class ScheduleMode { Off, Daily, Interval };
constexpr auto jsonNames(ScheduleMode) {
  using M = ScheduleMode;
  return std::to_array<json::EnumName<M>>({{M::Off, "off"}, {M::Daily, "daily"}, {M::Interval, "interval"}, {M::Off, ""}});
}
inline Error jsonUnknown(ScheduleMode, const std::string& text) {
  return Error("unknown schedule mode " + json::dump(json::Json(text)));
}

// A project's schedule: "off", "daily" at `Time` on `Weekdays` (1 = Monday … 7 = Sunday, empty
// = every day), or every `Hours` hours ("interval").
struct Spec {
  using JsonRecord = void;

  ScheduleMode Mode = ScheduleMode::Off;
  std::string Time;
  std::optional<std::vector<int>> Weekdays;  // null and [] both mean every day
  int Hours = 0;

  // Checks the record and rewrites it into its canonical form. On error the record may be
  // partly rewritten and must not be stored.
  Result<void> Normalize();

  // The latest planned moment at or before `now` (daily mode only); zero when there is none.
  qv::Time LastSlot(const qv::Time& now) const;
  // The next planned moment; `last` is where an interval is counted from. Zero for "off".
  qv::Time Next(const qv::Time& now, const qv::Time& last) const;
  // Whether a backup should start now.
  bool Due(const qv::Time& now, const State& state) const;

  bool dayAllowed(const qv::Time& t) const;
  qv::Time slotOn(const qv::Time& t) const;
};

template <class V, class R>
void visitFields(V& v, R& r) requires std::same_as<std::remove_const_t<R>, Spec> {
  v("mode", r.Mode);
  v("time", r.Time);
  v("weekdays", r.Weekdays);
  v("hours", r.Hours);
}

// "HH:MM" (blanks around it and one-digit parts allowed) → hour and minute.
Result<std::pair<int, int>> parseClock(std::string_view text);
// 1 = Monday … 7 = Sunday, in the time's own zone.
int isoWeekday(const qv::Time& t);

}  // namespace qv::schedule
