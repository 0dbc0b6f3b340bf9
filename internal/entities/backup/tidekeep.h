#pragma once
// Settings and argument groups of the backup utility's command lines, the
// compressions the installed utility supports, and the records of its JSON
// listings of backups and of the WAL archive.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/exec/command.h"

namespace vvz::entities::backup {

// Backup mode and compression.
struct BcpOpts {
  std::string Backupmode;  // "FULL", "DELTA", "PAGE" or "BLOCKWATCH"
  bool Compress = false;
  std::string CompressAlgorithm;
  int CompressLevel = 0;
  int Jobs = 0;

  // "--compress" when Compress; then, with an algorithm,
  // "--compress-algorithm" algorithm "--compress-level" level.
  std::vector<std::string> CompressOptions() const;
};

// The settings the backup, restore and repository commands fill from
// their options.
struct TidekeepArgs {
  std::string S3ConfigPath;
  std::string StorageType;  // "remote", "mount" or "S3"
  int MaxTasks = 0;         // 0: no limit
  int BatchSize = 0;
  core::Duration Timeout;
  int Retry = 0;
  int LockLifeTime = 0;
  core::Duration RetryTimeout;
  std::string LogFormat;
  backup::BcpOpts BcpOpts;
  std::string BackupPath;
  std::string EtcdDumpPath;
  std::string BcpID;
  std::string Instance;
  std::string BackupID;
  std::string DataDir;
  std::string RemotePort;
  std::string RemoteUser;
  std::string LogDirectory;
  int ArchiveCommandTimeout = 0;
  std::string PrivateSSHKeyPath;
  std::string RecoveryMode;  // "none", "checksums" or "lsn"
  std::string ShardName;
  bool SkipBlockValidation = false;
  bool NoValidate = false;
  bool LogToConsole = false;
  bool Yes = false;
  // Clears every group's WAL archive after a failed push of the backup's
  // WAL, without asking (Yes alone never does).
  bool ClearWalOnPushFailure = false;
  std::vector<std::string> TablespaceMapping;
  std::string ExternalDirs;
  std::vector<std::string> ExternalMapping;
  bool SkipExternalDirs = false;

  // The utility's remote mode over SSH to host (ten arguments).
  std::vector<std::string> RemoteOptions(const std::string& host) const;
  // "--no-validate" and/or "--skip-block-validation".
  std::vector<std::string> ValidateOptions() const;
};

// "--s3" "minio" "--s3-config-file" path
std::vector<std::string> BackupS3Flags(const std::string& s3_config_path);

struct RepGroupRef {
  int Id = 0;
  std::string Name;
};

// One run of the backup utility.
struct Tidekeep {
  BackupDescription Description;
  int MaxTasks = 0;
  core::Duration Timeout;
  int ArchiveCommandTimeout = 0;
  std::string BackupID;
  bool LogToConsole = false;
  std::string StorageType;
  std::string S3ConfigPath;
  std::string LogDirectory;
  std::vector<std::string> TablespaceMapping;
  std::vector<std::string> ExternalMapping;
  std::string ExternalDirs;
  bool SkipExternalDirs = false;

  // Copies the run settings, and the repository and SSH settings into the
  // description; returns the run.
  Tidekeep& WithArgs(const TidekeepArgs& args);
};

// A new run: version 1, the specification, one entry per group (id and
// name) and no store dumps.
Tidekeep NewTidekeep(ClusterSpec spec, const std::vector<RepGroupRef>& groups);

// Storage types the commands accept (case-sensitive).
const std::set<std::string>& StorageTypes();
bool IsStorageType(std::string_view type);

// The compression algorithms of the installed utility.
struct Compressions {
  std::vector<std::string> List;
  std::set<std::string> Set;
  // The names joined by ", ", for help texts.
  std::string Help() const;
};

// "zlib", "pglz", "none".
Compressions DefaultCompressions();
// The list from the utility's version text: the names between
// "(compressions: " and the next ")" split at ", ", then "none"; the
// default list when the text has no such part.
Compressions ParseCompressions(std::string_view version_text);
// Runs the utility with "--version" and keeps what it says (the default
// list on any failure); done once at program start.
void LearnSupportedCompressions(const core::Context& ctx, const exec::CommandFactory& factory,
                                const std::string& program);
// What was learned (the default list before that).
std::shared_ptr<const Compressions> SupportedCompressions();

}  // namespace vvz::entities::backup
