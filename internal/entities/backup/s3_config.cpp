/*
 * Turns S3 settings into file text and back. ReadS3Config loads the file, has ParseDotenv make a
 * key map of it and copies the keys it knows into an S3Config; WriteS3Config goes the other way
 * through FormConfigContent. A file that cannot be read or parsed gives an error with a hint on
 * how to generate it, while a bad number is reported with its key and without that hint.
 */
#include "internal/entities/backup/s3_config.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/core/format.h"
#include "internal/core/strings.h"

namespace vvz::entities::backup {
namespace {

// Lines are split at "\n", so trimming "\r" here is what lets files with CRLF line ends parse.
std::string_view TrimBlanks(std::string_view s) { return core::Trim(s, " \t\r"); }

core::Result<int64_t> ToInt(const std::string& key, const std::string& value) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // from_chars stops at the first character that does not fit, so "12x" parses as 12 with ptr at
  // the "x"; comparing ptr with the end refuses it. A number beyond int64_t fails through ec.
  if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) {
    return core::Fail(core::Errorf("cannot parse '{}' as int: strconv.ParseInt: parsing {}: invalid syntax", key,
                                   core::Quote(value)));
  }
  return v;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  // Works on the text alone, without looking at the disk: "a/./b/../c/" becomes "a/c/" and the
  // loop then drops the final "/". The size check keeps the root "/" whole.
  auto clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

}  // namespace

core::Result<std::string> S3Config::FormConfigContent() const {
  std::vector<std::string> lines = {
      fmt::format("s3_host={}", Host),         fmt::format("s3_port={}", Port),
      fmt::format("access_key={}", AccessKey), fmt::format("secret_key={}", SecretKey),
      fmt::format("s3_bucket={}", Bucket),
  };
  if (!Region.empty()) lines.push_back(fmt::format("s3_region={}", Region));
  if (!HTTPS.empty()) lines.push_back(fmt::format("s3_secure={}", HTTPS));
  lines.push_back(fmt::format("s3_buffer_size={}", BufferSize));
  lines.push_back(fmt::format("s3_retries={}", Retries));
  lines.push_back(fmt::format("s3_timeout={}", Timeout));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string S3Config::String() const {
  // An empty secret key prints as empty and not as stars, so a log shows whether one was set.
  return fmt::format(
      "s3_host={} s3_port={} access_key={} secret_key={} s3_bucket={} s3_region={} s3_secure={} s3_buffer_size={} "
      "s3_retries={} s3_timeout={}",
      Host, Port, AccessKey, SecretKey.empty() ? "" : "******", Bucket, Region, HTTPS, BufferSize, Retries, Timeout);
}

S3Options ToS3Options(const S3Config& c) {
  // Values are matched by position, so their order must follow the members of S3Options. HTTPS is
  // on for exactly "on"; an empty value or "ON" gives false.
  return S3Options{c.Host,      c.Port,       c.Region,  c.Bucket,  c.AccessKey,
                   c.SecretKey, c.HTTPS == "on", c.BufferSize, c.Retries, c.Timeout};
}

core::Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text) {
  std::map<std::string, std::string> out;
  int number = 0;
  size_t pos = 0;
  // Runs once more at pos == size for the part after the last "\n"; a last line without one sets
  // pos to size + 1, which ends the loop.
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    std::string_view line = TrimBlanks(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    ++number;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = TrimBlanks(line.substr(7));
    auto eq = line.find('=');
    // Refuses a line without "=" and one without a key, such as "=x"; an empty value, as in
    // "key=", is accepted.
    if (eq == std::string_view::npos || TrimBlanks(line.substr(0, eq)).empty()) {
      return core::Fail(core::Errorf("line {}: expected KEY=value", number));
    }
    std::string key(TrimBlanks(line.substr(0, eq)));
    std::string_view raw = TrimBlanks(line.substr(eq + 1));
    std::string value;
    if (!raw.empty() && (raw.front() == '\'' || raw.front() == '"')) {
      char q = raw.front();
      // In double quotes a quote after a backslash does not close the value: "a\"b" ends at its
      // third quote. Text after the closing quote is ignored.
      auto close = raw.find(q, 1);
      while (q == '"' && close != std::string_view::npos && raw[close - 1] == '\\') close = raw.find(q, close + 1);
      if (close == std::string_view::npos) return core::Fail(core::Errorf("line {}: unterminated quoted value", number));
      std::string_view inner = raw.substr(1, close - 1);
      if (q == '\'') {
        value = inner;
      } else {
        for (size_t i = 0; i < inner.size(); ++i) {
          // \n and \t become a line end and a tab, and another escaped character stands for
          // itself. A backslash at the very end is kept.
          if (inner[i] == '\\' && i + 1 < inner.size()) {
            char n = inner[++i];
            value += n == 'n' ? '\n' : n == 't' ? '\t' : n;
          } else {
            value += inner[i];
          }
        }
      }
    } else {
      // An unquoted value ends at a comment.
      auto hash = raw.find(" #");
      // The blank before "#" is required, so "a#b" stays whole while "a #b" gives "a". Without a
      // match, substr takes everything.
      value = TrimBlanks(raw.substr(0, hash));
    }
    // A key given twice keeps its last value.
    out[key] = value;
  }
  return out;
}

core::Result<S3Config> ReadS3Config(const std::string& path) {
  auto fail = [](const core::Error& err) {
    return core::Fail(
        core::Errorw(err, "failed to read s3 config: {}, you should generate it using korvanectl tidekeep init", err));
  };
  std::string clean = CleanPath(path);
  auto content = adapter::os::NewManager()->ReadFile(clean);
  if (!content) return fail(content.error());
  auto values = ParseDotenv(*content);
  if (!values) return fail(values.error());
  S3Config c;
  auto text = [&](const char* key, std::string& field) {
    // A missing key leaves the field at its default.
    if (auto it = values->find(key); it != values->end()) field = it->second;
  };
  text("s3_host", c.Host);
  text("s3_port", c.Port);
  text("access_key", c.AccessKey);
  text("secret_key", c.SecretKey);
  text("s3_bucket", c.Bucket);
  text("s3_region", c.Region);
  text("s3_secure", c.HTTPS);
  for (auto [key, field] : {std::pair{"s3_buffer_size", &c.BufferSize}, std::pair{"s3_retries", &c.Retries},
                            std::pair{"s3_timeout", &c.Timeout}}) {
    auto it = values->find(key);
    // An empty number counts as missing and stays 0, where ToInt would refuse it.
    if (it == values->end() || it->second.empty()) continue;
    auto v = ToInt(key, it->second);
    if (!v) return core::Fail(v.error());
    *field = *v;
  }
  return c;
}

core::Error WriteS3Config(adapter::os::Manager& fs, const std::string& path, const S3Config& config) {
  auto content = config.FormConfigContent();
  if (!content) return content.error();
  // The file may exist with a wider mode: tighten it before the secret
  // goes in.
  if (fs.Stat(path)) {
    // A failed change of mode returns here, before the key is written.
    if (auto err = fs.Chmod(path, 0600)) return err;
  }
  return fs.WriteFile(path, *content, 0600);
}

}  // namespace vvz::entities::backup
