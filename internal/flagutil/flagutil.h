#pragma once
// Flag helpers of the command line: the flag set a running command sees,
// the environment-variable name of a flag, filling flags that the command
// line left unset from the environment and from the defaults file, and
// the checks of required flags, which run after those sources.
//
// A flag counts as set once it has a value from any source: the command
// line, its environment variable ("VRK_" and the flag name in upper case,
// "-" turned into "_") or the defaults file (the first file of the
// defaults directory whose name matches "rezaradi-.*\.env$"). The cluster
// name is never taken from the defaults file.

#include "internal/cli/cli.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/duration.h"
#include "internal/core/error.h"

namespace vvz::flagutil {

using FlagSet = std::vector<cli::Flag*>;
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The named flags (no positionals, no help or version flags) that a
// command accepts: its own and those of every command above it, which
// the parser lets through to it. Sorted by name.
FlagSet FullFlagSet(cli::Command* command);

// The flag's name without dashes: its long name, else its short one.
std::string FlagName(const cli::Flag* flag);

// "VRK" + "store-ca-file" -> "VRK_STORE_CA_FILE".
std::string VariableName(std::string_view prefix, std::string_view flagName);

// True when the flag has a value from the command line, the environment
// or the defaults file.
bool Changed(const cli::Flag* flag);

// Gives the flag a value as if the text had been written on the command
// line; the parser's error when the flag rejects it.
core::Error SetFlag(cli::Flag* flag, const std::string& text);

// Fills flags not set yet from the environment (empty variables count as
// unset). Returns the last rejected value as
// "invalid value %q for %s: %w from env"; the others are applied.
core::Error SetFlagsFromEnv(const FlagSet& flags, std::string_view prefix, const EnvLookup& lookup = {});

// Fills flags still not set from the defaults file of dir; a missing or
// unreadable file applies nothing and is no error. Returns the last
// rejected value as "invalid value %q for %s: %w from file", or, when none
// was rejected, "defaults file %s skipped: not a regular file" for an entry
// passed over.
core::Error SetFlagsFromFile(const FlagSet& flags, std::string_view prefix, const std::string& dir);

// Whether an entry name is one of a defaults file.
bool MatchesDefaultsName(std::string_view name);

// The defaults file of dir as a map, or why there is none ("not found"
// when no entry matches). An entry of that name that is not a regular file
// (a pipe, a device) is passed over and its path added to skipped.
core::Result<std::map<std::string, std::string>> ConfigParamsFromFile(const std::string& dir,
                                                                      std::vector<std::string>* skipped = nullptr);

// Required flags are checked by CheckRequired, after the environment and
// the defaults file: TakeOverRequired turns the parser's own check off for
// every flag of the tree that asks for it and remembers those flags.
void TakeOverRequired(cli::Command* root);
bool IsRequired(const cli::Flag* flag);
// The first required flag of the set that has no value.
core::Error CheckRequired(const FlagSet& flags);

// A duration flag ("100ms", "3s", "2m", "1h") bound to target; values of
// zero or less are refused.
cli::Flag* AddDurationFlag(cli::Command* app, const std::string& name, core::Duration* target,
                             const std::string& help);

// Flags that commands below inherit (the root's global flags, a group's
// shared flags).
void MarkPersistent(cli::Flag* flag);
bool IsPersistent(const cli::Flag* flag);

}  // namespace vvz::flagutil
