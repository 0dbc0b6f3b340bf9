/*
 * Writes to standard output, colours text and asks yes/no questions. Colour codes go through
 * Paint, which tests standard output on each call, so an error in the prompt is coloured by that
 * test even when it goes to another stream. Write and LineUp use the file descriptor directly and
 * bypass the buffer of std::cout, so text still held there must be flushed first to keep the
 * order.
 */
#include "internal/terminal/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>

#include <fmt/format.h>

namespace vvz::terminal {

bool IsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

namespace {
std::string Paint(std::string_view code, std::string_view text) {
  if (!IsTerminal()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[m", code, text);
}
}  // namespace

std::string ColorRed(std::string_view text) { return Paint("31", text); }
std::string ColorGreen(std::string_view text) { return Paint("32", text); }
std::string SimbolOK() { return ColorGreen("✓"); }
std::string SimbolError() { return ColorRed("✗"); }

void Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      // A signal that arrives before a byte is written is no failure, so the same text is tried
      // again; other errors drop the rest silently.
      if (errno == EINTR) continue;
      return;
    }
    // write may take only a part: after 3 of 10 bytes the loop goes on with the remaining 7.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void LineUp(int n) { Write(fmt::format("\x1b[{}A\r", n)); }

core::Result<bool> PromtYesNo(std::string_view question, std::istream& in, std::ostream& out) {
  for (;;) {
    out << question << " [y/N]: " << std::flush;
    std::string word;
    // Extraction skips blanks and newlines, so an empty line is not an answer and does not repeat
    // the question.
    if (!(in >> word)) return core::Fail(core::New("EOF"));
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (word == "y" || word == "yes") return true;
    if (word == "n" || word == "no") return false;
    out << ColorRed("Invalid answer!") << "\n" << std::flush;
  }
}

core::Result<bool> PromtYesNo(std::string_view question) { return PromtYesNo(question, std::cin, std::cout); }

}  // namespace vvz::terminal
