// Keeper, pending-restart and HA-extension checks.

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/core/format.h"
#include "internal/core/task_group.h"
#include "internal/status/checks.h"
#include "internal/tracing/span.h"

namespace vvz::status {

bool IsGoodState(std::string_view state) {
  // The match is exact, so an empty state is not good; GetInstanceVelhaStatus relies on this for
  // NULL columns. The transparent comparator lets a string_view be looked up without making a
  // string.
  static const std::set<std::string, std::less<>> good = {"LEADER_RW", "FOLLOWER", "REFEREE"};
  return good.count(state) > 0;
}

// Reads the groups one after another and gives one row for each keeper document. If any read
// fails, the rows gathered so far are dropped and only the error, with priority 1, is returned.
CheckResult GetKeeperStatus(const core::Context& ctx, ClusterStore& cs) {
  CheckResult out;
  auto groups = cs.GetRepGroups(ctx);
  if (!groups) {
    out.Err = NewInternalError(core::Errorw(groups.error(), "failed to get replication groups: {}", groups.error()), 1);
    return out;
  }
  for (const auto& [id, group] : *groups) {
    auto docs = cs.GetKeepersInfo(ctx, group);
    if (!docs) {
      out.Messages.clear();
      out.Err = NewInternalError(core::Errorw(docs.error(), "failed to get keepers info: {}", docs.error()), 1);
      return out;
    }
    for (const auto& doc : *docs) {
      std::optional<NodeInfo> node;
      if (doc.PostgresState) node = NodeInfo{doc.PostgresState->ListenAddress, doc.PostgresState->Port};
      auto errors = doc.Errors;
      // Newest error first; errors of the same time keep their published order.
      std::stable_sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.Time > b.Time; });
      std::string lines;
      for (const auto& e : errors) {
        if (!lines.empty()) lines += "\n";
        lines += fmt::format("{}: {}", e.Time.RFC3339(), e.Message);
      }
      RepGroupInfo info{id, group.MarloName};
      // A keeper that no longer publishes is no keeper at work, whatever
      // its last document said.
      auto updated = core::Time::ParseRFC3339(doc.Updated);
      // A time that is empty or cannot be parsed counts as stale. Known errors are added to the
      // stale row, and the continue keeps it at one row per keeper.
      if (!updated || core::Time::Now().Sub(*updated) > entities::keeper::FreshnessBound) {
        std::string text = fmt::format("Keeper {} status is stale, last update at {}", doc.UID,
                                       doc.Updated.empty() ? std::string("unknown") : doc.Updated);
        if (!errors.empty()) text += ", errors:\n" + lines;
        out.Messages.push_back(MakeMessage(kError, std::move(text), info, node));
        continue;
      }
      if (errors.empty()) {
        out.Messages.push_back(MakeMessage(kOK, fmt::format("Keeper {} is OK", doc.UID), info, node));
      } else {
        out.Messages.push_back(
            MakeMessage(kError, fmt::format("Keeper {} has errors:\n{}", doc.UID, lines), info, node));
      }
    }
  }
  return out;
}

namespace {

// Rows handed from parallel tasks to the caller through an unbuffered
// queue that a separate task closes once every task has ended.
template <class Start>
CheckResult CollectRows(const core::Context& ctx, Start start) {
  core::Channel<Message> rows;
  core::Error group_err;
  CheckResult out;
  {
    // An unbuffered send waits for its receiver, so start, which returns only when its tasks are
    // done, has to run beside the receiving loop and not before it.
    core::TaskGroup closer(ctx);
    closer.Go([&](const core::Context&) -> core::Error {
      group_err = start(rows);
      // Comes after start has returned, when no task is left to send.
      rows.Close();
      return {};
    });
    // Taken until the queue is closed; should ctx end first, the tasks'
    // sends end with it.
    for (;;) {
      auto m = rows.Recv(ctx);
      if (!m) break;
      out.Messages.push_back(std::move(*m));
    }
    // group_err is written by the closing task and may be read only after this wait, which also
    // keeps rows and start alive while that task uses them.
    closer.Wait();
  }
  // The result is either all rows or an error, never a partial list: one failed task costs the
  // rows of the others.
  if (group_err) {
    out.Messages.clear();
    out.Err = group_err;
  }
  return out;
}

// Names a and b give "[a b]"; no names give "[]".
std::string NameList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += " ";
    out += names[i];
  }
  return out + "]";
}

}  // namespace

