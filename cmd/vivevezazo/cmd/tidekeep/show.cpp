// "tidekeep show" and "tidekeep show-config": the repository's backups or
// WAL archive, and the utility's settings of one instance.
#include <filesystem>
#include <iostream>

#include "internal/exec/stream.h"

#include "cmd/vivevezazo/cmd/tidekeep/common.h"
#include "cmd/vivevezazo/cmd/tidekeep/tidekeep.h"
#include "internal/adapter/os/manager.h"
#include "internal/adapter/s3/client.h"
#include "internal/adapter/tidekeep/tidekeep.h"
#include "internal/cases/backup/info/info.h"
#include "internal/cases/backup/tidekeep/show/show.h"
#include "internal/cases/backup/tidekeep/showconfig/showconfig.h"
#include "internal/docgen/docgen.h"
#include "internal/entities/backup/s3_config.h"
#include "internal/printer/printer.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

namespace {

namespace show = cases::backup::tidekeep::show;

// Kept as a sentinel so that an error wrapping it can be matched by identity as well as by its
// text.
const core::Error ErrInvalidParams = core::Sentinel("invalid params");

// The backup description through the file system or the object store; a
// repository without one answers with the store's own not-exist error.
class DescriptionReader final : public show::Strategy {
 public:
  // A null s3 selects the file system; the file system manager is created in both cases because
  // Read takes it by reference.
  DescriptionReader(std::string path, std::shared_ptr<adapter::s3::Client> s3)
      : path_(std::move(path)), s3_(std::move(s3)), fs_(adapter::os::NewManager()) {}
  std::string BackupPath() const override { return cases::backup::info::Path(path_); }
  core::Result<entities::backup::BackupInfo> GetBackupInfo(const core::Context& ctx) override {
    // The result has two layers: the outer one fails when reading went wrong, the inner one is
    // empty when there is simply no description. The second case has to become an error here,
    // because the interface returns a plain BackupInfo with no way to say "none".
    auto info = cases::backup::info::Read(ctx, *fs_, s3_.get(), path_);
    if (!info) return core::Fail(info.error());
    if (!*info) return core::Fail(s3_ ? adapter::s3::ErrObjectNotExist : adapter::os::ErrNotExist);
    return std::move(**info);
  }

 private:
  std::string path_;
  std::shared_ptr<adapter::s3::Client> s3_;
  adapter::os::ManagerPtr fs_;
};

// Checks the storage type first, then the path. With local set, a remote or mount catalog must
// also exist on this machine; an S3 path is exempt, as it names no local directory. The error_code
// overload makes a failed lookup count as "does not exist" instead of throwing.
core::Error CheckPaths(const std::string& storageType, const std::string& path, bool local) {
  if (auto err = CheckStorageType(storageType)) return err;
  if (path.empty()) return core::New("invalid backup path");
  std::error_code ec;
  if (local && storageType != "S3" && !std::filesystem::exists(path, ec)) return core::New("invalid backup path");
  return {};
}

// Lists backups or the WAL archive. The options write straight into the members, and the callbacks
// given to RunInFrame read those members when they run, after parsing. Both callbacks capture
// this, so the object has to outlive every run of the command.
class CommandShow final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandShow(::vvz::cmd::CommonSettings* s)
      : srcCommand_(::vvz::cmd::NewCommand("show", "show backups list")), cfg_(s->Config), log_(s->Logger) {
    auto& c = *srcCommand_;
    c.add_option("-B,--backup-path", path_, "path to the backup catalog");
    c.add_option("--storage-type", storageType_, "backup storage type, possible values: remote, mount, S3")
        ->capture_default_str();
    c.add_option("--s3-config-path", s3ConfigPath_, "path to the S3 configuration file")->capture_default_str();
    c.add_flag("--archive", archive_, "show WAL archive information");
    c.add_option("--instance", instance_, "show info about specific instance");
    c.add_option("-i,--backup-id", backupID_, "show info about specific backups");
    c.add_option("-f,--format", format_, "output format - table (\"table\"), json (\"json\") or text (\"text\")")
        ->capture_default_str();
    docgen::SetFlagValueName(&c, "backup-path", "directory");
    docgen::SetFlagValueName(&c, "instance", "instance_name");
    docgen::SetFlagValueName(&c, "backup-id", "backup-id");
    docgen::SetFlagValueName(&c, "format", "json|table");
    // The path check asks for a local directory (last argument true), unlike show-config. The
    // store handle is ignored, since listing needs only the repository.
    RunInFrame(
        c, cfg_, log_, [this](const core::Context&) { return CheckPaths(storageType_, path_, true); },
        [this](const core::Context& ctx, const cluster::ClusterStorePtr&) { return work(ctx); });
  }
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  // Column widths as fractions, one per column, so they must change together with the columns
  // printed. The archive form has 10; the backup form has 3 of 0.15 and 9 of 0.05, which is 12
  // columns taking 0.9 in total.
  std::vector<double> widths() const {
    if (archive_) return {0.05, 0.05, 0.05, 0.2, 0.2, 0.05, 0.1, 0.05, 0.05, 0.05};
    std::vector<double> w{0.15, 0.15, 0.15};
    w.insert(w.end(), 9, 0.05);
    return w;
  }

