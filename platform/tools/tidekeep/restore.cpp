// restore: a backup (with its chain of parents) into a data directory.
//
// The restored directory cannot start before it is complete: the old
// global/pg_control goes first, every other file is written and flushed,
// and only then come backup_label and pg_control.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <set>

#include "platform/tools/tidekeep/workers.h"
#include "internal/exec/quote.h"
#include "platform/tools/tidekeep/commands.h"
#include "platform/tools/tidekeep/datadir.h"
#include "platform/tools/tidekeep/store.h"

namespace vvz::tidekeep {
namespace {

using Mapping = std::vector<std::pair<std::string, std::string>>;

// Files from this size on are written as WriteLarge does.
constexpr uint64_t kLargeFile = 8 << 20;

// Splits each item at its first bare "=". For example "/a\=b=/c" gives from "/a=b" and to "/c"; a
// further bare "=" belongs to the NEW side. Trailing slashes are cut afterwards, because
// CmdRestore compares OLD with the recorded paths as plain strings; a lone "/" stays.
core::Result<Mapping> ParseMappings(const std::vector<std::string>& items, const char* what) {
  Mapping out;
  for (const auto& item : items) {
    // "OLD=NEW"; an "=" inside a path is written "\=".
    std::string from, to;
    bool seen = false;
    for (size_t i = 0; i < item.size(); ++i) {
      if (item[i] == '\\' && i + 1 < item.size() && item[i + 1] == '=') {
        (seen ? to : from) += '=';
        ++i;
      } else if (item[i] == '=' && !seen) {
        seen = true;
      } else {
        (seen ? to : from) += item[i];
      }
    }
    // An item without a bare "=", with an empty side or with a relative path fails the whole list,
    // so a bad mapping is found before any directory is opened.
    if (!seen || from.empty() || to.empty() || from.front() != '/' || to.front() != '/')
      return core::Fail(core::Errorf("invalid {} \"{}\" (want OLD=NEW with absolute paths)", what, item));
    while (from.size() > 1 && from.back() == '/') from.pop_back();
    while (to.size() > 1 && to.back() == '/') to.pop_back();
    out.emplace_back(from, to);
  }
  return out;
}

// Takes the leading number of postmaster.pid, its first line, as the process id. Text that is not
// a number leaves v at 0 and counts as not running.
bool ServerRunning(Fs& fs, const std::string& pgdata) {
  auto pid = ReadAll(fs, pgdata + "/postmaster.pid");
  if (!pid) return false;
  long v = 0;
  std::from_chars(pid->data(), pid->data() + pid->size(), v);
  // Signal 0 delivers nothing and only tests whether the process exists. The test v > 0 matters,
  // since kill gives 0 and negative ids a meaning of their own (process groups).
  return v > 0 && ::kill(static_cast<pid_t>(v), 0) == 0;
}

std::string SelfPath() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // the bare program name is left to the search path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "pg_tidekeep";
}

// Builds the command the restored server runs to fetch a WAL file, repeating the catalog and
// remote options of this run. Each word goes through ShellQuote, while %p and %f are appended
// outside it as the server replaces them itself.
std::string RestoreCommand(const Options& o) {
  std::vector<std::string> w = {SelfPath(), "archive-get", "-B", o.backup_path, "--instance", o.instance};
  if (!o.remote_host.empty()) {
    w.insert(w.end(), {"--remote-host", o.remote_host});
    if (!o.remote_port.empty()) w.insert(w.end(), {"--remote-port", o.remote_port});
    if (!o.remote_path.empty()) w.insert(w.end(), {"--remote-path", o.remote_path});
    if (!o.remote_user.empty()) w.insert(w.end(), {"--remote-user", o.remote_user});
  }
  if (!o.s3.empty()) w.insert(w.end(), {"--s3", o.s3, "--s3-config-file", o.s3_config_file});
  std::string out;
  for (const auto& x : w) out += (out.empty() ? "" : " ") + exec::ShellQuote(x);
  return out + " --wal-file-path=%p --wal-file-name=%f";
}

// Quotes a value for a PostgreSQL configuration file, where a quote inside a string is doubled:
// it's becomes 'it''s'.
std::string ConfQuote(const std::string& v) {
  std::string out = "'";
  for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Replaces the recovery settings of postgresql.auto.conf by ours.
core::Error WriteRecoveryConf(Fs& fs, const std::string& pgdata, const Options& o) {
  // Lines that set one of these names are dropped from the old text, so settings carried over from
  // the backed-up server cannot mix with the new target. The server refuses more than one kind of
  // recovery target.
  static const char* kOurs[] = {"restore_command", "recovery_target", "recovery_target_lsn", "recovery_target_time",
                                "recovery_target_xid", "recovery_target_name", "recovery_target_action",
                                "recovery_target_timeline", "recovery_target_inclusive"};
  std::string old;
  if (auto text = ReadAll(fs, pgdata + "/postgresql.auto.conf"); text) old = *text;
  std::string out;
  size_t pos = 0;
  while (pos < old.size()) {
    size_t nl = old.find('\n', pos);
    std::string line = old.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? old.size() : nl + 1;
    // The name ends at the first blank, tab or "=", and a line with none of them is taken whole.
    // Comparing the full name keeps recovery_target apart from recovery_target_lsn.
    std::string key = line.substr(0, line.find_first_of(" =\t"));
    if (std::any_of(std::begin(kOurs), std::end(kOurs), [&](const char* k) { return key == k; })) continue;
    out += line + "\n";
  }
  out += "# recovery settings added by pg_tidekeep\n";
  out += "restore_command = " + ConfQuote(o.restore_command.empty() ? RestoreCommand(o) : o.restore_command) + "\n";
  if (!o.recovery_target_lsn.empty()) out += "recovery_target_lsn = " + ConfQuote(o.recovery_target_lsn) + "\n";
  if (!o.recovery_target_time.empty()) out += "recovery_target_time = " + ConfQuote(o.recovery_target_time) + "\n";
  if (!o.recovery_target_xid.empty()) out += "recovery_target_xid = " + ConfQuote(o.recovery_target_xid) + "\n";
  // Another value of recovery_target writes no target line. The server then has a restore_command
  // and recovery.signal but no stopping point, and replays to the end of the WAL.
  if (o.recovery_target == "immediate") out += "recovery_target = 'immediate'\n";
  if (!o.recovery_target_timeline.empty())
    out += "recovery_target_timeline = " + ConfQuote(o.recovery_target_timeline) + "\n";
  if (!o.recovery_target_action.empty())
    out += "recovery_target_action = " + ConfQuote(o.recovery_target_action) + "\n";
  if (auto err = WriteAll(fs, pgdata + "/postgresql.auto.conf", out)) return err;
  // recovery.signal makes the server enter targeted recovery at its next start. standby.signal
  // goes because it takes precedence when both are there, and the server would come up as a
  // standby.
  if (auto err = WriteAll(fs, pgdata + "/recovery.signal", "")) return err;
  return fs.Remove(pgdata + "/standby.signal");
}

// True when the local file already holds exactly the stored content.
bool SameContent(Fs& fs, const std::string& path, const FileEntry& fe) {
  // The size is compared first, so a file of another length is never read. A failure to stat, open
  // or read counts as different content, which makes the caller write the file again.
  auto st = fs.Stat(path);
  if (!st || st->kind != Entry::Kind::File || st->size != fe.raw) return false;
  auto in = fs.Open(path);
  if (!in) return false;
  uint32_t crc = 0;
  thread_local std::string buf(1 << 20, '\0');  // once per thread, not per file
  for (;;) {
    auto n = (*in)->Read(buf.data(), buf.size());
    if (!n) return false;
    if (*n == 0) break;
    crc = Crc(crc, buf.data(), *n);
  }
  return crc == fe.crc;
}

}  // namespace

// Works in two halves. Up to the opening of the data file system it only reads: options, chain,
// manifests and stored files. After that it prepares directories and links, writes the files with
// several threads, adds the recovery settings, and ends with the files is_last names. A check that
// can refuse the restore belongs in the first half or before the directories are emptied.
core::Error CmdRestore(Run& r) {
  Options& o = r.opt;
  if (o.pgdata.empty()) return core::New("required parameter not specified: PGDATA (-D, --pgdata)");
  if (o.backup_id.empty()) return core::New("required parameter not specified: backup id (-i, --backup-id)");
  if (o.threads < 1) return core::Errorf("invalid number of threads {}", o.threads);
  // An empty mode means none. The two other modes both just switch on in_place below, where old
  // files are compared by size and checksum.
  std::string mode = o.incremental_mode.empty() ? "none" : o.incremental_mode;
  if (mode != "none" && mode != "checksum" && mode != "lsn")
    return core::Errorf("invalid incremental mode \"{}\" (want none, checksum or lsn)", mode);
  if (!o.recovery_target_action.empty() && o.recovery_target_action != "promote" &&
      o.recovery_target_action != "pause" && o.recovery_target_action != "shutdown")
    return core::Errorf("invalid recovery target action \"{}\" (want pause, promote or shutdown)", o.recovery_target_action);
  // The parsed value is dropped; this is an early syntax check. The text itself goes into the
  // configuration.
  if (!o.recovery_target_lsn.empty())
    if (auto l = ParseLsn(o.recovery_target_lsn); !l) return l.error();
  auto ts_map = ParseMappings(o.tablespace_mapping, "tablespace mapping");
  if (!ts_map) return ts_map.error();
  auto ext_map = ParseMappings(o.external_mapping, "external directory mapping");
  if (!ext_map) return ext_map.error();

  auto cat = OpenCatalog(r, true);
  if (!cat) return cat.error();
  if (auto err = cat->CheckInstance(o.instance)) return err;
  auto chain = cat->Chain(o.instance, o.backup_id);
  if (!chain) return chain.error();
  // The parents are checked as well as the target, because layers of a file may come from any
  // backup of the chain.
  for (const auto& b : *chain)
    if (b.status != "OK" && b.status != "DONE")
      return core::Errorf("backup {} has status {}: it cannot be restored", b.id, b.status);
  // The chain runs from the oldest backup to the target, so index 0 is the start and the last
  // index is the target. The layer search below relies on this order.
  const Control& target = chain->back();
  std::vector<Manifest> manifests;
  for (const auto& b : *chain) {
    auto m = cat->LoadManifest(o.instance, b.id);
    if (!m) return m.error();
    manifests.push_back(std::move(*m));
  }
  auto bdir = [&](size_t i) { return cat->BackupDir(o.instance, (*chain)[i].id); };

  // Which stored versions make each file of the target backup.
  struct Item {
    const FileEntry* fe;
    std::vector<Layer> layers;
    std::string dest;
  };
  // The maps and the items hold pointers into the manifests, so manifests must not grow or change
  // from here on. The key includes ext because the same relative path can exist in the data
  // directory (ext 0) and in an external directory.
  std::vector<std::map<std::pair<int, std::string>, const FileEntry*>> index(chain->size());
  for (size_t i = 0; i < chain->size(); ++i)
    for (const auto& f : manifests[i].files) index[i][{f.ext, f.path}] = &f;
  std::vector<Item> items;
  for (const auto& f : manifests.back().files) {
    Item it{&f, {}, ""};
    if (f.kind == "f") {
      // Walks from the target back to older backups until a full copy is met. With full in backup
      // 0, same in 1 and a partial version in 2, the layers become 0 and 2: same adds nothing, and
      // inserting at the front puts the oldest first for Rebuild.
      for (size_t i = chain->size(); i-- > 0;) {
        auto found = index[i].find({f.ext, f.path});
        // An entry that is not full needs an older one beneath it, so a gap in the chain is an
        // error here and not during writing.
        if (found == index[i].end())
          return core::Errorf("backup {}: {} has no stored version in its chain", target.id, f.path);
        const FileEntry* e = found->second;
        if (e->store == "same") continue;
        it.layers.insert(it.layers.begin(), Layer{bdir(i), e});
        if (e->store == "full") break;
      }
    }
    items.push_back(std::move(it));
  }

  // Validation of every stored file before the data directory is touched.
  if (!o.no_validate) {
    // Covers each backup of the chain, including stored files the target no longer uses.
    r.log.Info(fmt::format("validating backup {} and its parents", target.id));
    for (size_t i = 0; i < chain->size(); ++i)
      if (auto err = VerifyFiles(r.ctx, cat->fs(), bdir(i), manifests[i], o.threads))
        return core::Errorw(err, "backup {} is corrupt: {}", target.id, err);
  }

  auto datafs = OpenDataFs(r, false);
  if (!datafs) return datafs.error();
  Fs& data = **datafs;
  const std::string pgdata = o.pgdata;
  // This must come before the first removal, as the steps below empty or change the directory.
  if (ServerRunning(data, pgdata)) return core::Errorf("the server of {} is running: stop it first", pgdata);

  // Tablespaces: where each one goes.
  std::map<std::string, std::string> spc_dest;  // oid -> directory
  {
    // The map is taken from the target backup alone. A missing one means no tablespaces, while
    // another read error stops the restore.
    auto text = ReadAll(cat->fs(), bdir(chain->size() - 1) + "/database/tablespace_map");
    if (!text && !Missing(text.error())) return text.error();
    std::set<std::string> used;
    if (text) {
      size_t pos = 0;
      while (pos < text->size()) {
        size_t nl = text->find('\n', pos);
        std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text->size() : nl + 1;
        // Only the first blank separates, so a path may contain blanks: "16385 /data/my ts" gives
        // oid 16385 and path "/data/my ts".
        auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        std::string oid = line.substr(0, sp), path = line.substr(sp + 1);
        for (const auto& [from, to] : *ts_map)
          if (from == path) {
            path = to;
            used.insert(from);
          }
        spc_dest[oid] = path;
      }
    }
    // A mapping that matched nothing is refused. Otherwise a mistyped OLD would let the tablespace
    // go to its original directory, perhaps one in use.
    for (const auto& [from, to] : *ts_map)
      if (!used.count(from)) return core::Errorf("tablespace mapping {}={}: backup {} has no tablespace in {}", from, to, target.id, from);
  }
  // External directories.
  std::vector<std::string> ext_dest;
  {
    std::string list = target.external_dirs;
    std::set<std::string> used;
    size_t pos = 0;
    // For "/a:/b" pos goes 0, 3, 6, and 6 is past the size of 5, which ends the loop. The order of
    // the list must be kept, since a file's ext is its position here counted from 1.
    while (!list.empty() && pos <= list.size()) {
      size_t colon = list.find(':', pos);
      std::string d = list.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      pos = colon == std::string::npos ? list.size() + 1 : colon + 1;
      for (const auto& [from, to] : *ext_map)
        if (from == d) {
          d = to;
          used.insert(from);
        }
      ext_dest.push_back(d);
    }
    if (!o.skip_external_dirs)
      for (const auto& [from, to] : *ext_map)
        if (!used.count(from)) return core::Errorf("external directory mapping {}={}: backup {} has no external directory {}", from, to, target.id, from);
  }
  // Turns a manifest path into a place on the target. ext 2 picks ext_dest[1].
  // "pg_tblspc/16385/PG_15/5/1" with 16385 mapped to /ts becomes "/ts/PG_15/5/1". The link
  // "pg_tblspc/16385" itself has no further slash and stays under pgdata.
  auto dest_of = [&](const FileEntry& f) -> std::string {
    if (f.ext) return ext_dest.at(static_cast<size_t>(f.ext - 1)) + "/" + f.path;
    // Files of a tablespace go to its directory.
    if (f.path.starts_with("pg_tblspc/")) {
      std::string rest = f.path.substr(10);
      auto slash = rest.find('/');
      std::string oid = rest.substr(0, slash);
      if (slash != std::string::npos && spc_dest.count(oid)) return spc_dest[oid] + rest.substr(slash);
    }
    return pgdata + "/" + f.path;
  };

  // The target directories: empty ones, or (incremental) the old files.
  const bool in_place = mode != "none";
  // The same list serves emptying, in-place clean-up and the final flush, so a new kind of target
  // directory has to be added here.
  std::vector<std::string> roots = {pgdata};
  for (const auto& [oid, d] : spc_dest) roots.push_back(d);
  if (!o.skip_external_dirs) roots.insert(roots.end(), ext_dest.begin(), ext_dest.end());
  for (const auto& root : roots) {
    auto st = data.Stat(root);
    if (!st) {
      if (!Missing(st.error())) return st.error();
      continue;
    }
    if (st->kind != Entry::Kind::Dir) return core::Errorf("{} is not a directory", root);
    if (in_place) continue;
    auto list = data.List(root, false);
    // Removes what lies in the root but not the root itself.
    if (!list) return list.error();
    for (const auto& e : *list)
      if (auto err = data.RemoveAll(root + "/" + e.path)) return err;
  }
  // The server refuses to start from a data directory open to others, hence mode 0700.
  if (auto err = data.MkdirAll(pgdata, 0700)) return err;
  // Without pg_control the directory cannot start until the restore ends.
  if (auto err = data.Remove(pgdata + "/global/pg_control")) return err;
  // An old label must not stand beside new files; the backup's own label is written at the end.
  if (auto err = data.Remove(pgdata + "/backup_label")) return err;

  std::set<std::string> keep;  // every path the restore writes, for in-place clean-up
  for (auto& it : items) {
    const FileEntry& f = *it.fe;
    // Skipped external files keep an empty dest, so the loop that collects the work below has to
    // skip them by the same condition.
    if (f.ext && o.skip_external_dirs) continue;
    it.dest = dest_of(f);
    keep.insert(it.dest);
    if (f.kind == "d") {
      if (auto err = data.MkdirAll(it.dest, 0700)) return err;
    } else if (f.kind == "l") {
      // A tablespace link points to the mapped directory when the map knows its oid, otherwise to
      // the recorded target. The directory is created first, so the link does not dangle even for
      // an empty tablespace.
      if (f.path.starts_with("pg_tblspc/") && f.ext == 0) {
        std::string oid = f.path.substr(10);
        std::string to = spc_dest.count(oid) ? spc_dest[oid] : f.link;
        if (auto err = data.MkdirAll(to, 0700)) return err;
        keep.insert(to);
        // The result is ignored on purpose of order: if something still occupies the path, Symlink
        // fails and reports it.
        data.Remove(it.dest);
        if (auto err = data.Symlink(to, it.dest)) return err;
      } else {
        data.Remove(it.dest);
        if (auto err = data.Symlink(f.link, it.dest)) return err;
      }
    }
  }
  for (size_t i = 0; i < ext_dest.size() && !o.skip_external_dirs; ++i)
    if (auto err = data.MkdirAll(ext_dest[i], 0700)) return err;

  // In place: what the backup does not hold goes, and so does old WAL.
  if (in_place) {
    for (const auto& root : roots) {
      auto list = data.List(root, true);
      if (!list) {
        if (Missing(list.error())) continue;
        return list.error();
      }
      for (const auto& e : *list) {
        const std::string p = root + "/" + e.path;
        if (keep.count(p) || e.kind == Entry::Kind::Dir) continue;
        // Paths that a backup leaves out are not in keep, so they are spared here. Files in pg_wal
        // are the exception: segments of the old cluster could otherwise be read during recovery.
        if (root == pgdata && Excluded(e.path) && !e.path.starts_with("pg_wal/")) continue;
        // A path through a tablespace link is left to that tablespace's own root. keep holds it
        // under its real directory, so here it would look unknown and be deleted. A bare
        // "pg_tblspc/16385" has no slash from position 10 on and can still be removed.
        if (root == pgdata && e.path.starts_with("pg_tblspc/") && e.path.find('/', 10) != std::string::npos) continue;
        if (auto err = data.Remove(p)) return err;
      }
    }
  }

  // ext must be 0, since an external directory may hold a file of the same name that needs no
  // delay.
  auto is_last = [](const FileEntry& f) { return f.ext == 0 && (f.path == "global/pg_control" || f.path == "backup_label"); };
  std::atomic<size_t> written{0}, skipped{0};
  auto restore_one = [&](Item& it) -> core::Error {
    const FileEntry& f = *it.fe;
    // SameContent compares with one stored entry, so this shortcut is for files of a single layer;
    // a file made of several layers is rebuilt each time.
    if (in_place && it.layers.size() == 1 && SameContent(data, it.dest, *it.layers[0].fe)) {
      ++skipped;
      return {};
    }
    auto fill = [&](Sink& out) { return Rebuild(cat->fs(), it.layers, f.size, out); };
    const uint32_t fmode = f.mode ? f.mode : 0600;
    // WriteLarge needs a target that can seek and at least 8 MiB (8388608 bytes). Either way the
    // same fill produces the content.
    auto err = data.Seeks() && f.size >= kLargeFile ? WriteLarge(data, it.dest, fmode, f.size, fill)
                                                    : data.WriteFile(it.dest, fmode, fill);
    if (err) return core::Errorw(err, "cannot restore {}: {}", f.path, err);
    ++written;
    r.log.Verbose("restored " + f.path);
    return {};
  };
  {
    // The largest files first: the last one to start is then a small one.
    std::vector<Item*> order;
    for (auto& it : items) {
      if (it.fe->kind != "f" || (it.fe->ext && o.skip_external_dirs) || is_last(*it.fe)) continue;
      if (it.fe->path == "tablespace_map" && it.fe->ext == 0) continue;  // the links are made above
      order.push_back(&it);
    }
    // The stable sort leaves files of equal size in manifest order.
    std::stable_sort(order.begin(), order.end(), [](const Item* a, const Item* b) { return a->fe->size > b->fe->size; });
    Workers group(r.ctx, static_cast<size_t>(o.threads));
    for (Item* ip : order) {
      const FileEntry& f = *ip->fe;
      const FileEntry* only = ip->layers.size() == 1 ? ip->layers[0].fe : nullptr;
      // A large file with one full version can be copied in pieces by several threads. In-place
      // runs do not come here, because they first try to leave the old file alone in restore_one.
      if (!in_place && only && only->store == "full" && only->raw == f.size &&
          PieceCopy::Fits(cat->fs(), data, CodecByName(only->codec).value_or(Codec::Zlib), only->raw)) {
        auto pc = PieceCopy::Restore(cat->fs(), ip->layers[0].dir + "/" + StoredPath(*only), data, ip->dest, *only,
                                      f.mode ? f.mode : 0600);
        if (!pc) return core::Errorw(pc.error(), "cannot restore {}: {}", f.path, pc.error());
        // Each piece is a task of its own and holds its own copy of the handle, which goes out of
        // scope here before the tasks finish.
        for (size_t i = 0; i < (*pc)->count(); ++i)
          group.Go([&, ip, i, pc = *pc](const core::Context& ctx) -> core::Error {
            if (auto err = ctx.Err()) return err;
            bool last = false;
            if (auto err = pc->Copy(i, last)) return core::Errorw(err, "cannot restore {}: {}", ip->fe->path, err);
            // Copy reports last for the piece that completes the file, so the file is counted and
            // logged once, not once per piece.
            if (last) {
              ++written;
              r.log.Verbose("restored " + ip->fe->path);
            }
            return {};
          });
        continue;
      }
      // ip is captured by value because it changes with each turn of the loop.
      group.Go([&, ip](const core::Context& ctx) -> core::Error {
        if (auto err = ctx.Err()) return err;
        return restore_one(*ip);
      });
    }
    // Everything after this needs the complete files: the settings edit a restored
    // postgresql.auto.conf, and the flush must see all data.
    if (auto err = group.Wait()) return err;
  }
  if (!o.recovery_target_lsn.empty() || !o.recovery_target_time.empty() || !o.recovery_target_xid.empty() ||
      !o.recovery_target.empty()) {
    // Runs after the workers, as the backup's own postgresql.auto.conf would otherwise overwrite
    // the result. A timeline or an action without a target does not lead here.
    if (auto err = WriteRecoveryConf(data, pgdata, o)) return err;
  }
  // Flushing before the last files are written keeps the order on disk: after a crash, a
  // pg_control that is present implies that the rest had been flushed.
  if (!o.no_sync)
    for (const auto& root : roots)
      if (auto err = data.SyncTree(root)) return err;
  for (auto& it : items)
    if (it.fe->kind == "f" && is_last(*it.fe))
      if (auto err = restore_one(it)) return err;
  // Both late files lie in pgdata, so the other roots need no second flush.
  if (!o.no_sync)
    if (auto err = data.SyncTree(pgdata)) return err;
  r.log.Info(fmt::format("restore of backup {} into {} completed ({} files written, {} unchanged)", target.id, pgdata,
                         written.load(), skipped.load()));
  return {};
}

}  // namespace vvz::tidekeep
