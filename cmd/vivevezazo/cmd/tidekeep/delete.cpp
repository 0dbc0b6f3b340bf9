// "tidekeep delete": one cluster backup by its id, or what the retention
// options select, removed from every group's instance of the repository.
#include <thread>

#include "cmd/vivevezazo/cmd/tidekeep/common.h"
#include "cmd/vivevezazo/cmd/tidekeep/tidekeep.h"
#include "internal/adapter/os/manager.h"
#include "internal/adapter/s3/client.h"
#include "internal/cases/backup/tidekeep/delete/delete.h"
#include "internal/docgen/docgen.h"
#include "internal/entities/backup/s3_config.h"
#include "internal/terminal/terminal.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

namespace {

namespace del = cases::backup::tidekeep::del;

// Parsing fills the fields below, then RunInFrame calls check, confirm and executeCmd in that
// order. The three share no state but these fields, and neither check nor confirm changes them.
class CommandDelete final : public ::vvz::cmd::CommandObject {
 public:
  // The defaults shown in the help come from the member initializers, which have run before this
  // body starts.
  explicit CommandDelete(::vvz::cmd::CommonSettings* s)
      : srcCommand_(::vvz::cmd::NewCommand("delete", "delete selected backup")), cfg_(s->Config), log_(s->Logger) {
    auto& c = *srcCommand_;
    c.add_option("-B,--backup-path", backupPath_, "path to the backup catalog");
    c.add_option("-i,--backup-id", backupID_, "the unique identifier of the backup");
    c.add_option("--storage-type", storageType_, "backup storage type, possible values: remote, mount, S3")
        ->capture_default_str();
    c.add_option("--s3-config-path", s3ConfigPath_, "path to the S3 configuration file")->capture_default_str();
    c.add_option("-m,--maxtasks", maxTasks_, "specifies max parallel tasks for performing backup, 0 means no restriction")
        ->capture_default_str();
    c.add_option("-j,--jobs", jobs_, "define amount of parallel pg_tidekeep jobs")->capture_default_str();
    c.add_option("--retention-redundancy", retention_.RetentionRedundancy,
                 "number of full backup copies to keep in the data directory")
        ->capture_default_str();
    c.add_option("--retention-window", retention_.RetentionWindow, "number of days of recoverability")
        ->capture_default_str();
    c.add_flag("-y,--yes", yes_, "approve operation");
    c.add_flag("--delete-wal", retention_.DeleteWal,
               "remove the WAL files that are no longer required for any of the backups");
    c.add_option("--wal-depth", retention_.WalDepth,
                 "number of latest valid backups on every timeline that must retain the ability to perform PITR")
        ->capture_default_str();
    c.add_flag("--delete-expired", retention_.DeleteExpired,
               "delete backups expired according to current retention policy");
    c.add_flag("--merge-expired", retention_.MergeExpired, "merge backups expired according to current retention policy");
    docgen::SetFlagValueName(&c, "backup-path", "directory");
    docgen::SetFlagValueName(&c, "maxtasks", "number_of_tasks");
    // The callbacks reach the fields through this, so the object must outlive the run. The cluster
    // store is ignored: the backups to delete are found through the backup path, not through the
    // cluster document.
    RunInFrame(
        c, cfg_, log_, [this](const core::Context&) { return check(); },
        [this](const core::Context& ctx, const cluster::ClusterStorePtr&) { return executeCmd(ctx); },
        [this](const core::Context&) { return confirm(); });
  }
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  // Runs before the prompt and before the storage is touched. For a bad combination of options the
  // log gets the full explanation, while the returned error stays short.
  core::Error check() const {
    if (auto err = CheckStorageType(storageType_)) return err;
    if (backupPath_.empty()) return core::New("invalid backup path");
    const auto& r = retention_;
    // One selector is enough: --delete-wal alone passes, whereas --retention-window alone does
    // not, since it only sets a limit and asks for no action.
    if (backupID_.empty() && !r.DeleteExpired && !r.DeleteWal && !r.MergeExpired) {
      log_->Error(
          "You must specify at least one of the delete options: --delete-expired |--delete-wal |--merge-expired "
          "|(-i, --backup-id)");
      return core::New("invalid delete options");
    }
    // A backup id names one backup, while the merge and expiry options select by policy, so they
    // exclude each other. An id together with --delete-wal is accepted.
    if (!backupID_.empty() && r.MergeExpired) {
      log_->Error("You cannot specify --merge-expired and (-i, --backup-id) options together");
      return core::New("invalid delete options");
    }
    if (!backupID_.empty() && r.DeleteExpired) {
      log_->Error("You cannot specify --delete-expired and (-i, --backup-id) options together");
      return core::New("invalid delete options");
    }
    return {};
  }

