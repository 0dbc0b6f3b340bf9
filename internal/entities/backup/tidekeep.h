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
#include "internal/json/json.h"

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

// Listings of the utility's show command.
struct TidekeepBackupInfo {
  std::string Id, BackupMode, Wal, CompressAlg;
  int64_t CompressLevel = 0;
  std::string FromReplica;
  int64_t BlockSize = 0, XlogBlockSize = 0, ChecksumVersion = 0;
  std::string ProgramVersion, ServerVersion;
  int64_t CurrentTli = 0, ParentTli = 0;
  std::string StartLsn, StopLsn, StartTime, EndTime;
  int64_t RecoveryXid = 0;
  std::string RecoveryTime;
  int64_t DataBytes = 0, WalBytes = 0, UncompressedBytes = 0, PgdataBytes = 0;
  std::string PrimaryConninfo, Status;
  int64_t ContentCrc = 0;

  static constexpr auto JsonFields() {
    using B = TidekeepBackupInfo;
    return std::make_tuple(
        Field("id", &B::Id), Field("backup-mode", &B::BackupMode), Field("wal", &B::Wal),
        Field("compress-alg", &B::CompressAlg), Field("compress-level", &B::CompressLevel),
        Field("from-replica", &B::FromReplica), Field("block-size", &B::BlockSize),
        Field("xlog-block-size", &B::XlogBlockSize), Field("checksum-version", &B::ChecksumVersion),
        Field("program-version", &B::ProgramVersion), Field("server-version", &B::ServerVersion),
        Field("current-tli", &B::CurrentTli), Field("parent-tli", &B::ParentTli), Field("start-lsn", &B::StartLsn),
        Field("stop-lsn", &B::StopLsn), Field("start-time", &B::StartTime), Field("end-time", &B::EndTime),
        Field("recovery-xid", &B::RecoveryXid), Field("recovery-time", &B::RecoveryTime),
        Field("data-bytes", &B::DataBytes), Field("wal-bytes", &B::WalBytes),
        Field("uncompressed-bytes", &B::UncompressedBytes), Field("pgdata-bytes", &B::PgdataBytes),
        Field("primary_conninfo", &B::PrimaryConninfo), Field("status", &B::Status),
        Field("content-crc", &B::ContentCrc));
  }
};

using TidekeepArchiveBackupInfo = TidekeepBackupInfo;

struct TidekeepInstanceInfo {
  std::string Instance, Host;
  std::vector<TidekeepBackupInfo> Backups;
  static constexpr auto JsonFields() {
    using I = TidekeepInstanceInfo;
    return std::make_tuple(Field("instance", &I::Instance), Field("host", &I::Host), Field("backups", &I::Backups));
  }
};

struct TidekeepTimeline {
  int64_t Tli = 0, ParentTli = 0;
  std::string Switchpoint, MinSegno, MaxSegno;
  int64_t NSegments = 0, Size = 0;
  double Zratio = 0;
  std::string ClosestBackupId, Status;
  std::vector<TidekeepArchiveBackupInfo> Backups;
  static constexpr auto JsonFields() {
    using T = TidekeepTimeline;
    return std::make_tuple(Field("tli", &T::Tli), Field("parent-tli", &T::ParentTli),
                           Field("switchpoint", &T::Switchpoint), Field("min-segno", &T::MinSegno),
                           Field("max-segno", &T::MaxSegno), Field("n-segments", &T::NSegments),
                           Field("size", &T::Size), Field("zratio", &T::Zratio),
                           Field("closest-backup-id", &T::ClosestBackupId), Field("status", &T::Status),
                           Field("backups", &T::Backups));
  }
};

struct TidekeepArchiveInfo {
  std::string Instance;
  std::vector<TidekeepTimeline> Timelines;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("instance", &TidekeepArchiveInfo::Instance),
                           Field("timelines", &TidekeepArchiveInfo::Timelines));
  }
};

}  // namespace vvz::entities::backup
