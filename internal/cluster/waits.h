#pragma once
// The checks behind the waits for replication groups, each run on one open
// connection (exposed for tests).

#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/pg/connect/connect.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/waiting/waiting.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::cluster::waits {

// Status texts of the waits.
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusInRecovery = "postgres instance we are connected to is in recovery";
inline constexpr std::string_view kStatusApplyConfiguration = "apply configuration";
inline constexpr std::string_view kStatusStabilization = "waiting stabilization";

// A leader or follower check that succeeds this many times in a row more
// after its first success finishes its group (eight in a row in all).
inline constexpr int kStablePasses = 7;

// Whether the instance is a writable primary and, with a check query,
// whether that query (with its bound arguments) answers true.
waiting::TactResult CheckQuery(const core::Context& ctx, pg::connect::DML& conn, std::string_view checkQuery,
                               const pg::connect::Args& args = {});

// ClusterStore::WaitRepGroupGoingOnline with the check query's bound
// arguments, polling with w (its interval and logger).
core::Error WaitRepGroupGoingOnline(const core::Context& ctx, ClusterStore& cs,
                                    const entities::cluster::ClusterData& data,
                                    const entities::cluster::RepGroup& group, std::string_view checkQuery,
                                    const pg::connect::Args& args, waiting::Waiting w);

// The high-availability extension's leader is online and "LEADER_RW".
core::Error CheckLeaderRWState(const core::Context& ctx, pg::connect::Connect& conn);
// Every other node is online and a follower or referee.
core::Error CheckFollowersState(const core::Context& ctx, pg::connect::Connect& conn);

}  // namespace vvz::cluster::waits
