#pragma once
// The backup catalog at a backup path:
//
//   backups/<instance>/pg_tidekeep.conf         the instance's settings
//   backups/<instance>/<id>/backup.control      what the backup is, its status
//   backups/<instance>/<id>/backup_content.control   the manifest
//   backups/<instance>/<id>/database/...        the data directory's files
//   backups/<instance>/<id>/external_directories/externaldir<N>/...
//   wal/<instance>/<segment>                    the WAL archive
//
// A backup is usable only with status OK, which is written last, after its
// manifest and its WAL were checked.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/tools/tidekeep/fs.h"

namespace vvz::tidekeep {

inline constexpr const char* kProgramVersion = "1.0.0";

using Lsn = uint64_t;
core::Result<Lsn> ParseLsn(std::string_view text);
std::string LsnText(Lsn lsn);

// Unix seconds written in base 36 with upper-case letters.
std::string Base36(int64_t seconds);
core::Result<int64_t> FromBase36(std::string_view id);

// "YYYY-MM-DD hh:mm:ss+00" of Unix seconds (UTC), and back.
std::string UtcText(int64_t seconds);
core::Result<int64_t> ParseUtcText(std::string_view text);

// key = value settings (values in single quotes where they hold blanks).
using Settings = std::vector<std::pair<std::string, std::string>>;
std::string SettingsText(const Settings& s);
Settings ParseSettings(std::string_view text);
std::string Get(const Settings& s, const std::string& key);
void Put(Settings& s, const std::string& key, const std::string& value);

struct Control {
  std::string id;
  std::string mode = "FULL";  // FULL, DELTA, PAGE, BLOCKWATCH
  std::string status = "RUNNING";  // RUNNING, DONE, OK, ERROR, CORRUPT, MERGING, DELETING
  std::string parent;  // id of the parent of an incremental backup
  std::string compress_alg = "none";
  int compress_level = 1;
  bool from_replica = false;
  int block_size = 8192, xlog_block_size = 8192, checksum_version = 0;
  std::string server_version;
  std::string program_version = kProgramVersion;
  uint32_t tli = 0, parent_tli = 0;
  Lsn start_lsn = 0, stop_lsn = 0;
  int64_t start_time = 0, end_time = 0, recovery_time = 0;
  int64_t recovery_xid = 0;
  int64_t data_bytes = 0, wal_bytes = 0, uncompressed_bytes = 0, pgdata_bytes = 0;
  uint64_t wal_segment_size = 16 * 1024 * 1024;
  std::string external_dirs;  // ":"-separated original paths
  std::string primary_conninfo;
  uint32_t content_crc = 0;
  std::string owner;  // "pid@host" of the run that writes the backup

  std::string Text() const;
  static core::Result<Control> Parse(const std::string& id, std::string_view text);
};

struct FileEntry {
  std::string path;  // below the data directory, or below its external directory
  int ext = 0;       // external directory number (1-based), 0 for the data directory
  std::string kind = "f";  // "f" file, "d" directory, "l" link
  uint64_t size = 0;  // in the data directory at backup time
  uint32_t mode = 0600;
  int64_t mtime = 0;
  std::string link;
  // How a file is stored: "full" (whole), "pages" (changed pages of a
  // relation file as blkno+page records, in block order), "same" (not
  // stored: as in the parent).
  std::string store;
  std::string codec = "none";
  uint64_t stored = 0;  // bytes in the catalog
  uint64_t raw = 0;     // the stored content uncompressed
  uint32_t crc = 0;     // CRC-32 of the stored content uncompressed
  uint64_t pages = 0;   // pages stored ("pages")

  static constexpr auto JsonFields();
};

struct Manifest {
  std::vector<FileEntry> files;
};
std::string ManifestText(const Manifest& m);
core::Result<Manifest> ParseManifest(std::string_view text);

class Catalog {
 public:
  Catalog(FsPtr fs, std::string root) : fs_(std::move(fs)), root_(std::move(root)) {}
  Fs& fs() const { return *fs_; }
  FsPtr fs_ptr() const { return fs_; }
  const std::string& root() const { return root_; }

  std::string InstanceDir(const std::string& inst) const { return Join(root_, "backups/" + inst); }
  std::string WalDir(const std::string& inst) const { return Join(root_, "wal/" + inst); }
  std::string BackupDir(const std::string& inst, const std::string& id) const { return InstanceDir(inst) + "/" + id; }
  std::string ConfigPath(const std::string& inst) const { return InstanceDir(inst) + "/pg_tidekeep.conf"; }

  core::Error CheckInitialized() const;
  core::Result<std::vector<std::string>> Instances() const;
  core::Error CheckInstance(const std::string& inst) const;
  core::Result<Settings> LoadConfig(const std::string& inst) const;
  core::Error SaveConfig(const std::string& inst, const Settings& s) const;

  // Every backup of the instance, newest first.
  core::Result<std::vector<Control>> Backups(const std::string& inst) const;
  core::Result<Control> LoadControl(const std::string& inst, const std::string& id) const;
  core::Error SaveControl(const std::string& inst, const Control& c) const;
  core::Result<Manifest> LoadManifest(const std::string& inst, const std::string& id) const;
  core::Error SaveManifest(const std::string& inst, const std::string& id, const Manifest& m) const;

  // The chain from the backup's FULL ancestor to the backup itself.
  core::Result<std::vector<Control>> Chain(const std::string& inst, const std::string& id) const;

 private:
  FsPtr fs_;
  std::string root_;
};

// Where a manifest entry's bytes lie inside its backup's directory.
std::string StoredPath(const FileEntry& f);

// The catalog lock of one instance: one writer at a time. A lock left by a
// process that is gone (same host) or older than its lifetime is taken over.
class Lock {
 public:
  static core::Result<std::unique_ptr<Lock>> Take(const Catalog& cat, const std::string& inst, int64_t lifetime);
  ~Lock();
  std::string owner() const { return owner_; }

 private:
  Lock(const Catalog& cat, std::string path, std::string owner) : cat_(cat), path_(std::move(path)), owner_(std::move(owner)) {}
  const Catalog& cat_;
  std::string path_, owner_;
};

// "pid@host" of this process.
std::string SelfOwner();
// True when owner names a process of this host that is gone.
bool OwnerGone(const std::string& owner);

}  // namespace vvz::tidekeep
