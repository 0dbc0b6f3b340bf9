// Shard documents and keeper status documents of the replication groups.

#include <string>

#include "internal/adapter/etcd/key_join.h"
#include "internal/cluster/store.h"
#include "internal/json/json.h"
#include "internal/tracing/span.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::cluster {

namespace {

// Rounds of read, change and conditional write that ShardUpdate makes before it gives up. Four
// lost races still leave one try.
constexpr int kShardUpdateAttempts = 5;

using adapter::etcd::KeyJoin;
namespace keeper = entities::keeper;

// Keeps the key and the revision of an earlier read, which is what a conditional write compares,
// and leaves out the value. An absent pair stays absent, which stands for "the key must not exist
// yet".
std::optional<KVPair> tokenOf(const std::optional<KVPair>& pair) {
  if (!pair) return std::nullopt;
  return KVPair{.Key = pair->Key, .Value = {}, .LastIndex = pair->LastIndex};
}

// Drops the members of a patch that hold an empty list, at any depth: a
// member the caller leaves empty never clears a stored value.
void dropEmptyLists(json::ordered_json& doc) {
  // Ends the recursion at scalars and at lists. A merge patch replaces a list whole, so empty
  // lists inside a list's elements belong to the new value and stay.
  if (!doc.is_object()) return;
  for (auto it = doc.begin(); it != doc.end();) {
    if (it->is_array() && it->empty()) {
      // erase returns the iterator to the next member; advancing here as well would skip one.
      it = doc.erase(it);
    } else {
      // An object emptied this way stays as {}, and merging {} into a stored object changes
      // nothing.
      dropEmptyLists(*it);
      ++it;
    }
  }
}

// The stored specification with P merged in as an RFC 7386 merge patch.
core::Result<ShardSpec> patchMarloSpec(const ShardSpec& stored, json::ordered_json patch) {
  // The patch was taken by value, so the caller's copy keeps its empty lists and can be used again
  // on a retry.
  dropEmptyLists(patch);
  // The merge works on JSON members: one missing from the patch keeps its stored value, null
  // removes it, objects merge member by member. Stored parameters {a:0, b:2} with patch {a:1} give
  // {a:1, b:2}.
  auto text = json::TryEncode(stored);
  if (!text) return core::Fail(core::Errorw(text.error(), "failed to marshal cluster spec: {}", text.error()));
  auto doc = json::Parse(*text);
  if (!doc) return core::Fail(core::Errorw(doc.error(), "failed to merge patch cluster spec: {}", doc.error()));
  // The JSON library reports failures by throwing; they are turned into an error here, since
  // callers look at the returned Result.
  try {
    doc->merge_patch(patch);
  } catch (const std::exception& e) {
    auto err = core::New(e.what());
    return core::Fail(core::Errorw(err, "failed to merge patch cluster spec: {}", err));
  }
  ShardSpec out;
  if (auto err = json::FromJSON(*doc, out)) {
    return core::Fail(core::Errorw(err, "failed to unmarshal patched cluster spec: {}", err));
  }
  return out;
}

// PostgresState must be set, as it is dereferenced unchecked; GetMaster and GetSlaves skip keepers
// without it first. The lumo value stays empty when the parameter is missing.
Endpoint endpointOf(const KeeperInfo& info) {
  const auto& pg = *info.PostgresState;
  std::string lumo;
  if (pg.PGParameters) {
    if (auto it = pg.PGParameters->find("korvane.lumo_use_port"); it != pg.PGParameters->end()) lumo = it->second;
  }
  return entities::keeper::NewEndpoint(pg.ListenAddress, pg.Port, pg.VelhaPort, lumo, info.Priority, info.UID);
}

}  // namespace

// Writes the first four bytes of a new UUID as eight lowercase hex digits, high half first, so
// byte 0x0a becomes "0a".
std::string UID() {
  auto id = util::uuid::New();
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += digits[id.Value[i] >> 4];
    out += digits[id.Value[i] & 0xf];
  }
  return out;
}

std::string ClusterStore::ShardDataKey(const RepGroup& g) const {
  return KeyJoin(g.StorePrefix, g.MarloName, "clusterdata");
}
std::string ClusterStore::KeeperInfoKey(const RepGroup& g, std::string_view keeper) const {
  return KeyJoin(g.StorePrefix, g.MarloName, "keepers", "info", keeper);
}
// Ends in "keeper_", so a listing finds just the keepers whose names start that way, while
// KeeperInfoKey accepts a name of any form.
std::string ClusterStore::KeepersInfoPrefix(const RepGroup& g) const {
  return KeyJoin(g.StorePrefix, g.MarloName, "keepers", "info", "keeper_");
}

