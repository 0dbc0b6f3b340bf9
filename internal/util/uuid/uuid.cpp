/*
 * Makes, prints and reads UUIDs held as 16 bytes in the order of their text. Both generators fill
 * all the bytes with random data first and then overwrite the version and variant bits; version 7
 * also puts the time and a process-wide counter in the first eight bytes.
 */
#include "internal/util/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/core/errno_text.h"

namespace vvz::util::uuid {
namespace {

// Loops because getrandom may deliver fewer bytes than asked or be interrupted by a signal. The
// empty error at the end means success.
core::Error FillRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::Errorf("read random bytes: {}", core::ErrnoText(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[Value[i] >> 4];
    out += kHex[Value[i] & 0xF];
  }
  return out;
}

bool UUID::IsNil() const { return *this == Nil; }

core::Result<UUID> NewRandom() {
  UUID u;
  if (auto err = FillRandom(u.Value.data(), u.Value.size())) return core::Fail(err);
  // The upper half of byte 6 is the version and the top two bits of byte 8 are the variant: 0xAB
  // becomes 0x4B in byte 6, and 0xEB becomes 0xAB in byte 8.
  u.Value[6] = (u.Value[6] & 0x0F) | 0x40;
  u.Value[8] = (u.Value[8] & 0x3F) | 0x80;
  return u;
}

UUID New() {
  auto u = NewRandom();
  if (!u) {
    std::fprintf(stderr, "uuid: %s\n", u.error().Text().c_str());
    std::abort();
  }
  return *u;
}

UUID NewV7() {
  // Shared by all callers and guarded by mu, so the order holds within one process, not between
  // processes.
  static std::mutex mu;
  static uint64_t last_ms = 0;
  static uint16_t seq = 0;
  UUID u;
  if (FillRandom(u.Value.data(), u.Value.size())) return Nil;
  uint64_t ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  {
    std::lock_guard lock(mu);
    if (ms <= last_ms) {
      // Same (or earlier) millisecond: keep order with the counter, moving
      // into the next millisecond when it runs out.
      ms = last_ms;
      // The counter has 12 bits. After 0x0FFF the time moves to last_ms + 1, which may run ahead
      // of the clock; later calls stay on it until the clock passes.
      if (++seq > 0x0FFF) {
        ms++;
        seq = 0;
      }
    } else {
      // Starting at 2047 or less leaves at least 2048 steps in the millisecond. The random bytes
      // must be read here, before they are overwritten below.
      seq = static_cast<uint16_t>(((u.Value[6] << 8) | u.Value[7]) & 0x07FF);  // random start, room to count
    }
    last_ms = ms;
    // Highest byte first, so comparing the bytes compares the times.
    for (int i = 0; i < 6; i++) u.Value[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
    u.Value[6] = static_cast<uint8_t>(0x70 | ((seq >> 8) & 0x0F));
    u.Value[7] = static_cast<uint8_t>(seq & 0xFF);
  }
  u.Value[8] = (u.Value[8] & 0x3F) | 0x80;
  return u;
}

core::Result<UUID> ParseBytes(std::string_view s) {
  const std::string orig(s);
  auto bad_length = [&] { return core::Fail(core::Errorf("invalid UUID length: {}", orig.size())); };
  auto bad_format = [] { return core::Fail(core::New("invalid UUID format")); };
  // The length alone picks the form: 45 is a 9-character prefix plus 36, and 38 is 36 in braces.
  switch (s.size()) {
    case 36: break;
    case 45:
      if (s.substr(0, 9) != "urn:uuid:" && s.substr(0, 9) != "URN:UUID:") {
        return core::Fail(core::Errorf("invalid urn prefix: {}", std::string(s.substr(0, 9))));
      }
      s.remove_prefix(9);
      break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return bad_format();
      s = s.substr(1, 36);
      break;
    case 32: {
      UUID u;
      for (size_t i = 0; i < 16; i++) {
        int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return bad_format();
        u.Value[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return u;
    }
    default: return bad_length();
  }
  // Every form that gets here has been cut to 36 characters, so the fixed indexes are in range.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return bad_format();
  UUID u;
  // Where each byte's two digits start: byte 4 is at 9, just after the hyphen at 8.
  static constexpr size_t kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; i++) {
    int hi = HexValue(s[kOffsets[i]]), lo = HexValue(s[kOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return bad_format();
    u.Value[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

}  // namespace vvz::util::uuid
