#include "core/time.h"

#include <gtest/gtest.h>

#include "support/tz.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Time, ZeroTimeIsItsOwnValue) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.format(), "0001-01-01T00:00:00Z");
  auto parsed = Time::parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
  // Before every real moment, also one before 1970.
  EXPECT_LT(zero, *Time::parse("1900-01-01T00:00:00Z"));
  // Two thousand years do not fit in nanoseconds: the difference saturates.
  EXPECT_EQ(Time::now() - zero, std::chrono::nanoseconds::max());
  EXPECT_EQ(zero + 5h, zero);
}

TEST(Time, FormatRoundTripsTextExactly) {
  testing::ScopedTZ tz("Europe/Berlin");
  for (const char* text : {
           "2025-03-01T10:15:00Z",
           "2025-03-01T10:15:00.5Z",
           "2025-03-01T10:15:00.123456789+03:00",
           "2025-07-01T08:00:00+02:00",  // Berlin summer time: read back as local time
           "2025-01-01T08:00:00+01:00",  // Berlin winter time
           "2025-07-01T08:00:00+01:00",  // a fixed offset that Berlin does not have then
           "1999-12-31T23:59:59-09:30",
       }) {
    auto t = Time::parse(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->format(), text);
  }
  // Trailing zeros of the fraction are dropped, lower-case separators are accepted.
  EXPECT_EQ(Time::parse("2025-03-01t10:15:00.120000z")->format(), "2025-03-01T10:15:00.12Z");
}

TEST(Time, RejectsMalformedText) {
  for (const char* text : {"", "2025-03-01", "2025-03-01 10:15:00Z", "2025-13-01T10:15:00Z",
                           "2025-02-30T10:15:00Z", "2025-03-01T24:00:00Z", "2025-03-01T10:15:00",
                           "2025-03-01T10:15:00+0300", "2025-03-01T10:15:00.Z",
                           "2025-03-01T10:15:00Zjunk", "9999-03-01T10:15:00Z"}) {
    EXPECT_FALSE(Time::parse(text)) << text;
  }
}

TEST(Time, CalendarDaysFollowTheLocalZoneAcrossClockChanges) {
  testing::ScopedTZ tz("Europe/Berlin");
  // 2025-03-30 has 23 hours in Berlin, 2025-10-26 has 25.
  Time beforeSpring = Time::fromLocalCivil({.year = 2025, .month = 3, .day = 29, .hour = 3});
  Time afterSpring = beforeSpring.addDays(1);
  EXPECT_EQ(afterSpring.format(), "2025-03-30T03:00:00+02:00");
  EXPECT_EQ(afterSpring - beforeSpring, 23h);

  Time beforeAutumn = Time::fromLocalCivil({.year = 2025, .month = 10, .day = 25, .hour = 3});
  EXPECT_EQ(beforeAutumn.addDays(1) - beforeAutumn, 25h);
  EXPECT_EQ(beforeAutumn.addDays(-365).format(), "2024-10-25T03:00:00+02:00");

  Civil c = beforeAutumn.civil();
  EXPECT_EQ(c.weekday, 6);  // a Saturday
  EXPECT_EQ(beforeAutumn.atClock(17, 45).format(), "2025-10-25T17:45:00+02:00");

  // A fixed-offset time keeps its offset through calendar arithmetic.
  Time fixed = *Time::parse("2024-02-28T23:30:00-05:00");
  EXPECT_EQ(fixed.addDays(1).format(), "2024-02-29T23:30:00-05:00");
  EXPECT_EQ(fixed.addDays(2).atClock(1, 2).format(), "2024-03-01T01:02:00-05:00");
}

}  // namespace
}  // namespace qv
