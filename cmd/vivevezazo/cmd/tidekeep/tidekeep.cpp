/*
 * Builds the tidekeep command tree and carries out two of its branches: the archive command of the
 * replication groups and the utility's settings. A leaf command binds its flags to its own members
 * in the constructor, so parsing the command line fills those members. RunInFrame then gets two
 * callbacks, one that judges the flag values without a store and one that takes the cluster store
 * and hands the work to a case under cases::backup. Both capture this, so a command object has to
 * live for as long as its command can run, which is why parents hold shared pointers to their
 * children.
 */
#include "cmd/vivevezazo/cmd/tidekeep/tidekeep.h"

#include <thread>

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/tidekeep/common.h"
#include "internal/cases/backup/engine/engine.h"
#include "internal/cases/backup/tidekeep/setconfig/setconfig.h"
#include "internal/docgen/docgen.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

namespace {

namespace archcmd = cases::backup::tidekeep::archcmd;

// Sets up the archive command for the groups. The flags land in args_, which goes to archcmd::Add
// as a whole, while the shard name travels separately and stays empty when --shard is not given.
class CommandAdd final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandAdd(::vvz::cmd::CommonSettings* s)
      : srcCommand_(::vvz::cmd::NewCommand("add", "add archive command to replication group")), log_(s->Logger) {
    // Defaults have to be assigned before the options are added, because capture_default_str
    // copies the member's value at that moment for the help text. The 1800 seconds are 30 minutes.
    args_.ArchiveCommandTimeout = 1800;
    args_.RemotePort = "22";
    args_.RemoteUser = "postgres";
    args_.StorageType = "remote";
    args_.S3ConfigPath = DefaultS3ConfigPath();
    args_.BcpOpts.CompressAlgorithm = "none";
    args_.BcpOpts.CompressLevel = 1;
    args_.BcpOpts.Jobs = 1;
    auto& c = *srcCommand_;
    c.add_option("-B,--backup-path", args_.BackupPath, "path to the backup catalog");
    c.add_option("--archive-timeout", args_.ArchiveCommandTimeout, "in seconds, value of archive_timeout setting")
        ->capture_default_str();
    c.add_option("--remote-port", args_.RemotePort, "ssh remote port")->capture_default_str();
    c.add_option("--remote-user", args_.RemoteUser, "remote backup user")->capture_default_str();
    c.add_option("--storage-type", args_.StorageType, "backup storage type, possible values: remote, mount, S3")
        ->capture_default_str();
    c.add_option("--s3-config-path", args_.S3ConfigPath, "path to the S3 configuration file")->capture_default_str();
    AddCompressionOptions(c, args_.BcpOpts);
    // No default is assigned above for the batch size, so the help shows the value args_ already
    // holds.
    c.add_option("--batch-size", args_.BatchSize, "copy WAL segments in batches of the specified size")
        ->capture_default_str();
    c.add_option("-s,--shard", shard_, "name of the shard to add the archive command to");
    c.add_flag("-y,--yes", args_.Yes, "approve all queries");
    RunInFrame(
        c, s->Config, log_,
        [this](const core::Context& ctx) {
          // Nothing this call gives back is looked at here, so refusals come from the checks below
          // it. They run in order and the first error is the one reported.
          entities::backup::LearnSupportedCompressions(ctx, *exec::NewFactory(),
                                                       cases::backup::engine::TidekeepPath());
          if (auto err = CheckStorageType(args_.StorageType)) return err;
          if (args_.BackupPath.empty()) return core::New("invalid backup path");
          return CheckJobsCompression(args_);
        },
        [this](const core::Context& ctx, const cluster::ClusterStorePtr& store) { return work(ctx, store); });
  }
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  // The order matters: ArchiveMode comes first and its error ends the command, then the groups and
  // the cluster data are read, and archcmd::Add runs only when all of that succeeded. An empty
  // core::Error means success.
  core::Error work(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
    auto view = archcmd::StoreOf(store);
    if (auto err = archcmd::ArchiveMode(ctx, *view, log_, args_.Yes)) {
      log_->Errorw("run check archive command", "error", err);
      return err;
    }
    auto groups = store->GetRepGroups(ctx);
    if (!groups) return groups.error();
    auto data = ClusterDataOf(ctx, *store);
    if (!data) return data.error();
    // The parsed configuration is dropped, since the read serves only to stop on a bad file before
    // Add is called; Add gets the path through args_. The comparison is exact, so "s3" would not
    // enter this branch.
    if (args_.StorageType == "S3") {
      if (auto config = entities::backup::ReadS3Config(args_.S3ConfigPath); !config) return config.error();
    }
    if (auto err = archcmd::Add(ctx, *view, log_, args_, HostAddress(), shard_)) {
      log_->Errorw("add archive command failed", "error", err);
      return err;
    }
    return {};
  }

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  logger::LoggerPtr log_;
  entities::backup::TidekeepArgs args_;
  std::string shard_;
};

