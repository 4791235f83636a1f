/*
 * Converts between nanoseconds since 1970, calendar fields and RFC 3339 text. A Time is zero,
 * local or fixed: a local one asks the system for its offset at its own moment, a fixed one stores
 * it. civil() adds the offset and splits the sum into days and seconds of the day; the way back
 * goes through mktime for local times and through daysFromCivil for fixed ones. addDays and
 * atClock make that round trip, changing fields in between, and leave the zero time as it is.
 */
#include "core/time.h"

#include <ctime>

#include <fmt/format.h>

namespace qv {
namespace {

constexpr int64_t kNs = 1'000'000'000;

// Rounds toward negative infinity where plain division rounds toward zero, so moments before 1970
// split properly: -1 ns gives second -1, and the remainder is then 999999999 ns, not -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, which puts a leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days. The shift by 399 makes the division round down for
  // negative years: -1 gives era -1 and year 399 within it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the March year is 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based years. Day 0 gives doe 135080, yoe 369,
// doy 306 and mp 10, which is 1 January, so the year goes up from 1969 to 1970.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Civil c;
  c.year = static_cast<int>(y + (m <= 2));
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  return c;
}

// Seconds east of UTC in the system's zone at that moment, daylight saving included; 0 when the
// system cannot convert the moment.
int localOffsetAt(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, since it indexes the table directly.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Time Time::now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return local(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

Time Time::local(int64_t unixNanos) {
  Time t;
  t.zero_ = false;
  t.local_ = true;
  t.ns_ = unixNanos;
  return t;
}

Time Time::fixed(int64_t unixNanos, int offsetSeconds) {
  Time t;
  t.zero_ = false;
  t.ns_ = unixNanos;
  t.offset_ = offsetSeconds;
  return t;
}

int Time::offsetSeconds() const {
  if (zero_) return 0;
  // Looked up on each call because the offset depends on the moment: one zone can have different
  // offsets in winter and summer.
  if (local_) return localOffsetAt(floorDiv(ns_, kNs));
  return offset_;
}

Civil Time::civil() const {
  if (zero_) return Civil{};
  // With the offset added, the wall clock can be split as if it were UTC. Flooring keeps rem
  // within 0 to 86399 before 1970 too.
  const int64_t secs = floorDiv(ns_, kNs) + offsetSeconds();
  const int64_t days = floorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  Civil c = civilFromDays(days);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = ns_ - floorDiv(ns_, kNs) * kNs;
  // The second % 7 keeps negative days in range: day -4 gives -1, then 6, then 7 for Sunday.
  c.weekday = static_cast<int>(((days + 3) % 7 + 7) % 7) + 1;  // 1970-01-01 was a Thursday
  return c;
}

Time Time::fromLocalCivil(const Civil& c) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;
  const std::time_t secs = mktime(&tm);
  return local(static_cast<int64_t>(secs) * kNs + c.nanos);
}

Time Time::fromCivilSameZone(const Civil& c) const {
  if (local_) return fromLocalCivil(c);
  // Normalise day overflow the way mktime would, then apply the fixed offset.
  const int64_t days = daysFromCivil(c.year, 1, 1) + [&] {
    // Whole months are added from 1 January and the day comes on top unchecked, so 32 January
    // lands on 1 February.
    int64_t n = 0;
    for (int m = 1; m < c.month; ++m) n += daysIn(c.year, m);
    return n;
  }() + (c.day - 1);
  // The fields are wall-clock time, so the offset comes off to reach UTC: 02:00 at +02:00 is 00:00
  // UTC.
  const int64_t secs = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offset_;
  return fixed(secs * kNs + c.nanos, offset_);
}

Time Time::addDays(int days) const {
  if (zero_) return *this;
  Civil c = civil();
  // The calendar day moves, not 24 hours, so the clock time holds across a daylight-saving change.
  // The day may leave its month here; the conversion back carries it over.
  c.day += days;
  if (local_) return fromLocalCivil(c);
  return fromCivilSameZone(c);
}

Time Time::atClock(int hour, int minute) const {
  if (zero_) return *this;
  Civil c = civil();
  c.hour = hour;
  c.minute = minute;
  c.second = 0;
  c.nanos = 0;
  return fromCivilSameZone(c);
}

Time Time::operator+(std::chrono::nanoseconds d) const {
  if (zero_) return *this;
  Time t = *this;
  // Adds elapsed time, so a local time's clock reading can shift when the sum crosses a
  // daylight-saving change.
  t.ns_ += d.count();
  return t;
}

std::chrono::nanoseconds Time::operator-(const Time& o) const {
  // The zero time lies at 0001-01-01T00:00:00Z.
  static const int64_t kZeroSecs = daysFromCivil(1, 1, 1) * 86400;
  // Seconds are compared first because the zero time is too far from 1970 to be held as 64-bit
  // nanoseconds.
  auto secs = [](const Time& t) { return t.zero_ ? kZeroSecs : floorDiv(t.ns_, kNs); };
  auto frac = [](const Time& t) { return t.zero_ ? 0 : t.ns_ - floorDiv(t.ns_, kNs) * kNs; };
  const int64_t ds = secs(*this) - secs(o);
  // One second of headroom leaves space for the fraction added at the end; longer differences are
  // clamped to the largest or smallest value.
  constexpr int64_t kMaxSecs = INT64_MAX / kNs - 1;
  if (ds > kMaxSecs) return std::chrono::nanoseconds(INT64_MAX);
  if (ds < -kMaxSecs) return std::chrono::nanoseconds(INT64_MIN);
  return std::chrono::nanoseconds(ds * kNs + frac(*this) - frac(o));
}

std::string Time::format() const {
  if (zero_) return "0001-01-01T00:00:00Z";
  const Civil c = civil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month,
                                c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Nine padded digits keep the place value: 500000000 ends as ".5" and 5000000 as ".005". The
    // stripping loop must meet a nonzero digit because nanos is not 0.
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const int off = offsetSeconds();
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, since -1800 seconds has zero whole hours and would otherwise
    // lose it; it prints as "-00:30".
    const int a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

Result<Time> Time::parse(std::string_view s) {
  const auto bad = [&] { return fail(Error(fmt::format("bad RFC 3339 time \"{}\"", s))); };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  Civil c;
  // The shortest valid text has 20 characters, so the length test must come before the fixed
  // positions are read.
  if (!digits(0, 4, c.year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, c.month) ||
      s[7] != '-' || !digits(8, 2, c.day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(11, 2, c.hour) || s[13] != ':' || !digits(14, 2, c.minute) || s[16] != ':' ||
      !digits(17, 2, c.second)) {
    return bad();
  }
  // The month is tested first because daysIn indexes by it. A leap second (60) is rejected.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysIn(c.year, c.month) ||
      c.hour > 23 || c.minute > 59 || c.second > 59) {
    return bad();
  }
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, not rounded.
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times.
    for (size_t n = pos - start; n < 9; ++n) frac *= 10;
    c.nanos = frac;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int h = 0, m = 0;
    if (!digits(pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, m) || h > 23 || m > 59) {
      return bad();
    }
    offset = (h * 3600 + m * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The zero time has to be recognised before the range check below, which would reject year 1.
  if (c.year == 1 && c.month == 1 && c.day == 1 && c.hour == 0 && c.minute == 0 &&
      c.second == 0 && c.nanos == 0 && offset == 0) {
    return Time{};
  }
  const int64_t secs = daysFromCivil(c.year, static_cast<unsigned>(c.month),
                                     static_cast<unsigned>(c.day)) * 86400 +
                       c.hour * 3600 + c.minute * 60 + c.second - offset;
  // Nanoseconds since 1970 must fit 64 bits (years 1678 to 2262).
  if (secs < INT64_MIN / kNs + 1 || secs > INT64_MAX / kNs - 1) return bad();
  const int64_t ns = secs * kNs + c.nanos;
  // A moment written with the offset that the local zone has then reads back as local time.
  if (localOffsetAt(secs) == offset) return local(ns);
  return fixed(ns, offset);
}

}  // namespace qv
