// The backup catalog: paths, settings files, control files, manifests, lock.
#include "platform/tools/tidekeep/catalog.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "internal/json/json.h"

namespace vvz::tidekeep {

// Turns the records of a backup catalog into text files and back, and claims an instance for one
// run. Converters for LSNs, base-36 ids and times feed a key = value format that carries both an
// instance's configuration and each Control, while a manifest is one JSON object per line, laid
// out by the field table here. Catalog passes these texts through its Fs and caches none of them,
// so a load sees the files as they are now. A backup's id is its directory name, and parent ids
// link backups into chains. Lock::Take claims an instance through a .lock file that goes when the
// Lock object dies.
constexpr auto FileEntry::JsonFields() {
  using json::Field;
  using json::OmitEmpty;
  using F = FileEntry;
  return std::make_tuple(Field("path", &F::path), Field("ext", &F::ext, OmitEmpty), Field("kind", &F::kind),
                         Field("size", &F::size), Field("mode", &F::mode), Field("mtime", &F::mtime),
                         Field("link", &F::link, OmitEmpty), Field("store", &F::store, OmitEmpty),
                         Field("codec", &F::codec), Field("stored", &F::stored), Field("raw", &F::raw),
                         Field("crc", &F::crc), Field("pages", &F::pages, OmitEmpty));
}

// An LSN is two hexadecimal halves of 32 bits around a slash: "1/28" gives hi 1 and lo 0x28, so
// 0x100000028. Both halves must be present and be used up to their last character.
core::Result<Lsn> ParseLsn(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size())
    return core::Fail(core::Errorf("invalid LSN \"{}\"", text));
  uint64_t hi = 0, lo = 0;
  auto a = std::from_chars(text.data(), text.data() + slash, hi, 16);
  auto b = std::from_chars(text.data() + slash + 1, text.data() + text.size(), lo, 16);
  // The halves are parsed as 64-bit numbers, so the range has to be checked here: a larger hi
  // would lose bits in the shift below, and a larger lo would spill into the upper half.
  if (a.ec != std::errc() || a.ptr != text.data() + slash || b.ec != std::errc() ||
      b.ptr != text.data() + text.size() || hi > 0xffffffffULL || lo > 0xffffffffULL)
    return core::Fail(core::Errorf("invalid LSN \"{}\"", text));
  return (hi << 32) | lo;
}

// The low half is not padded with zeros, so 0x100000028 becomes "1/28", which ParseLsn reads back
// to the same value.
std::string LsnText(Lsn lsn) { return fmt::format("{:X}/{:X}", lsn >> 32, lsn & 0xffffffffULL); }

// Collects the digits from the lowest up and then reverses them: 1700000000 becomes "S44WE8". Zero
// would leave the loop without a digit, so it and negative times give "0".
std::string Base36(int64_t seconds) {
  if (seconds <= 0) return "0";
  std::string out;
  for (uint64_t v = static_cast<uint64_t>(seconds); v; v /= 36) out += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36];
  std::reverse(out.begin(), out.end());
  return out;
}

core::Result<int64_t> FromBase36(std::string_view id) {
  // Twelve digits are the limit because 36^12 is about 4.7e18 and still fits int64_t; a thirteenth
  // digit could overflow the sum below.
  if (id.empty() || id.size() > 12) return core::Fail(core::Errorf("invalid backup id \"{}\"", id));
  int64_t v = 0;
  for (char c : id) {
    // Lower-case letters get -1 and are refused, so Backups() does not take a directory named
    // "tmp" for a backup.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : -1;
    if (d < 0) return core::Fail(core::Errorf("invalid backup id \"{}\"", id));
    v = v * 36 + d;
  }
  return v;
}

std::string UtcText(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+00", &tm);
  return buf;
}