// Counterpart of CommandAdd: takes the archive command away again through archcmd::Remove, for the
// shard named by --shard.
class CommandRm final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandRm(::vvz::cmd::CommonSettings* s)
      : srcCommand_(::vvz::cmd::NewCommand("rm", "remove archive command from the replication group")),
        log_(s->Logger) {
    auto& c = *srcCommand_;
    c.add_option("-B,--backup-path", arc_.BackupPath, "path to the backup catalog");
    c.add_option("--archive-timeout", arc_.ArchiveCommandTimeout, "in seconds, value of archive_timeout setting")
        ->capture_default_str();
    c.add_option("--remote-port", arc_.RemotePort, "ssh remote port")->capture_default_str();
    c.add_option("--remote-user", arc_.RemoteUser, "remote backup user")->capture_default_str();
    c.add_option("-s,--shard", shard_, "name of the shard for which you want to delete the archive command");
    RunInFrame(
        c, s->Config, log_,
        [this](const core::Context&) { return arc_.BackupPath.empty() ? core::New("invalid backup path") : core::Error(); },
        [this](const core::Context& ctx, const cluster::ClusterStorePtr& store) -> core::Error {
          // Both reads are made for their errors alone: a store that cannot give its groups or
          // cluster data ends the command before Remove is called.
          auto groups = store->GetRepGroups(ctx);
          if (!groups) return groups.error();
          auto data = ClusterDataOf(ctx, *store);
          if (!data) return data.error();
          return archcmd::Remove(ctx, *archcmd::StoreOf(store), log_, shard_);
        });
  }
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  logger::LoggerPtr log_;
  // Filled by a lambda called on the spot, because member initializers run before the constructor
  // body, where capture_default_str reads these values. They match the defaults of CommandAdd and
  // have to be changed together with them if the two commands are to agree.
  entities::backup::TidekeepArgs arc_ = [] {
    entities::backup::TidekeepArgs a;
    a.RemotePort = "22";
    a.RemoteUser = "postgres";
    a.ArchiveCommandTimeout = 1800;
    return a;
  }();
  std::string shard_;
};

// Has no action of its own and only groups add and rm under one name.
class CommandArchiveCommand final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandArchiveCommand(::vvz::cmd::CommonSettings* s)
      : srcCommand_(::vvz::cmd::NewCommand("archive-command", "add/remove archive command to/from replication group")),
        add_(std::make_shared<CommandAdd>(s)),
        rm_(std::make_shared<CommandRm>(s)) {
    srcCommand_->add_subcommand(add_->Command());
    srcCommand_->add_subcommand(rm_->Command());
  }
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // Kept beside the command tree because the tree holds only what Command() returned, while the
  // callbacks in it point at these objects.
  std::shared_ptr<CommandAdd> add_;
  std::shared_ptr<CommandRm> rm_;
};

