#pragma once
// A command run on this host as a child process.

#include <optional>
#include <string>
#include <vector>

#include "internal/exec/command.h"

namespace vvz::exec {

class LocalCommand final : public Command {
 public:
  // path is the resolved program, name what the caller asked for.
  LocalCommand(core::Context ctx, std::string name, std::string path, std::vector<std::string> args);

  std::pair<std::string, core::Error> CombinedOutput() override;
  std::pair<int, core::Error> ExitStatus() const override;
  std::pair<std::string, core::Error> Output() override;
  core::Error Run() override;
  std::string String() const override;
  Command& WithDir(std::string dir) override;
  Command& WithEnvs(std::vector<std::string> envs) override;
  Command& WithStderr(Writer& w) override;
  Command& WithStdin(Reader& r) override;
  Command& WithStdout(Writer& w) override;

  // The environment the child gets: the added entries when there are any
  // (a later entry of a name replaces an earlier one), else the tool's own.
  std::vector<std::string> Environment() const;

 private:
  core::Context ctx_;
  std::vector<std::string> envs_;
  std::string dir_;
  std::string name_;
  std::string path_;
  std::vector<std::string> args_;
  Writer* stdout_;
  Writer* stderr_;
  Reader* stdin_ = nullptr;
  bool started_ = false;
  std::optional<int> wait_status_;
};

}  // namespace vvz::exec