// Reads the date and time first, then an optional zone; without a zone the time counts as UTC.
// "2024-01-01 01:00:00+01:00" gives 1704067200, which is midnight UTC.
core::Result<int64_t> ParseUtcText(std::string_view text) {
  struct tm tm = {};
  // strptime needs a terminated string, which a string_view does not promise. The copy must also
  // outlive rest, which points into it.
  std::string s(text);
  const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!end) return core::Fail(core::Errorf("invalid time \"{}\"", text));
  std::string_view rest(end);
  int offset = 0;  // seconds east of UTC
  if (!rest.empty()) {
    // "+00", "+0100", "+01:00", "-05", " UTC", "Z"
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest == "UTC" || rest == "Z" || rest == "GMT") rest = {};
    if (!rest.empty()) {
      int sign = rest.front() == '-' ? -1 : rest.front() == '+' ? 1 : 0;
      if (!sign) return core::Fail(core::Errorf("invalid time \"{}\"", text));
      // Dropping the colons makes "+0100" and "+01:00" the same four digits; two digits are hours
      // alone.
      std::string digits;
      for (char c : rest.substr(1))
        if (c != ':') digits += c;
      if (digits.size() != 2 && digits.size() != 4) return core::Fail(core::Errorf("invalid time \"{}\"", text));
      int h = std::stoi(digits.substr(0, 2)), m = digits.size() == 4 ? std::stoi(digits.substr(2)) : 0;
      offset = sign * (h * 3600 + m * 60);
    }
  }
  // timegm reads the fields as UTC whatever the local time zone is. A zone east of UTC is ahead of
  // it, so its offset is subtracted; "-05" has offset -18000 and thus adds five hours.
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

namespace {
// An empty value is quoted so that it stays visible in the file. Times are quoted too, since
// UtcText() puts a blank and colons in them, while an LSN such as "1/28" stays bare.
bool NeedsQuotes(const std::string& v) {
  return v.empty() || v.find_first_of(" #'=\t:") != std::string::npos;
}
}  // namespace

std::string SettingsText(const Settings& s) {
  std::string out;
  for (const auto& [k, v] : s) {
    // A key that starts with "#" is a section heading: its value is not written, and
    // ParseSettings() drops the line on reading.
    if (k.starts_with("#")) {
      out += k + "\n";
      continue;
    }
    out += k + " = ";
    if (NeedsQuotes(v)) {
      out += '\'';
      // A quote inside the value is doubled, so it's is written as 'it''s'; ParseSettings() undoes
      // this.
      for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
      out += '\'';
    } else {
      out += v;
    }
    out += '\n';
  }
  return out;
}

// Reads line by line and passes over blank lines, lines that start with "#" and lines without "=".
// Nothing is reported as an error, so callers have to check for the keys they need, as
// Control::Parse does.
Settings ParseSettings(std::string_view text) {
  Settings s;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty() || line.front() == '#') continue;
    // The first "=" ends the key, so a value such as a connection string may hold more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
      return v;
    };
    std::string key(trim(line.substr(0, eq)));
    // Blanks are trimmed before the quotes come off, so those inside the quotes are kept. The trim
    // also takes a carriage return at the end of a line.
    std::string_view raw = trim(line.substr(eq + 1));
    std::string value;
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      raw = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\'' && i + 1 < raw.size() && raw[i + 1] == '\'') ++i;
        value += raw[i];
      }
    } else {
      value = raw;
    }
    // Put() replaces an earlier value, so the last of several equal keys wins but keeps the place
    // of the first.
    Put(s, key, value);
  }
  return s;
}

// A missing key and an empty value both give "", and callers treat the two alike as not set.
std::string Get(const Settings& s, const std::string& key) {
  for (const auto& [k, v] : s)
    if (k == key) return v;
  return "";
}

void Put(Settings& s, const std::string& key, const std::string& value) {
  for (auto& [k, v] : s)
    if (k == key) {
      v = value;
      return;
    }
  s.emplace_back(key, value);
}

// The id is not in the text, since the directory name carries it and LoadControl() hands it to
// Parse. Optional times and names are left out when zero or empty, which Parse reads back as the
// same zero or empty value.
std::string Control::Text() const {
  Settings s = {
      {"#Configuration", ""},
      {"backup-mode", mode},
      {"stream", "true"},
      {"compress-alg", compress_alg},
      {"compress-level", std::to_string(compress_level)},
      {"from-replica", from_replica ? "true" : "false"},
      {"#Compatibility", ""},
      {"block-size", std::to_string(block_size)},
      {"xlog-block-size", std::to_string(xlog_block_size)},
      {"checksum-version", std::to_string(checksum_version)},
      {"program-version", program_version},
      {"server-version", server_version},
      {"#Result backup info", ""},
      {"timelineid", std::to_string(tli)},
      {"parent-tli", std::to_string(parent_tli)},
      {"start-lsn", LsnText(start_lsn)},
      {"stop-lsn", LsnText(stop_lsn)},
      {"start-time", UtcText(start_time)},
  };
  if (end_time) s.emplace_back("end-time", UtcText(end_time));
  // The xid is written only along with a recovery time, so without that time it reads back as 0.
  if (recovery_time) {
    s.emplace_back("recovery-xid", std::to_string(recovery_xid));
    s.emplace_back("recovery-time", UtcText(recovery_time));
  }
  s.emplace_back("data-bytes", std::to_string(data_bytes));
  s.emplace_back("wal-bytes", std::to_string(wal_bytes));
  s.emplace_back("uncompressed-bytes", std::to_string(uncompressed_bytes));
  s.emplace_back("pgdata-bytes", std::to_string(pgdata_bytes));
  s.emplace_back("wal-segment-size", std::to_string(wal_segment_size));
  s.emplace_back("status", status);
  if (!parent.empty()) s.emplace_back("parent-backup-id", parent);
  if (!external_dirs.empty()) s.emplace_back("external-dirs", external_dirs);
  if (!primary_conninfo.empty()) s.emplace_back("primary_conninfo", primary_conninfo);
  s.emplace_back("content-crc", std::to_string(content_crc));
  if (!owner.empty()) s.emplace_back("owner", owner);
  return SettingsText(s);
}

