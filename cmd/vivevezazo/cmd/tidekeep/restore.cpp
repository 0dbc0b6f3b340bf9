// "tidekeep restore": a cluster from a backup of the backup utility, whole
// (optionally up to the syncpoint closest to a time), its metadata only or
// its schema only.
#include <cstdlib>

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/init_cluster.h"
#include "cmd/vivevezazo/cmd/nodes/views.h"
#include "cmd/vivevezazo/cmd/tidekeep/common.h"
#include "cmd/vivevezazo/cmd/tidekeep/restore_time.h"
#include "cmd/vivevezazo/cmd/tidekeep/tidekeep.h"
#include "internal/adapter/os/account.h"
#include "internal/adapter/os/manager.h"
#include "internal/adapter/resolver/resolver.h"
#include "internal/adapter/s3/client.h"
#include "internal/cases/backup/dump/etcd/dumper.h"
#include "internal/cases/backup/dump/schema/dumper.h"
#include "internal/cases/backup/engine/engine.h"
#include "internal/cases/backup/restore/restore.h"
#include "internal/cases/backup/strategy/strategy.h"
#include "internal/cases/backup/tidekeep/validate/validate.h"
#include "internal/cases/backup/walsearch/pgwaldump.h"
#include "internal/cases/cluster/start/cluster_store.h"
#include "internal/cases/cluster/start/start.h"
#include "internal/cases/cluster/stop/stop.h"
#include "internal/cases/config/revisions/store_view.h"
#include "internal/cluster/topology/topology.h"
#include "internal/docgen/docgen.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

namespace {

namespace restore = cases::backup::restore;
namespace strategy = cases::backup::strategy;
namespace validate = cases::backup::tidekeep::validate;

// Fixed settings for the schema dumper and the WAL reader: user postgres, port 22, five seconds.
// The --remote-user, --remote-port and --ssh-key options do not reach this factory; buildStrategy
// makes a separate one for those.
exec::CommandFactoryPtr LocalFactory() {
  auto f = exec::NewFactory();
  f->WithUser("postgres").WithPort(22).WithTimeout(core::Second * 5);
  return f;
}

// Fits the dump case to the interface the restore engine expects by forwarding both calls. The
// dumper is shared with work, which sets its S3 client and logger through its own pointer, so
// those settings are visible here too.
class SchemaDumper final : public restore::SchemaDumper {
 public:
  explicit SchemaDumper(std::shared_ptr<cases::backup::dump::schema::Dumper> d) : d_(std::move(d)) {}
  core::Error RestoreFromDump(const core::Context& ctx, const entities::backup::DumpInfo& group) override {
    return d_->RestoreFromDump(ctx, group);
  }
  void WithBackupID(const std::string& id) override { d_->WithBackupID(id); }

 private:
  std::shared_ptr<cases::backup::dump::schema::Dumper> d_;
};

// Holds no state: a resolver is made for each call, so nothing is remembered between two lookups
// of the address.
class Resolver final : public restore::Resolver {
 public:
  core::Result<std::string> CurrentAddress(const entities::cluster::TureenData& layout) const override {
    return adapter::resolver::New().CurrentAddress(layout);
  }
};

// A fresh collection each time: the restore renumbers the groups.
class Collector final : public restore::TopologyCollector {
 public:
  explicit Collector(cluster::ClusterStorePtr store) : store_(std::move(store)) {}
  // The second half of the pair carries the errors. When the collector itself cannot be made, the
  // list is empty and that one error is returned, so a caller has to look at the errors before it
  // trusts an empty topology.
  std::pair<std::vector<dto::rezaradi::ClusterTopology>, std::vector<core::Error>> CollectTopologyData(
      const core::Context& ctx) override {
    auto c = cluster::topology::NewCollector(ctx, logger::silent::New(), cluster::topology::StoreView(store_));
    if (!c) return {{}, {c.error()}};
    return c->CollectTopologyData(ctx);
  }

