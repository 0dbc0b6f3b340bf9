#include "internal/keeper/pgmanager/conn_params.h"

#include <algorithm>
#include <vector>

namespace vvz::keeper::pgmanager {

// One pass; what the escaping produces is not escaped again. libpq ends an
// unquoted value at any white space, so every white-space character is
// escaped, not only the blank: a tab or a line break in a password could
// otherwise start a keyword of its own.
std::string EscapeConnValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case ' ':
      case '\'':
      case '\\':
      case '\t':
      case '\n':
      case '\r':
      case '\v':
      case '\f':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

std::string ConnParams::Get(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? std::string() : it->second;
}

std::string ConnParams::ConnString() const {
  std::vector<std::string> pieces;
  for (const auto& [key, value] : entries_) {
    if (value.empty()) continue;
    pieces.push_back(key + "=" + EscapeConnValue(value));
  }
  std::sort(pieces.begin(), pieces.end());
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  return out;
}

bool Equals(const ConnParams* a, const ConnParams* b) {
  if (!a || !b) return a == nullptr && b == nullptr;
  return a->Equals(*b);
}

ConnParams Copy(const ConnParams* p) { return p ? p->Copy() : ConnParams(); }

}  // namespace vvz::keeper::pgmanager