core::Result<Control> Control::Parse(const std::string& id, std::string_view text) {
  Settings s = ParseSettings(text);
  Control c;
  c.id = id;
  // Reads one number into a field of any integer type. A missing key leaves the field's default,
  // so wal_segment_size stays at 16 MiB. The type of the field sets the range: 5000000000 fails
  // for the 32-bit timelineid but is fine for data-bytes. Text after the digits is an error, not
  // cut off.
  auto num = [&](const char* key, auto& out) -> core::Error {
    std::string v = Get(s, key);
    if (v.empty()) return {};
    using T = std::remove_reference_t<decltype(out)>;
    T parsed{};
    auto r = std::from_chars(v.data(), v.data() + v.size(), parsed);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size())
      return core::Errorf("backup {}: invalid {} \"{}\" in backup.control", id, key, v);
    out = parsed;
    return {};
  };
  c.mode = Get(s, "backup-mode");
  c.status = Get(s, "status");
  // Without mode and status nobody could tell what the backup is or whether it is usable, so an
  // empty or badly cut file is refused here.
  if (c.mode.empty() || c.status.empty()) return core::Fail(core::Errorf("backup {}: backup.control is incomplete", id));
  c.parent = Get(s, "parent-backup-id");
  c.compress_alg = Get(s, "compress-alg");
  c.from_replica = Get(s, "from-replica") == "true";
  c.server_version = Get(s, "server-version");
  c.program_version = Get(s, "program-version");
  c.external_dirs = Get(s, "external-dirs");
  c.primary_conninfo = Get(s, "primary_conninfo");
  c.owner = Get(s, "owner");
  // The calls all run while the list is built; the loop then returns the first error in list
  // order.
  for (auto err : {num("compress-level", c.compress_level), num("block-size", c.block_size),
                   num("xlog-block-size", c.xlog_block_size), num("checksum-version", c.checksum_version),
                   num("timelineid", c.tli), num("parent-tli", c.parent_tli), num("recovery-xid", c.recovery_xid),
                   num("data-bytes", c.data_bytes), num("wal-bytes", c.wal_bytes),
                   num("uncompressed-bytes", c.uncompressed_bytes), num("pgdata-bytes", c.pgdata_bytes),
                   num("wal-segment-size", c.wal_segment_size), num("content-crc", c.content_crc)}) {
    if (err) return core::Fail(err);
  }
  for (auto [key, out] : {std::pair{"start-lsn", &c.start_lsn}, std::pair{"stop-lsn", &c.stop_lsn}}) {
    std::string v = Get(s, key);
    if (v.empty()) continue;
    auto l = ParseLsn(v);
    if (!l) return core::Fail(core::Errorw(l.error(), "backup {}: {}", id, l.error()));
    *out = *l;
  }
  for (auto [key, out] : {std::pair{"start-time", &c.start_time}, std::pair{"end-time", &c.end_time},
                          std::pair{"recovery-time", &c.recovery_time}}) {
    std::string v = Get(s, key);
    if (v.empty()) continue;
    auto t = ParseUtcText(v);
    if (!t) return core::Fail(core::Errorw(t.error(), "backup {}: {}", id, t.error()));
    *out = *t;
  }
  return c;
}

// Each entry ends with a newline, the last one too, because ParseManifest() takes a missing one as
// a sign of a cut file.
std::string ManifestText(const Manifest& m) {
  std::string out;
  for (const auto& f : m.files) {
    out += json::Encode(f);
    out += '\n';
  }
  return out;
}

