#pragma once
// The remote-command queue between the HTTP API and the event loop: the
// POST handler offers a request to the queue without waiting (429 when 16
// are waiting), the event loop runs them one by one (Processor), and the
// GET handler answers from the result cache by the request's id (404 until
// the result is there, and again once newer results have pushed it out).

#include <functional>
#include <memory>
#include <optional>

#include "internal/adapter/cache/cache.h"
#include "internal/core/channel.h"
#include "internal/rezaradi/commands/table.h"
#include "internal/rezaradi/httpapi/server.h"
#include "internal/rezaradi/node_state.h"

namespace vvz::rezaradi::commands {

using Results = std::shared_ptr<adapter::cache::Cache>;
// The results of the daemon's remote commands.
Results NewResults();

// The queue the POST handler offers to; none on a server without one.
using QueueSource = std::function<std::optional<core::Channel<RequestRPC>>()>;

// The two routes' handlers.
httpapi::CommandRoutes Routes(QueueSource queue, Results results);

// What the event loop calls for each request it takes off the queue: runs
// it through the table and keeps its reply under the request's id.
class Processor final : public RPCManager {
 public:
  Processor(ManagerPtr table, Results results) : table_(std::move(table)), results_(std::move(results)) {}
  void Process(const core::Context& ctx, const RequestRPC& request) override;
  const ManagerPtr& Table() const { return table_; }

 private:
  ManagerPtr table_;
  Results results_;
};

}  // namespace vvz::rezaradi::commands
