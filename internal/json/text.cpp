/*
 * Writes JSON value trees as text and copies them between ordered and sorted object types. TryDump
 * and Dump both run a Writer, which appends to a caller's string and keeps its open arrays and
 * objects on an explicit stack; they differ only in what they do with the error it records. The
 * copies go through CopyTree, which works off a list of source and destination pairs. Both walks
 * hold pointers into the trees, so a tree must not change while it is being written or copied.
 */
#include "internal/json/text.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "internal/core/float_text.h"
#include "internal/core/utf8.h"

namespace vvz::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  // Bytes that need no escape are not copied one at a time: start marks the first one not yet
  // written, and flush appends the run from there up to the given index. Every branch that writes
  // an escape must flush first and then move start past the input it replaced, or text is lost or
  // doubled.
  auto flush = [&](std::size_t upto) { out.append(s.substr(start, upto - start)); };
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
      }
      start = ++i;
      continue;
    }
    // A length of 0 is treated as invalid input: one byte is replaced and decoding starts again at
    // the next, so valid text after a bad byte survives.
    std::size_t n = core::DecodeRune(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some readers of this text.
    if (n == 3 && b == 0xe2 && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      flush(i);
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      start = i + 3;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

void WriteFloat(std::string& out, double f) {
  double a = std::fabs(f);
  // Zero is excluded by name, since it would otherwise pass the test for small values and get an
  // exponent. 1e-6 is still written plainly, 1e21 is not.
  char form = a != 0 && (a < 1e-6 || a >= 1e21) ? 'e' : 'f';
  std::size_t start = out.size();
  core::AppendFloat(out, f, form);
  // 1e-07 becomes 1e-7.
  std::size_t n = out.size();
  // The length test keeps the look back inside this number instead of earlier output. 1e-10 has a
  // 1 at the tested place and stays as it is, as does an exponent with a plus sign.
  if (n - start >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
}

template <class I>
void WriteInteger(std::string& out, I v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars can't run out of room
  // and its error code needs no check.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// Writes a value tree without recursion: one frame per open array or
// object, as deep as Parse allows.
class Writer {
 public:
  Writer(std::string& out, std::string_view indent) : out_(out), indent_(indent) {}

  // Each turn writes the value in next, if there is one, and then moves the innermost open
  // container one step on: to its closing bracket, or to its next item, which becomes next. A
  // scalar root opens no frame and ends the loop at once.
  void Value(const ordered_json& root) {
    const ordered_json* next = &root;
    for (;;) {
      if (next) {
        const ordered_json& v = *next;
        next = nullptr;
        // Empty containers go to Scalar and come out as [] or {}, with no line break inside even
        // when indenting.
        if (v.is_array() && !v.empty()) {
          out_ += '[';
          stack_.push_back({&v.get_ref<const ordered_json::array_t&>(), nullptr, 0});
        } else if (v.is_object() && !v.empty()) {
          out_ += '{';
          // The cast to the underlying vector gives access by position; the ordered object's own
          // operator[] looks up a key.
          stack_.push_back({nullptr, &static_cast<const ordered_json::object_t::Container&>(v.get_ref<const ordered_json::object_t&>()), 0});
        } else {
          Scalar(v);
        }
      }
      if (stack_.empty()) return;
      Frame& frame = stack_.back();
      std::size_t size = frame.items ? frame.items->size() : frame.members->size();
      if (frame.next == size) {
        stack_.pop_back();
        NewLine(stack_.size());
        out_ += frame.items ? ']' : '}';
        continue;
      }
      if (frame.next > 0) out_ += ',';
      NewLine(stack_.size());
      if (frame.items) {
        next = &(*frame.items)[frame.next];
      } else {
        const auto& member = (*frame.members)[frame.next];
        WriteString(out_, member.first);
        out_ += indent_.empty() ? ":" : ": ";
        next = &member.second;
      }
      // The step is counted before the next turn, where a nested container may push a frame and
      // move the stack, leaving this reference stale.
      ++frame.next;
    }
  }

  const core::Error& error() const { return error_; }

 private:
  // Exactly one of items and members is set, and that tells an array from an object.
  struct Frame {
    const ordered_json::array_t* items;
    const ordered_json::object_t::Container* members;
    std::size_t next;
  };

  void Scalar(const ordered_json& v) {
    switch (v.type()) {
      case ordered_json::value_t::null:
      case ordered_json::value_t::discarded:
      case ordered_json::value_t::binary:
        out_ += "null";
        break;
      case ordered_json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case ordered_json::value_t::number_integer:
        WriteInteger(out_, v.get<std::int64_t>());
        break;
      case ordered_json::value_t::number_unsigned:
        WriteInteger(out_, v.get<std::uint64_t>());
        break;
      case ordered_json::value_t::number_float:
        Float(v.get<double>());
        break;
      case ordered_json::value_t::string:
        WriteString(out_, v.get_ref<const std::string&>());
        break;
      case ordered_json::value_t::array:
        out_ += "[]";
        break;
      case ordered_json::value_t::object:
        out_ += "{}";
        break;
    }
  }

  void Float(double f) {
    if (std::isfinite(f)) {
      WriteFloat(out_, f);
      return;
    }
    // The first bad number is the one reported. Writing goes on with null, so the text stays well
    // formed for Dump, which ignores the error.
    if (!error_) error_ = core::Errorf("json: unsupported value: {}", std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf");
    out_ += "null";
  }

  void NewLine(std::size_t depth) {
    if (indent_.empty()) return;
    out_ += '\n';
    for (std::size_t i = 0; i < depth; ++i) out_ += indent_;
  }

  std::string& out_;
  std::string_view indent_;
  std::vector<Frame> stack_;
  core::Error error_;
};

// Gives each node a slot in the copy before its turn comes. The list is worked from the back, but
// that doesn't affect the order of the result because the slots already stand in their places.
template <class To, class From>
To CopyTree(const From& root) {
  To out;
  struct Work {
    const From* from;
    To* to;
  };
  std::vector<Work> work{{&root, &out}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    switch (from->type()) {
      case From::value_t::array: {
        const auto& items = from->template get_ref<const typename From::array_t&>();
        *to = To::array();
        auto& copies = to->template get_ref<typename To::array_t&>();
        // Sized once before any address is taken; growing the array later would leave the queued
        // pointers dangling.
        copies.resize(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) work.push_back({&items[i], &copies[i]});
        break;
      }
      case From::value_t::object: {
        const auto& members = from->template get_ref<const typename From::object_t&>();
        *to = To::object();
        auto& copies = to->template get_ref<typename To::object_t&>();
        if constexpr (std::is_same_v<To, ordered_json>) {
          // Every key first (an ordered object is a vector that moves its
          // members as it grows), then the values.
          auto& list = static_cast<typename To::object_t::Container&>(copies);
          list.reserve(members.size());
          for (const auto& member : members) list.emplace_back(member.first, nullptr);
          std::size_t i = 0;
          for (const auto& member : members) work.push_back({&member.second, &list[i++].second});
        } else {
          // The sorted object is a std::map, whose nodes stay put as others are added, so these
          // addresses hold without reserving. The members' stored order is lost here.
          for (const auto& member : members) work.push_back({&member.second, &copies[member.first]});
        }
        break;
      }
      case From::value_t::string:
        *to = from->template get_ref<const std::string&>();
        break;
      case From::value_t::boolean:
        *to = from->template get<bool>();
        break;
      case From::value_t::number_integer:
        *to = from->template get<std::int64_t>();
        break;
      case From::value_t::number_unsigned:
        *to = from->template get<std::uint64_t>();
        break;
      case From::value_t::number_float:
        *to = from->template get<double>();
        break;
      case From::value_t::binary:
        *to = To::binary(from->get_binary());
        break;
      case From::value_t::null:
      case From::value_t::discarded:
        *to = nullptr;
        break;
    }
  }
  return out;
}

}  // namespace

ordered_json CopyValue(const ordered_json& value) { return CopyTree<ordered_json>(value); }
// The unnamed tag only selects the overload, since return types alone can't.
nlohmann::json CopyValue(const ordered_json& value, std::type_identity<nlohmann::json>) {
  return CopyTree<nlohmann::json>(value);
}
ordered_json CopyValue(const nlohmann::json& value) { return CopyTree<ordered_json>(value); }

core::Result<std::string> TryDump(const ordered_json& value, std::string_view indent) {
  std::string out;
  Writer writer(out, indent);
  writer.Value(value);
  if (writer.error()) return core::Fail(writer.error());
  return out;
}

std::string Dump(const ordered_json& value, std::string_view indent) {
  std::string out;
  Writer(out, indent).Value(value);
  return out;
}

}  // namespace vvz::json
