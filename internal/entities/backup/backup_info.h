/*
 * Holds the records behind the backup description and the removers that delete store copies.
 * BackupInfo is the root: ServerInfo maps a group name to its record, whose BackupIDs maps a
 * backup id to one Info, and EtcdDumpIds maps the same ids to the store copy. JsonFields ties
 * members to JSON keys, and OmitEmpty drops a key whose value is empty. ValidateInfo settles the
 * version, and NormalizeStoreDumps brings EtcdDumpIds back in line with the ids the groups still
 * list, deleting through whichever BackupInfoNormalizeRemove it is given.
 */
#pragma once
// The backup description file "backup_info" of a cluster backup made with
// the backup utility, and the in-memory description of a backup run.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/core/context.h"
#include "internal/core/time.h"
#include "internal/entities/backup/cluster_types.h"
#include "internal/json/core_codecs.h"
#include "internal/json/json.h"

namespace vvz::entities::backup {

// ValidateInfo wraps this value, so a caller can test for it with core::Is whatever version number
// the message carries.
inline const core::Error ErrUnknownFormatVersion = core::Sentinel("unknown backup format version");

using json::Field;
using json::OmitEmpty;

struct EtcdDumpInfo {
  // NormalizeStoreDumps compares this path with the map key: it must end in "<id>/etcd_dump" as a
  // whole path part, or the directory is left in place when the entry is dropped.
  std::string EtcdDumpFile;
  static constexpr auto JsonFields() { return std::make_tuple(Field("EtcdDumpFile", &EtcdDumpInfo::EtcdDumpFile)); }
  friend bool operator==(const EtcdDumpInfo&, const EtcdDumpInfo&) = default;
};

// "%s/%s/etcd_dump" of the store-dump path and the backup id.
std::string EtcdDumpFilePath(const std::string& store_dump_path, const std::string& backup_id);

// One backup of one group.
struct Info {
  // Repeats the key this record has in BackupIDs; AddRun writes both from the same id.
  std::string ID;
  std::string BackupMode;  // "FULL", "DELTA", "PAGE" or "BLOCKWATCH"
  std::string SyncPointLSN;
  int64_t SyncPointCSN = 0;
  int SyncPointTL = 0;
  // AddRun puts the start of the run here, the same instant it gives BackupInfo::RecoveryTime.
  core::Time RecoveryTime;
  static constexpr auto JsonFields() {
    // The strings are the keys in the file, so a member can be renamed freely but a changed string
    // no longer matches files already written. Without OmitEmpty, zero and empty values are
    // written as well.
    return std::make_tuple(Field("ID", &Info::ID), Field("BackupMode", &Info::BackupMode),
                           Field("SyncPointLSN", &Info::SyncPointLSN), Field("SyncPointCSN", &Info::SyncPointCSN),
                           Field("SyncPointTL", &Info::SyncPointTL), Field("RecoveryTime", &Info::RecoveryTime));
  }
  friend bool operator==(const Info&, const Info&) = default;
};

// One entry of RepGroupInfo::RecoveryOptions. An entry writes all its keys even when they are
// empty, while the map around it is left out when it has no entries.
struct RecoveryOptions {
  std::string SyncPointLSN;
  int64_t SyncPointCSN = 0;
  int SyncPointTL = 0;
  core::Time RecoveryTime;
  std::string HostName, PgData, DataRestoreCommand, RestoreCommand;
  static constexpr auto JsonFields() {
    using R = RecoveryOptions;
    return std::make_tuple(Field("SyncPointLSN", &R::SyncPointLSN), Field("SyncPointCSN", &R::SyncPointCSN),
                           Field("SyncPointTL", &R::SyncPointTL), Field("RecoveryTime", &R::RecoveryTime),
                           Field("HostName", &R::HostName), Field("PgData", &R::PgData),
                           Field("DataRestoreCommand", &R::DataRestoreCommand),
                           Field("RestoreCommand", &R::RestoreCommand));
  }
  friend bool operator==(const RecoveryOptions&, const RecoveryOptions&) = default;
};

struct Tablespace {
  int OID = 0;
  std::string Name;
  std::string Path;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("OID", &Tablespace::OID), Field("Name", &Tablespace::Name),
                           Field("Path", &Tablespace::Path));
  }
  friend bool operator==(const Tablespace&, const Tablespace&) = default;
};

