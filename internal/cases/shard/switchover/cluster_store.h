#pragma once
// The cluster store as the switchover's view, and the one-call form that
// node removal and cleanup hand around.

#include <memory>
#include <string>

#include "internal/cases/shard/switchover/switchover.h"
#include "internal/cluster/store.h"

namespace vvz::cases::shard::switchover {

// A null store gives null.
ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store);

// Builds and runs one switchover per call over the store and logger.
class Builder {
 public:
  Builder(ClusterStorePtr store, logger::LoggerPtr log) : store_(std::move(store)), log_(std::move(log)) {}
  // ErrShardNotSet for an empty shard; an empty host lets the case choose.
  core::Error Exec(const core::Context& ctx, const std::string& shard, const std::string& host) const;

 private:
  ClusterStorePtr store_;
  logger::LoggerPtr log_;
};

}  // namespace vvz::cases::shard::switchover
