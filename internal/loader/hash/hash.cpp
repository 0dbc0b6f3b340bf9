/*
 * Turns the text of one column into a 64-bit hash by parsing it as its type and running the value
 * through the lookup3 mixing steps. FindHashFunc hands out one of the map functions, which parses
 * its text, takes a fixed value where that fails, and hashes the result with kPartitionSeed. The
 * values end in HashUint32 or HashBytes, except that a float zero returns the seed at once. The
 * arithmetic counts on unsigned 32-bit wraparound, and its order and constants decide which
 * partition a row belongs to.
 */
#include "internal/loader/hash/hash.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "internal/arch/endian/endian.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::loader::hash {

namespace {

inline uint32_t rot(uint32_t x, int k) { return std::rotl(x, k); }

// Changes its arguments in place and names each of them many times, so they must be plain uint32_t
// variables. The do/while (0) makes the body one statement.
#define VVZ_MIX(a, b, c) \
  do {                   \
    a -= c;              \
    a ^= rot(c, 4);      \
    c += b;              \
    b -= a;              \
    b ^= rot(a, 6);      \
    a += c;              \
    c -= b;              \
    c ^= rot(b, 8);      \
    b += a;              \
    a -= c;              \
    a ^= rot(c, 16);     \
    c += b;              \
    b -= a;              \
    b ^= rot(a, 19);     \
    a += c;              \
    c -= b;              \
    c ^= rot(b, 4);      \
    b += a;              \
  } while (0)

// Closes a hash in place. b and c are updated last and carry the result, so a is dropped
// afterwards.
#define VVZ_FINAL(a, b, c) \
  do {                     \
    c ^= b;                \
    c -= rot(b, 14);       \
    a ^= c;                \
    a -= rot(c, 11);       \
    b ^= a;                \
    b -= rot(a, 25);       \
    c ^= b;                \
    c -= rot(b, 16);       \
    a ^= c;                \
    a -= rot(c, 4);        \
    b ^= a;                \
    b -= rot(a, 14);       \
    c ^= b;                \
    c -= rot(b, 24);       \
  } while (0)

// A 32-bit word of the input in the host's order (the server reads its
// words so, and so its hashes differ between byte orders).
inline uint32_t Word(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if (!arch::endian::IsLittleEndian) v = std::byteswap(v);
  return v;
}

// Puts the upper half of the seed into a and the lower into b, then mixes once before any key data
// comes in. Seed 0 skips the mix as well.
inline void Seed(uint32_t& a, uint32_t& b, uint32_t& c, uint64_t seed) {
  if (seed == 0) return;
  a += static_cast<uint32_t>(seed >> 32);
  b += static_cast<uint32_t>(seed);
  VVZ_MIX(a, b, c);
}

inline uint64_t Result(uint32_t b, uint32_t c) { return (static_cast<uint64_t>(b) << 32) | c; }

std::string_view Trim(std::string_view s) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, clamped to [lo, hi]; 0 when the
// text is no such number.
int64_t ParseInt(std::string_view text, int64_t lo, int64_t hi) {
  auto s = Trim(text);
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  if (s.size() <= 18) {
    // Too few digits to leave the 64-bit range.
    int64_t v = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return 0;
      v = v * 10 + (ch - '0');
    }
    if (neg) v = -v;
    return v < lo ? lo : v > hi ? hi : v;
  }
  // Accumulated as a negative number, which holds the whole range.
  int64_t v = 0;
  bool over = false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    // After an overflow the remaining characters are still checked, so a long number with a letter
    // at its end gives 0 and not a bound.
    if (over) continue;
    int d = ch - '0';
    // Division rounds toward zero, so this asks exactly whether v * 10 - d would fall below the
    // minimum. With v = -922337203685477580 a digit 8 still fits and gives the minimum itself,
    // while a 9 sets over.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
      over = true;
      continue;
    }
    v = v * 10 - d;
  }
  if (over) return neg ? lo : hi;
  // v is still negative here. Comparing it with -hi first keeps the 64-bit minimum from being
  // negated, which would overflow: 9223372036854775808 returns hi.
  if (!neg) {
    if (v < -hi) return hi;
    return -v;
  }
  return v < lo ? lo : v;
}

// The text as the server's float input reads it; 0 when it is no number.
template <typename F>
F ParseFloat(std::string_view text) {
  auto s = Trim(text);
  char small[64];
  std::string big;
  const char* p;
  // strtof and strtod need a terminating NUL, which a string_view does not promise. Texts up to 63
  // bytes are copied to the stack.
  if (s.size() < sizeof(small)) {
    std::memcpy(small, s.data(), s.size());
    small[s.size()] = '\0';
    p = small;
  } else {
    big.assign(s);
    p = big.c_str();
  }
  if (*p == '\0') return 0;
  char* end = nullptr;
  F v;
  // A float is read by strtof directly, since going through double would round twice and could end
  // one step off.
  if constexpr (std::is_same_v<F, float>) v = std::strtof(p, &end);
  else v = std::strtod(p, &end);
  if (end == p || *end != '\0') return 0;
  return v;
}

