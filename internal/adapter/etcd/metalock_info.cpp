#include "internal/adapter/etcd/metalock_info.h"

#include <nlohmann/json.hpp>

namespace vvz::adapter::etcd {

std::string EncodeCommand(const std::vector<std::string>& args) {
  return nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<std::string> EncodeMetaLockInfo(const entities::store::MetaLockInfo& info) {
  nlohmann::ordered_json j;
  j["cluster"] = info.Cluster;
  j["command"] = info.Command;
  j["host"] = info.Host;
  j["lock_time"] = info.LockTime.RFC3339Nano();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<entities::store::MetaLockInfo> DecodeMetaLockInfo(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return core::Fail(core::New("invalid metalock info"));
  entities::store::MetaLockInfo info;
  if (j.contains("cluster")) info.Cluster = j["cluster"].get<std::string>();
  if (j.contains("command")) info.Command = j["command"].get<std::string>();
  if (j.contains("host")) info.Host = j["host"].get<std::string>();
  if (j.contains("lock_time")) {
    auto t = core::Time::ParseRFC3339(j["lock_time"].get<std::string>());
    if (!t) return core::Fail(t.error());
    info.LockTime = *t;
  }
  return info;
}

}  // namespace vvz::adapter::etcd