// Returns the decoded document together with the pair it came from. The pair carries the revision
// that AtomicPutShardData needs to detect a change made in between.
core::Result<std::pair<ShardData, KVPair>> ClusterStore::GetShardData(const core::Context& parent,
                                                                      const RepGroup& group) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", group.MarloName}});
  auto pair = store_->Get(ctx, ShardDataKey(group));
  if (!pair) return core::Fail(span->SetError(pair.error()));
  // A key with an empty value counts as absent, so the decoder never sees empty text.
  if (!*pair || (*pair)->Value.empty()) return core::Fail(span->SetError(ErrNoData));
  ShardData data;
  if (auto err = json::Decode((*pair)->Value, data)) return core::Fail(span->SetError(err));
  return std::make_pair(std::move(data), **pair);
}

core::Result<ShardSpec> ClusterStore::GetShardSpec(const core::Context& parent, const RepGroup& group) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto data = GetShardData(ctx, group);
  if (!data) return core::Fail(span->SetError(data.error()));
  const auto& d = data->first;
  // A document can exist without a specification. The wrapped error adds text but still matches
  // ErrNoData.
  if (!d.Cluster || !d.Cluster->Spec) {
    return core::Fail(span->SetError(core::Errorw(ErrNoData, "no shard spec: {}", ErrNoData)));
  }
  return *d.Cluster->Spec;
}

// Overwrites whatever is stored, without a revision check. A change based on an earlier read
// belongs in AtomicPutShardData.
core::Error ClusterStore::PutShardData(const core::Context& ctx, const RepGroup& group, const ShardData& data) {
  auto text = json::TryEncode(data);
  if (!text) return text.error();
  return store_->Put(ctx, ShardDataKey(group), *text);
}

// Writes only if the key is unchanged since previous was read, and otherwise fails with
// ErrKeyModified. The returned pair has the new revision and can serve as previous for the next
// write.
core::Result<KVPair> ClusterStore::AtomicPutShardData(const core::Context& ctx, const RepGroup& group,
                                                      const ShardData& data, const std::optional<KVPair>& previous) {
  auto text = json::TryEncode(data);
  if (!text) return core::Fail(text.error());
  return store_->AtomicPutWithTTL(ctx, ShardDataKey(group), *text, tokenOf(previous), 0);
}

core::Error ClusterStore::DeleteShardData(const core::Context& ctx, const RepGroup& group) {
  return store_->Delete(ctx, ShardDataKey(group), false);
}

// Creates a new document with a new UID and replaces one that is already there. Validation comes
// before the write, so an invalid specification leaves the stored document alone.
core::Error ClusterStore::ShardInit(const core::Context& parent, const RepGroup& group, const ShardSpec& spec) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"repgroup", group.MarloName}});
  // The round trip through JSON yields an independent copy, and the copy is what gets validated
  // and changed.
  auto text = json::TryEncode(spec);
  if (!text) return span->SetError(text.error());
  ShardSpec copy;
  if (auto err = json::Decode(*text, copy)) {
    return span->SetError(core::Errorw(err, "failed to unmarshal cluster spec: {}", err));
  }
  if (auto err = copy.Validate(ctx)) return span->SetError(core::Errorw(err, "invalid cluster spec: {}", err));
  // Switched on whatever the caller's specification says; set after validation.
  copy.AutomaticPgRestart = true;
  auto data = entities::shard::NewShardData(entities::shard::NewCluster(UID(), std::move(copy)));
  if (auto err = PutShardData(ctx, group, data)) {
    return span->SetError(core::Errorw(err, "cannot update cluster data: {}", err));
  }
  return {};
}

