/*
 * Turns a command line and a group's connection parameters into a shell script and runs it on a
 * host over SSH. The function made by NewSshExec loads the key, connects to a remote "/bin/sh",
 * feeds it the text from RemoteScript and waits for it to end. ShellLine builds a quoted command
 * line for such a script, and AccessEnvEntries gives the same access variables to a child process
 * instead.
 */
#include "internal/cases/backup/remote/ssh.h"

#include <fmt/format.h>

#include "internal/exec/quote.h"
#include "internal/exec/remote.h"

namespace vvz::cases::backup::remote {

std::string RemoteScript(const std::string& command_line, const pg::connect::Config& params) {
  std::string script;
  // Has the signature SetAccessEnvs calls back with, so one lambda serves both the direct exports
  // and the access variables. Appending to a string has no error to report, hence the empty Error.
  auto exportVar = [&](const std::string& name, const std::string& value) {
    script += fmt::format("export {}={}\n", name, exec::ShellQuote(value));
    return core::Error();
  };
  // The group's server as the tool reached it: the server's socket on the
  // host need not lie where the utility's client library looks by default.
  if (!params.Host.empty()) exportVar("PGHOST", params.Host);
  exportVar("PGPORT", std::to_string(params.Port));
  exportVar("PGUSER", params.User);
  params.SetAccessEnvs({exportVar});
  script += command_line + " || exit 1\n";
  return script;
}

std::vector<std::string> AccessEnvEntries(const pg::connect::Config& params) {
  std::vector<std::string> envs;
  params.SetAccessEnvs({[&](const std::string& name, const std::string& value) {
    // The value stays unquoted because no shell reads it; quotes would become part of the
    // variable.
    envs.push_back(name + "=" + value);
    return core::Error();
  }});
  return envs;
}

std::string ShellLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = exec::ShellQuote(program);
  for (const auto& a : args) line += " " + exec::ShellQuote(a);
  return line;
}

RemoteExecFunc NewSshExec(SshExecOptions options) {
  // The options are copied into the function, but the writers in them are pointers and must live
  // as long as it is used.
  return [options](const core::Context& ctx, const std::string& user, const std::string& host,
                   const std::string& port, core::Duration timeout, const std::string& command_line,
                   const std::string& key_path, const pg::connect::Config& params,
                   const logger::LoggerPtr& log) -> core::Error {
    auto key = exec::LoadPrivateKey(key_path);
    if (!key) return key.error();
    exec::SSHSettings settings;
    settings.user = user;
    settings.timeout = timeout;
    settings.signer = *key;
    settings.known_hosts = options.known_hosts;
    try {
      settings.port = std::stoi(port);
    } catch (...) {
      // Reached when stoi throws, for text that does not start with a number or a number beyond
      // int, and before any connection is made.
      return core::Errorf("invalid ssh port {:?}", port);
    }
    auto cmd = exec::RemoteCommand::Connect(ctx, settings, host, "/bin/sh");
    if (!cmd) return cmd.error();
    const std::string script = RemoteScript(command_line, params);
    exec::StringReader in(script);
    (*cmd)->WithStdin(in);
    (*cmd)->WithStdout(options.stdout_writer ? *options.stdout_writer : exec::Stdout());
    (*cmd)->WithStderr(options.stderr_writer ? *options.stderr_writer : exec::Stderr());
    // The run itself sends KILL to the remote shell when ctx ends.
    auto err = (*cmd)->Run();
    // Cancellation only adds a log line; the error is returned either way.
    if (err && ctx.Err()) log->Infow("received term signal", "host", host);
    return err;
  };
}

}  // namespace vvz::cases::backup::remote
