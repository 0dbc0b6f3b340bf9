/*
 * Filters the output of psql and edits a server dump, both line by line and without touching a
 * database. ValidateRestore cuts the output into lines and passes each to CheckLineForErrors,
 * which keeps those that begin with ERROR and that the shared checker does not know.
 * RewriteTablespaces walks the dump with a small state machine and asks for the definitions only
 * when it meets a statement to replace.
 */
#include "internal/cases/node/add/restore_check.h"

namespace vvz::cases::node::add {

ErrChecker::ErrChecker() {
  exact_ = {"ERROR:  0A000: cannot change global user password to encrypted one",
            // The schemas of the extensions every group is made with: the
            // dump creates them before it creates the extensions.
            "ERROR:  42P06: schema \"korvane\" already exists",
            "ERROR:  42P06: schema \"blockwatch\" already exists",
            // Every keeper makes this function on its own instance before
            // the group joins, so the copy of another group's schema meets it.
            "ERROR:  42723: function \"security_exec\" already exists with same argument types"};
  // The pattern leaves the role name open, including names with spaces; the exact texts have to
  // equal the whole line.
  patterns_.emplace_back("ERROR:  42710: role \".*\" already exists");
}

bool ErrChecker::contains(std::string_view line) const {
  if (exact_.contains(line)) return true;
  for (const auto& re : patterns_) {
    if (std::regex_search(line.begin(), line.end(), re)) return true;
  }
  return false;
}

const ErrChecker& AllowedErrors() {
  static const ErrChecker checker;
  return checker;
}

void CheckLineForErrors(std::string_view line, std::vector<std::string>& out) {
  // Only the start of the line counts, so LOCATION lines and notices that mention an error pass.
  if (line.substr(0, 5) == "ERROR" && !AllowedErrors().contains(line)) out.emplace_back(line);
}

std::pair<std::vector<std::string>, core::Error> ValidateRestore(std::string_view output) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    std::string_view line = output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    CheckLineForErrors(line, lines);
    // A last line without a line feed has been checked by now. Empty output never enters the loop
    // and counts as success.
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (lines.empty()) return {{}, {}};
  return {lines, ErrSchemaRestoreFailed};
}

void PrintRestoreErrors(const logger::LoggerPtr& log, const std::vector<std::string>& lines) {
  log->Error("list of occurred errors during psql restore: ");
  for (const auto& l : lines) log->Error(l);
}

core::Result<std::string> RewriteTablespaces(std::string_view dump, const TablespaceDefinitions& definitions) {
  std::string out;
  out.reserve(dump.size());
  bool inTablespaces = false, pastDatabases = false, written = false;
  size_t at = 0;
  while (at < dump.size()) {
    size_t end = dump.find('\n', at);
    // The line keeps its line feed, so copied lines come out byte for byte.
    std::string_view line = dump.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at + 1);
    at = end == std::string_view::npos ? dump.size() : end + 1;
    if (line.starts_with("-- Tablespaces") && !pastDatabases) {
      inTablespaces = true;
    } else if (line.starts_with("-- Databases")) {
      inTablespaces = false;
      // Never reset, so a later tablespace heading no longer opens a section.
      pastDatabases = true;
    } else if (inTablespaces && !line.starts_with("--") && line != "\n") {
      // The first statement line is where the definitions go; further ones are dropped. A failed
      // query ends the whole rewrite.
      if (!written) {
        auto defs = definitions();
        if (!defs) return core::Fail(defs.error());
        if (*defs) out += **defs;
        written = true;
      }
      continue;
    }
    out += line;
  }
  return out;
}

}  // namespace vvz::cases::node::add
