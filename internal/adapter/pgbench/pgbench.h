#pragma once
// The benchmark runner: the installation's pgbench as a local child
// process against one PostgreSQL instance. Init fills the benchmark
// tables, RunOnHost runs a benchmark and parses its report.
//
//   pgbench::PGBench runner;
//   runner.WithLogger(log).WithWriter(&collector).WithRunFlags(flags);
//   auto res = runner.RunOnHost(ctx, conn->Config());
//
// The child's environment holds the instance's access variables and
// nothing else; no secret goes on its command line. A transaction script
// given as text is written to a file of a private directory that the
// runner makes (mode 0700, the file 0600, created exclusively) and removes
// when it goes.

#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/bench/result.h"
#include "internal/exec/command.h"
#include "internal/exec/stream.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::adapter::pgbench {

struct InitFlags {
  bool NoVacuum = false;
  int Scale = 0;
  int FillFactor = 0;
  std::vector<std::string> Parse() const;
};

struct RunFlags {
  int Clients = 0;
  bool Connect = false;
  int Jobs = 0;
  int TimeSeconds = 0;
  int Transactions = 0;
  std::vector<std::string> Files{};
  std::string Protocol{};
  int Progress = 0;
  int Rate = 0;
  std::vector<std::string> Parse() const;
};

// "NAME=value" entries of the connection's access settings: PGPASSWORD
// without a client certificate, else the four PGSSL* variables.
std::vector<std::string> BuildEnvs(const pg::connect::Config& conn);

class PGBench {
 public:
  PGBench();
  ~PGBench();
  PGBench(const PGBench&) = delete;
  PGBench& operator=(const PGBench&) = delete;

  // A null value keeps the current one.
  PGBench& WithLogger(logger::LoggerPtr log);
  PGBench& WithWriter(exec::Writer* w);
  PGBench& WithCommandFactory(exec::CommandFactoryPtr factory);
  PGBench& WithInitFlags(InitFlags flags);
  PGBench& WithRunFlags(RunFlags flags);
  // The program run; by default the installation's pgbench.
  PGBench& WithProgram(std::string path);
  // Where the private script directory is made; empty (the default) is the
  // system's directory for temporary files.
  PGBench& WithTempDir(std::string dir);
  // Writes the script to the runner's private file and adds it to the
  // run's files, after those given before.
  core::Error WithScript(const std::string& text);

  const InitFlags& initFlags() const { return initFlags_; }
  const RunFlags& runFlags() const { return runFlags_; }

  core::Error Init(const core::Context& ctx, const pg::connect::Config& conn) const;
  core::Result<entities::bench::Result> RunOnHost(const core::Context& ctx, const pg::connect::Config& conn) const;

 private:
  core::Result<exec::CommandPtr> command(const core::Context& ctx, std::vector<std::string> args) const;

  InitFlags initFlags_;
  RunFlags runFlags_;
  logger::LoggerPtr log_;
  exec::CommandFactoryPtr factory_;
  exec::Writer* writer_;
  std::string program_;
  std::string tempDir_;
  std::string scriptDir_;  // made by the first WithScript
};

// The connection arguments every run begins with. pgbench takes its
// database as the argument after the options ("-d" asks it for debugging
// output of every statement), which AddDatabase appends.
std::vector<std::string> ConnArgs(const pg::connect::Config& conn);
void AddDatabase(std::vector<std::string>& args, const pg::connect::Config& conn);

// A new private directory (mode 0700) in dir (empty: the system's directory
// for temporary files) whose name begins with prefix.
core::Result<std::string> MakePrivateDir(const std::string& dir, const std::string& prefix);
// Creates path (which must not exist; a symbolic link is not followed)
// with mode 0600 and writes text into it.
core::Error WriteNewFile(const std::string& path, const std::string& text);

}  // namespace vvz::adapter::pgbench
