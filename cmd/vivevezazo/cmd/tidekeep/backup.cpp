// "tidekeep backup": one consistent backup of the whole cluster.
#include <cstdlib>
#include <thread>

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/tidekeep/common.h"
#include "cmd/vivevezazo/cmd/tidekeep/tidekeep.h"
#include "internal/adapter/os/manager.h"
#include "internal/adapter/resolver/resolver.h"
#include "internal/adapter/s3/client.h"
#include "internal/cases/backup/dump/etcd/dumper.h"
#include "internal/cases/backup/dump/schema/dumper.h"
#include "internal/cases/backup/engine/engine.h"
#include "internal/cases/backup/tidekeep/retention/retention.h"
#include "internal/cases/backup/tidekeep/setconfig/setconfig.h"
#include "internal/docgen/docgen.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

namespace {

namespace engine = cases::backup::engine;
namespace archcmd = cases::backup::tidekeep::archcmd;

// The raw string ends only at the md delimiter, so quotes, brackets and backticks can stand
// unescaped. The text is shown to users as the command's example, so its flags have to follow the
// options registered in the constructor.
constexpr const char* kExample = R"md(A backup cycle of the cluster c1:

```
$ vivevezazo --store-endpoints http://node1:2379 tidekeep init --backup-path /backup --etcd-path /backup/etcd
$ vivevezazo --store-endpoints http://node1:2379 tidekeep archive-command add --backup-path /backup
$ vivevezazo --store-endpoints http://node1:2379 tidekeep backup --backup-path /backup --etcd-path /backup/etcd --backup-mode=FULL --compress --compress-algorithm=zlib --compress-level=5
$ vivevezazo --store-endpoints http://node1:2379 tidekeep backup --backup-path /backup --etcd-path /backup/etcd --backup-mode=DELTA --compress --compress-algorithm=zlib --compress-level=5
$ vivevezazo --store-endpoints http://node1:2379 tidekeep show --backup-path /backup --format=table
$ vivevezazo --store-endpoints http://node1:2379 tidekeep validate --backup-path /backup --backup-id SPDUO0
$ vivevezazo --store-endpoints http://node1:2379 tidekeep restore --backup-path /backup --backup-id SPDUO0
$ vivevezazo --store-endpoints http://node1:2379 tidekeep archive-command add --backup-path /backup
$ vivevezazo --store-endpoints http://node1:2379 tidekeep restore --backup-path /backup --backup-id SPDUO0 --metadata-only
```
)md";

// The cluster store as the engine declares it.
class EngineCluster final : public engine::Cluster {
 public:
  explicit EngineCluster(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  // The overrides of this class pass arguments and results through unchanged, so an error reaches
  // the engine exactly as the store returned it.
  std::string CalcKeyName(const std::string& part) const override { return cs_->CalcKeyName(part); }
  std::string CalcMarloKey(const std::string& group, const std::string& part) const override {
    return cs_->CalcMarloKey(group, part);
  }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const engine::RepGroup& group,
                                                      const engine::ClusterData& data) override {
    return cs_->GetConnection(ctx, group, data);
  }
  pg::connect::ConnectorPtr GetConnector() const override { return cs_->GetConnector(); }
  core::Result<std::string> GetConnstr(const core::Context& ctx, const engine::RepGroup& group,
                                       const engine::ClusterData& data) override {
    return cs_->GetConnstr(ctx, group, data);
  }
  core::Result<std::pair<engine::TureenData, engine::ClusterData>> GetTureenAndClusterData(
      const core::Context& ctx) override {
    return cs_->GetTureenAndClusterData(ctx);
  }
  core::Result<entities::keeper::Endpoint> GetMaster(const core::Context& ctx, const engine::RepGroup& group) override {
    return cs_->GetMaster(ctx, group);
  }
  core::Result<engine::RepGroups> GetRepGroups(const core::Context& ctx) override { return cs_->GetRepGroups(ctx); }

 private:
  cluster::ClusterStorePtr cs_;
};

