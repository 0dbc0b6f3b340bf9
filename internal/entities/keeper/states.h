#pragma once
// The texts a keeper and its instance are described with: the keeper's
// life-cycle state, the instance's state and a node's role.

#include <string>

#include "internal/entities/text.h"

namespace vvz::entities::keeper {

struct KeeperStateTag {};
struct InstantStateTag {};
struct InstantRoleTag {};

// The keeper's own life-cycle state.
using KeeperState = Text<KeeperStateTag>;
// The instance's state: the high-availability extension's node state while
// the instance runs under it, else one of the keeper's own states.
using InstantState = Text<InstantStateTag>;
// A node's role in its shard.
using InstantRole = Text<InstantRoleTag>;

inline const KeeperState KeeperStateInitLeader = "init-leader";
inline const KeeperState KeeperStateInitFollower = "init-follower";
inline const KeeperState KeeperStateInitReferee = "init-referee";
inline const KeeperState KeeperStateNormal = "normal";
inline const KeeperState KeeperStatePITR = "pitr";

inline const InstantState StateLeaderRW = "LEADER_RW";
inline const InstantState StateLeaderRO = "LEADER_RO";
inline const InstantState StateFollower = "FOLLOWER";
inline const InstantState StateReferee = "REFEREE";
inline const InstantState StateRefereeWithWal = "REFEREE_WITH_WAL";
inline const InstantState StateNodeError = "NODE_ERROR";
inline const InstantState StateUninitialized = "UNINITIALIZED";
inline const InstantState StateStopped = "STOPPED";
inline const InstantState StateWaitVelha = "WAIT_VELHA";
inline const InstantState StateRecoveryError = "RECOVERY_ERROR";

inline const InstantRole RoleLeader = "leader";
inline const InstantRole RoleFollower = "follower";
inline const InstantRole RoleReferee = "referee";
inline const InstantRole RoleRefereeWithWal = "referee-with-wal";

// True for the states a settled shard's keepers report: LEADER_RW,
// FOLLOWER and REFEREE. LEADER_RO is a leader state but not a stable one.
bool IsStableState(const InstantState& state);

// True when the text is LEADER_RW or LEADER_RO. A keeper's life-cycle
// state never holds these texts, so for one of those this is false.
bool IsLeader(const KeeperState& state);
bool IsLeaderState(const InstantState& state);

// True for "referee" and "referee-with-wal".
bool IsRefereeRole(const InstantRole& role);

}  // namespace vvz::entities::keeper
