// validate, delete (by id and by retention), merge.
#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "platform/tools/tidekeep/workers.h"
#include "platform/tools/tidekeep/commands.h"
#include "platform/tools/tidekeep/store.h"
#include "platform/tools/tidekeep/wal.h"

namespace vvz::tidekeep {
namespace {

// Checks, deletes and merges the backups of one instance. CmdValidate, CmdMerge and CmdDelete each
// open the catalog, check the instance and take its lock before they touch a backup; the work is
// done by ValidateOne, DeleteBackup and MergeChain, which expect that lock to be held. The status
// in a backup's control file records progress: DONE means complete, OK means verified as well, and
// both count as valid. CmdDelete runs its stages in a fixed order, by id, by retention and then
// WAL, and reloads the list of backups after the first two so that the next stage sees what is
// left.
bool Valid(const Control& c) { return c.status == "OK" || c.status == "DONE"; }

// Verifies the backup's own files and WAL and records the outcome in its status. Parents are
// judged by their recorded status only; their files are not read here. CORRUPT is not among the
// refused statuses, so such a backup can be checked again and return to OK.
core::Error ValidateOne(Run& r, const Catalog& cat, const std::string& inst, Control c) {
  auto chain = cat.Chain(inst, c.id);
  if (!chain) return chain.error();
  for (const auto& b : *chain)
    if (b.id != c.id && !Valid(b)) return core::Errorf("backup {}: its parent {} has status {}", c.id, b.id, b.status);
  if (c.status == "RUNNING" || c.status == "ERROR" || c.status == "DELETING" || c.status == "MERGING")
    return core::Errorf("backup {} has status {}: it was never completed", c.id, c.status);
  auto m = cat.LoadManifest(inst, c.id);
  if (!m) return m.error();
  const std::string dir = cat.BackupDir(inst, c.id);
  core::Error err = VerifyFiles(r.ctx, cat.fs(), dir, *m, r.opt.threads);
  // The WAL of the copy must be there, from the start to the stop position.
  if (!err) {
    std::set<std::string> have;
    // 7 is the length of "pg_wal/", so the set holds bare segment names.
    for (const auto& f : m->files)
      if (f.path.starts_with("pg_wal/")) have.insert(f.path.substr(7));
    // The stop position is exclusive: with 16 MiB segments a stop at 0x3000000 needs segment 2 but
    // not 3, hence the minus one. The test for zero keeps the subtraction from wrapping around.
    for (uint64_t seg = SegNo(c.start_lsn, c.wal_segment_size); seg <= SegNo(c.stop_lsn ? c.stop_lsn - 1 : 0, c.wal_segment_size); ++seg) {
      const std::string name = SegmentName(c.tli, seg, c.wal_segment_size);
      if (!have.count(name)) {
        err = core::Errorf("WAL segment {} needed for consistency is missing", name);
        break;
      }
    }
  }
  if (err) {
    c.status = "CORRUPT";
    cat.SaveControl(inst, c);
    return core::Errorw(err, "backup {} is corrupt: {}", c.id, err);
  }
  // Raises DONE to OK. A backup that is already OK is not written again.
  if (c.status != "OK") {
    c.status = "OK";
    if (auto e = cat.SaveControl(inst, c)) return e;
  }
  r.log.Info(fmt::format("backup {} is valid", c.id));
  return {};
}

// Copies a stored file's bytes unchanged.
core::Error CopyStored(Fs& fs, const std::string& from, const std::string& to) {
  auto in = fs.Open(from);
  if (!in) return in.error();
  return fs.WriteAtomic(to, 0600, [&](Sink& out) -> core::Error {
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = (*in)->Read(buf.data(), buf.size());
      if (!n) return n.error();
      if (*n == 0) return {};
      if (auto err = out.Write(std::string_view(buf.data(), *n))) return err;
    }
  });
}

// The backups whose chain goes through id.
std::vector<Control> Descendants(const std::vector<Control>& all, const std::string& id) {
  std::set<std::string> ids = {id};
  std::vector<Control> out;
  // Oldest first, so that parents are seen before children.
  std::vector<Control> sorted(all.rbegin(), all.rend());
  // One pass is enough because parents come first: once a child is in ids, its own children are
  // recognised further on. For FULL A, B on A and C on B, the id A gives B and then C, oldest
  // first.
  for (const auto& b : sorted)
    if (b.mode != "FULL" && ids.count(b.parent) && !ids.count(b.id)) {
      ids.insert(b.id);
      out.push_back(b);
    }
  return out;
}

}  // namespace

