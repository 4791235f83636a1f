/*
 * Pins down how a schedule Spec is normalised, parsed and turned into moments, with fixed Berlin
 * local times. The fixture's helpers build those times and already normalised specs, and the tests
 * pass "now" in explicitly, so no result depends on when they run. Daily specs are checked through
 * calendar slots (LastSlot, Next), interval specs through the time elapsed since an earlier
 * moment. Due then combines either kind with a State of earlier runs and failures.
 */
#include "schedule/schedule.h"

#include <gtest/gtest.h>

#include "support/tz.h"

namespace qv::schedule {
namespace {

using namespace std::chrono_literals;

class Schedule : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the zone is set before the body runs. The
  // offsets and the 23 and 25 hour days expected below hold only in this zone.
  qv::testing::ScopedTZ tz_{"Europe/Berlin"};

  // Reads the fields as local time, so it gives the intended moment only while tz_ is in place,
  // not from a static initialiser.
  static qv::Time at(int y, int mo, int d, int h, int mi, int s = 0) {
    return qv::Time::fromLocalCivil({.year = y, .month = mo, .day = d, .hour = h, .minute = mi, .second = s});
  }
  // An empty day list means every day. A failed Normalize is reported but does not stop the test,
  // because the helper has to return a spec.
  static Spec daily(const char* time, std::vector<int> days = {}) {
    Spec s{.Mode = ScheduleMode::Daily, .Time = time, .Weekdays = std::move(days), .Hours = 0};
    EXPECT_TRUE(s.Normalize());
    return s;
  }
  static Spec interval(int hours) {
    Spec s{.Mode = ScheduleMode::Interval, .Time = "", .Weekdays = std::nullopt, .Hours = hours};
    EXPECT_TRUE(s.Normalize());
    return s;
  }
};

TEST_F(Schedule, NormalizeCanonicalises) {
  // A record without a mode (older files) reads as "off" and is written so.
  Spec off;
  // Time, weekdays and hours are all filled in, so the checks below show that "off" clears them.
  ASSERT_TRUE(json::decode(*json::parse(R"({"mode": "", "time": "03:00", "weekdays": [1], "hours": 5})"), off, ""));
  ASSERT_TRUE(off.Normalize());
  EXPECT_EQ(off.Mode, ScheduleMode::Off);
  EXPECT_EQ(json::encode(off)["mode"], "off");
  EXPECT_EQ(off.Time, "");
  EXPECT_FALSE(off.Weekdays.has_value());
  EXPECT_EQ(off.Hours, 0);

  // The repeated 1 and the out-of-range 9 and 0 are dropped, and the order given is kept: 7 stays
  // before 1. Hours belong to interval mode and go back to 0.
  Spec d{.Mode = ScheduleMode::Daily, .Time = " 7:5 ", .Weekdays = std::vector<int>{7, 1, 1, 9, 0}, .Hours = 3};
  ASSERT_TRUE(d.Normalize());
  EXPECT_EQ(d.Time, " 7:5 ");  // kept as typed, read as 07:05
  EXPECT_EQ(d.Weekdays, (std::vector<int>{7, 1}));
  EXPECT_EQ(d.Hours, 0);
  // 2 June 2025 is a Monday, one of the days kept. The noon passed in only picks the date.
  EXPECT_EQ(d.slotOn(at(2025, 6, 2, 12, 0)), at(2025, 6, 2, 7, 5));

  Spec week{.Mode = ScheduleMode::Daily, .Time = "03:00", .Weekdays = std::vector<int>{3, 1, 2, 7, 4, 4, 5, 6}, .Hours = 0};
  ASSERT_TRUE(week.Normalize());
  EXPECT_FALSE(week.Weekdays.has_value());  // the full week is stored as "every day"

  Spec iv{.Mode = ScheduleMode::Interval, .Time = "03:00", .Weekdays = std::vector<int>{1}, .Hours = 168};
  ASSERT_TRUE(iv.Normalize());
  EXPECT_EQ(iv.Time, "");
  EXPECT_FALSE(iv.Weekdays.has_value());
  EXPECT_EQ(iv.Hours, 168);

  struct Bad {
    Spec spec;
    const char* error;
  };
  // 0 and 169 lie just outside the range. Each row is copied because Normalize changes the spec it
  // is called on.
  for (Bad b : {
           Bad{{.Mode = ScheduleMode::Interval, .Time = "", .Weekdays = {}, .Hours = 0}, "hours must be 1..168"},
           Bad{{.Mode = ScheduleMode::Interval, .Time = "", .Weekdays = {}, .Hours = 169}, "hours must be 1..168"},
       }) {
    auto r = b.spec.Normalize();
    ASSERT_FALSE(r) << b.error;
    EXPECT_EQ(r.error().text(), b.error);
  }
  // The helper has normalised this spec once already, so this also shows that a second pass
  // accepts its own result.
  EXPECT_TRUE(interval(1).Normalize());

  // A mode is one of the three names, spelt exactly; anything else is refused while reading.
  for (const char* mode : {"Daily", "weekly", " off"}) {
    Spec s;
    // " off" must fail: mode names are not trimmed, unlike clock texts.
    auto r = json::decode(*json::parse(std::string(R"({"mode": ")") + mode + "\"}"), s, "");
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error().text(), std::string("unknown schedule mode \"") + mode + "\"");
  }
  for (auto [mode, name] : {std::pair{ScheduleMode::Off, "off"}, {ScheduleMode::Daily, "daily"},
                            {ScheduleMode::Interval, "interval"}}) {
    Spec s;
    ASSERT_TRUE(json::decode(json::Json{{"mode", name}}, s, ""));
    EXPECT_EQ(s.Mode, mode);
    EXPECT_EQ(json::encode(s)["mode"], name);
  }
}

