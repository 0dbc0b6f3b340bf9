// Schema dumps and the syncpoint list in the store.

#include <string>

#include "internal/cluster/store.h"
#include "internal/json/json.h"
#include "internal/tracing/span.h"

namespace vvz::cluster {

// For "a/d1" the slash is at 1 and the id is "d1". For "a/" substr starts at the string's length,
// which is allowed and gives an empty id.
std::string ExtractDumpID(std::string_view key) {
  auto slash = key.rfind('/');
  if (slash == std::string_view::npos) return std::string(key);
  return std::string(key.substr(slash + 1));
}

std::string ClusterStore::CalcKorvaneSchemaDumpPrefix() const {
  return CalcClusterPrefix() + "/korvane_schema_dumps";
}

// The id is appended as it stands, so ExtractDumpID gives it back whole only if it contains no
// '/'.
std::string ClusterStore::CalcKorvaneSchemaDumpKey(std::string_view id) const {
  return CalcKorvaneSchemaDumpPrefix() + "/" + std::string(id);
}

std::string ClusterStore::SyncpointsPath() const { return CalcKeyName("cluster", "syncpoints"); }

// An existing dump under the same id is overwritten. The map is encoded before the store is
// touched, so a failed encoding leaves the old value in place.
core::Error ClusterStore::PutKorvaneSchemaDump(const core::Context& parent, std::string_view id,
                                               const std::map<std::string, std::string>& data) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"id", std::string(id)}});
  auto text = json::TryEncode(data);
  if (!text) return span->SetError(text.error());
  return span->SetError(store_->Put(ctx, CalcKorvaneSchemaDumpKey(id), *text));
}

core::Result<KorvaneSchemaDump> ClusterStore::GetKorvaneSchemaDump(const core::Context& parent,
                                                                   std::string_view id) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"id", std::string(id)}});
  auto pair = store_->Get(ctx, CalcKorvaneSchemaDumpKey(id));
  if (!pair) return core::Fail(span->SetError(pair.error()));
  // A successful Get may still hold no pair: the key is absent, which callers tell from other
  // failures by ErrNoData.
  if (!*pair) return core::Fail(span->SetError(ErrNoData));
  // The id comes from the argument, because the value holds just the shard map.
  KorvaneSchemaDump dump{.ID = std::string(id), .Data = {}};
  if (auto err = json::Decode((*pair)->Value, dump.Data)) return core::Fail(span->SetError(err));
  return dump;
}

core::Error ClusterStore::DeleteKorvaneSchemaDump(const core::Context& parent, std::string_view id) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"id", std::string(id)}});
  // With false the exact key is deleted, not the keys that begin with it, so "d1" does not take
  // "d10" along.
  return span->SetError(store_->Delete(ctx, CalcKorvaneSchemaDumpKey(id), false));
}

// Ids come in the order the store lists the keys. With no dumps the result is an empty list, not
// ErrNoData.
core::Result<std::vector<std::string>> ClusterStore::GetKorvaneSchemaDumpsIDs(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto pairs = store_->List(ctx, CalcKorvaneSchemaDumpPrefix(), true);
  if (!pairs) return core::Fail(span->SetError(pairs.error()));
  std::vector<std::string> ids;
  ids.reserve(pairs->size());
  for (const auto& pair : *pairs) ids.push_back(ExtractDumpID(pair.Key));
  return ids;
}

core::Result<std::vector<Syncpoint>> ClusterStore::GetSyncpoints(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto pair = store_->Get(ctx, SyncpointsPath());
  if (!pair) {
    log_->Errorw("get syncpoints", "error", pair.error());
    return core::Fail(span->SetError(pair.error()));
  }
  // An absent key is ErrNoData and is not logged, while a stored "[]" decodes to an empty list and
  // succeeds.
  if (!*pair) return core::Fail(span->SetError(ErrNoData));
  std::vector<Syncpoint> syncpoints;
  if (auto err = json::Decode((*pair)->Value, syncpoints)) {
    log_->Errorw("unmarshal syncpoints", "error", err);
    return core::Fail(span->SetError(err));
  }
  return syncpoints;
}

// Replaces the whole list in one unconditional write. To add a syncpoint, a caller has to pass the
// existing ones as well.
core::Error ClusterStore::PutSyncpoints(const core::Context& parent, const std::vector<Syncpoint>& syncpoints) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto text = json::TryEncode(syncpoints);
  if (!text) {
    log_->Errorw("marshal syncpoints", "error", text.error());
    return span->SetError(text.error());
  }
  if (auto err = store_->Put(ctx, SyncpointsPath(), *text)) {
    log_->Errorw("put syncpoints", "error", err);
    return span->SetError(err);
  }
  return {};
}

}  // namespace vvz::cluster
