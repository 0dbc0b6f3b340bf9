/*
 * Carries out the four benchmark cases, which share one path: load the cluster document and groups
 * through LoadCluster, connect to one or more groups, and act there. Init and Run check the schema
 * type before they touch the store, while Check loads the cluster first. Init and a run of the
 * single type use the first group; Cleanup, the other runs and the table check go over the groups.
 * ConnCloser ties a connection to the scope that opened it, and errors are set on the tracing span
 * as they are returned.
 */
#include "internal/cases/bench/cases.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "internal/core/channel.h"
#include "internal/core/errno_text.h"
#include "internal/core/task_group.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"

namespace vvz::cases::bench {
namespace {

// ErrInvalidParam is wrapped as well as printed, so callers can test for it with core::Is.
core::Error NotSet(std::string_view what) { return core::Errorw(ErrInvalidParam, "{} not set: {}", what, ErrInvalidParam); }

// Closes the connection when the step that opened it ends.
struct ConnCloser {
  // Held by reference: the context must outlive the closer, so declare the closer after it.
  const core::Context& ctx;
  pg::connect::ConnectPtr conn;
  ~ConnCloser() {
    // The result of Close is dropped, since a destructor has no way to return it.
    if (conn) (void)conn->Close(ctx);
  }
};

core::Error InvalidType(const logger::LoggerPtr& log, const std::string& type, const core::Error& err) {
  log->Errorf("schema {}: {}", type, err);
  return core::Errorw(err, "use schema {}: {}", type, err);
}

core::Result<std::string> ReadWhole(const std::string& path) {
  // An empty path gets its own error, telling a forgotten option from a file that cannot be
  // opened.
  if (path.empty()) return core::Fail(ErrSchemaFileNotSet);
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Errorf("open {}: {}", path, core::ErrnoText(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return core::Fail(core::Errorf("read {}: failed", path));
  return s.str();
}

}  // namespace

// Fills data and groups only once both reads succeeded and a group exists; on an error they keep
// what they held.
core::Error LoadCluster(const core::Context& ctx, ClusterStore& cs, const logger::LoggerPtr& log, ClusterData& data,
                        RepGroups& groups) {
  auto d = cs.GetClusterData(ctx);
  if (!d) {
    log->Errorf("get cluster data: {}", d.error());
    return core::Errorw(d.error(), "get cluster data: {}", d.error());
  }
  auto g = cs.GetRepGroups(ctx);
  if (!g) {
    log->Errorf("get repgroups: {}", g.error());
    return core::Errorw(g.error(), "get repgroups: {}", g.error());
  }
  // Callers take groups.begin() without a check and rely on this.
  if (g->empty()) return ErrNoRepGroups;
  data = std::move(*d);
  groups = std::move(*g);
  return {};
}

// ---- Init ----

Init::Init(ClusterStorePtr cs, RunnerPtr runner, std::string schemaType, int scale, int partitions)
    : log_(logger::silent::New()),
      runner_(std::move(runner)),
      cs_(std::move(cs)),
      schemaType_(std::move(schemaType)),
      scale_(scale),
      partitions_(partitions) {}

Init& Init::WithLogger(logger::LoggerPtr log) {
  // A null logger leaves the silent one in place, so log_ can be used without a check.
  if (log) log_ = std::move(log);
  return *this;
}

Init& Init::WithSchemaFile(std::string path) {
  schemaFile_ = std::move(path);
  return *this;
}

core::Result<std::string> Init::schemaText() const {
  // Mind the argument order: SchemaText takes partitions before scale, the constructor scale
  // before partitions. A custom file is returned as it stands, with no placeholder filled.
  if (Normalize(schemaType_) != kSchemaCustom) return SchemaText(schemaType_, partitions_, scale_);
  auto text = ReadWhole(schemaFile_);
  if (!text) {
    log_->Errorf("read schema {} for custom schema type: {}", schemaFile_, text.error());
    return core::Fail(core::Errorw(text.error(), "read schema {} for custom schema type: {}", schemaFile_,
                                   text.error()));
  }
  return text;
}

// The schema text is built before the cluster is read, so a wrong type or unreadable file fails
// without any access to the store.
core::Error Init::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (auto err = ValidateType(schemaType_)) return span->SetError(InvalidType(log_, schemaType_, err));
  auto schema = schemaText();
  if (!schema) return span->SetError(schema.error());

  ClusterData data;
  RepGroups groups;
  if (auto err = LoadCluster(sctx, *cs_, log_, data, groups)) return span->SetError(err);

  // One group is enough: the schema is run through the first group and not repeated on the others.
  auto conn = cs_->GetConnection(sctx, groups.begin()->second, data);
  if (!conn) {
    log_->Errorf("get connection: {}", conn.error());
    return span->SetError(core::Errorw(conn.error(), "get connection: {}", conn.error()));
  }
  // Closes on every return below. It is destroyed before the span guard above, so the close still
  // falls within the span.
  ConnCloser closer{sctx, *conn};
  if (auto err = (*conn)->Exec(sctx, *schema)) {
    log_->Errorf("exec schema query: {}", err);
    return span->SetError(core::Errorw(err, "exec schema query: {}", err));
  }
  // A custom schema need not have the pgbench tables, so pgbench is not asked to fill them.
  if (Normalize(schemaType_) == kSchemaCustom) return {};
  // Taking the configuration from the open connection sends the data to the instance that got the
  // schema. If filling fails, nothing here takes the schema back.
  if (auto err = runner_->Init(sctx, (*conn)->Config())) {
    log_->Errorf("initialize pgbench data: {}", err);
    return span->SetError(core::Errorw(err, "initialize pgbench data: {}", err));
  }
  return {};
}

// ---- Run ----

Run::Run(ClusterStorePtr cs, RunnerPtr runner, std::string schemaType)
    : log_(logger::silent::New()),
      cs_(std::move(cs)),
      runner_(std::move(runner)),
      schemaType_(std::move(schemaType)),
      out_(&exec::Stdout()) {}

Run& Run::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Run& Run::WithFullOutput(bool full) {
  fullOutput_ = full;
  return *this;
}

Run& Run::WithOutput(exec::Writer* w) {
  // The writer is borrowed and must live until Exec returns; null keeps the current one.
  if (w) out_ = w;
  return *this;
}

core::Result<entities::bench::Result> Run::runBench(const core::Context& ctx, const RepGroup& group,
                                                    const ClusterData& data) {
  auto conn = cs_->GetConnection(ctx, group, data);
  if (!conn) {
    log_->Errorf("get connection: {}", conn.error());
    return core::Fail(core::Errorw(conn.error(), "get connection: {}", conn.error()));
  }
  ConnCloser closer{ctx, *conn};
  // The connection supplies the host settings and stays open until the benchmark has ended.
  auto res = runner_->RunOnHost(ctx, (*conn)->Config());
  if (!res) {
    log_->Errorf("run bench: {}", res.error());
    return core::Fail(core::Errorw(res.error(), "run bench: {}", res.error()));
  }
  // The summary names nodes by their group, so the runner need not set Node.
  res->Node = group.MarloName;
  return res;
}

// Runs the benchmark on the groups in parallel and gathers the results in the order they finish,
// which may differ from the order of groups.
core::Result<entities::bench::PGBenchResult> Run::clusterRun(const core::Context& ctx, const RepGroups& groups,
                                                             const ClusterData& data) {
  // Nothing receives until the tasks are done, so the channel needs room for one result per group.
  // With three groups and room for two, the third Send would block and Wait with it.
  core::Channel<entities::bench::Result> results(groups.size());
  core::Error err;
  {
    core::TaskGroup tasks(ctx);
    for (const auto& [id, group] : groups) {
      // The group is copied into the task; results and data are shared by reference, which holds
      // because Wait runs before they go out of scope.
      tasks.Go([this, &results, &data, group = group](const core::Context& tctx) -> core::Error {
        auto res = runBench(tctx, group, data);
        // Returning the error makes the task group cancel tctx, which stops the benchmarks still
        // running elsewhere.
        if (!res) return res.error();
        return results.Send(tctx, std::move(*res));
      });
    }
    err = tasks.Wait();
  }
  // One failed group voids the run: results already sent by others are dropped, and no partial
  // summary is printed.
  if (err) return core::Fail(err);
  // Closing lets the loop below end once the buffer is drained; on an open channel the last Recv
  // would wait for more.
  results.Close();
  entities::bench::PGBenchResult list;
  while (auto r = results.Recv(ctx)) list.Results().push_back(std::move(*r));
  return list;
}

core::Error Run::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (auto err = ValidateType(schemaType_)) return span->SetError(InvalidType(log_, schemaType_, err));
  ClusterData data;
  RepGroups groups;
  if (auto err = LoadCluster(sctx, *cs_, log_, data, groups)) return span->SetError(err);

