#pragma once
// What node start, stop and restart share: the store and daemon views
// they declare, and the wait until the hosts' daemons run the expected
// number of services.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/records.h"
#include "internal/logger/logger.h"

namespace vvz::cases::node::marks {

using entities::cluster::DaemonInfo;
using entities::cluster::TureenData;

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual std::string GetClusterName() const = 0;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

class RezaradiClient {
 public:
  virtual ~RezaradiClient() = default;
  virtual DaemonInfo GetStatus(const core::Context& ctx, std::string_view node, std::string_view clusterName) = 0;
};
using RezaradiClientPtr = std::shared_ptr<RezaradiClient>;

enum class WaitFor {
  Start,    // node start: every entry of the host runs; status words quoted
  Restart,  // node restart and cluster start: the same, status words plain
  Stop,     // no service runs
};

struct WaitOptions {
  core::Duration interval = std::chrono::seconds(1);
  // Every answer other than "OK" is logged as "daemon status" with the
  // key "status" (the cluster-wide waits).
  bool logStatus = false;
};

// One task per host, polled once a second until each is done; a daemon
// that serves another cluster ends the wait with an error. On a terminal
// a spinner shows how many hosts are done; a wait ended by the context
// names every host still waited for with its daemon's last answer.
core::Error WaitDaemons(const core::Context& ctx, WaitFor what, const std::string& clusterName,
                        RezaradiClient& client, const logger::LoggerPtr& log, const TureenData& layout,
                        const std::vector<std::string>& nodes, const WaitOptions& options = {});
core::Error Wait(const core::Context& ctx, WaitFor what, ClusterStore& store, RezaradiClient& client,
                 const logger::LoggerPtr& log, const TureenData& layout, const std::vector<std::string>& nodes,
                 core::Duration interval = std::chrono::seconds(1));

// Node start and stop: the layout is read, every given host checked, the
// marks changed by change (true when it changed any), the layout saved
// and, unless noWait, the daemons waited for. Nothing to change logs
// nothingToDo and succeeds.
using MarkChange = std::function<bool(TureenData& layout, const std::string& host)>;
core::Error SetMarks(const core::Context& ctx, ClusterStore& store, RezaradiClient& client, const logger::LoggerPtr& log,
                     const std::vector<std::string>& nodes, const MarkChange& change, std::string_view nothingToDo,
                     WaitFor wait, bool noWait, core::Duration interval, bool* changed = nullptr);

}  // namespace vvz::cases::node::marks
