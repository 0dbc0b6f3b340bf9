/*
 * Renders one log entry as one string, either tab-separated for a console or as a JSON object.
 * Both encoders write the fixed parts first and then the fields in their given order, passing each
 * value through AppendValue, where the style decides how durations and times look. Strings share
 * one escaping routine. The entry only points at its message and fields, so the caller keeps both
 * alive during the call.
 */
#include "internal/logger/structured/encoder.h"

#include <cmath>

#include "internal/core/float_text.h"
#include "internal/core/utf8.h"

namespace vvz::logger::structured {
namespace {

// Finite floats in plain decimal notation, the others as quoted text.
std::string FormatFloat(double v) {
  std::string text = core::FormatFloat(v, 'f');
  // JSON has no number form for infinity or NaN, so these must be strings for the line to parse.
  return std::isfinite(v) ? text : '"' + text + '"';
}

enum class Style { Text, JSON };

void AppendValue(std::string& out, const FieldValue& value, Style style) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) out += "null";
        else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) out += fmt::format("{}", v);
        else if constexpr (std::is_same_v<T, double>) out += FormatFloat(v);
        else if constexpr (std::is_same_v<T, std::string>) AppendJSONString(out, v);
        else if constexpr (std::is_same_v<T, core::Duration>) {
          // A duration is readable text on the console but a plain number of seconds in JSON, so
          // 1.5 seconds is the number 1.5 there.
          if (style == Style::Text) AppendJSONString(out, v.String());
          else out += FormatFloat(v.Seconds());
        } else if constexpr (std::is_same_v<T, core::Time>) {
          AppendJSONString(out, style == Style::Text ? ISO8601Millis(v) : v.RFC3339());
        } else if constexpr (std::is_same_v<T, Raw>) out += v.json.empty() ? std::string("null") : v.json;
      },
      value);
}

}  // namespace

std::string_view LevelLabel(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Fatal: return "FATAL";
  }
  return "UNKNOWN";
}

int LevelColor(Level level) {
  switch (level) {
    case Level::Debug: return 35;
    case Level::Info: return 34;
    case Level::Warn: return 33;
    case Level::Error:
    case Level::Fatal: return 31;
  }
  return 31;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A zero length marks bytes that do not decode: one byte is replaced by the escape and
      // skipped, and decoding resumes at the next. Valid sequences are copied whole, unescaped.
      size_t n = core::DecodeRune(s, i);
      if (n == 0) {
        out += "\\ufffd";
        i++;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
}

std::string ISO8601Millis(const core::Time& t) {
  auto f = t.Fields();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", f.year, f.month, f.day, f.hour,
                                f.minute, f.second, t.Nanosecond() / 1000000);
  int32_t off = t.Offset();
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive, so that division and remainder work on
  // the magnitude: -12600 seconds gives -, 03 and 30, hence -0330.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string EncodeText(const Entry& entry, bool colored) {
  std::string out = ISO8601Millis(entry.time);
  out += '\t';
  if (colored) {
    // The closing reset sequence limits the colour to the label; a warning is wrapped in code 33.
    out += fmt::format("\x1b[{}m{}\x1b[0m", LevelColor(entry.level), LevelLabel(entry.level));
  } else {
    out += LevelLabel(entry.level);
  }
  out += '\t';
  out += entry.message;
  // Without fields the line ends after the message, with no empty braces.
  if (entry.fields && !entry.fields->empty()) {
    out += "\t{";
    bool first = true;
    for (const auto& f : *entry.fields) {
      if (!first) out += ", ";
      first = false;
      AppendJSONString(out, f.key);
      out += ": ";
      AppendValue(out, f.value, Style::Text);
    }
    out += '}';
  }
  out += '\n';
  return out;
}

std::string EncodeJSON(const Entry& entry) {
  std::string out = "{\"level\":\"";
  out += LevelLabel(entry.level);
  out += "\",\"time\":";
  AppendJSONString(out, entry.time.RFC3339());
  out += ",\"message\":";
  AppendJSONString(out, entry.message);
  if (entry.fields) {
    for (const auto& f : *entry.fields) {
      out += ',';
      AppendJSONString(out, f.key);
      out += ':';
      AppendValue(out, f.value, Style::JSON);
    }
  }
  out += "}\n";
  return out;
}

}  // namespace vvz::logger::structured
