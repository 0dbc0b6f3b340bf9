/*
 * Validates one cluster backup group by group with the external utility. Exec first matches the
 * groups of the backup's description against those of the cluster and finds a host for each;
 * execParallel then runs one task per group, and validateBackup turns each run into a Message. A
 * command that cannot be created ends the work as an error, while a failed validation travels as a
 * Message, so the results of the other groups are still logged. The tasks share one queue under a
 * mutex, which is read only after all have finished.
 */
#include "internal/cases/backup/tidekeep/validate/validate.h"

#include <fmt/format.h>

#include <mutex>

#include "internal/cases/backup/tidekeep/delete/delete.h"
#include "internal/core/task_group.h"
#include "internal/exec/stream.h"
#include "internal/executables/executables.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::tidekeep::validate {

// The arguments are copied, so the caller's struct need not outlive the case. A null fs is
// replaced by a real manager and the logger starts as a silent one, so both can be used without a
// check. A missing store is the one failure here that does not wrap ErrInvalidParams.
core::Result<std::unique_ptr<Case>> New(std::shared_ptr<ClusterStore> cs, const entities::backup::TidekeepArgs* pb,
                                        exec::CommandFactoryPtr factory, adapter::os::ManagerPtr fs) {
  if (!cs) return core::Fail(core::New("invalid value of cluster store"));
  if (pb == nullptr) return core::Fail(core::Errorw(ErrInvalidParams, "empty backup: {}", ErrInvalidParams));
  if (!factory) return core::Fail(core::Errorw(ErrInvalidParams, "command factory not set: {}", ErrInvalidParams));
  std::unique_ptr<Case> c(new Case());
  c->cs_ = std::move(cs);
  c->pb_ = *pb;
  c->cmdFactory_ = std::move(factory);
  c->osManager_ = fs ? std::move(fs) : adapter::os::NewManager();
  c->log_ = logger::silent::New();
  return c;
}

Case& Case::WithSkipBlockValidation(bool on) {
  skipBlockValidation_ = on;
  return *this;
}
// Null is ignored, so an optional client can be passed on without a check. Whether a client is set
// also decides about the S3 arguments in ValidateArgs.
Case& Case::WithS3Client(adapter::s3::ObjectStorePtr s3) {
  if (s3) s3Client_ = std::move(s3);
  return *this;
}
Case& Case::WithLogger(logger::LoggerPtr log) {
  // A null logger keeps the current one, because the other methods use log_ without checking it.
  if (log) log_ = std::move(log);
  return *this;
}

core::Error Case::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto groups = cs_->GetRepGroups(sctx);
  if (!groups) {
    log_->Errorw("get repgroups error", "error", groups.error());
    return span->SetError(core::Errorw(groups.error(), "get repgroups error: {}", groups.error()));
  }
  auto data = cs_->GetClusterData(sctx);
  if (!data) {
    log_->Errorw("get cluster data error", "error", data.error());
    return span->SetError(core::Errorw(data.error(), "get cluster data error: {}", data.error()));
  }
  auto info = del::DescriptionOf(osManager_, s3Client_, pb_.BackupPath)->GetBackupInfo(sctx);
  if (!info) {
    log_->Errorw("parse backup info file error", "error", info.error());
    return span->SetError(info.error());
  }
  // Equal counts alone do not prove a match: groups a, b and groups a, c both count two. The names
  // are therefore compared further down.
  if (groups->size() != info->ServerInfo.size()) {
    log_->Error("attempt to validate backup for incompatible cluster");
    return span->SetError(core::New("attempt to validate backup for incompatible cluster"));
  }
  std::map<std::string, std::string> hosts;
  for (const auto& [id, group] : *groups) {
    auto params = cs_->GetSuConnstrMap(sctx, group, *data);
    if (!params) {
      log_->Errorw("get connstring map error", "shard", group.MarloName, "error", params.error());
      return span->SetError(
          core::Errorw(params.error(), "{} get connstring map error: {}", group.MarloName, params.error()));
    }
    auto host = params->first.find("host");
    // A missing host is stored as an empty string, so the name still counts as a group of the
    // cluster in the check below.
    hosts[group.MarloName] = host == params->first.end() ? "" : host->second;
  }
  std::vector<std::string> names;
  for (const auto& [name, group] : info->ServerInfo) {
    // A group of the backup that the cluster does not have has no host to
    // validate on.
    if (!hosts.contains(name)) {
      auto err = core::Errorf("replication group {} of the backup is not in the cluster", name);
      log_->Errorw("attempt to validate backup for incompatible cluster", "shard", name);
      return span->SetError(err);
    }
    names.push_back(name);
  }
  return span->SetError(execParallel(sctx, names, hosts));
}

