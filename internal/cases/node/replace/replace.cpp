/*
 * Moves one host's layout entry to another host in a fixed sequence: ask the new host's daemon,
 * load both documents, refuse unsuitable hosts, edit the layout in memory, remove unknown members
 * from their groups, write the documents, wait. Exec edits local copies, so a refusal ahead of
 * removeDisabledNode leaves the groups and the stored documents as they were. The pairs of group
 * and uid gathered during the edit drive both the member removal and the final follower wait.
 */
#include "internal/cases/node/replace/replace.h"

#include <map>

#include "internal/cluster/errors.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::node::replace {

namespace {

// Cuts blanks from both ends. A string with nothing but blanks returns early, because npos as a
// start position would make substr throw.
std::string Trim(const std::string& s) {
  const char* blanks = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  // For " h2 " the first non-blank is at 1 and the last at 2, so the length is 2 - 1 + 1 = 2.
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

Case::Case(ClusterStorePtr store, RezaradiClientPtr client, std::string oldHost, std::string newHost)
    : cs_(std::move(store)),
      client_(std::move(client)),
      oldHost_(std::move(oldHost)),
      newHost_(std::move(newHost)),
      log_(logger::silent::New()) {}

Case& Case::WithNoWait(bool noWait) {
  noWait_ = noWait;
  return *this;
}
Case& Case::WithLogger(logger::LoggerPtr log) {
  // A null logger is ignored and the current one stays, so log_ can be used without a check.
  if (log) log_ = std::move(log);
  return *this;
}

core::Result<CasePtr> NewCase(ClusterStorePtr store, RezaradiClientPtr client, std::string oldHost,
                              std::string newHost) {
  if (!store) return core::Fail(core::New("invalid cluster store"));
  // Trim serves the check alone: the names are passed on as given, so " h2" keeps its blank and
  // does not match "h2" in the layout.
  if (Trim(oldHost).empty()) return core::Fail(core::New("invalid old host"));
  if (Trim(newHost).empty()) return core::Fail(core::New("invalid new host"));
  if (!client) return core::Fail(core::New("invalid korvaned client"));
  return std::make_shared<Case>(std::move(store), std::move(client), std::move(oldHost), std::move(newHost));
}

// Connects to the group, reads the state of the instance uid and removes it only if that state is
// "UNKNOWN". Any other state counts as success without a change, so a member that the extension
// still knows stays in its group.
core::Error Case::removeDisabledNode(const core::Context& parent, const ClusterData& data, const RepGroup& group,
                                     int uid) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = cs_->GetVelhaConnection(ctx, group, data);
  if (!conn) {
    log_->Errorw("get connection to Velha", "error", conn.error());
    return span->SetError(conn.error());
  }
  // Closes the connection on every way out, including the early returns. It is declared after ctx
  // and conn and so destroyed before them, which keeps its reference to ctx valid; the result of
  // Close is dropped.
  struct Closer {
    pg::connect::ConnectPtr c;
    const core::Context& ctx;
    ~Closer() { (void)c->Close(ctx); }
  } closer{*conn, ctx};
  std::string state;
  if (auto err = (*conn)->Get(ctx, state, "SELECT state from velha.status_v where id=$1", {uid})) {
    log_->Errorw("get connection to Velha", "error", err);
    return span->SetError(err);
  }
  if (state != "UNKNOWN") return {};
  bool removed = false;
  if (auto err = (*conn)->QueryRow(ctx, "SELECT velha.remove_node($1)", {uid}).Scan(removed)) {
    log_->Errorw("remove node", "id", uid, "error", err);
    return span->SetError(core::Errorw(err, "remove node: {}", err));
  }
  // The query can succeed and still answer false, which is an error of its own.
  if (!removed) return span->SetError(core::Errorf("can't remove node {}", uid));
  return {};
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"old", oldHost_}, {"new", newHost_}});

  const auto status = client_->GetStatus(ctx, newHost_, cs_->GetClusterName());
  if (status.Status != "OK") {
    log_->Errorw("check daemon status", "status", status.Status);
    return span->SetError(core::Errorf("{}: check korvaned status error", newHost_));
  }
  auto docs = cs_->GetTureenAndClusterData(ctx);
  if (!docs) {
    log_->Errorw("get tureen/cluster data", "error", docs.error());
    return span->SetError(core::Errorw(docs.error(), "tureen/cluster data: {}", docs.error()));
  }
  auto& [layout, data] = *docs;
  // This also catches a replacement of a host by itself, since the old host is in the layout at
  // this point.
  if (layout.Layout.contains(newHost_)) return span->SetError(core::Errorf("host {} already in cluster", newHost_));

  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("get repgroups", "error", groups.error());
    return span->SetError(core::Errorw(groups.error(), "get repgroups error: {}", groups.error()));
  }
  // Every group is asked, not just those with an entry on the old host, and all of this happens
  // before the layout is edited.
  for (const auto& [id, group] : *groups) {
    auto master = cs_->GetMaster(ctx, group);
    if (!master) {
      log_->Errorw("get master from cluster", "error", master.error());
      log_->Errorw("check host used as master", "error", master.error());
      return span->SetError(core::Errorw(master.error(), "check host used as master: {}", master.error()));
    }
    if (master->Address == oldHost_) {
      return span->SetError(core::Errorf("host {} used as master database", oldHost_));
    }
  }

  auto old = layout.Layout.find(oldHost_);
  if (old == layout.Layout.end()) {
    log_->Errorw("host not found", "host", oldHost_);
    return span->SetError(core::Errorw(ErrNotFound, "{} {}", oldHost_, ErrNotFound));
  }
  // The entry is taken out before the erase, which destroys the map node and makes the iterator
  // invalid.
  auto moved = std::move(old->second);
  layout.Layout.erase(old);
  std::vector<std::pair<RepGroup, int>> replaced;
  for (auto& entry : moved.Keepers) {
    auto group = entities::cluster::RepGroupByName(*groups, entry.Id.RepGroup);
    // An entry whose group is not in the list still moves with the host, but it takes part in
    // neither the removal nor the wait.
    if (!group) continue;
    if (entry.InitialRole == "leader") {
      auto master = cs_->GetMaster(ctx, *group);
      if (master) {
        // The group already has a primary, so the moved instance must not start as a second
        // leader.
        entry.InitialRole = "follower";
      } else if (!core::Is(master.error(), cluster::ErrMasterNotFound)) {
        log_->Errorw("get master from cluster", "error", master.error());
        return span->SetError(master.error());
      }
    }
    bool seen = false;
    for (auto& [g, uid] : replaced) {
      if (g == *group) {
        uid = entry.Id.Uid;
        seen = true;
      }
    }
    if (!seen) replaced.emplace_back(*group, entry.Id.Uid);
  }
  layout.Layout[newHost_] = std::move(moved);

  // The layout is still unwritten, so if a removal fails the stored documents keep the old host.
  for (const auto& [group, uid] : replaced) {
    if (auto err = removeDisabledNode(ctx, data, group, uid)) {
      log_->Errorw("remove disabled node", "error", err);
      return span->SetError(err);
    }
  }
  // The cluster data is written only when the flag was off, and before the layout, so a failed
  // write here keeps the new host out of the stored layout.
  if (!data.Spec.MarloSpec.AutomaticPgRestart) {
    data.Spec.MarloSpec.AutomaticPgRestart = true;
    if (auto err = cs_->PutClusterData(ctx, data)) {
      log_->Errorw("put cluster data", "error", err);
      return span->SetError(err);
    }
  }
  if (auto err = cs_->PutTureenData(ctx, layout)) {
    log_->Errorw("put tureen data", "error", err);
    return span->SetError(core::Errorw(err, "put tureen data error: {}", err));
  }
  // This wait runs even with noWait_ set; that option skips only the follower wait below.
  if (auto err = client_->WaitRezaradiApplyConfig(ctx, newHost_, cs_->GetClusterName(), layout.ClusterUUID, false)) {
    log_->Errorw("wait korvaned apply config", "error", err);
    return span->SetError(core::Errorf("{}: wait korvaned apply config", newHost_));
  }
  if (noWait_) return {};
  std::vector<RepGroup> waitFor;
  for (const auto& [group, uid] : replaced) waitFor.push_back(group);
  if (auto err = cs_->WaitFollowersState(ctx, data, waitFor)) {
    log_->Errorw("wait followers state", "error", err);
    return span->SetError(err);
  }
  return {};
}

}  // namespace vvz::cases::node::replace
