/*
 * Lists a repository either as backups grouped by id or as WAL archive timelines grouped by
 * instance. Exec reads the backup description first, fetches the catalog through the adapter,
 * turns its records into rows of strings, and passes the blocks to the printer, whose text goes to
 * the writer. Any failure on this path ends the run before the writer is called. The views at the
 * top wrap the concrete runner and printer in the interfaces that the case depends on, so other
 * implementations can be put in their place.
 */
#include "internal/cases/backup/tidekeep/show/show.h"

#include <array>
#include <map>

#include <fmt/format.h>

#include "internal/adapter/os/errors.h"
#include "internal/adapter/s3/errors.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::tidekeep::show {
namespace {

namespace tk = adapter::tidekeep;

// Holds the runner by value and forwards to it, so the view does not depend on the lifetime of the
// caller's object.
class AdapterView final : public Adapter {
 public:
  explicit AdapterView(tk::Tidekeep runner) : runner_(std::move(runner)) {}
  core::Result<std::vector<tk::TidekeepArchiveInfo>> GetArchiveInfo(const core::Context& ctx,
                                                                     const std::string& backupPath,
                                                                     const std::string& instance) const override {
    return runner_.GetArchiveInfo(ctx, backupPath, instance);
  }
  core::Result<std::vector<tk::TidekeepInstanceInfo>> GetInstanceInfo(const core::Context& ctx,
                                                                       const std::string& backupPath) const override {
    return runner_.GetInstanceInfo(ctx, backupPath);
  }

 private:
  tk::Tidekeep runner_;
};

class PrinterView final : public Printer {
 public:
  explicit PrinterView(printer::Printer p) : p_(std::move(p)) {}
  core::Result<std::string> Print(std::vector<printer::Item>& items) const override { return p_.Print(items); }

 private:
  printer::Printer p_;
};

// In the source record Wal is the mode and WalBytes the size, whereas in the row WalMode is the
// mode and Wal the size. TLI joins the current and parent timelines: 3 and 2 give "3/2".
BackupItem ToBackupItem(const tk::TidekeepInstanceInfo& inst, const tk::TidekeepBackupInfo& b) {
  return BackupItem{.Instance = inst.Instance,
                    .Host = inst.Host,
                    .RecoveryTime = b.RecoveryTime,
                    .BackupMode = b.BackupMode,
                    .WalMode = b.Wal,
                    .TLI = fmt::format("{}/{}", b.CurrentTL, b.ParentTL),
                    .Data = ScaleBytes(b.DataBytes),
                    .Wal = ScaleBytes(b.WalBytes),
                    .ZRatio = ZRatio(b.UncompressedBytes, b.DataBytes),
                    .StartLsn = b.StartLsn,
                    .StopLsn = b.StopLsn,
                    .Status = b.Status};
}

// Unlike the backup rows, Size stays a plain unscaled number here, and the ratio is taken from the
// record rather than computed; 2.5 is shown as "2.50".
ArchiveItem ToArchiveItem(const tk::TidekeepTimeline& tl) {
  return ArchiveItem{.TLI = std::to_string(tl.TL),
                     .ParentTL = std::to_string(tl.ParentTL),
                     .Switchpoint = tl.Switchpoint,
                     .MinSegno = tl.MinSegno,
                     .MaxSegno = tl.MaxSegno,
                     .NSegments = std::to_string(tl.NSegments),
                     .Size = std::to_string(tl.Size),
                     .ZRatio = fmt::format("{:.2f}", tl.Zratio),
                     .NBackups = std::to_string(tl.Backups.size()),
                     .Status = tl.Status};
}

// The description may be read from a file system or from object storage, and each reports a
// missing file with its own sentinel, so both are tested.
bool NotExist(const core::Error& err) {
  return core::Is(err, adapter::os::ErrNotExist) || core::Is(err, adapter::s3::ErrObjectNotExist);
}

}  // namespace

std::shared_ptr<Adapter> AdapterOf(adapter::tidekeep::Tidekeep runner) {
  return std::make_shared<AdapterView>(std::move(runner));
}

std::shared_ptr<Printer> PrinterOf(printer::Printer p) { return std::make_shared<PrinterView>(std::move(p)); }

