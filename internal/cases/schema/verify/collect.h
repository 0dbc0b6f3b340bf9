#pragma once
// The per-group collection most checks gather their data by: one task per
// replication group, all at once, each sending its records to a single
// collector that alone merges them; the first failing task cancels the
// others and its error is the one returned. The merged data may be read
// only after Collect returned without an error.

#include <functional>
#include <thread>

#include "internal/cases/schema/verify/verify.h"
#include "internal/core/channel.h"
#include "internal/core/task_group.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::verify {

// What a check works over: the cluster document and the group list, read
// in the order the check names; each failure logged with its own message
// ("failed to get cluster data", "failed to get replication groups").
struct ClusterAndGroups {
  ClusterData data;
  RepGroups groups;
};
enum class ReadFirst { ClusterData, Groups };
core::Result<ClusterAndGroups> ReadClusterAndGroups(const core::Context& ctx, ClusterStore& cs,
                                                    const logger::LoggerPtr& log, ReadFirst first);

template <class R>
using Send = std::function<core::Error(R)>;

template <class R>
core::Error Collect(const core::Context& ctx, const RepGroups& groups,
                    const std::function<core::Error(const core::Context&, const RepGroup&, const Send<R>&)>& fetch,
                    const std::function<void(R&&)>& merge) {
  core::Channel<R> ch;
  std::thread collector([&] {
    for (;;) {
      auto r = ch.Recv(core::Context::Background());
      if (!r) return;
      merge(std::move(*r));
    }
  });
  core::Error err;
  {
    core::TaskGroup tasks(ctx);
    for (const auto& [id, group] : groups) {
      tasks.Go([&fetch, &ch, group = group](const core::Context& tctx) {
        auto [gctx, span] = tracing::Start(tctx);
        tracing::SpanEnd end(span);
        span->AddAttrs({{"repgroup", group.MarloName}});
        Send<R> send = [&ch, &gctx](R r) { return ch.Send(gctx, std::move(r)); };
        if (auto e = fetch(gctx, group, send)) return span->SetError(e);
        return core::Error{};
      });
    }
    err = tasks.Wait();
  }
  ch.Close();
  collector.join();
  return err;
}

// Closes a connection when the scope is left.
class CloseOnExit {
 public:
  explicit CloseOnExit(pg::connect::ConnectPtr conn) : conn_(std::move(conn)) {}
  ~CloseOnExit() {
    if (conn_) (void)conn_->Close(core::Context::Background());
  }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  pg::connect::ConnectPtr conn_;
};

// The shard names of the groups, in the map's order.
std::vector<std::string> ShardNames(const RepGroups& groups);
// The names of all that are not in have, in the order of all.
std::vector<std::string> Missing(const std::vector<std::string>& all, const std::vector<std::string>& have);

}  // namespace vvz::cases::schema::verify
