#pragma once
// The calling thread's stack as text, for StackTrace.

#include <string>
#include <vector>

namespace vvz::logger::structured {

// One frame a line, innermost first, cut at limit bytes.
std::string CaptureStack(size_t limit);

// Splits at line feeds after removing carriage returns; trailing blanks,
// tabs and line feeds are stripped from each piece; the piece after a
// final line feed (empty) is kept.
std::vector<std::string> StackLines(const std::string& text);

}  // namespace vvz::logger::structured
