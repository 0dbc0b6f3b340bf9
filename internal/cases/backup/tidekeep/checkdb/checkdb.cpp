/*
 * Runs the backup utility's data check on the servers of the replication groups, one remote
 * command per group. Exec first collects what each group needs: populateRGInfo takes the
 * connection string from the store, then asks the live server for its data directory and host. The
 * resulting map, keyed by MarloName, goes either to a single checkDBTask for a named shard or to
 * execParallel for all groups. Each task reads the connection settings anew, builds the line with
 * Arguments and hands it to the remote function. The private methods rely on the logger that Exec
 * puts in place.
 */
#include "internal/cases/backup/tidekeep/checkdb/checkdb.h"

#include <fmt/format.h>

#include "internal/core/task_group.h"
#include "internal/executables/executables.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::tidekeep::checkdb {

core::Error CheckDB::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // The private methods use log without a null check, so this must come before any of them is
  // called.
  if (!log) log = logger::silent::New();
  log->Info("start checkdb");
  auto groups = cluster->GetRepGroups(sctx);
  if (!groups) {
    log->Errorw("failed to get repgroups", "error", groups.error());
    return span->SetError(groups.error());
  }
  auto data = cluster->GetClusterData(sctx);
  if (!data) {
    log->Errorw("failed to get cluster data", "error", data.error());
    return span->SetError(data.error());
  }
  // Every group is connected to here, even when one shard is named, so a server that cannot be
  // reached ends the run before any check starts.
  auto infos = populateRGInfo(sctx, *data, *groups);
  if (!infos) {
    log->Errorw("failed to populate repgroup info", "error", infos.error());
    return span->SetError(infos.error());
  }
  core::Error err;
  // An empty shard name selects all groups. A given name must equal a MarloName exactly, since
  // that is the map's key.
  if (!args.ShardName.empty()) {
    auto it = infos->find(args.ShardName);
    if (it == infos->end()) {
      err = core::Errorw(ErrShardNotFound, "wrong shard name specified: {}", ErrShardNotFound);
    } else {
      log->Debugw("starting task once", "shard", it->first);
      if (err = checkDBTask(sctx, it->second); err) log->Errorw("parallel task failed", "error", err);
    }
  } else {
    err = execParallel(sctx, *infos, args.MaxTasks);
  }
  if (err) {
    log->Errorw("check db failed", "error", err);
    return span->SetError(err);
  }
  return {};
}

core::Result<std::map<std::string, RepGroupInfo>> CheckDB::populateRGInfo(const core::Context& ctx,
                                                                           const entities::cluster::ClusterData& data,
                                                                           const entities::cluster::RepGroups& groups) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  std::map<std::string, RepGroupInfo> out;
  // The first pass only gathers connection strings, so a failure there returns before any server
  // is contacted. Groups with the same MarloName would share one entry, the later replacing the
  // earlier.
  for (const auto& [id, group] : groups) {
    auto connstr = cluster->GetConnstr(sctx, group, data);
    if (!connstr) {
      log->Errorf("get connstr for rg {}: {}", group.MarloName, connstr.error());
      return core::Fail(span->SetError(connstr.error()));
    }
    out[group.MarloName] = RepGroupInfo{.Id = id, .MarloName = group.MarloName, .ConnStr = *connstr};
  }
  log->Debug("check pgdata path");
  auto connector = cluster->GetConnector();
  for (auto& [name, info] : out) {
    // info is a reference into the map, so the data directory and host found below are stored
    // straight in the result.
    auto conn = connector->Connect(sctx, info.ConnStr);
    if (!conn) {
      log->Errorf("connect to korvane: {}", conn.error());
      return core::Fail(span->SetError(core::Errorw(conn.error(), "get pgdata: {}", conn.error())));
    }
    constexpr std::string_view kQuery = "select setting from pg_settings where name='data_directory'";
    auto err = (*conn)->QueryRow(sctx, kQuery).Scan(info.PgData);
    // The host comes from the open connection's settings and later serves as the SSH target, so
    // the utility runs on the machine whose data directory was just read. It is taken before the
    // connection is closed.
    info.HostName = (*conn)->Config().Host;
    (void)(*conn)->Close(sctx);
    // The query's error is looked at only after Close, so the connection is closed on both paths.
    if (err) {
      log->Errorw("query failed", "query", kQuery, "error", err);
      auto wrapped = core::Errorw(err, "get query: {}", err);
      return core::Fail(span->SetError(core::Errorw(wrapped, "get pgdata: {}", wrapped)));
    }
    log->Debugf("pgdata path for repgroup {}: {}", name, info.PgData);
  }
  return out;
}

