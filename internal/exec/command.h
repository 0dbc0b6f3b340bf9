#pragma once
// Running outside programs: on this host as a child process, or on another
// host through an SSH session authenticated by a private key.
//
//   auto cmd = factory->NewCommand(ctx, "pg_dump", {"-s", conn});
//   if (!cmd) return cmd.error();
//   auto out = (*cmd)->Output();
//
// A command is configured with the With setters, run once (Run, Output or
// CombinedOutput) and then spent. Commands are bound to the context they
// were made with: a local child is killed when it ends, a remote command is
// sent the signal KILL.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/exec/stream.h"

namespace vvz::exec {

inline const core::Error ErrNotFound = core::Sentinel("executable file not found in $PATH");
inline const core::Error ErrNoProcessState = core::Sentinel("process state is nil");
inline const core::Error ErrPrivateKeyNotSet = core::Sentinel("private key not set");
inline const core::Error ErrUnknownExitStatus = core::Sentinel("unknown exit status");
inline const core::Error ErrAlreadyStarted = core::Sentinel("exec: already started");

// A local program ended with a non-zero code ("exit status 3") or by a
// signal ("signal: killed", code -1).
class ExitError final : public core::ErrorNode {
 public:
  ExitError(int code, int signal) : code_(code), signal_(signal) {}
  std::string Text() const override;
  int Code() const { return code_; }
  int Signal() const { return signal_; }

 private:
  int code_;
  int signal_;
};

// A remote command ended with a non-zero status ("Process exited with
// status 3"), or by a signal ("... from signal KILL", status 128 + signal).
class RemoteExitError final : public core::ErrorNode {
 public:
  RemoteExitError(int status, std::string signal) : status_(status), signal_(std::move(signal)) {}
  std::string Text() const override;
  int Status() const { return status_; }
  const std::string& Signal() const { return signal_; }

 private:
  int status_;
  std::string signal_;
};

class Command {
 public:
  virtual ~Command() = default;

  // Runs the command; standard output and error together, in the order
  // written. The bytes are returned also when the run fails.
  virtual std::pair<std::string, core::Error> CombinedOutput() = 0;
  // Exit code of the finished run (see the implementations).
  virtual std::pair<int, core::Error> ExitStatus() const = 0;
  // Runs the command; its standard output.
  virtual std::pair<std::string, core::Error> Output() = 0;
  virtual core::Error Run() = 0;
  // Printable form for logs; values of secret settings are masked.
  virtual std::string String() const = 0;
  virtual Command& WithDir(std::string dir) = 0;
  // Appends "NAME=value" entries to the command's environment.
  virtual Command& WithEnvs(std::vector<std::string> envs) = 0;
  // The streams must outlive the run.
  virtual Command& WithStderr(Writer& w) = 0;
  virtual Command& WithStdin(Reader& r) = 0;
  virtual Command& WithStdout(Writer& w) = 0;
};

using CommandPtr = std::unique_ptr<Command>;

class CommandFactory {
 public:
  virtual ~CommandFactory() = default;

  // True when the program is found the way the system's program search
  // finds it (a name with a slash is a path; others are searched in PATH).
  virtual bool CheckExist(const core::Context& ctx, std::string_view name) const = 0;
  virtual core::Result<CommandPtr> NewCommand(const core::Context& ctx, std::string_view name,
                                              std::vector<std::string> args) const = 0;
  // Connects to host and prepares the command line: `command` is sent as it
  // is (it may be a whole shell line), each argument is quoted for the
  // remote shell.
  virtual core::Result<CommandPtr> NewRemoteCommand(const core::Context& ctx, std::string_view host,
                                                    std::string_view command,
                                                    std::vector<std::string> args) const = 0;
  virtual CommandFactory& WithPort(int port) = 0;
  // Loads an unencrypted private key (PEM or OpenSSH form); on failure the
  // factory keeps its previous key and the error is returned.
  virtual core::Error WithPrivateKey(std::string_view path) = 0;
  virtual CommandFactory& WithTimeout(core::Duration timeout) = 0;
  virtual CommandFactory& WithUser(std::string user) = 0;
  // The known-hosts file the server's host key is checked against; by
  // default the known_hosts file of the running user's SSH directory.
  virtual CommandFactory& WithKnownHostsFile(std::string path) = 0;
};

using CommandFactoryPtr = std::shared_ptr<CommandFactory>;

// The factory with the defaults: user "postgres", port 22, time-out 5 s,
// no key.
CommandFactoryPtr NewFactory();

// Finds a program as the system's program search does; the resolved path,
// or ErrNotFound.
core::Result<std::string> LookPath(std::string_view name);

}  // namespace vvz::exec