 private:
  cluster::ClusterStorePtr store_;
};

// Owns the stop case by value and lets the engine trigger it. The engine decides when the cluster
// stops on the full path, whereas restoreMetadata builds and runs its own stop case.
class Stop final : public restore::StopCase {
 public:
  explicit Stop(cases::clusterstop::Case c) : c_(std::move(c)) {}
  core::Error Exec(const core::Context& ctx) override { return c_.Exec(ctx); }

 private:
  cases::clusterstop::Case c_;
};

// Parses the options, then runs exec, checkParams and work in that order. work prepares the
// dumpers, the strategy and the engine, and choosePath picks one of three ends: metadata only,
// schema only or the whole cluster. The option values live in the members, since the parser writes
// straight into them, and the later steps read them from there.
class CommandRestore final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandRestore(::vvz::cmd::CommonSettings* s);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  core::Error exec(const core::Context& ctx);
  core::Error checkParams() const;
  core::Error work(const core::Context& ctx, const cluster::ClusterStorePtr& store);
  // The last parameter is an output: it stays empty unless --recovery-target-time was given, and
  // choosePath words its question by it.
  core::Result<strategy::TidekeepStrategyPtr> buildStrategy(const core::Context& ctx,
                                                            const cluster::ClusterStorePtr& store,
                                                            const std::shared_ptr<cases::backup::dump::etcd::Dumper>& etcd,
                                                            const adapter::s3::ObjectStorePtr& s3,
                                                            strategy::SyncPoint& found);
  core::Error choosePath(const core::Context& ctx, const cluster::ClusterStorePtr& store, restore::Restore& engine,
                         const strategy::SyncPoint& found, const strategy::TidekeepStrategyPtr& strategy);
  core::Error restoreMetadata(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                              restore::Restore& engine);
  core::Error fullRestore(const core::Context& ctx, const cluster::ClusterStorePtr& store, restore::Restore& engine,
                          const strategy::TidekeepStrategyPtr& strategy);
  core::Error validate(const core::Context& ctx, const cluster::ClusterStorePtr& store);
  core::Error reinit(const core::Context& ctx, const cluster::ClusterStorePtr& store);
  // Asks unless --yes; false when the answer is no.
  core::Result<bool> confirm(const std::string& question) const;

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // A bare pointer into the common settings, which have to outlive this command.
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  // Filled by the parser and handed to the strategy, the engine and the validation. fullRestore
  // changes a copy of it, never the member itself.
  entities::backup::TidekeepArgs args_;
  // Empty means no point-in-time search: buildStrategy then returns before it looks for a
  // syncpoint.
  std::string recoveryTargetTime_;
  int walLimit_ = 0;
  std::shared_ptr<const entities::cluster::ParamProvider> paramStore_;
  adapter::s3::ObjectStorePtr s3_;  // the repository's objects with the storage type S3
  // If both metadataOnly_ and schemaOnly_ are set, the metadata path wins, because choosePath
  // tests it first.
  bool metadataOnly_ = false, schemaOnly_ = false, yes_ = false, dataValidate_ = false, reinitBeforeRestore_ = false;
};

