#pragma once
// Pieces of "tidekeep restore": the recovery time and the SSH port.

#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/time.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

// "YYYY-MM-DD hh:mm:ss" with an optional fraction of a second, in UTC;
// "parse recovery-target-time error. input: %s, correct format:
// 'yyyy-mm-dd hh:mm:ss'" otherwise.
core::Result<core::Time> ParseRecoveryTargetTime(std::string_view text);
// "YYYY-MM-DD hh:mm:ss +0000 UTC", the fraction of a second after the
// seconds when asked for and there is one.
std::string FormatUTC(const core::Time& t, bool fraction = false);
// A decimal port number.
core::Result<int> ParsePort(const std::string& text);

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