// Fits the etcd dumper to the engine's interface and is its sole owner. Logger, file manager and
// S3 client are set on the dumper before it is wrapped, since the interface used here offers no
// way to do it later.
class StoreDumper final : public engine::ETCDDumper {
 public:
  explicit StoreDumper(std::unique_ptr<cases::backup::dump::etcd::Dumper> d) : d_(std::move(d)) {}
  void AddPrefix(const std::vector<std::string>& prefixes) override { d_->AddPrefix(prefixes); }
  core::Error CreateEtcdDump(const core::Context& ctx, const std::string& path) override {
    return d_->CreateEtcdDump(ctx, path);
  }

 private:
  std::unique_ptr<cases::backup::dump::etcd::Dumper> d_;
};

// Same arrangement for the schema dumper: backup() configures it first, then hands it over.
class SchemaDumper final : public engine::SchemaDumper {
 public:
  explicit SchemaDumper(std::unique_ptr<cases::backup::dump::schema::Dumper> d) : d_(std::move(d)) {}
  core::Error CreateDump(const core::Context& ctx, const entities::backup::DumpInfo& group) override {
    return d_->CreateDump(ctx, group);
  }
  void WithBackupID(const std::string& id) override { d_->WithBackupID(id); }

 private:
  std::unique_ptr<cases::backup::dump::schema::Dumper> d_;
};

class Resolver final : public engine::Resolver {
 public:
  core::Result<std::string> CurrentAddress(const engine::TureenData& layout) const override {
    // A new resolver is made for every call, so nothing is remembered between lookups.
    return adapter::resolver::New().CurrentAddress(layout);
  }
};

// Parsing fills args_, retentionArgs_ and the two timeout texts through references. exec() then
// turns the texts into durations, has checkParams() judge the values and, inside ClusterWork,
// calls backup(), which drives the engine. The object must stay alive and in place while its
// parser node is in use, because both the options and the run callback point back into it.
class CommandBackup final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandBackup(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  core::Error exec(const core::Context& ctx);
  // Reads args_ and changes nothing; the first failing check decides the message.
  core::Error checkParams() const;
  // The command string is passed on to the engine's Exec; exec() gives "backup".
  core::Error backup(const core::Context& ctx, const std::string& command, const cluster::ClusterStorePtr& store);

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  entities::backup::TidekeepArgs args_;
  entities::backup::RetentionOptions retentionArgs_;
  // Kept as text while parsing and converted in exec(), which lets the command word its own error
  // for a bad duration.
  std::string timeoutText_ = "15m0s", retryTimeoutText_ = "5s";
};

