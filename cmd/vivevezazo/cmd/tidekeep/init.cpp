// "tidekeep init": the repository's directories, the utility's catalog
// with one instance per group and, for S3, the settings file on every host.
#include <cstdlib>
#include <thread>

#include "cmd/vivevezazo/cmd/tidekeep/common.h"
#include "cmd/vivevezazo/cmd/tidekeep/tidekeep.h"
#include "internal/adapter/os/manager.h"
#include "internal/adapter/s3/client.h"
#include "internal/cases/backup/tidekeep/init/init.h"
#include "internal/docgen/docgen.h"
#include "internal/terminal/terminal.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

namespace {

namespace init = cases::backup::tidekeep::init;

class CommandInit final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandInit(::vvz::cmd::CommonSettings* s)
      : srcCommand_(::vvz::cmd::NewCommand("init", "init a new backup repository")), cfg_(s->Config), log_(s->Logger) {
    args_.RemotePort = "22";
    args_.RemoteUser = "postgres";
    args_.PrivateSSHKeyPath = "/var/lib/postgresql/.ssh/id_rsa";
    args_.MaxTasks = static_cast<int>(std::thread::hardware_concurrency());
    args_.StorageType = "remote";
    args_.S3ConfigPath = DefaultS3ConfigPath();
    s3_.BufferSize = 16;
    s3_.Retries = 5;
    s3_.Timeout = 300;
    auto& c = *srcCommand_;
    docgen::Annotations(&c)[docgen::LongHelpKey()] =
        "Initializing a new repository directory for backups.\nWhen the directory is initialized, all instances "
        "are\nadded at the same time (as replication group id).";
    c.add_option("-E,--etcd-path", args_.EtcdDumpPath, "define path to the etcd dump");
    c.add_option("--remote-port", args_.RemotePort, "ssh remote port")->capture_default_str();
    c.add_option("--remote-user", args_.RemoteUser, "remote backup user")->capture_default_str();
    c.add_option("--ssh-key", args_.PrivateSSHKeyPath, "ssh key")->capture_default_str();
    c.add_option("-B,--backup-path", args_.BackupPath, "path to the backup catalog");
    c.add_option("-m,--maxtasks", args_.MaxTasks, "specifies max parallel tasks for performing backup, 0 means no restriction")
        ->capture_default_str();
    c.add_option("-t,--timeout", timeoutText_, "specifies max delay for some backup operations")->capture_default_str();
    c.add_option("--storage-type", args_.StorageType, "backup storage type, possible values: remote, mount, S3")
        ->capture_default_str();
    c.add_option("--s3-host", s3_.Host, "hostname of S3-compatible object storage (used if storage-type is S3)");
    c.add_option("--s3-port", s3_.Port, "port of S3-compatible object storage (used if storage-type is S3)");
    c.add_option("--s3-access-key", s3_.AccessKey, "access key to S3-compatible object storage (used if storage-type is S3)");
    c.add_option("--s3-secret-key", s3_.SecretAccessKey,
                 "secret-key to S3-compatible object storage (used if storage-type is S3)");
    c.add_option("--s3-bucket", s3_.Bucket,
                 "name of bucket in S3-compatible object storage for storing backups (used if storage-type is S3)");
    c.add_option("--s3-region", s3_.Region,
                 "region in S3-compatible object storage for storing backups (used if storage-type is S3)");
    c.add_option("--s3-buffer-size", s3_.BufferSize,
                 "size of the read/write buffer (in MiB) for pg_tidekeep for communicating with S3")
        ->capture_default_str();
    c.add_option("--s3-retries", s3_.Retries,
                 "maximum number of attempts for pg_tidekeep to execute an S3 in case of failures")
        ->capture_default_str();
    c.add_option("--s3-timeout", s3_.Timeout,
                 "maximum allowable amount of time for pg_tidekeep for transferring of data --s3-buffer-size of data "
                 "to/from S3")
        ->capture_default_str();
    c.add_flag("--s3-https", s3_.HTTPS, "uses https to connect to S3-compatible object storage (used if storage-type is S3)");
    c.add_flag("--s3-config-only", s3ConfigOnly_,
               "create only S3 config files without initializing backup directories (used if storage-type is S3)");
    c.add_option("--s3-config-path", args_.S3ConfigPath, "path where the s3 configuration file will be created on all nodes")
        ->capture_default_str();
    c.add_flag("-y,--yes", yes_, "approve operation");
    docgen::SetFlagValueName(&c, "remote-port", "ssh_port");
    docgen::SetFlagValueName(&c, "remote-user", "ssh_user");
    docgen::SetFlagValueName(&c, "ssh-key", "ssh_key");
    docgen::SetFlagValueName(&c, "backup-path", "directory");
    docgen::SetFlagValueName(&c, "maxtasks", "number_of_tasks");
    RunInFrame(
        c, cfg_, log_, [this](const core::Context&) { return check(); },
        [this](const core::Context& ctx, const cluster::ClusterStorePtr& store) { return work(ctx, store); });
  }
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  core::Error check() {
    // The secret may come from the environment, so that it need not be
    // written on a command line.
    if (s3_.SecretAccessKey.empty()) {
      if (const char* secret = std::getenv("VRK_S3_SECRET_KEY")) s3_.SecretAccessKey = secret;
    }
    if (auto err = CheckStorageType(args_.StorageType)) return err;
    if (!(args_.StorageType == "S3" && s3ConfigOnly_)) {
      if (args_.BackupPath.empty()) return core::New("invalid backup path");
      if (args_.EtcdDumpPath.empty()) return core::New("invalid etcd dump path");
    }
    auto timeout = TimeoutOf(timeoutText_);
    if (!timeout) return timeout.error();
    args_.Timeout = *timeout;
    return {};
  }

  core::Error work(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
    if (auto err = CheckClusterRead(ctx, *store)) return err;
    auto fs = adapter::os::NewManager();
    auto k = init::NewCase(init::StoreOf(store), &args_, exec::NewFactory(), fs);
    if (!k) return k.error();
    if (args_.StorageType == "S3") {
      auto st = fs->Stat(args_.S3ConfigPath);
      if (!st && !fs->IsNotExist(st.error())) return st.error();
      if (st && !yes_) {
        auto agreed = terminal::PromtYesNo(fmt::format(
            "File {} already exists. Are you sure you want to continue the initing process?", args_.S3ConfigPath));
        if (!agreed) return agreed.error();
        if (!*agreed) {
          log_->Info("operation canceled");
          return {};
        }
      }
      entities::backup::S3Config config{.Host = s3_.Host,
                                        .Port = s3_.Port,
                                        .AccessKey = s3_.AccessKey,
                                        .SecretKey = s3_.SecretAccessKey,
                                        .Bucket = s3_.Bucket,
                                        .Region = s3_.Region,
                                        .HTTPS = s3_.HTTPS ? "on" : "off"};
      auto client = adapter::s3::Client::New(log_, config);
      if (!client) return core::Errorw(client.error(), "failed to create s3 client: {}", client.error());
      (*k)->WithS3Options(s3_, s3ConfigOnly_).WithS3Client(*client);
    }
    return (*k)->WithLogger(log_).Exec(ctx);
  }

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  entities::backup::TidekeepArgs args_;
  entities::backup::S3Options s3_;
  std::string timeoutText_ = "15m0s";
  bool s3ConfigOnly_ = false, yes_ = false;
};

}  // namespace

std::shared_ptr<::vvz::cmd::CommandObject> NewCommandInit(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandInit>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
