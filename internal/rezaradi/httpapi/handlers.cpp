// The API handlers under "/rezaradi/v1" and the monitoring discovery.

#include <algorithm>
#include <cctype>
#include <chrono>

#include "internal/adapter/reseterrors/views.h"
#include "internal/adapter/rezaradi/client.h"
#include "internal/cluster/topology/topology.h"
#include "internal/pg/params/store.h"
#include "internal/rezaradi/httpapi/server.h"
#include "internal/status/cluster_store.h"
#include "internal/status/daemon_route.h"
#include "internal/tracing/span.h"
#include "internal/util/netaddr/netaddr.h"

namespace vvz::rezaradi::httpapi {

namespace dto = vvz::dto::rezaradi;

namespace {

// Taken when the daemon's code is initialised.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Narrows the node state to the three reads the handlers need. The shared pointer keeps the state
// alive as long as a server holds the view, and its const type rules out changes through it.
class NodeStateView final : public NodeView {
 public:
  explicit NodeStateView(std::shared_ptr<const NodeState> s) : s_(std::move(s)) {}
  std::string ClusterUUID() const override { return s_->ClusterUUID(); }
  std::string BootUUID() const override { return s_->BootUUID(); }
  cluster::ClusterStorePtr ClusterStore() const override { return s_->ClusterStore(); }

 private:
  std::shared_ptr<const NodeState> s_;
};

// The same kind of adapter for the process manager, which here also passes on one action, the
// reset of a service's errors.
class ManagerView final : public Services {
 public:
  explicit ManagerView(ManagerPtr m) : m_(std::move(m)) {}
  std::vector<ServiceInfo> GetServices() const override { return m_->GetServices(); }
  size_t GetServicesTotal() const override { return m_->GetServicesTotal(); }
  core::Error ResetErrors(const std::string& name) override { return m_->ResetErrors(name); }

 private:
  ManagerPtr m_;
};

// Reads the "all" query value as a flag. Empty, "0" and "false" in any letter case mean no; any
// other text means yes. So "False" becomes "false" and gives false, while "1", "yes" and even "no"
// give true.
bool RestartAll(std::string v) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(v.empty() || v == "0" || v == "false");
}

}  // namespace

NodeViewPtr NodeViewOf(std::shared_ptr<const NodeState> state) { return std::make_shared<NodeStateView>(std::move(state)); }
ServicesPtr ServicesOf(ManagerPtr manager) { return std::make_shared<ManagerView>(std::move(manager)); }

// Returns a state and the number of keepers that matched; an empty shard matches all of them. The
// state is that of the last match, so it means something for the caller only when the count is 1.
// With no match the result stays "UNKNOWN" and 0.
std::pair<std::string, int> getKeeperStates(const keeper::KeeperStates& states, const std::string& shard) {
  std::pair<std::string, int> out{"UNKNOWN", 0};
  for (const auto& [name, st] : states.Snapshot()) {
    if (!shard.empty() && st.Shard != shard) continue;
    ++out.second;
    out.first = st.State.String();
  }
  return out;
}

// Reports the daemon's own condition. The logger, manager and state are optional here: without
// them the level is empty, the service count is 0 and the UUIDs keep their defaults. The
// interfaces are read first because their failure must turn into a 500 before any success header
// is written.
void Server::handleStatus(http::ResponseWriter& w, http::Request& r) const {
  auto [ctx, span] = tracing::Start(r.Context());
  tracing::SpanEnd end(span);
  auto ifaces = deps_.resolver.NetworkInterfaces();
  if (!ifaces) {
    span->SetError(ifaces.error());
    w.WriteHeader(500);
    return;
  }
  dto::StatusResponse resp;
  resp.Data.Cluster = clusterName_;
  // Taken from the steady clock, so a change of the system time does not shift it. The cast drops
  // fractions: 59.9 seconds are reported as 59.
  resp.Data.Uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProcessStart).count();
  resp.Data.ClusterStore = etcdURLs_;
  resp.Data.NetInterfaces = *ifaces;
  resp.Data.LogLevel = log_ ? log_->GetLevel() : "";
  resp.Data.RunServices = manager_ ? static_cast<int>(manager_->GetServicesTotal()) : 0;
  if (state_) {
    resp.Data.ClusterUUID = state_->ClusterUUID();
    resp.Data.BootUUID = state_->BootUUID();
  }
  writeDefaultHeaders(w);
  w.WriteHeader(200);
  writeJSON(w, dto::Body(resp));
}