CommandRestore::CommandRestore(::vvz::cmd::CommonSettings* s)
    : srcCommand_(::vvz::cmd::NewCommand("restore", "restore from a backup")),
      cfg_(s->Config),
      log_(s->Logger),
      paramStore_(s->ParamStore) {
  // getenv gives null when HOME is unset, and a std::string must not be built from null. The
  // default key path is then /.ssh/id_rsa.
  const char* home = std::getenv("HOME");
  // The defaults have to be in place before the options are added, because capture_default_str
  // copies the current value into the help text at the moment it is called.
  args_.StorageType = "remote";
  args_.RecoveryMode = "none";
  args_.RemotePort = "22";
  args_.RemoteUser = "postgres";
  args_.PrivateSSHKeyPath = std::string(home ? home : "") + "/.ssh/id_rsa";
  args_.BcpOpts.Jobs = 1;
  args_.S3ConfigPath = DefaultS3ConfigPath();
  auto& c = *srcCommand_;
  c.add_option("--wal-limit", walLimit_,
               "number of wal segments in which the closest synchronization points will be searched in the case of "
               "PITR")
      ->capture_default_str();
  c.add_option("--storage-type", args_.StorageType, "backup storage type, possible values: remote, mount, S3")
      ->capture_default_str();
  c.add_option("-B,--backup-path", args_.BackupPath, "path to the backup catalog");
  c.add_option("-i,--backup-id", args_.BackupID, "the unique identifier of the backup");
  c.add_option("-I,--recovery-mode", args_.RecoveryMode, "specifies incremental recovery mode 'none','checksums','lsn'")
      ->capture_default_str();
  c.add_flag("--metadata-only", metadataOnly_, "do not perform database recovery, only restore etcd data");
  c.add_option("--remote-port", args_.RemotePort, "ssh remote port")->capture_default_str();
  c.add_option("--remote-user", args_.RemoteUser, "remote backup user")->capture_default_str();
  c.add_option("--ssh-key", args_.PrivateSSHKeyPath, "ssh private key for the remote commands execution")
      ->capture_default_str();
  c.add_option("-j,--jobs", args_.BcpOpts.Jobs, "define amount of parallel pg_tidekeep jobs")->capture_default_str();
  c.add_option("--shard", args_.ShardName, "replication group to recovery");
  c.add_flag("-y,--yes", yes_, "approve operation");
  c.add_flag("--schema-only", schemaOnly_, "restore only schema from specified backup");
  c.add_option("--recovery-target-time", recoveryTargetTime_,
               "restore the cluster state at the exact time. Find the closest syncpoint for specified time. Example: "
               "'2024-01-31 13:45:00' in UTC.");
  c.add_flag("--skip-block-validation", args_.SkipBlockValidation,
             "disables block-level checksum verification to speed up validation. During automatic validation before "
             "the restore only file-level checksums will be verified.");
  c.add_flag("--no-validate", args_.NoValidate,
             "skips backup validation. You can use this flag if you validate backups regularly and would like to save "
             "time when running restore operations.");
  c.add_flag("--data-validate", dataValidate_, "run tidekeep validate before restore");
  c.add_option("--s3-config-path", args_.S3ConfigPath, "path to the S3 configuration file")->capture_default_str();
  c.add_option("--log-directory", args_.LogDirectory,
               "log directory for tidekeep logs, you must to specify it if storage-type is S3");
  // The delimiter splits one argument into several mappings: -T /a=/b,/c=/d gives the two entries
  // /a=/b and /c=/d. A directory name with a comma in it would be cut in the same way.
  c.add_option("-T,--tablespace-mapping", args_.TablespaceMapping,
               "relocate the tablespace from directory OLDDIR to NEWDIR (e.g -T OLDDIR=NEWDIR)")
      ->delimiter(',');
  c.add_option("-e,--external-mapping", args_.ExternalMapping,
               "relocate the external directory from OLDDIR to NEWDIR (e.g -e OLDDIR=NEWDIR)")
      ->delimiter(',');
  c.add_flag("-s,--skip-external-dirs", args_.SkipExternalDirs, "do not restore all external directories");
  c.add_flag("--reinit-before-restore", reinitBeforeRestore_, "reinit cluster before restore");
  docgen::SetFlagValueName(&c, "backup-path", "directory");
  // Arguments that match no option do not fail the parse.
  c.allow_extras();
  // The callback keeps a bare this, so the object must stay alive and in place for as long as the
  // command can be run.
  c.Run([this](const core::Context& ctx) { return exec(ctx); });
}

// The first broken rule decides the message, and restore_command_test.cpp relies on that order.
// With neither -B nor -i the answer is "invalid backup path"; with -B /b alone it is "invalid
// backup id". The storage type comes first, so the later comparison with "S3" sees an accepted
// spelling.
core::Error CommandRestore::checkParams() const {
  if (auto err = CheckStorageType(args_.StorageType)) return err;
  if (args_.BackupPath.empty()) return core::New("invalid backup path");
  if (args_.BackupID.empty()) return core::New("invalid backup id");
  if (args_.StorageType == "S3" && args_.LogDirectory.empty()) return core::New("log directory not specified");
  // Zero and negative counts are refused: -j 0 ends with "invalid number of pg_tidekeep jobs: 0".
  if (args_.BcpOpts.Jobs < 1) return core::Errorf("invalid number of pg_tidekeep jobs: {}", args_.BcpOpts.Jobs);
  return {};
}

