// Command history and configuration revisions.

#include <random>

#include "internal/cluster/store.h"
#include "internal/json/json.h"
#include "internal/tracing/span.h"

namespace vvz::cluster {

namespace {

// Attempts of an append that end in a failure other than a conflict.
constexpr int kHistoryAttempts = 5;
// A conflict means another writer's append has landed, so the history
// moves forward; conflicts are retried this many times, not just five, so
// that parallel appends lose nothing.
constexpr int kHistoryConflictAttempts = 200;

// Picks a random pause of 1 to 20 ms, so that writers that collided do not all retry in step. The
// generator is per thread and therefore needs no lock.
core::Duration conflictPause() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return core::Millisecond * std::uniform_int_distribution<int>(1, 20)(rng);
}

}  // namespace

// Returns the decoded list together with the pair it came from, whose LastIndex AddCommandResult
// needs for its conditional write. An absent key and an empty value both give ErrNoData, which is
// not marked as an error on the span.
core::Result<std::pair<std::vector<CommandResult>, KVPair>> ClusterStore::GetCommandHistory(
    const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto pair = store_->Get(ctx, CommandHistoryPath());
  if (!pair) return core::Fail(span->SetError(pair.error()));
  if (!*pair || (*pair)->Value.empty()) return core::Fail(ErrNoData);
  std::vector<CommandResult> list;
  if (auto err = json::Decode((*pair)->Value, list)) {
    log_->Errorw("unmarshal command history error", "error", err);
    return core::Fail(span->SetError(err));
  }
  return std::make_pair(std::move(list), **pair);
}

// Optimistic read-modify-write: each pass reads the list afresh, appends to it and writes on the
// condition of what was read, so a lost race is redone on the winner's list. The two budgets are
// separate: after 4 other failures and 199 conflicts there is still another pass. A failed read or
// decode returns at once, so an unreadable history is not overwritten.
core::Error ClusterStore::AddCommandResult(const core::Context& parent, const CommandResult& entry) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  core::Error last;
  int failures = 0, conflicts = 0;
  while (failures < kHistoryAttempts && conflicts < kHistoryConflictAttempts) {
    // Once the context has ended, an earlier write error is reported in preference to it, since it
    // tells more about why the append did not land.
    if (auto err = ctx.Err()) return span->SetError(last ? last : err);
    std::vector<CommandResult> list;
    std::optional<KVPair> previous;
    auto read = GetCommandHistory(ctx);
    if (read) {
      list = std::move(read->first);
      previous = KVPair{.Key = read->second.Key, .Value = {}, .LastIndex = read->second.LastIndex};
    } else if (!core::Is(read.error(), ErrNoData)) {
      log_->Errorw("get command history error", "error", read.error());
      return span->SetError(read.error());
    }
    // Drops one entry at most, so a list already over the limit keeps its length: with a limit of
    // 200, 199 grows to 200, 200 stays, and 203 stays at 203.
    if (list.size() >= kCommandHistoryMax) list.erase(list.begin());
    list.push_back(entry);
    auto text = json::TryEncode(list);
    if (!text) {
      log_->Errorw("marshal command history error", "error", text.error());
      return span->SetError(text.error());
    }
    auto written = store_->AtomicPutWithTTL(ctx, CommandHistoryPath(), *text, previous, 0);
    if (written) return {};
    last = written.error();
    if (core::Is(last, ErrKeyModified)) {
      ++conflicts;
      // Only a conflict pauses here; after any other failure the loop reads again at once.
      ctx.Sleep(conflictPause());
    } else {
      ++failures;
    }
  }
  return span->SetError(last);
}

core::Result<ConfigHistory> ClusterStore::GetConfigHistory(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  ConfigHistory history;
  if (auto err = readDocument(ctx, ConfigHistoryPath(), history)) return core::Fail(span->SetError(err));
  return history;
}

// Replaces the whole document unconditionally, unlike the history append, so of two concurrent
// writers the last one wins.
core::Error ClusterStore::PutConfigHistory(const core::Context& parent, const ConfigHistory& history) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto text = json::TryEncode(history);
  if (!text) return span->SetError(text.error());
  return span->SetError(store_->Put(ctx, ConfigHistoryPath(), *text));
}

core::Result<FullSpec> ClusterStore::GetSpecRevision(const core::Context& parent, std::string_view id) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"revision", std::string(id)}});
  FullSpec spec;
  if (auto err = readDocument(ctx, SpecRevisionPath(id), spec)) return core::Fail(span->SetError(err));
  return spec;
}

// Writes the revision's own key only; the list kept by PutConfigHistory is a separate document
// that the caller updates.
core::Error ClusterStore::PutSpecRevision(const core::Context& parent, std::string_view id, const FullSpec& spec) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto text = json::TryEncode(spec);
  if (!text) return span->SetError(text.error());
  if (auto err = store_->Put(ctx, SpecRevisionPath(id), *text)) {
    log_->Errorw("error saving cluster data", "revision_id", id, "error", err);
    return span->SetError(err);
  }
  return {};
}

// Best effort: a failed delete is logged and recorded on the span, yet the caller gets success, so
// the result does not prove that the key is gone.
core::Error ClusterStore::DeleteSpecRevision(const core::Context& parent, std::string_view id) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"revision_id", std::string(id)}});
  if (auto err = store_->Delete(ctx, SpecRevisionPath(id), false)) {
    log_->Errorw("error deleting config revision", "revision_id", id, "error", err);
    span->SetError(err);
  }
  return {};
}

}  // namespace vvz::cluster