// Puts the restart flag on the queue for the event loop. The 200 says that the request was queued,
// not that the restart has happened. A server that was given no restart channel answers 403.
void Server::handlerRestart(http::ResponseWriter& w, http::Request& r) const {
  auto [ctx, span] = tracing::Start(r.Context());
  tracing::SpanEnd end(span);
  if (!restartChan_) {
    writeDefaultHeaders(w);
    w.WriteHeader(403);
    dto::ErrorResponse resp;
    resp.Error = "Forbidden";
    writeJSON(w, dto::Body(resp));
    return;
  }
  bool all = RestartAll(r.Query("all"));
  // The request deadline does not cut the wait for a full queue short;
  // the stop of the server does, so that the event loop, which alone
  // empties the queue, never waits for this request while it restarts
  // the servers.
  auto ch = *restartChan_;
  auto sent = ch.Send(serveCtx_, all);
  // Send returns an error value, so true here means that the flag was not queued.
  if (sent) {
    span->SetError(sent);
    sendError(w, 503);
    return;
  }
  w.WriteHeader(200);
  dto::StatusResponseOK ok;
  ok.Data = "OK";
  writeJSON(w, dto::Body(ok));
}

// Resets the errors of each keeper service in turn and skips the other kinds. The first failure
// ends the request with a 500, and the keepers handled before it stay reset. Without a manager
// there is nothing to do and the answer is OK.
void Server::handlerResetErrors(http::ResponseWriter& w, http::Request& r) const {
  auto [ctx, span] = tracing::Start(r.Context());
  tracing::SpanEnd end(span);
  if (manager_) {
    for (const auto& svc : manager_->GetServices()) {
      if (!svc.IsKeeper) continue;
      if (auto err = manager_->ResetErrors(svc.Name)) {
        if (log_) log_->Errorw("error reseting errors", "node", svc.Name, "error", err);
        span->SetError(err);
        sendError(w, 500);
        return;
      }
    }
  }
  writeDefaultHeaders(w);
  w.WriteHeader(200);
  dto::StatusResponseOK ok;
  ok.Data = "OK";
  writeJSON(w, dto::Body(ok));
}

// Answers a role check by status code alone: 200 when the keeper's state is in the accepted set,
// 500 when it is not, 404 when the question is ambiguous. No matching keeper leaves "UNKNOWN",
// which is in none of the sets that BuildRouter passes, so it ends as 500.
void Server::handleRole(http::ResponseWriter& w, http::Request& r, const std::set<std::string>& accepted) const {
  auto [ctx, span] = tracing::Start(r.Context());
  tracing::SpanEnd end(span);
  std::pair<std::string, int> st{"UNKNOWN", 0};
  if (deps_.keeperStates) st = getKeeperStates(*deps_.keeperStates, r.Query("shard"));
  // With two keepers on the node and no shard in the query the count is 2, and the single state
  // returned would be an arbitrary pick. Naming the shard narrows the search.
  if (st.second > 1) {
    w.WriteHeader(404);
    return;
  }
  w.WriteHeader(accepted.contains(st.first) ? 200 : 500);
}

// Collects the topology and sends it whole or not at all: one error among those collected is
// enough for a 500, even if other parts were read. An empty topology without errors is a 404,
// which tells a cluster not yet set up from a failed read.
void Server::handleClusterTopology(http::ResponseWriter& w, http::Request& r) const {
  auto [ctx, span] = tracing::Start(r.Context());
  tracing::SpanEnd end(span);
  auto cs = state_ ? state_->ClusterStore() : nullptr;
  if (!cs) {
    span->SetError(core::New("store not set"));
    sendError(w, 500);
    return;
  }
  auto collector = cluster::topology::NewCollector(ctx, log_, cluster::topology::StoreView(cs));
  if (!collector) {
    if (log_) log_->Errorw("error collecting data", "error", collector.error());
    span->SetError(collector.error());
    sendError(w, 500);
    return;
  }
  auto [topology, errs] = collector->CollectTopologyData(ctx);
  if (!errs.empty()) {
    // The log gets all the errors joined by "; ", while the span below takes just the first.
    std::vector<std::string> texts;
    for (const auto& e : errs) texts.push_back(e.Text());
    if (log_) log_->Errorw("failed to collect topology data", "error", fmt::format("{}", fmt::join(texts, "; ")));
    span->SetError(errs.front());
    sendError(w, 500);
    return;
  }
  if (topology.empty()) {
    if (log_)
      log_->Info(
          "the cluster configuration may not have been initialized or nodes may not have been added to the cluster");
    sendError(w, 404);
    return;
  }
  dto::ClusterTopologyResponse resp;
  resp.Data = std::move(topology);
  writeDefaultHeaders(w);
  w.WriteHeader(200);
  writeJSON(w, dto::Body(resp));
}