// Opens a connection just to obtain its settings; they are copied before the close and so outlive
// it.
core::Result<pg::connect::Config> CheckDB::getConnectConfig(const core::Context& ctx, const std::string& connstr) {
  auto conn = cluster->GetConnector()->Connect(ctx, connstr);
  if (!conn) return core::Fail(conn.error());
  auto config = (*conn)->Config();
  (void)(*conn)->Close(ctx);
  return config;
}

std::vector<std::string> CheckDB::Arguments(const RepGroupInfo& group) const {
  // This method is public and can be called before Exec has set a logger, hence the null check;
  // without a logger the level is "log".
  const std::string level = log && log->GetLevel() == "debug" ? "verbose" : "log";
  std::vector<std::string> a{"checkdb"};
  if (opts.Amcheck) a.push_back("--amcheck");
  if (opts.SkipBlockValidation) a.push_back("--skip-block-validation");
  if (opts.Heapallindexed) a.push_back("--heapallindexed");
  if (opts.Checkunique) a.push_back("--checkunique");
  // The group's name in the file name keeps the logs of several groups apart when they end up in
  // the same directory, for example pg_tidekeep-shard-3.log.
  a.insert(a.end(), {"--pgdata", group.PgData, "--log-filename", fmt::format("pg_tidekeep-{}.log", group.MarloName),
                     "--log-rotation-size", "20MB"});
  // The file level is passed only along with a directory. The console level is always passed, as
  // "off" when console output is not wanted.
  if (!args.LogDirectory.empty()) a.insert(a.end(), {"--log-directory", args.LogDirectory, "--log-level-file", level});
  a.insert(a.end(), {"--log-level-console", args.LogToConsole ? level : "off"});
  return a;
}

core::Error CheckDB::checkDBTask(const core::Context& ctx, const RepGroupInfo& group) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", group.MarloName}});
  auto glog = log->With("shard", group.MarloName);
  auto params = getConnectConfig(sctx, group.ConnStr);
  if (!params) {
    glog->Errorw("failed to get connect config", "error", params.error());
    return span->SetError(params.error());
  }
  // PGPORT, PGUSER and the access variables are exported by the remote
  // shell's script; no host and no database: the utility reaches the
  // server on its own host.
  const std::string line = remote::ShellLine(executables::PgTidekeep(), Arguments(group));
  // The settings travel as a separate argument rather than in the line, so the command line
  // carries no credentials.
  if (auto err = remote(sctx, sshUser, group.HostName, sshPort, sshTimeout, line, sshKey, *params, glog)) {
    glog->Errorw("failed to run tidekeep command", "error", err);
    return span->SetError(err);
  }
  return {};
}

core::Error CheckDB::execParallel(const core::Context& ctx, const std::map<std::string, RepGroupInfo>& groups,
                                  int maxTasks) {
  // By default as many tasks as groups may run at once. With 5 groups, maxTasks 2 gives 2, while
  // 0, -1 or 9 gives 5. The test for a positive value precedes the cast because a negative number
  // would turn into a huge size_t.
  size_t limit = groups.size();
  if (maxTasks > 0 && static_cast<size_t>(maxTasks) <= limit) limit = static_cast<size_t>(maxTasks);
  core::TaskGroup tasks(ctx, limit);
  for (const auto& [name, group] : groups) {
    // group is captured by reference into the map that Exec owns. That holds because Wait is
    // called before this function returns; the tasks must not outlive the map.
    tasks.Go([this, &group, name](const core::Context& c) -> core::Error {
      log->Debugw("starting task", "shard", name);
      if (auto err = checkDBTask(c, group)) {
        log->Errorw("parallel task failed", "error", err);
        return err;
      }
      return {};
    });
  }
  log->Debug("waiting tasks to finish");
  return tasks.Wait();
}

}  // namespace vvz::cases::backup::tidekeep::checkdb