// The server's truth-value input: unique prefixes of true/false/yes/no,
// on/off, 1/0, any letter case; anything else counts as false.
bool ParseBool(std::string_view text) {
  auto s = Trim(text);
  if (s.empty()) return false;
  auto prefixOf = [&](std::string_view word, size_t min) {
    if (s.size() < min || s.size() > word.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      char ch = s[i];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch != word[i]) return false;
    }
    return true;
  };
  // "on" needs both letters, since "o" could also begin "off". The false words need no test: they
  // end up false like unknown text.
  if (prefixOf("true", 1) || prefixOf("yes", 1) || prefixOf("on", 2)) return true;
  return s == "1";
}

uint64_t mapBool(std::string_view text) { return HashUint32(ParseBool(text) ? 1 : 0, kPartitionSeed); }

// "char" keeps one byte; the server hashes it as a signed char widened
// to 32 bits. Its input also takes a backslash and three octal digits.
uint64_t mapChar(std::string_view text) {
  unsigned char byte = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  if (text.size() == 4 && text[0] == '\\') {
    auto oct = [](char ch) { return ch >= '0' && ch <= '7'; };
    // "\101" gives 1 * 64 + 0 * 8 + 1 = 65, the letter A.
    if (oct(text[1]) && oct(text[2]) && oct(text[3]))
      byte = static_cast<unsigned char>(((text[1] - '0') << 6) + ((text[2] - '0') << 3) + (text[3] - '0'));
  }
  // Byte 0xC3 becomes -61 and is hashed as 0xFFFFFFC3; an unsigned widening would hash 0x000000C3.
  auto widened = static_cast<int32_t>(static_cast<signed char>(byte));
  return HashUint32(static_cast<uint32_t>(widened), kPartitionSeed);
}

