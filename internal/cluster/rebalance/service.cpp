/*
 * Moves partitions and global tables between replication groups and clears up what earlier runs
 * left. An entry point reads groups and tables through the Cluster, has a planner turn them into
 * tasks, runs the cleanup and hands the tasks to rebalance(). There the connection strings are
 * filled in, a worker pool is sized from the first source's settings, and the tasks are fed to it
 * through a bounded channel. Once the jobs have succeeded, the touched tables are analyzed on the
 * groups involved, and trouble in that last step is logged without failing the call.
 */
#include "internal/cluster/rebalance/service.h"

#include <utility>

#include "internal/cluster/catalog/catalog.h"
#include "internal/cluster/errors.h"
#include "internal/core/task_group.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/conn.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"

namespace vvz::cluster::rebalance {
namespace {

// Adapter from the cluster store to the Cluster interface: three reads go straight to the store,
// while the dictionary is fetched by the catalog function, which is handed the same shared store.
class storeCluster final : public Cluster {
 public:
  explicit storeCluster(ClusterStorePtr store) : store_(std::move(store)) {}
  core::Result<std::map<int, std::string>> GetConnstrs(const core::Context& ctx) override {
    return store_->GetConnstrs(ctx);
  }
  core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) override {
    return catalog::GetExtensionDictionary(ctx, store_);
  }
  core::Result<PartMoveSet> GetPartMoveTables(const core::Context& ctx) override {
    return store_->GetPartMoveTables(ctx);
  }
  core::Result<Groups> GetRepGroups(const core::Context& ctx) override { return store_->GetRepGroups(ctx); }

 private:
  ClusterStorePtr store_;
};

// Only groups that pass this test are offered as new homes for partitions; MovePartition refuses a
// destination that fails it.
bool Ready(const entities::cluster::RepGroup& g) { return g.Status == entities::cluster::RepGroupStatusReady; }

// Gives the extension lock back on every way out.
struct Unlocker {
  pg::lock::LockPtr lock;
  // Held by reference, so an Unlocker must be declared after the context it names; reverse
  // destruction order then releases the lock while the context still exists.
  const core::Context& ctx;
  // Also after an interrupt: a time of its own.
  ~Unlocker() {
    // Null when the caller asked for no lock, or when taking it failed before it was stored here.
    if (!lock) return;
    auto [uctx, cancel] = core::Detached(ctx, std::chrono::seconds(10));
    lock->Unlock(uctx);
    cancel();
  }
};

// A third of the smallest of the four settings, in integer division: a minimum of 10 gives 3
// workers, and a minimum of 2 gives 0, which rebalance() turns into ErrTooLowSettings.
constexpr const char* kParallelismQuery =
    "SELECT MIN(setting::int)/3 \n"
    "FROM pg_settings \n"
    "WHERE name IN ('max_replication_slots', 'max_logical_replication_workers', 'max_worker_processes', "
    "'max_wal_senders')";

// One table to analyze on one group. The name is already qualified and quoted, because
// analyzeTable puts it into the statement as it stands.
struct analyzeRecord {
  std::string connstr;
  int rgid = 0;
  std::string tname;
};

}  // namespace

ClusterPtr StoreCluster(ClusterStorePtr store) {
  // Null is passed through rather than wrapped, so that NewService can still detect it and answer
  // ErrInvalidClusterStore.
  if (!store) return nullptr;
  return std::make_shared<storeCluster>(std::move(store));
}

Option WithLogger(logger::LoggerPtr log) {
  return [log](Service& s) -> core::Error {
    if (log) s.log_ = log;
    return {};
  };
}

core::Result<ServicePtr> NewService(ClusterPtr cluster, pg::broadcast::BuilderPtr builder,
                                    const std::vector<Option>& options) {
  if (!cluster) return core::Fail(ErrInvalidClusterStore);
  if (!builder) return core::Fail(ErrInvalidBroadcasterBuilder);
  // The constructor is private, which std::make_shared could not reach; this function is a friend
  // and can call new itself.
  ServicePtr s(new Service());
  s->cluster_ = std::move(cluster);
  s->bcBuilder_ = std::move(builder);
  auto silent = logger::silent::New();
  silent->SetLevel("debug");
  s->log_ = silent;
  // Options run in the given order over the defaults set above; empty ones are skipped and the
  // first error abandons the half-built service.
  for (const auto& opt : options) {
    if (!opt) continue;
    if (auto err = opt(*s)) return core::Fail(err);
  }
  // Built after the options, since it takes the logger that WithLogger may just have replaced.
  s->connector_ = pg::connect::NewConnector(s->log_);
  return s;
}