// Writes the utility's settings. Numeric settings start at -1, so that a flag left out can be told
// from one given as 0.
class CommandSetConfig final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandSetConfig(::vvz::cmd::CommonSettings* s)
      : srcCommand_(::vvz::cmd::NewCommand("set-config", "Adds the specified settings")), log_(s->Logger) {
    auto& c = *srcCommand_;
    c.add_option("-B,--backup-path", backupPath_, "path to the backup catalog");
    c.add_option("--storage-type", storageType_, "backup storage type, possible values: remote, mount, S3")
        ->capture_default_str();
    c.add_option("--s3-config-path", s3ConfigPath_, "path to the S3 configuration file")->capture_default_str();
    c.add_option("-s,--shard", shard_, "name of the shard to make the set-config on");
    c.add_option("--remote-port", remotePort_, "ssh remote port")->capture_default_str();
    c.add_option("--remote-user", remoteUser_, "remote backup user");
    c.add_option("--retention-redundancy", retentionRedundancy_, "number of full backup copies to keep in the data directory")
        ->capture_default_str();
    c.add_option("--retention-window", retentionWindow_, "number of days of recoverability")->capture_default_str();
    c.add_option("--wal-depth", walDepth_,
                 "number of latest valid backups on every timeline that must retain the ability to perform PITR")
        ->capture_default_str();
    c.add_option("--archive-timeout", archiveTimeout_,
                 "timeout for WAL segment archiving and streaming, in seconds. By default, pg_tidekeep waits 300 "
                 "seconds.")
        ->capture_default_str();
    c.add_option("-m,--maxtasks", maxTasks_, "specifies max parallel tasks for performing backup, 0 means no restriction")
        ->capture_default_str();
    c.add_option("-e,--external-dirs", externalDirs_,
                 "set list of external directories to backup (colon separated, e.g. dir1:dir2)");
    docgen::SetFlagValueName(&c, "backup-path", "directory");
    docgen::SetFlagValueName(&c, "remote-port", "ssh_port");
    docgen::SetFlagValueName(&c, "remote-user", "ssh_user");
    RunInFrame(
        c, s->Config, log_,
        [this](const core::Context&) {
          if (auto err = CheckStorageType(storageType_)) return err;
          return backupPath_.empty() ? core::New("invalid backup path") : core::Error();
        },
        [this](const core::Context& ctx, const cluster::ClusterStorePtr& store) { return work(ctx, store); });
  }
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  // Turns the flags into the fields of the case and runs it. Fields whose flag was left out are
  // not assigned or get an empty optional, so the case can tell them from chosen values.
  core::Error work(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
    namespace sc = cases::backup::tidekeep::setconfig;
    auto factory = exec::NewFactory();
    factory->WithPort(remotePort_).WithUser(remoteUser_).WithTimeout(core::Second * 5);
    // The key path is fixed here, not a flag, and is loaded whatever the storage type is. A
    // failure is logged and ends the command before the case is created.
    if (auto err = factory->WithPrivateKey("/var/lib/postgresql/.ssh/id_rsa")) {
      log_->Errorw("failed to create cmd factory", "error", err);
      return err;
    }
    auto c = sc::NewCase(backupPath_, sc::StoreOf(store), factory);
    if (!c) return c.error();
    auto& k = **c;
    k.log = log_;
    k.shard = shard_;
    // User and port are handed over only as a pair. With --remote-user postgres and no
    // --remote-port the port is still 0, so neither is set.
    if (!remoteUser_.empty() && remotePort_ > 0) {
      k.args.RemoteUser = remoteUser_;
      k.args.RemotePort = remotePort_;
    }
    // Maps a negative number to "not given": -1 becomes an empty optional, while 0 and 7 are
    // passed on as 0 and 7. A negative value typed by the user therefore counts as left out too.
    auto given = [](int v) { return v >= 0 ? std::optional<int>(v) : std::nullopt; };
    k.args.RetentionRedundancy = given(retentionRedundancy_);
    k.args.RetentionWindow = given(retentionWindow_);
    k.args.WalDepth = given(walDepth_);
    k.args.ArchiveTimeout = given(archiveTimeout_);
    if (!externalDirs_.empty()) k.args.ExternalDirs = externalDirs_;
    if (storageType_ == "S3") k.s3ConfigPath = s3ConfigPath_;
    // With 0 the case keeps its own maxTasks value.
    if (maxTasks_ > 0) k.maxTasks = maxTasks_;
    return k.Exec(ctx);
  }

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  logger::LoggerPtr log_;
  std::string backupPath_, storageType_ = "remote", s3ConfigPath_ = DefaultS3ConfigPath(), shard_, remoteUser_,
                           externalDirs_;
  // These initial values mark flags that were not given: 0 for the port and -1 for the rest, as
  // work() tests them.
  int remotePort_ = 0, retentionRedundancy_ = -1, retentionWindow_ = -1, walDepth_ = -1, archiveTimeout_ = -1;
  // The standard allows hardware_concurrency to return 0 when the count is unknown, which the
  // flag's help describes as no restriction.
  int maxTasks_ = static_cast<int>(std::thread::hardware_concurrency());
};

}  // namespace

// The class is local to this source, so other sources create the command through this function.
// The caller has to keep the returned object, not just its Command().
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandArchiveCommand(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandArchiveCommand>(settings);
}

std::shared_ptr<::vvz::cmd::CommandObject> NewCommandSetConfig(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandSetConfig>(settings);
}

CommandTidekeep::CommandTidekeep(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("tidekeep", "Create backup with pg_tidekeep utility")) {
  // Creates all the children before attaching them, and children_ keeps them alive for the
  // callbacks that point into them.
  children_ = {NewCommandArchiveCommand(settings), NewCommandBackup(settings), NewCommandSetConfig(settings),
               NewCommandShow(settings),           NewCommandShowConfig(settings), NewCommandRestore(settings),
               NewCommandDelete(settings),         NewCommandMerge(settings),      NewCommandValidate(settings),
               NewCommandInit(settings),           NewCommandCheckDB(settings)};
  // Subcommands are attached in the order of the list above.
  for (const auto& c : children_) srcCommand_->add_subcommand(c->Command());
}

std::shared_ptr<CommandTidekeep> NewCommandTidekeep(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandTidekeep>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