TEST_F(Schedule, ClockTexts) {
  // Blanks around the text, single digits and a plus sign are accepted; a blank before the colon
  // is not.
  for (const char* good : {"23:59", "0:0", " 07:05 ", "7:5", "+7:05"}) {
    EXPECT_TRUE(parseClock(good)) << good;
  }
  EXPECT_EQ(*parseClock(" 07:05 "), (std::pair{7, 5}));
  for (const char* bad : {"24:00", "07:60", "7", "12:30:00", "", "7h30", "-1:00", "7 :05", " 7:"}) {
    auto r = parseClock(bad);
    ASSERT_FALSE(r) << bad;
    // The message quotes the text untrimmed, as it was passed in.
    EXPECT_EQ(r.error().text(), std::string("bad time \"") + bad + "\" (want HH:MM)");
  }
}

TEST_F(Schedule, SlotsAroundNow) {
  const Spec s = daily("03:00");
  // A slot exactly at "now" counts as the last one, and Next is strictly later. Feeding a slot
  // back into Next therefore moves on instead of repeating it.
  EXPECT_EQ(s.LastSlot(at(2025, 6, 10, 2, 59)), at(2025, 6, 9, 3, 0));
  EXPECT_EQ(s.Next(at(2025, 6, 10, 2, 59), {}), at(2025, 6, 10, 3, 0));
  EXPECT_EQ(s.LastSlot(at(2025, 6, 10, 3, 0)), at(2025, 6, 10, 3, 0));
  EXPECT_EQ(s.Next(at(2025, 6, 10, 3, 0), {}), at(2025, 6, 11, 3, 0));

  // Monday only (2025-06-09 is a Monday): from Sunday the next slot is the next day.
  const Spec monday = daily("03:00", {1});
  EXPECT_EQ(monday.LastSlot(at(2025, 6, 15, 12, 0)), at(2025, 6, 9, 3, 0));
  EXPECT_EQ(monday.Next(at(2025, 6, 15, 12, 0), {}), at(2025, 6, 16, 3, 0));
  EXPECT_EQ(monday.Next(at(2025, 6, 9, 3, 0), {}), at(2025, 6, 16, 3, 0));

  // Intervals have no fixed slots, so the zero time stands for "none", as it does for Next when
  // the mode is off.
  EXPECT_TRUE(interval(6).LastSlot(at(2025, 6, 10, 12, 0)).isZero());
  Spec off;
  EXPECT_TRUE(off.Next(at(2025, 6, 10, 12, 0), {}).isZero());
  EXPECT_FALSE(off.Due(at(2025, 6, 10, 12, 0), {}));
}

TEST_F(Schedule, CalendarDaysAcrossBothClockChanges) {
  const Spec s = daily("03:00");
  // 2025-03-30: clocks go from 02:00 to 03:00; the next slot is 23 hours away.
  qv::Time before = at(2025, 3, 29, 3, 0);
  qv::Time next = s.Next(before, {});
  EXPECT_EQ(next.format(), "2025-03-30T03:00:00+02:00");
  // Adding 24 hours would land on 04:00 here, and on 02:00 in autumn, so slots have to be worked
  // out from the calendar day.
  EXPECT_EQ(next - before, 23h);
  EXPECT_EQ(s.LastSlot(at(2025, 3, 30, 12, 0)).format(), "2025-03-30T03:00:00+02:00");
  // 2025-10-26: clocks go from 03:00 back to 02:00; the next slot is 25 hours away.
  before = at(2025, 10, 25, 3, 0);
  next = s.Next(before, {});
  EXPECT_EQ(next.format(), "2025-10-26T03:00:00+01:00");
  EXPECT_EQ(next - before, 25h);

  // A slot inside the spring gap resolves to one moment that both questions agree on.
  const Spec gap = daily("02:30");
  qv::Time gapSlot = gap.Next(at(2025, 3, 29, 12, 0), {});
  // 02:30 does not exist on this day, so only the date is checked; which moment stands in for it
  // is left open.
  EXPECT_EQ(gapSlot.civil().day, 30);
  EXPECT_EQ(gap.LastSlot(at(2025, 3, 30, 12, 0)), gapSlot);
  EXPECT_EQ(gap.Next(gapSlot, {}).format(), "2025-03-31T02:30:00+02:00");
  // A slot in the repeated autumn hour is one of the two 02:30s, again consistently.
  qv::Time twice = gap.Next(at(2025, 10, 25, 12, 0), {});
  EXPECT_EQ(twice.civil().hour, 2);
  EXPECT_EQ(gap.LastSlot(at(2025, 10, 26, 12, 0)), twice);
  // The repeated hour yields one slot, not two: the next is already on the following day.
  EXPECT_EQ(gap.Next(twice, {}).format(), "2025-10-27T02:30:00+01:00");
}