core::Result<pg::lock::LockPtr> Service::takeLock(const core::Context& ctx) {
  return pg::lock::New(ctx, *bcBuilder_, log_);
}

core::Result<PartMoveSet> Service::partMoved(const core::Context& ctx) {
  auto set = cluster_->GetPartMoveTables(ctx);
  if (!set) log_->Errorf("get parition moved tables error: {}", set.error());
  return set;
}

core::Result<Groups> Service::repGroups(const core::Context& ctx) {
  auto groups = cluster_->GetRepGroups(ctx);
  if (!groups) {
    auto e = core::Errorw(groups.error(), "failed to get repgroups: {}", groups.error());
    log_->Error(e);
    return core::Fail(e);
  }
  return groups;
}

// The catalogue's tables; a failure is logged, "what" leads its cause.
core::Result<ExtensionDictionary> Service::storedTables(const core::Context& ctx, const char* what) {
  auto dict = cluster_->GetExtensionDictionary(ctx);
  if (!dict) {
    auto e = core::Errorw(dict.error(), "{}: {}", what, dict.error());
    log_->Error(e);
    return core::Fail(e);
  }
  return dict;
}

// Works in two passes: the first carries out the normalising moves, the second plans the even
// spread from the state the first one left. With lock false, no extension lock is taken or
// released here.
core::Error Service::EvenRebalance(const core::Context& parent, bool lock) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = repGroups(ctx);
  if (!groups) return span->SetError(groups.error());
  // Declared empty outside the branch so that the lock lasts until the function returns, not just
  // to the end of the if block.
  Unlocker unlock{nullptr, ctx};
  if (lock) {
    auto held = takeLock(ctx);
    if (!held) return span->SetError(held.error());
    unlock.lock = std::move(*held);
  }
  auto dict = storedTables(ctx, "failed to get tables from the store");
  if (!dict) return span->SetError(dict.error());
  Groups ready;
  for (const auto& [id, g] : *groups)
    if (Ready(g)) ready[id] = g;
  if (auto err = RebalanceCleanup(ctx)) return span->SetError(err);

  auto moved = partMoved(ctx);
  if (!moved) return span->SetError(core::Errorw(moved.error(), "failed to normalize tables: {}", moved.error()));
  auto normal = NormalizeTables(*log_, dict->ShardedTables, *moved);
  if (!normal) return span->SetError(core::Errorw(normal.error(), "failed to normalize tables: {}", normal.error()));
  if (!normal->empty()) {
    if (auto err = rebalance(ctx, std::move(*normal))) {
      log_->Error(err);
      return span->SetError(err);
    }
  }
  // The normalisation moved partitions.
  dict = storedTables(ctx, "failed to get tables from the store");
  if (!dict) return span->SetError(dict.error());
  moved = partMoved(ctx);
  if (!moved) return span->SetError(moved.error());
  // Needs the catalogue as read again: if the first pass took partition 3 from group 1 to group 2,
  // the old map would still name group 1 as its source.
  auto plan = PlanEvenRebalance(*log_, dict->ShardedTables, ready, *moved);
  if (!plan) return span->SetError(plan.error());
  if (!plan->empty()) log_->Info("Performing rebalance...");
  if (auto err = rebalance(ctx, FoldColocated(std::move(*plan), dict->ShardedTables))) {
    log_->Error(err);
    return span->SetError(err);
  }
  return {};
}

core::Error Service::MoveDataFromRGs(const core::Context& parent, const std::vector<int>& rgids, bool lock) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = repGroups(ctx);
  if (!groups) return span->SetError(groups.error());
  auto dict = storedTables(ctx, "failed to retrieve tables");
  if (!dict) return span->SetError(dict.error());
  Groups remaining;
  for (const auto& [id, g] : *groups) {
    // With groups 1, 2 and 3, rgids {2} and group 3 not ready, only group 1 stays in remaining.
    if (std::find(rgids.begin(), rgids.end(), id) != rgids.end()) continue;
    if (Ready(g)) remaining[id] = g;
  }
  // Decided before the lock, the cleanup and the moves, so a refusal changes nothing. Sharded
  // tables are tested first and name the error when both kinds exist; with neither kind, losing
  // the last group is accepted.
  if (remaining.empty()) {
    if (!dict->ShardedTables.empty()) {
      log_->Error(ErrLastGroupWithSharded);
      return span->SetError(ErrLastGroupWithSharded);
    }
    if (!dict->GlobalTables.empty()) {
      log_->Error(ErrLastGroupWithGlobal);
      return span->SetError(ErrLastGroupWithGlobal);
    }
  }
  Unlocker unlock{nullptr, ctx};
  if (lock) {
    auto held = takeLock(ctx);
    if (!held) return span->SetError(held.error());
    unlock.lock = std::move(*held);
  }
  auto plan = PlanMoveDataFromRGs(*log_, rgids, dict->ShardedTables, remaining);
  if (!plan.empty()) log_->Info("Replication group being removed holds partitions; moving them");
  if (auto err = RebalanceCleanup(ctx)) return span->SetError(err);
  if (auto err = rebalance(ctx, FoldColocated(std::move(plan), dict->ShardedTables))) {
    auto e = core::Errorw(err, "failed to move tasks from removed repgroup: {}", err);
    log_->Error(e);
    return span->SetError(e);
  }
  return {};
}

