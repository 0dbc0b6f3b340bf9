// show: the catalog's backups and WAL archive, as text or JSON.
#include <algorithm>
#include <ctime>
#include <map>
#include <unistd.h>

#include "internal/json/json.h"
#include "platform/tools/tidekeep/commands.h"
#include "platform/tools/tidekeep/wal.h"

namespace vvz::tidekeep {
namespace {

using json::Field;

// Holds one backup as it is printed, for the JSON output and the text table alike. Positions and
// times are already text here, while sizes stay numbers so that the table can scale them.
struct BackupJson {
  std::string id, backup_mode, wal = "STREAM", compress_alg;
  int64_t compress_level = 0;
  std::string from_replica;
  int64_t block_size = 0, xlog_block_size = 0, checksum_version = 0;
  std::string program_version, server_version;
  int64_t current_tli = 0, parent_tli = 0;
  std::string start_lsn, stop_lsn, start_time, end_time;
  int64_t recovery_xid = 0;
  std::string recovery_time;
  int64_t data_bytes = 0, wal_bytes = 0, uncompressed_bytes = 0, pgdata_bytes = 0;
  std::string primary_conninfo, status, parent_backup_id;
  int64_t content_crc = 0;
  // The strings are the keys that readers of the JSON depend on. They use hyphens, except
  // primary_conninfo, so a renamed member must keep its key.
  static constexpr auto JsonFields() {
    using B = BackupJson;
    return std::make_tuple(
        Field("id", &B::id), Field("parent-backup-id", &B::parent_backup_id, json::OmitEmpty),
        Field("backup-mode", &B::backup_mode), Field("wal", &B::wal), Field("compress-alg", &B::compress_alg),
        Field("compress-level", &B::compress_level), Field("from-replica", &B::from_replica),
        Field("block-size", &B::block_size), Field("xlog-block-size", &B::xlog_block_size),
        Field("checksum-version", &B::checksum_version), Field("program-version", &B::program_version),
        Field("server-version", &B::server_version), Field("current-tli", &B::current_tli),
        Field("parent-tli", &B::parent_tli), Field("start-lsn", &B::start_lsn), Field("stop-lsn", &B::stop_lsn),
        Field("start-time", &B::start_time), Field("end-time", &B::end_time), Field("recovery-xid", &B::recovery_xid),
        Field("recovery-time", &B::recovery_time), Field("data-bytes", &B::data_bytes),
        Field("wal-bytes", &B::wal_bytes), Field("uncompressed-bytes", &B::uncompressed_bytes),
        Field("pgdata-bytes", &B::pgdata_bytes), Field("primary_conninfo", &B::primary_conninfo),
        Field("status", &B::status), Field("content-crc", &B::content_crc));
  }
};

struct InstanceJson {
  std::string instance, host;
  std::vector<BackupJson> backups;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("instance", &InstanceJson::instance), Field("host", &InstanceJson::host),
                           Field("backups", &InstanceJson::backups));
  }
};

// The defaults are what a timeline shows when nothing better is known: switch point 0/0 without a
// readable history file, empty segment names without segments, and status OK until a gap is found.
struct TimelineJson {
  int64_t tli = 0, parent_tli = 0;
  std::string switchpoint = "0/0", min_segno, max_segno;
  int64_t n_segments = 0, size = 0;
  double zratio = 1;
  std::string closest_backup_id, status = "OK";
  std::vector<BackupJson> backups;
  static constexpr auto JsonFields() {
    using T = TimelineJson;
    return std::make_tuple(Field("tli", &T::tli), Field("parent-tli", &T::parent_tli),
                           Field("switchpoint", &T::switchpoint), Field("min-segno", &T::min_segno),
                           Field("max-segno", &T::max_segno), Field("n-segments", &T::n_segments),
                           Field("size", &T::size), Field("zratio", &T::zratio),
                           Field("closest-backup-id", &T::closest_backup_id), Field("status", &T::status),
                           Field("backups", &T::backups));
  }
};

