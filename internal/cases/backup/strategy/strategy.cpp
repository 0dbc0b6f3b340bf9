/*
 * Reads a backup's description from its repository, on disk or in a bucket, and uses it to restore
 * cluster metadata, name the dumped cluster, find a syncpoint and try out the restore commands. A
 * strategy is created with a cluster and a dumper and then completed by the chained With calls;
 * the arguments must be set before any read, since paths, storage type and backup id come from
 * them. GetBackupInfo goes through readRepository, and the operations that need the description
 * call it themselves or are given its result. Small adapters fit the concrete store and dumper to
 * the strategy's interfaces.
 */
#include "internal/cases/backup/strategy/strategy.h"

#include "internal/cases/backup/dump/etcd/dumper.h"
#include "internal/cluster/store.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::strategy {

namespace {

// Forwards to the shared store and holds a reference that keeps it alive. The pointer is used
// unchecked, so a null store must be stopped before construction, as ClusterOf does.
class ClusterView final : public Cluster {
 public:
  explicit ClusterView(std::shared_ptr<cluster::ClusterStore> cs) : cs_(std::move(cs)) {}
  core::Error ShardInit(const core::Context& ctx, const entities::cluster::RepGroup& group,
                        const entities::shard::ShardSpec& spec) override {
    return cs_->ShardInit(ctx, group, spec);
  }

 private:
  std::shared_ptr<cluster::ClusterStore> cs_;
};

class DumperView final : public ETCDDumper {
 public:
  explicit DumperView(std::shared_ptr<dump::etcd::Dumper> d) : d_(std::move(d)) {}
  core::Result<std::string> DumpClusterName(const core::Context& ctx, const std::string& path) override {
    return d_->DumpClusterName(ctx, path);
  }
  core::Error RestoreETCDDump(const core::Context& ctx, const std::string& path) override {
    return d_->RestoreETCDDump(ctx, path);
  }

 private:
  std::shared_ptr<dump::etcd::Dumper> d_;
};

}  // namespace

// Null stays null. A view wrapped around a null store would pass the check in NewTidekeepStrategy
// and fail only at the first ShardInit.
ClusterPtr ClusterOf(std::shared_ptr<cluster::ClusterStore> cs) {
  return cs ? std::make_shared<ClusterView>(std::move(cs)) : nullptr;
}
// Keeps null as null for the same reason, so that a missing dumper is reported at creation.
ETCDDumperPtr ETCDDumperOf(std::shared_ptr<dump::etcd::Dumper> dumper) {
  return dumper ? std::make_shared<DumperView>(std::move(dumper)) : nullptr;
}
S3ClientPtr S3ClientOf(adapter::s3::ObjectStorePtr client) { return walsearch::S3ClientOf(std::move(client)); }

// Both collaborators are required. The logger and the file manager get working defaults, while the
// S3 client, command factory and WAL reader are left to the With calls and matter only to the
// operations that use them.
core::Result<TidekeepStrategyPtr> NewTidekeepStrategy(ClusterPtr cluster, ETCDDumperPtr dumper) {
  if (!cluster) return core::Fail(core::Errorw(ErrInvalidParams, "empty cluster: {}", ErrInvalidParams));
  if (!dumper) return core::Fail(core::Errorw(ErrInvalidParams, "empty etcd dumper: {}", ErrInvalidParams));
  TidekeepStrategyPtr s(new TidekeepStrategy());
  s->cluster_ = std::move(cluster);
  s->etcdDumper_ = std::move(dumper);
  s->log_ = logger::silent::New();
  s->fs_ = adapter::os::NewManager();
  return s;
}

TidekeepStrategy& TidekeepStrategy::WithArgs(const entities::backup::TidekeepArgs& args) {
  args_ = args;
  return *this;
}
// A null logger is ignored and the silent one stays, so the other methods use log_ without a
// check.
TidekeepStrategy& TidekeepStrategy::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
TidekeepStrategy& TidekeepStrategy::WithS3Client(S3ClientPtr client) {
  if (client) s3Client_ = std::move(client);
  return *this;
}
// Null leaves the earlier factory in place. With none at all, groupSpec fails once it has external
// mappings to check.
TidekeepStrategy& TidekeepStrategy::WithCommandFactory(exec::CommandFactoryPtr factory) {
  if (factory) factory_ = std::move(factory);
  return *this;
}
TidekeepStrategy& TidekeepStrategy::WithFileManager(adapter::os::ManagerPtr fs) {
  if (fs) fs_ = std::move(fs);
  return *this;
}
// Unlike the setters above, this one stores whatever it is given, so a null reader replaces an
// earlier one.
TidekeepStrategy& TidekeepStrategy::WithWalReader(walsearch::WalReaderPtr reader) {
  walReader_ = std::move(reader);
  return *this;
}
// groupSpec takes each group's replay position from here; with an empty LSNs map it uses the
// backup's own syncpoint position.
TidekeepStrategy& TidekeepStrategy::WithSyncPoint(SyncPoint sp) {
  syncPoint_ = std::move(sp);
  return *this;
}

std::string TidekeepStrategy::BackupPath() const { return fmt::format("{}/backup_info", args_.BackupPath); }

// The files of the backup description are named as given; the ones the
// backup utility writes lose their leading "/" in a bucket, as the utility
// names them.
core::Result<std::string> TidekeepStrategy::readRepository(const core::Context& ctx, const std::string& path,
                                                           bool utility_file) {
  // Only "S3" goes to the object store. Every other storage type, "remote" included, is read
  // through the file manager.
  if (args_.StorageType == "S3") {
    if (!s3Client_) return core::Fail(core::New("no s3 client for the storage type S3"));
    return s3Client_->GetFullObject(ctx, utility_file ? walsearch::ObjectKey(path) : path);
  }
  return fs_->ReadFile(path);
}

