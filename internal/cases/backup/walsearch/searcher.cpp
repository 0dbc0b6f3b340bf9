/*
 * Finds a syncpoint near a target time by dumping archived WAL segments one after another. The
 * segments are listed from a directory or an object store, cut to those after the backup when a
 * control text is set, ordered by distance from the target and limited in number. They are then
 * dumped in that order until one yields a syncpoint. Settings must be made before the search, and
 * the search itself stores the backup's stop position in lsn_, which the line filter reads later.
 */
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "internal/adapter/os/manager.h"
#include "internal/cases/backup/walsearch/walsearch.h"
#include "internal/logger/silent/silent.h"

namespace vvz::cases::backup::walsearch {
namespace {

constexpr const char* kMarker = "KORVANE_SYNCPOINT";
// The length of a WAL segment file name. It leaves out neighbours in the archive such as
// "00000002.history", which has 16 characters; the characters themselves are not checked.
constexpr size_t kSegmentNameLength = 24;
constexpr size_t kMaxLine = 64 * 1024;

// Fractions of a second are dropped, so times within the same second tie and the order of the
// input decides between them.
int64_t DistanceSeconds(const core::Time& a, const core::Time& b) {
  const int64_t d = a.UnixSeconds() - b.UnixSeconds();
  return d < 0 ? -d : d;
}

std::string LastElement(std::string_view key) {
  const size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

}  // namespace

core::Result<SyncPointSearcherPtr> NewSyncPointSearcher(WalReaderPtr reader, const std::string& backup_path,
                                                        const std::string& instance) {
  if (!reader) return core::Fail(ErrInvalidParam);
  SyncPointSearcherPtr s(new SyncPointSearcher());
  s->walReader_ = std::move(reader);
  // An empty backup path or instance is left out of the join rather than leaving a gap in the
  // path.
  s->walPath_ = JoinPath({backup_path, "wal", instance});
  s->log_ = logger::silent::New();
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  s->tempDir_ = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return s;
}

SyncPointSearcher& SyncPointSearcher::WithBackupControl(std::string text) {
  backupControlReader_ = std::move(text);
  return *this;
}
SyncPointSearcher& SyncPointSearcher::WithS3Client(S3ClientPtr client) {
  if (client) s3Client_ = std::move(client);
  return *this;
}
SyncPointSearcher& SyncPointSearcher::WithWalLimit(int limit) {
  // Zero stays the value for "no limit", so a limit once set cannot be taken back through this
  // call.
  if (limit > 0) walLimit_ = limit;
  return *this;
}
SyncPointSearcher& SyncPointSearcher::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
SyncPointSearcher& SyncPointSearcher::WithTempDir(std::string dir) {
  if (!dir.empty()) tempDir_ = std::move(dir);
  return *this;
}

core::Result<SyncPoint> SyncPointSearcher::SearchClosestSyncPoint(const core::Context& ctx, const core::Time& target) {
  auto segments = getWalSegmentsMeta(ctx);
  if (!segments) return core::Fail(segments.error());
  if (backupControlReader_) {
    auto got = getBackupLsnAndTime(*backupControlReader_);
    if (!got) return core::Fail(got.error());
    const auto& [lsn, recovery] = *got;
    log_->Debug("backup lsn: ", lsn);
    log_->Debug("backup recovery time: ", recovery.RFC3339());
    // Stored for extractFromLine, which drops records at or before this position. Without a
    // control text lsn_ stays empty and that filter is off.
    lsn_ = lsn;
    // Works because getWalSegmentsMeta sorts by time ascending: everything from the first later
    // segment on is later too. If none is later, the whole list is erased.
    auto first = std::find_if(segments->begin(), segments->end(),
                              [&](const walSegmentsMeta& m) { return m.LastModified.After(recovery); });
    segments->erase(segments->begin(), first);
    if (segments->empty()) return core::Fail(ErrNoSyncPoints);
  }
  auto ordered = extractClosestWalSegments(std::move(*segments), target);
  // The cut must follow the ordering by distance, so that the closest segments are the ones kept.
  // Segments without a marker use up the limit as well.
  if (walLimit_ > 0 && ordered.size() > static_cast<size_t>(walLimit_)) ordered.resize(static_cast<size_t>(walLimit_));
  auto found = jumpSearchSyncPoint(ctx, ordered, target);
  if (!found) return core::Fail(found.error());
  if (found->Empty()) return core::Fail(ErrNoSyncPoints);
  return found;
}

core::Result<std::vector<walSegmentsMeta>> SyncPointSearcher::getWalSegmentsMeta(const core::Context& ctx) {
  std::vector<walSegmentsMeta> out;
  if (s3Client_) {
    // The prefix ends in the separator, and only the objects right below
    // it count: "wal/shard-1/" lists neither "wal/shard-10/..." nor a
    // deeper directory's objects.
    const std::string prefix = ObjectKey(walPath_) + "/";
    auto objects = s3Client_->GetObjectsMetadata(ctx, prefix);
    if (!objects) return core::Fail(objects.error());
    for (const auto& o : *objects) {
      const std::string key = ObjectKey(o.Key);
      if (!key.starts_with(prefix) || key.find('/', prefix.size()) != std::string::npos) continue;
      std::string name = LastElement(key);
      if (name.size() == kSegmentNameLength) out.push_back({std::move(name), o.LastModified});
    }
  } else {
    auto fs = adapter::os::NewManager();
    auto entries = fs->ReadDir(walPath_);
    if (!entries) return core::Fail(entries.error());
    for (const auto& e : *entries) {
      if (e.Name().size() != kSegmentNameLength) continue;
      auto info = e.Info();
      // A file that vanishes between the listing and this call ends the search with an error.
      if (!info) return core::Fail(info.error());
      out.push_back({e.Name(), info->ModTime()});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const walSegmentsMeta& a, const walSegmentsMeta& b) {
    return a.LastModified.Before(b.LastModified);
  });
  return out;
}

std::vector<walSegmentsMeta> extractClosestWalSegments(std::vector<walSegmentsMeta> segments,
                                                       const core::Time& target) {
  std::stable_sort(segments.begin(), segments.end(), [&](const walSegmentsMeta& a, const walSegmentsMeta& b) {
    return DistanceSeconds(a.LastModified, target) < DistanceSeconds(b.LastModified, target);
  });
  return segments;
}

// A failed dump ends the search at once and does not move on to the next segment. An empty
// SyncPoint, which the caller turns into ErrNoSyncPoints, means that no segment held one.
core::Result<SyncPoint> SyncPointSearcher::jumpSearchSyncPoint(const core::Context& ctx,
                                                               const std::vector<walSegmentsMeta>& segments,
                                                               const core::Time& target) {
  for (const auto& seg : segments) {
    if (ctx.Err()) return core::Fail(ctx.Err());
    auto found = searchSegmentSyncPoint(ctx, seg.Name, target);
    if (!found) return core::Fail(found.error());
    if (!found->Empty()) return found;
  }
  return SyncPoint{};
}

// pg_waldump reads files, so the object is written under its segment name into a fresh directory
// that then serves as the WAL directory.
core::Result<std::string> SyncPointSearcher::dumpFromObjectStore(const core::Context& ctx, const std::string& segment) {
  auto bytes = s3Client_->GetFullObject(ctx, ObjectKey(walPath_) + "/" + segment);
  if (!bytes) return core::Fail(bytes.error());
  auto fs = adapter::os::NewManager();
  auto dir = fs->MkdirTemp(tempDir_, "walsearch-");
  if (!dir) return core::Fail(dir.error());
  const std::string path = *dir + "/" + segment;
  auto cleanup = [&] {
    // A failed removal is logged and does not replace the result of the dump.
    if (auto err = fs->RemoveAll(*dir)) log_->Errorw("failed to remove file", "path", *dir, "error", err);
  };
  if (auto err = fs->WriteFile(path, *bytes, 0600)) {
    cleanup();
    return core::Fail(err);
  }
  auto out = walReader_->Exec(ctx, *dir, segment, segment);
  // The dump is already held in memory, so the copy can go before the result is looked at, whether
  // the run succeeded or not.
  cleanup();
  return out;
}

core::Result<SyncPoint> SyncPointSearcher::searchSegmentSyncPoint(const core::Context& ctx, const std::string& segment,
                                                                  const core::Time& target) {
  auto out = s3Client_ ? dumpFromObjectStore(ctx, segment) : walReader_->Exec(ctx, walPath_, segment, segment);
  if (!out) return core::Fail(out.error());
  SyncPoint best;
  bool have = false;
  // The views below point into out, which has to stay alive until the loop ends.
  std::string_view rest = *out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // An overlong line ends the reading of this segment; the best syncpoint found so far is still
    // returned.
    if (line.size() > kMaxLine) break;
    auto sp = extractFromLine(line);
    if (!sp) continue;
    // The strict comparison keeps the earlier line when two are equally far in whole seconds.
    if (!have || DistanceSeconds(sp->Time, target) < DistanceSeconds(best.Time, target)) {
      best = std::move(*sp);
      have = true;
    }
  }
  return best;
}

std::optional<SyncPoint> SyncPointSearcher::extractFromLine(std::string_view line) {
  const size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view after = line.substr(at + std::string_view(kMarker).size());
  // With a second marker on the line it is unclear which text belongs to which, so the line is
  // skipped.
  if (after.find(kMarker) != std::string_view::npos) return std::nullopt;
  if (!lsn_.empty()) {
    static const RE2 record(R"(lsn: ([0-9A-F/]+),)");
    std::string position;
    // The position is taken from the record's own "lsn: " field in front of the description, not
    // from the group positions after the marker.
    if (!RE2::PartialMatch(line, record, &position)) return std::nullopt;
    auto cmp = compareLSN(position, lsn_);
    // Only a result of 1, strictly after the stop position, passes; an unreadable position drops
    // the line as well.
    if (!cmp || *cmp != 1) return std::nullopt;
  }
  auto sp = parseSyncPoint(after);
  if (!sp) {
    // A damaged marker costs this line alone, and the search goes on with the next one.
    log_->Errorf("get syncpoint from wal segment: {}", sp.error());
    return std::nullopt;
  }
  return std::move(*sp);
}

}  // namespace vvz::cases::backup::walsearch
