// "tidekeep merge": an incremental cluster backup merged with its chain in
// every group's instance of a repository on a file system.
#include <thread>

#include "cmd/vivevezazo/cmd/tidekeep/common.h"
#include "cmd/vivevezazo/cmd/tidekeep/tidekeep.h"
#include "internal/adapter/os/manager.h"
#include "internal/cases/backup/tidekeep/merge/merge.h"
#include "internal/docgen/docgen.h"
#include "internal/terminal/terminal.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

namespace {

namespace del = cases::backup::tidekeep::del;
namespace merge = cases::backup::tidekeep::merge;

class CommandMerge final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandMerge(::vvz::cmd::CommonSettings* s)
      : srcCommand_(::vvz::cmd::NewCommand("merge", "merge incremental backups")), cfg_(s->Config), log_(s->Logger) {
    auto& c = *srcCommand_;
    docgen::Annotations(&c)[docgen::LongHelpKey()] =
        "This command merges backups that belong to a common incremental backup chain. In this version, you cannot "
        "run merge command using S3 interface.";
    c.add_option("-B,--backup-path", backupPath_, "path to the backup catalog");
    c.add_option("-i,--backup-id", backupID_, "the unique identifier of the backup");
    c.add_option("-m,--maxtasks", maxTasks_, "specifies max parallel tasks for performing backup, 0 means no restriction")
        ->capture_default_str();
    c.add_option("-j,--jobs", jobs_, "define amount of parallel pg_tidekeep jobs")->capture_default_str();
    c.add_flag("-y,--yes", yes_, "approve operation");
    c.add_flag("--no-validate", noValidate_, "disable validation during retention merge");
    c.add_flag("--no-sync", noSync_, "do not sync merged files to disk");
    docgen::SetFlagValueName(&c, "backup-path", "directory");
    docgen::SetFlagValueName(&c, "maxtasks", "number_of_tasks");
    RunInFrame(
        c, cfg_, log_,
        [this](const core::Context&) -> core::Error {
          if (backupPath_.empty()) return core::New("invalid backup path");
          if (backupID_.empty()) return core::New("invalid backup id");
          return {};
        },
        [this](const core::Context& ctx, const cluster::ClusterStorePtr&) -> core::Error {
          auto k = merge::NewCase(del::DescriptionOf(adapter::os::NewManager(), nullptr, backupPath_), backupPath_,
                                  backupID_);
          if (!k) return k.error();
          auto factory = exec::NewFactory();
          factory->WithUser("postgres").WithPort(22).WithTimeout(core::Second * 5);
          (*k)->WithNoValidate(noValidate_)
              .WithNoSync(noSync_)
              .WithLogger(log_)
              .WithCommandFactory(factory)
              .WithMaxTasks(maxTasks_)
              .WithJobs(jobs_);
          return (*k)->Exec(ctx);
        },
        [this](const core::Context&) -> core::Result<bool> {
          if (yes_) return true;
          return terminal::PromtYesNo("Are you sure you want to continue the merging process?");
        });
  }
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::string backupPath_, backupID_;
  int maxTasks_ = static_cast<int>(std::thread::hardware_concurrency());
  int jobs_ = 1;
  bool yes_ = false, noValidate_ = false, noSync_ = false;
};

}  // namespace

std::shared_ptr<::vvz::cmd::CommandObject> NewCommandMerge(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandMerge>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
