/*
 * Turns group numbers into names and back. RgID accepts several spellings of one number, and
 * IsCanonicalShardName narrows that by formatting the parsed number again and comparing.
 */
#include "internal/entities/cluster/shard_name.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace vvz::entities::cluster {

namespace {
constexpr std::string_view kShardPrefix = "shard-";
}

std::string CalcRgName(int id) { return fmt::format("shard-{}", id); }

core::Result<int> RgID(std::string_view name) {
  if (!name.starts_with(kShardPrefix)) return core::Fail(ErrFailedToParseShardName);
  std::string_view rest = name.substr(kShardPrefix.size());
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // from_chars accepts a minus sign itself, so without this digit check "shard-+-1" would pass as
  // -1.
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return core::Fail(ErrFailedToParseShardName);
  // Read in 64 bits, so that 99999999999 parses and is then refused by the range check below.
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || ptr == rest.data()) return core::Fail(ErrFailedToParseShardName);
  if (negative) value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return core::Fail(ErrFailedToParseShardName);
  }
  return static_cast<int>(value);
}

bool IsCanonicalShardName(std::string_view name) {
  auto id = RgID(name);
  // "shard-01" parses to 1 but formats as "shard-1", so it is not canonical.
  return id && *id >= 1 && CalcRgName(*id) == name;
}

int NextRgID(const RepGroups& groups) {
  if (groups.empty()) return 1;
  // The map is sorted by number, so its last key is the greatest. Gaps below it are not reused.
  return groups.rbegin()->first + 1;
}

}  // namespace vvz::entities::cluster
