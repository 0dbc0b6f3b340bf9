#pragma once
// The benchmark use cases over the replication groups of a cluster: Init
// creates the benchmark schema and fills it through pgbench, Run runs
// pgbench on one group or on all groups at once and prints the summary,
// Check tells whether the benchmark tables exist and hold data, Cleanup
// drops them on every group.
//
//   auto run = bench::NewRun(bench::FromClusterStore(cs), runner, "korvane");
//   (*run)->WithLogger(log);
//   auto err = (*run)->Exec(ctx);

#include <memory>
#include <string>

#include "internal/cases/bench/schemas.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/bench/result.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/exec/stream.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::bench {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;

// What the benchmark cases need of the cluster store.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// What runs pgbench against one instance.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual core::Error Init(const core::Context& ctx, const pg::connect::Config& conn) = 0;
  virtual core::Result<entities::bench::Result> RunOnHost(const core::Context& ctx,
                                                          const pg::connect::Config& conn) = 0;
};
using RunnerPtr = std::shared_ptr<Runner>;

class Init {
 public:
  Init(ClusterStorePtr cs, RunnerPtr runner, std::string schemaType, int scale, int partitions);
  Init& WithLogger(logger::LoggerPtr log);
  Init& WithSchemaFile(std::string path);
  core::Error Exec(const core::Context& ctx);

 private:
  core::Result<std::string> schemaText() const;

  logger::LoggerPtr log_;
  RunnerPtr runner_;
  ClusterStorePtr cs_;
  std::string schemaType_;
  std::string schemaFile_;
  int scale_;
  int partitions_;
};

class Run {
 public:
  Run(ClusterStorePtr cs, RunnerPtr runner, std::string schemaType);
  Run& WithLogger(logger::LoggerPtr log);
  Run& WithFullOutput(bool full);
  // Where the summary goes; the tool's standard output by default.
  Run& WithOutput(exec::Writer* w);
  core::Error Exec(const core::Context& ctx);

 private:
  core::Result<entities::bench::Result> runBench(const core::Context& ctx, const RepGroup& group,
                                                 const ClusterData& data);
  core::Result<entities::bench::PGBenchResult> clusterRun(const core::Context& ctx, const RepGroups& groups,
                                                          const ClusterData& data);

  logger::LoggerPtr log_;
  ClusterStorePtr cs_;
  RunnerPtr runner_;
  bool fullOutput_ = false;
  std::string schemaType_;
  exec::Writer* out_;
};

class Check {
 public:
  Check(ClusterStorePtr cs, std::string schemaType);
  Check& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx);

 private:
  core::Error tableExistAndFilledOnRg(const core::Context& ctx, const RepGroup& group, const ClusterData& data);

  logger::LoggerPtr log_;
  ClusterStorePtr cs_;
  std::string schemaType_;
};

class Cleanup {
 public:
  explicit Cleanup(ClusterStorePtr cs);
  Cleanup& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx);

 private:
  logger::LoggerPtr log_;
  ClusterStorePtr cs_;
};

// "cluster store not set: invalid param" / "bench runner not set: invalid
// param" for missing collaborators; the type is checked by Exec.
core::Result<std::shared_ptr<Init>> NewInit(ClusterStorePtr cs, RunnerPtr runner, std::string schemaType, int scale,
                                            int partitions);
core::Result<std::shared_ptr<Run>> NewRun(ClusterStorePtr cs, RunnerPtr runner, std::string schemaType);
core::Result<std::shared_ptr<Check>> NewCheck(ClusterStorePtr cs, std::string schemaType);
core::Result<std::shared_ptr<Cleanup>> NewCleanup(ClusterStorePtr cs);

// The cluster document and the groups, as every case opens: "get cluster
// data: ...", "get repgroups: ...", or ErrNoRepGroups.
core::Error LoadCluster(const core::Context& ctx, ClusterStore& cs, const logger::LoggerPtr& log, ClusterData& data,
                        RepGroups& groups);

}  // namespace vvz::cases::bench
