#pragma once
// Widths of text as a terminal shows it, and the line wrapping of table
// cells.

#include <string>
#include <string_view>
#include <vector>

namespace vvz::printer {

// The number of terminal columns the text takes: wide (East Asian)
// characters count two, combining marks and terminal escape sequences
// none. Invalid UTF-8 bytes count one each.
int DisplayWidth(std::string_view text);

// The text split at its line breaks ("\n"); an empty text is one empty line.
std::vector<std::string> SplitLines(std::string_view text);

// Hard wrapping to at most `width` columns, applied to every line of the
// text that is wider than that (existing line breaks stay, narrower lines
// are kept as they are): the words of such a line, separated by single
// blanks, fill lines of at most `width` columns, and a word that does not
// fit is continued on the next line, broken where the line is full. A
// width of zero or less wraps nothing.
std::vector<std::string> WrapHard(std::string_view text, int width);

// The same, except that a word that does not fit on a line starts the next
// one; only words wider than a whole line are broken.
std::vector<std::string> WrapSoft(std::string_view text, int width);

// The text with blanks added on the right up to `width` columns.
std::string PadRight(std::string_view text, int width);
// The text centred in `width` columns (an odd blank goes to the right).
std::string Center(std::string_view text, int width);

}  // namespace vvz::printer
