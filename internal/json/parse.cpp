// The document reader: one pass over the text, without recursion, that
// builds the value tree (Parse) or only checks the text (Validate), and the
// Source that decoders read checked text from. In a tree, a repeated key
// keeps its first place and takes the last value. Strings are read as the
// system's documents need them: an invalid UTF-8 byte and a surrogate
// escape that is not half of a pair are each read as U+FFFD. Nesting
// deeper than kMaxDepth is refused.

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "internal/core/format.h"
#include "internal/core/utf8.h"
#include "internal/json/source.h"
#include "internal/json/text.h"

namespace vvz::json {
namespace {

constexpr std::size_t kMaxDepth = 10000;

// Objects up to this size are searched for a repeated key; larger ones
// keep an index.
constexpr std::size_t kScanLimit = 16;

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

std::string_view Text(const unsigned char* from, const unsigned char* to) {
  return {reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from)};
}

using Members = ordered_json::object_t::Container;
using Items = ordered_json::array_t;

// The character at fault as messages show it: 'x', '\n', '\xff'.
std::string QuoteChar(char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string q = static_cast<unsigned char>(c) < 0x80 ? core::Quote(std::string_view(&c, 1))
                                                       : fmt::format("\"\\x{:02x}\"", static_cast<unsigned char>(c));
  q.front() = q.back() = '\'';
  return q;
}

// Bytes a string can hold without a closer look: anything but the quote,
// the backslash, control characters and bytes of multi-byte sequences.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

enum class StringFault { None, End, Control, Escape, Hex };

bool LooksHex4(const unsigned char* p) {
  for (int i = 0; i < 4; ++i) {
    if (!std::isxdigit(p[i])) return false;
  }
  return true;
}

// Reads the four hex digits after "\u"; p ends on the last one (or on the
// byte at fault).
StringFault Hex4(const unsigned char*& p, const unsigned char* end, char32_t& r) {
  r = 0;
  for (int i = 0; i < 4; ++i) {
    if (++p == end) return StringFault::End;
    unsigned char c = *p;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return StringFault::Hex;
    r = r * 16 + static_cast<char32_t>(v);
  }
  return StringFault::None;
}

// Reads the string at p (its opening quote) into *out (past it when out is
// null); p ends after the closing quote, or on the byte at fault.
StringFault ScanString(const unsigned char*& p, const unsigned char* end, std::string* out) {
  ++p;
  const unsigned char* run = p;
  auto flush = [&] {
    if (out) out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  };
  auto add = [&](std::string_view text) {
    if (out) out->append(text);
  };
  for (;;) {
    while (p != end && kPlain.plain[*p]) ++p;
    if (p == end) return StringFault::End;
    unsigned char c = *p;
    if (c == '"') {
      flush();
      ++p;
      return StringFault::None;
    }
    if (c >= 0x80) {
      if (std::size_t n = core::DecodeRune(Text(p, end), 0)) {
        p += n;
        continue;
      }
      flush();
      add(kReplacement);
      run = ++p;
      continue;
    }
    if (c < 0x20) return StringFault::Control;
    // A backslash.
    flush();
    if (++p == end) return StringFault::End;
    char plain = 0;
    switch (*p) {
      case '"':
      case '\\':
      case '/':
        plain = static_cast<char>(*p);
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        char32_t r = 0;
        if (auto fault = Hex4(p, end, r); fault != StringFault::None) return fault;
        if (r >= 0xd800 && r < 0xe000) {
          char32_t low = 0;
          if (r < 0xdc00 && end - p >= 7 && p[1] == '\\' && p[2] == 'u' && LooksHex4(p + 3)) {
            p += 2;
            Hex4(p, end, low);
            if (low >= 0xdc00 && low < 0xe000) {
              r = 0x10000 + ((r - 0xd800) << 10) + (low - 0xdc00);
            } else {
              // Not a pair: the first half is replaced and the second read
              // on its own.
              add(kReplacement);
              p -= 6;
              break;
            }
          } else {
            r = 0xfffd;
          }
        }
        if (out) core::AppendRune(*out, r);
        break;
      }
      default:
        return StringFault::Escape;
    }
    if (plain && out) *out += plain;
    run = ++p;
  }
}