core::Error CommandRestore::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"command", ::vvz::cmd::CommandPath(srcCommand_.get())}});
  // Logged before the checks, so a rejected run still shows its options at debug level.
  log_->Debugw("starting restore", "backup-path", args_.BackupPath, "backup-id", args_.BackupID, "storage-type",
               args_.StorageType, "shard", args_.ShardName, "recovery-target-time", recoveryTargetTime_);
  // Runs ahead of ClusterWork so that bad options are reported without a connection to the store.
  if (auto err = checkParams()) return span->SetError(err);
  return span->SetError(::vvz::cmd::ClusterWork(
      sctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& store) { return work(c, store); }));
}

// There are three outcomes: an error from the prompt, a no and a yes. A Result that holds false
// still tests as a success, so callers have to check the Result first and then its value. The
// refusal is logged here and callers need not log it again.
core::Result<bool> CommandRestore::confirm(const std::string& question) const {
  if (yes_) return true;
  auto answer = terminal::PromtYesNo(question);
  if (!answer) return answer;
  if (!*answer) log_->Info("operation canceled");
  return answer;
}

// The order matters: a requested reinit comes first, so whatever is built below reads the cluster
// as the reinit left it. The dumpers get their S3 client before the strategy and the engine
// receive them, and choosePath comes last because it is the step that asks and then restores.
core::Error CommandRestore::work(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
  // 1.
  if (reinitBeforeRestore_) {
    if (auto err = reinit(ctx, store)) return core::Errorw(err, "reinit cluster failed: {}", err);
  }
  // 2-3.
  auto fs = adapter::os::NewManager();
  auto schema = cases::backup::dump::schema::NewDumper(
      args_.BackupPath, cases::backup::dump::schema::ClusterStoreOf(store), LocalFactory(), fs);
  if (!schema) return schema.error();
  // Moved into a shared pointer because two holders need it: this function, which goes on
  // configuring it, and the adapter given to the engine.
  std::shared_ptr<cases::backup::dump::schema::Dumper> schemaDumper = std::move(*schema);
  auto etcd = cases::backup::dump::etcd::NewDumper(cases::backup::dump::etcd::StorageOf(store->GetStore()), log_,
                                                   store->GetClusterName());
  if (!etcd) return etcd.error();
  std::shared_ptr<cases::backup::dump::etcd::Dumper> etcdDumper = std::move(*etcd);
  // The ignored key and the fixer are set before buildStrategy, which hands this same dumper to
  // the strategy.
  etcdDumper->AddIgnoredKeys({"metalock"}).WithFixers({restore::DBInitModeFixer}).WithFileManager(fs);
  // 4.
  auto host = fs->Hostname();
  if (!host) return host.error();
  auto account = adapter::os::CurrentAccount();
  if (!account) return account.error();
  auto revisions = cases::config::revisions::NewCase(cases::config::revisions::ViewOf(store));
  if (!revisions) return revisions.error();
  (*revisions)->WithLogger(log_).WithHostname(*host).WithUser(account->Name);
  // 5.
  adapter::s3::ObjectStorePtr s3;
  // For the other storage types s3 stays null, the configuration file is not read, and
  // buildStrategy and validate skip their S3 setup.
  if (args_.StorageType == "S3") {
    auto config = entities::backup::ReadS3Config(args_.S3ConfigPath);
    if (!config) return config.error();
    auto client = adapter::s3::Client::New(log_, *config);
    if (!client) return client.error();
    s3 = *client;
    // Kept in the member as well, because validate runs much later and takes no client as a
    // parameter.
    s3_ = s3;
    schemaDumper->WithS3Client(cases::backup::dump::schema::S3ClientOf(s3));
    etcdDumper->WithS3Client(cases::backup::dump::etcd::S3ClientOf(s3));
  }
  // 6.
  strategy::SyncPoint found;
  auto tidekeep = buildStrategy(ctx, store, etcdDumper, s3, found);
  if (!tidekeep) return tidekeep.error();
  // 7-8.
  auto daemons = nodes::NewDaemonClient(store, logger::silent::New());
  auto stop = std::make_shared<Stop>(cases::clusterstop::NewCase(cases::clusterstop::NewClusterView(store), daemons));
  schemaDumper->WithLogger(log_);
  auto engine = restore::NewRestore(
      restore::ClusterOf(store), std::make_shared<SchemaDumper>(schemaDumper), std::make_shared<Resolver>(),
      *revisions, paramStore_, std::make_shared<Collector>(store),
      {restore::WithBackupStrategy(*tidekeep), restore::WithLogger(log_), restore::WithArgs(args_),
       restore::WithStopCase(stop)});
  if (!engine) return engine.error();
  // 9.
  return choosePath(ctx, store, **engine, found, *tidekeep);
}

