/*
 * Sets up a backup repository by running the utility's "init" and then "add-instance" for each
 * replication group. Exec drives the order: for S3 storage it first writes the settings file and
 * copies it to the hosts, for other storage it checks the two directories, and only then do
 * initRepo and addInstanceToBackupRepo run. Both go through runTidekeep, and a failure in either
 * calls rollback with the function that NewCase installed or WithS3Client replaced. WithS3Client
 * and WithS3Options therefore have to be called before Exec.
 */
#include "internal/cases/backup/tidekeep/init/init.h"

#include <fmt/format.h>

#include "internal/adapter/os/errors.h"
#include "internal/executables/executables.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::tidekeep::init {

namespace {

// The path as a pattern that matches only itself.
std::string GlobQuote(const std::string& path) {
  // Puts a backslash before each character that is special in a pattern, the backslash included:
  // "/b[1]" becomes "/b\[1]". A closing bracket needs none, as it is plain text without an open
  // one.
  std::string out;
  for (char ch : path) {
    if (ch == '*' || ch == '?' || ch == '[' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace

// The checks run before anything is moved, and the first missing argument decides the error.
core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<ClusterStore> cs, const entities::backup::TidekeepArgs* pb,
                                            exec::CommandFactoryPtr factory, adapter::os::ManagerPtr fs) {
  if (!cs) return core::Fail(core::New("cluster storage not set"));
  if (pb == nullptr) return core::Fail(core::New("backup not set"));
  if (!factory) return core::Fail(core::New("cmd factory not set"));
  if (!fs) return core::Fail(core::New("os manager not set"));
  std::unique_ptr<Case> c(new Case());
  c->cs_ = std::move(cs);
  // Copied, so the caller's settings need not outlive the case.
  c->pb_ = *pb;
  c->cmdFactory_ = std::move(factory);
  c->osManager_ = std::move(fs);
  c->log_ = logger::silent::New();
  // Every entry directly inside the backup path, hidden ones included.
  c->rollbackFunc_ = [](const core::Context&, const std::string& pattern) { return adapter::os::RemoveGlob(pattern); };
  return c;
}

// A null store leaves the file-system rollback in place.
Case& Case::WithS3Client(adapter::s3::ObjectStorePtr s3) {
  if (!s3) return *this;
  s3Client_ = std::move(s3);
  // The asterisk is part of the prefix: the objects the utility wrote under
  // the backup path stay, so a repository that was there already never
  // goes with a failed initialisation.
  rollbackFunc_ = [s3 = s3Client_](const core::Context& ctx, const std::string& prefix) {
    return s3->RemoveAll(ctx, prefix);
  };
  return *this;
}

// configOnly has an effect only with the storage type "S3"; Exec does not look at it otherwise.
Case& Case::WithS3Options(entities::backup::S3Options opts, bool configOnly) {
  s3Opts_ = std::move(opts);
  s3ConfigOnly_ = configOnly;
  return *this;
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Case& Case::WithCopyProgram(std::string program) {
  copyProgram_ = std::move(program);
  return *this;
}

core::Error Case::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // The storage type alone chooses the route, by exact comparison; whether a store was given plays
  // no part here.
  const bool s3 = pb_.StorageType == "S3";
  if (s3) {
    if (auto err = createS3Config(sctx)) {
      return span->SetError(core::Errorw(err, "failed to create s3 files with credentials: {}", err));
    }
    // Ends before the recovery information is read, so the groups are not queried in this mode.
    if (s3ConfigOnly_) return {};
  }
  auto groups = cs_->GetRepGroupsRecoveryInfo(sctx);
  if (!groups) return span->SetError(groups.error());
  if (!s3) {
    // These failures return without a rollback on purpose: checkPath turns away a directory that
    // has entries, and a rollback would remove those very entries.
    if (auto err = checkPath(pb_.BackupPath)) return span->SetError(err);
    if (auto err = checkPath(pb_.EtcdDumpPath)) return span->SetError(err);
  }
  if (auto err = initRepo(sctx, s3)) {
    rollback(sctx, err);
    return span->SetError(err);
  }
  if (auto err = addInstanceToBackupRepo(sctx, *groups, s3)) {
    rollback(sctx, err);
    return span->SetError(err);
  }
  return {};
}

// A failure in here is only logged, so the caller still gets the error that caused the rollback.
void Case::rollback(const core::Context& ctx, const core::Error&) {
  // Not bound to the command's cancellation: a cancelled run still cleans up.
  auto [detached, cancel] = core::Detached(ctx, core::Minute * 5);
  if (auto err = rollbackFunc_(detached, GlobQuote(pb_.BackupPath) + "/*")) {
    log_->Errorw("rollback failed", "error", err);
  }
  cancel();
}

// Accepts an empty directory, creates a missing one, and rejects a plain file or a directory with
// entries.
core::Error Case::checkPath(const std::string& path) {
  auto st = osManager_->Stat(path);
  if (st) {
    if (!st->IsDir()) return core::Errorf("file {} exists but is not a directory", path);
    auto dir = osManager_->Open(path);
    if (!dir) return core::Errorw(dir.error(), "failed to open existing directory {}: {}", path, dir.error());
    // One entry is enough to show that the directory is not empty, so a large one is not read
    // through.
    auto entries = (*dir)->Readdir(1);
    (void)(*dir)->Close();
    if (entries && !entries->empty()) return core::Errorf("directory {} is not empty", path);
    // End of file is how an empty directory answers, hence no error; other read errors are
    // reported.
    if (!entries && !core::Is(entries.error(), adapter::os::ErrEOF)) {
      return core::Errorw(entries.error(), "read directory {}: {}", path, entries.error());
    }
    return {};
  }
  if (osManager_->IsNotExist(st.error())) {
    // Mode 0700 is octal: only the owner may enter, read or write.
    if (auto err = osManager_->MkdirAll(path, 0700)) return core::Errorw(err, "create directory {}: {}", path, err);
    log_->Infow("Folder did not exist but has just been created", "path", path);
  }
  return {};
}

// Writes the local file first, then sends it to the hosts. An error at any of these steps keeps
// Exec from starting the utility.
core::Error Case::createS3Config(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  entities::backup::S3Config config{.Host = s3Opts_.Host,
                                    .Port = s3Opts_.Port,
                                    .AccessKey = s3Opts_.AccessKey,
                                    .SecretKey = s3Opts_.SecretAccessKey,
                                    .Bucket = s3Opts_.Bucket,
                                    .Region = s3Opts_.Region,
                                    .HTTPS = s3Opts_.HTTPS ? "on" : "off",
                                    .BufferSize = s3Opts_.BufferSize,
                                    .Retries = s3Opts_.Retries,
                                    .Timeout = s3Opts_.Timeout};
  if (auto err = entities::backup::WriteS3Config(*osManager_, pb_.S3ConfigPath, config)) return span->SetError(err);
  // The copies are sent from a private twin of the file: a copy to this
  // host itself would otherwise write the file while it is being read.
  const std::string twin = pb_.S3ConfigPath + ".copy";
  if (auto err = entities::backup::WriteS3Config(*osManager_, twin, config)) return span->SetError(err);
  // The error is kept until the twin is removed, since the twin holds the access keys and should
  // not stay behind when a copy fails.
  auto err = copyS3ConfigToOtherNodes(sctx, twin);
  (void)osManager_->Remove(twin);
  return span->SetError(err);
}

// Goes through the hosts one at a time and stops at the first failure, so hosts later in the
// layout have not received the file by then.
core::Error Case::copyS3ConfigToOtherNodes(const core::Context& ctx, const std::string& source) {
  auto layout = cs_->GetTureenData(ctx);
  if (!layout) {
    log_->Errorw("get tureen data", "error", layout.error());
    return layout.error();
  }
  for (const auto& [host, node] : layout->Layout) {
    log_->Infof("creating s3 config on node {}", host);
    // "-p" keeps the owner-only mode on the other side.
    auto cmd = cmdFactory_->NewCommand(ctx, copyProgram_, {"-p", source, host + ":" + pb_.S3ConfigPath});
    if (!cmd) {
      log_->Errorf("error: {}", cmd.error());
      return cmd.error();
    }
    auto [out, err] = (*cmd)->CombinedOutput();
    log_->Debugf("Got output: {}", out);
    if (err) {
      log_->Errorf("error: {}", err);
      return core::Errorw(err, "copy s3 config to {}: {}: {}", host, err, out);
    }
    log_->Infof("s3 config was created on node {}", host);
  }
  return {};
}

// The text in what serves as both log message and error prefix, giving "tidekeep init cmd: error:
// output". The output goes into the error because it is captured here rather than shown on the
// console.
core::Error Case::runTidekeep(const core::Context& ctx, const std::vector<std::string>& args, const std::string& what,
                              const logger::LoggerPtr& log) {
  auto cmd = cmdFactory_->NewCommand(ctx, executables::PgTidekeep(), args);
  if (!cmd) {
    log->Errorw(what, "error", cmd.error());
    return cmd.error();
  }
  auto [out, err] = (*cmd)->CombinedOutput();
  log->Debugw(what, "output", out);
  if (err) {
    log->Errorw(what, "error", err, "output", out);
    return core::Errorw(err, "{}: {}: {}", what, err, out);
  }
  return {};
}

core::Error Case::initRepo(const core::Context& ctx, bool s3) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  std::vector<std::string> args{"init", "--backup-path", pb_.BackupPath};
  if (s3) args.insert(args.end(), {"--s3", "minio", "--s3-config-file", pb_.S3ConfigPath});
  return span->SetError(runTidekeep(sctx, args, "tidekeep init cmd", log_));
}

// Registers the groups one after another in the order of their names. The first failure ends the
// loop, and Exec then calls rollback for the whole repository, not just for the failed group.
core::Error Case::addInstanceToBackupRepo(const core::Context& ctx,
                                          const std::map<std::string, RepGroupRecoveryInfo>& groups, bool s3) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  for (const auto& [shard, group] : groups) {
    // The instance takes the shard's name, and the delete case later passes a group's name as
    // "--instance", so the two have to agree. Data directory and host differ per group; port, user
    // and binary path are shared by all.
    std::vector<std::string> args{"add-instance", "--backup-path", pb_.BackupPath, "-D", group.PgData,
                                  "--instance", shard, "--remote-host", group.Host, "--remote-port", pb_.RemotePort,
                                  "--remote-path", std::string(global::KorvaneBinPath()), "--remote-user",
                                  pb_.RemoteUser};
    // Has to match the options given to initRepo, so that the instance is added to the same
    // catalog.
    if (s3) args.insert(args.end(), {"--s3", "minio", "--s3-config-file", pb_.S3ConfigPath});
    if (auto err = runTidekeep(sctx, args, "tidekeep add-instance cmd", log_->With("shard", shard, "node", group.Host))) {
      return span->SetError(err);
    }
  }
  return {};
}

}  // namespace vvz::cases::backup::tidekeep::init
