#pragma once
// Time: an instant with nanosecond precision and the zone offset it is
// shown in. The zero Time is January 1, year 1, 00:00:00 UTC, as stored
// documents write it ("0001-01-01T00:00:00Z").

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/duration.h"
#include "internal/core/error.h"

namespace vvz::core {

class Time {
 public:
  Time() = default;  // the zero time

  static Time Now();  // local time
  static Time Unix(int64_t sec, int64_t nsec = 0);  // in local time
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Offset of the zone this time is shown in, seconds east of UTC.
  int32_t Offset() const { return offset_; }
  std::chrono::system_clock::time_point TimePoint() const;

  Time UTC() const;
  Time Local() const;
  Time In(int32_t offset_seconds) const;

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }

  // Instants compare regardless of the zone they are shown in.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // "2006-01-02T15:04:05Z07:00" to the second.
  std::string RFC3339() const;
  // The same with the fraction of a second, trailing zeros removed.
  std::string RFC3339Nano() const;
  // "2006-01-02"
  std::string Date() const;
  // Calendar fields in the time's own zone.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil Fields() const;

  // Accepts both forms above: the fraction after a point or a comma with
  // any number of digits (nine count), a one-digit hour, zone offsets up to
  // 24:60; "T" and "Z" in capitals only.
  static Result<Time> ParseRFC3339(std::string_view text);

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace vvz::core

template <>
struct fmt::formatter<vvz::core::Time> : fmt::formatter<std::string_view> {
  auto format(const vvz::core::Time& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.RFC3339Nano(), ctx);
  }
};
