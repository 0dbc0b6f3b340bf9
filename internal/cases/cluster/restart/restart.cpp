/*
 * Exec drives the restart from one copy of the tureen data: it sets the Stopped marks there,
 * stores it, has the daemons restarted, clears the marks in the same copy and stores it again. The
 * set of primaries is found once, before anything is changed, and both the marking and the wait
 * for standbys tell entries apart by it. Watched sits between the daemon restart and the client
 * and records what each host answers, for the spinner and the error text. The two waits are sets
 * of polled tasks, one task per group for the primaries and one per layout entry for the standbys.
 */
#include "internal/cases/cluster/restart/restart.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "internal/cluster/connections.h"
#include "internal/cluster/store.h"
#include "internal/core/format.h"
#include "internal/entities/cluster/user.h"
#include "internal/entities/keeper/states.h"
#include "internal/logger/silent/silent.h"
#include "internal/spinner/spinner.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"
#include "internal/waiting/progress.h"
#include "internal/waiting/waiting.h"

namespace vvz::cases::clusterrestart {

namespace {

// How long one connection attempt to a primary or standby may take.
constexpr core::Duration kConnectTimeout = std::chrono::seconds(3);

// The daemon client as the daemon restart sees it, noting for each host
// the boot id it first answered with and whether it has answered with
// another one since: what the spinner shows, and whom an ended wait names.
class Watched final : public RezaradiClient {
 public:
  Watched(RezaradiClientPtr inner, std::vector<std::string> hosts) : inner_(std::move(inner)), hosts_(std::move(hosts)) {}

  // The lock is taken only after the inner client has answered, so a slow node does not hold up
  // Summary while it draws the spinner.
  entities::cluster::DaemonInfo GetStatus(const core::Context& ctx, std::string_view node,
                                          std::string_view cluster) override {
    auto info = inner_->GetStatus(ctx, node, cluster);
    std::lock_guard lock(mu_);
    auto& n = nodes_[std::string(node)];
    // The first answer is the baseline whatever its status. With "a" first, a later OK with "b"
    // marks the host as back, while an OK with "a" is still the old process. If the first answer
    // carried an empty id, the first OK with any id counts.
    if (!n.asked) {
      n.asked = true;
      n.boot = info.BootUUID;
    } else if (info.Status == "OK" && info.BootUUID != n.boot) {
      // Once set, this is not cleared again: a later failed answer changes only the last status,
      // not the count of restarted daemons.
      n.back = true;
    }
    n.last = info.Status;
    return info;
  }
  core::Error Restart(const core::Context& ctx, std::string_view node, bool all) override {
    return inner_->Restart(ctx, node, all);
  }

  // "1/3 daemons restarted, waiting for h2 (UNAVAILABLE)".
  std::string Summary() const {
    std::lock_guard lock(mu_);
    size_t back = 0;
    std::string first;
    for (const auto& host : hosts_) {
      auto it = nodes_.find(host);
      if (it != nodes_.end() && it->second.back) {
        ++back;
      } else if (first.empty()) {
        // The first host in hosts_ order that is not back is the one named. A host not asked yet
        // appears without a status in brackets, and when every host is back the text ends after
        // the count.
        first = host;
        if (it != nodes_.end() && !it->second.last.empty()) first += " (" + it->second.last + ")";
      }
    }
    std::string text = fmt::format("{}/{} daemons restarted", back, hosts_.size());
    if (!first.empty()) text += ", waiting for " + first;
    return text;
  }
  // The hosts whose daemons have not come back, with their last answers.
  std::string Missing() const {
    // Unlike Summary, this names every host still awaited, for example "h2 (UNAVAILABLE), h3" when
    // h3 was never asked. It is empty when all are back.
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& host : hosts_) {
      auto it = nodes_.find(host);
      if (it != nodes_.end() && it->second.back) continue;
      if (!out.empty()) out += ", ";
      out += host;
      if (it != nodes_.end() && !it->second.last.empty()) out += " (" + it->second.last + ")";
    }
    return out;
  }

