/*
 * Finds the host's byte order from the first byte in memory of a 64-bit 1.
 */
#include "internal/arch/endian/endian.h"

namespace vvz::arch::endian {
namespace {
int Detect() {
  uint64_t one = 1;
  uint8_t first = 0;
  std::memcpy(&first, &one, 1);
  return first != 0 ? 1 : 0;
}
}  // namespace

const int IsLittleEndian = Detect();

const Codec& GetCodec() {
  static const Codec codec(IsLittleEndian == 1);
  return codec;
}

}  // namespace vvz::arch::endian
