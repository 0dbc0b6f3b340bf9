/*
 * Changes the marks of a list of hosts in the stored layout, then waits until their daemons report
 * the matching number of services. SetMarks reads a copy of the layout, checks the hosts, applies
 * the caller's change, saves the copy and passes that same copy on to Wait. Wait takes the cluster
 * name from the store and hands over to WaitDaemons, which builds one polling task per host and
 * runs them together.
 */
#include "internal/cases/node/marks/marks.h"

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/tracing/span.h"
#include "internal/waiting/progress.h"
#include "internal/waiting/waiting.h"

namespace vvz::cases::node::marks {

core::Error WaitDaemons(const core::Context& ctx, WaitFor what, const std::string& cluster, RezaradiClient& client,
                        const logger::LoggerPtr& log, const TureenData& layout, const std::vector<std::string>& nodes,
                        const WaitOptions& options) {
  waiting::Progress progress;
  auto w = waiting::New();
  w.WithCheckInterval(options.interval).WithLogger(log).WithIndicatorLevels({"debug"});
  for (const auto& host : nodes) {
    int want = 0;
    if (what != WaitFor::Stop) {
      // A host missing from the layout keeps want at 0, as does every host in a stop wait.
      auto it = layout.Layout.find(host);
      if (it != layout.Layout.end()) want = static_cast<int>(it->second.Keepers.size());
    }
    const std::string name =
        what == WaitFor::Stop ? "waiting node " + host + " to be stopped" : "waiting node " + host + " start";
    // Each task owns copies of host, cluster, want and name but holds client and log by reference,
    // so both must outlive the run below.
    w.WithTask(progress.Watch(waiting::NewTask([name] { return name; },
                                [&client, &log, what, host, cluster, want, logStatus = options.logStatus](
                                    const core::Context& c) {
                                  waiting::TactResult r;
                                  auto info = client.GetStatus(c, host, cluster);
                                  if (info.Status == "OK") {
                                    // The count must match exactly: with two entries in the
                                    // layout, an answer of 1 or 3 keeps the host waiting.
                                    r.done = info.RunServices == want;
                                    r.message = r.done ? "success" : "in process";
                                    return r;
                                  }
                                  if (logStatus) log->Errorw("daemon status", "status", info.Status);
                                  const std::string word = what == WaitFor::Start ? core::Quote(info.Status)
                                                                                  : info.Status;
                                  r.err = core::Errorf("daemon status: {}", word);
                                  // Only this status makes the error final; after any other one
                                  // done stays false and the host can be asked again.
                                  r.done = info.Status == "INVALID_CLUSTER";
                                  return r;
                                })));
  }
  return progress.Run(ctx, w, log, {"debug"});
}

core::Error Wait(const core::Context& ctx, WaitFor what, ClusterStore& store, RezaradiClient& client,
                 const logger::LoggerPtr& log, const TureenData& layout, const std::vector<std::string>& nodes,
                 core::Duration interval) {
  return WaitDaemons(ctx, what, store.GetClusterName(), client, log, layout, nodes, {.interval = interval});
}

core::Error SetMarks(const core::Context& parent, ClusterStore& store, RezaradiClient& client, const logger::LoggerPtr& log,
                     const std::vector<std::string>& nodes, const MarkChange& change, std::string_view nothingToDo,
                     WaitFor wait, bool noWait, core::Duration interval, bool* changedOut) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto layout = store.GetTureenData(ctx);
  if (!layout) return span->SetError(layout.error());
  if (auto err = layout->CheckNodesInCluster(ctx, nodes)) return span->SetError(err);
  bool changed = false;
  // The call stands left of the || so that a true from the first host does not short-circuit the
  // change of the second.
  for (const auto& host : nodes) changed = change(*layout, host) || changed;
  // Set ahead of the save, so it can be true even when the save below fails.
  if (changedOut) *changedOut = changed;
  if (!changed) {
    log->Warn(std::string(nothingToDo));
    return {};
  }
  if (auto err = store.PutTureenData(ctx, *layout)) {
    log->Errorw("put tureen data", "error", err);
    return span->SetError(err);
  }
  if (noWait) return {};
  return span->SetError(Wait(ctx, wait, store, client, log, *layout, nodes, interval));
}

}  // namespace vvz::cases::node::marks
