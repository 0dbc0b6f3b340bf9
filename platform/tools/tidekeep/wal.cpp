// Write-ahead log reading: page checks and block references of records.
#include "platform/tools/tidekeep/wal.h"

#include <cstring>

#include <fmt/format.h>

namespace vvz::tidekeep {
namespace {

// Reads PostgreSQL write-ahead log segments held in memory and collects the relation blocks their
// records touch. Feed walks a segment page by page, joins records that cross pages or segments in
// rec_, and hands complete ones to Record, which decodes their block headers into the caller's
// map. Because rec_ and need_ carry over between calls, segments have to be fed in order and
// without gaps. CheckSegment looks at page headers alone; the small helpers deal with segment
// numbers, file names and paths.
constexpr uint16_t kPageMagic = 0xD110;  // PostgreSQL 15
constexpr uint16_t kLongHeader = 0x0002;
constexpr uint16_t kFirstIsContRecord = 0x0001;
constexpr uint32_t kShortHeader = 24, kLongHeaderSize = 40, kRecordHeader = 24;
constexpr uint8_t kRmXlog = 0, kXlogSwitch = 0x40;  // resource manager and info of a segment switch

// Copies bytes, so off need not be aligned for T. There is no bounds check: the caller makes sure
// that off + sizeof(T) lies within d.
template <class T>
T At(std::string_view d, size_t off) {
  T v;
  std::memcpy(&v, d.data() + off, sizeof v);
  return v;
}

// Rounds up to a multiple of 8, where the next record starts: 132 becomes 136, and 136 stays.
uint64_t MaxAlign(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

}  // namespace

// With 16 MB segments per_id is 256, so segment 300 of timeline 1 gives 00000001, 00000001 and
// 0000002C joined. A seg_size of zero or above 4 GB would make a divisor zero.
std::string SegmentName(uint32_t tli, uint64_t segno, uint64_t seg_size) {
  const uint64_t per_id = 0x100000000ULL / seg_size;
  return fmt::format("{:08X}{:08X}{:08X}", tli, segno / per_id, segno % per_id);
}

uint64_t SegNo(Lsn lsn, uint64_t seg_size) { return lsn / seg_size; }

bool IsSegmentName(std::string_view name) {
  if (name.size() != 24) return false;
  for (char c : name)
    if (!isxdigit(static_cast<unsigned char>(c)) || islower(static_cast<unsigned char>(c))) return false;
  return true;
}

// A page is checked when it begins before upto, so 8193 covers two pages. The address comparison
// catches a page with the right magic that belongs to another WAL position.
core::Error CheckSegment(std::string_view data, uint64_t segno, uint64_t seg_size, uint64_t upto) {
  if (data.size() != seg_size)
    return core::Errorf("WAL segment has {} bytes, want {}", data.size(), seg_size);
  const uint64_t end = upto ? std::min<uint64_t>(upto, seg_size) : seg_size;
  for (uint64_t off = 0; off < end; off += 8192) {
    const uint16_t magic = At<uint16_t>(data, off);
    const uint64_t addr = At<uint64_t>(data, off + 8);
    if (magic != kPageMagic || addr != segno * seg_size + off)
      return core::Errorf("WAL segment page at offset {} is invalid", off);
  }
  return {};
}

core::Error BlockRefReader::Feed(std::string_view seg, uint64_t segno, BlockMap& map) {
  if (seg.size() != seg_size_) return core::Errorf("WAL segment has {} bytes, want {}", seg.size(), seg_size_);
  const Lsn base = segno * seg_size_;
  for (uint64_t page = 0; page < seg_size_ && !done_; page += 8192) {
    std::string_view p = seg.substr(page, 8192);
    const uint16_t magic = At<uint16_t>(p, 0), info = At<uint16_t>(p, 2);
    const uint64_t addr = At<uint64_t>(p, 8);
    const uint32_t rem = At<uint32_t>(p, 16);
    if (magic != kPageMagic || addr != base + page) {
      // The end of the WAL written so far.
      if (base + page >= upto_) done_ = true;
      else return core::Errorf("WAL ends at {} before {}", LsnText(base + page), LsnText(upto_));
      break;
    }
    uint64_t off = (info & kLongHeader) ? kLongHeaderSize : kShortHeader;
    if (!started_) {
      // Reading begins at a record boundary: skip a record's remainder.
      started_ = true;
      if (info & kFirstIsContRecord) off = MaxAlign(off + rem);
      rec_.clear();
      need_ = 0;
    } else if (info & kFirstIsContRecord) {
      // Still inside the remainder skipped at the start: it was longer than one page, so this
      // page's share is skipped too.
      if (need_ == 0 && rec_.empty()) {
        off = MaxAlign(off + rem);
      } else {
        // A 300-byte record at offset 8000 leaves 192 bytes in rec_ and rem is 108 here; after a
        // 24-byte header off becomes 132, then 136 for the next record.
        const uint64_t take = std::min<uint64_t>(rem, 8192 - off);
        rec_.append(p.data() + off, take);
        off += take;
        if (need_ == 0 && rec_.size() >= 4) need_ = At<uint32_t>(rec_, 0);
        if (need_ && rec_.size() >= need_) {
          if (auto err = Record(map)) return err;
          if (switched_) return EndOfSegment();
          off = MaxAlign(off);
        } else {
          continue;  // the record goes on on the next page
        }
      }
    } else if (!rec_.empty()) {
      return core::Errorf("WAL record at {} is cut off", LsnText(rec_lsn_));
    }
    while (off < 8192) {
      const Lsn lsn = base + page + off;
      // Only the start counts: a record that begins before upto_ is still read to its end, even on
      // later pages.
      if (lsn >= upto_) {
        done_ = true;
        break;
      }
      // A record's length may itself lie across the page end.
      if (off + 4 > 8192) {
        rec_lsn_ = lsn;
        rec_.assign(p.data() + off, 8192 - off);
        need_ = 0;
        break;
      }
      const uint32_t tot = At<uint32_t>(p, off);
      if (tot == 0)  // nothing written here, yet before upto: WAL is missing
        return core::Errorf("WAL ends at {} before {}", LsnText(lsn), LsnText(upto_));
      if (tot < kRecordHeader) return core::Errorf("invalid WAL record length {} at {}", tot, LsnText(lsn));
      rec_lsn_ = lsn;
      if (off + tot <= 8192) {
        rec_.assign(p.data() + off, tot);
        need_ = tot;
        if (auto err = Record(map)) return err;
        if (switched_) return EndOfSegment();
        off = MaxAlign(off + tot);
      } else {
        rec_.assign(p.data() + off, 8192 - off);
        need_ = tot;
        break;
      }
    }
  }
  return {};
}

// Feed returns straight through here, so the remaining pages are never parsed as records.
core::Error BlockRefReader::EndOfSegment() {
  // The rest of the segment after a switch record is padding; the next
  // record starts on the next segment's first page.
  switched_ = false;
  rec_.clear();
  need_ = 0;
  return {};
}

// Walks the headers behind the fixed record header. Blocks found before a decoding error stay in
// map.
core::Error BlockRefReader::Record(BlockMap& map) {
  std::string_view r(rec_.data(), need_);
  rec_.clear();
  need_ = 0;
  if (r.size() < kRecordHeader) return core::Errorf("WAL record at {} is too short", LsnText(rec_lsn_));
  const uint8_t info = static_cast<uint8_t>(r[16]), rmid = static_cast<uint8_t>(r[17]);
  if (rmid == kRmXlog && (info & 0xF0) == kXlogSwitch) switched_ = true;
  size_t pos = kRecordHeader;
  uint64_t remaining = r.size() - kRecordHeader, datatotal = 0;
  RelFork last;
  bool have_last = false;
  auto need = [&](size_t n) { return pos + n <= r.size(); };
  auto bad = [&]() { return core::Errorf("WAL record at {} cannot be decoded", LsnText(rec_lsn_)); };
  // Headers come first and the data they announce follows, so the walk ends when only data is
  // left. A 144-byte record with one 20-byte block header and 100 data bytes starts with remaining
  // 120, then has 100 against datatotal 100.
  while (remaining > datatotal) {
    if (!need(1)) return bad();
    const uint8_t id = static_cast<uint8_t>(r[pos]);
    pos += 1;
    // The main data header is the last one, so no block reference can follow it.
    if (id == 255) {  // main data, short
      if (!need(1)) return bad();
      pos += 1;
      break;
    }
    if (id == 254) {  // main data, long
      if (!need(4)) return bad();
      pos += 4;
      break;
    }
    if (id == 253) {  // replication origin
      pos += 2;
    } else if (id == 252) {  // top-level transaction id
      pos += 4;
    } else if (id <= 32) {
      if (!need(3)) return bad();
      const uint8_t flags = static_cast<uint8_t>(r[pos]);
      const uint16_t data_len = At<uint16_t>(r, pos + 1);
      pos += 3;
      datatotal += data_len;
      if (flags & 0x10) {  // image
        if (!need(5)) return bad();
        const uint16_t img_len = At<uint16_t>(r, pos);
        const uint8_t bimg_info = static_cast<uint8_t>(r[pos + 4]);
        pos += 5;
        if ((bimg_info & 0x01) && (bimg_info & (0x04 | 0x08 | 0x10))) pos += 2;
        datatotal += img_len;
      }
      RelFork rf;
      // With this bit set the header omits the relation and means that of the previous reference,
      // which must exist.
      if (!(flags & 0x80)) {
        if (!need(12)) return bad();
        rf.spc = At<uint32_t>(r, pos);
        rf.db = At<uint32_t>(r, pos + 4);
        rf.rel = At<uint32_t>(r, pos + 8);
        pos += 12;
      } else {
        if (!have_last) return bad();
        rf = last;
      }
      // Set after the copy from last, so a reused relation can still name a different fork.
      rf.fork = flags & 0x0F;
      if (!need(4)) return bad();
      const uint32_t blk = At<uint32_t>(r, pos);
      pos += 4;
      last = rf;
      have_last = true;
      map[rf].insert(blk);
    } else {
      return bad();
    }
    // Catches the skips above that were not checked beforehand; otherwise the unsigned subtraction
    // below would wrap around.
    if (pos > r.size()) return bad();
    remaining = r.size() - pos;
  }
  return {};
}

// Relation 16384 of database 5 in tablespace 1663, fork 1, segment 2 gives base/5/16384_fsm.2.
// Segment 0 has no number, and the global directory ignores rf.db.
std::string RelSegmentPath(const RelFork& rf, uint32_t segment, const std::string& version_dir) {
  static const char* kForks[] = {"", "_fsm", "_vm", "_init"};
  std::string name = std::to_string(rf.rel) + (rf.fork < 4 ? kForks[rf.fork] : "");
  if (segment) name += "." + std::to_string(segment);
  if (rf.spc == 1664) return "global/" + name;
  if (rf.spc == 1663) return "base/" + std::to_string(rf.db) + "/" + name;
  return "pg_tblspc/" + std::to_string(rf.spc) + "/" + version_dir + "/" + std::to_string(rf.db) + "/" + name;
}

}  // namespace vvz::tidekeep
