#pragma once
// The benchmark script generator: turns benchmark entries into one bash
// script that, run later on a host of the cluster, creates each entry's
// schema, fills it with pgbench and runs pgbench against the groups'
// primaries, one entry after the other.
//
// Everything taken from the entries and the store reaches the script
// quoted: the schema through a quoted here-document, every word of the
// flags and every host in single quotes. The korvane transaction script of
// each entry goes into a file of its own in a private directory (0700,
// files 0600, created exclusively).
//
//   auto g = bench::NewGenerate(bench::FromClusterStore(cs), entries);
//   (*g)->WithWriter(&out);
//   auto err = (*g)->Exec(ctx);

#include <memory>
#include <string>
#include <vector>

#include "internal/cases/bench/cases.h"
#include "internal/tmpl/renderer.h"

namespace vvz::cases::bench {

struct Bench {
  std::string InitFlags{};
  std::string RunFlags{};
  std::string SchemaType{};
  std::string SchemaFile{};
  int Partitions = 0;
};

struct BenchSequence {
  std::vector<Bench> Benches;
};

inline constexpr const char* kDefaultInitFlags = "-s 1000";
inline constexpr const char* kDefaultRunFlags = "-n -P 10 -c 10 -j 4 -T 60";

// What the template reads of one entry.
struct ScriptRun {
  std::string Type;
  std::string Schema;  // the whole command that creates the schema
  std::string InitScript;
  bool Single = false;
  std::string RunScript;
  std::vector<std::string> Hosts;  // quoted
  std::vector<std::string> Ports;  // of the hosts, in their order
};

class Generate {
 public:
  Generate(ClusterStorePtr cs, BenchSequence benches);
  Generate& WithLogger(logger::LoggerPtr log);
  Generate& WithWriter(exec::Writer* w);
  // The directory for the transaction scripts; by default a new private
  // directory under TMPDIR (or /tmp), made when the first is written.
  Generate& WithScriptDir(std::string dir);
  // The pgbench the script runs; by default the installation's.
  Generate& WithProgram(std::string path);
  core::Error Exec(const core::Context& ctx);

 private:
  core::Result<ScriptRun> handleBench(const core::Context& ctx, const Bench& b, size_t index,
                                      const RepGroups& groups, const ClusterData& data,
                                      const pg::connect::Config& first);
  core::Result<std::string> writeScript(size_t index, int scale);

  logger::LoggerPtr log_;
  ClusterStorePtr cs_;
  BenchSequence benches_;
  tmpl::Renderer renderer_;
  exec::Writer* writer_;
  std::string scriptDir_;
  std::string program_;
};

// "cluster store not set: invalid param", "config is empty: invalid param".
core::Result<std::shared_ptr<Generate>> NewGenerate(ClusterStorePtr cs, BenchSequence benches);

// The scale that the initialisation flags ask for ("-s N" or "--scale N"),
// 1000 without one.
core::Result<int> ScaleFromFlags(const std::string& flags);

// Each blank-separated word of the flags quoted for the shell.
std::string QuoteFlags(std::string_view flags);

}  // namespace vvz::cases::bench
