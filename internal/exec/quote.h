#pragma once
// Quoting for the POSIX shell that runs remote command lines, and masking
// of secret values in the printable form of commands.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vvz::exec {

// The word unchanged when it holds only characters the shell takes
// literally; otherwise in single quotes (a single quote becomes '\'').
std::string ShellQuote(std::string_view word);

// "NAME=value" with the value quoted; an entry without "=" or with a name
// that is not a shell variable name is refused.
core::Result<std::string> QuoteEnvEntry(std::string_view entry);

// True for names that hold secrets: ones containing PASSWORD, PASSWD,
// SECRET or TOKEN in any letter case (PGPASSWORD, secret_key).
bool IsSecretName(std::string_view name);

// The text with secret values replaced by "******": NAME=value words whose
// name is secret, "password=..." settings inside connection strings and
// the password of "scheme://user:password@host" addresses.
std::string MaskSecrets(std::string_view text);

}  // namespace vvz::exec
