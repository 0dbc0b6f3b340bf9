#pragma once
// A loopback TCP port nobody listens on right now, for test servers.

#include "internal/core/error.h"

namespace vvz::testsupport::net {

core::Result<int> FreePort();

}  // namespace vvz::testsupport::net
