#pragma once
// A command run on another host through one SSH session.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/exec/command.h"

struct ssh_key_struct;
struct ssh_session_struct;
struct ssh_channel_struct;

namespace vvz::exec {

using SSHKey = std::shared_ptr<ssh_key_struct>;

struct SSHSettings {
  std::string user = "postgres";
  int port = 22;
  core::Duration timeout = core::Second * 5;
  SSHKey signer;
  std::string known_hosts;  // empty: the running user's ~/.ssh/known_hosts
};

// "host:port", with an IPv6 literal in square brackets.
std::string JoinHostPort(std::string_view host, int port);

// The text sent to the remote shell: the environment entries and then the
// command line, joined by single blanks.
core::Result<std::string> RemoteCommandText(const std::vector<std::string>& envs, const std::string& command_line);

// The command line: the command as it is, then each argument quoted.
std::string RemoteCommandLine(std::string_view command, const std::vector<std::string>& args);

// Loads an unencrypted private key.
core::Result<SSHKey> LoadPrivateKey(std::string_view path);

class RemoteCommand final : public Command {
 public:
  // Connects to host; the command is bound to ctx.
  static core::Result<std::unique_ptr<RemoteCommand>> Connect(const core::Context& ctx, const SSHSettings& settings,
                                                              std::string_view host, std::string command_line);
  ~RemoteCommand() override;

  std::pair<std::string, core::Error> CombinedOutput() override;
  std::pair<int, core::Error> ExitStatus() const override;
  std::pair<std::string, core::Error> Output() override;
  core::Error Run() override;
  std::string String() const override;
  // Remote commands have no working directory: calling this is a
  // programming error and ends the program with "unsupported method".
  Command& WithDir(std::string dir) override;
  Command& WithEnvs(std::vector<std::string> envs) override;
  Command& WithStderr(Writer& w) override;
  Command& WithStdin(Reader& r) override;
  Command& WithStdout(Writer& w) override;

 private:
  RemoteCommand(core::Context ctx, std::string host, ssh_session_struct* client, ssh_channel_struct* session,
                std::string command);
  void Close();
  // Exchanges data until the remote command has ended; the run's error.
  core::Error Exchange();

  core::Context ctx_;
  std::string host_;
  ssh_session_struct* client_;
  ssh_channel_struct* session_;
  std::string command_;
  std::vector<std::string> envs_;
  int exit_code_ = 0;
  core::Error code_error_;
  std::once_flag once_;
  bool closed_ = false;
  Writer* stdout_ = nullptr;
  Writer* stderr_ = nullptr;
  Reader* stdin_ = nullptr;

 public:
  // What the remote side reported; filled by the channel callbacks.
  struct Outcome {
    bool has_status = false;
    int status = 0;
    std::string signal;
  };

 private:
  Outcome outcome_;
};

}  // namespace vvz::exec
