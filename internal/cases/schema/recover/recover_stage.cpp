/*
 * Holds what the stages share: opening a logged connection, counting the rows of a metadata table,
 * and turning that count and the number of objects found into a verdict. SequencesStage's check
 * calls them in that order. The stage list at the end holds unbound prototypes; Init makes the
 * working copies for a group.
 */
#include "internal/cases/schema/recover/recover_stage.h"

#include <fmt/format.h>

#include "internal/cases/schema/recover/stages.h"

namespace vvz::cases::schema::recover {

namespace {
// How long a stage's connection may take to close.
constexpr auto kCloseTimeout = std::chrono::seconds(10);
// The server's code for a table that does not exist.
constexpr const char* kUndefinedTable = "42P01";
}  // namespace

// ctx_ is a reference, so the context given to the closer must outlive it. A failed close is
// ignored, since a destructor cannot report it.
ConnCloser::~ConnCloser() {
  if (!conn_) return;
  auto [cctx, cancel] = core::Detached(ctx_, kCloseTimeout);
  (void)conn_->Close(cctx);
  cancel();
}

core::Result<pg::connect::ConnectPtr> StageBase::connect(const core::Context& ctx, const RepGroup& group) {
  auto conn = cs_->GetConnection(ctx, group, cldata_, {});
  if (!conn) log_->Errorw("get connection", "stage", Name(), "shard", group.MarloName, "error", conn.error());
  return conn;
}

core::Result<std::optional<int64_t>> StageBase::countRows(const core::Context& ctx, pg::connect::Connect& conn,
                                                          const std::string& table, const char* failure) {
  int64_t count = 0;
  if (auto err = conn.Get(ctx, count, fmt::format("SELECT COUNT(1) FROM {}", table))) {
    // A missing table is an answer rather than a failure, so it is not logged.
    if (conn.GetPgErrorCode(err) == kUndefinedTable) return std::optional<int64_t>{};
    log_->Errorw(failure, "stage", Name(), "shard", Shard(), "error", err);
    return core::Fail(err);
  }
  return std::optional<int64_t>(count);
}

core::Result<bool> StageBase::decide(std::optional<int64_t> stored, size_t candidates, const core::Error& mismatch,
                                     const char* compareMessage) {
  // A missing table needs the stage even with no candidates, an empty one only with some. With 3
  // rows stored, 3 candidates give false and 5 the mismatch error.
  if (!stored) return true;
  if (*stored == 0) return candidates > 0;
  if (static_cast<size_t>(*stored) == candidates) return false;
  log_->Errorw(compareMessage, "stage", Name(), "shard", Shard(), "error", "", "stored", *stored, "found",
               candidates);
  return core::Fail(mismatch);
}

const std::vector<StagePtr>& Stages() {
  static const std::vector<StagePtr> stages = {
      std::make_shared<ExtensionStage>(),     std::make_shared<RepGroupsStage>(),
      std::make_shared<GlobalTablesStage>(),  std::make_shared<ShardedTablesStage>(),
      std::make_shared<PartitionsStage>(),    std::make_shared<SubPartitionsStage>(),
      std::make_shared<TablespacesStage>(),   std::make_shared<SequencesStage>(),
  };
  return stages;
}

}  // namespace vvz::cases::schema::recover