// Unlike the two calls above, this one has no lock flag: it takes the extension lock itself,
// before reading groups and tables, and keeps it until it returns.
core::Error Service::MovePartition(const core::Context& parent, const std::string& schema, const std::string& table,
                                   int pnum, int src, int dst) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  log_->Debug("take extension lock");
  auto held = takeLock(ctx);
  if (!held) return span->SetError(held.error());
  Unlocker unlock{std::move(*held), ctx};
  // A partition goes only to a group that takes part in the cluster.
  auto groups = repGroups(ctx);
  if (!groups) return span->SetError(groups.error());
  auto g = groups->find(dst);
  // An unknown group and one that is not ready get the same error.
  if (g == groups->end() || !Ready(g->second)) {
    auto e = core::Errorf("destination replication group {} is not ready", dst);
    log_->Error(e);
    return span->SetError(e);
  }
  auto dict = storedTables(ctx, "failed to get tables from the store");
  if (!dict) return span->SetError(dict.error());
  // The two empty strings are the connection strings, which rebalance() fills from the group ids.
  Tasks tasks{Task{TaskKind::Move, src, "", dst, "", schema, table, pnum}};
  for (const auto& c : dict->ShardedTables) {
    if (c.ColocateWithSchema != schema || c.ColocateWithRelname != table) continue;
    // A partition number outside this table's own map is passed over; a map of 4 entries accepts 0
    // to 3.
    if (pnum < 0 || pnum >= static_cast<int>(c.Partmap.size())) continue;
    // The source is read from the colocated table's own map. With map {1, 2, 1} and pnum 1,
    // destination 2 adds no task, while destination 1 adds a move from 2 to 1.
    if (c.Partmap[pnum] != dst) tasks.push_back(Task{TaskKind::Move, c.Partmap[pnum], "", dst, "", c.Schema, c.Relname, pnum});
  }
  log_->Info("Performing move partition...");
  if (auto err = RebalanceCleanup(ctx)) return span->SetError(err);
  if (auto err = rebalance(ctx, FoldColocated(std::move(tasks), dict->ShardedTables))) {
    log_->Error(err);
    return span->SetError(err);
  }
  return {};
}

core::Error Service::CopyGlobalTables(const core::Context& parent, int rgid, const std::vector<GlobalTable>& tables) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = repGroups(ctx);
  if (!groups) return span->SetError(groups.error());
  // The receiving group must not serve as its own source. Erasing an id that is not in the map
  // does nothing.
  groups->erase(rgid);
  if (groups->empty() && !tables.empty()) {
    auto e = core::Errorf("failed to copy global tables data to repgroup {}: no other replication group to copy from",
                          rgid);
    log_->Error(e);
    return span->SetError(e);
  }
  auto plan = PlanCopyGlobalTablesToRG(*log_, rgid, tables, *groups);
  if (!plan.empty()) log_->Infow("Copying global tables data to shard", "shard", rgid);
  if (auto err = RebalanceCleanup(ctx)) return span->SetError(err);
  if (auto err = rebalance(ctx, std::move(plan))) {
    auto e = core::Errorw(err, "failed to copy global tables data to repgroup {}: {}", rgid, err);
    log_->Error(e);
    return span->SetError(e);
  }
  return {};
}

