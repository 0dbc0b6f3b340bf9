/*
 * KeyJoin glues the non-empty parts with slashes, then Clean splits that text into segments,
 * resolves them on a stack and writes them back.
 */
#include "internal/adapter/etcd/key_join.h"

#include <algorithm>

namespace vvz::adapter::etcd {
namespace {

// Lexical clean-up of a slash-separated path.
std::string Clean(std::string_view path) {
  if (path.empty()) return std::string(1, '.');
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With nothing left to cancel, ".." stays in a relative path and is dropped in a rooted one:
      // "a/../../b" gives "../b", "/../b" gives "/b".
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
  std::string result;
  if (rooted) result.push_back('/');
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (result.empty()) result.push_back('.');
  return result;
}

}  // namespace

std::string KeyJoin(const std::vector<std::string_view>& parts) {
  std::string joined;
  bool any = false;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  // Returns before Clean, which would turn the empty text into ".".
  if (!any) return "";
  std::string cleaned = Clean(joined);
  std::replace(cleaned.begin(), cleaned.end(), '\\', '/');
  return cleaned;
}

}  // namespace vvz::adapter::etcd
