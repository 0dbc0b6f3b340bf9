#pragma once
// Masking of secrets in a recorded command line (the journal's audit line,
// the command-history record, the metadata-lock holder).
//
// A flag is secret when a command marks it so, or when its long name holds
// "password", "passwd" or "secret"; every spelling of it is masked:
// "--password x", "--password=x", "-p x", "-px", "-p=x". A flag whose value
// is a connection string (marked, or named with "connstr") keeps the string
// in its credential-free form. A positional argument marked secret (or
// named "spec", such as a specification given on the command line) is
// masked whole.

#include "internal/cli/cli.h"

#include "internal/core/secret.h"

#include <string>
#include <string_view>
#include <vector>

namespace vvz::flagutil {

inline constexpr std::string_view kMask = core::kSecretMask;

enum class SecretKind { None, Secret, ConnString };

void MarkSecret(cli::Flag* flag);
void MarkConnString(cli::Flag* flag);
SecretKind KindOf(const cli::Flag* flag);

// The connection string without its password: key=value words lose their
// "password" word, a URI loses the password of its user information and
// its "password" query parameter.
std::string CredentialFreeConnString(std::string_view connstr);

// args as the process got them, program first; command is the command the
// parser chose (its flags and those above it decide what is secret). With
// no command, long flags are masked by their names alone.
std::vector<std::string> MaskArguments(std::vector<std::string> args, cli::Command* command);

}  // namespace vvz::flagutil
