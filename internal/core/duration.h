#pragma once
// Duration: a signed count of nanoseconds with the text form "1h0m0s",
// "1.5s", "300ms", "1.5µs", "10ns", "0s".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vvz::core {

class Duration {
 public:
  constexpr Duration() = default;
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  static constexpr Duration FromNanos(int64_t ns) { return Duration(ns, 0); }
  static Duration FromSeconds(double seconds);

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns_); }

  Duration Abs() const;
  // Rounds half away from zero to a multiple of m; m <= 0 returns *this.
  Duration Round(Duration m) const;
  // Rounds toward zero to a multiple of m; m <= 0 returns *this.
  Duration Truncate(Duration m) const;

  std::string String() const;
  // Parses a sequence of decimal numbers with optional fractions and units
  // ("ns", "us", "µs", "ms", "s", "m", "h"), with an optional leading sign;
  // "0" alone is accepted.
  static Result<Duration> Parse(std::string_view text);

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return FromNanos(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return FromNanos(ns_ - o.ns_); }
  constexpr Duration operator-() const { return FromNanos(-ns_); }
  constexpr Duration operator*(int64_t k) const { return FromNanos(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return FromNanos(ns_ / k); }
  constexpr Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }
  constexpr Duration& operator-=(Duration o) { ns_ -= o.ns_; return *this; }

 private:
  constexpr Duration(int64_t ns, int) : ns_(ns) {}
  int64_t ns_ = 0;
};

inline constexpr Duration Nanosecond = Duration::FromNanos(1);
inline constexpr Duration Microsecond = Duration::FromNanos(1000);
inline constexpr Duration Millisecond = Duration::FromNanos(1000000);
inline constexpr Duration Second = Duration::FromNanos(1000000000);
inline constexpr Duration Minute = Second * 60;
inline constexpr Duration Hour = Minute * 60;

}  // namespace vvz::core

template <>
struct fmt::formatter<vvz::core::Duration> : fmt::formatter<std::string_view> {
  auto format(const vvz::core::Duration& d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.String(), ctx);
  }
};
