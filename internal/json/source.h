#pragma once
// What the decoders of decode.h read from: one value at a time, either
// straight from document text (checked well formed by Validate first, so
// reading it cannot fail) or from a value tree. One class for every type
// decoded, so that the decoders stay small.
//
// Each value at hand is taken exactly once: by one of the Read functions,
// by Skip, or by Enter... followed by Next... until it returns false.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/state.h"

namespace vvz::json {

enum class Kind : unsigned char { Null, Bool, Number, String, Array, Object };

// The kind as type errors name it: "null", "bool", "number", ...
std::string_view KindName(Kind kind);

// A number as documents hold it: an integer while it fits 64 bits
// (unsigned when not negative), otherwise a double.
struct Number {
  enum class Type : unsigned char { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;

  double AsDouble() const;
  // The number as messages show it ("70000", "1.5").
  std::string Text() const;
};

class Source {
 public:
  // Over text that Validate accepted; it must outlive the source.
  explicit Source(std::string_view text);
  // Over a tree that outlives the source.
  explicit Source(const ordered_json& tree);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Kind Peek();
  bool ReadBool();
  Number ReadNumber();
  std::string ReadString();
  // The value at hand as a tree: the tree's own node, or one read into
  // scratch.
  const ordered_json& ReadTree(ordered_json& scratch);
  void Skip();

  // An object: NextMember gives each key in turn (valid until the next
  // call) with its value at hand, and false after the last.
  void EnterObject();
  bool NextMember(std::string_view& key);
  // An array: NextItem puts each element at hand, false after the last.
  void EnterArray();
  bool NextItem();

 private:
  void SkipSpace();

  // Text.
  const unsigned char* p_ = nullptr;
  const unsigned char* end_ = nullptr;
  std::string key_;  // a key with escapes, read
  // Tree.
  struct Frame {
    const ordered_json* node;
    std::size_t next;
  };
  const ordered_json* tree_ = nullptr;  // null for text
  const ordered_json* cur_ = nullptr;
  std::vector<Frame> frames_;
};

}  // namespace vvz::json
