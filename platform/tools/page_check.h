// One data page as the server writes it: new (all zeros), or a sane header
// and, with data checksums on, the checksum the server computes for it
// (its own implementation, tidekeep/page_checksum.c).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

extern "C" uint16_t tidekeep_page_checksum(char* page, uint32_t blkno);

namespace pagecheck {

inline constexpr uint32_t kPageSize = 8192;

// Whether the page of this block number is sound; why not in `why`.
inline bool PageSound(char* page, uint32_t blkno, bool checksums, std::string& why) {
  static const char zeros[kPageSize] = {0};
  if (std::memcmp(page, zeros, kPageSize) == 0) return true;
  uint16_t lower, upper, special, checksum, size_version;
  std::memcpy(&checksum, page + 8, 2);
  std::memcpy(&lower, page + 12, 2);
  std::memcpy(&upper, page + 14, 2);
  std::memcpy(&special, page + 16, 2);
  std::memcpy(&size_version, page + 18, 2);
  if ((size_version & 0xFF00) != kPageSize || lower < 24 || lower > upper || upper > special || special > kPageSize) {
    why = "invalid page header";
    return false;
  }
  if (checksums) {
    const uint16_t want = tidekeep_page_checksum(page, blkno);
    if (want != checksum) {
      why = "checksum " + std::to_string(checksum) + " instead of " + std::to_string(want);
      return false;
    }
  }
  return true;
}

}  // namespace pagecheck
