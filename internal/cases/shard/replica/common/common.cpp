/*
 * Polls a server until it reports recovery, and finds a node's connection string among those of a
 * group's standbys. GetConnectionString fetches the strings from the store and leaves the choice
 * to CalcReplicaConnectionString; the string it returns is what CheckPostgresMode then needs to
 * reach the server. Both traced functions record a failure on their span before returning it.
 */
#include "internal/cases/shard/replica/common/common.h"

#include <fmt/format.h>

#include "internal/pg/connstr.h"
#include "internal/tracing/span.h"
#include "internal/waiting/waiting.h"

namespace vvz::cases::shard::replica::common {

core::Error CheckPostgresMode(const core::Context& parent, const ConnectorGetter& getter, const logger::LoggerPtr& log,
                              const std::string& connstr, const std::string& node) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // The task holds getter by reference but copies connstr and node. Each try opens its own
  // connection, and a try that fails only sets a message and leaves done unset, so a server that
  // is still starting is asked again a second later.
  auto task = waiting::NewTask(
      [node] { return fmt::format("waiting for node {} becomes ready", node); },
      [&getter, connstr, node](const core::Context& c) {
        waiting::TactResult r;
        auto connector = getter.GetConnector();
        if (!connector) {
          r.message = fmt::format("failed connect to {}", node);
          return r;
        }
        auto conn = connector->NoLogger()->Connect(c, connstr);
        if (!conn) {
          r.message = fmt::format("failed connect to {}", node);
          return r;
        }
        bool inRecovery = false;
        auto err = (*conn)->QueryRow(c, "select pg_is_in_recovery()").Scan(inRecovery);
        (void)(*conn)->Close(c);
        if (err) {
          r.message = fmt::format("failed to execute query {}", err.Text());
          return r;
        }
        if (inRecovery) {
          r.done = true;
          r.message = "success";
          return r;
        }
        // A server outside recovery doesn't end the wait either: the message is set and polling
        // goes on until the context ends.
        r.message = fmt::format("replica {} seems to be master node in current replication group", node);
        return r;
      });
  auto err = waiting::New()
                 .WithCheckInterval(std::chrono::seconds(1))
                 .WithLogger(log)
                 .WithIndicatorLevels({log ? log->GetLevel() : std::string("info")})
                 .WithTask(task)
                 .Start(ctx);
  return span->SetError(err);
}

std::string CalcReplicaConnectionString(const std::vector<std::string>& connstrs, const std::string& node) {
  // The whole word: a prefix would let node 10.0.0.1 pick the standby on
  // 10.0.0.10.
  const std::string want = pg::ConnString({{"host", node}});
  for (const auto& s : connstrs) {
    size_t at = 0;
    while (at <= s.size()) {
      size_t blank = s.find(' ', at);
      std::string_view word(s.data() + at, (blank == std::string::npos ? s.size() : blank) - at);
      if (word == want) return s;
      if (blank == std::string::npos) break;
      at = blank + 1;
    }
  }
  return "";
}

core::Result<std::string> GetConnectionString(const core::Context& parent, SlavesConnstrsGetter& store,
                                              const entities::cluster::RepGroup& group,
                                              const entities::cluster::ClusterData& data, const std::string& node) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto strs = store.GetSlavesConnstrs(ctx, group, data);
  if (!strs) return core::Fail(span->SetError(strs.error()));
  auto s = CalcReplicaConnectionString(*strs, node);
  if (!s.empty()) return s;
  return core::Fail(span->SetError(core::Errorw(ErrNoValidConnstr, "{}: {}", ErrNoValidConnstr, node)));
}

}  // namespace vvz::cases::shard::replica::common