  entities::bench::PGBenchResult list;
  if (Normalize(schemaType_) == kSchemaSingle) {
    auto res = runBench(sctx, groups.begin()->second, data);
    if (!res) return span->SetError(res.error());
    list.Results().push_back(std::move(*res));
  } else {
    auto res = clusterRun(sctx, groups, data);
    if (!res) return span->SetError(res.error());
    list = std::move(*res);
  }
  // Written in one piece after the runs succeeded, so a failed run prints nothing. A failed write
  // is the result of Exec.
  return span->SetError(out_->Write((fullOutput_ ? list.FullOutput() : list.Output()) + "\n"));
}

// ---- Check ----

Check::Check(ClusterStorePtr cs, std::string schemaType)
    : log_(logger::silent::New()), cs_(std::move(cs)), schemaType_(std::move(schemaType)) {}

Check& Check::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

// Stops at the first table that is missing or empty and returns an error naming it; no error means
// the group passed.
core::Error Check::tableExistAndFilledOnRg(const core::Context& ctx, const RepGroup& group, const ClusterData& data) {
  auto conn = cs_->GetConnection(ctx, group, data);
  if (!conn) return conn.error();
  ConnCloser closer{ctx, *conn};
  for (std::string_view table : kTables) {
    bool exists = false;
    if (auto err = (*conn)->QueryRow(ctx,
                                     "SELECT EXISTS (SELECT FROM pg_tables WHERE schemaname = 'public' AND "
                                     "tablename = $1)",
                                     {std::string(table)})
                       .Scan(exists)) {
      return err;
    }
    if (!exists) return core::Errorw(ErrTableNotExist, "{}:{}", table, ErrTableNotExist);
    // pgbench leaves its history table empty on initialization and adds rows during runs, so an
    // empty one is normal.
    if (table == "pgbench_history") continue;
    bool filled = false;
    // A table name cannot be a bound parameter, unlike the value in the query above, so it is
    // quoted into the text. EXISTS needs one row and spares a full count.
    if (auto err = (*conn)->QueryRow(ctx, fmt::format("SELECT EXISTS (SELECT 1 FROM {} LIMIT 1)", pg::QI(table)))
                       .Scan(filled)) {
      return err;
    }
    if (!filled) return core::Errorw(ErrTableNotFilled, "{}:{}", table, ErrTableNotFilled);
  }
  return {};
}

core::Error Check::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  ClusterData data;
  RepGroups groups;
  if (auto err = LoadCluster(sctx, *cs_, log_, data, groups)) return span->SetError(err);
  if (auto err = ValidateType(schemaType_)) return span->SetError(InvalidType(log_, schemaType_, err));
  auto type = Normalize(schemaType_);
  // The tables of a custom schema are unknown here, so success means that nothing was checked.
  if (type == kSchemaCustom) return {};
  if (type == kSchemaSingle) {
    // For the single type one good group suffices. An error, a failed connection included, moves
    // on to the next: if just the second of three holds the tables, the second turn returns
    // success.
    for (const auto& [id, group] : groups) {
      if (!tableExistAndFilledOnRg(sctx, group, data)) return {};
    }
    return span->SetError(ErrTablesNotFound);
  }
  // For the remaining types each group must pass, and the first that does not ends the check.
  for (const auto& [id, group] : groups) {
    if (auto err = tableExistAndFilledOnRg(sctx, group, data)) {
      log_->Errorf("failed to check pgbench table in rg {}: {}", group.MarloName, err);
      return span->SetError(err);
    }
  }
  return {};
}