// Applies a change to the stored specification by optimistic locking: read the document and its
// revision, build the next specification, write if the revision still holds, and start over if
// another writer came first.
core::Error ClusterStore::ShardUpdate(const core::Context& parent, const ShardUpdateOpts& opts) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // Runs before Spec and RepGroup are dereferenced below.
  if (auto err = opts.Check(ctx)) {
    log_->Errorw("check update options error", "error", err);
    return span->SetError(err);
  }
  // The group id parameter is added to a copy, so the caller's options stay as they were.
  auto spec = opts.Spec->DeepCopy();
  if (!spec.PGParameters) spec.PGParameters.emplace();
  (*spec.PGParameters)["korvane.rgid"] = std::to_string(opts.RgID);
  // Encoded once, outside the loop: the retries apply the same change, each to a newly read
  // document.
  auto patch = json::ToJSON(spec);
  const auto& group = *opts.RepGroup;

  auto fail = [&](core::Error err) {
    log_->Errorw(err.Text());
    return span->SetError(err);
  };
  for (int attempt = 0; attempt < kShardUpdateAttempts; ++attempt) {
    // Has to be read again on each attempt. The document and the revision must come from the same
    // read, or the conditional write could accept a merge into outdated data.
    auto stored = GetShardData(ctx, group);
    if (!stored) return fail(core::Errorw(stored.error(), "failed to get shard cluster data: {}", stored.error()));
    auto& [doc, pair] = *stored;
    ShardSpec next;
    // A patch merges into the stored specification, or into a default one if none is stored.
    // Otherwise the given specification replaces it whole. With stored parameters {a:0, b:2} and
    // given {a:1}, b survives a patch but not a replacement.
    if (opts.Patch) {
      ShardSpec current;
      if (doc.Cluster && doc.Cluster->Spec) current = *doc.Cluster->Spec;
      auto patched = patchMarloSpec(current, patch);
      if (!patched) return fail(core::Errorw(patched.error(), "failed to patch cluster spec: {}", patched.error()));
      next = std::move(*patched);
    } else if (auto err = json::FromJSON(patch, next)) {
      return fail(core::Errorw(err, "failed to unmarshal cluster spec: {}", err));
    }
    // Removal follows the merge, so a name listed here goes even if the given specification sets
    // it. Erasing a name that is not there does nothing.
    if (next.PGParameters) {
      for (const auto& name : opts.UnsetPgParams) next.PGParameters->erase(name);
    }
    // Overwritten on each update, so a value stored earlier does not carry over.
    next.RepairProcessed = opts.RepairMode ? "[]" : "";
    if (!doc.Cluster) doc.Cluster.emplace();
    // A rejected specification returns before the write, so the stored document is unchanged.
    if (auto err = doc.Cluster->UpdateSpec(ctx, std::move(next))) {
      return fail(core::Errorw(err, "cannot update cluster spec: {}", err));
    }
    auto written = AtomicPutShardData(ctx, group, doc, pair);
    if (written) return {};
    // A lost race is the one failure worth another round; others would be hidden by retrying.
    if (!core::Is(written.error(), ErrKeyModified)) {
      return fail(core::Errorw(written.error(), "cannot update cluster data: {}", written.error()));
    }
  }
  // Reached when all the attempts lost their race, with nothing written by this call.
  return span->SetError(ErrFailedToPutShardData);
}

// Skips empty values, but a single document that does not decode fails the whole call. A group
// without keepers gives an empty list, where GetKeeperInfo gives ErrNoData.
core::Result<std::vector<KeeperInfo>> ClusterStore::GetKeepersInfo(const core::Context& parent,
                                                                   const RepGroup& group) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto pairs = store_->List(ctx, KeepersInfoPrefix(group), false);
  if (!pairs) return core::Fail(span->SetError(pairs.error()));
  std::vector<KeeperInfo> out;
  for (const auto& p : *pairs) {
    if (p.Value.empty()) continue;
    KeeperInfo info;
    if (auto err = json::Decode(p.Value, info)) return core::Fail(span->SetError(err));
    out.push_back(std::move(info));
  }
  return out;
}

// The pair returned beside the document is what AtomicPutKeeperInfo takes as previous.
core::Result<std::pair<KeeperInfo, KVPair>> ClusterStore::GetKeeperInfo(const core::Context& parent,
                                                                        const RepGroup& group,
                                                                        std::string_view keeper) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", group.MarloName}});
  auto pair = store_->Get(ctx, KeeperInfoKey(group, keeper));
  if (!pair) return core::Fail(span->SetError(pair.error()));
  if (!*pair || (*pair)->Value.empty()) return core::Fail(span->SetError(ErrNoData));
  KeeperInfo info;
  if (auto err = json::Decode((*pair)->Value, info)) return core::Fail(span->SetError(err));
  span->AddAttrs({{"keeper", info.UID}});
  return std::make_pair(std::move(info), **pair);
}

