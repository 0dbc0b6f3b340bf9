#pragma once
// Small operations the manager's parts share: version texts, placeholders
// of restore commands, the existence check and the settings-file syntax.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "internal/adapter/os/manager.h"
#include "internal/core/error.h"

namespace vvz::keeper::pgmanager {

// "17.5" gives 17 and 5, "17" 17 and 0, "17.5.1" 17 and 5; "17beta1" fails
// with "failed to parse major ...".
core::Result<std::pair<int, int>> ParseVersion(std::string_view text);
// The version in the line the server program prints for -V, such as
// "postgres (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)".
core::Result<std::pair<int, int>> ParseBinaryVersion(std::string_view text);
// "%%" becomes "%" and "%d" the data directory, in one pass; any other
// character after "%" keeps both, and a final "%" stays.
std::string expand(std::string_view command, std::string_view data_dir);
// Whether the path exists; an error other than non-existence is returned.
core::Result<bool> FileExists(adapter::os::Manager& osm, const std::string& path);

// The lines of a file split at line feeds, a carriage return before a line
// feed dropped; a line longer than 64 KiB fails with ErrLineTooLong.
inline const core::Error ErrLineTooLong = core::Sentinel("bufio.Scanner: token too long");
core::Result<std::vector<std::string>> ReadLines(adapter::os::Manager& osm, const std::string& path);

// Settings files of the high-availability extension: key = value per line,
// blanks around both dropped, empty lines and "#" comments skipped, lines
// without "=" ignored, the value split at the first "=" only, a later key
// winning; values keep their quotes.
std::map<std::string, std::string> ParseSettings(const std::vector<std::string>& lines);
// White space trimmed, every leading and trailing single quote removed,
// doubled single quotes made single.
std::string unquoteString(std::string_view text);

// Parameter names as the server's configuration-file syntax reads them:
// an identifier, optionally qualified by one "." and a second identifier.
bool IsValidParameterName(std::string_view name);
// Refuses what could change the file beyond one setting line: a name that
// is no identifier, a value holding a line break or a NUL byte.
core::Error CheckParameter(std::string_view name, std::string_view value);

}  // namespace vvz::keeper::pgmanager
