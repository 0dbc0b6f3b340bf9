#pragma once
// Quoting for the POSIX shell that runs remote command lines, and masking
// of secret values in the printable form of commands.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/secret.h"

namespace vvz::exec {

// The word unchanged when it holds only characters the shell takes
// literally; otherwise in single quotes (a single quote becomes '\'').
std::string ShellQuote(std::string_view word);

// "NAME=value" with the value quoted; an entry without "=" or with a name
// that is not a shell variable name is refused.
core::Result<std::string> QuoteEnvEntry(std::string_view entry);

// True for names that hold secrets: ones containing PASSWORD, PASSWD,
// SECRET or TOKEN in any letter case (PGPASSWORD, secret_key).
inline bool IsSecretName(std::string_view name) { return core::IsSecretName(name); }

// The text with secret values replaced by "******" (the one masker):
// NAME=value words whose name is secret, "password=..." settings inside
// connection strings, the password of "scheme://user:password@host".
inline std::string MaskSecrets(std::string_view text) { return core::MaskSecrets(text); }

}  // namespace vvz::exec
