#pragma once
// Remote method calls: one named command with its parameters is queued on
// the node daemon of each chosen layout host, every daemon is polled once a
// second until it holds the command's result, each result goes to the
// callback, and the run fails with ErrRemoteCallFailed when any host
// failed. Only the layout is read from the store.
//
//   auto c = rpc::NewCase(store, client, "set.log.params", params);
//   (*c)->WithHosts({"h1"}).WithLogger(log);
//   auto err = (*c)->Exec(ctx);
//
// A host's call gives up after the time limit (a daemon whose queue stays
// full, or one that never finishes the command); the command's context
// ends every wait at once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/json/json.h"
#include "internal/logger/logger.h"
#include "pkg/dto/rezaradi/rezaradi.h"

namespace vvz::cases::rpc {

using dto::rezaradi::DataRPC;
using entities::cluster::TureenData;

inline const core::Error ErrRemoteCallFailed = core::Sentinel("remote call failed");
inline const core::Error ErrInvalidClusterStore = core::Sentinel("invalid cluster store");
inline const core::Error ErrInvalidClient = core::Sentinel("invalid client");
inline const core::Error ErrInvalidMethod = core::Sentinel("invalid method");

// The store as the case reads it.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// The node-daemon client as the case uses it. MethodCallStatus fails with
// the client's "not found" while the daemon holds no result; MethodCall
// fails with the client's queue-full error when the daemon's queue had no
// room (the command was not taken, so it may be sent again).
class Client {
 public:
  virtual ~Client() = default;
  virtual core::Result<std::string> MethodCall(const core::Context& ctx, std::string_view node,
                                               std::string_view method, const json::ordered_json& params) = 0;
  virtual core::Result<DataRPC> MethodCallStatus(const core::Context& ctx, std::string_view node,
                                                 std::string_view id) = 0;
  // Whether an error of MethodCallStatus means "no result yet".
  virtual bool IsPending(const core::Error& err) const = 0;
  // Whether an error of MethodCall means "queue full, not taken".
  virtual bool IsQueueFull(const core::Error& err) const = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Called once for every host whose result was read; may run for several
// hosts at once.
using Callback = std::function<void(const std::string& host, const DataRPC& result)>;

// How long a host's call may take by default, from the first request to
// its result.
inline constexpr core::Duration kDefaultCallLimit = std::chrono::minutes(30);

class Case {
 public:
  Case(ClusterStorePtr store, ClientPtr client, std::string method, json::ordered_json params);

  // An empty list means every host of the layout.
  Case& WithHosts(std::vector<std::string> hosts);
  // An absent function keeps the current one.
  Case& WithCallback(Callback callback);
  // An absent logger keeps the current one.
  Case& WithLogger(logger::LoggerPtr log);
  // The daemons' port, 1 to 65534; any other value keeps the current one.
  // Without one the client adds the port of the cluster's HTTP settings.
  Case& WithPort(int port);
  // The limit of one host's call; zero or less keeps the current one.
  Case& WithCallLimit(core::Duration limit);
  // The pause between two polls (tests).
  Case& WithPollInterval(core::Duration interval);

  int Port() const { return port_; }
  const std::vector<std::string>& Hosts() const { return hosts_; }
  const std::string& Method() const { return method_; }

  core::Error Exec(const core::Context& ctx);

  // The layout hosts to call, sorted: every host with an empty list,
  // otherwise the given ones that are layout hosts (repetitions kept).
  core::Result<std::vector<std::string>> TargetHosts(const core::Context& ctx);

 private:
  void defaultCallback(const std::string& host, const DataRPC& result) const;
  std::string address(const std::string& host) const;

  ClusterStorePtr store_;
  ClientPtr client_;
  std::vector<std::string> hosts_;
  std::string method_;
  json::ordered_json params_;
  int port_ = 0;
  Callback callback_;
  logger::LoggerPtr log_;
  core::Duration limit_ = kDefaultCallLimit;
  core::Duration interval_ = std::chrono::seconds(1);
};
using CasePtr = std::shared_ptr<Case>;

core::Result<CasePtr> NewCase(ClusterStorePtr store, ClientPtr client, std::string method,
                              json::ordered_json params);

// "failed <cause>" in red, as the per-host lines show a failure.
std::string Failed(std::string_view cause);

}  // namespace vvz::cases::rpc
