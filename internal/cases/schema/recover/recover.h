#pragma once
// The metadata recovery: rebuilds the extension's metadata tables in the
// chosen replication groups from what each group's own catalogs show, when
// no usable stored dump exists.
//
// The work is split into eight stages (recover_stage.h). A run picks a
// source group, one on which no stage is needed; then checks every stage
// on every target group (the plan), and only then executes the planned
// stages one after another, stage by stage. The first failure stops the
// run; what ran before it stays done, and a later run goes on from there.
//
//   auto c = recover::New(recover::FromClusterStore(store));
//   if (!c) return c.error();
//   (*c)->WithLogger(log).WithShards({"shard-2"});
//   auto err = (*c)->Exec(ctx);

#include <memory>
#include <string>
#include <vector>

#include "internal/cases/schema/recover/recover_stage.h"
#include "internal/cluster/store.h"

namespace vvz::cases::schema::recover {

class Case {
 public:
  Case(ClusterStorePtr cs, std::vector<StagePtr> stages);

  Case& WithLogger(logger::LoggerPtr log);
  // The shard names to recover; empty for every group.
  Case& WithShards(std::vector<std::string> shards);

  core::Error Exec(const core::Context& ctx);

  // Whether no stage is needed on the group.
  core::Result<bool> isRepGroupSuitableAsSource(const core::Context& ctx, int id, const RepGroup& group,
                                                const RepGroups& groups, const ClusterData& data);

 private:
  logger::LoggerPtr log_;
  ClusterStorePtr cs_;
  std::vector<std::string> shards_;
  std::vector<StagePtr> stages_;
};
using CasePtr = std::shared_ptr<Case>;

// A Case over the eight stages; "empty cluster store: invalid param"
// without a store.
core::Result<CasePtr> New(ClusterStorePtr cs);
// The same over other stages (tests).
core::Result<CasePtr> NewWithStages(ClusterStorePtr cs, std::vector<StagePtr> stages);

// Null for a null store.
ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store);

}  // namespace vvz::cases::schema::recover
