#pragma once
// The shard document kept under each replication group's prefix, its
// cluster record, and the options of an update of it.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/shard/shard_spec.h"
#include "internal/json/json.h"

namespace vvz::entities::shard {

// The record inside a shard document.
struct Cluster {
  std::string UID{};  // the group's cluster identity
  int64_t Generation = 0;
  std::optional<ShardSpec> Spec{};

  Cluster DeepCopy() const { return *this; }
  // WithDefaults of the specification (of an empty one when it is absent).
  ShardSpec DefSpec() const;
  // Validates spec and, when it passes, makes it this record's spec.
  core::Error UpdateSpec(const core::Context& ctx, ShardSpec spec);

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("uid", &Cluster::UID, json::OmitEmpty),
                           json::Field("generation", &Cluster::Generation, json::OmitEmpty),
                           json::Field("spec", &Cluster::Spec, json::OmitEmpty));
  }
  bool operator==(const Cluster&) const = default;
};

struct ShardData {
  uint64_t FormatVersion = 0;
  std::optional<shard::Cluster> Cluster{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("formatVersion", &ShardData::FormatVersion),
                           json::Field("cluster", &ShardData::Cluster));
  }
  bool operator==(const ShardData&) const = default;
};

// A record of generation 1.
Cluster NewCluster(std::string uid, ShardSpec spec);
// A document of format version 1.
ShardData NewShardData(Cluster cluster);

// Options of an update of a shard document (in memory only).
struct ShardUpdateOpts {
  int RgID = 0;
  std::optional<cluster::RepGroup> RepGroup{};
  // Spec is a partial document merged into the stored specification.
  bool Patch = false;
  std::optional<ShardSpec> Spec{};
  // Server parameters removed from the result.
  std::vector<std::string> UnsetPgParams{};
  bool RepairMode = false;

  core::Error Check(const core::Context& ctx) const;
};

inline const core::Error ErrInvalidRgID = core::Sentinel("invalid value of RgID field");
inline const core::Error ErrInvalidRepGroup = core::Sentinel("invalid value of RepGroup field");
inline const core::Error ErrInvalidSpec = core::Sentinel("invalid value of Spec field");

}  // namespace vvz::entities::shard