// One shard's entry of backup_info.
struct RepGroupInfo {
  // Group-level values come from the run that first added the group. AddRun keeps them on later
  // runs and puts the new sync point into BackupIDs, so the sync point of a given backup has to be
  // read from its Info.
  int Id = 0;
  std::string MasterKeeperID;
  std::string MarloName;
  std::string ConnStr;
  // Written as a plain number: a status of 1 gives "Status":1.
  RepGroupStatus Status = 0;
  int SyncPointTL = 0;
  std::string SyncPointLSN;
  int64_t SyncPointCSN = 0;
  std::string PgData;
  std::string HostName;
  // The "backup::" is needed: the member has the name of its type, and an unqualified use would
  // change meaning inside the struct, which C++ does not allow.
  std::map<std::string, backup::RecoveryOptions> RecoveryOptions;
  std::string DataRestoreCommand;
  std::string RestoreCommand;
  // An id listed here in a single group is enough to keep its copy in EtcdDumpIds.
  std::map<std::string, Info> BackupIDs;
  std::vector<Tablespace> Tablespaces;
  static constexpr auto JsonFields() {
    using R = RepGroupInfo;
    // The keys up to SyncPointCSN appear even at zero or empty; those from PgData on are left out
    // when empty.
    return std::make_tuple(
        Field("Id", &R::Id), Field("MasterKeeperID", &R::MasterKeeperID), Field("MarloName", &R::MarloName),
        Field("ConnStr", &R::ConnStr), Field("Status", &R::Status), Field("SyncPointTL", &R::SyncPointTL),
        Field("SyncPointLSN", &R::SyncPointLSN), Field("SyncPointCSN", &R::SyncPointCSN),
        Field("PgData", &R::PgData, OmitEmpty), Field("HostName", &R::HostName, OmitEmpty),
        Field("RecoveryOptions", &R::RecoveryOptions, OmitEmpty),
        Field("DataRestoreCommand", &R::DataRestoreCommand, OmitEmpty),
        Field("RestoreCommand", &R::RestoreCommand, OmitEmpty), Field("BackupIDs", &R::BackupIDs, OmitEmpty),
        Field("Tablespaces", &R::Tablespaces, OmitEmpty));
  }
  // The default comparison covers all members, so a type held in these maps and lists needs its
  // own ==.
  friend bool operator==(const RepGroupInfo&, const RepGroupInfo&) = default;
};

// Removes a path and everything below it: a directory on disk, or every
// object under a prefix of an S3 bucket.
class BackupInfoNormalizeRemove {
 public:
  // Virtual, so that a remover deleted through a base pointer runs its own destructor.
  virtual ~BackupInfoNormalizeRemove() = default;
  // NormalizeStoreDumps passes the directory with its final "/", as in "/repo/etcd/b2/", and drops
  // the returned error. An implementation must keep that slash where paths are matched as
  // prefixes, or "b2" would also match "b20".
  virtual core::Error RemoveAll(const std::string& path) = 0;
};

// Serves a remover that takes a context (the S3 client's) with a
// background context.
class FileRemoverAdapter final : public BackupInfoNormalizeRemove {
 public:
  using Remover = std::function<core::Error(const core::Context&, const std::string&)>;
  // The function must not be empty: calling an empty std::function throws std::bad_function_call.
  explicit FileRemoverAdapter(Remover remover) : remover_(std::move(remover)) {}
  core::Error RemoveAll(const std::string& path) override { return remover_(core::Context::Background(), path); }

 private:
  Remover remover_;
};

// A repository on disk, through the file-system adapter.
class ManagerRemover final : public BackupInfoNormalizeRemove {
 public:
  // The pointer must be set, since RemoveAll goes through it without a check.
  explicit ManagerRemover(adapter::os::ManagerPtr fs) : fs_(std::move(fs)) {}
  core::Error RemoveAll(const std::string& path) override { return fs_->RemoveAll(path); }

 private:
  adapter::os::ManagerPtr fs_;
};

// The content of backup_info.
struct BackupInfo {
  // Starts at the one version ValidateInfo accepts, so a fresh description passes; AddRun sets it
  // to 1 again.
  int FormatVersion = 1;
  std::map<std::string, RepGroupInfo> ServerInfo;
  // Replaced as a whole by AddRun, so it describes the cluster as of the latest run added, not of
  // each backup listed.
  backup::ClusterSpec ClusterSpec;
  std::string DataRestoreCommand;
  std::string TableSpacesRestoreCommand;
  std::string RestoreCommand;
  // AddRun sets RecoveryTime but leaves this one alone, so whoever finishes the run has to fill it
  // in.
  core::Time Completed;
  core::Time RecoveryTime;
  // Keyed by backup id. AddRun adds or replaces the entry of its run; NormalizeStoreDumps erases
  // those whose id is in no group.
  std::map<std::string, EtcdDumpInfo> EtcdDumpIds;

