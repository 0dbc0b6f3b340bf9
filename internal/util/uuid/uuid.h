#pragma once
// UUID: the identities of runs, clusters, boots and log entries.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vvz::util::uuid {

struct UUID {
  std::array<uint8_t, 16> Value{};

  // 36 characters, lower-case hexadecimal, 8-4-4-4-12.
  std::string String() const;
  bool IsNil() const;
  int Version() const { return Value[6] >> 4; }
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

inline constexpr UUID Nil{};

// A random version 4 UUID; a failing random source ends the program.
UUID New();
// A random version 4 UUID, or Nil and the error.
core::Result<UUID> NewRandom();
// A time-ordered version 7 UUID (milliseconds since the epoch, then a
// counter that keeps UUIDs of one millisecond in order); Nil on failure.
UUID NewV7();
// Accepts the 36-character form, "urn:uuid:" plus it, it in braces, and 32
// hexadecimal digits, in either letter case.
core::Result<UUID> ParseBytes(std::string_view text);

}  // namespace vvz::util::uuid

template <>
struct fmt::formatter<vvz::util::uuid::UUID> : fmt::formatter<std::string_view> {
  auto format(const vvz::util::uuid::UUID& u, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};
