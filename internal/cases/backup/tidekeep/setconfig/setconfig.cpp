/*
 * Writes settings into the utility's configuration by running its "set-config" command for the
 * chosen replication groups, one task per group. Exec takes the groups from the store and narrows
 * them to one if a shard is named; each task then checks the external directories, builds the
 * arguments and runs the program. The tasks read the public fields of the case while they run, so
 * these must not be changed until Exec returns.
 */
#include "internal/cases/backup/tidekeep/setconfig/setconfig.h"

#include "internal/core/task_group.h"
#include "internal/cases/backup/remote/dirs.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::tidekeep::setconfig {


core::Result<std::unique_ptr<Case>> NewCase(std::string backup_path, std::shared_ptr<Store> store,
                                            exec::CommandFactoryPtr factory) {
  if (backup_path.empty()) return core::Fail(core::New("empty backup path"));
  if (!store) return core::Fail(core::New("cluster store is not set"));
  if (!factory) return core::Fail(core::New("command factory is not set"));
  // The constructor is private and open to this friend function only, so std::make_unique could
  // not call it.
  std::unique_ptr<Case> c(new Case());
  c->backupPath_ = std::move(backup_path);
  c->cs_ = std::move(store);
  c->cmdFactory_ = std::move(factory);
  c->log = logger::silent::New();
  return c;
}

core::Error Case::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto infos = cs_->GetRepGroupsRecoveryInfo(sctx);
  if (!infos) return span->SetError(infos.error());
  // Starts with all groups; a named shard replaces the map with its single entry.
  std::map<std::string, RepGroupRecoveryInfo> chosen = *infos;
  if (!shard.empty()) {
    auto it = infos->find(shard);
    // An unknown shard fails here, before the first task starts, so no group's configuration is
    // touched.
    if (it == infos->end()) return span->SetError(core::Errorf("invalid shard name: {}", shard));
    chosen = {{it->first, it->second}};
  }
  core::TaskGroup tasks(sctx, maxTasks > 0 ? static_cast<size_t>(maxTasks) : 0);
  for (const auto& [name, g] : chosen) {
    // Each task owns a copy of its group but points to the case itself, which has to stay alive
    // until Wait returns.
    tasks.Go([this, g = g](const core::Context& c) { return executeSetConfig(c, g); });
  }
  return span->SetError(tasks.Wait());
}

std::vector<std::string> Case::Arguments(const RepGroupRecoveryInfo& group) const {
  std::vector<std::string> a{"set-config", "-B", backupPath_, "--instance", group.MarloName};
  // The test is whether the optional is set, not its value, so 0 is passed on as
  // "--retention-redundancy 0". The same holds for the other optional settings.
  if (args.RetentionRedundancy) a.insert(a.end(), {"--retention-redundancy", std::to_string(*args.RetentionRedundancy)});
  if (args.RetentionWindow) a.insert(a.end(), {"--retention-window", std::to_string(*args.RetentionWindow)});
  if (args.PGData) a.insert(a.end(), {"--pgdata", *args.PGData});
  if (args.WalDepth) a.insert(a.end(), {"--wal-depth", std::to_string(*args.WalDepth)});
  // The remote options go in as one set and need both port and user; the host comes from the
  // group, so the line differs from group to group.
  if (args.RemotePort && args.RemoteUser) {
    a.insert(a.end(), {"--remote-host", group.Host, "--remote-path", std::string(global::KorvaneBinPath()),
                       "--remote-proto", "ssh", "--remote-port", std::to_string(*args.RemotePort), "--remote-user",
                       *args.RemoteUser});
  }
  if (args.ArchiveTimeout) a.insert(a.end(), {"--archive-timeout", std::to_string(*args.ArchiveTimeout)});
  if (!s3ConfigPath.empty()) a.insert(a.end(), {"--s3", "minio", "--s3-config-file", s3ConfigPath});
  if (args.ExternalDirs) a.insert(a.end(), {"--external-dirs", *args.ExternalDirs});
  return a;
}

core::Error Case::executeSetConfig(const core::Context& ctx, const RepGroupRecoveryInfo& group) {
  if (args.ExternalDirs) {
    log->Debugw("external dirs", "dirs", *args.ExternalDirs);
    // Runs against the group's own host and before the command is created, so a rejected list
    // leaves this group's configuration as it was.
    if (auto err = validateDirs(ctx, *args.ExternalDirs, group.Host)) {
      log->Errorw("validatiton of external dirs failed", "error", err, "host", group.Host);
      return err;
    }
  }
  const std::string program = std::string(global::KorvaneBinPath()) + "/pg_tidekeep";
  auto a = Arguments(group);
  // Text for the log only: the arguments are joined with spaces without quoting, while the command
  // itself receives them as a vector.
  const std::string shown = fmt::format("{} {}", program, fmt::join(a, " "));
  auto cmd = cmdFactory_->NewCommand(ctx, program, a);
  if (!cmd) {
    log->Errorw("tidekeep command failed", "command", shown);
    return cmd.error();
  }
  log->Debugw("run", "command", shown);
  (*cmd)->WithStdout(exec::Stdout()).WithStderr(exec::Stderr());
  if (auto err = (*cmd)->Run()) {
    log->Errorw("tidekeep command failed", "command", shown);
    return err;
  }
  return {};
}

core::Error Case::validateDirs(const core::Context& ctx, const std::string& dirs, const std::string& host) {
  // ValidateDirs supplies just the command line; the lambda adds the context and the host. It
  // captures by reference, so it is valid only during this call.
  return remote::ValidateDirs(dirs, log, [&](const std::string& line) { return cmdFactory_->NewRemoteCommand(ctx, host, line, {}); });
}

}  // namespace vvz::cases::backup::tidekeep::setconfig
