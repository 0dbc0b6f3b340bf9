/*
 * Drives the rebuild of a shard's standbys from the lookup to the last check. Exec turns the shard
 * name into a group, and the group into a list of hosts; that one list goes to the reiniter and
 * then to the wait. The wait runs in a fixed order: a checkpoint on the primary, polling until the
 * store has a connection string for each host, then a check of each instance through its string.
 * Errors end the run at the step where they occur, and nothing already asked of the daemons is
 * taken back.
 */
#include "internal/cases/shard/replicas/reinit/case.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"
#include "internal/waiting/waiting.h"

namespace vvz::cases::shard::replicas::reinit {

namespace common = replica::common;

// The silent logger keeps log_ usable when WithLogger is not called; the methods use it without a
// null check.
Case::Case(ClusterStorePtr store, ReiniterPtr reiniter, std::string shard)
    : cs_(std::move(store)), reiniter_(std::move(reiniter)), shard_(std::move(shard)), log_(logger::silent::New()) {}

// Checks the shard name alone. The store and the reiniter must be set before Exec runs, which uses
// both directly.
core::Result<CasePtr> NewCase(ClusterStorePtr store, ReiniterPtr reiniter, std::string shard) {
  if (shard.empty()) return core::Fail(ErrInvalidShardName);
  return std::make_shared<Case>(std::move(store), std::move(reiniter), std::move(shard));
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

// The host is compared as a whole string with the addresses the store lists, so it must be spelled
// the same way.
Case& Case::WithNode(std::string node) {
  node_ = std::move(node);
  return *this;
}

Case& Case::WithNoWait(bool noWait) {
  noWait_ = noWait;
  return *this;
}

// Up to the Reinit call an error means that no daemon has been asked for anything. After it, an
// error only says that the outcome was not confirmed.
core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", shard_}, {"node", node_}, {"no_wait", noWait_}});

  auto group = cs_->GetRepGroup(ctx, shard_);
  if (!group) {
    log_->Errorw("get rep group", "shard", shard_, "error", group.error());
    return span->SetError(core::Errorw(group.error(), "failed to get repgroups: {}", group.error()));
  }
  auto slaves = cs_->GetSlaves(ctx, *group);
  if (!slaves) return span->SetError(slaves.error());
  // A shard without standbys is a success with nothing to do. This comes before the node check, so
  // a chosen node is not reported as missing in that case.
  if (slaves->empty()) {
    log_->Infow("replicas not found", "shard", shard_);
    return {};
  }
  std::vector<std::string> hosts;
  for (const auto& s : *slaves) hosts.push_back(s.Address);
  log_->Debugf("found shard {} replicas on nodes: {}", shard_, core::V(hosts));

  if (!node_.empty()) {
    if (std::find(hosts.begin(), hosts.end(), node_) == hosts.end())
      return span->SetError(
          core::Errorf("on node {} replica of shard {} not found", core::Quote(node_), core::Quote(shard_)));
    log_->Debugw("reiniting replica only on specified node", "node", node_);
    // Narrowing the list here limits the wait as well: with standbys on h2 and h3 and node h3,
    // only h3 is asked and only h3 is awaited.
    hosts = {node_};
  }

  if (auto err = reiniter_->Reinit(ctx, hosts)) {
    log_->Errorw("reinit rpc", "error", err);
    return span->SetError(err);
  }
  // Success without waiting means that the reiniter returned no error, not that the standbys are
  // back.
  if (noWait_) return {};
  return span->SetError(waitReplicas(ctx, *group, hosts));
}

core::Error Case::waitReplicas(const core::Context& parent, const RepGroup& group,
                               const std::vector<std::string>& hosts) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto data = cs_->GetClusterData(ctx);
  if (!data) {
    log_->Errorw("get cluster date", "error", data.error());
    return span->SetError(core::Errorw(data.error(), "failed to get cluster data: {}", data.error()));
  }
  {
    // The connection lives in its own block so that it is closed before the polling below, which
    // can take long.
    auto conn = cs_->GetConnection(ctx, group, *data);
    if (!conn) {
      log_->Errorw("get su connection", "error", conn.error());
      return span->SetError(core::Errorw(conn.error(), "connect master error: {}", conn.error()));
    }
    // Closes the connection on the error return as well as on the normal way out. An error from
    // Close is dropped, as the checkpoint's result is already known.
    struct Closer {
      pg::connect::ConnectPtr c;
      const core::Context& ctx;
      ~Closer() { (void)c->Close(ctx); }
    } closer{*conn, ctx};
    // The rebuilt standbys start from a fresh base backup; a checkpoint
    // now gives them a recent start point.
    log_->Info("make checkpoint");
    if (auto err = (*conn)->Exec(ctx, "CHECKPOINT")) {
      log_->Errorw("make checkpoint", "error", err);
      return span->SetError(core::Errorw(err, "checkpoint error: {}", err));
    }
  }
  // Must come before the loop, which needs a connection string for each host.
  if (auto err = waitStore(ctx, group, *data, hosts)) {
    log_->Errorw("wait update", "error", err);
    return span->SetError(err);
  }
  // Hosts are checked one after another, and the first failure ends the wait, leaving later hosts
  // unchecked.
  for (const auto& host : hosts) {
    auto connstr = common::GetConnectionString(ctx, *cs_, group, *data, host);
    if (!connstr) {
      log_->Errorw("get replica connection string", "error", connstr.error());
      return span->SetError(connstr.error());
    }
    log_->Infow("waiting replica for shard", "node", host, "shard", shard_);
    if (auto err = common::CheckPostgresMode(ctx, *cs_, log_, *connstr, host)) {
      log_->Errorw("check postgres mode", "error", err);
      return span->SetError(err);
    }
    log_->Infow("replica in shard successfully reinited", "node", host, "shard", shard_);
  }
  return {};
}

// Polls once a second until a single read of the store has a string for each host. There is no
// time limit of its own here; the context is handed to the wait.
core::Error Case::waitStore(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                            const std::vector<std::string>& hosts) {
  auto task = waiting::NewTask([] { return std::string("waiting for replicas appear in store"); },
                               [&](const core::Context& tctx) {
                                 waiting::TactResult r;
                                 auto connstrs = cs_->GetSlavesConnstrs(tctx, group, data);
                                 // A failed read does not end the wait: the tact just reports that
                                 // it is not done, and the next one reads again.
                                 if (!connstrs) {
                                   r.message = "failed to replicas connection strings";
                                   return r;
                                 }
                                 for (const auto& host : hosts) {
                                   // An empty string means the host is not listed yet. With h2
                                   // listed and h3 not, the message names h3; only the first
                                   // missing host is named.
                                   if (common::CalcReplicaConnectionString(*connstrs, host).empty()) {
                                     r.message = fmt::format("data for replica on node {} not found in store", host);
                                     return r;
                                   }
                                 }
                                 r.done = true;
                                 r.message = "ok";
                                 return r;
                               });
  return waiting::New()
      .WithCheckInterval(std::chrono::seconds(1))
      .WithLogger(log_)
      .WithIndicatorLevels({log_->GetLevel()})
      .WithTask(task)
      .Start(ctx);
}

}  // namespace vvz::cases::shard::replicas::reinit