CommandBackup::CommandBackup(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("backup", "create backup")), cfg_(settings->Config), log_(settings->Logger) {
  // getenv returns null when HOME is unset, and building a std::string from null is undefined,
  // hence the fallback below. The key path then becomes "/.ssh/id_rsa".
  const char* home = std::getenv("HOME");
  // Defaults have to be in place before the options are added: capture_default_str() records the
  // value a field holds at that moment, and the help shows it.
  args_.S3ConfigPath = DefaultS3ConfigPath();
  args_.StorageType = "remote";
  args_.BcpOpts.CompressAlgorithm = "none";
  args_.BcpOpts.CompressLevel = 1;
  args_.BcpOpts.Jobs = 1;
  args_.LockLifeTime = 1800;
  args_.RemotePort = "22";
  args_.RemoteUser = "postgres";
  args_.PrivateSSHKeyPath = std::string(home ? home : "") + "/.ssh/id_rsa";
  // hardware_concurrency() may return 0 when the number is unknown, which matches the option's own
  // meaning of no restriction.
  args_.MaxTasks = static_cast<int>(std::thread::hardware_concurrency());
  args_.Retry = 100;
  // Positional initialisation follows the field order of RetentionOptions, so reordering fields
  // there changes what these values set.
  retentionArgs_ = {-1, -1, false, false, false, -1};
  auto& c = *srcCommand_;
  c.add_option("--batch-size", args_.BatchSize, "copy WAL segments in batches of the specified size")->capture_default_str();
  c.add_option("--s3-config-path", args_.S3ConfigPath, "path to the S3 configuration file")->capture_default_str();
  c.add_option("--log-directory", args_.LogDirectory,
               "log directory for tidekeep logs, you must to specify it if storage-type is S3");
  c.add_option("--storage-type", args_.StorageType, "backup storage type, possible values: remote, mount, S3")
      ->capture_default_str();
  // No default is captured for the path, dump and mode options; checkParams() refuses them when
  // they are left empty.
  c.add_option("-B,--backup-path", args_.BackupPath, "path to the backup catalog");
  c.add_option("-E,--etcd-path", args_.EtcdDumpPath, "define path to the etcd dump");
  c.add_option("-b,--backup-mode", args_.BcpOpts.Backupmode, "backup mode, possible values: FULL, DELTA, PAGE, BLOCKWATCH");
  AddCompressionOptions(c, args_.BcpOpts);
  c.add_option("--lock-lifetime", args_.LockLifeTime,
               "check that  locks (shared or exclusive) have timestamp older than (now - lock_lifetime) seconds")
      ->capture_default_str();
  c.add_option("--remote-port", args_.RemotePort, "ssh remote port")->capture_default_str();
  c.add_option("--remote-user", args_.RemoteUser, "remote backup user")->capture_default_str();
  c.add_option("--ssh-key", args_.PrivateSSHKeyPath, "ssh private key for the remote commands execution")
      ->capture_default_str();
  c.add_option("-m,--maxtasks", args_.MaxTasks, "specifies max parallel tasks for performing backup, 0 means no restriction")
      ->capture_default_str();
  c.add_option("-t,--timeout", timeoutText_, "specifies max delay for some backup operations")->capture_default_str();
  c.add_option("-r,--retry", args_.Retry, "specifies max retries for some backup operations")->capture_default_str();
  c.add_option("--retry-timeout", retryTimeoutText_, "specifies max retry timeout for some backup operations")
      ->capture_default_str();
  c.add_flag("--skip-block-validation", args_.SkipBlockValidation,
             "disables block-level checksum verification to speed up the backup process");
  c.add_flag("--no-validate", args_.NoValidate,
             "skips automatic validation after the backup is taken. You can use this flag if you validate backups "
             "regularly and would like to save time when running backup operations.");
  // The value is also handed to ArchiveMode in backup(), the step that may restart servers.
  c.add_flag("-y,--yes", args_.Yes, "approve removing WAL archive in case arhive-push command process terminated with an error");
  c.add_flag("--clear-wal-on-push-failure", args_.ClearWalOnPushFailure,
             "clear the WAL archive of every shard without asking when pushing the backup's WAL fails");
  c.add_flag("--log-to-console", args_.LogToConsole, "print backup log to console");
  c.add_option("-e,--external-dirs", args_.ExternalDirs, "set list of external directories to backup");
  c.add_option("--retention-redundancy", retentionArgs_.RetentionRedundancy,
               "number of full backup copies to keep in the data directory")
      ->capture_default_str();
  c.add_option("--retention-window", retentionArgs_.RetentionWindow, "number of days of recoverability")
      ->capture_default_str();
  c.add_flag("--delete-wal", retentionArgs_.DeleteWal,
             "remove the WAL files that are no longer required for any of the backups");
  c.add_option("--wal-depth", retentionArgs_.WalDepth,
               "number of latest valid backups on every timeline that must retain the ability to perform PITR")
      ->capture_default_str();
  c.add_flag("--delete-expired", retentionArgs_.DeleteExpired, "delete backups expired according to current retention policy");
  c.add_flag("--merge-expired", retentionArgs_.MergeExpired, "merge backups expired according to current retention policy");
  // With this, arguments the parser does not recognise do not make parsing fail.
  c.allow_extras();
  docgen::AddCommandExample(&c, "Performing Backup and Recovery with tidekeep command", kExample);
  // Captures this, so whoever keeps the parser node must keep the CommandBackup as well.
  c.Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandBackup::checkParams() const {
  const auto& a = args_;
  if (auto err = CheckStorageType(a.StorageType)) return err;
  if (a.BackupPath.empty()) return core::New("invalid backup path");
  // An empty mode is caught here, an unknown one only further down with the same message. With "-b
  // full" and no -E the user therefore hears about the etcd dump path first.
  if (a.BcpOpts.Backupmode.empty()) return core::New("invalid backup mode");
  if (a.EtcdDumpPath.empty()) return core::New("invalid etcd dump path");
  // Only S3 storage needs a log directory; remote and mount pass without one.
  if (a.StorageType == "S3" && a.LogDirectory.empty()) return core::New("log directory not specified");
  // The default of 1800 passes, while 0 and negative values are refused.
  if (a.LockLifeTime <= 0) return core::New("invalid value of --lock-lifetime, it should be more than 0");
  const auto& m = a.BcpOpts.Backupmode;
  // The comparison is exact and case-sensitive: "DELTA" passes, "delta" does not.
  if (m != "FULL" && m != "DELTA" && m != "PAGE" && m != "BLOCKWATCH") return core::New("invalid backup mode");
  return CheckJobsCompression(a);
}

// Prepares and checks everything that needs no cluster before entering ClusterWork, so a bad flag
// fails without a store being involved. Each return goes through the span, which records the error
// and gives it back.
core::Error CommandBackup::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"command", ::vvz::cmd::CommandPath(srcCommand_.get())}});
  log_->Debugw("start backup", "backup-path", args_.BackupPath, "backup-mode", args_.BcpOpts.Backupmode,
               "storage-type", args_.StorageType);
  // Has to stay ahead of checkParams(), which ends with the compression check. Despite the
  // method's own name, exec:: still means the namespace, since lookup before :: ignores functions.
  entities::backup::LearnSupportedCompressions(sctx, *exec::NewFactory(), engine::TidekeepPath());
  auto timeout = core::Duration::Parse(timeoutText_);
  // Durations are parsed before the other checks, so "-t abc" is reported ahead of a missing
  // backup path. The {:?} format puts the offending text in quotes.
  if (!timeout) return span->SetError(core::Errorf("invalid argument {:?} for \"-t, --timeout\" flag", timeoutText_));
  auto retry = core::Duration::Parse(retryTimeoutText_);
  if (!retry) return span->SetError(core::Errorf("invalid argument {:?} for \"--retry-timeout\" flag", retryTimeoutText_));
  args_.Timeout = *timeout;
  args_.RetryTimeout = *retry;
  if (auto err = checkParams()) return span->SetError(err);
  return span->SetError(::vvz::cmd::ClusterWork(
      sctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& store) -> core::Error {
        auto groups = store->GetRepGroups(c);
        if (!groups) return groups.error();
        auto data = ClusterDataOf(c, *store);
        if (!data) return data.error();
        // The success line below appears only when backup() returns no error. A retention failure
        // therefore suppresses it, although the backup itself exists.
        if (auto err = backup(c, "backup", store)) return err;
        log_->Info("backup created successfully");
        return {};
      }));
}

