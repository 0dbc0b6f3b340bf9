// "tidekeep validate": one cluster backup checked by the backup utility on
// every group, on this host or on the groups' primaries.
#include <cstdlib>
#include <thread>

#include "cmd/vivevezazo/cmd/tidekeep/common.h"
#include "cmd/vivevezazo/cmd/tidekeep/tidekeep.h"
#include "internal/adapter/os/manager.h"
#include "internal/adapter/s3/client.h"
#include "internal/cases/backup/tidekeep/delete/delete.h"
#include "internal/cases/backup/tidekeep/validate/validate.h"
#include "internal/docgen/docgen.h"
#include "internal/entities/backup/s3_config.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

namespace {

namespace validate = cases::backup::tidekeep::validate;

// Checks one backup, named by --backup-id, through the validate case. check() judges the flags and
// also stores the parsed timeout in args_, so it has to run before work(), which passes args_ on.
class CommandValidate final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandValidate(::vvz::cmd::CommonSettings* s)
      : srcCommand_(::vvz::cmd::NewCommand("validate", "validate backup")), cfg_(s->Config), log_(s->Logger) {
    // HOME may be unset, and building a std::string from a null pointer is undefined. The fallback
    // gives "/.ssh/id_rsa", a path the user can still replace with --ssh-key.
    const char* home = std::getenv("HOME");
    args_.S3ConfigPath = DefaultS3ConfigPath();
    args_.StorageType = "remote";
    args_.RemotePort = "22";
    args_.RemoteUser = "postgres";
    args_.PrivateSSHKeyPath = std::string(home ? home : "") + "/.ssh/id_rsa";
    // May be 0 when the number of processors is unknown, which by the flag's help means no
    // restriction.
    args_.MaxTasks = static_cast<int>(std::thread::hardware_concurrency());
    auto& c = *srcCommand_;
    c.add_option("--log-directory", args_.LogDirectory,
                 "log directory for tidekeep logs, you must to specify it if storage-type is S3");
    c.add_option("--s3-config-path", args_.S3ConfigPath, "path to the S3 configuration file")->capture_default_str();
    c.add_option("--storage-type", args_.StorageType, "backup storage type, possible values: remote, mount, S3")
        ->capture_default_str();
    c.add_option("-B,--backup-path", args_.BackupPath, "path to the backup catalog");
    c.add_option("-i,--backup-id", args_.BackupID, "the unique identifier of the backup");
    c.add_flag("--skip-block-validation", args_.SkipBlockValidation,
               "disables block-level checksum verification to speed up validation. ");
    c.add_option("--remote-port", args_.RemotePort, "ssh remote port")->capture_default_str();
    c.add_option("--remote-user", args_.RemoteUser, "remote backup user")->capture_default_str();
    c.add_option("--ssh-key", args_.PrivateSSHKeyPath, "ssh private key for the remote commands execution")
        ->capture_default_str();
    c.add_option("-m,--maxtasks", args_.MaxTasks, "specifies max parallel tasks for performing backup, 0 means no restriction")
        ->capture_default_str();
    c.add_option("-t,--timeout", timeoutText_, "specifies max delay for some backup operations")->capture_default_str();
    c.add_flag("--log-to-console", args_.LogToConsole, "print backup log to console");
    docgen::SetFlagValueName(&c, "maxtasks", "number_of_tasks");
    RunInFrame(
        c, cfg_, log_, [this](const core::Context&) { return check(); },
        [this](const core::Context& ctx, const cluster::ClusterStorePtr& store) -> core::Error {
          // Success is logged only after work() returned an empty error. The lambda names its
          // return type because a bare return {} gives the compiler nothing to deduce it from.
          if (auto err = work(ctx, store)) return err;
          log_->Info("backup validate success");
          return {};
        });
  }
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  // Refuses bad flags one at a time, in the order below. With --storage-type S3 and no
  // --log-directory it fails, while the same flags with remote pass that test.
  core::Error check() {
    if (auto err = CheckStorageType(args_.StorageType)) return err;
    if (args_.BackupPath.empty()) return core::New("invalid backup path");
    if (args_.BackupID.empty()) return core::New("invalid backup id");
    if (args_.StorageType == "S3" && args_.LogDirectory.empty()) return core::New("log directory not specified");
    auto timeout = TimeoutOf(timeoutText_);
    if (!timeout) return timeout.error();
    // Stored only after the text was parsed, so a malformed --timeout leaves args_.Timeout
    // untouched and the error ends the check.
    args_.Timeout = *timeout;
    return {};
  }

  // Prepares what the case needs, namely the command factory, the arguments and for S3 a client,
  // then runs it. Each step returns its error at once, so Exec is reached only with everything in
  // place.
  core::Error work(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
    // Comes first, so that its error ends the command before a key or configuration file is
    // opened.
    if (auto err = CheckClusterRead(ctx, *store)) return err;
    auto factory = exec::NewFactory();
    factory->WithUser(args_.RemoteUser).WithPort(22).WithTimeout(core::Second * 5);
    if (args_.StorageType != "remote") {
      // The port is kept as text in args_, but the factory takes a number. "2222" becomes 2222,
      // while "0" is refused by the lower bound and the message quotes the text as typed.
      auto port = cases::backup::tidekeep::del::ParseDecimal(args_.RemotePort);
      if (!port || *port < 1) return core::Errorf("invalid remote port value: {}", args_.RemotePort);
      factory->WithPort(*port);
      if (auto err = factory->WithPrivateKey(args_.PrivateSSHKeyPath)) {
        return core::Errorw(err, "load private key {} error: {}", args_.PrivateSSHKeyPath, err);
      }
    }
    // The case receives the address of args_, a member that outlives this call, and so sees the
    // timeout stored by check().
    auto k = validate::New(validate::StoreOf(store), &args_, factory, adapter::os::NewManager());
    if (!k) return k.error();
    (*k)->WithSkipBlockValidation(args_.SkipBlockValidation);
    // The client is built from the configuration file and attached before Exec. An unreadable file
    // or a failed client ends the command without starting the validation.
    if (args_.StorageType == "S3") {
      auto config = entities::backup::ReadS3Config(args_.S3ConfigPath);
      if (!config) return config.error();
      auto client = adapter::s3::Client::New(log_, *config);
      if (!client) return client.error();
      (*k)->WithS3Client(*client);
    }
    return (*k)->WithLogger(log_).Exec(ctx);
  }

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // Not owned: taken from the common settings and only passed to RunInFrame.
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  entities::backup::TidekeepArgs args_;
  // Holds the flag as text, since the option is bound to a string; check() turns the default into
  // 15 minutes.
  std::string timeoutText_ = "15m0s";
};

}  // namespace

// The only way for other sources to create the command, as its class is local to this one.
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandValidate(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandValidate>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
