#pragma once
// Running one shell command line on a replication group's host over SSH,
// with the group's PostgreSQL connection variables exported in the remote
// shell. The host's key is checked against a known-hosts file; the script
// (the exports, then the command line) reaches "/bin/sh" on its standard
// input, so no value (a password least of all) shows on a command line; the
// remote output goes to the tool's own; a cancelled context kills the
// remote shell with the signal KILL.
//
//   auto run = remote::NewSshExec();   // the running user's known_hosts
//   auto err = run(ctx, "postgres", "h2", "22", 5s, line, key, params, log);

#include <functional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/exec/stream.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::backup::remote {

// (context, SSH user, host, SSH port, connection time-out, command line,
// private-key path, the group's connection parameters, logger).
using RemoteExecFunc =
    std::function<core::Error(const core::Context&, const std::string&, const std::string&, const std::string&,
                              core::Duration, const std::string&, const std::string&,
                              const pg::connect::Config&, const logger::LoggerPtr&)>;

// The script fed to the remote shell: PGHOST (when the parameters have a
// host), PGPORT, PGUSER and the access variables exported (each value one shell word), then the command line
// followed by " || exit 1".
std::string RemoteScript(const std::string& command_line, const pg::connect::Config& params);

struct SshExecOptions {
  std::string known_hosts;  // empty: the running user's ~/.ssh/known_hosts
  exec::Writer* stdout_writer = nullptr;  // null: the tool's standard output
  exec::Writer* stderr_writer = nullptr;  // null: the tool's standard error
};

RemoteExecFunc NewSshExec(SshExecOptions options = {});

// The group's access variables as "NAME=value" entries for a child's
// environment: PGPASSWORD, or the four PGSSL* variables with a certificate.
std::vector<std::string> AccessEnvEntries(const pg::connect::Config& params);

// The command line of a program and its arguments, each argument one word
// for the POSIX shell.
std::string ShellLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace vvz::cases::backup::remote