 private:
  struct Node {
    bool asked = false, back = false;
    std::string boot, last;
  };
  RezaradiClientPtr inner_;
  // All the hosts expected to restart, unchanged after construction. nodes_ holds just those asked
  // so far, so the totals and the names of silent hosts have to come from here.
  std::vector<std::string> hosts_;
  // Guards nodes_; mutable so that the const Summary and Missing can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;
};

}  // namespace

// Host and Port can stay empty because Master's ordering compares Shard and KeeperID alone. Both
// are needed: "keeper_1" being the primary of one group says nothing about a "keeper_1" entry of
// another.
bool IsMaster(const Masters& masters, const entities::cluster::KeeperInfo& entry) {
  return masters.contains(Master{.Shard = entry.Id.RepGroup, .KeeperID = entry.UID(), .Host = {}, .Port = {}});
}

Case::Case(ClusterStorePtr cs, RezaradiClientPtr client, bool noWait)
    : cs_(std::move(cs)), client_(std::move(client)), noWait_(noWait), log_(logger::silent::New()) {}

Case NewCase(ClusterStorePtr cs, RezaradiClientPtr client, bool noWait) {
  return Case(std::move(cs), std::move(client), noWait);
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Case& Case::WithIntervals(Intervals intervals) {
  intervals_ = intervals;
  return *this;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);

  auto layout = cs_->GetTureenData(ctx);
  if (!layout) {
    log_->Error(layout.error());
    return span->SetError(layout.error());
  }
  std::vector<std::string> hosts;
  // Every node of the layout is restarted, also one without keepers.
  for (const auto& [host, node] : layout->Layout) hosts.push_back(host);
  auto data = cs_->GetClusterData(ctx);
  if (!data) {
    log_->Errorw("get cluster data error", "error", data.error());
    return span->SetError(core::Errorw(data.error(), "got cluster data error: {}", data.error()));
  }
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("get repgroups error", "error", groups.error());
    return span->SetError(core::Errorw(groups.error(), "got repgroups error: {}", groups.error()));
  }
  // The primaries must be known before the marks are stored and the daemons go down. A failure up
  // to this point leaves the stored layout untouched.
  auto masters = findMasters(ctx, *groups);
  if (!masters) {
    log_->Errorw("get master hosts and ports error", "error", masters.error());
    return span->SetError(core::Errorw(masters.error(), "get master hosts and ports error: {}", masters.error()));
  }

  for (auto& [host, node] : layout->Layout) {
    log_->Debugf("node {}", host);
    for (auto& k : node.Keepers) {
      if (IsMaster(*masters, k)) {
        // A primary stopped before (a node, shard or cluster stop) comes up
        // with its daemon: the wait for the primaries below would never
        // end otherwise.
        if (k.Stopped) log_->Debugf("set master state stopped=false for node: {}, port: {}", host, k.PgPort);
        k.Stopped = false;
        continue;
      }
      log_->Debugf("set slave state stopped=true for node: {}, port: {}", host, k.PgPort);
      // Everything that is not a primary's is marked, referee entries included, since IsMaster is
      // the only test made here.
      k.Stopped = true;
    }
  }
  // The marks have to be in the store before the first daemon restarts, or the standbys would come
  // up together with the primaries.
  if (auto err = cs_->PutTureenData(ctx, *layout)) {
    log_->Errorw("put tureen data error", "error", err);
    return span->SetError(core::Errorw(err, "put tureen data error: {}", err));
  }

  if (auto err = restartDaemons(ctx, hosts)) return span->SetError(err);

  // The standbys start again once every daemon is back, before the wait
  // for the primaries: a restarted leader leads again only with the votes
  // of a quorum of its group, and its standbys make that quorum. A standby
  // stands for election only once its leader has been silent for the
  // election time-out, while a restarted leader stands at once. Every mark
  // is cleared, also one a node or shard stop set before the restart.
  if (layout->StartAllInstances()) {
    if (auto err = cs_->PutTureenData(ctx, *layout)) {
      log_->Errorw("put tureen data error", "error", err);
      return span->SetError(core::Errorw(err, "put tureen data error: {}", err));
    }
  }
  if (auto err = waitMasters(ctx, *groups, *data)) return span->SetError(err);
  // noWait_ skips only the standbys; the primaries are awaited in either case.
  if (noWait_) return {};
  // Groups are taken one after another, and the first error ends the run without waiting for the
  // rest.
  for (const auto& [id, group] : *groups) {
    if (auto err = WaitReplicas(ctx, *masters, *layout, group, *data)) {
      log_->Errorw("wait replicas error", "error", err);
      return span->SetError(err);
    }
  }
  return {};
}