core::Result<Manifest> ParseManifest(std::string_view text) {
  Manifest m;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return core::Fail(core::New("manifest: last line is incomplete"));
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    // A fresh entry for each line keeps values of the line before from showing through where a
    // field was omitted.
    FileEntry f;
    if (auto err = json::Decode(line, f)) return core::Fail(core::Errorw(err, "manifest: {}", err));
    m.files.push_back(std::move(f));
  }
  return m;
}

// The path is relative to BackupDir(). An entry with ext 2 and path "a/b" lies at
// external_directories/externaldir2/a/b.
std::string StoredPath(const FileEntry& f) {
  if (f.ext) return "external_directories/externaldir" + std::to_string(f.ext) + "/" + f.path;
  return "database/" + f.path;
}

core::Error Catalog::CheckInitialized() const {
  auto st = fs_->Stat(Join(root_, "backups"));
  if (!st) {
    // Only a missing directory means that init has not run; other errors, such as a refused
    // access, are passed on as they are.
    if (Missing(st.error())) return core::Errorf("backup catalog {} is not initialized (run init first)", root_);
    return st.error();
  }
  return {};
}

core::Result<std::vector<std::string>> Catalog::Instances() const {
  if (auto err = CheckInitialized()) return core::Fail(err);
  auto list = fs_->List(Join(root_, "backups"), false);
  if (!list) return core::Fail(list.error());
  std::vector<std::string> out;
  for (const auto& e : *list)
    if (e.kind == Entry::Kind::Dir && !e.path.starts_with(".")) out.push_back(e.path);
  std::sort(out.begin(), out.end());
  return out;
}

// The settings file is what makes an instance exist. CmdAddInstance writes it after the
// directories, and CmdDelInstance removes it after the backups.
core::Error Catalog::CheckInstance(const std::string& inst) const {
  if (inst.empty()) return core::New("required parameter not specified: --instance");
  if (auto err = CheckInitialized()) return err;
  auto st = fs_->Stat(ConfigPath(inst));
  if (!st) {
    if (Missing(st.error())) return core::Errorf("instance '{}' does not exist in this backup catalog", inst);
    return st.error();
  }
  return {};
}

core::Result<Settings> Catalog::LoadConfig(const std::string& inst) const {
  auto text = ReadAll(*fs_, ConfigPath(inst));
  if (!text) return core::Fail(text.error());
  return ParseSettings(*text);
}

// Replaces the whole file, so s must hold every setting and not just the changed ones. The heading
// is a "#" line that LoadConfig() drops, so it does not pile up over repeated saves.
core::Error Catalog::SaveConfig(const std::string& inst, const Settings& s) const {
  return WriteAll(*fs_, ConfigPath(inst), "# Backup instance information\n" + SettingsText(s));
}

core::Result<Control> Catalog::LoadControl(const std::string& inst, const std::string& id) const {
  auto text = ReadAll(*fs_, BackupDir(inst, id) + "/backup.control");
  if (!text) return core::Fail(text.error());
  return Control::Parse(id, *text);
}

core::Error Catalog::SaveControl(const std::string& inst, const Control& c) const {
  return WriteAll(*fs_, BackupDir(inst, c.id) + "/backup.control", c.Text());
}

core::Result<Manifest> Catalog::LoadManifest(const std::string& inst, const std::string& id) const {
  auto text = ReadAll(*fs_, BackupDir(inst, id) + "/backup_content.control");
  if (!text) return core::Fail(text.error());
  return ParseManifest(*text);
}

core::Error Catalog::SaveManifest(const std::string& inst, const std::string& id, const Manifest& m) const {
  return WriteAll(*fs_, BackupDir(inst, id) + "/backup_content.control", ManifestText(m));
}

core::Result<std::vector<Control>> Catalog::Backups(const std::string& inst) const {
  auto list = fs_->List(InstanceDir(inst), false);
  if (!list) return core::Fail(list.error());
  std::vector<Control> out;
  for (const auto& e : *list) {
    // The name check also guards the sort below, which takes the value of FromBase36() without
    // testing it.
    if (e.kind != Entry::Kind::Dir || !FromBase36(e.path)) continue;
    auto c = LoadControl(inst, e.path);
    if (!c) {
      if (Missing(c.error())) continue;  // a directory whose backup never started
      // One unreadable control file fails the whole listing, so that a backup does not silently
      // vanish from it.
      return core::Fail(c.error());
    }
    out.push_back(std::move(*c));
  }
  std::sort(out.begin(), out.end(), [](const Control& a, const Control& b) {
    // Ids are compared as numbers because text order fails for different lengths: "100" is 1296
    // and newer than "ZZ", 1295, yet sorts before it as text.
    return *FromBase36(a.id) > *FromBase36(b.id);
  });
  return out;
}

