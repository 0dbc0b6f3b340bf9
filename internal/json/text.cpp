#include "internal/json/text.h"

#include <charconv>
#include <cmath>

namespace vvz::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there does not start one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  unsigned char b = at(i);
  if (b >= 0xc2 && b <= 0xdf) return cont(i + 1) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    unsigned char lo = b == 0xe0 ? 0xa0 : 0x80, hi = b == 0xed ? 0x9f : 0xbf;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    unsigned char lo = b == 0xf0 ? 0x90 : 0x80, hi = b == 0xf4 ? 0x8f : 0xbf;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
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
    std::size_t n = Utf8Length(s, i);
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
  char buf[64];
  double a = std::fabs(f);
  auto format = a != 0 && (a < 1e-6 || a >= 1e21) ? std::chars_format::scientific : std::chars_format::fixed;
  auto end = std::to_chars(buf, buf + sizeof buf, f, format).ptr;
  std::size_t n = static_cast<std::size_t>(end - buf);
  // 1e-07 becomes 1e-7.
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <class I>
void WriteInteger(std::string& out, I v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

class Writer {
 public:
  Writer(std::string& out, std::string_view indent) : out_(out), indent_(indent) {}

  void Value(const ordered_json& v, int depth) {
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
        Array(v.get_ref<const ordered_json::array_t&>(), depth);
        break;
      case ordered_json::value_t::object:
        Object(v.get_ref<const ordered_json::object_t&>(), depth);
        break;
    }
  }

  const core::Error& error() const { return error_; }

 private:
  void Float(double f) {
    if (std::isfinite(f)) {
      WriteFloat(out_, f);
      return;
    }
    if (!error_) error_ = core::Errorf("json: unsupported value: {}", std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf");
    out_ += "null";
  }

  void Array(const ordered_json::array_t& items, int depth) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      NewLine(depth + 1);
      Value(item, depth + 1);
    }
    NewLine(depth);
    out_ += ']';
  }

  void Object(const ordered_json::object_t& members, int depth) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out_ += ',';
      first = false;
      NewLine(depth + 1);
      WriteString(out_, key);
      out_ += indent_.empty() ? ":" : ": ";
      Value(value, depth + 1);
    }
    NewLine(depth);
    out_ += '}';
  }

  void NewLine(int depth) {
    if (indent_.empty()) return;
    out_ += '\n';
    for (int i = 0; i < depth; ++i) out_ += indent_;
  }

  std::string& out_;
  std::string_view indent_;
  core::Error error_;
};

}  // namespace

core::Result<std::string> TryDump(const ordered_json& value, std::string_view indent) {
  std::string out;
  Writer writer(out, indent);
  writer.Value(value, 0);
  if (writer.error()) return core::Fail(writer.error());
  return out;
}

std::string Dump(const ordered_json& value, std::string_view indent) {
  std::string out;
  Writer(out, indent).Value(value, 0);
  return out;
}

}  // namespace vvz::json
