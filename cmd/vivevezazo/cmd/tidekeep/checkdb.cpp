// "tidekeep checkdb": the data files of every group's primary, or of one
// shard's, checked by the backup utility on the primary's host.
#include <cstdlib>
#include <thread>

#include "cmd/vivevezazo/cmd/tidekeep/common.h"
#include "cmd/vivevezazo/cmd/tidekeep/tidekeep.h"
#include "internal/cases/backup/remote/ssh.h"
#include "internal/cases/backup/tidekeep/checkdb/checkdb.h"
#include "internal/cases/backup/tidekeep/delete/delete.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

namespace {

namespace checkdb = cases::backup::tidekeep::checkdb;

// The parsed options land in args_ and opts_, and the callback given to RunInFrame reads them only
// when the command runs. One CheckDB case is then built from them and executed, and its error
// becomes the command's result.
class CommandCheckDB final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandCheckDB(::vvz::cmd::CommonSettings* s)
      : srcCommand_(::vvz::cmd::NewCommand("checkdb", "tidekeep checkdb")), cfg_(s->Config), log_(s->Logger) {
    // getenv returns null when HOME is unset, and building a std::string from null is undefined,
    // hence the test below. With HOME=/root the key path is /root/.ssh/id_rsa; without HOME it is
    // the relative .ssh/id_rsa.
    const char* home = std::getenv("HOME");
    // These defaults have to be assigned before the options are registered: capture_default_str
    // records the value a field holds at that moment, so a later assignment would not appear in
    // the help.
    args_.RemotePort = "22";
    args_.RemoteUser = "postgres";
    args_.PrivateSSHKeyPath = (home ? std::string(home) + "/" : std::string()) + ".ssh/id_rsa";
    // hardware_concurrency may return 0 when the count cannot be determined, which the help of
    // --maxtasks describes as no restriction.
    args_.MaxTasks = static_cast<int>(std::thread::hardware_concurrency());
    auto& c = *srcCommand_;
    c.add_option("--log-directory", args_.LogDirectory,
                 "log directory for tidekeep logs, you must to specify it if storage-type is S3");
    c.add_flag("--log-to-console", args_.LogToConsole, "print backup log to console");
    c.add_option("-m,--maxtasks", args_.MaxTasks, "specifies max parallel tasks for performing backup, 0 means no restriction")
        ->capture_default_str();
    c.add_option("--remote-port", args_.RemotePort, "ssh remote port")->capture_default_str();
    c.add_option("--remote-user", args_.RemoteUser, "remote backup user")->capture_default_str();
    c.add_option("--ssh-key", args_.PrivateSSHKeyPath, "ssh private key for the remote commands execution")
        ->capture_default_str();
    c.add_option("-s,--shard", args_.ShardName, "replication group for checking");
    c.add_flag("--skip-block-validation", opts_.SkipBlockValidation,
               "skip file-level checking can be used only with '--amcheck' option");
    c.add_flag("--amcheck", opts_.Amcheck,
               "in addition to file-level block checking check btree indexes via function 'bt_index_check()'\nusing "
               "'amcheck' or 'amcheck_next' extensions");
    c.add_flag("--heapallindexed", opts_.Heapallindexed,
               "also check that heap is indexed  can be used only with '--amcheck' option");
    c.add_flag("--checkunique", opts_.Checkunique, "also check unique constraints can be used only with '--amcheck' option");
    // There is no option check to fail and no confirmation is passed, so the run goes straight to
    // the cluster work without asking the user.
    RunInFrame(
        c, cfg_, log_, [](const core::Context&) { return core::Error(); },
        [this](const core::Context& ctx, const cluster::ClusterStorePtr& store) -> core::Error {
          // The port is kept as text for the option and parsed only here, so a bad value ends the
          // run with the parse error before the key is read.
          auto port = cases::backup::tidekeep::del::ParseDecimal(args_.RemotePort);
          if (!port) return port.error();
          // The key is loaded here so that a bad one fails before any group
          // is read.
          auto factory = exec::NewFactory();
          // This factory serves the key check alone. The case below gets the key as a path,
          // together with its own ssh executor.
          factory->WithUser(args_.RemoteUser).WithPort(*port).WithTimeout(core::Second * 5);
          if (auto err = factory->WithPrivateKey(args_.PrivateSSHKeyPath)) return err;
          // Designated initializers must follow the order in which CheckDB declares its fields, so
          // reordering them here or there breaks the build.
          checkdb::CheckDB k{.cluster = checkdb::StoreOf(store),
                             .remote = cases::backup::remote::NewSshExec(),
                             .sshUser = args_.RemoteUser,
                             .sshPort = std::to_string(*port),
                             .sshKey = args_.PrivateSSHKeyPath,
                             .log = log_,
                             .args = args_,
                             .opts = opts_};
          return k.Exec(ctx);
        });
  }
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // Not owned: the pointer is copied from the settings and used when the command runs, so the
  // connection info has to live until then.
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  entities::backup::TidekeepArgs args_;
  checkdb::Opts opts_;
};

}  // namespace

// The returned pointer owns the fields that the options write to and that the callback reaches
// through this. Keep it until the command has run; holding the result of Command() alone is not
// enough.
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandCheckDB(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandCheckDB>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