CheckResult GetRestartRequiredParams(const core::Context& parent, ClusterStore& cs, const ClusterData* cldata) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  CheckResult out;
  if (!cldata) {
    // Without the cluster document no connection can be made; the
    // metadata section reports the missing document.
    out.Err = span->SetError(NewInternalErrorText(fmt::format("Data for cluster {} not found", cs.GetClusterName()), 2));
    return out;
  }
  auto groups = cs.GetRepGroups(ctx);
  if (!groups) {
    out.Err = span->SetError(groups.error());
    return out;
  }
  // One task per group, so rows arrive in the order the groups finish. A group that cannot be
  // reached or queried fails the whole check, since CollectRows then drops the other rows.
  out = CollectRows(ctx, [&](core::Channel<Message> rows) -> core::Error {
    core::TaskGroup tg(ctx);
    for (const auto& [id, group] : *groups) {
      tg.Go([&, id = id, &group = group](const core::Context& tctx) -> core::Error {
        auto [gctx, gspan] = tracing::Start(tctx);
        tracing::SpanEnd gend(gspan);
        gspan->AddAttrs({{"shard", group.MarloName}});
        auto [qctx, cancel] = core::WithTimeout(gctx, GroupCheckTimeout());
        // Releases the time limit on every return. It is declared before the connection's closer
        // and so runs after it.
        struct Cancel {
          core::CancelFunc f;
          ~Cancel() { f(); }
        } c{cancel};
        auto conn = cs.GetConnection(qctx, group, *cldata, {});
        if (!conn) return gspan->SetError(conn.error());
        struct Closer {
          pg::connect::ConnectPtr c;
          ~Closer() { c->Close(core::Context::Background()); }
        } closer{*conn};
        // The port is left empty, so FormNodeString shows the host alone.
        NodeInfo node{(*conn)->Config().Host, ""};
        RepGroupInfo info{id, group.MarloName};
        std::vector<std::string> names;
        if (auto err = (*conn)->Select(qctx, names, "SELECT name FROM pg_catalog.pg_settings WHERE pending_restart = true"))
          return gspan->SetError(err);
        Message row = names.empty()
                          ? MakeMessage(kOK, "No pending restart parameters", info, node)
                          : MakeMessage(kWarning,
                                        fmt::format("Pending restart required for parameters : {}", NameList(names)),
                                        info, node);
        // Sent under tctx, not qctx: the time limit covers connecting and querying, and a finished
        // row is not lost because it ran out while waiting for the receiver.
        return rows.Send(tctx, std::move(row));
      });
    }
    return tg.Wait();
  });
  if (out.Err) span->SetError(out.Err);
  return out;
}

