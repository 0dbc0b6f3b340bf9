/*
 * Converts between the server's text form of a value and C++ types. The Decode functions each
 * reject NULL first, then parse the text or return an error. SplitArray cuts an array literal into
 * element texts, with nullopt for NULL, and leaves their decoding to the caller. The Arg
 * constructor goes the other way and writes a string list as an array literal that SplitArray can
 * read.
 */
#include "internal/pg/connect/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/core/format.h"

namespace vvz::pg::connect {
namespace detail {
namespace {

constexpr uint32_t kByteaOID = 17;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

core::Error NullInto(std::string_view type) { return core::Errorf("cannot scan NULL into {}", type); }

core::Error DecodeString(const DBValue& v, std::string& out) {
  if (v.null) return NullInto("string");
  // Only a value typed as bytea is unescaped; the same text under another type stays as it is.
  // Each pair of hex digits makes one byte: "\x4869" gives 4*16+8 = 72 and 6*16+9 = 105, which is
  // "Hi".
  if (v.type == kByteaOID && v.text.starts_with("\\x")) {
    std::string bytes;
    bytes.reserve((v.text.size() - 2) / 2);
    for (size_t i = 2; i + 1 < v.text.size(); i += 2) {
      int hi = HexDigit(v.text[i]), lo = HexDigit(v.text[i + 1]);
      if (hi < 0 || lo < 0) return core::New("invalid bytea text");
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    out = std::move(bytes);
    return {};
  }
  out.assign(v.text);
  return {};
}

core::Error DecodeBool(const DBValue& v, bool& out) {
  if (v.null) return NullInto("bool");
  if (v.text == "t" || v.text == "true") {
    out = true;
  } else if (v.text == "f" || v.text == "false") {
    out = false;
  } else {
    return core::Errorf("cannot decode {} as bool", core::Quote(v.text));
  }
  return {};
}

core::Error DecodeInt(const DBValue& v, int64_t& out) {
  if (v.null) return NullInto("integer");
  auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  // from_chars stops at the first character that does not fit, so the end check turns down "12a";
  // a value beyond 64 bits is reported in r.ec.
  if (r.ec != std::errc() || r.ptr != v.text.data() + v.text.size()) {
    return core::Errorf("cannot decode {} as integer", core::Quote(v.text));
  }
  return {};
}

core::Error DecodeUint(const DBValue& v, uint64_t& out) {
  if (v.null) return NullInto("unsigned integer");
  // For an unsigned type from_chars takes no minus sign, so "-1" is an error and does not wrap to
  // a large number.
  auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (r.ec != std::errc() || r.ptr != v.text.data() + v.text.size()) {
    return core::Errorf("cannot decode {} as unsigned integer", core::Quote(v.text));
  }
  return {};
}

core::Error DecodeDouble(const DBValue& v, double& out) {
  if (v.null) return NullInto("float");
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string text(v.text);
  if (text == "NaN") { out = std::nan(""); return {}; }
  if (text == "Infinity") { out = HUGE_VAL; return {}; }
  if (text == "-Infinity") { out = -HUGE_VAL; return {}; }
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  // For empty text, end equals the start and the size is 0, so the first test finds nothing wrong
  // and empty() has to catch it.
  if (end != text.c_str() + text.size() || text.empty()) {
    return core::Errorf("cannot decode {} as float", core::Quote(v.text));
  }
  return {};
}

core::Error DecodeTime(const DBValue& v, core::Time& out) {
  if (v.null) return NullInto("time");
  // "2026-01-02 03:04:05.123+00" or "...+05:30" -> RFC 3339.
  std::string t(v.text);
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  auto sign = t.find_last_of("+-");
  // The date's own hyphens sit at indexes 4 and 7, so a sign counts as an offset only beyond index
  // 10. "+00" becomes "+00:00", "+05:30" stays, and "+05:30:15" loses its last three characters.
  if (sign != std::string::npos && sign > 10) {
    std::string off = t.substr(sign + 1);
    if (off.size() == 2) t += ":00";
    else if (off.size() == 8) t = t.substr(0, t.size() - 3);  // seconds in the offset are dropped
  } else if (t.size() > 10 && t.find('T') != std::string::npos) {
    // A timestamp without an offset is read as UTC.
    t += "Z";
  }
  auto parsed = core::Time::ParseRFC3339(t);
  if (!parsed) return core::Errorw(parsed.error(), "cannot decode {} as time: {}", core::Quote(v.text), parsed.error());
  out = *parsed;
  return {};
}

core::Result<std::vector<std::optional<std::string>>> SplitArray(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    return core::Fail(core::Errorf("cannot decode {} as array", core::Quote(text)));
  }
  std::vector<std::optional<std::string>> out;
  std::string_view body = text.substr(1, text.size() - 2);
  if (body.empty()) return out;
  size_t i = 0;
  while (i <= body.size()) {
    std::string item;
    bool quoted = false;
    if (i < body.size() && body[i] == '"') {
      quoted = true;
      ++i;
      while (i < body.size() && body[i] != '"') {
        // Steps over the backslash so that the next character is taken literally, even a quote
        // that would otherwise end the item.
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        item.push_back(body[i++]);
      }
      if (i >= body.size()) return core::Fail(core::Errorf("cannot decode {} as array", core::Quote(text)));
      ++i;  // closing quote
    } else {
      while (i < body.size() && body[i] != ',') {
        if (body[i] == '{') return core::Fail(core::New("multi-dimensional arrays are not supported"));
        item.push_back(body[i++]);
      }
    }
    // Quoting decides: a bare NULL is a null element, "NULL" in quotes is text.
    if (!quoted && item == "NULL") out.emplace_back(std::nullopt);
    else out.emplace_back(std::move(item));
    if (i >= body.size()) break;
    if (body[i] != ',') return core::Fail(core::Errorf("cannot decode {} as array", core::Quote(text)));
    ++i;
  }
  return out;
}

}  // namespace detail

// Every item is quoted, so commas, braces, empty strings and the word NULL survive as text; only
// quotes and backslashes need escaping. An empty list gives "{}".
Arg::Arg(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  text_ = std::move(out);
}

}  // namespace vvz::pg::connect
