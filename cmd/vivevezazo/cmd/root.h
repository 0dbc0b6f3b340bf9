#pragma once
// The root command of vivevezazo: builds the objects every command shares,
// registers the command groups in the root's fixed order, adds the global
// flags, and runs one command: parse, the pre-run step (installation
// check, cluster name, audit line, flags from the environment and the
// defaults file, log settings), the required-flag check and the command's
// action. Exit status 0 on success (a declined confirmation included), 1
// on any error.

#include "internal/cli/cli.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/core/error.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::cmd::vivevezazo::cmd {

namespace frame = ::vvz::cmd;

inline constexpr const char* kVersion = "17.5.1";

// Builds one command group over the shared settings.
using GroupConstructor = std::function<frame::CommandObjectPtr(frame::CommonSettings* settings)>;
struct Group {
  std::string Name;
  GroupConstructor New;
};

// The command groups in the root's fixed order; groups that are not part
// of the program yet are absent.
const std::vector<Group>& Groups();

// Build-time choices a test build may replace.
struct MainOptions {
  std::string DefaultsDir;      // default: the build's defaults directory
  std::string OptionsTemplate;  // default: the build's option template
  std::vector<Group> ExtraGroups;
};

class CommandMain {
 public:
  cli::Command* Command() { return srcCommand_.get(); }
  // Runs the tree on the arguments; the exit status.
  int Execute(int argc, const char* const* argv);
  // The error a run ended with (for Execute's caller and tests).
  core::Error Run(const std::vector<std::string>& args);

 private:
  friend std::unique_ptr<CommandMain> NewCommandMain(MainOptions options);
  CommandMain() = default;
  void PrepareTree(cli::Command* app, bool isRoot);
  void PreRun(frame::Command* command, const std::vector<std::string>& args);
  std::string HelpOf(const cli::Command* command) const;

  std::shared_ptr<frame::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo cfg_;
  logger::LoggerPtr log_;
  std::string logLevel_;
  std::string logFormat_;
  util::uuid::UUID mid_;
  frame::CommonSettings settings_;
  MainOptions options_;
  std::vector<frame::CommandObjectPtr> groups_;
};

// Ends the process (status 1) when the option template cannot be read.
std::unique_ptr<CommandMain> NewCommandMain(MainOptions options = {});

}  // namespace vvz::cmd::vivevezazo::cmd
