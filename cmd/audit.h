#pragma once
// The audit line: every run that reaches a command leaves one line in the
// system journal ("mid: <run id> user: <login> command: <masked words>"),
// at priority 6 under the identifier "vivevezazo".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::cmd {

inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Letters, decimal digits and "-_.!" are copied; any other character asks
// for quotes, and '"', '\' and '$' get a backslash in front. Invalid UTF-8
// reads as U+FFFD.
std::pair<std::string, bool> EscapeParam(std::string_view word);

// The word as the audit line writes it: quoted (Go's %q form) when
// EscapeParam asks for it.
std::string AuditWord(std::string_view word);

// "mid: %v user: %s command: %s" over already masked arguments.
std::string AuditMessage(const util::uuid::UUID& mid, std::string_view user, const std::vector<std::string>& args);

// The login name of the current user, or the error.
core::Result<std::string> CurrentUser();

// No journal on this host (containers, the simulated hosts): the audit
// line is not written, which the caller says once at debug level.
inline const core::Error ErrJournalUnavailable = core::Sentinel("systemd journal is not available for logging");

// Writes the audit line; ErrJournalUnavailable without a journal, and
// warnings when the user is unknown or the journal refuses the message.
core::Error WriteAuditLine(const logger::LoggerPtr& log, const util::uuid::UUID& mid,
                           const std::vector<std::string>& maskedArgs);

}  // namespace vvz::cmd