// Clamped to 16 bits, then sign-extended to 32: 40000 is hashed as 32767, and -1 as 0xFFFFFFFF,
// the same as in mapHashInt4.
uint64_t mapHashInt2(std::string_view text) {
  auto v = static_cast<int32_t>(ParseInt(text, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
  return HashUint32(static_cast<uint32_t>(v), kPartitionSeed);
}

uint64_t mapHashInt4(std::string_view text) {
  auto v = static_cast<int32_t>(ParseInt(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  return HashUint32(static_cast<uint32_t>(v), kPartitionSeed);
}

uint64_t mapHashInt8(std::string_view text) {
  return HashInt8(ParseInt(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()),
                  kPartitionSeed);
}

uint64_t mapHashFloat4(std::string_view text) { return HashFloat32(ParseFloat<float>(text), kPartitionSeed); }
uint64_t mapHashFloat8(std::string_view text) { return HashFloat64(ParseFloat<double>(text), kPartitionSeed); }
uint64_t mapHashBytes(std::string_view text) { return HashBytes(text, kPartitionSeed); }

// Hashes the 16 parsed bytes, so spellings that parse to the same value agree. When parsing fails
// the bytes stay zero.
uint64_t mapHashUUID(std::string_view text) {
  std::array<uint8_t, 16> bytes{};
  if (auto u = util::uuid::ParseBytes(Trim(text))) bytes = u->Value;
  return HashBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), kPartitionSeed);
}

// The server's not-a-number.
constexpr uint64_t kNaNBits = 0x7FF8000000000000ULL;

}  // namespace

Triple mix32(uint32_t a, uint32_t b, uint32_t c) {
  VVZ_MIX(a, b, c);
  return {a, b, c};
}

std::pair<uint32_t, uint32_t> final32(uint32_t a, uint32_t b, uint32_t c) {
  VVZ_FINAL(a, b, c);
  return {b, c};
}

uint64_t HashUint32(uint32_t k, uint64_t seed) {
  uint32_t a, b, c;
  // The start HashBytes has for a length of 4 (0x9E735650 + 4), so k hashes like its four bytes in
  // the host's order.
  a = b = c = 0x9E735654u;
  Seed(a, b, c, seed);
  a += k;
  VVZ_FINAL(a, b, c);
  return Result(b, c);
}

uint64_t HashBytes(std::string_view data, uint64_t seed) {
  auto k = reinterpret_cast<const unsigned char*>(data.data());
  size_t len = data.size();
  uint32_t a, b, c;
  // The length is part of the start state. Zero bytes at the end of a key add nothing to a, b or
  // c, so only this tells such keys apart.
  a = b = c = 0x9E735650u + static_cast<uint32_t>(len);
  Seed(a, b, c, seed);
  // A key of exactly 12 bytes is used up here and leaves no tail; 26 bytes take two rounds and
  // leave 2.
  while (len >= 12) {
    a += Word(k);
    b += Word(k + 4);
    c += Word(k + 8);
    VVZ_MIX(a, b, c);
    k += 12;
    len -= 12;
  }
  // The last 11 bytes: the low byte of c stays for the length, so bytes 9
  // to 11 go into its upper three bytes.
  if (arch::endian::IsLittleEndian) {
    // Enters at the number of bytes left and falls through to case 1. With 5 left, k[4] goes into
    // b and k[3] to k[0] fill a.
    switch (len) {
      case 11: c += static_cast<uint32_t>(k[10]) << 24; [[fallthrough]];
      case 10: c += static_cast<uint32_t>(k[9]) << 16; [[fallthrough]];
      case 9: c += static_cast<uint32_t>(k[8]) << 8; [[fallthrough]];
      case 8: b += static_cast<uint32_t>(k[7]) << 24; [[fallthrough]];
      case 7: b += static_cast<uint32_t>(k[6]) << 16; [[fallthrough]];
      case 6: b += static_cast<uint32_t>(k[5]) << 8; [[fallthrough]];
      case 5: b += k[4]; [[fallthrough]];
      case 4: a += static_cast<uint32_t>(k[3]) << 24; [[fallthrough]];
      case 3: a += static_cast<uint32_t>(k[2]) << 16; [[fallthrough]];
      case 2: a += static_cast<uint32_t>(k[1]) << 8; [[fallthrough]];
      case 1: a += k[0]; [[fallthrough]];
      default: break;
    }
  } else {
    switch (len) {
      case 11: c += static_cast<uint32_t>(k[10]) << 8; [[fallthrough]];
      case 10: c += static_cast<uint32_t>(k[9]) << 16; [[fallthrough]];
      case 9: c += static_cast<uint32_t>(k[8]) << 24; [[fallthrough]];
      case 8: b += k[7]; [[fallthrough]];
      case 7: b += static_cast<uint32_t>(k[6]) << 8; [[fallthrough]];
      case 6: b += static_cast<uint32_t>(k[5]) << 16; [[fallthrough]];
      case 5: b += static_cast<uint32_t>(k[4]) << 24; [[fallthrough]];
      case 4: a += k[3]; [[fallthrough]];
      case 3: a += static_cast<uint32_t>(k[2]) << 8; [[fallthrough]];
      case 2: a += static_cast<uint32_t>(k[1]) << 16; [[fallthrough]];
      case 1: a += static_cast<uint32_t>(k[0]) << 24; [[fallthrough]];
      default: break;
    }
  }
  VVZ_FINAL(a, b, c);
  return Result(b, c);
}

uint64_t HashInt8(int64_t v, uint64_t seed) {
  auto lo = static_cast<uint32_t>(v);
  auto hi = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
  // Folds in the upper half so that a value in the int4 range hashes as that int4 would: its hi is
  // 0, or all ones when negative, which ~hi turns into 0. 4294967296 has lo = 0 and hi = 1 and so
  // hashes like 1.
  lo ^= v >= 0 ? hi : ~hi;
  return HashUint32(lo, seed);
}

uint64_t HashFloat64(double x, uint64_t seed) {
  // -0.0 equals 0 although its bits differ, so both have to leave before the bits are hashed.
  if (x == 0) return seed;
  // NaN has many bit patterns; they are replaced by one so that they hash alike.
  uint64_t bits = std::isnan(x) ? kNaNBits : std::bit_cast<uint64_t>(x);
  unsigned char bytes[8];
  std::memcpy(bytes, &bits, 8);  // the double as the host stores it
  return HashBytes(std::string_view(reinterpret_cast<const char*>(bytes), 8), seed);
}

uint64_t HashFloat32(float f, uint64_t seed) {
  if (f == 0) return seed;
  return HashFloat64(static_cast<double>(f), seed);
}

// Built on the first call, which is thread-safe for a static local, and constant afterwards.
// std::less<> allows lookups by string_view without building a string.
const std::map<std::string, HashFunc, std::less<>>& HashFuncs() {
  static const std::map<std::string, HashFunc, std::less<>> funcs = {
      {"bool", mapBool},         {"char", mapChar},           {"float4", mapHashFloat4},
      {"float8", mapHashFloat8}, {"int2", mapHashInt2},       {"int4", mapHashInt4},
      {"int8", mapHashInt8},     {"name", mapHashBytes},      {"text", mapHashBytes},
      {"varchar", mapHashBytes}, {"uuid", mapHashUUID},
  };
  return funcs;
}

// The name must match exactly, letter case included. Test the result for nullptr before calling
// it.
HashFunc FindHashFunc(std::string_view type_name) {
  const auto& funcs = HashFuncs();
  auto it = funcs.find(type_name);
  return it == funcs.end() ? nullptr : it->second;
}

}  // namespace vvz::loader::hash
