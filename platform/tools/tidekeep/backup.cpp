// backup: a FULL, DELTA, PAGE or BLOCKWATCH backup of an instance.
//
// The data directory is copied between pg_backup_start and pg_backup_stop
// of one session, whose temporary replication slot keeps the WAL of the
// copy in pg_wal; that WAL is copied into the backup and checked, so a
// backup restores to a consistent state without the archive. Incremental
// backups store only the pages changed since their parent started: DELTA
// finds them by the pages' WAL positions, PAGE by the block references of
// the WAL in between, BLOCKWATCH by the page-tracking extension's map.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>

#include "internal/core/clock.h"
#include "platform/tools/tidekeep/workers.h"
#include "platform/tools/tidekeep/commands.h"
#include "platform/tools/tidekeep/compress.h"
#include "platform/tools/tidekeep/datadir.h"
#include "platform/tools/tidekeep/server.h"
#include "platform/tools/tidekeep/store.h"

namespace vvz::tidekeep {
namespace {

// Takes one backup of an instance and records it in the catalog. CmdBackup takes the instance's
// lock, picks a name and, for an incremental mode, a parent, then opens the server's backup
// session and turns the file listing into Jobs. Worker threads copy the files, each filling in the
// FileEntry of its own Job. Once the session is stopped, these entries become the manifest,
// CopyWal adds the WAL from start to stop, and everything is flushed before the manifest is
// written. The control file is saved again at each stage, so its status tells how far a run came.
struct Job {
  FileEntry fe;
  std::string src;  // on the data file system
  // The same file in the parent's manifest, or null if it is new or there is no parent. It points
  // into parent_manifest, which must stay unchanged while jobs exist.
  const FileEntry* parent = nullptr;
  // Counted from the start of the segment, not of the relation.
  std::vector<uint32_t> blocks;  // PAGE, BLOCKWATCH: changed blocks of this segment
  // Kept apart from blocks because an empty list has a meaning of its own: the file is tracked and
  // none of its pages changed.
  bool by_blocks = false;
  core::Error err;
};

// A page starts with its LSN as two 32-bit halves, the high one first, each in the machine's byte
// order. Halves of 1 and 0x20 give 0x100000020, which PostgreSQL prints as 1/20. The cast comes
// before the shift because shifting a 32-bit value by 32 is undefined.
Lsn PageLsn(const char* page) {
  uint32_t hi, lo;
  std::memcpy(&hi, page, 4);
  std::memcpy(&lo, page + 4, 4);
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

// Changed blocks from the WAL between from and upto: the archive first,
// then the server's pg_wal. text holds each segment in turn.
core::Error BlocksFromWal(Run& r, const Catalog& cat, Fs& data, const std::string& pgdata, uint32_t tli, Lsn from,
                          Lsn upto, uint64_t seg_size, BlockMap& map, std::string& text) {
  // The reader carries its state from one segment to the next, so the segments are fed in
  // ascending order without gaps. It may be done before the last one.
  BlockRefReader reader(from, upto, seg_size);
  for (uint64_t seg = SegNo(from, seg_size); !reader.done() && seg <= SegNo(upto, seg_size); ++seg) {
    if (auto err = r.ctx.Err()) return err;
    // One timeline serves for the whole range. CmdBackup makes sure of that by refusing a PAGE or
    // BLOCKWATCH backup whose parent is on another timeline.
    const std::string name = SegmentName(tli, seg, seg_size);
    auto err = ReadAllInto(cat.fs(), cat.WalDir(r.opt.instance) + "/" + name, text);
    // Only a missing file leads on to pg_wal; any other read error is returned below, so that a
    // failing archive is not taken for an empty one.
    if (err && Missing(err)) err = ReadAllInto(data, pgdata + "/pg_wal/" + name, text);
    if (err) {
      if (Missing(err))
        return core::Errorf("WAL segment {} needed to find the changed pages is neither archived nor in pg_wal", name);
      return err;
    }
    if (auto err = reader.Feed(text, seg, map)) return core::Errorw(err, "WAL segment {}: {}", name, err);
  }
  return {};
}

// Copies the segments that replay needs to reach a consistent state, and adds each to the manifest
// like any other file. Here pg_wal comes first and the archive second, the reverse of
// BlocksFromWal.
core::Error CopyWal(Run& r, const Catalog& cat, Fs& data, const std::string& pgdata, const std::string& dir,
                    uint32_t tli, Lsn start, Lsn stop, uint64_t seg_size, Manifest& m, int64_t& wal_bytes,
                    std::string& text) {
  if (auto err = cat.fs().MkdirAll(dir + "/database/pg_wal", 0700)) return err;
  // The stop position is exclusive: with 16 MB segments a stop at 0/3000000 needs segment 2 but
  // not 3, hence stop - 1. The test for 0 keeps that subtraction from wrapping around.
  for (uint64_t seg = SegNo(start, seg_size); seg <= SegNo(stop == 0 ? start : stop - 1, seg_size); ++seg) {
    if (auto err = r.ctx.Err()) return err;
    const std::string name = SegmentName(tli, seg, seg_size);
    auto err = ReadAllInto(data, pgdata + "/pg_wal/" + name, text);
    if (err && Missing(err)) err = ReadAllInto(cat.fs(), cat.WalDir(r.opt.instance) + "/" + name, text);
    if (err) {
      if (Missing(err)) return core::Errorf("WAL segment {} needed for consistency is missing", name);
      return err;
    }
    // The segment holding the stop position is checked up to that offset, as what follows is not
    // part of the backup: with 16 MB segments a stop at 0/3000100 gives 0x100. Earlier segments
    // get 0.
    const uint64_t upto = seg == SegNo(stop, seg_size) ? stop % seg_size : 0;
    if (auto err = CheckSegment(text, seg, seg_size, upto))
      return core::Errorw(err, "WAL segment {} needed for consistency: {}", name, err);
    FileEntry fe;
    fe.path = "pg_wal/" + name;
    fe.kind = "f";
    fe.store = "full";
    // WAL is stored as read, whatever codec was chosen, so all three sizes agree.
    fe.size = fe.raw = fe.stored = text.size();
    fe.crc = Crc(0, text.data(), text.size());
    // The flush at the end of CmdBackup covers this file, since it goes by the manifest entries.
    if (auto err = WriteAllUnsynced(cat.fs(), dir + "/database/" + fe.path, text)) return err;
    wal_bytes += static_cast<int64_t>(text.size());
    m.files.push_back(std::move(fe));
  }
  return {};
}

// Reads the manifest back from the catalog and compares its checksum with the one computed in
// memory, which would show a manifest damaged or cut short in writing. The stored files are then
// checked by size, without reading their content again.
core::Error CheckWritten(const Catalog& cat, const std::string& instance, const Control& c, const std::string& dir) {
  auto m = cat.LoadManifest(instance, c.id);
  if (!m) return m.error();
  if (ContentCrc(*m) != c.content_crc) return core::New("the manifest as written does not match the files stored");
  return CheckStoredSizes(cat.fs(), dir, *m);
}

}  // namespace

// Needs an instance already in the catalog and a running server. A return on error after the first
// SaveControl leaves the backup's directory in place.
core::Error CmdBackup(Run& r) {
  Options& o = r.opt;
  static const char* kModes[] = {"FULL", "DELTA", "PAGE", "BLOCKWATCH"};
  if (std::find(std::begin(kModes), std::end(kModes), o.backup_mode) == std::end(kModes))
    return core::Errorf("invalid backup mode \"{}\" (want FULL, DELTA, PAGE or BLOCKWATCH)", o.backup_mode);
  if (o.threads < 1) return core::Errorf("invalid number of threads {}", o.threads);
  std::string alg = o.compress_algorithm;
  // A named algorithm wins, the flag alone means zlib, and with neither the name stays empty.
  if (alg.empty() && o.compress) alg = "zlib";
  auto codec = CodecByName(alg);
  if (!codec) return codec.error();
  const int level = o.compress_level;

  auto cat = OpenCatalog(r, false);
  if (!cat) return cat.error();
  if (auto err = cat->CheckInstance(o.instance)) return err;
  auto conf = cat->LoadConfig(o.instance);
  if (!conf) return conf.error();
  // The command line wins; the stored settings fill in only what was left empty.
  if (o.pgdata.empty()) o.pgdata = Get(*conf, "pgdata");
  if (o.external_dirs.empty()) o.external_dirs = Get(*conf, "external-dirs");
  if (o.pgdata.empty()) return core::New("required parameter not specified: PGDATA (-D, --pgdata)");
  auto datafs = OpenDataFs(r, true);
  if (!datafs) return datafs.error();
  Fs& data = **datafs;

  // Taken before the backups are listed, because marking old runs as failed and searching for a
  // free name both rely on no other run working on this instance.
  auto lock = Lock::Take(*cat, o.instance, o.lock_lifetime);
  if (!lock) return lock.error();

  // Backups left RUNNING by a run that is gone failed.
  auto backups = cat->Backups(o.instance);
  if (!backups) return backups.error();
  for (auto& b : *backups) {
    // Since this run holds the lock, any owner but this process counts as gone, even if OwnerGone
    // does not say so.
    if ((b.status == "RUNNING" || b.status == "MERGING") && (b.owner.empty() || OwnerGone(b.owner) || b.owner != SelfOwner())) {
      r.log.Warning(fmt::format("backup {} of a run that is gone is marked ERROR", b.id));
      b.status = "ERROR";
      if (auto err = cat->SaveControl(o.instance, b)) return err;
    }
  }

  // A backup is named by the second it starts in. Without a given start
  // time, a second already taken (a run that failed within it) is passed
  // by: the catalog lock keeps any other run from taking the next one.
  int64_t start_time = o.start_time > 0 ? o.start_time : ::time(nullptr);
  // With a given start time the loop is skipped, and a taken name ends in the "already exists"
  // error below.
  while (o.start_time <= 0 && cat->fs().Stat(cat->BackupDir(o.instance, Base36(start_time)))) {
    if (auto err = core::RealClock().Sleep(r.ctx, core::Millisecond * 200)) return err;
    // Moves on by at least one second, or to the present if that is later: after a taken 1000 it
    // tries 1001 while the clock still shows 1000, but 1005 if the clock has reached that.
    start_time = std::max<int64_t>(start_time + 1, ::time(nullptr));
  }
  Control c;
  c.id = Base36(start_time);
  c.mode = o.backup_mode;
  c.start_time = start_time;
  c.compress_alg = CodecName(*codec);
  c.compress_level = level;
  c.external_dirs = o.external_dirs;
  c.owner = SelfOwner();
  const std::string dir = cat->BackupDir(o.instance, c.id);
  if (auto st = cat->fs().Stat(dir); st) return core::Errorf("backup {} already exists", c.id);

  auto srv = Server::Connect(r.ctx, o);
  if (!srv) return srv.error();
  auto facts = (*srv)->Facts(r.ctx);
  if (!facts) return facts.error();
  // The major version alone: 150004 becomes "15".
  c.server_version = std::to_string(facts->version_num / 10000);
  c.from_replica = facts->in_recovery;
  c.block_size = facts->block_size;
  c.xlog_block_size = facts->wal_block_size;
  c.checksum_version = facts->checksums ? 1 : 0;
  c.wal_segment_size = facts->wal_segment_size;

  // The parent of an incremental backup: the newest valid one.
  std::optional<Control> parent;
  Manifest parent_manifest;
  // The first backup that passes ends the search, so this relies on Backups listing the newest
  // first.
  if (c.mode != "FULL") {
    for (const auto& b : *backups) {
      if (b.status != "OK" && b.status != "DONE") continue;
      auto chain = cat->Chain(o.instance, b.id);
      if (!chain) continue;
      // An incremental backup can be restored only together with all its ancestors, so one bad
      // link rules the candidate out. DONE, a finished backup that was not validated, is good
      // enough.
      bool whole = std::all_of(chain->begin(), chain->end(), [](const Control& x) { return x.status == "OK" || x.status == "DONE"; });
      if (!whole) continue;
      parent = b;
      break;
    }
    if (!parent) return core::Errorf("no valid backup of instance '{}' to take a {} backup on; take a FULL backup first", o.instance, c.mode);
    auto pm = cat->LoadManifest(o.instance, parent->id);
    if (!pm) return pm.error();
    parent_manifest = std::move(*pm);
    c.parent = parent->id;
  }

  if (auto err = cat->fs().MkdirAll(dir + "/database", 0700)) return err;
  // Saved before the server is asked for anything, so that a run that dies from here on leaves a
  // trace for the next one to find.
  if (auto err = cat->SaveControl(o.instance, c)) return err;
  r.log.Info(fmt::format("backup {} ({}) of instance '{}' starts", c.id, c.mode, o.instance));

  auto started = (*srv)->StartBackup(r.ctx, "pg_tidekeep " + c.id);
  if (!started) return started.error();
  c.start_lsn = started->first;
  c.tli = started->second;
  // PAGE and BLOCKWATCH need the WAL between both backups on a single timeline. DELTA compares the
  // positions in the pages themselves and does without it.
  if (parent && parent->tli != c.tli && c.mode != "DELTA")
    return core::Errorf("the parent backup {} is on timeline {}, the server on {}: take a FULL or DELTA backup",
                        parent->id, parent->tli, c.tli);
  c.parent_tli = parent ? parent->tli : 0;
  if (auto err = cat->SaveControl(o.instance, c)) return err;

  // Which pages changed since the parent started. The WAL segments read
  // share one buffer, allocated once.
  std::string wal_buf;
  wal_buf.reserve(c.wal_segment_size);
  BlockMap changed;
  if (c.mode == "BLOCKWATCH") {
    // The range begins where the parent started, not where it stopped: a page changed during the
    // parent's copy may have been read before the change.
    auto map = (*srv)->ChangedBlocks(r.ctx, parent->start_lsn, c.start_lsn);
    if (!map) return map.error();
    // No error but an empty result means the extension's map begins too late. The WAL can still
    // give the same answer, only more slowly.
    if (*map) {
      changed = std::move(**map);
    } else {
      r.log.Warning("the page map of blockwatch does not reach back to the parent backup; reading the WAL instead");
      if (auto err = BlocksFromWal(r, *cat, data, o.pgdata, c.tli, parent->start_lsn, c.start_lsn, c.wal_segment_size, changed, wal_buf))
        return err;
    }
  } else if (c.mode == "PAGE") {
    if (auto err = BlocksFromWal(r, *cat, data, o.pgdata, c.tli, parent->start_lsn, c.start_lsn, c.wal_segment_size, changed, wal_buf))
      return err;
  }

  // The files to take.
  auto listing = ListDataDir(data, o.pgdata);
  // The listing is made after StartBackup, so that whatever changes in the files from then on is
  // in the WAL copied along.
  if (!listing) return listing.error();
  std::vector<std::vector<Entry>> ext_listings;
  std::vector<std::string> ext_dirs;
  if (!o.external_dirs.empty()) {
    size_t pos = 0;
    while (pos <= o.external_dirs.size()) {
      size_t colon = o.external_dirs.find(':', pos);
      std::string d = o.external_dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      // Without a further colon, pos goes past the end and stops the loop. "/a:/b" gives "/a" and
      // then "/b"; "/a:" also gives an empty last name, which is refused.
      pos = colon == std::string::npos ? o.external_dirs.size() + 1 : colon + 1;
      if (d.empty() || d.front() != '/') return core::Errorf("external directory \"{}\" is not an absolute path", d);
      auto l = data.List(d, true);
      if (!l) return core::Errorw(l.error(), "external directory {}: {}", d, l.error());
      ext_dirs.push_back(d);
      ext_listings.push_back(std::move(*l));
    }
  }
  // Keyed by directory as well as path, as the same relative path can occur in several: 0 is the
  // data directory, 1 and up are the external ones in the order given. It stays empty for a FULL
  // backup.
  std::map<std::pair<int, std::string>, const FileEntry*> prev;
  for (const auto& f : parent_manifest.files) prev[{f.ext, f.path}] = &f;

  std::vector<Job> jobs;
  auto add = [&](const Entry& e, int ext, const std::string& root) {
    Job j;
    j.fe.path = e.path;
    j.fe.ext = ext;
    j.fe.kind = e.kind == Entry::Kind::Dir ? "d" : e.kind == Entry::Kind::Link ? "l" : "f";
    j.fe.size = e.size;
    j.fe.mode = e.mode;
    j.fe.mtime = e.mtime;
    j.fe.link = e.target;
    j.src = root + "/" + e.path;
    if (auto it = prev.find({ext, e.path}); it != prev.end()) j.parent = it->second;
    // A file without a parent entry is left out here and copied whole. DELTA is left out too,
    // because it judges pages while reading them.
    if (ext == 0 && j.fe.kind == "f" && j.parent && (c.mode == "PAGE" || c.mode == "BLOCKWATCH")) {
      if (auto rf = ParseRelFile(e.path); rf && rf->page_tracked()) {
        j.by_blocks = true;
        // The map counts blocks over the whole relation, a job within its segment file. With
        // 131072 blocks to a segment, block 262149 is block 5 of segment 2.
        const uint64_t first = static_cast<uint64_t>(rf->segment) * kRelSegBlocks;
        if (auto it = changed.find(rf->fork); it != changed.end()) {
          for (auto b = it->second.lower_bound(static_cast<uint32_t>(first));
               b != it->second.end() && *b < first + kRelSegBlocks; ++b)
            j.blocks.push_back(static_cast<uint32_t>(*b - first));
        }
        // Pages past the parent's end are new.
        for (uint64_t b = j.parent->size / kBlockSize; b < e.size / kBlockSize; ++b)
          if (!std::binary_search(j.blocks.begin(), j.blocks.end(), static_cast<uint32_t>(b)))
            j.blocks.push_back(static_cast<uint32_t>(b));
        std::sort(j.blocks.begin(), j.blocks.end());
      }
    }
    jobs.push_back(std::move(j));
  };
  for (const auto& e : *listing) add(e, 0, o.pgdata);
  for (size_t i = 0; i < ext_listings.size(); ++i)
    for (const auto& e : ext_listings[i]) add(e, static_cast<int>(i + 1), ext_dirs[i]);

  // Directories first, so that every file has its place.
  for (const auto& j : jobs) {
    if (j.fe.kind != "d") continue;
    // The copy's directory is private to its owner; the original mode is kept in the entry.
    if (auto err = cat->fs().MkdirAll(dir + "/" + StoredPath(j.fe), 0700)) return err;
  }
  // The external roots are made separately, with an empty path in the entry, so that each exists
  // in the backup even if it held no files.
  for (size_t i = 0; i < ext_dirs.size(); ++i) {
    FileEntry fe;
    fe.ext = static_cast<int>(i + 1);
    if (auto err = cat->fs().MkdirAll(dir + "/" + StoredPath(fe), 0700)) return err;
  }
  {
    // The largest files first: the last one to start is then a small one.
    std::vector<Job*> order;
    // These are pointers into jobs, so the vector must not grow or be reordered from here on.
    for (auto& j : jobs)
      if (j.fe.kind == "f") order.push_back(&j);
    std::stable_sort(order.begin(), order.end(), [](const Job* a, const Job* b) { return a->fe.size > b->fe.size; });
    std::atomic<size_t> done{0};
    auto finished = [&](const Job& job) {
      // Several workers count at once; the value returned by the increment is this file's own
      // number, where a separate read could repeat one.
      size_t n = ++done;
      r.log.Verbose(fmt::format("[{}/{}] {} {}", n, jobs.size(), job.fe.store, job.fe.path));
    };
    // Whole unless an incremental backup takes only the changed pages.
    auto whole = [&](const Job& job) {
      // What passes both tests is a data directory file that has a parent entry. Of those, only
      // relation files whose pages are tracked can be stored in part, and in a DELTA backup they
      // are.
      if (job.by_blocks) return false;
      if (!job.parent || job.fe.ext != 0 || c.mode == "FULL") return true;
      auto rf = ParseRelFile(job.fe.path);
      return !(rf && rf->page_tracked());
    };
    // Runs on a worker thread and changes no Job but its own, so the entries need no lock.
    auto copy_one = [&](Job& job) -> core::Error {
      const std::string dest = dir + "/" + StoredPath(job.fe);
      core::Error err;
      if (job.by_blocks) {
        // The size must match as well: a relation cut from 10 blocks to 8 may have no changed page
        // left, yet its new length has to be recorded.
        if (job.blocks.empty() && job.fe.size == job.parent->size) {
          job.fe.store = "same";
        } else {
          err = StorePages(data, job.src, cat->fs(), dest, *codec, level, nullptr, &job.blocks, job.fe);
        }
      } else if (!whole(job)) {
        // This branch is reached in DELTA mode alone; the other modes have set by_blocks for such
        // files.
        const Lsn since = parent->start_lsn;
        const uint64_t parent_blocks = job.parent->size / kBlockSize;
        err = StorePages(data, job.src, cat->fs(), dest, *codec, level,
                         [&](uint32_t blk, const char* page) {
                           Lsn lsn = PageLsn(page);
                           // Takes pages beyond the parent's end, whatever their position says,
                           // and pages with position 0, which tell nothing about when they
                           // changed. Equality counts as changed, since the parent began at that
                           // very position. With 8 KB blocks and a parent file of 81920 bytes,
                           // blocks 10 and up are new.
                           return blk >= parent_blocks || lsn == 0 || lsn >= since;
                         },
                         nullptr, job.fe);
        // StorePages had to read the file to learn that nothing changed. The output is removed and
        // the entry cleared, so that the file is taken from the parent and adds nothing to the
        // stored totals.
        if (!err && job.fe.pages == 0 && job.fe.size == job.parent->size) {
          cat->fs().Remove(dest);
          job.fe.store = "same";
          job.fe.stored = job.fe.raw = 0;
          job.fe.crc = 0;
        }
      } else {
        err = StoreFull(data, job.src, cat->fs(), dest, *codec, level, job.fe);
      }
      // A missing file alone is forgiven; any other error fails the whole backup. The kind "gone"
      // keeps the entry out of the manifest later.
      if (err && Missing(err)) {
        // Dropped while we copied: the WAL replay knows it is gone.
        job.fe.kind = "gone";
        err = {};
      }
      if (err) return core::Errorw(err, "cannot back up {}: {}", job.src, err);
      finished(job);
      return {};
    };
    Workers group(r.ctx, static_cast<size_t>(o.threads));
    for (Job* jp : order) {
      // A file taken whole may be split into pieces that several workers copy at once, so that one
      // large file does not hold up the end of the run.
      if (whole(*jp) && PieceCopy::Fits(data, cat->fs(), *codec, jp->fe.size)) {
        auto pc = PieceCopy::Store(data, jp->src, cat->fs(), dir + "/" + StoredPath(jp->fe), jp->fe);
        if (!pc) return core::Errorw(pc.error(), "cannot back up {}: {}", jp->src, pc.error());
        // Each task holds its own copy of i, jp and pc, because the loop moves on before the task
        // runs, and pc must live until the last piece is done. The other captures are references,
        // valid until Wait.
        for (size_t i = 0; i < (*pc)->count(); ++i)
          group.Go([&, jp, i, pc = *pc](const core::Context& ctx) -> core::Error {
            if (auto err = ctx.Err()) return err;
            bool last = false;
            if (auto err = pc->Copy(i, last)) return core::Errorw(err, "cannot back up {}: {}", jp->src, err);
            // Reported by the piece that completes the file, so it counts once however many pieces
            // it had.
            if (last) finished(*jp);
            return {};
          });
        continue;
      }
      group.Go([&, jp](const core::Context& ctx) -> core::Error {
        // A task still in the queue when the context is cancelled ends here without copying.
        if (auto err = ctx.Err()) return err;
        return copy_one(*jp);
      });
    }
    if (auto err = group.Wait()) return err;
  }

  // Must follow the last copy: the stop position returned here is the point replay has to reach
  // before the copied files agree with each other.
  auto stop = (*srv)->StopBackup(r.ctx);
  if (!stop) return stop.error();
  c.stop_lsn = stop->lsn;
  c.recovery_time = stop->time;
  c.recovery_xid = stop->xid;

  Manifest m;
  for (auto& j : jobs) {
    // Files dropped during the copy enter neither the manifest nor the totals.
    if (j.fe.kind == "gone") continue;
    // Counts the full size even of files marked "same", while data_bytes counts what was stored
    // for this backup.
    c.pgdata_bytes += static_cast<int64_t>(j.fe.size);
    c.data_bytes += static_cast<int64_t>(j.fe.stored);
    c.uncompressed_bytes += static_cast<int64_t>(j.fe.raw);
    // Empties the job's entry, so jobs is of no use after this loop.
    m.files.push_back(std::move(j.fe));
  }
  // Both texts come from StopBackup, not from the data directory. Without backup_label a restored
  // server would begin recovery at the checkpoint named in pg_control instead of the backup's
  // start.
  for (auto [name, text] : {std::pair{"backup_label", &stop->label}, std::pair{"tablespace_map", &stop->tablespace_map}}) {
    FileEntry fe;
    fe.path = name;
    fe.store = "full";
    fe.size = fe.raw = fe.stored = text->size();
    fe.crc = Crc(0, text->data(), text->size());
    if (auto err = WriteAllUnsynced(cat->fs(), dir + "/database/" + name, *text)) return err;
    m.files.push_back(std::move(fe));
  }
  if (auto err = CopyWal(r, *cat, data, o.pgdata, dir, c.tli, c.start_lsn, c.stop_lsn, c.wal_segment_size, m, c.wal_bytes,
                             wal_buf))
    return err;
  // Every file on disk before the manifest says what the backup holds.
  std::vector<std::string> written;
  // A "same" file has no copy in this backup's directory, so there is nothing to flush for it.
  for (const auto& f : m.files)
    if (f.kind == "f" && f.store != "same") written.push_back(StoredPath(f));
  if (auto err = cat->fs().Flush(r.ctx, dir, written, o.threads)) return err;
  // Kept in the control file, apart from the manifest, so that CheckWritten can test one against
  // the other.
  c.content_crc = ContentCrc(m);
  if (auto err = cat->SaveManifest(o.instance, c.id, m)) return err;
  // Set once files and manifest are written. With --no-validate this stays the final status, and
  // the backup can still serve as a parent.
  c.status = "DONE";
  c.end_time = ::time(nullptr);
  if (auto err = cat->SaveControl(o.instance, c)) return err;

  // Each file's content was checked as it was stored; what is left is the
  // manifest as written and every file it names, with its size.
  if (!o.no_validate) {
    r.log.Info(fmt::format("validating backup {}", c.id));
    if (auto err = CheckWritten(*cat, o.instance, c, dir)) {
      // The parent search passes over this status, so no later backup builds on it. The result of
      // the save is not looked at, as the validation error is the one to report.
      c.status = "CORRUPT";
      cat->SaveControl(o.instance, c);
      return core::Errorw(err, "backup {} is corrupt: {}", c.id, err);
    }
    c.status = "OK";
  }
  // No process works on the backup any more, so the finished control file names no owner.
  c.owner.clear();
  if (auto err = cat->SaveControl(o.instance, c)) return err;
  if (auto err = cat->fs().SyncDir(dir)) return err;
  r.log.Info(fmt::format("backup {} completed", c.id));
  return {};
}

}  // namespace vvz::tidekeep