// The number of the text [first, last), which holds a JSON number.
Number ToNumber(const char* first, const char* last) {
  Number n;
  bool integer = std::find_if(first, last, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == last;
  if (integer) {
    if (*first == '-') {
      if (std::from_chars(first, last, n.i).ec == std::errc()) {
        n.type = Number::Type::Signed;
        return n;
      }
    } else if (std::from_chars(first, last, n.u).ec == std::errc()) {
      n.type = Number::Type::Unsigned;
      return n;
    }
  }
  n.type = Number::Type::Float;
  if (std::from_chars(first, last, n.d).ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: infinite (refused by every numeric
    // field) or zero, as strtod rounds it.
    n.d = std::strtod(std::string(first, last).c_str(), nullptr);
  }
  return n;
}

void Assign(ordered_json& out, const Number& n) {
  switch (n.type) {
    case Number::Type::Unsigned:
      out = n.u;
      break;
    case Number::Type::Signed:
      out = n.i;
      break;
    case Number::Type::Float:
      out = n.d;
      break;
  }
}

// One pass over the text; with kBuild the value tree is built as it goes,
// without it the text is only checked.
template <bool kBuild>
class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

  // Reads the whole text (into root() when building); false with error()
  // set when it is not one JSON value.
  bool Run() {
    // Where the next value goes; when only checking, any non-null slot.
    ordered_json* slot = &root_;
    for (;;) {
      SkipSpace();
      if (p_ == end_) return EndOfInput();
      unsigned char c = *p_;
      if (c == '{' || c == '[') {
        if (stack_.size() >= kMaxDepth) return Fault("exceeded max depth");
        ++p_;
        bool object = c == '{';
        if constexpr (kBuild) *slot = object ? ordered_json::object() : ordered_json::array();
        stack_.push_back({slot, object, nullptr});
        SkipSpace();
        if (p_ == end_) return EndOfInput();
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
        } else {
          slot = object ? Key() : Item(stack_.back());
          if (!slot) return false;
          continue;
        }
      } else if (!Scalar(*slot)) {
        return false;
      }
      // After a value: a separator, the end of its container or of the text.
      for (slot = nullptr; slot == nullptr;) {
        SkipSpace();
        if (stack_.empty()) {
          return p_ == end_ || Fault("after top-level value");
        }
        if (p_ == end_) return EndOfInput();
        Frame& frame = stack_.back();
        if (*p_ == ',') {
          ++p_;
          if (frame.object) {
            SkipSpace();
            if (!(slot = Key())) return false;
          } else {
            slot = Item(frame);
          }
        } else if (*p_ == (frame.object ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
        } else {
          return Fault(frame.object ? "after object key:value pair" : "after array element");
        }
      }
    }
  }

  ordered_json& root() { return root_; }
  core::Error& error() { return error_; }

 private:
  struct Frame {
    ordered_json* value;
    bool object;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  static Items& Array(ordered_json& v) { return v.get_ref<Items&>(); }
  static Members& Object(ordered_json& v) { return static_cast<Members&>(v.get_ref<ordered_json::object_t&>()); }

  ordered_json* Item(Frame& frame) {
    if constexpr (kBuild) {
      return &Array(*frame.value).emplace_back();
    } else {
      return frame.value;
    }
  }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Reads "key": and returns the member value the next value fills.
  ordered_json* Key() {
    if (p_ == end_) return EndOfInput(), nullptr;
    if (*p_ != '"') return Fault("looking for beginning of object key string"), nullptr;
    std::string key;
    if (!String(kBuild ? &key : nullptr)) return nullptr;
    SkipSpace();
    if (p_ == end_) return EndOfInput(), nullptr;
    if (*p_ != ':') return Fault("after object key"), nullptr;
    ++p_;
    Frame& frame = stack_.back();
    if constexpr (!kBuild) {
      return frame.value;
    } else {
      Members& members = Object(*frame.value);
      if (auto found = Find(frame, members, key); found != members.size()) return &members[found].second;
      if (frame.index) frame.index->emplace(key, members.size());
      members.emplace_back(std::move(key), nullptr);
      return &members.back().second;
    }
  }

  // The position of key among members, or members.size().
  static std::size_t Find(Frame& frame, const Members& members, const std::string& key) {
    if (!frame.index) {
      if (members.size() < kScanLimit) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == key) return i;
        }
        return members.size();
      }
      frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) frame.index->emplace(members[i].first, i);
    }
    auto it = frame.index->find(key);
    return it == frame.index->end() ? members.size() : it->second;
  }

  bool Scalar(ordered_json& out) {
    switch (*p_) {
      case '"': {
        std::string text;
        if (!String(kBuild ? &text : nullptr)) return false;
        if constexpr (kBuild) out = std::move(text);
        return true;
      }
      case 't':
        return Literal("true", out, true);
      case 'f':
        return Literal("false", out, false);
      case 'n':
        return Literal("null", out, nullptr);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return ReadNumber(out);
        return Fault("looking for beginning of value");
    }
  }

  template <class V>
  bool Literal(std::string_view word, ordered_json& out, V value) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ + i == end_) return EndOfInput();
      if (p_[i] != word[i]) {
        p_ += i;
        return Fault(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[i])));
      }
    }
    p_ += word.size();
    if constexpr (kBuild) out = value;
    return true;
  }

  bool ReadNumber(ordered_json& out) {
    const unsigned char* start = p_;
    auto digits = [&] {
      const unsigned char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from;
    };
    if (*p_ == '-') ++p_;
    if (p_ == end_) return EndOfInput();
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return Fault("in numeric literal");
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return EndOfInput();
      if (!digits()) return Fault("after decimal point in numeric literal");
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return EndOfInput();
      if (!digits()) return Fault("in exponent of numeric literal");
    }
    if constexpr (kBuild) {
      Assign(out, ToNumber(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_)));
    }
    return true;
  }

  // Reads a string at p_ (the opening quote) into *out, or past it when
  // out is null.
  bool String(std::string* out) {
    switch (ScanString(p_, end_, out)) {
      case StringFault::None:
        return true;
      case StringFault::End:
        return EndOfInput();
      case StringFault::Control:
        return Fault("in string literal");
      case StringFault::Escape:
        return Fault("in string escape code");
      case StringFault::Hex:
        return Fault("in \\u hexadecimal character escape");
    }
    return false;
  }

  // A fault at the byte p_ points at; the offset counts the bytes read up to
  // and including it.
  bool Fault(std::string_view context) {
    std::size_t offset = static_cast<std::size_t>(p_ - begin_) + 1;
    error_ = core::MakeError<SyntaxError>(
        fmt::format("json: syntax error at offset {}: invalid character {} {}", offset, QuoteChar(static_cast<char>(*p_)),
                    context),
        offset);
    return false;
  }

  bool EndOfInput() {
    error_ = core::MakeError<SyntaxError>("json: unexpected end of JSON input", static_cast<std::size_t>(end_ - begin_));
    return false;
  }

  ordered_json root_;
  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::vector<Frame> stack_;
  core::Error error_;
};