// Sets up the strategy step by step and returns it, with a syncpoint attached if a target time was
// given. It runs before the path is chosen, so a bad port, a key that cannot be loaded or a failed
// syncpoint search also ends a metadata-only or schema-only run.
core::Result<strategy::TidekeepStrategyPtr> CommandRestore::buildStrategy(
    const core::Context& ctx, const cluster::ClusterStorePtr& store,
    const std::shared_ptr<cases::backup::dump::etcd::Dumper>& etcd, const adapter::s3::ObjectStorePtr& s3,
    strategy::SyncPoint& found) {
  auto reader = cases::backup::walsearch::pgwaldump::NewCommand(LocalFactory());
  if (!reader) return core::Fail(reader.error());
  auto made = strategy::NewTidekeepStrategy(strategy::ClusterOf(store), strategy::ETCDDumperOf(etcd));
  if (!made) return made;
  // A reference to the object that made owns, so returning made returns the strategy with
  // everything set through s.
  auto& s = **made;
  s.WithArgs(args_).WithLogger(log_).WithWalReader(*reader);
  if (s3) s.WithS3Client(strategy::S3ClientOf(s3));
  int port = 0;
  // Parsed for any storage type, so a malformed --remote-port ends the run with mount and S3 too.
  if (auto parsed = ParsePort(args_.RemotePort); !parsed) {
    log_->Errorw("value of remote port is incorrect", "error", parsed.error());
    return core::Fail(parsed.error());
  } else {
    port = *parsed;
  }
  auto factory = exec::NewFactory();
  // The restore has no retry time-out of its own: a zero one made every
  // SSH connection of the checks time out at once.
  factory->WithUser(args_.RemoteUser).WithPort(port).WithTimeout(core::Second * 5);
  if (auto err = factory->WithPrivateKey(args_.PrivateSSHKeyPath)) {
    log_->Errorw("failed to create cmd factory", "error", err);
    return core::Fail(err);
  }
  s.WithCommandFactory(factory);
  // found is left empty here, which later selects the plain question without a recovery point.
  if (recoveryTargetTime_.empty()) return made;
  auto data = ClusterDataOf(ctx, *store);
  if (!data) return core::Fail(data.error());
  // Only a warning: the search still goes ahead with the syncpoints it can find.
  if (!data->Spec.MarloSpec.SyncpointMonitorEnabled) {
    log_->Warn("option syncPointMonitorEnabled was set to false, does not guarantee stable PITR work");
  }
  // The time is taken as UTC, as the option's help says, so an operator has to convert local time:
  // 14:45 at UTC+1 is entered as 13:45:00.
  auto target = ParseRecoveryTargetTime(recoveryTargetTime_);
  if (!target) return core::Fail(target.error());
  log_->Infof("searching closest syncpoint to {}", FormatUTC(*target));
  auto sp = s.GetClosestSyncPoint(ctx, *target, walLimit_);
  if (!sp) return core::Fail(sp.error());
  // The same point goes to the caller and to the strategy, so the time shown in the question is
  // the one the strategy was given.
  found = *sp;
  s.WithSyncPoint(found);
  return made;
}

