/*
 * Looks up a stored dump by its id and returns the text it holds for one shard. NewCase rejects an
 * empty shard name or id before a Case exists, while the constructor itself tests nothing.
 * Failures in Exec are logged, set on the tracing span and returned.
 */
#include "internal/cases/schema/show/show.h"

#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::show {

Case::Case(ClusterStorePtr store, std::string shard, std::string dumpID)
    : cs_(std::move(store)), log_(logger::silent::New()), shard_(std::move(shard)), dumpID_(std::move(dumpID)) {}

core::Result<CasePtr> NewCase(ClusterStorePtr store, std::string shard, std::string dumpID) {
  if (shard.empty()) return core::Fail(ErrInvalidShard);
  if (dumpID.empty()) return core::Fail(ErrInvalidDumpID);
  return std::make_shared<Case>(std::move(store), std::move(shard), std::move(dumpID));
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

core::Result<std::string> Case::Exec(const core::Context& parent) {
  log_ = log_->With("id", dumpID_);
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto dump = cs_->GetKorvaneSchemaDump(ctx, dumpID_);
  if (!dump) {
    log_->Errorw("failed to get korvane schema dump", "error", dump.error());
    return core::Fail(span->SetError(dump.error()));
  }
  // find leaves the map unchanged, whereas operator[] would add an empty text for an unknown shard
  // and hide the error.
  auto it = dump->Data.find(shard_);
  if (it == dump->Data.end()) {
    log_->Errorw("korvane schema dump not found", "error", ErrInvalidShard, "shard", shard_);
    return core::Fail(span->SetError(ErrInvalidShard));
  }
  return it->second;
}

}  // namespace vvz::cases::schema::show
