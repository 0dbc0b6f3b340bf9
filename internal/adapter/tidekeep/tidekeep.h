#pragma once
// The show runner: asks the installation's pg_tidekeep what a backup
// catalog holds (its instances with their backups, and the WAL archive of
// each instance timeline by timeline) and decodes the utility's JSON.
//
//   auto runner = tidekeep::New(exec::NewFactory());
//   if (!runner) return runner.error();
//   runner->WithLogger(log).WithS3ConfigPath(s3Config);
//   auto instances = runner->GetInstanceInfo(ctx, "/backups");
//
// The utility runs locally; the catalog path is a local or mounted
// directory or, with an S3 settings file, a path inside its bucket.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/exec/command.h"
#include "internal/json/descriptor.h"
#include "internal/logger/logger.h"

namespace vvz::adapter::tidekeep {

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");

// The backup fields the utility lists, under the JSON keys it writes.
// Fields lists them for both backup records, whose field names differ only
// in the id and the timelines.
template <class B>
constexpr auto BackupFields(auto id, auto currentTL, auto parentTL) {
  using json::Field;
  return std::make_tuple(
      Field("id", id), Field("backup-mode", &B::BackupMode), Field("wal", &B::Wal),
      Field("compress-alg", &B::CompressAlg), Field("compress-level", &B::CompressLevel),
      Field("from-replica", &B::FromReplica), Field("block-size", &B::BlockSize),
      Field("xlog-block-size", &B::XlogBlockSize), Field("checksum-version", &B::ChecksumVersion),
      Field("program-version", &B::ProgramVersion), Field("server-version", &B::ServerVersion),
      Field("current-tli", currentTL), Field("parent-tli", parentTL), Field("start-lsn", &B::StartLsn),
      Field("stop-lsn", &B::StopLsn), Field("start-time", &B::StartTime), Field("end-time", &B::EndTime),
      Field("recovery-xid", &B::RecoveryXid), Field("recovery-time", &B::RecoveryTime),
      Field("data-bytes", &B::DataBytes), Field("wal-bytes", &B::WalBytes),
      Field("uncompressed-bytes", &B::UncompressedBytes), Field("pgdata-bytes", &B::PgdataBytes),
      Field("primary_conninfo", &B::PrimaryConninfo), Field("status", &B::Status),
      Field("content-crc", &B::ContentCrc));
}

// The members both backup records share.
struct BackupCommon {
  std::string BackupMode{};
  std::string Wal{};
  std::string CompressAlg{};
  int64_t CompressLevel = 0;
  std::string FromReplica{};
  int64_t BlockSize = 0;
  int64_t XlogBlockSize = 0;
  int64_t ChecksumVersion = 0;
  std::string ProgramVersion{};
  std::string ServerVersion{};
  std::string StartLsn{};
  std::string StopLsn{};
  std::string StartTime{};
  std::string EndTime{};
  int64_t RecoveryXid = 0;
  std::string RecoveryTime{};
  int64_t DataBytes = 0;
  int64_t WalBytes = 0;
  int64_t UncompressedBytes = 0;
  int64_t PgdataBytes = 0;
  std::string PrimaryConninfo{};
  std::string Status{};
  int64_t ContentCrc = 0;
};

struct TidekeepBackupInfo : BackupCommon {
  std::string ID{};
  int64_t CurrentTL = 0;
  int64_t ParentTL = 0;
  static constexpr auto JsonFields() {
    using B = TidekeepBackupInfo;
    return BackupFields<B>(&B::ID, &B::CurrentTL, &B::ParentTL);
  }
};

struct TidekeepInstanceInfo {
  std::string Instance{};
  std::string Host{};
  std::vector<TidekeepBackupInfo> Backups{};
  static constexpr auto JsonFields() {
    using I = TidekeepInstanceInfo;
    return std::make_tuple(json::Field("instance", &I::Instance), json::Field("host", &I::Host),
                           json::Field("backups", &I::Backups));
  }
};

// A backup as the archive listing names it.
struct TidekeepArchiveBackupInfo : BackupCommon {
  std::string Id{};
  int64_t CurrentTli = 0;
  int64_t ParentTli = 0;
  static constexpr auto JsonFields() {
    using B = TidekeepArchiveBackupInfo;
    return BackupFields<B>(&B::Id, &B::CurrentTli, &B::ParentTli);
  }
};

struct TidekeepTimeline {
  int64_t TL = 0;
  int64_t ParentTL = 0;
  std::string Switchpoint{};
  std::string MinSegno{};
  std::string MaxSegno{};
  int64_t NSegments = 0;
  int64_t Size = 0;  // bytes of WAL on the timeline
  double Zratio = 0;
  std::string ClosestBackupId{};
  std::string Status{};
  std::vector<TidekeepArchiveBackupInfo> Backups{};
  static constexpr auto JsonFields() {
    using T = TidekeepTimeline;
    using json::Field;
    return std::make_tuple(Field("tli", &T::TL), Field("parent-tli", &T::ParentTL),
                           Field("switchpoint", &T::Switchpoint), Field("min-segno", &T::MinSegno),
                           Field("max-segno", &T::MaxSegno), Field("n-segments", &T::NSegments),
                           Field("size", &T::Size), Field("zratio", &T::Zratio),
                           Field("closest-backup-id", &T::ClosestBackupId), Field("status", &T::Status),
                           Field("backups", &T::Backups));
  }
};

struct TidekeepArchiveInfo {
  std::string Instance{};
  std::vector<TidekeepTimeline> Timelines{};
  static constexpr auto JsonFields() {
    using A = TidekeepArchiveInfo;
    return std::make_tuple(json::Field("instance", &A::Instance), json::Field("timelines", &A::Timelines));
  }
};

class Tidekeep {
 public:
  // Sets the logger unless it is null.
  Tidekeep& WithLogger(logger::LoggerPtr log);
  // Empty: no S3 arguments are passed.
  Tidekeep& WithS3ConfigPath(std::string path);

  // The catalog's instances in the utility's order.
  core::Result<std::vector<TidekeepInstanceInfo>> GetInstanceInfo(const core::Context& ctx,
                                                                   const std::string& backupPath) const;
  // The WAL archive of one instance, or of every instance when it is empty.
  core::Result<std::vector<TidekeepArchiveInfo>> GetArchiveInfo(const core::Context& ctx,
                                                                 const std::string& backupPath,
                                                                 const std::string& instance) const;

  // The utility's arguments for the two questions.
  std::vector<std::string> InstanceArgs(const std::string& backupPath) const;
  std::vector<std::string> ArchiveArgs(const std::string& backupPath, const std::string& instance) const;

 private:
  friend core::Result<Tidekeep> New(exec::CommandFactoryPtr factory);
  explicit Tidekeep(exec::CommandFactoryPtr factory);

  // Runs the utility; its standard output.
  core::Result<std::string> execTidekeepShow(const core::Context& ctx, std::vector<std::string> args) const;
  template <class T>
  core::Result<std::vector<T>> show(const core::Context& ctx, std::vector<std::string> args) const;

  std::string s3ConfigPath_{};
  exec::CommandFactoryPtr factory_;
  logger::LoggerPtr log_;
};

// "factory not set: invalid param" without a factory.
core::Result<Tidekeep> New(exec::CommandFactoryPtr factory);

// The first JSON value of text (with the white space around it), ignoring
// whatever follows; text that does not begin with a whole value fails with
// the codec's syntax error.
core::Result<std::string_view> FirstValue(std::string_view text);

}  // namespace vvz::adapter::tidekeep