core::Error DeleteBackup(Run& r, const Catalog& cat, const std::string& inst, const Control& c) {
  Control d = c;
  // The mark is stored before the files go. If the removal is cut short, the remains are no longer
  // Valid, and ValidateOne refuses them.
  d.status = "DELETING";
  if (auto err = cat.SaveControl(inst, d)) return err;
  if (auto err = cat.fs().RemoveAll(cat.BackupDir(inst, c.id))) return err;
  r.log.Info(fmt::format("backup {} deleted", c.id));
  return {};
}

core::Error CmdValidate(Run& r) {
  Options& o = r.opt;
  auto cat = OpenCatalog(r, false);
  if (!cat) return cat.error();
  if (auto err = cat->CheckInstance(o.instance)) return err;
  auto lock = Lock::Take(*cat, o.instance, o.lock_lifetime);
  if (!lock) return lock.error();
  // With an id only that backup is checked and its result returned; otherwise the whole instance
  // is gone through.
  if (!o.backup_id.empty()) {
    auto c = cat->LoadControl(o.instance, o.backup_id);
    if (!c) {
      if (Missing(c.error())) return core::Errorf("backup {} of instance '{}' does not exist", o.backup_id, o.instance);
      return c.error();
    }
    return ValidateOne(r, *cat, o.instance, *c);
  }
  auto all = cat->Backups(o.instance);
  if (!all) return all.error();
  core::Error first;
  for (const auto& c : *all) {
    // A backup still running or failed is passed over rather than reported, unlike when it is
    // named by id.
    if (c.status == "RUNNING" || c.status == "ERROR") continue;
    // One bad backup does not stop the run: the others are still checked, and the first error is
    // returned at the end.
    if (auto err = ValidateOne(r, *cat, o.instance, c); err && !first) first = err;
  }
  return first;
}

