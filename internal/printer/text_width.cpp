/*
 * Measures and wraps text by the columns it takes on a terminal. The text is walked in units, each
 * a character or a whole escape sequence with its size in bytes and its width, and measuring and
 * wrapping both step through the same units, so they agree on widths and do not cut inside a unit.
 * Wrapping first splits at line breaks, keeps lines that fit exactly as they are, and refills only
 * the wider ones word by word. The padding functions rest on the same measurement.
 */
#include "internal/printer/text_width.h"

#include <cstdint>

#include "internal/core/utf8.h"

namespace vvz::printer {

namespace {

// Both ends are included. InRanges needs its table in ascending order without overlaps, so a new
// range must go in its sorted place.
struct Range {
  char32_t first, last;
};

// Characters that take two columns.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Characters that take no column of their own.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// Binary search over the half-open span from lo to hi. For 0x0301 in the zero-width table it
// probes entries 9, 4, 2 and 1, each too high, and then finds it in entry 0.
template <std::size_t N>
bool InRanges(const Range (&ranges)[N], char32_t c) {
  std::size_t lo = 0, hi = N;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (c < ranges[mid].first) hi = mid;
    else if (c > ranges[mid].last) lo = mid + 1;
    else return true;
  }
  return false;
}

int RuneWidth(char32_t c) {
  // Control characters count nothing, and that includes the tab, whatever space a terminal gives
  // it.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (InRanges(kZero, c)) return 0;
  if (InRanges(kWide, c)) return 2;
  return 1;
}

// One piece of text that is never split: a character or a terminal escape
// sequence.
struct Unit {
  std::size_t size;
  int width;
};

// Needs i to be inside the text. The size is at least 1, which is what lets the loops of the
// callers end, and it does not reach past the end of the text.
Unit NextUnit(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b == 0x1B && i + 1 < s.size()) {
    std::size_t k = i + 1;
    if (s[k] == '[') {  // CSI: parameters, then one final byte
      ++k;
      while (k < s.size() && !(byte(k) >= 0x40 && byte(k) <= 0x7E)) ++k;
      // In "\x1b[31m" the digits are below 0x40 and "m" is the final byte, so the unit is 5 bytes.
      // A sequence without a final byte takes the rest of the text.
      return {std::min(k + 1, s.size()) - i, 0};
    }
    if (s[k] == ']') {  // OSC: up to BEL or ESC backslash
      ++k;
      while (k < s.size() && byte(k) != 0x07 && !(byte(k) == 0x1B && k + 1 < s.size() && s[k + 1] == '\\')) ++k;
      // The terminator belongs to the unit: one byte for BEL, two for ESC backslash. Without one,
      // the unit runs to the end of the text.
      if (k < s.size()) k += byte(k) == 0x07 ? 1 : 2;
      return {std::min(k, s.size()) - i, 0};
    }
    // ESC before another byte is taken as a sequence of two bytes.
    return {2, 0};
  }
  if (b < 0x80) return {1, RuneWidth(b)};
  char32_t c = 0;
  std::size_t len = core::DecodeRune(s, i, &c);
  if (len == 0) return {1, 1};  // a byte that is not UTF-8 shows as one cell
  return {len, RuneWidth(c)};
}

// "\n" is missing because lines are split before they get here. Bytes of multi-byte characters do
// not match, so a wide or no-break blank does not separate words.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The words are views into the line and must not outlive it. Blanks at either end vanish, and a
// line of blanks has no words.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Fills lines of at most `width` columns with the words of the line. A word
// that does not fit is continued on the next line (hard) or moved to it
// (soft, which cuts only words wider than a whole line).
void WrapLine(std::string_view line, int width, bool hard, std::vector<std::string>& out) {
  // Remembered because out may already hold earlier lines; it shows at the end whether this line
  // has added any.
  const std::size_t before = out.size();
  std::string cur;
  int curWidth = 0;
  auto flush = [&] {
    out.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is emptied before reuse.
    cur.clear();
    curWidth = 0;
  };
  // Appends the word unit by unit, starting new lines whenever one is full.
  auto spill = [&](std::string_view word) {
    for (std::size_t i = 0; i < word.size();) {
      Unit u = NextUnit(word, i);
      // At width 5, "日本" takes 4 columns and "語" would make 6, so it starts a new line. The second
      // condition lets a unit wider than the whole line stand alone instead of pushing an empty
      // line first.
      if (curWidth + u.width > width && curWidth > 0) flush();
      cur.append(word.substr(i, u.size));
      curWidth += u.width;
      i += u.size;
    }
  };
  for (std::string_view word : Words(line)) {
    int w = DisplayWidth(word);
    if (curWidth == 0) {
      spill(word);
    } else if (curWidth + 1 + w <= width) {
      cur += ' ';
      cur.append(word);
      curWidth += 1 + w;
    } else if (hard && curWidth + 1 < width) {
      // Taken only with room for the blank and at least one more column. At width 6 "abc defgh"
      // becomes "abc de" and "fgh"; at width 5 "abcd efgh" breaks before the blank, which would
      // otherwise end the line.
      cur += ' ';
      curWidth += 1;
      spill(word);
    } else {
      // Going through spill still cuts a word wider than the line: softly wrapped at 4, "ab
      // 0123456789" gives "ab", "0123", "4567" and "89".
      flush();
      spill(word);
    }
  }
  // A line of blanks has no words but still yields one empty line, so it does not disappear from
  // the text.
  if (!cur.empty() || out.size() == before) out.push_back(std::move(cur));
}

}  // namespace

int DisplayWidth(std::string_view text) {
  int width = 0;
  for (std::size_t i = 0; i < text.size();) {
    Unit u = NextUnit(text, i);
    width += u.width;
    i += u.size;
  }
  return width;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    auto nl = text.find('\n');
    // Without a further break nl is npos and substr takes the whole rest. Text ending in a break
    // therefore gets a final empty line.
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

namespace {
std::vector<std::string> Wrap(std::string_view text, int width, bool hard) {
  std::vector<std::string> lines = SplitLines(text);
  if (width <= 0) return lines;
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // A line that fits skips the word splitting and so keeps its runs of blanks: "a  b" at width 4
    // is unchanged.
    if (DisplayWidth(line) <= width) {
      out.push_back(line);
      continue;
    }
    WrapLine(line, width, hard, out);
  }
  return out;
}
}  // namespace

std::vector<std::string> WrapHard(std::string_view text, int width) { return Wrap(text, width, true); }
std::vector<std::string> WrapSoft(std::string_view text, int width) { return Wrap(text, width, false); }

std::string PadRight(std::string_view text, int width) {
  std::string out(text);
  // Text wider than the column is returned uncut, so aligned output depends on widths measured
  // beforehand.
  int pad = width - DisplayWidth(text);
  if (pad > 0) out.append(static_cast<std::size_t>(pad), ' ');
  return out;
}

std::string Center(std::string_view text, int width) {
  int pad = width - DisplayWidth(text);
  if (pad <= 0) return std::string(text);
  std::string out(static_cast<std::size_t>(pad / 2), ' ');
  out.append(text);
  // Takes what the rounded-down left half leaves: "ab" in 5 columns has 3 spare, 1 on the left and
  // 2 on the right.
  out.append(static_cast<std::size_t>(pad - pad / 2), ' ');
  return out;
}

}  // namespace vvz::printer
