// Store, metadata and daemon checks.

#include <mutex>
#include <optional>

#include "internal/core/format.h"
#include "internal/core/task_group.h"
#include "internal/status/checks.h"
#include "internal/tracing/span.h"

namespace vvz::status {
namespace {

// Writes the items separated by spaces inside brackets: "a" and "b" give "[a b]", and an empty
// list gives "[]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += " ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace

// Gives one row per client URL that fails to answer, but ends with an error when the store is
// null, the member list can't be read, the caller's context ends or a cluster ID differs. Rows
// gathered before such an end stay in the result.
CheckResult GetStoreStatus(const core::Context& parent, const adapter::etcd::StorePtr& store,
                           const logger::LoggerPtr& log) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  CheckResult out;
  if (!store) {
    out.Err = span->SetError(NewInternalErrorText("failed to connect to cluster store", 2));
    return out;
  }
  auto members = store->MemberList(ctx);
  if (!members) {
    out.Err = span->SetError(NewInternalError(members.error(), 1));
    return out;
  }
  // Every member is asked at once, each within its time limit, so that a
  // member cut off costs the check one limit; the answers are then taken
  // in the list's order.
  std::vector<std::optional<core::Result<adapter::etcd::StatusResponse>>> answers;
  {
    // One slot per client URL, so members with one and two URLs need three. The vector gets its
    // final size before any task starts, because the tasks write into it without a lock; that
    // works only while each has its own slot and nothing resizes it.
    size_t n = 0;
    for (const auto& member : members->Members) n += member.ClientURLs.size();
    answers.resize(n);
    core::TaskGroup tg(ctx);
    size_t i = 0;
    for (const auto& member : members->Members) {
      for (const auto& url : member.ClientURLs) {
        // The slot number and URL are copied because the loop moves on while the task runs. The
        // rest is held by reference, which is sound because Wait comes before those objects go
        // away.
        tg.Go([&, i, url](const core::Context& tctx) -> core::Error {
          auto [mctx, cancel] = core::WithTimeout(tctx, StoreMemberTimeout());
          answers[i].emplace(store->Status(mctx, url));
          cancel();
          // Reports success even if the member failed. The failure stays in the slot, where the
          // loop below decides what it means.
          return {};
        });
        ++i;
      }
    }
    // The slots may be read only after this, when the tasks have filled them.
    tg.Wait();
  }
  size_t next = 0;
  for (const auto& member : members->Members) {
    for (const auto& url : member.ClientURLs) {
      // Walks members and URLs in the same order that numbered the slots. The index advances
      // before any branch, so skipping a failed member keeps answers and URLs in step.
      auto& st = *answers[next++];
      if (!st) {
        // A member that does not answer is what this check reports: a row
        // for it, and the others are asked still. Only the caller's own
        // end stops the check.
        if (AsOwnInternalError(st.error()) || !ctx.Err()) {
          out.Messages.push_back(
              MakeMessage(kError, fmt::format("failed to get status for member {}: {}", url, st.error().Text())));
          continue;
        }
        out.Err = span->SetError(NewInternalError(st.error(), 1));
        return out;
      }
      if (st->Header.ClusterId != members->Header.ClusterId) {
        std::string text = fmt::format("Store members {} and {} belong to different clusters",
                                       ListText(store->Endpoints()), ListText(member.ClientURLs));
        // The text is copied into the row first, since the next line moves it into the error.
        out.Messages.push_back(MakeMessage(kFatal, text));
        out.Err = span->SetError(NewInternalErrorText(std::move(text), 2));
        return out;
      }
    }
  }
  if (members->Members.size() <= 1 && log) log->Warn("store has only one member, consider deploying store cluster");
  if (out.Messages.empty()) out.Messages.push_back(MakeMessage(kOK, "store is OK"));
  return out;
}

// Returns an empty result when both documents are present. Cluster data is tested first, so it
// alone is named when both are absent.
CheckResult CheckTureenClusterData(const ClusterData* cldata, const TureenData* tdata, const std::string& name) {
  CheckResult out;
  std::string text;
  if (!cldata) {
    text = fmt::format("Data for cluster {} not found", name);
  } else if (!tdata) {
    text = fmt::format("Tureen data for cluster {} not found", name);
  } else {
    return out;
  }
  out.Messages.push_back(MakeMessage(kFatal, text));
  out.Err = NewInternalErrorText(std::move(text), 2);
  return out;
}

CheckResult GetMetadataStatus(const core::Context& ctx, ClusterStore& cs, const TureenData* tdata,
                              const ClusterData* cldata) {
  CheckResult out = CheckTureenClusterData(cldata, tdata, cs.GetClusterName());
  if (out.Err) {
    // Wraps the error only; the row from the helper stays as it is. Past this block both pointers
    // are known to be non-null.
    out.Err = core::Errorw(out.Err, "couldn't check metadata status: {}", out.Err);
    return out;
  }
  auto groups = cs.GetRepGroups(ctx);
  if (!groups) {
    out.Err = NewInternalError(groups.error(), 1);
    return out;
  }
  // Ends the check at the first mismatch, so there is one fatal row even if several groups
  // disagree.
  auto fatal = [&](std::string text) {
    out.Messages.push_back(MakeMessage(kFatal, text));
    out.Err = NewInternalErrorText(std::move(text), 2);
    return out;
  };
  for (const auto& [host, node] : tdata->Layout) {
    for (const auto& entry : node.Keepers) {
      if (!entities::cluster::RepGroupByName(*groups, entry.Id.RepGroup)) {
        return fatal(fmt::format("Replication group {} definition is found in tureen data, but not in repgroup list",
                                 entry.Id.RepGroup));
      }
    }
  }
  // The reverse direction: with shard-1 and shard-2 in the list and only shard-1 in the layout,
  // shard-2 is reported.
  for (const auto& [id, group] : *groups) {
    bool found = false;
    for (const auto& [host, node] : tdata->Layout) {
      for (const auto& entry : node.Keepers) found = found || entry.Id.RepGroup == group.MarloName;
    }
    if (!found) return fatal(fmt::format("Replication group {} is not present in layout.", group.MarloName));
  }
  // An empty list gets here only if the layout has no keeper entries either, as the first loop
  // would have returned otherwise. The warning also keeps the OK row from being added.
  if (groups->empty()) out.Messages.push_back(MakeMessage(kWarning, "Replication group list is empty"));
  if (out.Messages.empty()) out.Messages.push_back(MakeMessage(kOK, "Metadata is OK"));
  return out;
}

CheckResult GetRezaradiStatus(const core::Context& parent, ClusterStore& cs, Rezaradi& daemons,
                              const TureenData* tdata, const logger::LoggerPtr& log) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  (void)log;
  CheckResult out;
  const std::string name = cs.GetClusterName();
  if (!tdata) {
    std::string text = fmt::format("Tureen data for cluster {} not found", name);
    out.Messages.push_back(MakeMessage(kFatal, text));
    out.Err = span->SetError(NewInternalErrorText(std::move(text), 2));
    return out;
  }
  std::mutex mu;
  // Sorted by host, so the rows come out in the same order whichever daemon answers first.
  std::map<std::string, Message> rows;
  core::TaskGroup tg(ctx);
  for (const auto& [host, node] : tdata->Layout) {
    tg.Go([&, host = host](const core::Context& tctx) -> core::Error {
      auto [qctx, qspan] = tracing::Start(tctx);
      tracing::SpanEnd qend(qspan);
      qspan->AddAttrs({{"node", host}});
      NodeInfo info{host, ""};
      DaemonInfo st = daemons.GetStatus(qctx, host, name);
      Message row = MakeMessage(st.Status, fmt::format("rezaradi status on node {} is {}", host, st.Status),
                                std::nullopt, info);
      // Taken only after the daemon has answered, so a slow host does not hold up the others.
      std::lock_guard lock(mu);
      rows.emplace(host, std::move(row));
      return {};
    });
  }
  tg.Wait();
  for (auto& [host, row] : rows) out.Messages.push_back(std::move(row));
  return out;
}

}  // namespace vvz::status
