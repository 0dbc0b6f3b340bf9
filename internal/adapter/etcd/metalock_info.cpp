#include "internal/adapter/etcd/metalock_info.h"

#include "internal/json/json.h"

namespace vvz::adapter::etcd {

std::string EncodeCommand(const std::vector<std::string>& args) { return json::Encode(args); }

core::Result<std::string> EncodeMetaLockInfo(const entities::store::MetaLockInfo& info) {
  return json::TryEncode(info);
}

core::Result<entities::store::MetaLockInfo> DecodeMetaLockInfo(std::string_view text) {
  return json::Decode<entities::store::MetaLockInfo>(text);
}

}  // namespace vvz::adapter::etcd
