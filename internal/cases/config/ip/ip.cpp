/*
 * Moves hosts of a cluster to new names. NewCase checks the collaborators and the table, since
 * Exec uses them without checking again. Exec reads the layout and the groups, renames the hosts
 * in its own copy through MoveHosts, and only then runs the stopper, stores the copy, runs the
 * starter, waits for the groups and runs the updater. The first error ends the sequence, and steps
 * already done stay done.
 */
#include "internal/cases/config/ip/ip.h"

#include <set>

#include "internal/core/format.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::config::ip {

Case::Case(ClusterStorePtr cs, ExecutorPtr stopper, ExecutorPtr starter, ExecutorPtr updater, Update update)
    : log_(logger::silent::New()),
      cs_(std::move(cs)),
      stopper_(std::move(stopper)),
      starter_(std::move(starter)),
      updater_(std::move(updater)),
      update_(std::move(update)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

// Works in two passes, so a refusal leaves the layout untouched: the first pass only checks, the
// second only moves.
core::Error MoveHosts(TureenData& layout, const Update& update) {
  std::set<std::string> newNames;
  for (const auto& [from, to] : update) {
    // Keeps the moves independent of their order. With {a: b, b: x} and no host b in the layout,
    // the second pass would carry a's entries to b and then on to x. A name mapped to itself is
    // refused here too.
    if (update.contains(to)) return core::Errorf("{} is both an old and a new name", core::Quote(to));
    if (!newNames.insert(to).second) return core::Errorf("new name {} is given twice", core::Quote(to));
    if (layout.Layout.contains(to)) return core::Errorf("new name {} is already a host of the cluster", core::Quote(to));
  }
  for (const auto& [from, to] : update) {
    auto it = layout.Layout.find(from);
    // An old name without a layout entry is skipped, not refused.
    if (it == layout.Layout.end()) continue;
    // The entries are taken out before erase destroys the node. The first pass has shown the new
    // name to be free, so emplace does insert.
    auto entries = std::move(it->second);
    layout.Layout.erase(it);
    layout.Layout.emplace(to, std::move(entries));
  }
  return {};
}

core::Error Case::Exec(const core::Context& ctx) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto docs = cs_->GetTureenAndClusterData(sctx);
  if (!docs) {
    log_->Errorw("get tureen/cluster data", "error", docs.error());
    return span->SetError(docs.error());
  }
  // Read before the stopper runs, so a failed read ends the command with nothing changed.
  auto groups = cs_->GetRepGroups(sctx);
  if (!groups) return span->SetError(core::Errorw(groups.error(), "get repgroups: {}", groups.error()));
  auto& [layout, data] = *docs;
  // Checked on the copy read before the stop: the moved entries keep the
  // stop marks they had before the command.
  if (auto err = MoveHosts(layout, update_)) return span->SetError(err);
  if (auto err = stopper_->Exec(sctx)) return span->SetError(err);
  // The store holds the old names while the stopper runs and the new ones by the time the starter
  // runs.
  if (auto err = cs_->PutTureenData(sctx, layout)) {
    return span->SetError(core::Errorw(err, "put tureen data: {}", err));
  }
  if (auto err = starter_->Exec(sctx)) return span->SetError(err);
  for (const auto& [id, group] : *groups) {
    if (auto err = cs_->WaitRepGroupGoingOnline(sctx, data, group, "SELECT TRUE")) return span->SetError(err);
  }
  return span->SetError(updater_->Exec(sctx));
}

core::Result<std::unique_ptr<Case>> NewCase(ClusterStorePtr cs, ExecutorPtr stopper, ExecutorPtr starter,
                                            ExecutorPtr updater, Update update) {
  auto refuse = [](const char* what) {
    return core::Fail(core::Errorw(ErrInvalidParam, "{}: {}", what, ErrInvalidParam));
  };
  if (!cs) return refuse("cluster store not set");
  if (!stopper) return refuse("stopper not set");
  if (!starter) return refuse("starter not set");
  if (!updater) return refuse("updater not set");
  if (update.empty()) return refuse("nothing to update");
  return std::make_unique<Case>(std::move(cs), std::move(stopper), std::move(starter), std::move(updater),
                                std::move(update));
}

}  // namespace vvz::cases::config::ip