// All or nothing: one group whose primary can't be found fails the whole lookup, because a partial
// set would have that group's primary treated as a standby.
core::Result<Masters> Case::findMasters(const core::Context& ctx, const RepGroups& groups) const {
  Masters out;
  for (const auto& [id, group] : groups) {
    auto master = cs_->GetMaster(ctx, group);
    if (!master) return core::Fail(core::Errorw(master.error(), "got masters connstr maps error: {}", master.error()));
    // An empty keeper id would match no layout entry, and the real primary would be marked stopped
    // with the standbys.
    if (master->KeeperID.empty()) {
      return core::Fail(core::Errorf("got masters connstr maps error: no keeper for the primary of {}",
                                     group.MarloName));
    }
    log_->Debugf("primary of {}: {} on {}:{}", group.MarloName, master->KeeperID, master->Address, master->Port);
    out.insert(Master{.Shard = group.MarloName, .KeeperID = master->KeeperID, .Host = master->Address,
                      .Port = master->Port});
  }
  return out;
}

core::Error Case::restartDaemons(const core::Context& ctx, const std::vector<std::string>& hosts) const {
  auto watched = std::make_shared<Watched>(client_, hosts);
  // A missing client is passed on as null, not hidden inside a Watched that would call through a
  // null pointer.
  auto dr = daemon::restart::NewCase(client_ ? watched : nullptr, cs_->GetClusterName(), hosts);
  if (!dr) {
    log_->Errorw("new restart case error", "error", dr.error());
    return dr.error();
  }
  (*dr)->WithLogger(log_).WithRestartAll(true);
  std::unique_ptr<spinner::Spinner> spin;
  // The spinner's callback holds its own reference to watched, so the object lives as long as the
  // spinner may draw. Without a terminal the answers are still recorded, as the error text below
  // uses them.
  if (terminal::IsTerminal()) spin = spinner::New([watched] { return watched->Summary(); });
  auto err = (*dr)->Exec(ctx);
  if (spin) {
    if (err) spin->Fail();
    else spin->Stop();
  }
  if (!err) return {};
  // Hosts are named only when the context has ended. Any other error keeps its own text, since the
  // hosts not yet back need not be its cause.
  if (ctx.Err()) {
    // The wait ended before every daemon answered as a new process.
    err = core::Errorw(err, "{} not restarted: {}", watched->Missing(), err);
  }
  return core::Errorw(err, "restart cluster error: {}", err);
}

core::Error Case::waitMasters(const core::Context& ctx, const RepGroups& groups, const ClusterData& data) const {
  waiting::Progress progress;
  auto w = waiting::New();
  w.WithLogger(log_).WithCheckInterval(intervals_.masters);
  for (const auto& [id, group] : groups) {
    // The name and the group are copied into the task, but data is held by reference, so the tasks
    // must not outlive this call. They are run by progress.Run before it returns.
    w.WithTask(progress.Watch(waiting::NewTask([name = group.MarloName] { return fmt::format("wait postgres for {}", name); },
                                [this, group, &data](const core::Context& c) {
                                  waiting::TactResult r;
                                  // Each attempt gets its own time limit within the wait's
                                  // context, so one hanging connect can't block the task for
                                  // longer than kConnectTimeout.
                                  auto [tctx, cancel] = core::WithTimeout(c, kConnectTimeout);
                                  // Being able to connect is the whole test, so the connection is
                                  // closed at once. A failure sets no error and leaves the task
                                  // unfinished, to be tried again after intervals_.masters.
                                  auto conn = cs_->GetConnection(tctx, group, data);
                                  if (!conn) {
                                    cancel();
                                    r.message = "master unavailable";
                                    return r;
                                  }
                                  (void)(*conn)->Close(tctx);
                                  cancel();
                                  r.done = true;
                                  r.message = "OK";
                                  return r;
                                })));
  }
  return progress.Run(ctx, w, log_, {"debug"});
}

