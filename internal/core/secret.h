#pragma once
// The one secret masker: every text that leaves the process (log lines,
// span attributes and errors, error texts, the audit line, the command
// history, the metadata-lock record, printable command lines) passes
// through MaskSecrets, so a secret it carries is shown as kSecretMask.
//
// What counts as a secret value:
//   - the literal after the word PASSWORD (SQL role and user-mapping
//     options): PASSWORD 'x', PASSWORD'x', PASSWORD E'x', password "x",
//     PASSWORD $$x$$, PASSWORD $tag$x$tag$;
//   - the value of a setting whose name holds PASSWORD, PASSWD, SECRET or
//     TOKEN (any letter case) after "=" or ":" : password=x, password = x,
//     password='top secret' (quoted, blanks, doubled or escaped quotes),
//     PGPASSWORD=x, "password": "x", secret_key=x;
//   - the password of a URL's user information: scheme://user:x@host.

#include <string>
#include <string_view>
#include <vector>

namespace vvz::core {

inline constexpr std::string_view kSecretMask = "******";

// The text with every secret value replaced by the mask.
std::string MaskSecrets(std::string_view text);

// True for setting names that hold secrets: ones containing PASSWORD,
// PASSWD, SECRET or TOKEN in any letter case.
bool IsSecretName(std::string_view name);

// An argument vector (program first) as it may be recorded: the value of
// every long option whose name is secret ("--password x", "--password=x")
// is masked, and every word passes through MaskSecrets (a statement given
// on the command line keeps its literals but not its passwords). Words
// after "--" are only passed through MaskSecrets.
std::vector<std::string> MaskSecretArgs(std::vector<std::string> args);

}  // namespace vvz::core