// Stamps the update time into the caller's info before encoding, so the caller ends up with the
// stored time. The stamp stays even if the write then fails.
core::Error ClusterStore::PutKeeperInfo(const core::Context& parent, const RepGroup& group, std::string_view keeper,
                                        KeeperInfo& info) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", group.MarloName}, {"keeper", info.UID}, {"state", info.State.String()}});
  info.Update(*clock_);
  auto text = json::TryEncode(info);
  if (!text) return span->SetError(text.error());
  return span->SetError(store_->Put(ctx, KeeperInfoKey(group, keeper), *text));
}

// Like PutKeeperInfo, but conditional on previous and written with a TTL. Without previous the key
// must not exist yet, or the result is ErrKeyModified.
core::Result<KVPair> ClusterStore::AtomicPutKeeperInfo(const core::Context& parent, const RepGroup& group,
                                                       std::string_view keeper, KeeperInfo& info,
                                                       const std::optional<KVPair>& previous) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", group.MarloName}, {"keeper", info.UID}});
  info.Update(*clock_);
  auto text = json::TryEncode(info);
  if (!text) return core::Fail(span->SetError(text.error()));
  auto written = store_->AtomicPutWithTTL(ctx, KeeperInfoKey(group, keeper), *text, tokenOf(previous), kKeeperInfoTTL);
  if (!written) return core::Fail(span->SetError(written.error()));
  return *written;
}

core::Error ClusterStore::DeleteKeeperInfo(const core::Context& ctx, const RepGroup& group, std::string_view keeper) {
  return store_->Delete(ctx, KeeperInfoKey(group, keeper), false);
}

// Takes the first current leader in listing order. Failing that, it falls back to the healthy
// keeper, leading now or last known to lead, whose status is newest. The result can therefore be a
// server that is no longer leader.
core::Result<Endpoint> ClusterStore::GetMaster(const core::Context& parent, const RepGroup& group) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  if (auto err = ctx.Err()) return core::Fail(span->SetError(err));
  auto infos = GetKeepersInfo(ctx, group);
  if (!infos) return core::Fail(span->SetError(infos.error()));
  // Points into *infos, which must not change while it is in use.
  const KeeperInfo* candidate = nullptr;
  core::Time candidateTime;
  for (const auto& info : *infos) {
    // Comes before the time is parsed, so an unreadable time on a skipped keeper does no harm.
    if (!info.PostgresState || !info.PostgresState->Healthy || info.PostgresState->ListenAddress.empty()) continue;
    const auto& pg = *info.PostgresState;
    auto updated = core::Time::ParseRFC3339(info.Updated);
    if (!updated) {
      log_->Errorw("parse updated time", "error", updated.error());
      return core::Fail(span->SetError(updated.error()));
    }
    // Returns at once, so keepers listed later are not looked at, not even their times.
    if (pg.IsCurrentLeader(*updated, *clock_)) return endpointOf(info);
    if (keeper::IsLeaderState(pg.State) || keeper::IsLeaderState(pg.LastKnownState)) {
      // The comparison is strict, so of two candidates with the same time the earlier listed one
      // stays. With updates 20 s and then 1 s ago, the second replaces the first.
      if (!candidate || updated->After(candidateTime)) {
        candidate = &info;
        candidateTime = *updated;
        log_->Debugw("found last known master", "keeperUID", info.UID);
      }
    }
  }
  if (!candidate) return core::Fail(span->SetError(ErrMasterNotFound));
  log_->Debugw("returning last known master", "keeperUID", candidate->UID, "node",
               candidate->PostgresState->ListenAddress);
  return endpointOf(*candidate);
}

core::Result<std::vector<Endpoint>> ClusterStore::GetSlaves(const core::Context& ctx, const RepGroup& group) {
  // The document's content is not used, but its absence makes the call fail with ErrNoData instead
  // of returning an empty list.
  auto data = GetShardData(ctx, group);
  if (!data) return core::Fail(data.error());
  auto infos = GetKeepersInfo(ctx, group);
  if (!infos) return core::Fail(infos.error());
  std::vector<Endpoint> out;
  for (const auto& info : *infos) {
    if (!info.PostgresState) continue;
    const auto& pg = *info.PostgresState;
    // LEADER_RW and REFEREE are left out; a LEADER_RO keeper counts as a standby.
    if (pg.State == keeper::StateLeaderRW || pg.State == keeper::StateReferee) continue;
    // A keeper with an outdated status is dropped. Healthy is not consulted, so an unhealthy but
    // recently updated standby is returned.
    if (pg.ListenAddress.empty() || !info.IsUpdated(*clock_)) continue;
    out.push_back(endpointOf(info));
  }
  return out;
}

}  // namespace vvz::cluster
