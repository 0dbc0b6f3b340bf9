#pragma once

#include <string>

#include "internal/core/error.h"

namespace vvz::cluster {

// The first host a PostgreSQL connection string (key=value or URL) names;
// empty when it names none.
core::Result<std::string> FirstConnstrHost(const std::string& connstr);

}  // namespace vvz::cluster