core::Error Case::WaitReplicas(const core::Context& ctx, const Masters& masters, const TureenData& layout,
                               const RepGroup& group, const ClusterData& data) const {
  waiting::Progress progress;
  const std::vector<std::string> levels{log_->GetLevel()};
  auto w = waiting::New();
  w.WithLogger(log_).WithCheckInterval(intervals_.replicas).WithIndicatorLevels(levels);
  size_t standbys = 0;
  for (const auto& [host, node] : layout.Layout) {
    for (const auto& k : node.Keepers) {
      // Entries of other groups, primaries and referees get no task. A group of one primary, one
      // referee and two standbys therefore waits for two.
      if (k.Id.RepGroup != group.MarloName || IsMaster(masters, k) || entities::keeper::IsRefereeRole(k.InitialRole)) {
        continue;
      }
      ++standbys;
      w.WithTask(progress.Watch(waiting::NewTask(
          [host] { return fmt::format("waiting for node {} becomes ready", host); },
          [this, group, &data, host, keeper = k.UID()](const core::Context& c) {
            waiting::TactResult r;
            // The list is read anew on each poll, because a standby may join it only after it has
            // started. A failed read is just reported and tried again.
            auto slaves = cs_->GetSlaves(c, group);
            if (!slaves) {
              r.message = fmt::format("get slaves: {}", slaves.error().Text());
              return r;
            }
            // Points into the list read in this poll and is valid only until the poll returns. The
            // match is by keeper id and not by host, so two keepers on one host are told apart.
            const Endpoint* standby = nullptr;
            for (const auto& e : *slaves) {
              if (e.KeeperID == keeper) standby = &e;
            }
            if (!standby) {
              r.message = fmt::format("{} is not a live standby yet", keeper);
              return r;
            }
            auto params = ::vvz::cluster::FillConnectionParameters(data, *standby, entities::cluster::UserGroupSU);
            if (!params) {
              // The one failure that ends the task: the parameters come from the specification and
              // the endpoint, so it is returned as an error and not polled again.
              r.done = true;
              r.err = params.error();
              return r;
            }
            // One limit covers the connect, the query and the close together. Every path after it
            // calls cancel.
            auto [tctx, cancel] = core::WithTimeout(c, kConnectTimeout);
            auto conn = cs_->GetConnector()->NoLogger()->Connect(tctx, pg::ConnString(*params));
            if (!conn) {
              cancel();
              r.message = fmt::format("failed connect to {}", host);
              return r;
            }
            bool inRecovery = false;
            // The server itself is asked, since a place in the store's list of standbys does not
            // show what the instance is doing now.
            auto err = (*conn)->QueryRow(tctx, "select pg_is_in_recovery()").Scan(inRecovery);
            (void)(*conn)->Close(tctx);
            cancel();
            if (err) {
              r.message = fmt::format("failed to execute query {}", err.Text());
            } else if (!inRecovery) {
              // Not an error: the task stays open and asks again after intervals_.replicas, until
              // the server reports that it is in recovery.
              r.message = fmt::format("replica {} seems to be master node in current replication group", host);
            } else {
              r.done = true;
              r.message = "success";
            }
            return r;
          })));
    }
  }
  // A group without standbys has nothing to wait for, so no empty wait is run.
  if (standbys == 0) return {};
  return progress.Run(ctx, w, log_, levels);
}

namespace {

class View final : public ClusterStore {
 public:
  explicit View(::vvz::cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
  std::string GetClusterName() const override { return s_->GetClusterName(); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data) override {
    return s_->GetConnection(ctx, group, data);
  }
  pg::connect::ConnectorPtr GetConnector() const override { return s_->GetConnector(); }
  core::Result<Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) override {
    return s_->GetMaster(ctx, group);
  }
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return s_->GetTureenData(ctx); }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }
  core::Result<std::vector<Endpoint>> GetSlaves(const core::Context& ctx, const RepGroup& group) override {
    return s_->GetSlaves(ctx, group);
  }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return s_->PutTureenData(ctx, layout);
  }

 private:
  ::vvz::cluster::ClusterStorePtr s_;
};

}  // namespace

// A null store must not be wrapped: the View would be non-null and pass a caller's null check,
// then fail on its first call.
ClusterStorePtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::clusterrestart