TEST_F(Schedule, DailyDue) {
  const Spec every = daily("03:00");
  const Spec monday = daily("03:00", {1});
  struct Case {
    const char* name;
    const Spec& spec;
    qv::Time now;
    // Filled by position below: last success (or creation), last attempt, number of failures.
    State state;
    bool due;
  };
  const qv::Time slot = at(2025, 6, 10, 3, 0);
  // Twenty minutes after the slot, so with a 30 minute pause the retry falls due at 03:50.
  const qv::Time failed = at(2025, 6, 10, 3, 20);
  // Five failures end the retries for a slot, but the next slot still gets one try: due at 03:00
  // on the 11th, then no longer at 09:00 once the 03:01 attempt has made it six.
  for (const Case& c : {
           Case{"never run", every, at(2025, 6, 10, 9, 0), {}, true},
           Case{"served by a success", every, at(2025, 6, 10, 9, 0), {slot, slot, 0}, false},
           Case{"success before the slot", every, at(2025, 6, 10, 9, 0),
                {at(2025, 6, 9, 3, 1), at(2025, 6, 9, 3, 0), 0}, true},
           Case{"Monday caught up on Tuesday", monday, at(2025, 6, 10, 10, 0),
                {at(2025, 6, 8, 12, 0), at(2025, 6, 8, 12, 0), 0}, true},
           Case{"Monday already served", monday, at(2025, 6, 10, 10, 0),
                {at(2025, 6, 9, 3, 0, 5), at(2025, 6, 9, 3, 0), 0}, false},
           Case{"retry pause not over", every, failed + 29min, {{}, failed, 1}, false},
           Case{"retry pause over", every, failed + 30min, {{}, failed, 1}, true},
           Case{"attempt limit reached", every, at(2025, 6, 10, 23, 0), {{}, failed, 5}, false},
           Case{"next slot after the limit", every, at(2025, 6, 11, 3, 0), {{}, failed, 5}, true},
           Case{"one try at that slot", every, at(2025, 6, 11, 9, 0),
                {{}, at(2025, 6, 11, 3, 1), 6}, false},
           // A project counts from its creation: a slot earlier that day is not caught up.
           Case{"created after today's slot", every, at(2025, 6, 10, 10, 1),
                {at(2025, 6, 10, 10, 0), {}, 0}, false},
           Case{"created, next morning", every, at(2025, 6, 11, 3, 0),
                {at(2025, 6, 10, 10, 0), {}, 0}, true},
       }) {
    EXPECT_EQ(c.spec.Due(c.now, c.state), c.due) << c.name;
  }
}

TEST_F(Schedule, IntervalDueAndNext) {
  const Spec s = interval(6);
  const qv::Time now = at(2025, 6, 10, 12, 0);
  struct Case {
    const char* name;
    State state;
    bool due;
  };
  // The interval runs from the last success and is due at exactly 6 hours. Failures below the
  // limit wait 30 minutes; at five, 2 hours is too soon and the full interval is enough.
  for (const Case& c : {
           Case{"just under the interval", {now - 5h - 59min, now - 5h - 59min, 0}, false},
           Case{"interval reached", {now - 6h, now - 6h, 0}, true},
           Case{"never run", {}, true},
           Case{"failed 29 minutes ago", {now - 8h, now - 29min, 2}, false},
           Case{"failed 30 minutes ago", {now - 8h, now - 30min, 2}, true},
           Case{"limit, failed 2 hours ago", {now - 8h, now - 2h, 5}, false},
           Case{"limit, failed 6 hours ago", {now - 8h, now - 6h, 5}, true},
       }) {
    EXPECT_EQ(s.Due(now, c.state), c.due) << c.name;
  }
  EXPECT_EQ(s.Next(now, {}), now);
  // The run was due 4 hours ago, but Next answers "now" and not a moment in the past.
  EXPECT_EQ(s.Next(now, now - 10h), now);
  EXPECT_EQ(s.Next(now, now - 1h), now + 5h);
}

}  // namespace
}  // namespace qv::schedule