// One attempt at the cleanup. Errors are wrapped with their cause kept, because RebalanceCleanup
// looks inside them for ErrMasterNotFound to decide whether to try again.
core::Error Service::cleanupOnce(const core::Context& ctx) {
  auto bc = bcBuilder_->Build(ctx);
  if (!bc) return core::Errorw(bc.error(), "failed to create broadcaster: {}", bc.error());
  // Closes the broadcaster on both the failing and the successful return.
  struct Closer {
    pg::broadcast::BroadcasterPtr b;
    ~Closer() { b->Close(); }
  } closer{*bc};
  (*bc)->Begin(ctx);
  log_->Debug("Performing cleanup after possible rebalance operation failure");
  (*bc)->Exec(ctx, "SELECT korvane.rebalance_cleanup_local()");
  if (auto err = (*bc)->Commit(ctx, true)) return core::Errorw(err, "broadcaster failed: {}", err);
  return {};
}

core::Error Service::RebalanceCleanup(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // A group without a primary (one is being elected after a failure) is
  // waited for, a bounded time.
  const auto deadline = std::chrono::steady_clock::now() + primaryWait_.chrono();
  for (bool logged = false;; logged = true) {
    auto err = cleanupOnce(ctx);
    // Success leaves here too, as an empty error; only a missing primary leads to another round.
    if (!err || !core::Is(err, ErrMasterNotFound)) return span->SetError(err);
    // Checked after an attempt, so even a zero wait allows one try. With 60 seconds and pauses of
    // 2, at most about 31 attempts are made.
    if (std::chrono::steady_clock::now() >= deadline) {
      return span->SetError(core::Errorw(
          err, "a replication group has no primary; run the cleanup again once every group has one: {}", err));
    }
    if (!logged) log_->Warnw("waiting for the primary of every replication group before the cleanup", "error", err);
    // Ends early with an error if the context is cancelled, so a caller who gives up need not sit
    // out the whole wait.
    if (auto serr = ctx.Sleep(std::chrono::seconds(2))) return span->SetError(serr);
  }
}

core::Result<int> Service::guessParallelism(const core::Context& ctx, const std::string& connstr) {
  auto conn = connector_->Connect(ctx, connstr);
  if (!conn) {
    auto e = core::Errorw(conn.error(), "connect to src error: {}", conn.error());
    log_->Error(e);
    return core::Fail(e);
  }
  int64_t n = 0;
  // The error is kept until the connection has been closed, so a failed query does not leave it
  // open.
  auto err = (*conn)->Get(ctx, n, kParallelismQuery);
  (*conn)->Close(ctx);
  if (err) {
    auto e = core::Errorw(err, "failed to query pg_settings: {}", err);
    log_->Error(e);
    return core::Fail(e);
  }
  return static_cast<int>(n);
}

core::Error Service::workerRebalance(const core::Context& ctx, logger::LoggerPtr log, int workerID,
                                     core::Channel<Task> tasks) {
  for (;;) {
    auto task = tasks.Recv(ctx);
    // A closed channel is the normal end of work and counts as success; any other receive error,
    // such as a cancelled context, is passed to the group.
    if (!task) return core::Is(task.error(), core::ErrChannelClosed) ? core::Error() : task.error();
    Job job(workerID, log->With("worker_id", workerID), connector_, std::move(*task));
    if (jobSetup_) jobSetup_(job);
    if (auto err = job.Exec(ctx)) return err;
  }
}

