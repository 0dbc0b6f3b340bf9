#pragma once
// Builder: how callers obtain a broadcaster. A caller fills a BaseBuilder
// itself or gets one from a BuilderFactory, adjusts it with the With...
// setters and calls Build once per unit of work.
//
//   auto b = NewBuilderFactory()->NewBuilder(store, std::nullopt, std::nullopt);
//   b->WithInitTimeout(10s).WithLogger(log);
//   auto bc = b->Build(ctx);

#include <memory>
#include <optional>
#include <string>

#include "internal/core/duration.h"
#include "internal/logger/logger.h"
#include "internal/pg/broadcast/broadcaster.h"
#include "internal/pg/broadcast/store.h"

namespace vvz::pg::broadcast {

class Builder {
 public:
  virtual ~Builder() = default;
  virtual core::Result<BroadcasterPtr> Build(const core::Context& ctx) = 0;
  // Zero or negative keeps the default of 30 s.
  virtual Builder& WithInitTimeout(core::Duration d) = 0;
  // A null logger changes nothing.
  virtual Builder& WithLogger(logger::LoggerPtr log) = 0;
};
using BuilderPtr = std::shared_ptr<Builder>;

class BaseBuilder final : public Builder {
 public:
  broadcast::ClusterStorePtr Cluster;
  // The cluster document to connect with; none reads the stored one.
  std::optional<broadcast::ClusterData> ClusterData;
  // The groups to serve; none means every group of the store.
  std::optional<broadcast::RepGroups> RepGroups;
  logger::LoggerPtr Logger;
  core::Duration InitTimeout{};
  std::string DbName;

  core::Result<BroadcasterPtr> Build(const core::Context& ctx) override;
  BaseBuilder& WithInitTimeout(core::Duration d) override;
  BaseBuilder& WithLogger(logger::LoggerPtr log) override;
  // An empty name changes nothing.
  BaseBuilder& WithDbName(std::string name);
};

class BuilderFactory {
 public:
  virtual ~BuilderFactory() = default;
  virtual BuilderPtr NewBuilder(ClusterStorePtr cluster, std::optional<ClusterData> data,
                                std::optional<RepGroups> groups) = 0;
};
using BuilderFactoryPtr = std::shared_ptr<BuilderFactory>;

// Makes BaseBuilders holding the three arguments and the silent logger.
BuilderFactoryPtr NewBuilderFactory();

}  // namespace vvz::pg::broadcast
