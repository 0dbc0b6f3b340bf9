/*
 * Ties the bench command tree together and holds the pieces its subcommands share. The parent
 * builds its four children and hangs their commands below its own; cleanup is implemented here in
 * full and works inside ClusterWork, which hands it the cluster store. A YAML file goes through
 * Config::Init to DecodeConfig and comes out as a sequence of entries, with parser exceptions
 * turned into error values on the way.
 */
#include "cmd/vivevezazo/cmd/bench/bench.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "cmd/cluster_work.h"
#include "internal/cases/bench/cluster_store.h"
#include "internal/docgen/docgen.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::bench {
namespace {

// Forwards both calls unchanged to the shared pgbench adapter, which it keeps alive for as long as
// a case holds the runner.
class Runner final : public cases::bench::Runner {
 public:
  explicit Runner(std::shared_ptr<adapter::pgbench::PGBench> r) : r_(std::move(r)) {}
  core::Error Init(const core::Context& ctx, const pg::connect::Config& conn) override { return r_->Init(ctx, conn); }
  core::Result<entities::bench::Result> RunOnHost(const core::Context& ctx, const pg::connect::Config& conn) override {
    return r_->RunOnHost(ctx, conn);
  }

 private:
  std::shared_ptr<adapter::pgbench::PGBench> r_;
};

// A scalar of the entry as text; absent or of another shape: empty.
std::string Text(const YAML::Node& entry, const char* key) {
  // Indexing a const node does not insert the key, so a lookup leaves the entry unchanged and a
  // missing key gives a node that tests false.
  const YAML::Node v = entry[key];
  if (!v || !v.IsScalar()) return {};
  return v.Scalar();
}

}  // namespace

cases::bench::RunnerPtr AsRunner(std::shared_ptr<adapter::pgbench::PGBench> runner) {
  // Null stays null, so a caller can still test the result; a wrapper around null would pass that
  // test and fail at its first call.
  if (!runner) return nullptr;
  return std::make_shared<Runner>(std::move(runner));
}

core::Result<cases::bench::BenchSequence> DecodeConfig(const std::string& text) {
  cases::bench::BenchSequence seq;
  // Both the parser and the as<int>() conversion throw, so the whole walk sits in the try block.
  // Entries gathered before a failure are dropped with it.
  try {
    YAML::Node doc = YAML::Load(text);
    // An empty document, like an absent or null "benches" below, is a valid configuration with no
    // entries; a wrong shape is an error.
    if (!doc || doc.IsNull()) return seq;
    if (!doc.IsMap()) return core::Fail(core::New("the document is no mapping"));
    const YAML::Node benches = doc["benches"];
    if (!benches || benches.IsNull()) return seq;
    if (!benches.IsSequence()) return core::Fail(core::New("\"benches\" is no sequence"));
    for (const auto& entry : benches) {
      if (!entry.IsMap()) return core::Fail(core::New("a benchmark entry is no mapping"));
      cases::bench::Bench b;
      b.SchemaType = Text(entry, "schema_type");
      b.SchemaFile = Text(entry, "schema_file");
      b.InitFlags = Text(entry, "init_flags");
      b.RunFlags = Text(entry, "run_flags");
      // Stricter than the text fields: absent or null keeps the default of Bench, but a value such
      // as "many" throws and fails the whole file.
      if (const YAML::Node p = entry["partitions"]; p && !p.IsNull()) b.Partitions = p.as<int>();
      seq.Benches.push_back(std::move(b));
    }
  } catch (const YAML::Exception& e) {
    return core::Fail(core::New(e.what()));
  }
  return seq;
}

core::Result<cases::bench::BenchSequence> Config::Init(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read before anything else can overwrite it.
    auto cause = core::New(std::strerror(errno));
    return core::Fail(core::Errorw(cause, "open file {}: {}", path, cause));
  }
  std::ostringstream s;
  s << in.rdbuf();
  auto seq = DecodeConfig(s.str());
  if (!seq) return core::Fail(core::Errorw(seq.error(), "decode file {}: {}", path, seq.error()));
  // Assigned only after a successful decode, so a failed Init keeps the earlier entries. The
  // caller gets its own copy.
  Benches = seq->Benches;
  return seq;
}

core::Error ValidateRunFlags(const std::string& protocol, int progress, int rate) {
  // The comparison is case-sensitive, so "PREPARED" is refused. Zero passes both number checks
  // below, and the first failed check decides the message.
  if (protocol != "simple" && protocol != "extended" && protocol != "prepared") {
    return core::New("invalid value of --protocol|-M option (use one of the values: simple, extended, prepared)");
  }
  if (progress < 0) return core::New("invalid value of --progress|-P option");
  if (rate < 0) return core::New("invalid value of --rate|-R option");
  return {};
}

CommandCleanup::CommandCleanup(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("cleanup", "Cleanup schema database after benchmarks")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] =
      "Cleanup schema database after benchmarks. Drop tpc-b tables.";
  srcCommand_->allow_extras();
  // The handler captures this, so the object must outlive any run of its command. cfg_ is a
  // pointer too, and what it points to is read when the command runs, not here.
  srcCommand_->Run([this](const core::Context& ctx) {
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
    // The work finishes and its error reaches the span before end is destroyed, as locals go only
    // after the return value is built.
    return span->SetError(
        ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
          auto cleanup = cases::bench::NewCleanup(cases::bench::FromClusterStore(s));
          if (!cleanup) return cleanup.error();
          (*cleanup)->WithLogger(log_);
          if (auto err = (*cleanup)->Exec(c)) return err;
          log_->Info("benchmarks schema successfully cleaned up");
          return core::Error();
        }));
  });
}

CommandBench::CommandBench(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("bench", "Run benchmarks via pgbench")) {
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] =
      "Allows to init, run, cleanup and generate benchmarks for performance measurement";
  // Kept as members because the parent command receives only their Command(), while handlers such
  // as the one of cleanup point back into the object itself.
  init_ = NewCommandInit(settings);
  run_ = NewCommandRun(settings);
  cleanup_ = std::make_shared<CommandCleanup>(settings);
  generate_ = NewCommandGenerate(settings);
  srcCommand_->add_subcommand(init_->Command());
  srcCommand_->add_subcommand(run_->Command());
  srcCommand_->add_subcommand(cleanup_->Command());
  srcCommand_->add_subcommand(generate_->Command());
}

std::shared_ptr<CommandBench> NewCommandBench(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandBench>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::bench