// Builds its client and parameter provider anew for each request and passes the filter and exclude
// values on to ClusterStatusAnswer, which makes the report. Each step that fails ends the request
// with a 500 before any success header is written.
void Server::handleClusterStatus(http::ResponseWriter& w, http::Request& r) const {
  auto [ctx, span] = tracing::Start(r.Context());
  tracing::SpanEnd end(span);
  auto filter = r.QueryValues("filter");
  auto exclude = r.QueryValues("exclude");
  auto cs = state_ ? state_->ClusterStore() : nullptr;
  if (!cs) {
    span->SetError(core::New("store not set"));
    sendError(w, 500);
    return;
  }
  auto client = std::make_shared<adapter::rezaradi::Client>(
      adapter::rezaradi::New(log_, adapter::reseterrors::ConfigView(cs)));
  client->WithTimeout(core::Second * 2);

  auto provider = pg::params::New({pg::params::WithLogger(log_)});
  if (!provider) {
    if (log_) log_->Errorw("error creating param provider", "error", provider.error());
    span->SetError(provider.error());
    sendError(w, 500);
    return;
  }
  // The provider and the store connection go in as plain pointers; the provider is owned by this
  // method and lives until it returns.
  auto answer = status::ClusterStatusAnswer(ctx, log_, status::StoreView(cs), status::RezaradiView(client),
                                            deps_.storeConn.get(), provider->get(), filter, exclude);
  if (!answer) {
    if (log_) log_->Errorw("error collecting data", "error", answer.error());
    span->SetError(answer.error());
    sendError(w, 500);
    return;
  }
  for (auto& item : answer->Data) {
    // An entry found correct has its messages replaced by a single OK status; the others keep
    // theirs, which tell what is wrong. The loop takes references so that the change reaches the
    // answer.
    if (item.Correct) item.Messages = {json::ordered_json{{"Status", "OK"}}};
  }
  writeDefaultHeaders(w);
  w.WriteHeader(200);
  writeJSON(w, dto::Body(*answer));
}

core::Result<std::string> removeProtocol(std::string_view endpoint) {
  std::string host, port;
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
    std::string_view rest = util::netaddr::URLAuthority(endpoint);
    if (rest.starts_with("[")) {
      auto close = rest.find(']');
      if (close == std::string_view::npos) return core::Fail(core::Errorf("parse {:?}: missing ']' in host", endpoint));
      // For "[::1]:2379" the closing bracket is at index 4, so three characters from index 1 give
      // "::1"; what follows the bracket is ":2379", and the port is that without its colon.
      host = std::string(rest.substr(1, close - 1));
      std::string_view after = rest.substr(close + 1);
      if (!after.empty() && after.front() != ':')
        return core::Fail(core::Errorf("parse {:?}: invalid port {:?} after host", endpoint, after));
      if (!after.empty()) port = std::string(after.substr(1));
    } else {
      auto colon = rest.rfind(':');
      // Without a colon the position is npos, and substr then takes the whole text as the host.
      host = std::string(rest.substr(0, colon));
      if (colon != std::string_view::npos) port = std::string(rest.substr(colon + 1));
    }
    // all_of holds for an empty range, so a missing port passes this check; a port such as "23x9"
    // does not.
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return core::Fail(core::Errorf("parse {:?}: invalid port {:?} after host", endpoint, ":" + port));
    return host + ":" + port;
  }
  // host:port, an IPv6 host in square brackets.
  auto split = util::netaddr::SplitHostPort(endpoint);
  if (!split) return core::Fail(split.error());
  return split->host + ":" + split->port;
}

// Lists scrape targets in two labelled groups: the daemons of all hosts in the layout, and the
// store's endpoints. Both groups are complete before the 200 is written, so one endpoint that
// cannot be parsed can still turn the whole answer into a 500.
void Server::discover(http::ResponseWriter& w, http::Request& r) const {
  auto [ctx, span] = tracing::Start(r.Context());
  tracing::SpanEnd end(span);
  writeDefaultHeaders(w);
  auto cs = state_ ? state_->ClusterStore() : nullptr;
  if (!cs) {
    span->SetError(core::New("store not set"));
    sendError(w, 500);
    return;
  }
  auto docs = cs->GetTureenAndClusterData(ctx);
  if (!docs) {
    span->SetErrorf(docs.error(), "error fetching tureen and cluster data: {}", docs.error());
    sendError(w, 500);
    return;
  }
  const auto& [tureen, cd] = *docs;
  dto::ServiceDiscoveryData daemons;
  // The hosts are the keys of the layout. The port comes from the cluster's HTTP settings, with
  // 15432 when the specification has none.
  for (const auto& [host, layout] : tureen.Layout)
    daemons.Targets.push_back(fmt::format("{}:{}", host, cd.Spec.HTTP ? cd.Spec.HTTP->PortMetrics : 15432));
  daemons.Labels = {{"service_name", "rezaradi"}};
  dto::ServiceDiscoveryData store;
  for (const auto& url : etcdURLs_) {
    auto target = removeProtocol(url);
    if (!target) {
      span->SetError(target.error());
      sendError(w, 500);
      return;
    }
    store.Targets.push_back(*target);
  }
  store.Labels = {{"service_name", "etcd"}};
  w.WriteHeader(200);
  std::vector<dto::ServiceDiscoveryData> out{daemons, store};
  auto written = w.Write(dto::Body(out));
  if (!written && log_) log_->Errorw("failed to write health response", "error", written.error().Text());
}

}  // namespace vvz::rezaradi::httpapi
