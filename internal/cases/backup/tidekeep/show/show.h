#pragma once
// The listing of a backup repository: the cluster's backups, one block per
// backup id with one row per replication group, or the WAL archive of
// every instance timeline by timeline. It joins the backup utility's
// catalog listing with the backup description file.

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/adapter/tidekeep/tidekeep.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/exec/stream.h"
#include "internal/logger/logger.h"
#include "internal/printer/printer.h"

namespace vvz::cases::backup::tidekeep::show {

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");
// The repository has no backup description yet.
inline const core::Error ErrNoBackups = core::Sentinel("no backups");

// Where the backup description is and how to read it.
class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual std::string BackupPath() const = 0;
  virtual core::Result<entities::backup::BackupInfo> GetBackupInfo(const core::Context& ctx) = 0;
};

// The catalog's listings.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual core::Result<std::vector<adapter::tidekeep::TidekeepArchiveInfo>> GetArchiveInfo(
      const core::Context& ctx, const std::string& backupPath, const std::string& instance) const = 0;
  virtual core::Result<std::vector<adapter::tidekeep::TidekeepInstanceInfo>> GetInstanceInfo(
      const core::Context& ctx, const std::string& backupPath) const = 0;
};

class Printer {
 public:
  virtual ~Printer() = default;
  virtual core::Result<std::string> Print(std::vector<printer::Item>& items) const = 0;
};

std::shared_ptr<Adapter> AdapterOf(adapter::tidekeep::Tidekeep runner);
std::shared_ptr<Printer> PrinterOf(printer::Printer p);

// One group's backup.
struct BackupItem {
  std::string Instance, Host, RecoveryTime, BackupMode, WalMode, TLI, Data, Wal, ZRatio, StartLsn, StopLsn, Status;
  static constexpr auto PrinterFields() {
    using B = BackupItem;
    using printer::Field;
    return std::make_tuple(
        Field("Instance", &B::Instance, {.title = "Instance", .json = "instance"}),
        Field("Host", &B::Host, {.title = "Host", .json = "host"}),
        Field("RecoveryTime", &B::RecoveryTime, {.title = "Recovery Time", .json = "recovery-time"}),
        Field("BackupMode", &B::BackupMode, {.title = "Mode", .json = "backup-mode"}),
        Field("WalMode", &B::WalMode, {.title = "Wal Mode", .json = "wal-mode"}),
        Field("TLI", &B::TLI, {.title = "TLI", .json = "tli"}), Field("Data", &B::Data, {.title = "Data", .json = "data"}),
        Field("Wal", &B::Wal, {.title = "Wal", .json = "wal"}),
        Field("ZRatio", &B::ZRatio, {.title = "Z-ratio", .json = "z-ratio"}),
        Field("StartLsn", &B::StartLsn, {.title = "Start LSN", .json = "start-lsn"}),
        Field("StopLsn", &B::StopLsn, {.title = "Stop LSN", .json = "stop-lsn"}),
        Field("Status", &B::Status, {.title = "Status", .json = "status"}));
  }
};

// One timeline of an instance's WAL archive.
struct ArchiveItem {
  std::string TLI, ParentTL, Switchpoint, MinSegno, MaxSegno, NSegments, Size, ZRatio, NBackups, Status;
  static constexpr auto PrinterFields() {
    using A = ArchiveItem;
    using printer::Field;
    return std::make_tuple(
        Field("TLI", &A::TLI, {.title = "TLI", .json = "tli"}),
        Field("ParentTL", &A::ParentTL, {.title = "Parent TLI", .json = "parent-tli"}),
        Field("Switchpoint", &A::Switchpoint, {.title = "Switchpoint", .json = "switchpoint"}),
        Field("MinSegno", &A::MinSegno, {.title = "Min Segno", .json = "min-segno"}),
        Field("MaxSegno", &A::MaxSegno, {.title = "Max Segno", .json = "max-segno"}),
        Field("NSegments", &A::NSegments, {.title = "N segments", .json = "n-segments"}),
        Field("Size", &A::Size, {.title = "Size", .json = "size"}),
        Field("ZRatio", &A::ZRatio, {.title = "Z-ratio", .json = "z-ratio"}),
        Field("NBackups", &A::NBackups, {.title = "N backups", .json = "n-backups"}),
        Field("Status", &A::Status, {.title = "Status", .json = "status"}));
  }
};

// A byte count in 1024-based units: "1.5KiB", "1023B".
std::string ScaleBytes(int64_t bytes);
// "%.2f" of uncompressed over data bytes; "-" when there are no data bytes.
std::string ZRatio(int64_t uncompressed, int64_t data);

class Case {
 public:
  // Sets the logger unless it is null.
  Case& WithLogger(logger::LoggerPtr log);
  Case& WithArchive(bool archive);
  Case& WithInstance(std::string instance);
  Case& WithBackupID(std::string id);

  // Writes the listing; fails wrapping ErrNoBackups when the repository
  // has no backup description.
  core::Error Exec(const core::Context& ctx);

 private:
  friend core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<Strategy>, std::string, exec::Writer*,
                                                     std::shared_ptr<Printer>, std::shared_ptr<Adapter>);
  Case() = default;

  core::Result<std::vector<printer::Item>> archiveItems(const core::Context& ctx) const;
  core::Result<std::vector<printer::Item>> backupItems(const core::Context& ctx,
                                                       const entities::backup::BackupInfo& info) const;

  logger::LoggerPtr log_;
  std::shared_ptr<Adapter> adapter_;
  std::string path_;
  exec::Writer* wr_ = nullptr;
  bool archive_ = false;
  std::string instance_;
  std::string backupID_;
  std::shared_ptr<Printer> printer_;
  std::shared_ptr<Strategy> strategy_;
};

// Checks the strategy, the writer and the runner (the printer is not
// checked); the logger starts silent.
core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<Strategy> strategy, std::string path, exec::Writer* wr,
                                            std::shared_ptr<Printer> printer, std::shared_ptr<Adapter> adapter);

}  // namespace vvz::cases::backup::tidekeep::show
