/*
 * Sets or clears the priority that the stored layout holds for one shard on one host. NewCase
 * checks the arguments before it builds the Case; Exec then confirms the shard among the
 * replication groups, finds the host in the layout, changes the layout in memory and writes it
 * back whole. A name that is not found ends the call before the write. View narrows the full
 * cluster store to the three calls Exec needs.
 */
#include "internal/cases/shard/node/priority/set/set.h"

#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::shard::node::priority::set {

// The priority is compared as a 64-bit number, before NewCase narrows it to int, so an oversized
// value is refused and not cut down. Both 0 and kMaxPriority are accepted, and so is no priority
// at all. With several wrong arguments the shard is reported first, then the node.
core::Error CheckArguments(const std::string& shard, const std::string& node, const std::optional<int64_t>& priority) {
  if (shard.empty()) return ErrInvalidShardName;
  if (node.empty()) return ErrInvalidNodeName;
  if (priority && (*priority < 0 || *priority > kMaxPriority)) return ErrInvalidPriority;
  return {};
}

Case::Case(ClusterStorePtr cs, std::string shard, std::string node, std::optional<int> priority)
    : cs_(std::move(cs)),
      shard_(std::move(shard)),
      node_(std::move(node)),
      priority_(priority),
      log_(logger::silent::New()) {}

core::Result<CasePtr> NewCase(ClusterStorePtr cs, std::string shard, std::string node,
                              std::optional<int64_t> priority) {
  if (auto err = CheckArguments(shard, node, priority)) return core::Fail(err);
  std::optional<int> value;
  if (priority) value = static_cast<int>(*priority);
  return std::make_shared<Case>(std::move(cs), std::move(shard), std::move(node), value);
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", shard_}, {"node", node_}});

  log_->Debug("get repgroups info");
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("get repgroups", "error", groups.error());
    return span->SetError(core::Errorw(groups.error(), "get repgroups info error: {}", groups.error()));
  }
  bool known = false;
  // The groups are keyed by id, so the name has to be searched for among the values.
  for (const auto& [id, group] : *groups) known = known || group.MarloName == shard_;
  if (!known) return span->SetError(ErrInvalidShardName);

  log_->Debug("get cluster data");
  auto layout = cs_->GetTureenData(ctx);
  if (!layout) {
    log_->Errorw("get tureen data error", "error", layout.error());
    return span->SetError(layout.error());
  }
  log_->Debug("check node name");
  auto host = layout->Layout.find(node_);
  if (host == layout->Layout.end()) {
    log_->Errorw("invalid node name", "node", node_);
    return span->SetError(ErrInvalidNodeName);
  }
  log_->Debug("update shard data");
  // A host without an instance of the shard changes nothing.
  for (auto& k : host->second.Keepers) {
    // k refers into the layout that is saved below. An unset priority_ is assigned too, which
    // clears a priority stored earlier.
    if (k.Id.RepGroup == shard_) k.Priority = priority_;
  }
  log_->Debug("save settings");
  return span->SetError(cs_->PutTureenData(ctx, *layout));
}

namespace {

class View final : public ClusterStore {
 public:
  explicit View(::vvz::cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return s_->GetTureenData(ctx); }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return s_->PutTureenData(ctx, layout);
  }

 private:
  ::vvz::cluster::ClusterStorePtr s_;
};

}  // namespace

ClusterStorePtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store) {
  // A null store gives a null view, not a View that would fail at its first call.
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::shard::node::priority::set
