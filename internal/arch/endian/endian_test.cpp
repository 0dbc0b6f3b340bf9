/*
 * Checks the host codec against the host's own memory, then the two fixed codecs against each
 * other.
 */
#include "internal/arch/endian/endian.h"

#include <gtest/gtest.h>

namespace vvz::arch::endian {
namespace {

TEST(Endian, HostOrderAndCodecs) {
  uint32_t probe = 0x01020304;
  uint8_t raw[4];
  std::memcpy(raw, &probe, 4);
  EXPECT_EQ(GetCodec().Uint32(raw), probe) << "the host codec reads memory as the host does";
  EXPECT_EQ(IsLittleEndian, raw[0] == 0x04 ? 1 : 0);

  uint8_t buf[8];
  Codec big(false), little(true);
  big.PutUint64(buf, 0x0102030405060708ULL);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(little.Uint64(buf), 0x0807060504030201ULL);
  // Only the first two bytes change, to CD AB, which the big-endian codec reads as 0xCDAB.
  little.PutUint16(buf, 0xABCD);
  EXPECT_EQ(buf[0], 0xCD);
  EXPECT_EQ(big.Uint16(buf), 0xCDAB);
}

}  // namespace
}  // namespace vvz::arch::endian
