#pragma once
// The values a template reads: text, flags, whole numbers, lists and
// records (name to value).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vvz::tmpl {

struct Value;
using List = std::vector<Value>;
using Record = std::map<std::string, Value>;

struct Value {
  std::variant<std::monostate, std::string, bool, int64_t, List, std::shared_ptr<const Record>> v;

  Value() = default;
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v(i) {}
  Value(List l) : v(std::move(l)) {}
  Value(Record r) : v(std::make_shared<const Record>(std::move(r))) {}
  Value(const std::vector<std::string>& l) : v(List(l.begin(), l.end())) {}

  // Empty text, false, 0, an empty list or record, and no value are false.
  bool Truth() const;
};

// The template's variables, by name.
using Vars = std::map<std::string, Value>;

}  // namespace vvz::tmpl
