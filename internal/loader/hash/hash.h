#pragma once
// The partition hash: the seeded 64-bit hash that PostgreSQL computes per
// key column to place a row in a hash-partitioned table, computed here on
// the client from the column's text, so that a row can be sent straight to
// the group that holds its partition.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vvz::loader::hash {

// Every per-column hash of a partition key uses this seed.
inline constexpr uint64_t kPartitionSeed = 0x7A5B22367996DCFDULL;

struct Triple {
  uint32_t a, b, c;
};

// lookup3's mix of (a, b, c).
Triple mix32(uint32_t a, uint32_t b, uint32_t c);
// lookup3's final of (a, b, c); the final b and c.
std::pair<uint32_t, uint32_t> final32(uint32_t a, uint32_t b, uint32_t c);

uint64_t HashUint32(uint32_t k, uint64_t seed);
uint64_t HashBytes(std::string_view data, uint64_t seed);
uint64_t HashInt8(int64_t v, uint64_t seed);
uint64_t HashFloat32(float f, uint64_t seed);
uint64_t HashFloat64(double x, uint64_t seed);

// A column's text (after the text format's unescaping) to its hash with
// kPartitionSeed. Never fails: text that does not parse hashes as its
// type's fallback value.
using HashFunc = uint64_t (*)(std::string_view text);

// Type name as pg_type.typname gives it to its hash; the eleven types that
// can route rows. Nullptr for any other type.
HashFunc FindHashFunc(std::string_view type_name);
// Every entry, by type name.
const std::map<std::string, HashFunc, std::less<>>& HashFuncs();

// PostgreSQL's step that folds one column's hash into the row's.
inline uint64_t Combine(uint64_t h, uint64_t k) {
  return h ^ (k + 0x49A0F4DD15E5A8E3ULL + (h << 54) + (h >> 7));
}

// h modulo a partition count without a division per row: the count's
// reciprocal is worked out once (counts up to 65535; a larger one divides).
class Modulo {
 public:
  explicit Modulo(uint32_t m)
      : m_(m), inv_(m > 1 ? ~uint64_t{0} / m + 1 : 0), wrap_(m > 0 ? static_cast<uint32_t>((uint64_t{1} << 32) % m) : 0) {}
  uint32_t Of(uint64_t h) const {
    if (m_ <= 1) return 0;
    if (m_ > 0xFFFF) return static_cast<uint32_t>(h % m_);
    // h = hi * 2^32 + lo; with both halves reduced the sum stays below 2^32.
    uint32_t x = Reduce(static_cast<uint32_t>(h >> 32)) * wrap_ + Reduce(static_cast<uint32_t>(h));
    return Reduce(x);
  }

 private:
  // a modulo m for 32-bit a, by the reciprocal.
  uint32_t Reduce(uint32_t a) const {
    uint64_t low = inv_ * a;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * m_) >> 64);
  }
  uint32_t m_;
  uint64_t inv_;
  uint32_t wrap_;
};

}  // namespace vvz::loader::hash