// Folds a chain, ordered from oldest to newest, into its last backup, which keeps its id and
// becomes FULL. The new copy is built in a staging directory, put in the target's place by
// renames, and only then are the older members deleted. A chain of one has nothing to fold.
core::Error MergeChain(Run& r, const Catalog& cat, const std::string& inst, const std::vector<Control>& chain) {
  const Control& target = chain.back();
  if (chain.size() < 2) return {};
  auto all = cat.Backups(inst);
  if (!all) return all.error();
  std::set<std::string> in_chain;
  for (const auto& b : chain) in_chain.insert(b.id);
  // The older members will be deleted, so no backup outside the chain may depend on them. Children
  // of the target are allowed: its id and content remain. For A, B, C with D built on B, merging C
  // is refused; with D built on C it goes ahead.
  for (const auto& b : *all)
    if (b.mode != "FULL" && in_chain.count(b.parent) && !in_chain.count(b.id) && b.parent != target.id)
      return core::Errorf("cannot merge backup {}: backup {} also depends on {}", target.id, b.id, b.parent);
  std::vector<Manifest> ms;
  for (const auto& b : chain) {
    auto m = cat.LoadManifest(inst, b.id);
    if (!m) return m.error();
    ms.push_back(std::move(*m));
  }
  // Holds pointers into ms, so ms must be complete before this is filled and must not grow
  // afterwards. The tasks below only read it, which lets them share it without a lock.
  std::vector<std::map<std::pair<int, std::string>, const FileEntry*>> index(chain.size());
  for (size_t i = 0; i < chain.size(); ++i)
    for (const auto& f : ms[i].files) index[i][{f.ext, f.path}] = &f;

  Control marked = target;
  marked.status = "MERGING";
  marked.owner = SelfOwner();
  if (auto err = cat.SaveControl(inst, marked)) return err;
  const std::string staging = cat.InstanceDir(inst) + "/" + target.id + ".merge";
  // Clears what an earlier attempt may have left under this name, so that old files do not end up
  // in the new copy.
  if (auto err = cat.fs().RemoveAll(staging)) return err;
  auto codec = CodecByName(target.compress_alg);
  if (!codec) return codec.error();
  Manifest out;
  // The target's list decides what the result contains: a file that exists only in older members
  // is not carried over.
  for (const auto& f : ms.back().files) out.files.push_back(f);
  // Directories are made before the tasks start, so a file never waits for another task to create
  // its parent.
  for (auto& f : out.files)
    if (f.kind == "d") {
      if (auto err = cat.fs().MkdirAll(staging + "/" + StoredPath(f), 0700)) return err;
    }
  if (auto err = cat.fs().MkdirAll(staging + "/database", 0700)) return err;
  int64_t data_bytes = 0, raw_bytes = 0;
  {
    Workers group(r.ctx, static_cast<size_t>(std::max(1, r.opt.threads)));
    for (auto& f : out.files) {
      if (f.kind != "f") continue;
      // Each task changes only its own entry, and out.files is not resized while they run, so the
      // captured pointer stays good and no lock is needed.
      group.Go([&, fp = &f](const core::Context&) -> core::Error {
        FileEntry& fe = *fp;
        std::vector<Layer> layers;
        // Goes from the newest member back to the nearest whole version, putting older layers in
        // front. If the target says "same", its parent holds changes and the FULL has the whole
        // file, the layers are the FULL's and then the parent's; the target adds none.
        for (size_t i = chain.size(); i-- > 0;) {
          auto found = index[i].find({fe.ext, fe.path});
          if (found == index[i].end()) return core::Errorf("{} has no stored version in the chain", fe.path);
          // "same" means that this backup stored no copy because the file had not changed, so the
          // search goes on in the older ones.
          if (found->second->store == "same") continue;
          layers.insert(layers.begin(), Layer{cat.BackupDir(inst, chain[i].id), found->second});
          if (found->second->store == "full") break;
        }
        const std::string dest = staging + "/" + StoredPath(fe);
        // A version stored whole is taken over as it is: its bytes, codec
        // and CRC (the tablespace map and the WAL stay readable as text).
        if (layers.size() == 1 && layers[0].fe->store == "full") {
          if (auto err = CopyStored(cat.fs(), layers[0].dir + "/" + StoredPath(*layers[0].fe), dest))
            return core::Errorw(err, "cannot merge {}: {}", fe.path, err);
          const FileEntry& from = *layers[0].fe;
          fe.store = "full";
          fe.codec = from.codec;
          fe.crc = from.crc;
          fe.raw = from.raw;
          fe.stored = from.stored;
          fe.pages = 0;
          return {};
        }
        // Sits before the compressor, so its CRC and byte count describe the file's plain content.
        class Into : public Sink {
         public:
          explicit Into(Compressor& c) : c_(c) {}
          core::Error Write(std::string_view d) override {
            crc = Crc(crc, d.data(), d.size());
            raw += d.size();
            return c_.Write(d);
          }
          Compressor& c_;
          uint32_t crc = 0;
          uint64_t raw = 0;
        };
        // Sits behind the compressor and counts what really reaches the file. Data runs from
        // Rebuild through Into, the compressor and Count to the file sink.
        class Count : public Sink {
         public:
          explicit Count(Sink& s) : s_(s) {}
          core::Error Write(std::string_view d) override {
            n += d.size();
            return s_.Write(d);
          }
          Sink& s_;
          uint64_t n = 0;
        };
        uint32_t crc = 0;
        uint64_t raw = 0, stored = 0;
        auto err = cat.fs().WriteAtomic(dest, 0600, [&](Sink& file) -> core::Error {
          Count count(file);
          auto comp = NewCompressor(*codec, target.compress_level, count);
          Into into(*comp);
          if (auto e = Rebuild(cat.fs(), layers, fe.size, into)) return e;
          // Finish must come before the counters are read, since the compressor may still hold
          // back output that Count has not seen.
          if (auto e = comp->Finish()) return e;
          crc = into.crc;
          raw = into.raw;
          stored = count.n;
          return {};
        });
        if (err) return core::Errorw(err, "cannot merge {}: {}", fe.path, err);
        fe.store = "full";
        fe.codec = CodecName(*codec);
        fe.crc = crc;
        fe.raw = raw;
        fe.stored = stored;
        fe.pages = 0;
        return {};
      });
    }
    // Nothing in the catalog has been moved or deleted yet, so an error up to here leaves the
    // older members untouched.
    if (auto err = group.Wait()) return err;
  }
  // Summed after all tasks have ended, so plain integers are enough.
  for (const auto& f : out.files) {
    data_bytes += static_cast<int64_t>(f.stored);
    raw_bytes += static_cast<int64_t>(f.raw);
  }
  // Starts from the target as it was passed in, not from the marked copy, so its other fields,
  // such as the start and stop positions, carry over.
  Control merged = target;
  merged.mode = "FULL";
  merged.parent.clear();
  merged.parent_tli = 0;
  merged.status = "DONE";
  merged.owner.clear();
  merged.data_bytes = data_bytes;
  merged.uncompressed_bytes = raw_bytes;
  merged.content_crc = ContentCrc(out);
  // The staged copy is verified before it replaces anything; damage found here stops the merge
  // while the originals still exist. With no_validate the status stays DONE.
  if (!r.opt.no_validate) {
    if (auto err = VerifyFiles(r.ctx, cat.fs(), staging, out, r.opt.threads))
      return core::Errorw(err, "the merged copy of backup {} is damaged: {}", target.id, err);
    merged.status = "OK";
  }
  if (auto err = WriteAll(cat.fs(), staging + "/backup_content.control", ManifestText(out))) return err;
  if (auto err = WriteAll(cat.fs(), staging + "/backup.control", merged.Text())) return err;
  // The merged copy takes the backup's place; then the parents go.
  const std::string dir = cat.BackupDir(inst, target.id);
  // The old copy is set aside rather than removed, so its files still exist if the second rename
  // fails.
  if (auto err = cat.fs().Rename(dir, dir + ".old")) return err;
  if (auto err = cat.fs().Rename(staging, dir)) return err;
  // Stops before the last element, the target: for a chain of three, the backups 0 and 1 are
  // deleted.
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    if (auto err = DeleteBackup(r, cat, inst, chain[i])) return err;
  if (auto err = cat.fs().RemoveAll(dir + ".old")) return err;
  r.log.Info(fmt::format("backup {} merged with its parents into a FULL backup", target.id));
  return {};
}

