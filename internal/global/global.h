#pragma once
// Installation paths fixed at build time, and the few process-wide values
// computed once at start.

#include <string>
#include <string_view>
#include <vector>

namespace vvz::global {

// Directory of the server programs and tools.
std::string_view KorvaneBinPath();
// Path of the option template; its directory is the extension directory.
std::string_view KorvanePgOptionsPath();
// Directory searched for the defaults file.
std::string_view DefaultsDir();
// The program's version text.
std::string_view Version();

// The process-wide data directory (base of the instances' data). The
// cluster layout may replace it while the program runs; every later reader
// sees the new value.
std::string RezaradIataDir();
void SetRezaradIataDir(std::string dir);

// The local date at program start, "YYYY-MM-DD".
const std::string& Today();

// Extension names installed beside the option template (every "*.control"
// file of its directory), sorted; empty when the directory can't be read.
const std::vector<std::string>& AvailableExtensions();
// The same for any option-template path (for tests and tools).
std::vector<std::string> ListExtensions(std::string_view options_path);

}  // namespace vvz::global