// Takes one of three paths, each with its own question. A no returns success with nothing
// restored, so the exit status does not tell a refusal from a completed run; the log does.
core::Error CommandRestore::choosePath(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                       restore::Restore& engine, const strategy::SyncPoint& found,
                                       const strategy::TidekeepStrategyPtr& tidekeep) {
  if (metadataOnly_) {
    std::string question = "Are you sure you want to continue the process of restoring metadata from backup?";
    // The name in the dump only serves to word the question, so with --yes it is not read at all,
    // and a differing name then goes unmentioned.
    if (!yes_) {
      auto dumped = engine.DumpClusterName(ctx);
      if (!dumped) return dumped.error();
      // With the current cluster c1 and a dump of c2 the question names both and says that c1 will
      // be kept. With equal names the short question stands.
      if (*dumped != store->GetClusterName()) {
        question = fmt::format(
            "Current cluster name and dump cluster name are different, current: {}, dump: {}. Are you sure you want "
            "to continue the process of restoring metadata from backup? The current cluster name will be used.",
            store->GetClusterName(), *dumped);
      }
    }
    auto yes = confirm(question);
    if (!yes) return yes.error();
    if (!*yes) return {};
    if (auto err = restoreMetadata(ctx, store, engine)) return core::Errorw(err, "restore metadata: {}", err);
    log_->Info("metadata recovery completed successfully");
    return {};
  }
  if (schemaOnly_) {
    auto yes = confirm("Are you sure you want to continue the process of restoring schema from backup?");
    if (!yes) return yes.error();
    if (!*yes) return {};
    if (auto err = engine.RestoreSchema(ctx)) return core::Errorw(err, "restore schema {}", err);
    log_->Info("schema recovery completed successfully");
    return {};
  }
  std::string question = "Are you sure you want to continue the process of restoring from backup?";
  // A point is present only after a search by target time. The question then shows the point
  // actually found, which can differ from the time asked for.
  if (!found.Empty()) {
    question = fmt::format(
        "The closest consistent recovery point is {} with timestamp {}. Are you sure you want to continue the "
        "process of restoring from backup?",
        found.CSN, FormatUTC(found.Time, true));
  }
  auto yes = confirm(question);
  if (!yes) return yes.error();
  if (!*yes) return {};
  if (auto err = fullRestore(ctx, store, engine, tidekeep)) return core::Errorw(err, "restore from backup {}", err);
  log_->Info("recovery completed successfully");
  return {};
}

// Stops the cluster, restores the metadata and starts it again. If the stop fails, nothing is
// restored and no start is tried.
core::Error CommandRestore::restoreMetadata(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                            restore::Restore& engine) {
  auto daemons = nodes::NewDaemonClient(store, log_);
  auto stop = cases::clusterstop::NewCase(cases::clusterstop::NewClusterView(store), daemons);
  stop.WithLogger(log_);
  if (auto err = stop.Exec(ctx)) {
    log_->Errorw("stop cluster", "error", err);
    return err;
  }
  // The error is held back rather than returned at once, so that the start below also runs after a
  // failed restore and the cluster is not left stopped.
  auto err = engine.RestoreClusterMetaData(ctx);
  auto start = cases::clusterstart::NewCase(cases::clusterstart::NewClusterView(store), daemons);
  start.WithLogger(log_);
  // A failed start is logged but not returned: the caller learns the result of the restore alone,
  // so "completed successfully" can follow a start error in the log.
  if (auto e = start.Exec(ctx)) log_->Errorw("start cluster", "error", e);
  return err;
}

core::Error CommandRestore::fullRestore(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                        restore::Restore& engine, const strategy::TidekeepStrategyPtr& tidekeep) {
  auto groups = store->GetRepGroups(ctx);
  if (!groups) return groups.error();
  auto data = store->GetClusterData(ctx);
  if (!data) {
    // A store without cluster data gets a plain message of its own; other read errors are passed
    // on with their cause.
    if (core::Is(data.error(), ::vvz::cluster::ErrNoData)) return core::New("The database cluster is not initialized");
    return core::Errorw(data.error(), "failed to get cluster data {}", data.error());
  }
  if (dataValidate_) {
    log_->Info("start backup repo validation before restoring");
    // Comes before engine.Exec, so a backup that fails validation ends the run while the engine
    // has not yet begun the restore.
    if (auto err = validate(ctx, store)) return err;
    log_->Info("validation complete");
    log_->Info("proceed with cluster restore");
    // Validated once: the groups' restores need not validate again.
    auto args = args_;
    args.NoValidate = true;
    args.SkipBlockValidation = true;
    // This strategy was already handed to the engine in work, so the new arguments have to be set
    // before Exec.
    tidekeep->WithArgs(args);
  }
  // On failure the function returns here and the archive command is left as it is.
  if (auto err = engine.Exec(ctx)) return err;
  log_->Info("removing archive command");
  return cases::backup::tidekeep::archcmd::Remove(ctx, *cases::backup::tidekeep::archcmd::StoreOf(store), log_, "");
}

