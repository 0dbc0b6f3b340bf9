#pragma once
// Finishing the prepared transactions of a cluster-wide two-phase commit:
// the one statement form, the one rule for an identifier already gone and
// the one time limit, for the broadcaster's workers and the cluster store
// alike.

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/pg/connect/connect.h"

namespace vvz::pg::connect {

// How long the groups may take to finish a two-phase commit once it is
// decided (commit prepared) or abandoned (rollback prepared). It runs under
// a context detached from the caller's: an ended caller must not leave
// transactions prepared.
inline constexpr core::Duration kFinishPreparedTimeout = core::Second * 10;

// SQLSTATE of "prepared transaction with identifier ... does not exist".
inline constexpr std::string_view kUndefinedObject = "42704";

enum class PreparedAction { Commit, Rollback };

// "commit prepared" or "rollback prepared".
std::string_view ActionWords(PreparedAction action);

// "<action words> '<gid>'".
std::string FinishPreparedStatement(PreparedAction action, std::string_view gid);

// Runs the statement on the connection (outside any transaction). An
// identifier that the server no longer knows (42704) was finished already
// and counts as done; every other failure is returned as it came.
core::Error FinishPrepared(const core::Context& ctx, DML& conn, std::string_view gid, PreparedAction action);

// True when err says nothing about the statement but that the connection
// is unusable (lost, closed, never answered): another connection may
// still finish the transaction.
bool ConnectionLost(const core::Error& err);

}  // namespace vvz::pg::connect