struct ArchiveJson {
  std::string instance;
  std::vector<TimelineJson> timelines;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("instance", &ArchiveJson::instance), Field("timelines", &ArchiveJson::timelines));
  }
};

// Shared by all the views below, so a backup looks the same in each of them.
BackupJson ToJson(const Control& c) {
  BackupJson b;
  b.id = c.id;
  b.parent_backup_id = c.parent;
  b.backup_mode = c.mode;
  b.compress_alg = c.compress_alg;
  b.compress_level = c.compress_level;
  b.from_replica = c.from_replica ? "true" : "false";
  b.block_size = c.block_size;
  b.xlog_block_size = c.xlog_block_size;
  b.checksum_version = c.checksum_version;
  b.program_version = c.program_version;
  b.server_version = c.server_version;
  b.current_tli = c.tli;
  b.parent_tli = c.parent_tli;
  b.start_lsn = LsnText(c.start_lsn);
  b.stop_lsn = LsnText(c.stop_lsn);
  b.start_time = UtcText(c.start_time);
  // A zero time means not recorded. Leaving the text empty avoids showing a date in 1970.
  if (c.end_time) b.end_time = UtcText(c.end_time);
  b.recovery_xid = c.recovery_xid;
  if (c.recovery_time) b.recovery_time = UtcText(c.recovery_time);
  b.data_bytes = c.data_bytes;
  b.wal_bytes = c.wal_bytes;
  b.uncompressed_bytes = c.uncompressed_bytes;
  b.pgdata_bytes = c.pgdata_bytes;
  b.primary_conninfo = c.primary_conninfo;
  b.status = c.status;
  b.content_crc = c.content_crc;
  return b;
}

std::string Hostname() {
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// Divides by 1024 until the value is below it or TB is reached, then rounds to a whole number:
// 16777216 becomes "16MB" and 1536 becomes "2kB". Below 1024 the exact count is shown.
std::string Bytes(int64_t n) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{}B", n) : fmt::format("{:.0f}{}", v, units[u]);
}