core::Error Service::rebalance(const core::Context& parent, Tasks tasks) {
  auto [ctx, cancel] = core::WithCancel(parent);
  struct CancelOnExit {
    core::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  auto connstrs = cluster_->GetConnstrs(ctx);
  if (!connstrs) return core::Errorw(connstrs.error(), "failed to get connstrs: {}", connstrs.error());
  log_->Debugf("Rebalance will run {} tasks", tasks.size());
  std::set<std::string> tables;
  std::set<int> sources, destinations;
  auto lookup = [&](int id) {
    auto it = connstrs->find(id);
    return it == connstrs->end() ? std::string() : it->second;
  };
  for (auto& t : tasks) {
    t.srcConnstr = lookup(t.SrcRgid);
    t.dstConnstr = lookup(t.DstRgid);
    // Sets keep each name once: ten moved partitions of one table lead to one analyze per group,
    // not ten.
    tables.insert(QualifiedName(t.Schema, t.TableName));
    for (const auto& [schema, table] : t.Colocated) tables.insert(QualifiedName(schema, table));
    // A copy leaves its source's data as it was, so only moves mark the source for analyzing.
    if (t.Kind == TaskKind::Move) sources.insert(t.SrcRgid);
    destinations.insert(t.DstRgid);
  }

  int estimate = 0;
  if (!tasks.empty()) {
    // The first task's source stands in for all groups. If it cannot be asked, the work still goes
    // on with one worker; a readable but too low value stops it.
    auto guess = guessParallelism(ctx, tasks.front().srcConnstr);
    if (!guess) {
      log_->Warnf("failed to estimate number of parallel workers: {}, using just one", guess.error());
      estimate = 1;
    } else if (*guess < 1) {
      log_->Error(ErrTooLowSettings);
      return ErrTooLowSettings;
    } else {
      estimate = *guess;
      log_->Debugf("Guessing that rebalance() can use {} workers", estimate);
    }
  }
  // Five tasks and an estimate of 3 give 3 workers, two tasks and an estimate of 8 give 2, and no
  // tasks give none.
  const int workers = std::min(static_cast<int>(tasks.size()), estimate);

  // The workers run in one group: the first failed job cancels the
  // others, which clean up after themselves, and the feeding stops.
  core::Error result;
  {
    core::Channel<Task> taskCh(static_cast<size_t>(std::max(workers, 1)));
    core::TaskGroup group(ctx);
    for (int w = 1; w <= workers; ++w)
      group.Go([this, w, taskCh](const core::Context& gctx) { return workerRebalance(gctx, log_, w, taskCh); });
    // The workers are started first because the channel holds only as many tasks as there are
    // workers; a longer list would otherwise block the sender.
    for (const auto& t : tasks) {
      if (auto err = taskCh.Send(group.ctx(), t)) {
        if (parent.Err()) log_->Error(parent.Err());
        break;
      }
    }
    // Must come before Wait: idle workers return only once the channel is closed, and Wait would
    // otherwise never finish.
    taskCh.Close();
    result = group.Wait();
    // A cancelled caller must not be told of success, even when no worker reported an error.
    if (!result && parent.Err()) result = parent.Err();
  }
  if (result) {
    log_->Error(
        "rebalance failed; please run 'korvanectl cleanup --after-rebalance' to ensure there is no orphane "
        "subs/pubs/slots/partitions");
    return result;
  }
  analyze(ctx, tables, sources, destinations, workers);
  return {};
}

// Refreshes planner statistics after the data has moved, with as many workers as the jobs had. It
// returns nothing, since the moves are already done.
void Service::analyze(const core::Context& ctx, const std::set<std::string>& tables, const std::set<int>& sources,
                      const std::set<int>& destinations, int workers) {
  auto connstrs = cluster_->GetConnstrs(ctx);
  if (!connstrs) {
    log_->Errorw("failed to get connect string", "error", connstrs.error());
    return;
  }
  core::Channel<analyzeRecord> queue(static_cast<size_t>(std::max(workers, 1)));
  core::TaskGroup group(ctx);
  for (int w = 0; w < workers; ++w)
    group.Go([this, queue](const core::Context& gctx) mutable -> core::Error {
      for (;;) {
        auto r = queue.Recv(gctx);
        // Workers never return an error, so one table that fails to analyze does not cancel the
        // rest.
        if (!r) return {};
        analyzeTable(gctx, r->connstr, r->rgid, r->tname);
      }
    });
  // Queues every table for every group given: 2 tables and 3 groups make 6 records. False means a
  // send failed, and the sources are then not tried. A group in both sets is analyzed twice.
  auto produce = [&](const std::set<int>& groups) {
    for (const auto& t : tables) {
      for (int g : groups) {
        auto it = connstrs->find(g);
        if (queue.Send(ctx, analyzeRecord{it == connstrs->end() ? "" : it->second, g, t})) return false;
      }
    }
    return true;
  };
  log_->Debug("Produce and process tasks on destination replication groups...");
  if (produce(destinations)) {
    log_->Debug("Produce and process tasks on source replication groups...");
    produce(sources);
  }
  queue.Close();
  log_->Debug("wait all tasks finish");
  (void)group.Wait();
}

void Service::analyzeTable(const core::Context& ctx, const std::string& connstr, int rgid, const std::string& table) {
  auto log = log_->With("table", table, "rgid", rgid, "action", "analyze");
  log->Debugf("Analyzing table {} in rg {}", table, rgid);
  auto conn = connector_->Connect(ctx, connstr);
  if (!conn) {
    log->Warnf("failed to analyze {}: {}", table, conn.error());
    return;
  }
  // The name is inserted unescaped and relies on QualifiedName having quoted it.
  if (auto err = (*conn)->Exec(ctx, fmt::format("analyze {}", table))) log->Warnf("failed to analyze {}: {}", table, err);
  (*conn)->Close(ctx);
}

}  // namespace vvz::cluster::rebalance