core::Error Case::execParallel(const core::Context& ctx, const std::vector<std::string>& groups,
                               const std::map<std::string, std::string>& hosts) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  std::vector<validate::Message> queue;
  queue.reserve(groups.size());
  std::mutex mu;
  // Zero, a negative value or more tasks than groups all become one task per group. With 3 groups,
  // 0 and 8 both give 3, while 2 stays 2.
  if (pb_.MaxTasks <= 0 || static_cast<size_t>(pb_.MaxTasks) > groups.size()) {
    pb_.MaxTasks = static_cast<int>(groups.size());
  }
  {
    core::TaskGroup tasks(sctx, static_cast<size_t>(pb_.MaxTasks));
    for (const auto& name : groups) {
      // The name is copied because the loop variable changes while tasks run. The rest is captured
      // by reference and stays alive until Wait() returns. hosts.at cannot fail, since Exec found
      // a host entry for every name.
      tasks.Go([&, name](const core::Context& c) -> core::Error {
        auto m = validateBackup(c, hosts.at(name), name);
        if (!m) {
          log_->Errorw("validate failed", "shard", name, "error", m.error());
          return m.error();
        }
        std::lock_guard lock(mu);
        queue.push_back(std::move(*m));
        return {};
      });
    }
    log_->Info("waiting tasks to finish");
    // After Wait() no task writes to the queue any more, so the loop below reads it without the
    // lock.
    if (auto err = tasks.Wait()) return span->SetError(err);
  }
  core::Error result;
  for (const auto& m : queue) {
    if (m.IsError) {
      log_->Errorw("backup validate", "shard", m.Shard, "error", m.Message);
      // Each failure is logged with its group, and the last one in the queue becomes the returned
      // error. The queue is in the order in which tasks finished, not in group order.
      result = core::Errorf("backup validate: {}", m.Message);
    } else if (!m.Message.empty()) {
      log_->Info(m.Message);
    }
  }
  return span->SetError(result);
}

// The log file carries the group's name, so parallel runs on one host write to separate files. The
// file level follows this program's logger, "verbose" for debug and "log" otherwise; the console
// gets the same level or "off".
std::vector<std::string> Case::ValidateArgs(const std::string& group) const {
  std::vector<std::string> a{"validate", "--backup-path", pb_.BackupPath, "--instance", group,
                             "--backup-id", pb_.BackupID, "--log-filename", fmt::format("pg_tidekeep-{}.log", group),
                             "--log-rotation-size", "20MB"};
  if (skipBlockValidation_) a.push_back("--skip-block-validation");
  if (!pb_.LogDirectory.empty()) a.insert(a.end(), {"--log-directory", pb_.LogDirectory});
  const std::string level = log_->GetLevel() == "debug" ? "verbose" : "log";
  a.insert(a.end(), {"--log-level-file", level, "--log-level-console", pb_.LogToConsole ? level : "off"});
  if (s3Client_) a.insert(a.end(), {"--s3", "minio", "--s3-config-file", pb_.S3ConfigPath});
  return a;
}

core::Result<validate::Message> Case::validateBackup(const core::Context& ctx, const std::string& host,
                                                     const std::string& group) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const auto args = ValidateArgs(group);
  const std::string program = executables::PgTidekeep();
  const std::string shown = del::CommandLine(args);
  // The name speaks of where the utility runs: with the storage type "remote" it is started on
  // this host, with any other type on the group's host.
  const bool local = pb_.StorageType == "remote";
  // Only a starting value, replaced in both branches below.
  core::Result<exec::CommandPtr> cmd = core::Fail(core::New("no command"));
  if (local) {
    log_->Infow("local exec " + shown, "shard", group);
    cmd = cmdFactory_->NewCommand(sctx, program, args);
  } else {
    log_->Infow("remote exec " + shown, "shard", group, "host", host);
    cmd = cmdFactory_->NewRemoteCommand(sctx, host, program, args);
  }
  if (!cmd) {
    log_->Errorw("failed", "shard", group, "error", cmd.error());
    return core::Fail(span->SetError(cmd.error()));
  }
  (*cmd)->WithStderr(exec::Stderr()).WithStdout(exec::Stdout());
  if (auto err = (*cmd)->Run()) {
    // The span is marked as failed here because the function itself returns a Message and not an
    // error.
    span->SetError(err);
    std::string text = local ? fmt::format("backup validation shard={} failed: {}", group, err.Text())
                             : fmt::format("backup validation shard={} host={} failed: {}", group, host, err.Text());
    return validate::Message{.Message = std::move(text), .IsError = true, .Shard = group};
  }
  // The empty text tells execParallel that there is nothing to log for this group.
  return validate::Message{.Shard = group};
}

}  // namespace vvz::cases::backup::tidekeep::validate
