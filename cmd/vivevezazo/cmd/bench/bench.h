#pragma once
// "bench": pgbench against the replication groups of a running cluster.
// init creates and fills the benchmark tables, run runs pgbench on the
// groups and prints the merged progress and a summary, cleanup drops the
// tables, generate writes a bash script that does the same later from a
// YAML file.

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/adapter/pgbench/pgbench.h"
#include "internal/cases/bench/cases.h"
#include "internal/cases/bench/generate.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::bench {

inline const core::Error ErrNotInitialized = core::Sentinel("you must initialize pgbench using korvanectl bench init");
inline const core::Error ErrClusterNotInitialized = core::Sentinel("The database cluster is not initialized");

class CommandInit final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandInit(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  std::string schemaType = "korvane";
  std::string schemaFile;
  int partitions = 50;
  struct {
    bool noVacuum = false;
    int scale = 0;
    int fillFactor = 0;
  } flags;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

class CommandRun final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandRun(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  std::string schemaType = "korvane";
  bool fullOutput = false;
  struct {
    int clients = 0;
    bool connect = false;
    int jobs = 0;
    int time = 0;
    int transactions = 10;
    std::vector<std::string> file;
    int scale = 0;
    std::string protocol = "simple";
    int progress = 5;
    int rate = 0;
  } flags;

 private:
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& cs);

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

class CommandCleanup final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandCleanup(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

class CommandGenerate final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandGenerate(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  std::string configFile;
  std::string file;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

class CommandBench final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandBench(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  std::shared_ptr<CommandInit> init_;
  std::shared_ptr<CommandRun> run_;
  std::shared_ptr<CommandCleanup> cleanup_;
  std::shared_ptr<CommandGenerate> generate_;
};

std::shared_ptr<CommandBench> NewCommandBench(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandInit> NewCommandInit(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandRun> NewCommandRun(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandGenerate> NewCommandGenerate(::vvz::cmd::CommonSettings* settings);

// The benchmark configuration file, read leniently.
struct Config {
  std::vector<cases::bench::Bench> Benches;
  // The entries of the file at path: "open file %s: ...", "decode file
  // %s: ...".
  core::Result<cases::bench::BenchSequence> Init(const std::string& path);
};
// The entries of a YAML document.
core::Result<cases::bench::BenchSequence> DecodeConfig(const std::string& text);

// The pgbench runner as the cases use it.
cases::bench::RunnerPtr AsRunner(std::shared_ptr<adapter::pgbench::PGBench> runner);

// The protocol, progress and rate checks of run.
core::Error ValidateRunFlags(const std::string& protocol, int progress, int rate);

}  // namespace vvz::cmd::vivevezazo::cmd::bench