bool IsSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

core::Result<ordered_json> Parse(std::string_view text) {
  try {
    Parser<true> parser(text);
    if (!parser.Run()) return core::Fail(std::move(parser.error()));
    return std::move(parser.root());
  } catch (const std::exception& e) {
    // Only allocation can fail here.
    return core::Fail(core::Errorf("json: {}", e.what()));
  }
}

core::Error Validate(std::string_view text) {
  try {
    Parser<false> parser(text);
    if (!parser.Run()) return std::move(parser.error());
    return {};
  } catch (const std::exception& e) {
    return core::Errorf("json: {}", e.what());
  }
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    case Kind::Null:
      break;
  }
  return "null";
}

double Number::AsDouble() const {
  switch (type) {
    case Type::Unsigned:
      return static_cast<double>(u);
    case Type::Signed:
      return static_cast<double>(i);
    case Type::Float:
      break;
  }
  return d;
}

std::string Number::Text() const {
  ordered_json value;
  Assign(value, *this);
  return Dump(value);
}

// The source over text: p_ is at the value at hand or just before it
// (white space), and every value is taken as a whole, so the punctuation
// between values is all that NextMember and NextItem meet.

Source::Source(std::string_view text)
    : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

Source::Source(const ordered_json& tree) : tree_(&tree), cur_(&tree) {}

void Source::SkipSpace() {
  while (p_ != end_ && IsSpace(*p_)) ++p_;
}