  // Builds the printer, the utility's runner and, for S3, a client, then hands them to the show
  // case. The printer comes first, so an unknown format is refused before any S3 configuration is
  // read.
  core::Error work(const core::Context& ctx) {
    auto p = printer::NewPrinter(format_);
    if (!p) return p.error();
    p->WithLogger(log_).WithConfig({.Widths = widths()});
    auto runner = adapter::tidekeep::New(exec::NewFactory());
    if (!runner) return runner.error();
    runner->WithLogger(log_);
    std::shared_ptr<adapter::s3::Client> s3;
    // For other storage types s3 stays null, which sends DescriptionReader to the file system. For
    // S3 both sides need the settings: the reader gets the client, the runner the path of the
    // configuration file.
    if (storageType_ == "S3") {
      auto config = entities::backup::ReadS3Config(s3ConfigPath_);
      if (!config) return config.error();
      auto client = adapter::s3::Client::New(log_, *config);
      if (!client) return client.error();
      s3 = *client;
      runner->WithS3ConfigPath(s3ConfigPath_);
    }
    // The printer and the runner are moved into the case, so neither p nor runner may be used
    // after this statement.
    auto k = show::NewCase(std::make_shared<DescriptionReader>(path_, s3), path_, &exec::Stdout(), show::PrinterOf(std::move(*p)),
                           show::AdapterOf(std::move(*runner)));
    if (!k) return k.error();
    (*k)->WithLogger(log_).WithArchive(archive_).WithInstance(instance_).WithBackupID(backupID_);
    // A backup id has no meaning for the archive listing, so the pair is refused before Exec. The
    // sentinel is passed twice: once to be wrapped, once to fill the placeholder, which ends the
    // message with "invalid params".
    if (archive_ && !backupID_.empty())
      return core::Errorw(ErrInvalidParams, "cannot specify --archive and (-i, --backup-id) options together: {}",
                          ErrInvalidParams);
    auto err = (*k)->Exec(ctx);
    // An empty repository is a normal answer, so the command succeeds. The plain line is printed
    // whatever the format, including json, so a caller that parses the output has to expect it.
    if (core::Is(err, show::ErrNoBackups)) {
      std::cout << "no backups" << std::endl;
      return {};
    }
    return err;
  }

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  // These initialisers run before the constructor body, which is why capture_default_str can show
  // them in the help.
  std::string path_, format_ = "table", instance_, backupID_, s3ConfigPath_ = DefaultS3ConfigPath(),
                     storageType_ = "remote";
  bool archive_ = false;
};

// Shows the utility's settings for one shard. It follows the same pattern as CommandShow, with
// members filled by the options and callbacks that capture this, but uses no printer: the format
// is handed on to the case.
class CommandShowConfig final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandShowConfig(::vvz::cmd::CommonSettings* s)
      : srcCommand_(::vvz::cmd::NewCommand("show-config", "Shows tidekeep configuration settings")),
        cfg_(s->Config),
        log_(s->Logger) {
    auto& c = *srcCommand_;
    docgen::Annotations(&c)[docgen::LongHelpKey()] = "Shows tidekeep configuration settings";
    c.add_option("-B,--backup-path", path_, "path to the backup catalog");
    c.add_option("--storage-type", storageType_, "backup storage type, possible values: remote, mount, S3")
        ->capture_default_str();
    c.add_option("--s3-config-path", s3ConfigPath_, "path to the S3 configuration file")->capture_default_str();
    c.add_option("-s,--shard", shard_, "name of the shard whose backup configuration will be showed");
    c.add_option("--format", format_, "for of the output, text|json")->capture_default_str();
    c.add_flag("--no-scale-units", noScaleUnits_,
               "display time and memory configuration settings in their base (unscaled) units");
    RunInFrame(
        c, cfg_, log_,
        [this](const core::Context&) -> core::Error {
          // With local false only an empty path is refused here; a directory that does not exist
          // passes this check.
          if (auto err = CheckPaths(storageType_, path_, false)) return err;
          if (shard_.empty()) return core::New("invalid shard name");
          // The comparison is exact, so "JSON" is refused.
          if (format_ != "text" && format_ != "json") return core::New("invalid format");
          return {};
        },
        [this](const core::Context& ctx, const cluster::ClusterStorePtr&) {
          // The S3 path member always has a default, so it is passed on only for storage type S3;
          // otherwise the case gets an empty path. Designated initialisers must stay in the order
          // in which Case declares its fields.
          cases::backup::tidekeep::showconfig::Case k{.factory = exec::NewFactory(),
                                                      .log = log_,
                                                      .backupPath = path_,
                                                      .shard = shard_,
                                                      .s3ConfigPath = storageType_ == "S3" ? s3ConfigPath_ : "",
                                                      .format = format_,
                                                      .noScaleUnits = noScaleUnits_};
          return k.Exec(ctx);
        });
  }
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::string path_, storageType_ = "remote", s3ConfigPath_ = DefaultS3ConfigPath(), shard_, format_ = "text";
  bool noScaleUnits_ = false;
};

}  // namespace

// The caller has to keep the returned object, not just its Command(): the callbacks hold a raw
// pointer to it. The settings are read only during construction, but the Config pointer is kept
// and must stay valid.
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandShow(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandShow>(settings);
}

std::shared_ptr<::vvz::cmd::CommandObject> NewCommandShowConfig(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandShowConfig>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
