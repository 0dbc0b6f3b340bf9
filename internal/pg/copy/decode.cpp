/*
 * Decodes COPY text by first separating the raw line at tabs and only then undoing the escapes
 * inside each piece. Both single-field entry points test for the NULL mark, return early when
 * there is no backslash, and otherwise hand the position of the first one to the same decoding
 * loop. DecodeField borrows a pooled buffer for that loop and returns a copy, while
 * DecodeFieldView writes into the caller's string. The lookup tables and the pool are shared by
 * the whole process and are created on first use.
 */
#include "internal/pg/copy/decode.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vvz::pg::copy {
namespace {

// Cannot be mistaken for a digit's value, since the largest one stored is 15.
constexpr uint8_t kNotDigit = 255;

struct Tables {
  std::array<uint8_t, 256> octal{};
  std::array<uint8_t, 256> hex{};
  // Wider than a byte so that -1 stays distinct from all 256 byte values.
  std::array<int16_t, 256> simple{};  // -1: not a simple escape
  Tables() {
    octal.fill(kNotDigit);
    hex.fill(kNotDigit);
    simple.fill(-1);
    for (int c = '0'; c <= '7'; ++c) octal[c] = static_cast<uint8_t>(c - '0');
    for (int c = '0'; c <= '9'; ++c) hex[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) hex[c] = static_cast<uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) hex[c] = static_cast<uint8_t>(c - 'A' + 10);
    simple['\\'] = '\\';
    simple['b'] = 8;
    simple['f'] = 12;
    simple['n'] = 10;
    simple['r'] = 13;
    simple['t'] = 9;
    simple['v'] = 11;
  }
};

const Tables& T() {
  static const Tables tables;
  return tables;
}

// The byte an escape starting at s[0] (a backslash) stands for, and how
// many characters it takes.
std::pair<char, size_t> ReadByte(std::string_view s) {
  const Tables& t = T();
  // A backslash that ends the field has nothing to escape and stays as it is.
  if (s.size() == 1) return {'\\', 1};
  auto next = static_cast<unsigned char>(s[1]);
  if (t.simple[next] >= 0) return {static_cast<char>(t.simple[next]), 2};
  if (t.octal[next] != kNotDigit) {
    unsigned value = 0;
    size_t n = 0;
    // Takes at most three digits: in \1234 the value is 1*64 + 2*8 + 3 = 83, which is 'S', and the
    // 4 is left as ordinary text.
    while (n < 3 && 1 + n < s.size() && t.octal[static_cast<unsigned char>(s[1 + n])] != kNotDigit) {
      value = value * 8 + t.octal[static_cast<unsigned char>(s[1 + n])];
      ++n;
    }
    // Three octal digits can exceed a byte: \777 is 511, and the mask keeps 255.
    return {static_cast<char>(value & 0xFF), 1 + n};
  }
  if (next == 'x' && s.size() > 2 && t.hex[static_cast<unsigned char>(s[2])] != kNotDigit) {
    unsigned value = 0;
    size_t n = 0;
    while (n < 2 && 2 + n < s.size() && t.hex[static_cast<unsigned char>(s[2 + n])] != kNotDigit) {
      value = value * 16 + t.hex[static_cast<unsigned char>(s[2 + n])];
      ++n;
    }
    return {static_cast<char>(value), 2 + n};
  }
  // Only the backslash is consumed here, so the character after it is copied by the caller as
  // ordinary text: \q stays \q.
  return {'\\', 1};
}

// Requires first_backslash to be the index of the first backslash in field, and out must not be
// the storage field views, because it is cleared first. For a\tb with index 1 it appends a, pushes
// a tab, moves i to 3 and appends b.
void DecodeEscaped(std::string_view field, size_t first_backslash, std::string& out) {
  out.clear();
  size_t i = 0;
  size_t bs = first_backslash;
  while (bs != std::string_view::npos) {
    out.append(field.substr(i, bs - i));
    auto [byte, used] = ReadByte(field.substr(bs));
    out.push_back(byte);
    i = bs + used;
    // Searching from i skips the second backslash of a pair, so \\N becomes the two characters \N
    // and not a new escape.
    bs = field.find('\\', i);
  }
  out.append(field.substr(i));
}

// Growable buffers shared by every decoding task.
class BufferPool {
 public:
  // The buffer may still hold bytes from its last use; DecodeEscaped clears it.
  std::unique_ptr<std::string> Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<std::string>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<std::string> b) {
    if (b->capacity() > (1u << 20)) return;  // do not keep huge buffers
    std::lock_guard lock(mu_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_;
};

BufferPool& Pool() {
  static BufferPool* pool = new BufferPool();  // lives until exit; no destruction-order issues
  return *pool;
}

// Must see the raw field: after decoding, an escaped \\N would look the same as the NULL mark.
bool IsNull(std::string_view field) { return field.size() == 2 && field[0] == '\\' && field[1] == 'N'; }

}  // namespace

Field DecodeField(std::string_view field) {
  if (IsNull(field)) return std::nullopt;
  size_t bs = field.find('\\');
  if (bs == std::string_view::npos) return std::string(field);
  auto buf = Pool().Get();
  DecodeEscaped(field, bs, *buf);
  // The copy lets the buffer go back to the pool with its capacity.
  std::string result(*buf);
  Pool().Put(std::move(buf));
  return result;
}

std::optional<std::string_view> DecodeFieldView(std::string_view field, std::string& scratch) {
  if (IsNull(field)) return std::nullopt;
  size_t bs = field.find('\\');
  if (bs == std::string_view::npos) return field;
  DecodeEscaped(field, bs, scratch);
  return std::string_view(scratch);
}

std::vector<Field> ParseRow(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::vector<Field> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(DecodeField(line.substr(start, tab == std::string_view::npos ? tab : tab - start)));
    // Checked after the push, so an empty line gives one empty field and a trailing tab adds an
    // empty last field.
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

}  // namespace vvz::pg::copy