  // With --yes the terminal is not used at all, which lets the command run unattended. A failed
  // prompt is returned as an error, distinct from a "no", which ends the run with success.
  core::Result<bool> confirm() const {
    if (yes_) return true;
    return terminal::PromtYesNo("Are you sure you want to continue the deleting process?");
  }

  core::Error executeCmd(const core::Context& ctx) {
    // Stays null for remote and mount, and that null is what later tells whether the S3 settings
    // are applied.
    adapter::s3::ObjectStorePtr s3;
    if (storageType_ == "S3") {
      // An unreadable configuration or a client that cannot be created ends the run here, before
      // the case is built.
      auto config = entities::backup::ReadS3Config(s3ConfigPath_);
      if (!config) return config.error();
      auto client = adapter::s3::Client::New(log_, *config);
      if (!client) return client.error();
      s3 = *client;
    }
    // The case is built around the description kept under the backup path, so a failure here
    // returns before a deletion starts.
    auto c = del::NewCase(del::DescriptionOf(adapter::os::NewManager(), s3, backupPath_), backupPath_);
    if (!c) return c.error();
    // The client and its configuration path are set together, so the case has either both or
    // neither.
    if (s3) (*c)->WithS3Client(s3).WithS3ConfigPath(s3ConfigPath_);
    auto factory = exec::NewFactory();
    // Unlike checkdb, this command has no ssh options, so the user, port and timeout are fixed
    // here.
    factory->WithUser("postgres").WithPort(22).WithTimeout(core::Second * 5);
    (*c)->WithDeleteWal(retention_.DeleteWal)
        .WithBackupId(backupID_)
        .WithDeleteExpired(retention_.DeleteExpired)
        .WithMergeExpired(retention_.MergeExpired)
        .WithCommandFactory(factory)
        .WithRetentionRedundancy(retention_.RetentionRedundancy)
        .WithRetentionWindow(retention_.RetentionWindow)
        .WithWalDepth(retention_.WalDepth)
        .WithMaxTasks(maxTasks_)
        .WithJobs(jobs_)
        .WithLogger(log_);
    // Comes last because the settings above must all be in place before the case runs.
    return (*c)->Exec(ctx);
  }

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // Borrowed from the settings, not owned; it has to stay valid until the command has run.
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::string storageType_ = "remote", backupPath_, backupID_, s3ConfigPath_ = DefaultS3ConfigPath();
  // May be 0 if the processor count is unknown, which the option's help reads as no restriction.
  int maxTasks_ = static_cast<int>(std::thread::hardware_concurrency());
  int jobs_ = 1;
  // The values are positional: the three numbers start at -1 and the three flags at false, in the
  // order the struct expects. Reordering its fields means reordering these too. An option that is
  // not given reaches the case with its value from here.
  entities::backup::RetentionOptions retention_{-1, -1, false, false, false, -1};
  bool yes_ = false;
};

}  // namespace

// The caller must keep the returned object as long as the command can run, since the options and
// callbacks refer to its fields.
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandDelete(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandDelete>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
