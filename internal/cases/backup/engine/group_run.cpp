// The backup utility's backup of one replication group.
#include "internal/cases/backup/engine/engine.h"
#include "internal/cases/backup/remote/dirs.h"
#include "internal/global/global.h"

namespace vvz::cases::backup::engine {

// Builds the argument list without running anything, as separate words with command first.
// performTidekeep appends the external directories afterwards, since those must be validated on
// the group's host first.
std::vector<std::string> Backup::BackupArgs(const std::string& command, const RepGroupInfo& group,
                                            const pg::connect::Config& params, const TureenData& layout,
                                            const core::Time& start) const {
  const bool debug = log_->GetLevel() == "debug";
  int port = params.Port;
  // A port of 0 means the connection parameters carry none, so the cluster layout's initial port
  // is used; params.Port 5433 is kept, while 0 becomes PGsInitialPort.
  if (port == 0) port = layout.Spec.PGsInitialPort;
  std::vector<std::string> args{command,
                                "--backup-path", args_.BackupPath,
                                "--instance", group.MarloName,
                                "-p", std::to_string(port),
                                "-j", std::to_string(args_.BcpOpts.Jobs),
                                "-b", args_.BcpOpts.Backupmode};
  for (auto& a : args_.BcpOpts.CompressOptions()) args.push_back(std::move(a));
  // The logger's own level drives the utility's verbosity: at debug the file log is verbose,
  // otherwise log. The console gets the same level only with LogToConsole set, and is off without
  // it.
  args.insert(args.end(), {"--log-level-console", args_.LogToConsole ? (debug ? "verbose" : "log") : "off",
                           "--log-level-file", debug ? "verbose" : "log",
                           "--lock-lifetime", std::to_string(args_.LockLifeTime),
                           "--log-filename", "pg_tidekeep-" + group.MarloName + ".log",
                           "--log-rotation-size", "20MB"});
  if (!args_.LogDirectory.empty()) args.insert(args.end(), {"--log-directory", args_.LogDirectory});
  if (args_.StorageType == "remote") {
    // With remote storage the utility reaches the group over ssh by itself, so the host named here
    // is the group's, unlike in ArchivePushArgs, where it is the backup node's.
    args.insert(args.end(), {"--remote-host", group.HostName, "--remote-path", std::string(global::KorvaneBinPath()),
                             "--remote-proto", "ssh", "--remote-port", args_.RemotePort, "--remote-user",
                             args_.RemoteUser, kUtilitySshOptions});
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
  // Called ahead of the first step that can fail, so each early return below comes after it. The
  // path is specific to this group and backup id, which leaves the group's other backups out of
  // it.
  pushRemoveAll(args_.BackupPath + "/backups/" + group.MarloName + "/" + id, "clean backup files");
  auto params = connParams(ctx, group);
  if (!params) return params.error();
  auto args = BackupArgs(command, group, *params, layout, start);
  if (!args_.ExternalDirs.empty()) {
    log_->Debugw("external dirs", "dirs", args_.ExternalDirs);
    // The directories have to exist from the group's point of view, so they are checked on
    // group.HostName; a failure returns before the utility is started.
    if (auto err = validateDirs(ctx, args_.ExternalDirs, group.HostName)) {
      log_->Errorw("validatiton of external dirs failed", "error", err, "host", group.HostName);
      return err;
    }
    args.push_back("--external-dirs=" + args_.ExternalDirs);
    log_->Debug("external dirs added successfully");
  }
  log_->Debugf("backup command: {}", fmt::join(args, " "));
  core::Error err;
  // The storage type decides how the utility is started. For remote storage it goes through
  // cmdFactory_ with the access entries in its environment; for other types the arguments are
  // joined into one shell line and run over ssh on the group's host.
  if (args_.StorageType == "remote") {
    auto cmd = cmdFactory_->NewCommand(ctx, TidekeepPath(), args);
    if (!cmd) return cmd.error();
    (*cmd)->WithEnvs(remote::AccessEnvEntries(*params)).WithStdout(exec::Stdout()).WithStderr(exec::Stderr());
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
  // ValidateDirs decides which shell lines to run; the callback turns each into a remote command
  // with a factory of its own and a five second timeout.
  return remote::ValidateDirs(dirs, log_, [&](const std::string& line) -> core::Result<exec::CommandPtr> {
    auto factory = exec::NewFactory();
    factory->WithUser(args_.RemoteUser).WithTimeout(core::Second * 5);
    try {
      // std::stoi throws on text that is not a number or does not fit an int, so the exception is
      // turned into an error naming the port.
      factory->WithPort(std::stoi(args_.RemotePort));
    } catch (...) {
      return core::Fail(core::Errorf("invalid ssh port {:?}", args_.RemotePort));
    }
    if (auto err = factory->WithPrivateKey(args_.PrivateSSHKeyPath)) return core::Fail(err);
    return factory->NewRemoteCommand(ctx, host, line, {});
  });
}

}  // namespace vvz::cases::backup::engine
