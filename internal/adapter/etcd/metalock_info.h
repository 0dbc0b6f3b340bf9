#pragma once
// The JSON forms of the metadata-lock record and of the command line it
// names.

#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/entities/store/store.h"

namespace vvz::adapter::etcd {

// The arguments as a JSON array of texts.
std::string EncodeCommand(const std::vector<std::string>& args);

core::Result<std::string> EncodeMetaLockInfo(const entities::store::MetaLockInfo& info);
core::Result<entities::store::MetaLockInfo> DecodeMetaLockInfo(std::string_view text);

}  // namespace vvz::adapter::etcd
