// What a backup takes of a data directory.
#include "platform/tools/tidekeep/datadir.h"

#include <charconv>
#include <set>

namespace vvz::tidekeep {
namespace {

// Decides which entries of a PostgreSQL data directory go into a backup and reads relation file
// names. ListDataDir lists the tree, follows tablespace links itself, and drops what Excluded
// rejects by path alone. It then uses ParseRelFile to find unlogged relations, which show only in
// the listing as a whole. Paths are relative to the data directory throughout, and both parsers
// depend on that.
bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Callers check with Digits first. A number too large for 32 bits leaves v at 0.
uint32_t Num(std::string_view s) {
  uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The parts are views into p, whose text must outlive them. "base/5/16384" gives three parts; a
// slash at the end adds no empty one.
std::vector<std::string_view> Split(std::string_view p) {
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    auto slash = p.find('/');
    parts.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return parts;
}

// Directories whose contents the server rebuilds or does not need.
const std::set<std::string> kEmptiedDirs = {"pg_wal", "pg_dynshmem", "pg_notify", "pg_replslot", "pg_serial",
                                            "pg_snapshots", "pg_stat_tmp", "pg_subtrans"};
// Matched only at the top level; a file of the same name deeper down is kept.
const std::set<std::string> kTopFiles = {"postmaster.pid", "postmaster.opts", "backup_label", "tablespace_map",
                                         "backup_label.old", "backup_manifest", "current_logfiles.tmp"};

}  // namespace

std::optional<RelFile> ParseRelFile(const std::string& path) {
  auto parts = Split(path);
  std::string_view name;
  RelFile rf;
  if (parts.size() == 2 && parts[0] == "global") {
    // PostgreSQL's fixed OID of pg_global. Its relations belong to no single database, so db is
    // not set.
    rf.fork.spc = 1664;
    name = parts[1];
  } else if (parts.size() == 3 && parts[0] == "base" && Digits(parts[1])) {
    rf.fork.spc = 1663;
    rf.fork.db = Num(parts[1]);
    name = parts[2];
  } else if (parts.size() == 5 && parts[0] == "pg_tblspc" && Digits(parts[1]) && Digits(parts[3])) {
    // parts[2] is the server version's own directory; its name is not checked.
    rf.fork.spc = Num(parts[1]);
    rf.fork.db = Num(parts[3]);
    name = parts[4];
  } else {
    return std::nullopt;
  }
  // The segment comes off before the fork, since it stands last: "16384_fsm.1" is relation 16384,
  // fork 1, segment 1.
  if (auto dot = name.find('.'); dot != std::string_view::npos) {
    if (!Digits(name.substr(dot + 1))) return std::nullopt;
    rf.segment = Num(name.substr(dot + 1));
    name = name.substr(0, dot);
  }
  if (auto us = name.find('_'); us != std::string_view::npos) {
    std::string_view fork = name.substr(us + 1);
    rf.fork.fork = fork == "fsm" ? 1 : fork == "vm" ? 2 : fork == "init" ? 3 : 255;
    // This also turns away names such as "PG_VERSION" and temporary relations: in "t3_16384" the
    // part after the underscore is no fork.
    if (rf.fork.fork == 255) return std::nullopt;
    name = name.substr(0, us);
  }
  if (!Digits(name)) return std::nullopt;
  rf.fork.rel = Num(name);
  return rf;
}

bool Excluded(const std::string& path) {
  auto parts = Split(path);
  if (parts.empty()) return true;
  if (parts.size() == 1 && kTopFiles.count(std::string(parts[0]))) return true;
  // Needs two parts, so the directory itself stays in the backup, empty.
  if (parts.size() >= 2 && kEmptiedDirs.count(std::string(parts[0]))) {
    // Keep pg_wal/archive_status itself, nothing else inside.
    return !(parts.size() == 2 && parts[0] == "pg_wal" && parts[1] == "archive_status");
  }
  // Looks at every part, so a temporary directory goes together with its contents.
  for (auto p : parts) {
    if (p.starts_with("pgsql_tmp")) return true;
  }
  if (parts.back() == "pg_internal.init" || parts.back().starts_with("pg_internal.init.")) return true;
  return false;
}

core::Result<std::vector<Entry>> ListDataDir(Fs& fs, const std::string& pgdata) {
  auto all = fs.List(pgdata, true);
  if (!all) return core::Fail(all.error());
  std::vector<Entry> out;
  for (auto& e : *all) {
    if (Excluded(e.path)) continue;
    auto parts = Split(e.path);
    if (parts.size() == 2 && parts[0] == "pg_tblspc" && e.kind == Entry::Kind::Link) {
      // A relative target counts from the directory the link lies in.
      std::string target = e.target.starts_with("/") ? e.target : pgdata + "/pg_tblspc/" + e.target;
      auto inner = fs.List(target, true);
      if (!inner) return core::Fail(inner.error());
      // Copied, not moved: e.path is still needed as the prefix below.
      out.push_back(e);
      for (auto& t : *inner) {
        // The prefix has to come first, as Excluded and ParseRelFile know tablespace files only by
        // their full path below pg_tblspc.
        t.path = e.path + "/" + t.path;
        if (!Excluded(t.path)) out.push_back(std::move(t));
      }
      continue;
    }
    out.push_back(std::move(e));
  }
  // Unlogged relations: only their init fork is kept; the server makes the
  // rest from it when it starts.
  std::set<std::string> unlogged;
  // Takes a pass of its own because the listing has no order: an init fork may come after the
  // files it condemns.
  for (const auto& e : out) {
    auto rf = ParseRelFile(e.path);
    // The key is directory plus relation number: "base/5/16384_init" gives "base/5/16384". The
    // same number in another database is not touched.
    if (rf && rf->fork.fork == 3) unlogged.insert(e.path.substr(0, e.path.rfind('/') + 1) + std::to_string(rf->fork.rel));
  }
  if (!unlogged.empty()) {
    std::vector<Entry> kept;
    for (auto& e : out) {
      auto rf = ParseRelFile(e.path);
      // Built from the parsed number, the key also matches "16384.1" and "16384_vm", so all
      // segments and other forks go.
      if (rf && rf->fork.fork != 3 &&
          unlogged.count(e.path.substr(0, e.path.rfind('/') + 1) + std::to_string(rf->fork.rel)))
        continue;
      kept.push_back(std::move(e));
    }
    out = std::move(kept);
  }
  return out;
}

}  // namespace vvz::tidekeep
