#pragma once
// Write-ahead log: segment names, the check of a segment's pages, and the
// blocks that the records of a stretch of WAL touch.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/tools/tidekeep/catalog.h"

namespace vvz::tidekeep {

std::string SegmentName(uint32_t tli, uint64_t segno, uint64_t seg_size);
uint64_t SegNo(Lsn lsn, uint64_t seg_size);
// True for a WAL segment's file name (24 hex digits).
bool IsSegmentName(std::string_view name);

// Checks that data is a segment of timeline tli (or one it descends from:
// any timeline when tli is 0) at segno: every page up to upto (bytes into
// the segment; all when 0) has the WAL page magic and its own address.
core::Error CheckSegment(std::string_view data, uint64_t segno, uint64_t seg_size, uint64_t upto);

// The blocks of one relation fork: (tablespace, database, relation, fork).
struct RelFork {
  uint32_t spc = 0, db = 0, rel = 0;
  uint8_t fork = 0;
  auto operator<=>(const RelFork&) const = default;
};
using BlockMap = std::map<RelFork, std::set<uint32_t>>;

// Adds to map the block references of the records in data, a run of whole
// segments starting at the segment that holds from; records that start at
// or after upto are not read. Returns the position where reading stopped.
class BlockRefReader {
 public:
  BlockRefReader(Lsn from, Lsn upto, uint64_t seg_size) : from_(from), upto_(upto), seg_size_(seg_size) {}
  // Feeds the next segment; done() turns true once upto is reached.
  core::Error Feed(std::string_view segment, uint64_t segno, BlockMap& map);
  bool done() const { return done_; }

 private:
  core::Error Record(BlockMap& map);
  core::Error EndOfSegment();
  Lsn from_, upto_;
  uint64_t seg_size_;
  bool started_ = false, done_ = false, switched_ = false;
  std::string rec_;     // the record being assembled
  uint32_t need_ = 0;   // its total length once known
  Lsn rec_lsn_ = 0;
};

// Path below the data directory of a relation fork's segment file.
std::string RelSegmentPath(const RelFork& rf, uint32_t segment, const std::string& tablespace_version_dir);

inline constexpr uint32_t kBlockSize = 8192;
inline constexpr uint32_t kRelSegBlocks = 131072;  // 1 GB segments

}  // namespace vvz::tidekeep
