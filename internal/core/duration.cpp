/*
 * Converts durations between a signed 64-bit nanosecond count, floating-point units and text, and
 * rounds them to multiples. Formatting fills a buffer from its end towards its start, so the unit
 * goes in before its number and the smallest part before the larger ones. Parsing runs left to
 * right, adding up number-and-unit pairs as an unsigned magnitude and applying the sign last. Both
 * directions treat the minimum value specially, because its magnitude is one more than the largest
 * positive count.
 */
#include "internal/core/duration.h"

#include <cmath>
#include <limits>

namespace vvz::core {
namespace {

// Writes v into the tail of buf (ending at w) with prec decimal places,
// dropping trailing zeros of the fraction (and the point when nothing is
// left). Returns the new start index and the remaining integer part.
void FormatFraction(char* buf, int& w, uint64_t& v, int prec) {
  // Stays false while only trailing zeros have been seen. With v = 1500 and prec = 3 the digits
  // come as 0, 0, 5: only the 5 and the point are written, and v is left as 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
}

void FormatInt(char* buf, int& w, uint64_t v) {
  // The loop below writes nothing for zero, but "0.5s" and "1h0m0s" need the digit.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Duration Duration::FromSeconds(double seconds) {
  // The cast drops any part of a nanosecond, rounding toward zero.
  return FromNanos(static_cast<int64_t>(seconds * 1e9));
}
double Duration::Seconds() const {
  // Whole seconds and the remainder are converted apart, because a double cannot hold every 64-bit
  // nanosecond count exactly.
  int64_t sec = ns_ / 1000000000, nsec = ns_ % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}
double Duration::Minutes() const {
  int64_t m = ns_ / Minute.ns_, nsec = ns_ % Minute.ns_;
  return static_cast<double>(m) + static_cast<double>(nsec) / 60e9;
}
double Duration::Hours() const {
  int64_t h = ns_ / Hour.ns_, nsec = ns_ % Hour.ns_;
  return static_cast<double>(h) + static_cast<double>(nsec) / (60 * 60e9);
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  // The minimum has no positive counterpart in 64 bits, so the result is the maximum, one
  // nanosecond short.
  if (ns_ == std::numeric_limits<int64_t>::min()) return FromNanos(std::numeric_limits<int64_t>::max());
  return FromNanos(-ns_);
}

Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return FromNanos(ns_ - ns_ % m.ns_);
}

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // The remainder takes the sign of ns_, so the negative branch flips it first. For 1.5s and m =
  // 1s, r is 0.5s; twice that is not below m, so the half goes up to 2s.
  int64_t r = ns_ % m.ns_;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (ns_ < 0) {
    r = -r;
    if (r + r < m.ns_) return FromNanos(ns_ + r);
    if (int64_t d1 = ns_ - m.ns_ + r; d1 < ns_) return FromNanos(d1);
    return FromNanos(kMin);
  }
  if (r + r < m.ns_) return FromNanos(ns_ - r);
  if (int64_t d1 = ns_ + m.ns_ - r; d1 > ns_) return FromNanos(d1);
  return FromNanos(kMax);
}

std::string Duration::String() const {
  char buf[32];
  int w = sizeof buf;
  // Adding 1 before negating keeps the minimum value from overflowing; the 1 is put back once the
  // number is unsigned.
  uint64_t u = ns_ < 0 ? static_cast<uint64_t>(-(ns_ + 1)) + 1 : static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  if (u < 1000000000ULL) {
    // Under one second: the largest unit that keeps the integer part above zero.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    FormatFraction(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Nine places split u into whole seconds and the fraction already written. For 90.5s, ".5" is
    // written and u becomes 90, which then gives 30 seconds and 1 minute.
    FormatFraction(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> Duration::Parse(std::string_view text) {
  // s shrinks as parsing goes on; this keeps the full input for the error messages.
  const std::string orig(text);
  auto invalid = [&] { return Fail(Errorf("time: invalid duration \"{}\"", orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass without a unit too.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  uint64_t total = 0;
  // 2^63 is the magnitude of the minimum value, one above the largest positive count. It is let
  // through here and refused at the end unless the sign is negative.
  constexpr uint64_t kLimit = 1ULL << 63;
  // Each pass takes one number and its unit. Units may come in any order and may repeat.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // The flag is sticky: the loop still consumes the remaining digits, and v no longer matters
      // once it is set.
      if (v > (kLimit - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) overflow = true;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool fover = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        if (fover) continue;
        // Fraction digits that no longer fit are skipped, not refused; they only cost precision.
        if (f > (kLimit - 1) / 10) {
          fover = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone point has no digits on either side, as in ".s".
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0) return Fail(Errorf("time: missing unit in duration \"{}\"", orig));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return Fail(Errorf("time: unknown unit \"{}\" in duration \"{}\"", std::string(unit), orig));
    // Dividing the limit avoids overflow in the product. For hours the quotient is 2562047, so
    // "3000000h" is refused.
    if (v > kLimit / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // For "1.5s", f is 5 and scale is 10, which adds 500000000. Anything below a nanosecond is
      // cut off, so "1.5ns" gives 1ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Subtracting 1 on each side lets a total of 2^63 become the minimum value without overflow. A
  // total of zero wraps and comes back as zero.
  if (neg) return FromNanos(-static_cast<int64_t>(total - 1) - 1);
  if (total > kLimit - 1) return invalid();
  return FromNanos(static_cast<int64_t>(total));
}

}  // namespace vvz::core
