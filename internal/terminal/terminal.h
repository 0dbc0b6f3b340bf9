#pragma once
// The terminal seen through standard output: whether it is one, colours
// that appear only on a terminal, cursor movement and a yes/no question.

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vvz::terminal {

// True when standard output is a terminal.
bool IsTerminal();

// The text in red / green on a terminal, unchanged otherwise.
std::string ColorRed(std::string_view text);
std::string ColorGreen(std::string_view text);
// A green check mark and a red cross.
std::string SimbolOK();
std::string SimbolError();

// Writes text to standard output as it stands (unbuffered).
void Write(std::string_view text);
// Moves the cursor up n lines, to the start of the line.
void LineUp(int n);

// Asks "<question> [y/N]: " on standard output and reads a word from
// standard input until it is y, yes, n or no (any case, blanks trimmed).
// End of input gives false and an error.
core::Result<bool> PromtYesNo(std::string_view question);
// The same on given streams (the colour still follows standard output).
core::Result<bool> PromtYesNo(std::string_view question, std::istream& in, std::ostream& out);

}  // namespace vvz::terminal
