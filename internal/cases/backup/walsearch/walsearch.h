#pragma once
// The search for the cluster-wide syncpoint closest to a target time in the
// WAL a backup repository archived for one replication group. Each
// syncpoint leaves one marker line in the WAL dump of every group:
//
//   ... lsn: 0/3000F28, ... KORVANE_SYNCPOINT csn 17 ts: 2026-12-18 00:10:00.123456 UTC, 1 0/3000EE0, 2 0/2FFF100
//
// The segments are read one at a time with the server's WAL dump, the one
// modified closest to the target time first; the first segment that holds
// a syncpoint gives the result. With the backup's control file the search
// keeps to the WAL written after the backup.
//
//   auto dump = pgwaldump::NewCommand(exec::NewFactory());
//   auto s = NewSyncPointSearcher(*dump, "/backups", "shard-1");
//   (*s)->WithBackupControl(control).WithWalLimit(10);
//   auto sp = (*s)->SearchClosestSyncPoint(ctx, target);

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/logger/logger.h"

namespace vvz::cases::backup::walsearch {

inline const core::Error ErrNoSyncPoints = core::Sentinel("no syncpoints found");
inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");
inline const core::Error ErrParseLSN = core::Sentinel("failed parse lsn");

// A syncpoint found in the WAL; the empty one (no CSN, zero time, no
// positions) means none.
struct SyncPoint {
  std::string CSN;  // as the WAL line writes it
  core::Time Time;
  std::map<int, std::string> LSNs;  // group id -> position
  bool Empty() const { return CSN.empty() && Time.IsZero() && LSNs.empty(); }
};

// Runs the WAL dump of the segments first..last found in dir; its output.
class WalReader {
 public:
  virtual ~WalReader() = default;
  virtual core::Result<std::string> Exec(const core::Context& ctx, const std::string& dir, const std::string& first,
                                         const std::string& last) = 0;
};
using WalReaderPtr = std::shared_ptr<WalReader>;

// What the search reads of an object store.
class S3Client {
 public:
  virtual ~S3Client() = default;
  virtual core::Result<std::string> GetFullObject(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Result<std::vector<entities::backup::ObjectInfo>> GetObjectsMetadata(const core::Context& ctx,
                                                                                     std::string_view prefix) = 0;
};
using S3ClientPtr = std::shared_ptr<S3Client>;

// One archived segment.
struct walSegmentsMeta {
  std::string Name;
  core::Time LastModified;
};

class SyncPointSearcher {
 public:
  SyncPointSearcher& WithBackupControl(std::string text);
  // An absent client leaves the setting as it was.
  SyncPointSearcher& WithS3Client(S3ClientPtr client);
  // Taken only when greater than 0.
  SyncPointSearcher& WithWalLimit(int limit);
  // An absent logger leaves the setting as it was.
  SyncPointSearcher& WithLogger(logger::LoggerPtr log);
  // The directory temporary copies of object-store segments are made in.
  SyncPointSearcher& WithTempDir(std::string dir);

  core::Result<SyncPoint> SearchClosestSyncPoint(const core::Context& ctx, const core::Time& target);

  const std::string& WalPath() const { return walPath_; }

 private:
  friend core::Result<std::unique_ptr<SyncPointSearcher>> NewSyncPointSearcher(WalReaderPtr, const std::string&,
                                                                                const std::string&);
  SyncPointSearcher() = default;
  core::Result<std::vector<walSegmentsMeta>> getWalSegmentsMeta(const core::Context& ctx);
  core::Result<SyncPoint> jumpSearchSyncPoint(const core::Context& ctx, const std::vector<walSegmentsMeta>& segments,
                                              const core::Time& target);
  core::Result<SyncPoint> searchSegmentSyncPoint(const core::Context& ctx, const std::string& segment,
                                                 const core::Time& target);
  core::Result<std::string> dumpFromObjectStore(const core::Context& ctx, const std::string& segment);
  std::optional<SyncPoint> extractFromLine(std::string_view line);

  logger::LoggerPtr log_;
  std::string walPath_;
  WalReaderPtr walReader_;
  std::string lsn_;
  std::optional<std::string> backupControlReader_;
  S3ClientPtr s3Client_;
  int walLimit_ = 0;
  std::string tempDir_;
};
using SyncPointSearcherPtr = std::unique_ptr<SyncPointSearcher>;

// "invalid param" without a reader; walPath is the join of the backup
// path, "wal" and the instance name.
core::Result<SyncPointSearcherPtr> NewSyncPointSearcher(WalReaderPtr reader, const std::string& backup_path,
                                                        const std::string& instance);

// The parts of the search, for tests and the strategy.

// The text after the marker: CSN, time and every group's position.
core::Result<SyncPoint> parseSyncPoint(std::string_view text);
// "2026-12-18 00:10:00.123456 UTC": UTC and unknown zones are UTC, the
// abbreviation of this host's zone takes its offset.
core::Result<core::Time> parseSyncPointTime(std::string_view text);
// stop-lsn and recovery-time of a backup.control text.
core::Result<std::pair<std::string, core::Time>> getBackupLsnAndTime(std::string_view control);
// -1, 0 or 1 as a is before, at or after b; "failed parse lsn".
core::Result<int> compareLSN(std::string_view a, std::string_view b);
// The segments ordered by the distance of their modification time from
// the target, in whole seconds, closest first.
std::vector<walSegmentsMeta> extractClosestWalSegments(std::vector<walSegmentsMeta> segments, const core::Time& target);

// Path elements joined by "/" and cleaned ("a//b/../c/" is "a/c"); empty
// elements are left out.
std::string JoinPath(const std::vector<std::string_view>& parts);
// An object name as the backup utility stores it: without leading "/".
std::string ObjectKey(std::string_view path);

}  // namespace vvz::cases::backup::walsearch