Kind Source::Peek() {
  if (tree_) {
    switch (cur_->type()) {
      case ordered_json::value_t::boolean:
        return Kind::Bool;
      case ordered_json::value_t::number_integer:
      case ordered_json::value_t::number_unsigned:
      case ordered_json::value_t::number_float:
        return Kind::Number;
      case ordered_json::value_t::string:
        return Kind::String;
      case ordered_json::value_t::array:
        return Kind::Array;
      case ordered_json::value_t::object:
        return Kind::Object;
      default:
        return Kind::Null;
    }
  }
  SkipSpace();
  switch (*p_) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    default:
      return Kind::Number;
  }
}

bool Source::ReadBool() {
  if (tree_) return cur_->get<bool>();
  SkipSpace();
  bool value = *p_ == 't';
  p_ += value ? 4 : 5;
  return value;
}

Number Source::ReadNumber() {
  if (tree_) {
    Number n;
    if (cur_->is_number_unsigned()) {
      n.u = cur_->get<std::uint64_t>();
    } else if (cur_->is_number_integer()) {
      n.type = Number::Type::Signed;
      n.i = cur_->get<std::int64_t>();
    } else {
      n.type = Number::Type::Float;
      n.d = cur_->get<double>();
    }
    return n;
  }
  SkipSpace();
  const unsigned char* start = p_;
  while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' ||
                        *p_ == 'E')) {
    ++p_;
  }
  return ToNumber(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_));
}

std::string Source::ReadString() {
  if (tree_) return cur_->get_ref<const std::string&>();
  SkipSpace();
  std::string out;
  ScanString(p_, end_, &out);
  return out;
}

void Source::Skip() {
  if (tree_) return;
  SkipSpace();
  switch (*p_) {
    case '"':
      ScanString(p_, end_, nullptr);
      return;
    case '{':
    case '[': {
      std::size_t depth = 0;
      while (p_ != end_) {
        unsigned char c = *p_;
        if (c == '"') {
          ScanString(p_, end_, nullptr);
          continue;
        }
        ++p_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return;
        }
      }
      return;
    }
    case 't':
    case 'n':
      p_ += 4;
      return;
    case 'f':
      p_ += 5;
      return;
    default:
      ReadNumber();
  }
}

const ordered_json& Source::ReadTree(ordered_json& scratch) {
  if (tree_) return *cur_;
  SkipSpace();
  const unsigned char* start = p_;
  Skip();
  Parser<true> parser(std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start)));
  parser.Run();  // checked text
  scratch = std::move(parser.root());
  return scratch;
}

void Source::EnterObject() {
  if (tree_) {
    frames_.push_back({cur_, 0});
    return;
  }
  SkipSpace();
  ++p_;
}

bool Source::NextMember(std::string_view& key) {
  if (tree_) {
    Frame& frame = frames_.back();
    const auto& members = frame.node->get_ref<const ordered_json::object_t&>();
    if (frame.next == members.size()) {
      cur_ = frame.node;
      frames_.pop_back();
      return false;
    }
    const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(frame.next++));
    key = member.first;
    cur_ = &member.second;
    return true;
  }
  SkipSpace();
  if (*p_ == '}') {
    ++p_;
    return false;
  }
  if (*p_ == ',') {
    ++p_;
    SkipSpace();
  }
  // A key without escapes is its own text.
  const unsigned char* start = p_ + 1;
  const unsigned char* q = start;
  while (q != end_ && kPlain.plain[*q]) ++q;
  if (q != end_ && *q == '"') {
    key = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start));
    p_ = q + 1;
  } else {
    key_.clear();
    ScanString(p_, end_, &key_);
    key = key_;
  }
  SkipSpace();
  ++p_;  // ':'
  return true;
}

void Source::EnterArray() {
  if (tree_) {
    frames_.push_back({cur_, 0});
    return;
  }
  SkipSpace();
  ++p_;
}

bool Source::NextItem() {
  if (tree_) {
    Frame& frame = frames_.back();
    const auto& items = frame.node->get_ref<const ordered_json::array_t&>();
    if (frame.next == items.size()) {
      cur_ = frame.node;
      frames_.pop_back();
      return false;
    }
    cur_ = &items[frame.next++];
    return true;
  }
  SkipSpace();
  if (*p_ == ']') {
    ++p_;
    return false;
  }
  if (*p_ == ',') ++p_;
  return true;
}

}  // namespace vvz::json