core::Error CommandRestore::validate(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
  auto factory = exec::NewFactory();
  factory->WithUser(args_.RemoteUser).WithPort(22).WithTimeout(core::Second * 5);
  if (args_.StorageType != "remote") {
    auto port = ParsePort(args_.RemotePort);
    if (!port || *port < 1) return core::Errorf("invalid remote port value: {}", args_.RemotePort);
    factory->WithPort(*port);
    if (auto err = factory->WithPrivateKey(args_.PrivateSSHKeyPath)) {
      return core::Errorw(err, "load private key {} error: {}", args_.PrivateSSHKeyPath, err);
    }
  }
  // Every group's copy at once, on the host of its current primary.
  auto check = validate::New(validate::StoreOf(store), &args_, factory, adapter::os::NewManager());
  if (!check) return check.error();
  (*check)->WithSkipBlockValidation(args_.SkipBlockValidation).WithLogger(log_);
  // s3_ is set in work for the storage type S3 and is null otherwise.
  if (s3_) (*check)->WithS3Client(s3_);
  return (*check)->Exec(ctx);
}

// Rebuilds the cluster from its own stored settings: the specification is assembled from the
// current data and layout, encoded as JSON and passed to InitCluster. Both reads have to succeed
// first, since they are the source of the new specification.
core::Error CommandRestore::reinit(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
  auto yes = confirm("Are you sure you want to reinitialize the cluster?");
  if (!yes) return yes.error();
  // An error here, where choosePath returns success on a no: work would take success as a finished
  // reinit and carry on with the restore.
  if (!*yes) return core::New("operation canceled");
  log_->Info("start reinit cluster");
  auto data = store->GetClusterData(ctx);
  if (!data) return data.error();
  auto layout = store->GetTureenData(ctx);
  if (!layout) return layout.error();
  // Ports, data directory, replication factor and topology come from the layout; users, HTTP,
  // shard and FDW settings come from the cluster data. A setting not copied here is missing from
  // the text given to InitCluster.
  entities::cluster::ClusterSpecNew spec;
  spec.ConfigVersion = entities::cluster::ConfigVersion1;
  spec.Repfactor = layout->Spec.Repfactor;
  spec.DataDir = layout->Spec.DataDir;
  spec.PGsInitialPort = layout->Spec.PGsInitialPort;
  spec.LumoInitialPort = layout->Spec.LumoInitialPort;
  spec.VelhaInitialPort = layout->Spec.VelhaInitialPort;
  spec.Users = data->Spec.Users;
  spec.HTTP = data->Spec.HTTP;
  spec.ShardSpec = data->Spec.MarloSpec;
  spec.FDWOptions = data->Spec.FDWOptions;
  spec.Topology = layout->MakeTopology();
  auto text = json::TryEncode(spec);
  if (!text) {
    log_->Errorw("marshal korvane spec error", "error", text.error());
    return core::Errorw(text.error(), "marshal korvane spec error: {}", text.error());
  }
  // The default holds if the history cannot be read. That failure is only a warning, since the
  // history supplies nothing but this limit.
  int limit = cases::config::revisions::kDefaultHistoryLimit;
  if (auto history = store->GetConfigHistory(ctx)) {
    limit = history->Limit;
  } else {
    log_->Warnw("get config history error", "error", history.error());
  }
  return InitCluster(ctx, store, log_, paramStore_, *text, limit);
}

}  // namespace

// The settings are kept by pointer, so the caller must keep them alive for as long as the returned
// command.
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandRestore(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandRestore>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