  static constexpr auto JsonFields() {
    using B = BackupInfo;
    // Both times are written even when unset, as "0001-01-01T00:00:00Z".
    return std::make_tuple(Field("FormatVersion", &B::FormatVersion), Field("ServerInfo", &B::ServerInfo),
                           Field("ClusterSpec", &B::ClusterSpec),
                           Field("DataRestoreCommand", &B::DataRestoreCommand, OmitEmpty),
                           Field("TableSpacesRestoreCommand", &B::TableSpacesRestoreCommand, OmitEmpty),
                           Field("RestoreCommand", &B::RestoreCommand, OmitEmpty), Field("Completed", &B::Completed),
                           Field("RecoveryTime", &B::RecoveryTime), Field("EtcdDumpIds", &B::EtcdDumpIds, OmitEmpty));
  }

  // A file from before the version field (0) becomes version 1; any other
  // version than 1 is refused.
  core::Error ValidateInfo();
  // Drops the store copies of backups that no group lists any more, and
  // removes their directories (a failed removal is not reported).
  void NormalizeStoreDumps(BackupInfoNormalizeRemove& remover);
};

using BackupType = std::string;

struct StoreDump {
  std::string StoreDumpFileName;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("StoreDumpFileName", &StoreDump::StoreDumpFileName, OmitEmpty));
  }
};

// Unlike Info, every key here may be left out, so in the JSON a zero SyncPointCSN looks the same
// as one never set.
struct RecoveryInfo {
  backup::BackupType BackupType;
  std::string SyncPointLSN;
  int64_t SyncPointCSN = 0;
  std::string DataRestoreCommand;
  std::string RestoreCommand;
  core::Time RecoveryTime;
  static constexpr auto JsonFields() {
    using R = RecoveryInfo;
    return std::make_tuple(Field("BackupType", &R::BackupType, OmitEmpty),
                           Field("SyncPointLSN", &R::SyncPointLSN, OmitEmpty),
                           Field("SyncPointCSN", &R::SyncPointCSN, OmitEmpty),
                           Field("DataRestoreCommand", &R::DataRestoreCommand, OmitEmpty),
                           Field("RestoreCommand", &R::RestoreCommand, OmitEmpty),
                           Field("RecoveryTime", &R::RecoveryTime, OmitEmpty));
  }
};

struct RepGroupRecoveryInfo {
  int Id = 0;
  std::string MarloName, Host, PgData, ConnStr;
  // One record for each backup type, so a second one of the same type replaces the first.
  std::map<backup::BackupType, backup::RecoveryInfo> RecoveryInfo;
  static constexpr auto JsonFields() {
    using R = RepGroupRecoveryInfo;
    return std::make_tuple(Field("Id", &R::Id, OmitEmpty), Field("MarloName", &R::MarloName, OmitEmpty),
                           Field("Host", &R::Host, OmitEmpty), Field("PgData", &R::PgData, OmitEmpty),
                           Field("ConnStr", &R::ConnStr, OmitEmpty),
                           Field("RecoveryInfo", &R::RecoveryInfo, OmitEmpty));
  }
};

// The description of one backup run, kept in memory by the backup commands.
struct BackupDescription {
  // The one key of this record that is written even when empty.
  int FormatVersion = 1;
  ClusterSpec Spec;
  std::map<std::string, backup::RepGroupRecoveryInfo> RepGroupInfo;
  std::map<BackupType, backup::StoreDump> StoreDump;
  std::string BackupPath;
  std::string EtcdDumpPath;
  core::Time Completed;
  std::string SSHPort, SSHUser, SSHKey;
  static constexpr auto JsonFields() {
    using D = BackupDescription;
    return std::make_tuple(Field("FormatVersion", &D::FormatVersion), Field("Spec", &D::Spec, OmitEmpty),
                           Field("RepGroupInfo", &D::RepGroupInfo, OmitEmpty),
                           Field("StoreDump", &D::StoreDump, OmitEmpty), Field("BackupPath", &D::BackupPath, OmitEmpty),
                           Field("EtcdDumpPath", &D::EtcdDumpPath, OmitEmpty),
                           Field("Completed", &D::Completed, OmitEmpty), Field("SSHPort", &D::SSHPort, OmitEmpty),
                           Field("SSHUser", &D::SSHUser, OmitEmpty), Field("SSHKey", &D::SSHKey, OmitEmpty));
  }
};

// Small records of the backup and restore commands.
struct RepGroup {
  std::string MarloName;
  std::string StorePrefix;
  std::string Host;
};

struct DumpInfo {
  std::string ConnStr;
  std::string MarloName;
};

struct ObjectInfo {
  std::string Key;
  core::Time LastModified;
};

// Has no JsonFields, so it is passed in memory only. By default both limits are zero and the
// switches are off.
struct RetentionOptions {
  int RetentionRedundancy = 0;
  int RetentionWindow = 0;
  bool DeleteExpired = false;
  bool MergeExpired = false;
  bool DeleteWal = false;
  int WalDepth = 0;
};

}  // namespace vvz::entities::backup