// Collects the timelines of each instance from the file names in its WAL directory. One pass
// counts segments, a second reads the history files, and the last loop joins both with the
// backups. Segment contents are not opened.
core::Result<std::vector<ArchiveJson>> Archives(const Catalog& cat, const std::vector<std::string>& instances) {
  std::vector<ArchiveJson> out;
  for (const auto& inst : instances) {
    ArchiveJson a;
    a.instance = inst;
    auto list = cat.fs().List(cat.WalDir(inst), false);
    // An instance without a WAL directory is reported with no timelines; other listing errors stop
    // the command.
    if (!list && !Missing(list.error())) return core::Fail(list.error());
    auto backups = cat.Backups(inst);
    if (!backups) return core::Fail(backups.error());
    // Ordered by timeline number, which the reversal at the end relies on to show the newest
    // first.
    std::map<uint32_t, TimelineJson> tls;
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> range;
    // Segment names can be turned into numbers only with the segment size. It is taken from the
    // first listed backup, or 16 MiB when there is none.
    uint64_t seg_size = backups->empty() ? 16ull << 20 : backups->front().wal_segment_size;
    if (list) {
      for (const auto& e : *list) {
        if (e.kind != Entry::Kind::File || !IsSegmentName(e.path)) continue;
        // The name is three groups of eight hex digits: timeline, high part, low part. With 16 MiB
        // segments a high part spans 4294967296 / 16777216 = 256 segments, so
        // "000000010000000200000003" is timeline 1, segment 2 * 256 + 3 = 515.
        uint32_t tli = static_cast<uint32_t>(std::stoul(e.path.substr(0, 8), nullptr, 16));
        uint64_t segno = std::stoull(e.path.substr(8, 8), nullptr, 16) * (0x100000000ULL / seg_size) +
                         std::stoull(e.path.substr(16, 8), nullptr, 16);
        auto& t = tls[tli];
        t.tli = tli;
        t.n_segments++;
        t.size += static_cast<int64_t>(e.size);
        // The first segment of a timeline sets both ends of its range; later ones widen it, so the
        // listing may come in any order.
        auto [it, fresh] = range.try_emplace(tli, segno, segno);
        if (!fresh) {
          it->second.first = std::min(it->second.first, segno);
          it->second.second = std::max(it->second.second, segno);
        }
      }
      for (const auto& e : *list) {
        // "<tli>.history": the parent timeline and the switch point.
        if (e.path.size() != 16 || !e.path.ends_with(".history")) continue;
        uint32_t tli = static_cast<uint32_t>(std::stoul(e.path.substr(0, 8), nullptr, 16));
        auto text = ReadAll(cat.fs(), cat.WalDir(inst) + "/" + e.path);
        if (!text) continue;
        std::string last;
        for (size_t pos = 0; pos < text->size();) {
          size_t nl = text->find('\n', pos);
          std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
          pos = nl == std::string::npos ? text->size() : nl + 1;
          // A history file lists the ancestors from the oldest on, so the last line that is not a
          // comment names the direct parent.
          if (!line.empty() && line[0] != '#') last = line;
        }
        // This may create the entry: a timeline with a history file but no segments is listed too.
        auto& t = tls[tli];
        t.tli = tli;
        char sw[64] = {0};
        unsigned parent = 0;
        // A line such as "1 0/3000000 reason" gives parent 1 and switch point 0/3000000. Both must
        // be read, otherwise the defaults stay. The width 63 leaves room for the ending zero in
        // sw.
        if (sscanf(last.c_str(), "%u %63s", &parent, sw) == 2) {
          t.parent_tli = parent;
          t.switchpoint = sw;
        }
      }
    }
    for (auto& [tli, t] : tls) {
      if (auto it = range.find(tli); it != range.end()) {
        t.min_segno = SegmentName(tli, it->second.first, seg_size);
        t.max_segno = SegmentName(tli, it->second.second, seg_size);
        // A range without gaps holds max - min + 1 segments. From 515 to 518 that is 4, so 3 files
        // mean that one is absent and the timeline is DEGRADED.
        if (static_cast<uint64_t>(t.n_segments) != it->second.second - it->second.first + 1) t.status = "DEGRADED";
      }
      // Backups of this timeline are listed whatever their status, while the search below accepts
      // just those that can be restored.
      for (const auto& b : *backups)
        if (b.tli == tli) t.backups.push_back(ToJson(b));
      for (const auto& b : *backups)
        if (b.tli == static_cast<uint32_t>(t.parent_tli) && (b.status == "OK" || b.status == "DONE")) {
          // Takes the first usable backup of the parent timeline, in the order in which Backups
          // returns them.
          t.closest_backup_id = b.id;
          break;
        }
      a.timelines.push_back(std::move(t));
    }
    std::reverse(a.timelines.begin(), a.timelines.end());
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

// Chooses one of three views: a single backup if an id is given, which wins over the archive view,
// then the WAL archive, then the list of backups. Results are collected in full before printing,
// so a failure while reading leaves no half-written JSON.
core::Error CmdShow(Run& r) {
  Options& o = r.opt;
  std::string format = o.format;
  // The format is accepted in any letter case, but the error quotes what the user typed.
  std::transform(format.begin(), format.end(), format.begin(), ::tolower);
  if (format != "plain" && format != "json") return core::Errorf("invalid show format \"{}\" (want plain or json)", o.format);
  auto cat = OpenCatalog(r, false);
  if (!cat) return cat.error();
  std::vector<std::string> instances;
  if (!o.instance.empty()) {
    if (auto err = cat->CheckInstance(o.instance)) return err;
    instances.push_back(o.instance);
  } else {
    auto all = cat->Instances();
    if (!all) return all.error();
    instances = std::move(*all);
  }
  if (!o.backup_id.empty()) {
    // A backup is found by instance and id together, so the id alone is not enough.
    if (o.instance.empty()) return core::New("required parameter not specified: --instance");
    auto c = ReadAll(cat->fs(), cat->BackupDir(o.instance, o.backup_id) + "/backup.control");
    if (!c) return c.error();
    if (format == "json") {
      auto ctl = Control::Parse(o.backup_id, *c);
      if (!ctl) return ctl.error();
      std::printf("%s\n", json::EncodeIndent(ToJson(*ctl)).c_str());
    } else {
      // The plain form prints the control file as stored, without parsing it. Passing it as an
      // argument of "%s" keeps percent signs in it from being read as format.
      std::printf("%s", c->c_str());
    }
    return {};
  }
  if (o.archive) {
    auto arch = Archives(*cat, instances);
    if (!arch) return arch.error();
    if (format == "json") {
      std::printf("%s\n", json::EncodeIndent(*arch).c_str());
      return {};
    }
    for (const auto& a : *arch) {
      std::printf("\nARCHIVE INSTANCE '%s'\n", a.instance.c_str());
      std::printf(" TLI  Parent TLI  Switchpoint  Min Segno                 Max Segno                 N segments  Size    Status\n");
      // The casts to long long match %lld, as int64_t is a different type on some platforms.
      for (const auto& t : a.timelines)
        std::printf(" %-4lld %-11lld %-12s %-25s %-25s %-11lld %-7s %s\n", static_cast<long long>(t.tli),
                    static_cast<long long>(t.parent_tli), t.switchpoint.c_str(), t.min_segno.c_str(),
                    t.max_segno.c_str(), static_cast<long long>(t.n_segments), Bytes(t.size).c_str(), t.status.c_str());
    }
    return {};
  }
  std::vector<InstanceJson> list;
  for (const auto& inst : instances) {
    InstanceJson ij;
    ij.instance = inst;
    // The configuration is used only for the host name. If it cannot be loaded or names no remote
    // host, this machine's name is shown and the listing goes on.
    auto conf = cat->LoadConfig(inst);
    if (conf) ij.host = Get(*conf, "remote-host");
    if (ij.host.empty()) ij.host = Hostname();
    auto backups = cat->Backups(inst);
    if (!backups) return backups.error();
    for (const auto& b : *backups) ij.backups.push_back(ToJson(b));
    list.push_back(std::move(ij));
  }
  if (format == "json") {
    std::printf("%s\n", json::EncodeIndent(list).c_str());
    return {};
  }
  // The name appears only for a single instance; none or several give the plural heading.
  std::printf("\nBACKUP INSTANCE%s\n", instances.size() == 1 ? (" '" + instances[0] + "'").c_str() : "S");
  std::printf(" Instance    Version  ID      Recovery Time           Mode        WAL Mode  TLI  Data    WAL     Zratio  Start LSN   Stop LSN    Status\n");
  for (const auto& ij : list)
    for (const auto& b : ij.backups) {
      // The ratio is the uncompressed size over the stored size, so 300 over 100 bytes shows 3.00.
      // A backup with no data bytes shows 1.00 and is not divided by zero.
      double z = b.data_bytes ? static_cast<double>(b.uncompressed_bytes) / static_cast<double>(b.data_bytes) : 1.0;
      std::printf(" %-11s %-8s %-7s %-23s %-11s %-9s %-4lld %-7s %-7s %-7.2f %-11s %-11s %s\n", ij.instance.c_str(),
                  b.server_version.c_str(), b.id.c_str(), b.recovery_time.c_str(), b.backup_mode.c_str(), b.wal.c_str(),
                  static_cast<long long>(b.current_tli), Bytes(b.data_bytes).c_str(), Bytes(b.wal_bytes).c_str(), z,
                  b.start_lsn.c_str(), b.stop_lsn.c_str(), b.status.c_str());
    }
  return {};
}

}  // namespace vvz::tidekeep