std::string ScaleBytes(int64_t bytes) {
  static constexpr std::array<const char*, 9> kUnits{"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so the index stays inside the table. 1536 becomes 1.5 after one step
  // and prints as "1.5KiB". A negative count never enters the loop and keeps the unit "B".
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  // Four significant digits: 1234567 bytes give "1.177MiB". Rounding comes after the unit is
  // chosen, so 1048575 bytes print as "1024KiB" and not "1MiB".
  return fmt::format("{:.4g}{}", value, kUnits[unit]);
}

std::string ZRatio(int64_t uncompressed, int64_t data) {
  // Avoids a division by zero; otherwise 3000 over 1000 gives "3.00".
  if (data == 0) return "-";
  return fmt::format("{:.2f}", static_cast<double>(uncompressed) / static_cast<double>(data));
}

core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<Strategy> strategy, std::string path, exec::Writer* wr,
                                            std::shared_ptr<Printer> printer, std::shared_ptr<Adapter> adapter) {
  if (!strategy) return core::Fail(core::Errorw(ErrInvalidParam, "strategy not set: {}", ErrInvalidParam));
  if (!wr) return core::Fail(core::Errorw(ErrInvalidParam, "writer not set: {}", ErrInvalidParam));
  if (!adapter) return core::Fail(core::Errorw(ErrInvalidParam, "tidekeep adapter not set: {}", ErrInvalidParam));
  std::unique_ptr<Case> c(new Case());
  c->log_ = logger::silent::New();
  c->adapter_ = std::move(adapter);
  c->path_ = std::move(path);
  // A plain pointer that the case does not own: the writer has to outlive it.
  c->wr_ = wr;
  c->printer_ = std::move(printer);
  c->strategy_ = std::move(strategy);
  return c;
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Case& Case::WithArchive(bool archive) {
  archive_ = archive;
  return *this;
}

Case& Case::WithInstance(std::string instance) {
  instance_ = std::move(instance);
  return *this;
}

Case& Case::WithBackupID(std::string id) {
  backupID_ = std::move(id);
  return *this;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // Read for the archive listing too, although only the backup listing uses its contents, so a
  // repository without a description fails in both modes.
  auto info = strategy_->GetBackupInfo(ctx);
  if (!info) {
    // Only a missing description is turned into ErrNoBackups; other read errors are returned as
    // they are.
    if (NotExist(info.error())) {
      return span->SetError(
          core::Errorw(ErrNoBackups, "backup info file {} not exists: {}", strategy_->BackupPath(), ErrNoBackups));
    }
    return span->SetError(info.error());
  }
  auto items = archive_ ? archiveItems(ctx) : backupItems(ctx, *info);
  if (!items) return span->SetError(items.error());
  auto text = printer_->Print(*items);
  if (!text) return span->SetError(text.error());
  if (auto err = wr_->Write(*text)) return span->SetError(err);
  return {};
}

core::Result<std::vector<printer::Item>> Case::archiveItems(const core::Context& ctx) const {
  // The instance filter is left to the adapter here, while backupItems applies it itself. The
  // backup id has no effect on this listing.
  auto list = adapter_->GetArchiveInfo(ctx, path_, instance_);
  if (!list) return core::Fail(list.error());
  std::vector<printer::Item> items;
  for (const auto& inst : *list) {
    std::vector<ArchiveItem> rows;
    for (const auto& tl : inst.Timelines) rows.push_back(ToArchiveItem(tl));
    // An instance without timelines still gets its block, with no rows.
    items.push_back(printer::Item{fmt::format("ARCHIVE INSTANCE '{}'", inst.Instance), std::move(rows)});
  }
  return items;
}

core::Result<std::vector<printer::Item>> Case::backupItems(const core::Context& ctx,
                                                           const entities::backup::BackupInfo& info) const {
  auto list = adapter_->GetInstanceInfo(ctx, path_);
  if (!list) return core::Fail(list.error());
  // Blocks in the order their ids first appear.
  std::vector<std::string> ids;
  // The map sorts by id and so loses the order of appearance, which is why ids is kept beside it.
  std::map<std::string, std::vector<BackupItem>> rows;
  for (auto& inst : *list) {
    if (!instance_.empty() && inst.Instance != instance_) continue;
    // The utility names the host it ran on; the group's host is the one the
    // description records, and none for a group it does not list.
    auto it = info.ServerInfo.find(inst.Instance);
    // Overwrites the fetched record before its rows are built, because ToBackupItem copies the
    // host from it.
    inst.Host = it == info.ServerInfo.end() ? std::string() : it->second.HostName;
    for (const auto& b : inst.Backups) {
      // If no backup matches the id, no block is made and the listing is empty rather than an
      // error.
      if (!backupID_.empty() && b.ID != backupID_) continue;
      auto& block = rows[b.ID];
      // An empty block means the id is new, since every visit adds a row right after this test.
      // With backups A and B in one instance and B and C in the next, ids becomes A, B, C and B
      // has two rows.
      if (block.empty()) ids.push_back(b.ID);
      block.push_back(ToBackupItem(inst, b));
    }
  }
  std::vector<printer::Item> items;
  // Moving the rows out is fine because each id occurs once in ids, so no block is read again.
  for (const auto& id : ids) items.push_back(printer::Item{fmt::format("BACKUP ID '{}'", id), std::move(rows[id])});
  return items;
}

}  // namespace vvz::cases::backup::tidekeep::show
