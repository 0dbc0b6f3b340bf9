/*
 * Converts instants to calendar fields and text, and text back to instants. An instant is a count
 * of seconds since 1970 plus 0 to 999999999 nanoseconds; the zone offset is kept beside it and
 * changes only what is shown. Fields adds the offset and splits the sum into day and time of day,
 * which the formatters print. ParseRFC3339 goes the other way and subtracts the offset.
 */
#include "internal/core/time.h"

#include <ctime>

namespace vvz::core {
namespace {

// The offset depends on the instant, since daylight saving moves it, so it is looked up for each
// one. If the lookup fails the time is shown in UTC.
int32_t LocalOffset(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Rounds down where C++ rounds towards zero: FloorDiv(-1, 86400) is -1, not 0, which puts the
// second before 1970 in the day before.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Takes exactly n digits, with no sign or blank. After a failure out may be unset or hold part of
// the number.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so that a leap day is the last day of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days. The 399 makes negative years round down,
  // which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before it: 0, 31, 61, 92 and so
  // on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01. For that date era is 4, yoe
  // 369, doy 306 and doe 135080: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term keeps day 146096, the leap day
  // that ends the era, in year 399 and not in a year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Undoes the month formula: doy 306 gives month 10, which is January, and the year then moves on
  // by one.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Time Time::Unix(int64_t sec, int64_t nsec) {
  // nsec may be negative or exceed a second: Unix(0, -1) becomes second -1 and 999999999 ns. The
  // carry must be added before nsec is reduced, or it would be lost.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = LocalOffset(sec);
  return t;
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

std::chrono::system_clock::time_point Time::TimePoint() const {
  // Goes through one 64-bit count of nanoseconds, which spans about the years 1677 to 2262.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::UTC() const { return In(0); }
Time Time::Local() const { return In(LocalOffset(sec_)); }
Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  // The remainder has the sign of d, so ns may fall below 0 or pass a second; the floored division
  // then borrows or carries one. The offset stays as it was, even across a change of daylight
  // saving.
  int64_t ns = static_cast<int64_t>(t.nsec_) + d.Nanoseconds() % 1000000000;
  t.sec_ += d.Nanoseconds() / 1000000000 + FloorDiv(ns, 1000000000);
  t.nsec_ = static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000);
  return t;
}

Duration Time::Sub(const Time& other) const {
  // Offsets play no part. The 64-bit result holds a difference of up to about 292 years.
  return Duration::FromNanos((sec_ - other.sec_) * 1000000000 + (nsec_ - other.nsec_));
}

Time::Civil Time::Fields() const {
  // Adding the offset first gives the zone's own day. Rounding days down keeps rem within 0 to
  // 86399: second -1 in UTC is day -1, 23:59:59.
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  unsigned m, d;
  CivilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string Time::Date() const {
  Civil c = Fields();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

static std::string FormatRFC3339(const Time& t, bool with_fraction) {
  Time::Civil c = t.Fields();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (with_fraction && t.Nanosecond() != 0) {
    // Padding to nine digits keeps the place values: 120000000 becomes .12 and 1 becomes
    // .000000001.
    std::string frac = fmt::format("{:09d}", t.Nanosecond());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  int32_t off = t.Offset();
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is written apart so that both divisions work on a positive number: -12600 gives
    // -03:30. Odd seconds of an offset aren't shown.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
  }
  return out;
}

std::string Time::RFC3339() const { return FormatRFC3339(*this, false); }
std::string Time::RFC3339Nano() const { return FormatRFC3339(*this, true); }

// The layout 2006-01-02T15:04:05Z07:00 read as the reference reader reads
// it: the hour may have one digit, the fraction (after a point or a comma)
// any number of digits of which nine count, and the zone offset may reach
// 24 hours and 60 minutes. Letters are capitals only.
Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail(Errorf("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", std::string(s)));
  };
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  int64_t year, month, day, hour, minute, second;
  if (!ParseDigits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !ParseDigits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !ParseDigits(s, 8, 2, day) || s.size() < 11 || s[10] != 'T' || !digit(11))
    return bad();
  // From here pos is the colon after the hour, one place earlier for a one-digit hour. The digits
  // are already checked, so the next call can't fail.
  size_t pos = digit(12) ? 13 : 12;
  ParseDigits(s, 11, pos - 11, hour);
  if (pos >= s.size() || s[pos] != ':' || !ParseDigits(s, pos + 1, 2, minute) || pos + 3 >= s.size() ||
      s[pos + 3] != ':' || !ParseDigits(s, pos + 4, 2, second))
    return bad();
  pos += 6;
  // The month must be checked before it picks an entry of the table below.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return bad();
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return bad();
  int64_t nsec = 0;
  // A point without a digit after it isn't consumed, and the zone check below then refuses it.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',') && digit(pos + 1)) {
    size_t digits = 0;
    for (pos++; digit(pos); pos++, digits++) {
      if (digits < 9) nsec = nsec * 10 + (s[pos] - '0');
    }
    // Scales a short fraction to nanoseconds: .5 reads as 5 and becomes 500000000. Digits after
    // the ninth were dropped, not rounded.
    for (size_t i = digits; i < 9; i++) nsec *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 24 || om > 60)
      return bad();
    offset = static_cast<int32_t>(oh * 3600 + om * 60);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  Time t;
  // The fields are local time, so the offset is taken away: 10:00 at +02:00 is 08:00 UTC. An
  // offset of -23:60 adds a full day.
  t.sec_ = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset;
  return t;
}

}  // namespace vvz::core
