// Points in time that carry their zone offset, as the configuration file and the schedule
// rules need them. The zero time ("never") is a value of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

// Calendar fields of a point in time in its own zone.
struct Civil {
  int year = 1, month = 1, day = 1;  // month 1..12
  int hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int weekday = 1;  // ISO: 1 = Monday … 7 = Sunday
};

class Time {
 public:
  // The zero time, "0001-01-01T00:00:00Z".
  Time() = default;

  // The current moment in the computer's local zone.
  static Time now();
  // A moment given as nanoseconds since 1970-01-01 UTC, in the local zone.
  static Time local(int64_t unixNanos);
  // A moment in a fixed zone (seconds east of UTC; 0 prints as "Z").
  static Time fixed(int64_t unixNanos, int offsetSeconds);
  // Wall-clock fields in the local zone (mktime with tm_isdst = -1 settles gaps and overlaps).
  static Time fromLocalCivil(const Civil& c);

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped.
  static Result<Time> parse(std::string_view text);
  std::string format() const;

  bool isZero() const { return zero_; }
  int64_t unixNanos() const { return ns_; }
  int offsetSeconds() const;

  Civil civil() const;
  // The same wall-clock time `days` calendar days away, in the same zone.
  Time addDays(int days) const;
  // The wall-clock date of this time with another time of day, in the same zone.
  Time atClock(int hour, int minute) const;

  Time operator+(std::chrono::nanoseconds d) const;
  Time operator-(std::chrono::nanoseconds d) const { return *this + (-d); }
  // Zero times count as the earliest moment of all.
  std::chrono::nanoseconds operator-(const Time& o) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.zero_ == b.zero_ && (a.zero_ || a.ns_ == b.ns_);
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.zero_ || b.zero_) return b.zero_ <=> a.zero_;
    return a.ns_ <=> b.ns_;
  }

 private:
  Time fromCivilSameZone(const Civil& c) const;

  bool zero_ = true;
  bool local_ = false;  // offset follows the local zone at this moment
  int64_t ns_ = 0;
  int offset_ = 0;
};

}  // namespace qv
