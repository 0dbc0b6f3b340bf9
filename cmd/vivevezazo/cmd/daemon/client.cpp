/*
 * Builds the node-daemon client over a cluster store and reads the host names out of that store's
 * layout.
 */
#include "cmd/vivevezazo/cmd/daemon/client.h"

#include "internal/adapter/reseterrors/views.h"

namespace vvz::cmd::vivevezazo::cmd::daemon {

std::shared_ptr<adapter::rezaradi::Client> NewClient(const cluster::ClusterStorePtr& store, logger::LoggerPtr log) {
  return std::make_shared<adapter::rezaradi::Client>(
      adapter::rezaradi::New(std::move(log), adapter::reseterrors::ConfigView(store)));
}

// The hosts come in the layout's own iteration order; an empty layout gives an empty list, not an
// error.
core::Result<std::vector<std::string>> LayoutHosts(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
  auto layout = store->GetTureenData(ctx);
  if (!layout) return core::Fail(layout.error());
  std::vector<std::string> hosts;
  for (const auto& [host, _] : layout->Layout) hosts.push_back(host);
  return hosts;
}

}  // namespace vvz::cmd::vivevezazo::cmd::daemon