// Returns a description only after it has been read, decoded and passed by ValidateInfo. Read and
// parse errors keep their cause and gain the path.
core::Result<BackupInfo> TidekeepStrategy::GetBackupInfo(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const std::string path = walsearch::JoinPath({args_.BackupPath, "backup_info"});
  auto text = readRepository(sctx, path, false);
  if (!text) {
    const auto& err = text.error();
    if (args_.StorageType == "S3") {
      return core::Fail(span->SetError(core::Errorw(err, "read backup info {} from object storage: {}", path, err)));
    }
    return core::Fail(span->SetError(core::Errorw(err, "read backup info file {}: {}", path, err)));
  }
  BackupInfo info;
  info.FormatVersion = 0;  // a description without the key is version 1
  if (auto err = json::Decode(*text, info)) {
    return core::Fail(span->SetError(core::Errorw(err, "parse backup info file {}: {}", path, err)));
  }
  if (auto err = info.ValidateInfo()) return core::Fail(span->SetError(err));
  return info;
}

core::Result<std::string> TidekeepStrategy::GetBackupControl(const core::Context& ctx, const std::string& backup_id,
                                                             const std::string& instance) {
  // This file is written by the backup utility, hence the true: in a bucket its key is used
  // without the leading "/".
  return readRepository(ctx, walsearch::JoinPath({args_.BackupPath, "backups", instance, backup_id, "backup.control"}),
                        true);
}

// A zero target time, or a description without servers, is not an error: the result is an empty
// syncpoint, whose missing positions make groupSpec use those of the backup.
core::Result<SyncPoint> TidekeepStrategy::GetClosestSyncPoint(const core::Context& ctx, const core::Time& target,
                                                              int wal_limit) {
  auto info = GetBackupInfo(ctx);
  if (!info) return core::Fail(info.error());
  if (target.IsZero() || info->ServerInfo.empty()) return SyncPoint{};
  // Only the first instance in ServerInfo is searched, and the control file read below belongs to
  // that same instance. The other groups' positions are looked up by id in the LSNs of the
  // syncpoint.
  const std::string instance = info->ServerInfo.begin()->first;
  auto searcher = walsearch::NewSyncPointSearcher(walReader_, args_.BackupPath, instance);
  if (!searcher) return core::Fail(searcher.error());
  // The control file is given to the searcher only when a backup is named. Once one is named,
  // failing to read the file ends the search.
  if (!args_.BackupID.empty()) {
    auto control = GetBackupControl(ctx, args_.BackupID, instance);
    if (!control) return core::Fail(control.error());
    (*searcher)->WithBackupControl(std::move(*control));
  }
  // The client is set by now, because GetBackupInfo has already failed for S3 storage without one.
  if (args_.StorageType == "S3") (*searcher)->WithS3Client(s3Client_);
  (*searcher)->WithWalLimit(wal_limit).WithLogger(log_);
  return (*searcher)->SearchClosestSyncPoint(ctx, target);
}

// An unknown backup id and an entry with an empty dump file name give the same error, so a caller
// that gets a value has a non-empty name.
core::Result<std::string> TidekeepStrategy::etcdDumpFile(const BackupInfo& info) const {
  auto it = info.EtcdDumpIds.find(args_.BackupID);
  if (it == info.EtcdDumpIds.end() || it->second.EtcdDumpFile.empty()) {
    return core::Fail(core::Errorf("backup {} not exists", args_.BackupID));
  }
  return it->second.EtcdDumpFile;
}

// Finds the dump file of the chosen backup before calling the dumper, so an unknown backup id ends
// here without the dumper being run.
core::Error TidekeepStrategy::RestoreClusterMetaData(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto info = GetBackupInfo(sctx);
  if (!info) return span->SetError(info.error());
  auto file = etcdDumpFile(*info);
  if (!file) return span->SetError(file.error());
  log_->Debugf("file {}", *file);
  auto err = etcdDumper_->RestoreETCDDump(sctx, *file);
  if (err) span->SetError(err);
  return err;
}

core::Result<std::string> TidekeepStrategy::DumpClusterName(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto info = GetBackupInfo(sctx);
  if (!info) return core::Fail(span->SetError(info.error()));
  // The lookup is looser than etcdDumpFile: an unknown backup id gives an empty path, and the
  // outcome is left to the dumper.
  auto it = info->EtcdDumpIds.find(args_.BackupID);
  const std::string file = it == info->EtcdDumpIds.end() ? std::string() : it->second.EtcdDumpFile;
  log_->Debugf("file {}", file);
  auto name = etcdDumper_->DumpClusterName(sctx, file);
  if (!name) span->SetError(name.error());
  return name;
}

// A trial run of RunMarloInit: it builds the same specs with the same ShardName filter, discards
// them and returns the first error. Nothing is written to the store, but repository files are
// still read and external directories still checked on their hosts.
core::Error TidekeepStrategy::CheckRestoreCommand(const core::Context& ctx, const std::string& address,
                                                  const BackupInfo& info, const restore::TargetGroups& groups) {
  for (const auto& [key, group] : info.ServerInfo) {
    if (!args_.ShardName.empty() && args_.ShardName != group.MarloName) continue;
    auto target = groups.find(key);
    // A group without a receiver is passed over here, so success does not mean that RunMarloInit
    // will find a target for each group.
    if (target == groups.end()) continue;
    if (auto spec = groupSpec(ctx, address, info, key, group, target->second); !spec) return spec.error();
  }
  return {};
}

}  // namespace vvz::cases::backup::strategy
