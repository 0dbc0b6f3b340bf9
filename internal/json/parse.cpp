// The document reader: one pass over the text that builds the value tree
// without recursion. A repeated key keeps its first place and takes the
// last value. Strings are read as the system's documents need them: an
// invalid UTF-8 byte and a surrogate escape that is not half of a pair are
// each read as U+FFFD. Nesting deeper than kMaxDepth is refused.

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "internal/core/format.h"
#include "internal/json/text.h"

namespace vvz::json {
namespace {

constexpr std::size_t kMaxDepth = 10000;

// Objects up to this size are searched for a repeated key; larger ones
// keep an index.
constexpr std::size_t kScanLimit = 16;

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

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

// Length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), or 0.
std::size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return p + k < end && p[k] >= lo && p[k] <= hi;
  };
  unsigned char b = *p;
  if (b >= 0xc2 && b <= 0xdf) return cont(1) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    unsigned char lo = b == 0xe0 ? 0xa0 : 0x80, hi = b == 0xed ? 0x9f : 0xbf;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    unsigned char lo = b == 0xf0 ? 0x90 : 0x80, hi = b == 0xf4 ? 0x8f : 0xbf;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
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

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

  // Reads the whole text into root(); false with error() set when it is
  // not one JSON value.
  bool Run() {
    ordered_json* slot = &root_;
    for (;;) {
      // A value goes into *slot.
      SkipSpace();
      if (p_ == end_) return EndOfInput();
      unsigned char c = *p_;
      if (c == '{' || c == '[') {
        if (stack_.size() >= kMaxDepth) return Fault("exceeded max depth");
        ++p_;
        bool object = c == '{';
        *slot = object ? ordered_json::object() : ordered_json::array();
        stack_.push_back({slot, object, nullptr});
        SkipSpace();
        if (p_ == end_) return EndOfInput();
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
        } else {
          slot = object ? Key() : &Array(*stack_.back().value).emplace_back();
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
            slot = &Array(*frame.value).emplace_back();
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

 private:
  struct Frame {
    ordered_json* value;
    bool object;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  static Items& Array(ordered_json& v) { return v.get_ref<Items&>(); }
  static Members& Object(ordered_json& v) { return static_cast<Members&>(v.get_ref<ordered_json::object_t&>()); }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Reads "key": and returns the member value the next value fills.
  ordered_json* Key() {
    if (p_ == end_) return EndOfInput(), nullptr;
    if (*p_ != '"') return Fault("looking for beginning of object key string"), nullptr;
    std::string key;
    if (!String(key)) return nullptr;
    SkipSpace();
    if (p_ == end_) return EndOfInput(), nullptr;
    if (*p_ != ':') return Fault("after object key"), nullptr;
    ++p_;
    Frame& frame = stack_.back();
    Members& members = Object(*frame.value);
    if (auto found = Find(frame, members, key); found != members.size()) return &members[found].second;
    if (frame.index) frame.index->emplace(key, members.size());
    members.emplace_back(std::move(key), nullptr);
    return &members.back().second;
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
        if (!String(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return Literal("true", out, true);
      case 'f':
        return Literal("false", out, false);
      case 'n':
        return Literal("null", out, nullptr);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Number(out);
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
    out = value;
    return true;
  }

  bool Number(ordered_json& out) {
    const unsigned char* start = p_;
    auto digits = [&] {
      const unsigned char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from;
    };
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return EndOfInput();
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return Fault("in numeric literal");
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_) return EndOfInput();
      if (!digits()) return Fault("after decimal point in numeric literal");
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return EndOfInput();
      if (!digits()) return Fault("in exponent of numeric literal");
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (integer) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return true;
        }
      }
    }
    double v = 0;
    if (std::from_chars(first, last, v).ec == std::errc::result_out_of_range) {
      // Beyond the range of a double: infinite (refused by every numeric
      // field) or zero, as strtod rounds it.
      v = std::strtod(std::string(first, last).c_str(), nullptr);
    }
    out = v;
    return true;
  }

  // Reads a string at p_ (the opening quote) into out.
  bool String(std::string& out) {
    ++p_;
    const unsigned char* run = p_;
    auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run)); };
    for (;;) {
      while (p_ != end_ && kPlain.plain[*p_]) ++p_;
      if (p_ == end_) return EndOfInput();
      unsigned char c = *p_;
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        if (std::size_t n = Utf8Length(p_, end_)) {
          p_ += n;
          continue;
        }
        flush();
        out += kReplacement;
        run = ++p_;
        continue;
      }
      if (c < 0x20) return Fault("in string literal");
      // A backslash.
      flush();
      if (++p_ == end_) return EndOfInput();
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
          out += static_cast<char>(*p_);
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = 0;
          if (!Hex4(r)) return false;
          if (r >= 0xd800 && r < 0xe000) {
            char32_t low = 0;
            if (r < 0xdc00 && end_ - p_ >= 7 && p_[1] == '\\' && p_[2] == 'u' && LooksHex4(p_ + 3)) {
              p_ += 2;
              Hex4(low);
              if (low >= 0xdc00 && low < 0xe000) {
                r = 0x10000 + ((r - 0xd800) << 10) + (low - 0xdc00);
              } else {
                // Not a pair: the first half is replaced and the second read
                // on its own.
                out += kReplacement;
                p_ -= 6;
                break;
              }
            } else {
              r = 0xfffd;
            }
          }
          AppendUtf8(out, r);
          break;
        }
        default:
          return Fault("in string escape code");
      }
      run = ++p_;
    }
  }

  static bool LooksHex4(const unsigned char* p) {
    for (int i = 0; i < 4; ++i) {
      if (!std::isxdigit(p[i])) return false;
    }
    return true;
  }

  // Reads the four hex digits after "\u"; p_ ends on the last one.
  bool Hex4(char32_t& r) {
    r = 0;
    for (int i = 0; i < 4; ++i) {
      if (++p_ == end_) return EndOfInput();
      unsigned char c = *p_;
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return Fault("in \\u hexadecimal character escape");
      r = r * 16 + static_cast<char32_t>(v);
    }
    return true;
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

 public:
  ordered_json& root() { return root_; }
  core::Error& error() { return error_; }

 private:

  ordered_json root_;
  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::vector<Frame> stack_;
  core::Error error_;
};

}  // namespace

core::Result<ordered_json> Parse(std::string_view text) {
  try {
    Parser parser(text);
    if (!parser.Run()) return core::Fail(std::move(parser.error()));
    return std::move(parser.root());
  } catch (const std::exception& e) {
    // Only allocation can fail here.
    return core::Fail(core::Errorf("json: {}", e.what()));
  }
}

}  // namespace vvz::json