// Runs the backup against an open store in numbered steps. Archiving is settled before the engine
// starts. Rollback belongs to a failed Exec alone, and the steps before it return their error
// directly. An empty result means that the backup, any requested retention and any removal of the
// archive command all succeeded.
core::Error CommandBackup::backup(const core::Context& ctx, const std::string& command,
                                  const cluster::ClusterStorePtr& store) {
  auto view = archcmd::StoreOf(store);
  // 1. Turning archive_mode on may restart servers.
  if (auto err = archcmd::ArchiveMode(ctx, *view, log_, args_.Yes)) {
    log_->Errorw("run check archive command", "error", err);
    return err;
  }
  // 2.
  std::shared_ptr<adapter::s3::ObjectStore> s3;
  // For remote and mount storage s3 stays null and is passed on as null to the dumpers, the engine
  // and the retention step, so these must accept a null store.
  if (args_.StorageType == "S3") {
    auto config = entities::backup::ReadS3Config(args_.S3ConfigPath);
    if (!config) return config.error();
    auto client = adapter::s3::Client::New(log_, *config);
    if (!client) return client.error();
    // Wraps the plain client so that objects get the names the repository uses; the S3 test reads
    // the repository through the same wrapper.
    s3 = RepositoryObjects(*client);
  }
  // 3. Archiving into this repository for the length of the backup.
  bool added = false;
  // Any error from Check counts as "not set" and leads to Add. A command that was already in place
  // leaves added false, and so it also survives the end of the backup.
  if (auto err = archcmd::Check(ctx, *view, log_, args_.BackupPath)) {
    log_->Debugf("archive command not found: {}", err);
    log_->Info("setting archive command before backup");
    if (auto e = archcmd::Add(ctx, *view, log_, args_, HostAddress(), "")) return e;
    // Set only after Add succeeded; it marks the archive command as this run's own, to be removed
    // in step 9.
    added = true;
  }
  // 4. The collaborators.
  auto fs = adapter::os::NewManager();
  // The reader gets the S3 configuration only for S3 storage and an empty path otherwise, even
  // though S3ConfigPath always has a default.
  auto reader = engine::NewShowReader(exec::NewFactory(), args_.StorageType == "S3" ? args_.S3ConfigPath : "", log_);
  if (!reader) return reader.error();
  auto schema = cases::backup::dump::schema::NewDumper(args_.BackupPath,
                                                       cases::backup::dump::schema::ClusterStoreOf(store),
                                                       exec::NewFactory(), fs);
  if (!schema) return schema.error();
  (*schema)->WithLogger(log_).WithS3Client(cases::backup::dump::schema::S3ClientOf(s3));
  auto etcd = cases::backup::dump::etcd::NewDumper(cases::backup::dump::etcd::StorageOf(store->GetStore()), log_,
                                                   store->GetClusterName());
  if (!etcd) return etcd.error();
  (*etcd)->WithFileManager(fs).WithS3Client(cases::backup::dump::etcd::S3ClientOf(s3));
  auto setConfig = cases::backup::tidekeep::setconfig::NewCase(
      args_.BackupPath, cases::backup::tidekeep::setconfig::StoreOf(store), exec::NewFactory());
  if (!setConfig) return core::Errorw(setConfig.error(), "failed to create backup, {}", setConfig.error());
  // Shared ownership lets the updater below be copied into the engine while every copy keeps the
  // same case alive.
  std::shared_ptr<cases::backup::tidekeep::setconfig::Case> sc = std::move(*setConfig);
  sc->log = log_;
  // 0 means no restriction for the engine's arguments; here it leaves the case's own maxTasks as
  // it was.
  if (args_.MaxTasks > 0) sc->maxTasks = args_.MaxTasks;
  if (args_.StorageType == "S3") sc->s3ConfigPath = args_.S3ConfigPath;
  // 5. Each group's data directory recorded in its instance.
  auto updater = [sc](const core::Context& c, const std::string& shard, const std::string& pgdata) {
    auto [uctx, span] = tracing::Start(c);
    tracing::SpanEnd end(span);
    // One case object serves all groups, so the shard is replaced and args emptied before each
    // run. Without the reset, a setting from the previous group could carry over.
    sc->shard = shard;
    sc->args = {};
    sc->args.PGData = pgdata;
    return span->SetError(sc->Exec(uctx));
  };
  // 6.
  auto b = engine::NewBackup(std::make_shared<EngineCluster>(store),
                             std::make_shared<StoreDumper>(std::move(*etcd)),
                             std::make_shared<SchemaDumper>(std::move(*schema)), std::make_shared<Resolver>(), fs,
                             *reader);
  // By now the etcd and schema dumpers have been moved into their adapters, and the local
  // variables must not be used again.
  if (!b) return b.error();
  (*b)->WithS3Client(s3).WithLogger(log_).WithArgs(args_).WithConfigUpdater(updater);
  // 7.
  if (auto err = (*b)->Exec(ctx, command)) {
    (void)(*b)->Rollback(ctx);
    // The result of Rollback is dropped so that the caller sees why the backup failed, not how the
    // cleanup went. A test looks for this wording in the tool's output.
    return core::Errorw(err, "failed to create backup, {}", err);
  }
  // 8. The backup just taken stays when the retention fails, and the
  // archiving set up for it is taken back all the same.
  core::Error retained;
  // When no retention was asked for, retained stays empty and the function ends in success.
  if (cases::backup::tidekeep::retention::Requested(retentionArgs_)) {
    retained = cases::backup::tidekeep::retention::Apply(ctx, args_, retentionArgs_, s3, log_);
  }
  // 9.
  if (added) {
    log_->Info("removing archive command after backup");
    if (auto err = archcmd::Remove(ctx, *view, log_, "")) return err;
  }
  // A retention error is held back until here so that it cannot skip step 9; the command then
  // fails although the new backup stays.
  return retained;
}

}  // namespace

// CommandBackup lives in the unnamed namespace, so other files can create it only through this
// function and see it only as a CommandObject.
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandBackup(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandBackup>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
