#include "internal/pg/connect/twophase.h"

#include "internal/pg/connect/errors.h"
#include "internal/pg/quote.h"

namespace vvz::pg::connect {

std::string_view ActionWords(PreparedAction action) {
  return action == PreparedAction::Commit ? "commit prepared" : "rollback prepared";
}

std::string FinishPreparedStatement(PreparedAction action, std::string_view gid) {
  return std::string(ActionWords(action)) + " " + QL(gid);
}

core::Error FinishPrepared(const core::Context& ctx, DML& conn, std::string_view gid, PreparedAction action) {
  auto err = conn.Exec(ctx, FinishPreparedStatement(action, gid));
  if (err && GetPgErrorCode(err) == kUndefinedObject) return {};
  return err;
}

bool ConnectionLost(const core::Error& err) {
  if (!err) return false;
  const std::string code = GetPgErrorCode(err);
  // Class 08: connection exception; 57P01-57P03: the server shut down or
  // is starting; no code at all: the client library's own failure.
  return code.empty() || code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

}  // namespace vvz::pg::connect
