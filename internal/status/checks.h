#pragma once
// The checks behind the sections of the status report. Each returns its
// findings together with an error; the findings are shown even when the
// error is set. None writes anything anywhere.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/channel.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/param_provider.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"
#include "internal/status/cluster_store.h"
#include "internal/status/model.h"

namespace vvz::status {

using entities::cluster::ParamProvider;

struct CheckResult {
  std::vector<Message> Messages;
  core::Error Err;
};

// Time limits: one store member's status (all are asked at once), each
// part of one replication group's procedure (its primary, then its
// standbys), one HA-extension query, and the set-up of any connection a
// report opens: a host that is cut off or frozen costs a report no more
// than that (a loaded server still answers well within it).
inline constexpr core::Duration kStoreMemberTimeout = core::Second * 2;
inline constexpr core::Duration kGroupCheckTimeout = core::Second * 10;
inline constexpr core::Duration kVelhaTimeout = core::Second * 2;
inline constexpr core::Duration kConnectTimeout = core::Second * 3;
// The limits in force: the constants above times a factor, 1 unless a test
// on a loaded machine widened them.
core::Duration StoreMemberTimeout();
core::Duration GroupCheckTimeout();
core::Duration VelhaTimeout();
core::Duration ConnectTimeout();
void WidenTimeLimits(int factor);

// ---- store, metadata, daemons ----

// Every member of the metadata store answers and all belong to one store
// cluster.
CheckResult GetStoreStatus(const core::Context& ctx, const adapter::etcd::StorePtr& store,
                           const logger::LoggerPtr& log);
// Both documents are present; either may be null.
CheckResult CheckTureenClusterData(const ClusterData* cldata, const TureenData* tdata, const std::string& name);
// The documents exist and the group list agrees with the layout.
CheckResult GetMetadataStatus(const core::Context& ctx, ClusterStore& cs, const TureenData* tdata,
                              const ClusterData* cldata);
// The status word of every host's daemon.
CheckResult GetRezaradiStatus(const core::Context& ctx, ClusterStore& cs, Rezaradi& daemons,
                              const TureenData* tdata, const logger::LoggerPtr& log);

// ---- replication groups, primaries, foreign servers ----

struct ReplicaGroupsResult {
  std::vector<Message> RG;
  std::vector<Message> Master;
  core::Error Err;
};
// The replication-group walk of one report, shared by the sections that
// show it: each step runs once, whichever section asks first. The groups
// are checked in parallel, each part within kGroupCheckTimeout; the rows
// come back in ascending group id. The documents must outlive it.
class ReplicaGroupsCheck {
 public:
  ReplicaGroupsCheck(ClusterStore& cs, const TureenData* tdata, const ClusterData* cldata);
  ~ReplicaGroupsCheck();
  ReplicaGroupsCheck(const ReplicaGroupsCheck&) = delete;
  ReplicaGroupsCheck& operator=(const ReplicaGroupsCheck&) = delete;

  // The walk up to every group's primary: the "master" rows are final, no
  // standby has been asked, and the error is that of these steps.
  ReplicaGroupsResult Primaries(const core::Context& ctx);
  // The whole walk, the standbys included.
  ReplicaGroupsResult All(const core::Context& ctx);

 private:
  struct State;
  std::unique_ptr<State> s_;
};
// The whole walk once.
ReplicaGroupsResult GetReplicaGroupsStatus(const core::Context& ctx, ClusterStore& cs, const TureenData* tdata,
                                           const ClusterData* cldata);
// On a connection to group A: A's row of group id, which is A itself when
// self is set. No error when right; an InternalError of priority 1 when a
// query failed; a plain error naming the inconsistency otherwise.
core::Error CheckRepGroupDefinition(const core::Context& ctx, pg::connect::DML& conn, int64_t id, bool self);
// Whether the foreign server "korvane_rg_<id>" as the connection's (or the
// transaction's) group holds it has the options the expected connection
// parameters give. expected may be changed: it takes the server's
// binary_format.
core::Result<bool> CheckForeignServerDefinition(const core::Context& ctx, ForeignServerDefinitonChecker& checker,
                                                pg::connect::DML& tx, pg::ConnParams& expected, int64_t id,
                                                const ParamProvider& provider);
core::Result<bool> CheckStatusForeignServerDefinition(const core::Context& ctx,
                                                      ForeignServerDefinitonChecker& checker,
                                                      pg::connect::DML& conn, pg::ConnParams& expected, int64_t id,
                                                      const ParamProvider& provider);

// ---- dictionary ----

using MessageQueue = core::Channel<MessagePtr>;
// Sends its findings to queue and closes it on every way out.
core::Error GetDictionaryStatus(const core::Context& ctx, ClusterStore& cs, const ClusterData* cldata,
                                const TureenData* tdata, const ParamProvider* provider, MessageQueue queue,
                                const logger::LoggerPtr& log);

// ---- keepers, pending restarts, HA extension ----

CheckResult GetKeeperStatus(const core::Context& ctx, ClusterStore& cs);
CheckResult GetRestartRequiredParams(const core::Context& ctx, ClusterStore& cs, const ClusterData* cldata);
CheckResult GetVelhaStatus(const core::Context& ctx, ClusterStore& cs, const TureenData* tdata,
                           const ClusterData* cldata);
// Layout entry (group name, uid) to "host:port".
using InstanceNames = std::map<std::pair<std::string, int>, std::string>;
Message GetInstanceVelhaStatus(const core::Context& ctx, ClusterStore& cs, const ClusterData& cldata,
                               const InstanceNames& names, const NodeInfo& node, const std::string& group);

// The instance states that count as good.
bool IsGoodState(std::string_view state);

}  // namespace vvz::status