// Turns every failure into an error row instead of returning an error, so that one unreachable
// instance does not make CollectRows discard the rows of all the others.
Message GetInstanceVelhaStatus(const core::Context& parent, ClusterStore& cs, const ClusterData& cldata,
                               const InstanceNames& names, const NodeInfo& node, const std::string& group) {
  auto [sctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // Only the group's name is at hand here, so the id is set to 0; the printed rows use the name
  // alone.
  RepGroupInfo info{0, group};
  auto [ctx, cancel] = core::WithTimeout(sctx, VelhaTimeout());
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } c{cancel};
  int port = std::atoi(node.Port.c_str());
  auto conn = cs.Connect(ctx, cldata, node.Host, port,
                         {pg::connect::WithDBName("velha_db"), pg::connect::WithUserGroup("repl")});
  if (!conn) return MakeMessage(kError, fmt::format("failed to connect to {}", "velha_db"), info, node);
  struct Closer {
    pg::connect::ConnectPtr c;
    ~Closer() { c->Close(core::Context::Background()); }
  } closer{*conn};
  auto rows = (*conn)->Query(ctx, "SELECT id, state, last_known_state from velha.status_v");
  if (!rows) return MakeMessage(kError, fmt::format("failed to select from {}", "velha_db"), info, node);
  std::vector<std::string> lines;
  bool failed = false;
  while ((*rows)->Next()) {
    int64_t id = 0;
    // Both columns may be NULL, which becomes an empty string below and is reported as a bad
    // state.
    std::optional<std::string> state, last;
    if ((*rows)->Scan(id, state, last)) {
      failed = true;
      break;
    }
    std::string name;
    // An id that the layout does not know leaves the name empty, and its line is still written.
    if (auto it = names.find({group, static_cast<int>(id)}); it != names.end()) name = it->second;
    const std::string s = state.value_or(""), l = last.value_or("");
    // The two states are judged separately, so one instance can add two lines. With state FOLLOWER
    // and an empty last state, only the second line is added.
    if (!IsGoodState(s)) lines.push_back(fmt::format("instance {} has a bad state: {}, last known state is {}", name, s, l));
    if (!IsGoodState(l)) lines.push_back(fmt::format("instance {} has a bad last known state: {}", name, l));
  }
  if ((*rows)->Err()) failed = true;
  (*rows)->Close();
  // Lines already gathered are given up when reading broke off, as the list may be incomplete.
  if (failed) return MakeMessage(kError, fmt::format("failed to select from {}", "velha_db"), info, node);
  if (lines.empty()) return MakeMessage(kOK, "Velha is OK", info, node);
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\n";
    text += lines[i];
  }
  return MakeMessage(kError, std::move(text), info, node);
}

CheckResult GetVelhaStatus(const core::Context& parent, ClusterStore& cs, const TureenData* tdata,
                           const ClusterData* cldata) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  CheckResult out;
  if (!tdata || !cldata) {
    // Nothing to ask without the layout and the credentials; the metadata
    // section reports the missing document.
    auto presence = CheckTureenClusterData(cldata, tdata, cs.GetClusterName());
    out.Err = span->SetError(presence.Err);
    return out;
  }
  // Filled for the whole layout before any task starts and only read afterwards, so the tasks
  // share it without a lock. Host h1 with port 5432, group rg1 and uid 2 gives {rg1, 2} the name
  // "h1:5432".
  InstanceNames names;
  for (const auto& [host, node] : tdata->Layout) {
    for (const auto& e : node.Keepers) names[{e.Id.RepGroup, e.Id.Uid}] = fmt::format("{}:{}", host, e.PgPort);
  }
  // All tasks mark the same span, so their SetError calls are made one at a time.
  std::mutex span_mu;
  return CollectRows(ctx, [&](core::Channel<Message> rows) -> core::Error {
    core::TaskGroup tg(ctx);
    for (const auto& [host, node] : tdata->Layout) {
      for (const auto& e : node.Keepers) {
        tg.Go([&, host = host, &e = e](const core::Context& tctx) -> core::Error {
          NodeInfo info{host, std::to_string(e.PgPort)};
          Message row = GetInstanceVelhaStatus(tctx, cs, *cldata, names, info, e.Id.RepGroup);
          // A bad instance marks the span, but its row is sent like any other and the check itself
          // does not fail.
          if (row.Status == kError || row.Status == kFatal) {
            std::lock_guard lock(span_mu);
            span->SetError(core::New(row.Message));
          }
          // A row that cannot be handed over is an instance the check did
          // not finish with.
          return rows.Send(tctx, std::move(row));
        });
      }
    }
    return tg.Wait();
  });
}

}  // namespace vvz::status
