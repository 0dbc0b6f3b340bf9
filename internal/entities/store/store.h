#pragma once
// Records of the metadata store: one key as read or written, the holder of
// the cluster metadata lock, and the settings used to reach the store.

#include <cstdint>
#include <string>

#include "internal/core/duration.h"
#include "internal/core/time.h"
#include "internal/json/core_codecs.h"
#include "internal/json/json.h"

namespace vvz::entities::store {

// One key of the store. LastIndex is the key's modification revision at
// the time of the read or write, the token of a compare-and-swap.
struct KVPair {
  std::string Key;
  std::string Value;  // raw bytes; empty when read keys-only
  uint64_t LastIndex = 0;

  friend bool operator==(const KVPair&, const KVPair&) = default;
};

// The JSON form of a KVPair (store dump files): the field names as keys,
// the value as base64 text.
struct KVPairJSON {
  std::string Key;
  json::Bytes Value;
  uint64_t LastIndex = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Key", &KVPairJSON::Key), json::Field("Value", &KVPairJSON::Value),
                           json::Field("LastIndex", &KVPairJSON::LastIndex));
  }
};

// Who holds the cluster metadata lock (korvane/{cluster}/data/metalock_info).
struct MetaLockInfo {
  std::string Cluster;
  std::string Command;  // the holder's argument vector as a JSON array, kept as text
  std::string Host;
  core::Time LockTime;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("cluster", &MetaLockInfo::Cluster), json::Field("command", &MetaLockInfo::Command),
                           json::Field("host", &MetaLockInfo::Host), json::Field("lock_time", &MetaLockInfo::LockTime));
  }
};

// How to reach the store's members.
struct StoreConnInfo {
  std::string Endpoints;  // endpoints separated by commas
  std::string CAFile;
  std::string CertFile;
  std::string Key;
};

// Everything needed to open the store of one cluster.
struct ClusterStoreConnInfo {
  std::string ClusterName;
  ::vvz::entities::store::StoreConnInfo StoreConnInfo;
  core::Duration StoreTimeout = core::Second * 5;  // time limit of one try of a request
  uint32_t Retries = 5;                            // most tries of a request
  int64_t SessionTimeout = 30;                     // lifetime in seconds of the lock session
};

}  // namespace vvz::entities::store

template <>
struct vvz::json::Codec<vvz::entities::store::KVPair> {
  static constexpr std::string_view name = "KVPair";
  static ordered_json Encode(const vvz::entities::store::KVPair& kv) {
    return ToJSON(vvz::entities::store::KVPairJSON{kv.Key, Bytes{kv.Value}, kv.LastIndex});
  }
  static core::Error Decode(const ordered_json& j, vvz::entities::store::KVPair& out, DecodeState& state) {
    vvz::entities::store::KVPairJSON mirror{out.Key, Bytes{out.Value}, out.LastIndex};
    if (auto err = FromJSON(j, mirror, state)) return err;
    out = {mirror.Key, mirror.Value.data, mirror.LastIndex};
    return {};
  }
};
