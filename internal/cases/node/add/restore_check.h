#pragma once
// The texts the schema copy works on: the tablespace section of a server
// dump, replaced by the cluster's own definitions, and the output of psql,
// checked line by line for errors other than the expected ones.

#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/logger/logger.h"

namespace vvz::cases::node::add {

inline const core::Error ErrSchemaRestoreFailed = core::Sentinel("psql schema restore failed");
inline const core::Error ErrDataRestoreFailed = core::Sentinel("psql data restore failed");

// The error lines a schema restore into a fresh group gives and that do no
// harm: roles and the extension's schema that already exist, and a
// superuser password the server refuses to change.
class ErrChecker {
 public:
  ErrChecker();
  bool contains(std::string_view line) const;

 private:
  std::set<std::string, std::less<>> exact_;
  std::vector<std::regex> patterns_;
};

// Built once.
const ErrChecker& AllowedErrors();

// The line when it is an error line the checker does not allow.
void CheckLineForErrors(std::string_view line, std::vector<std::string>& out);
// The unexpected error lines of a psql output, in order, with
// ErrSchemaRestoreFailed when there is one.
std::pair<std::vector<std::string>, core::Error> ValidateRestore(std::string_view output);
void PrintRestoreErrors(const logger::LoggerPtr& log, const std::vector<std::string>& lines);

// The cluster's tablespace definitions, or none; asked at most once.
using TablespaceDefinitions = std::function<core::Result<std::optional<std::string>>()>;
// The dump with the statements of its tablespace section (from a line
// beginning "-- Tablespaces" to one beginning "-- Databases") replaced by
// the definitions; its comments and empty lines stay.
core::Result<std::string> RewriteTablespaces(std::string_view dump, const TablespaceDefinitions& definitions);

}  // namespace vvz::cases::node::add