core::Error CmdMerge(Run& r) {
  Options& o = r.opt;
  if (o.backup_id.empty()) return core::New("required parameter not specified: backup id (-i, --backup-id)");
  auto cat = OpenCatalog(r, false);
  if (!cat) return cat.error();
  if (auto err = cat->CheckInstance(o.instance)) return err;
  auto lock = Lock::Take(*cat, o.instance, o.lock_lifetime);
  if (!lock) return lock.error();
  auto chain = cat->Chain(o.instance, o.backup_id);
  if (!chain) return chain.error();
  // Every member has to be valid, since the result takes data from them and they are deleted
  // afterwards.
  for (const auto& b : *chain)
    if (!Valid(b)) return core::Errorf("cannot merge: backup {} has status {}", b.id, b.status);
  if (chain->size() == 1) {
    r.log.Info(fmt::format("backup {} is a FULL backup: nothing to merge", o.backup_id));
    return {};
  }
  return MergeChain(r, *cat, o.instance, *chain);
}

core::Error CmdDelete(Run& r) {
  Options& o = r.opt;
  auto cat = OpenCatalog(r, false);
  if (!cat) return cat.error();
  if (auto err = cat->CheckInstance(o.instance)) return err;
  if (o.backup_id.empty() && !o.delete_expired && !o.merge_expired && !o.delete_wal)
    return core::New("nothing to delete: give a backup id (-i) or --delete-expired, --merge-expired or --delete-wal");
  auto lock = Lock::Take(*cat, o.instance, o.lock_lifetime);
  if (!lock) return lock.error();
  auto all = cat->Backups(o.instance);
  if (!all) return all.error();

  if (!o.backup_id.empty()) {
    // The iterator points into *all, so the named backup has to be deleted before the list is
    // reloaded below.
    auto it = std::find_if(all->begin(), all->end(), [&](const Control& c) { return c.id == o.backup_id; });
    if (it == all->end()) return core::Errorf("backup {} of instance '{}' does not exist", o.backup_id, o.instance);
    // Children first: a backup never outlives its parent.
    auto children = Descendants(*all, o.backup_id);
    // Descendants lists parents first, so it is walked backwards. If the run stops midway, the
    // backups left still have their parents.
    for (auto c = children.rbegin(); c != children.rend(); ++c)
      if (auto err = DeleteBackup(r, *cat, o.instance, *c)) return err;
    if (auto err = DeleteBackup(r, *cat, o.instance, *it)) return err;
    all = cat->Backups(o.instance);
    if (!all) return all.error();
  }

  if (o.delete_expired || o.merge_expired) {
    auto conf = cat->LoadConfig(o.instance);
    if (!conf) return conf.error();
    // A value given on the command line wins, 0 included; a negative one means not given and falls
    // back to the instance's configuration, then to 0, which switches the rule off.
    auto setting = [&](int64_t given, const char* key) -> int64_t {
      if (given >= 0) return given;
      std::string v = Get(*conf, key);
      return v.empty() ? 0 : std::stoll(v);
    };
    const int64_t redundancy = setting(o.retention_redundancy, "retention-redundancy");
    const int64_t window = setting(o.retention_window, "retention-window");
    std::vector<Control> valid;
    for (const auto& b : *all)
      if (Valid(b)) valid.push_back(b);  // newest first
    std::set<std::string> keep;
    if (redundancy <= 0 && window <= 0) {
      r.log.Info("retention policy is not set: no backup expires");
      // Keeping everything here means that the steps below find nothing to merge or delete.
      for (const auto& b : valid) keep.insert(b.id);
    } else {
      if (redundancy > 0) {
        int64_t fulls = 0;
        // Keeps the newest backups up to and including the given number of FULL ones. With
        // redundancy 1 and, newest first, C (on B), B (FULL) and A (FULL), C and B are kept and A
        // expires.
        for (const auto& b : valid) {
          if (fulls >= redundancy) break;
          keep.insert(b.id);
          if (b.mode == "FULL") ++fulls;
        }
      }
      if (window > 0) {
        // The window is in days. With 7 days and backups aged 2, 5, 9 and 16 days, those of 2 and
        // 5 lie inside, 9 is the first older one and is kept too, and 16 expires. The result adds
        // to what redundancy has kept.
        const int64_t boundary = ::time(nullptr) - window * 86400;
        bool older_kept = false;
        for (const auto& b : valid) {
          if (b.recovery_time >= boundary) {
            keep.insert(b.id);
          } else if (!older_kept) {
            keep.insert(b.id);  // restores to the window's start
            older_kept = true;
          }
        }
      }
    }
    std::map<std::string, const Control*> by_id;
    for (const auto& b : valid) by_id[b.id] = &b;
    // With merging, a kept backup whose parents expired absorbs them;
    // without it, the parents stay for its chain's sake.
    if (o.merge_expired) {
      // Works from oldest to newest on a copy of the list. Only a kept backup whose direct parent
      // is not kept starts a merge; FULL ones have nothing to absorb.
      for (const auto& b : std::vector<Control>(valid.rbegin(), valid.rend())) {
        if (!keep.count(b.id) || b.mode == "FULL" || keep.count(b.parent)) continue;
        auto chain = cat->Chain(o.instance, b.id);
        if (!chain) return chain.error();
        // Up to the first kept backup of the chain.
        std::vector<Control> part;
        for (const auto& x : *chain) {
          part.push_back(x);
          if (keep.count(x.id)) break;
        }
        if (auto err = MergeChain(r, *cat, o.instance, part)) return err;
        for (const auto& x : part) keep.erase(x.id == b.id ? "" : x.id);
        // Each merge changes and deletes backups, so the list is read again.
        all = cat->Backups(o.instance);
        if (!all) return all.error();
      }
    }
    auto now = cat->Backups(o.instance);
    if (!now) return now.error();
    // A kept backup cannot be restored without its parents, so its whole chain is needed even
    // where the policy alone would let a parent expire.
    std::set<std::string> needed = keep;
    for (const auto& id : keep) {
      auto chain = cat->Chain(o.instance, id);
      if (!chain) continue;  // merged away
      for (const auto& x : *chain) needed.insert(x.id);
    }
    if (o.delete_expired) {
      // Only valid backups expire; those in any other status are left alone. The list runs newest
      // first, so children go before their parents.
      for (const auto& b : *now)
        if (Valid(b) && !needed.count(b.id))
          if (auto err = DeleteBackup(r, *cat, o.instance, b)) return err;
    } else {
      // With merging alone, what has expired is reported but not deleted.
      for (const auto& b : *now)
        if (Valid(b) && !needed.count(b.id)) r.log.Info(fmt::format("backup {} is expired", b.id));
    }
    all = cat->Backups(o.instance);
    if (!all) return all.error();
  }

  if (o.delete_wal) {
    // WAL before the start of the oldest valid backup (or of the wal-depth'th
    // newest one) serves no restore.
    auto conf = cat->LoadConfig(o.instance);
    if (!conf) return conf.error();
    int64_t depth = o.wal_depth >= 0 ? o.wal_depth : (Get(*conf, "wal-depth").empty() ? 0 : std::stoll(Get(*conf, "wal-depth")));
    std::vector<Control> valid;
    for (const auto& b : *all)
      if (Valid(b)) valid.push_back(b);
    if (valid.empty()) {
      r.log.Info("no valid backup: the WAL archive is kept");
      // Without a valid backup there is no start position to cut at, so nothing is removed.
      return {};
    }
    // A depth of 2 among five valid backups picks the second newest. A depth of 0, or one larger
    // than the number of valid backups, falls back to the oldest.
    const Control& edge = depth > 0 && static_cast<size_t>(depth) <= valid.size() ? valid[static_cast<size_t>(depth - 1)] : valid.back();
    const uint64_t seg_size = edge.wal_segment_size;
    // The oldest start position any kept backup needs, per timeline.
    std::map<uint32_t, uint64_t> cut;
    // Backups older than the edge do not hold WAL back. For the others the smallest start segment
    // on each timeline wins.
    for (const auto& b : valid) {
      if (*FromBase36(b.id) < *FromBase36(edge.id)) continue;
      uint64_t s = SegNo(b.start_lsn, seg_size);
      auto [it, fresh] = cut.try_emplace(b.tli, s);
      if (!fresh) it->second = std::min(it->second, s);
    }
    auto list = cat->fs().List(cat->WalDir(o.instance), false);
    if (!list) return list.error();
    size_t removed = 0;
    const uint32_t oldest_tli = cut.empty() ? 0 : cut.begin()->first;
    for (const auto& e : *list) {
      std::string name = e.path;
      // Only the first 24 characters have to form a segment name, so a file with a suffix after it
      // is treated like its segment. Shorter names, such as "00000002.history", are kept.
      if (name.size() < 24 || !IsSegmentName(name.substr(0, 24))) continue;
      uint32_t tli = static_cast<uint32_t>(std::stoul(name.substr(0, 8), nullptr, 16));
      // The name holds three groups of 8 hex digits: timeline, high part and segment within it.
      // With 16 MiB segments there are 256 per high part, so "000000010000000200000003" is segment
      // 2 * 256 + 3 = 515 of timeline 1.
      uint64_t segno = std::stoull(name.substr(8, 8), nullptr, 16) * (0x100000000ULL / seg_size) +
                       std::stoull(name.substr(16, 8), nullptr, 16);
      bool drop = false;
      // On a timeline with a cut, segments before it go and the cut segment itself stays. A
      // timeline without one is dropped only if it is older than every timeline in cut.
      if (auto it = cut.find(tli); it != cut.end()) drop = segno < it->second;
      else drop = tli < oldest_tli;
      if (!drop) continue;
      if (auto err = cat->fs().Remove(cat->WalDir(o.instance) + "/" + name)) return err;
      ++removed;
    }
    r.log.Info(fmt::format("{} WAL files removed from the archive", removed));
  }
  return {};
}

}  // namespace vvz::tidekeep
