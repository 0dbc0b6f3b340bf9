#pragma once
// script: SQL statements, given as a list or read from a file, run one by
// one on the broadcaster's groups without a transaction (each statement
// commits by itself on every group), with every group's rows printed.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/cases/forall/forall.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"

namespace vvz::cases::script {

using forall::Broadcaster;
using forall::BroadcasterPtr;

// Comments removed: "--" up to the end of its line (the line break is
// kept) and "/* ... */" up to the nearest "*/". Text inside single quotes
// is left as it is, so literals keep their "--" and "/*".
std::string RemoveComments(std::string_view text);

// The statements of a text split at every ";" outside single quotes, each
// trimmed; empty statements stay in the list. Only single quotes are
// recognised: a ";" in a dollar-quoted body or a quoted identifier ends the
// statement.
std::vector<std::string> SplitSQLQueries(std::string_view text);

class Case {
 public:
  explicit Case(BroadcasterPtr broadcaster);

  Case& WithLogger(logger::LoggerPtr log);
  Case& WithFile(std::string name);
  Case& WithQueries(std::vector<std::string> queries);
  Case& WithFileManager(adapter::os::ManagerPtr fs);
  // Where the statements and the rows are written (default: standard output).
  Case& WithOutput(std::ostream& out);

  // The file's statements when a file is set, else the list. Every group's
  // output is printed; when a statement failed on any group the call fails
  // after the last statement with that failure.
  core::Error Exec(const core::Context& ctx);

 private:
  core::Error execFile(const core::Context& ctx);
  core::Error execQueries(const core::Context& ctx, const std::vector<std::string>& queries);

  logger::LoggerPtr log_;
  std::string file_;
  std::vector<std::string> queries_;
  BroadcasterPtr broadcaster_;
  adapter::os::ManagerPtr fs_;
  std::ostream* out_;
};
using CasePtr = std::shared_ptr<Case>;

// Refuses a missing broadcaster with "broadcaster is not set".
core::Result<CasePtr> NewCase(BroadcasterPtr broadcaster);

}  // namespace vvz::cases::script
