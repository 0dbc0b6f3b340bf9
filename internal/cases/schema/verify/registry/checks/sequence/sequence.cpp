/*
 * Compares sequences across replication groups, treating those the extension lists as binding and
 * the others as informational. Exec reads the cluster data and groups, and fetchSequences collects
 * two maps from sequence name to the groups that reported it. checkSequences then warns about
 * local sequences that are not everywhere and fails if a global one is absent from some group.
 * Both maps are needed for the global check, which also looks for a local sequence occupying the
 * name of an absent global one.
 */
#include "internal/cases/schema/verify/registry/checks/sequence/sequence.h"

#include <algorithm>

#include "internal/cases/schema/verify/collect.h"
#include "internal/cases/schema/verify/registry/registry.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::verify::checks::sequence {

namespace {

// Reads the extension's own list, so a row in korvane.sequence is what counts as presence, not the
// sequence object itself.
constexpr const char* kGlobalQuery = "select seqname from korvane.sequence";
// Names come without their schema, so sequences of the same name in different schemas share one
// entry in localSeqMap. Those listed in korvane.sequence are excluded, which keeps the two lists
// of a group disjoint.
constexpr const char* kLocalQuery =
    "SELECT s.sequencename FROM pg_catalog.pg_sequences s"
    " WHERE s.schemaname NOT LIKE 'pg_%' AND s.schemaname != 'information_schema'"
    " AND s.sequencename NOT IN (SELECT k.seqname FROM korvane.sequence k)"
    " ORDER BY s.sequencename";

// The initializer exists for its side effect of registering the builder at program start.
const bool kRegistered = (registry::Register(kType, registry::MakeBuilder(New)), true);

}  // namespace

bool Registered() { return kRegistered; }

Check::Check(ClusterStorePtr cs) : cs_(std::move(cs)), log_(logger::silent::New()) {}

Check& Check::WithLogger(logger::LoggerPtr log) {
  // The existing logger stays in place on null, because later calls go through log_ unchecked.
  if (log) log_ = std::move(log);
  return *this;
}

core::Result<std::shared_ptr<Check>> New(ClusterStorePtr cs) {
  // Without this test a null store would be dereferenced in Exec.
  if (!cs) return core::Fail(ErrInvalidClusterStore);
  return std::make_shared<Check>(std::move(cs));
}

core::Error Check::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  log_->Debug("verifying sequences");
  auto read = ReadClusterAndGroups(ctx, *cs_, log_, ReadFirst::ClusterData);
  if (!read) return span->SetError(read.error());
  auto data = &read->data;
  auto groups = &read->groups;
  auto info = fetchSequences(ctx, *groups, *data);
  if (!info) {
    log_->Errorw("failed to fetch sequences", "error", info.error());
    return span->SetError(info.error());
  }
  if (auto err = checkSequences(ctx, *info, *groups)) return span->SetError(err);
  return {};
}

core::Result<Check::sequencesInfo> Check::fetchSequences(const core::Context& parent, const RepGroups& groups,
                                                         const ClusterData& data) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  sequencesInfo info;
  auto err = Collect<sequences>(
      ctx, groups,
      [&](const core::Context& gctx, const RepGroup& group, const Send<sequences>& send) {
        return fetchSequencesOnRepGroup(gctx, group, data, send);
      },
      [&](sequences&& s) {
        // The callback changes info without locking and so needs Collect to run it one call at a
        // time.
        for (const auto& name : s.global) info.globalSeqMap[name].push_back(s.shardName);
        for (const auto& name : s.local) info.localSeqMap[name].push_back(s.shardName);
      });
  if (err) return core::Fail(span->SetError(err));
  return info;
}

core::Error Check::fetchSequencesOnRepGroup(const core::Context& parent, const RepGroup& group,
                                            const ClusterData& data,
                                            const std::function<core::Error(sequences)>& send) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = cs_->GetConnection(ctx, group, data, {});
  if (!conn) {
    log_->Errorw("failed to get su connection", "error", conn.error());
    return span->SetError(conn.error());
  }
  CloseOnExit closer(*conn);
  // Both queries use the same connection, and the group is sent only when both succeed, so the
  // maps hold no partial answer from it.
  sequences s{group.MarloName, {}, {}};
  if (auto err = (*conn)->Select(ctx, s.global, kGlobalQuery)) {
    log_->Errorw("error executing query for global sequence", "error", err);
    return span->SetError(err);
  }
  if (auto err = (*conn)->Select(ctx, s.local, kLocalQuery)) {
    log_->Errorw("error executing query for local sequence", "error", err);
    return span->SetError(err);
  }
  if (auto err = send(std::move(s))) return span->SetError(err);
  return {};
}

core::Error Check::checkSequences(const core::Context& parent, const sequencesInfo& info, const RepGroups& groups) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  const auto shards = ShardNames(groups);
  // Returns nothing on purpose: local sequences that differ between groups do not affect the
  // outcome.
  checkLocalSequences(info.localSeqMap, shards);
  if (checkGlobalSequences(info.globalSeqMap, info.localSeqMap, shards)) {
    log_->Info("global sequences on cluster are OK!");
    return {};
  }
  return span->SetError(ErrMismatchGlobalSequences);
}

void Check::checkLocalSequences(const SeqShards& local, const std::vector<std::string>& shards) {
  for (const auto& [name, where] : local) {
    const auto missing = Missing(shards, where);
    if (!missing.empty()) log_->Warnw("local sequence not found on certain shards", "sequence", name, "shards", missing);
  }
}

bool Check::checkGlobalSequences(const SeqShards& global, const SeqShards& local,
                                 const std::vector<std::string>& shards) {
  bool ok = true;
  for (const auto& [name, where] : global) {
    // Suppose the groups are s1, s2 and s3, and ids is global on s1 and s2 but local on s3. Then
    // missing is {s3}, the check fails, and alsoLocal is {s3}, so the warning names the group
    // where a plain sequence has that name. checkLocalSequences will also have warned that the
    // local ids is absent from s1 and s2.
    const auto missing = Missing(shards, where);
    if (missing.empty()) continue;
    log_->Errorw("global sequence not found", "sequence", name, "shards", missing);
    ok = false;
    auto it = local.find(name);
    // The failure is already recorded, so skipping here only leaves out the extra hint.
    if (it == local.end()) continue;
    std::vector<std::string> alsoLocal;
    for (const auto& s : missing) {
      if (std::find(it->second.begin(), it->second.end(), s) != it->second.end()) alsoLocal.push_back(s);
    }
    if (!alsoLocal.empty())
      log_->Warnw("local sequence matches missing global sequence", "sequence", name, "shards", alsoLocal);
  }
  return ok;
}

}  // namespace vvz::cases::schema::verify::checks::sequence
