/*
 * Starts the instances of the given hosts by handing marks::SetMarks a callback that edits the
 * layout for one host, together with the error text for when nothing is stopped. The With methods
 * only adjust settings and must be called before Exec, which passes them on.
 */
#include "internal/cases/node/start/start.h"

#include "internal/logger/silent/silent.h"

namespace vvz::cases::node::start {

Case::Case(ClusterStorePtr store, RezaradiClientPtr client, std::vector<std::string> nodes)
    : cs_(std::move(store)), client_(std::move(client)), log_(logger::silent::New()), nodes_(std::move(nodes)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
Case& Case::WithNoWait(bool noWait) {
  noWait_ = noWait;
  return *this;
}
Case& Case::WithWaitInterval(core::Duration d) {
  if (d > core::Duration()) interval_ = d;
  return *this;
}

core::Result<CasePtr> NewCase(ClusterStorePtr store, RezaradiClientPtr client, std::vector<std::string> nodes) {
  // Only this factory refuses an empty list; the constructor takes it unchecked.
  if (nodes.empty()) return core::Fail(core::New("node list is empty"));
  return std::make_shared<Case>(std::move(store), std::move(client), std::move(nodes));
}

core::Error Case::Exec(const core::Context& ctx) {
  // SetMarks reports through the last argument whether a mark changed, which Changed() returns
  // afterwards.
  return marks::SetMarks(
      ctx, *cs_, *client_, log_, nodes_,
      [&](marks::TureenData& layout, const std::string& host) { return layout.StartNodeInstances(host, log_); },
      "none of the specified nodes are stopped", marks::WaitFor::Start, noWait_, interval_, &changed_);
}

}  // namespace vvz::cases::node::start
