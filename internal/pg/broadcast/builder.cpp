/*
 * Collects the settings of a broadcaster and turns them into options for NewBroadcaster at Build.
 * A member left unset adds no option, which leaves the choice to NewBroadcaster: its default, or a
 * read from the store. The factory only prefills a BaseBuilder, so the setters can still change it
 * before Build.
 */
#include "internal/pg/broadcast/builder.h"

#include <utility>
#include <vector>

#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::pg::broadcast {

core::Result<BroadcasterPtr> BaseBuilder::Build(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  std::vector<Option> options;
  // Zero and negative durations add no option: 2s is passed on, 0s and -1s are not.
  if (InitTimeout > core::Duration{}) options.push_back(broadcast::WithInitTimeout(InitTimeout));
  if (Logger) options.push_back(broadcast::WithLogger(Logger));
  // This asks whether a value is present, not whether it has content: an empty map is passed on
  // and keeps the groups from being read, while nullopt leaves them to the store.
  if (RepGroups) options.push_back(broadcast::WithRepGroups(RepGroups));
  if (ClusterData) options.push_back(broadcast::WithClusterData(ClusterData));
  if (!DbName.empty()) options.push_back(broadcast::WithDBName(DbName));
  auto bc = NewBroadcaster(sctx, Cluster, options);
  if (!bc) return core::Fail(span->SetError(bc.error()));
  return bc;
}

BaseBuilder& BaseBuilder::WithInitTimeout(core::Duration d) {
  InitTimeout = d;
  return *this;
}

BaseBuilder& BaseBuilder::WithLogger(logger::LoggerPtr log) {
  if (log) Logger = std::move(log);
  return *this;
}

BaseBuilder& BaseBuilder::WithDbName(std::string name) {
  if (!name.empty()) DbName = std::move(name);
  return *this;
}

namespace {

class builderFactory final : public BuilderFactory {
 public:
  BuilderPtr NewBuilder(ClusterStorePtr cluster, std::optional<ClusterData> data,
                        std::optional<RepGroups> groups) override {
    auto b = std::make_shared<BaseBuilder>();
    b->Cluster = std::move(cluster);
    b->ClusterData = std::move(data);
    b->RepGroups = std::move(groups);
    b->Logger = logger::silent::New();
    return b;
  }
};

}  // namespace

BuilderFactoryPtr NewBuilderFactory() { return std::make_shared<builderFactory>(); }

}  // namespace vvz::pg::broadcast