// ---- Cleanup ----

Cleanup::Cleanup(ClusterStorePtr cs) : log_(logger::silent::New()), cs_(std::move(cs)) {}

Cleanup& Cleanup::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

core::Error Cleanup::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  ClusterData data;
  RepGroups groups;
  if (auto err = LoadCluster(sctx, *cs_, log_, data, groups)) return span->SetError(err);
  // Groups are handled one after another. A failure ends the loop, so earlier groups have lost
  // their tables while later ones keep them.
  for (const auto& [id, group] : groups) {
    auto conn = cs_->GetConnection(sctx, group, data);
    if (!conn) {
      log_->Errorf("get connection: {}", conn.error());
      return span->SetError(core::Errorw(conn.error(), "get connection: {}", conn.error()));
    }
    // Scoped to the loop body, so one group's connection is closed before the next is opened.
    ConnCloser closer{sctx, *conn};
    if (auto err = (*conn)->Exec(sctx, DropTablesQuery())) {
      log_->Errorf("drop tables: {}", err);
      return span->SetError(core::Errorw(err, "drop tables: {}", err));
    }
  }
  return {};
}

// ---- constructors ----

core::Result<std::shared_ptr<Init>> NewInit(ClusterStorePtr cs, RunnerPtr runner, std::string schemaType, int scale,
                                            int partitions) {
  // Checked first, so when both are missing the cluster store is the one reported.
  if (!cs) return core::Fail(NotSet("cluster store"));
  if (!runner) return core::Fail(NotSet("bench runner"));
  return std::make_shared<Init>(std::move(cs), std::move(runner), std::move(schemaType), scale, partitions);
}

core::Result<std::shared_ptr<Run>> NewRun(ClusterStorePtr cs, RunnerPtr runner, std::string schemaType) {
  if (!cs) return core::Fail(NotSet("cluster store"));
  if (!runner) return core::Fail(NotSet("bench runner"));
  return std::make_shared<Run>(std::move(cs), std::move(runner), std::move(schemaType));
}

core::Result<std::shared_ptr<Check>> NewCheck(ClusterStorePtr cs, std::string schemaType) {
  if (!cs) return core::Fail(NotSet("cluster store"));
  return std::make_shared<Check>(std::move(cs), std::move(schemaType));
}

core::Result<std::shared_ptr<Cleanup>> NewCleanup(ClusterStorePtr cs) {
  if (!cs) return core::Fail(NotSet("cluster store"));
  return std::make_shared<Cleanup>(std::move(cs));
}

}  // namespace vvz::cases::bench
