#pragma once
// HeaderMap: HTTP header fields, names compared without regard to case,
// several values per name kept in the order they were added.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vvz::port::http {

struct CaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

class HeaderMap {
 public:
  using Entries = std::multimap<std::string, std::string, CaseLess>;

  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool Empty() const { return entries_.empty(); }

  const Entries& All() const { return entries_; }

 private:
  Entries entries_;
};

}  // namespace vvz::port::http
