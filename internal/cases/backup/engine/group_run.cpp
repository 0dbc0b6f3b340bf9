// The backup utility's backup of one replication group.
#include "internal/cases/backup/engine/engine.h"
#include "internal/exec/quote.h"
#include "internal/global/global.h"

namespace vvz::cases::backup::engine {

namespace {

std::vector<std::string> AccessEnvs(const pg::connect::Config& params) {
  std::vector<std::string> envs;
  params.SetAccessEnvs({[&](const std::string& name, const std::string& value) {
    envs.push_back(name + "=" + value);
    return core::Error();
  }});
  return envs;
}

}  // namespace

std::vector<std::string> Backup::BackupArgs(const std::string& command, const RepGroupInfo& group,
                                            const pg::connect::Config& params, const TureenData& layout,
                                            const core::Time& start) const {
  const bool debug = log_->GetLevel() == "debug";
  int port = params.Port;
  if (port == 0) port = layout.Spec.PGsInitialPort;
  std::vector<std::string> args{command,
                                "--backup-path", args_.BackupPath,
                                "--instance", group.MarloName,
                                "-p", std::to_string(port),
                                "-j", std::to_string(args_.BcpOpts.Jobs),
                                "-b", args_.BcpOpts.Backupmode};
  for (auto& a : args_.BcpOpts.CompressOptions()) args.push_back(std::move(a));
  args.insert(args.end(), {"--log-level-console", args_.LogToConsole ? (debug ? "verbose" : "log") : "off",
                           "--log-level-file", debug ? "verbose" : "log",
                           "--lock-lifetime", std::to_string(args_.LockLifeTime),
                           "--log-filename", "pg_tidekeep-" + group.MarloName + ".log",
                           "--log-rotation-size", "20MB"});
  if (!args_.LogDirectory.empty()) args.insert(args.end(), {"--log-directory", args_.LogDirectory});
  if (args_.StorageType == "remote") {
    args.insert(args.end(), {"--remote-host", group.HostName, "--remote-path", std::string(global::KorvaneBinPath()),
                             "--remote-proto", "ssh", "--remote-port", args_.RemotePort, "--remote-user",
                             args_.RemoteUser});
  }
  if (args_.StorageType == "S3") {
    for (auto& a : entities::backup::BackupS3Flags(args_.S3ConfigPath)) args.push_back(std::move(a));
  }
  args.insert(args.end(), {"--start-time", std::to_string(start.UnixSeconds())});
  if (args_.NoValidate) args.push_back("--no-validate");
  if (args_.SkipBlockValidation) args.push_back("--skip-block-validation");
  return args;
}

core::Error Backup::performTidekeep(const core::Context& ctx, const TureenData& layout, const std::string& command,
                                    const std::string& id, const RepGroupInfo& group, const core::Time& start) {
  pushRemoveAll(args_.BackupPath + "/backups/" + group.MarloName + "/" + id, "clean backup files");
  auto params = connParams(ctx, group);
  if (!params) return params.error();
  auto args = BackupArgs(command, group, *params, layout, start);
  if (!args_.ExternalDirs.empty()) {
    log_->Debugw("external dirs", "dirs", args_.ExternalDirs);
    if (auto err = validateDirs(ctx, args_.ExternalDirs, group.HostName)) {
      log_->Errorw("validatiton of external dirs failed", "error", err, "host", group.HostName);
      return err;
    }
    args.push_back("--external-dirs=" + args_.ExternalDirs);
    log_->Debug("external dirs added successfully");
  }
  log_->Debugf("backup command: {}", fmt::join(args, " "));
  core::Error err;
  if (args_.StorageType == "remote") {
    auto cmd = cmdFactory_->NewCommand(ctx, TidekeepPath(), args);
    if (!cmd) return cmd.error();
    (*cmd)->WithEnvs(AccessEnvs(*params)).WithStdout(exec::Stdout()).WithStderr(exec::Stderr());
    err = (*cmd)->Run();
  } else {
    err = remoteExecFunc_(ctx, args_.RemoteUser, group.HostName, args_.RemotePort, args_.Timeout,
                          remote::ShellLine(TidekeepPath(), args), args_.PrivateSSHKeyPath, *params, log_);
    if (err) log_->Errorw("exec pg_tidekeep", "shard", group.MarloName, "node", group.HostName, "error", err);
  }
  if (err) return core::Errorw(err, "exec pg_tidekeep: {}", err);
  return {};
}

core::Error Backup::validateDirs(const core::Context& ctx, const std::string& dirs, const std::string& host) {
  std::string_view rest = dirs;
  for (;;) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty() || dir[0] != '/') return core::Errorw(ErrExternalDirNotPath, "{}: {}", ErrExternalDirNotPath, dir);
    const std::string quoted = exec::ShellQuote(dir);
    const std::string cmdline = "ls -ld " + quoted;
    log_->Debugw("check ext dir", "dir", dir, "replacedDir", quoted, "cmd", cmdline);
    auto factory = exec::NewFactory();
    factory->WithUser(args_.RemoteUser).WithTimeout(core::Second * 5);
    try {
      factory->WithPort(std::stoi(args_.RemotePort));
    } catch (...) {
      return core::Errorf("invalid ssh port {:?}", args_.RemotePort);
    }
    auto made = [&]() -> core::Result<exec::CommandPtr> {
      if (auto err = factory->WithPrivateKey(args_.PrivateSSHKeyPath)) return core::Fail(err);
      return factory->NewRemoteCommand(ctx, host, cmdline, {});
    }();
    if (!made) {
      log_->Errorw("failed create remote command", "error", made.error(), "command", cmdline);
      return made.error();
    }
    exec::DiscardWriter discard;
    (*made)->WithStdout(discard).WithStderr(discard);
    if (auto err = (*made)->Run()) {
      log_->Errorw("failed execute remote command", "error", err, "command", cmdline);
      return core::WrapText(fmt::format("{}: {}", ErrExternalDirMissing, err), ErrExternalDirMissing, err);
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace vvz::cases::backup::engine
