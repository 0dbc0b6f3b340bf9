#pragma once
// The ten global flags of every command, declared on the root and let
// through to every command below it.

#include "internal/cli/cli.h"

#include <string>

#include "internal/entities/store/store.h"

namespace vvz::cmd {

// The built-in store endpoints, joined with "," for the flag's default.
inline constexpr const char* kDefaultStoreEndpoint = "http://127.0.0.1:2379";

// Declares the flags on command bound to cfg and the two log texts, with
// their defaults, and adds their environment-help entries.
void AddCommonFlags(cli::Command* command, entities::store::ClusterStoreConnInfo* cfg, std::string* logLevel,
                    std::string* logFormat);

}  // namespace vvz::cmd
