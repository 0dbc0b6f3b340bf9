#pragma once
// The host's byte order and a codec for reading and writing integers in it.

#include <cstdint>
#include <cstring>

namespace vvz::arch::endian {

// 1 when the host is little-endian, 0 when big-endian; set once at start.
extern const int IsLittleEndian;

class Codec {
 public:
  explicit Codec(bool little) : little_(little) {}
  bool Little() const { return little_; }

  uint16_t Uint16(const uint8_t* b) const { return static_cast<uint16_t>(Read(b, 2)); }
  uint32_t Uint32(const uint8_t* b) const { return static_cast<uint32_t>(Read(b, 4)); }
  uint64_t Uint64(const uint8_t* b) const { return Read(b, 8); }
  void PutUint16(uint8_t* b, uint16_t v) const { Write(b, v, 2); }
  void PutUint32(uint8_t* b, uint32_t v) const { Write(b, v, 4); }
  void PutUint64(uint8_t* b, uint64_t v) const { Write(b, v, 8); }

 private:
  uint64_t Read(const uint8_t* b, int n) const {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
      int shift = little_ ? 8 * i : 8 * (n - 1 - i);
      v |= static_cast<uint64_t>(b[i]) << shift;
    }
    return v;
  }
  void Write(uint8_t* b, uint64_t v, int n) const {
    for (int i = 0; i < n; i++) {
      int shift = little_ ? 8 * i : 8 * (n - 1 - i);
      b[i] = static_cast<uint8_t>(v >> shift);
    }
  }
  bool little_;
};

// The codec of the host's byte order.
const Codec& GetCodec();

}  // namespace vvz::arch::endian
