/*
 * Works out when a backup is due from a schedule record, the current time and the run history.
 * Normalize checks and rewrites a record; the other methods of Spec read it without changing it.
 * LastSlot and Next walk day by day from now, back or forward, asking dayAllowed whether a day
 * counts and slotOn for the planned moment on it. Due compares the history with LastSlot in daily
 * mode and with the hours passed in interval mode.
 */
#include "schedule/schedule.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/printf.h"
#include "core/unicode.h"

namespace qv::schedule {
namespace {

// A decimal integer with an optional sign and nothing else.
std::optional<int> parseInt(std::string_view s) {
  // from_chars reads a minus sign but refuses a plus, so one leading plus is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::pair<int, int>> parseClock(std::string_view text) {
  auto bad = [&] { return fail(Error(fmt::format("bad time {} (want HH:MM)", quote(text)))); };
  const std::string s = unicode::trimSpace(text);
  const auto colon = s.find(':');
  if (colon == std::string::npos) return bad();
  auto h = parseInt(std::string_view(s).substr(0, colon));
  // The first colon splits the text, so in 12:30:15 the minute part is 30:15 and is refused.
  auto m = parseInt(std::string_view(s).substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return bad();
  return std::pair{*h, *m};
}

int isoWeekday(const qv::Time& t) { return t.civil().weekday; }

Result<void> Spec::Normalize() {
  if (Mode == ScheduleMode::Off) {
    *this = Spec{};
    return ok();
  }
  if (Mode == ScheduleMode::Daily) {
    if (auto c = parseClock(Time); !c) return fail(c.error());
    std::vector<int> kept;
    for (int d : Weekdays.value_or(std::vector<int>{})) {
      if (d >= 1 && d <= 7 && std::find(kept.begin(), kept.end(), d) == kept.end()) {
        kept.push_back(d);
      }
    }
    // Seven distinct days in 1..7 are the whole week, so the list is dropped just like an empty
    // one.
    if (kept.empty() || kept.size() == 7) {
      Weekdays.reset();
    } else {
      Weekdays = std::move(kept);
    }
    Hours = 0;
    return ok();
  }
  if (Mode == ScheduleMode::Interval) {
    if (Hours < 1 || Hours > 168) return fail(Error("hours must be 1..168"));
    Time.clear();
    Weekdays.reset();
    return ok();
  }
  return fail(jsonUnknown(Mode, std::to_string(static_cast<int>(Mode))));
}

bool Spec::dayAllowed(const qv::Time& t) const {
  if (!Weekdays || Weekdays->empty()) return true;
  return std::find(Weekdays->begin(), Weekdays->end(), isoWeekday(t)) != Weekdays->end();
}

qv::Time Spec::slotOn(const qv::Time& t) const {
  auto c = parseClock(Time);
  if (!c) return t.atClock(0, 0);
  return t.atClock(c->first, c->second);
}

qv::Time Spec::LastSlot(const qv::Time& now) const {
  if (Mode != ScheduleMode::Daily) return {};
  // Today and the seven days before it: for Mondays at 09:00 and now Monday 08:00, today's slot is
  // still ahead and i = 7 finds last Monday's.
  for (int i = 0; i < kSearchDays; ++i) {
    const qv::Time d = now.addDays(-i);
    if (!dayAllowed(d)) continue;
    const qv::Time s = slotOn(d);
    if (s <= now) return s;
  }
  return {};
}

qv::Time Spec::Next(const qv::Time& now, const qv::Time& last) const {
  if (Mode == ScheduleMode::Daily) {
    for (int i = 0; i < kSearchDays; ++i) {
      const qv::Time d = now.addDays(i);
      if (!dayAllowed(d)) continue;
      const qv::Time s = slotOn(d);
      if (s > now) return s;
    }
    return {};
  }
  if (Mode == ScheduleMode::Interval) {
    if (!last.isZero()) {
      const qv::Time t = last + std::chrono::hours(Hours);
      // With 6 hours and last at 10:00 this gives 16:00; at 18:00 that moment has passed and now
      // is returned.
      if (!(t < now)) return t;
    }
    return now;
  }
  return {};
}

bool Spec::Due(const qv::Time& now, const State& st) const {
  if (Mode == ScheduleMode::Daily) {
    const qv::Time slot = LastSlot(now);
    if (slot.isZero()) return false;
    if (!(st.LastSuccess < slot)) return false;
    // The last attempt was made before this slot, so its failures do not count against it.
    if (st.LastAttempt < slot) return true;
    if (st.Attempts >= kAttemptLimit) return false;
    return now - st.LastAttempt >= kRetryPause;
  }
  if (Mode == ScheduleMode::Interval) {
    const auto every = std::chrono::hours(Hours);
    if (!st.LastSuccess.isZero() && now - st.LastSuccess < every) return false;
    if (st.LastAttempt.isZero() || !(st.LastAttempt > st.LastSuccess)) return true;
    // After five failures the wait between attempts grows from 30 minutes to the whole interval.
    if (st.Attempts >= kAttemptLimit && now - st.LastAttempt < every) return false;
    return now - st.LastAttempt >= kRetryPause;
  }
  return false;
}

}  // namespace qv::schedule