// Walks from the backup to its parent until it meets a FULL one, then turns the list round: C on B
// on FULL A gives A, B, C. Statuses are not looked at, so callers must check them.
core::Result<std::vector<Control>> Catalog::Chain(const std::string& inst, const std::string& id) const {
  std::vector<Control> chain;
  std::string next = id;
  while (!next.empty()) {
    // Parents that name each other would keep the walk going for ever; this bound ends it.
    if (chain.size() > 10000) return core::Fail(core::Errorf("backup {}: its chain of parents loops", id));
    auto c = LoadControl(inst, next);
    if (!c) {
      // An empty chain means that the requested backup itself is missing. Otherwise chain.back()
      // is the child whose parent was not found.
      if (Missing(c.error()) && chain.empty())
        return core::Fail(core::Errorf("backup {} of instance '{}' is missing", id, inst));
      if (Missing(c.error()))
        return core::Fail(core::Errorf("backup {}: its parent backup {} is missing", chain.back().id, next));
      return core::Fail(c.error());
    }
    // Must come before the move below, which empties c. A parent recorded for a FULL backup is
    // ignored.
    next = c->mode == "FULL" ? "" : c->parent;
    if (c->mode != "FULL" && next.empty())
      return core::Fail(core::Errorf("backup {}: incremental backup without a parent", c->id));
    chain.push_back(std::move(*c));
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::string SelfOwner() {
  // The zeroed buffer and the size less one keep the name terminated even when it is cut short.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  return std::to_string(::getpid()) + "@" + host;
}

// Answers false whenever it cannot tell: for an owner without "@", one on another host or one with
// a bad pid.
bool OwnerGone(const std::string& owner) {
  auto at = owner.find('@');
  if (at == std::string::npos) return false;
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  if (owner.substr(at + 1) != host) return false;
  long pid = 0;
  auto r = std::from_chars(owner.data(), owner.data() + at, pid);
  // For kill, zero and negative pids mean process groups, so they must not reach it.
  if (r.ec != std::errc() || pid <= 0) return false;
  // Signal 0 sends nothing and only tests for the process. Only ESRCH means it is gone; EPERM
  // means that it runs under another user.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Creates the .lock file with "pid@host time" in it. If the file is there already, its holder is
// read: a live one ends the call with an error, a stale one is removed and the loop tries again,
// up to three rounds in all.
core::Result<std::unique_ptr<Lock>> Lock::Take(const Catalog& cat, const std::string& inst, int64_t lifetime) {
  const std::string path = cat.InstanceDir(inst) + "/.lock";
  const std::string owner = SelfOwner();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string content = owner + " " + std::to_string(::time(nullptr)) + "\n";
    auto made = cat.fs().CreateExclusive(path, content);
    if (!made) return core::Fail(made.error());
    // The constructor is private, so std::make_unique could not call it.
    if (*made) return std::unique_ptr<Lock>(new Lock(cat, path, owner));
    auto held = ReadAll(cat.fs(), path);
    if (!held) {
      if (Missing(held.error())) continue;  // released meanwhile
      return core::Fail(held.error());
    }
    std::string holder = held->substr(0, held->find(' '));
    int64_t since = 0;
    // Without a readable time since stays 0, and the lock then never counts as too old.
    if (auto sp = held->find(' '); sp != std::string::npos) since = std::atoll(held->c_str() + sp + 1);
    // A lifetime of zero or less turns the age test off, leaving only the test for a dead process.
    // With a lifetime of 3600, a lock taken 3601 seconds ago is stale even if its holder runs.
    bool stale = OwnerGone(holder) || (lifetime > 0 && since > 0 && ::time(nullptr) - since > lifetime);
    if (!stale)
      return core::Fail(core::Errorf("instance '{}' is locked by {} (another pg_tidekeep run)", inst, holder));
    // Stale: the dead holder's lock goes; the next round takes it.
    if (auto err = cat.fs().Remove(path)) return core::Fail(err);
  }
  return core::Fail(core::Errorf("cannot lock instance '{}'", inst));
}

// A destructor cannot report an error, so the result is dropped. The Lock only refers to its
// Catalog, which therefore has to outlive it.
Lock::~Lock() { cat_.fs().Remove(path_); }

}  // namespace vvz::tidekeep
