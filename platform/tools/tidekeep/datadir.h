#pragma once
// What a backup takes of a data directory, and how relation files are
// named.

#include <optional>
#include <string>
#include <vector>

#include "platform/tools/tidekeep/fs.h"
#include "platform/tools/tidekeep/wal.h"

namespace vvz::tidekeep {

// A relation segment file: its fork and the first block it holds.
struct RelFile {
  RelFork fork;
  uint32_t segment = 0;
  // Pages of this fork carry the WAL position of their last change and
  // every change is WAL-logged (the free-space map's are not).
  bool page_tracked() const { return fork.fork != 1; }
};
std::optional<RelFile> ParseRelFile(const std::string& path);

// Every entry of the data directory that a backup keeps, with tablespaces
// followed below pg_tblspc/<oid>; paths relative to the data directory.
core::Result<std::vector<Entry>> ListDataDir(Fs& fs, const std::string& pgdata);

// True for what a backup leaves out (runtime files, temporary files, the
// contents of runtime directories, unlogged relations' data).
bool Excluded(const std::string& path);

}  // namespace vvz::tidekeep
