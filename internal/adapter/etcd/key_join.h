#pragma once
// KeyJoin: joins the non-empty parts with "/", cleans the result lexically
// (single slashes, "." dropped, "x/.." dropped, no trailing slash) and
// turns every backslash into a slash. No parts give the empty text.

#include <string>
#include <string_view>
#include <vector>

namespace vvz::adapter::etcd {

std::string KeyJoin(const std::vector<std::string_view>& parts);

template <typename... Parts>
std::string KeyJoin(const Parts&... parts) {
  return KeyJoin(std::vector<std::string_view>{std::string_view(parts)...});
}

}  // namespace vvz::adapter::etcd
