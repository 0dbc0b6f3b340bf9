/*
 * Implements the generate subcommand: it reads benchmark entries from a YAML file, lets the
 * generate case turn them into a script for the cluster at hand, and delivers the result. Option
 * values land in the command object's own fields, which exec reads later. Without an output file
 * the case writes to its default writer; otherwise the script is collected in memory first and
 * then written to the file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/bench/bench.h"
#include "internal/cases/bench/cluster_store.h"
#include "internal/core/errno_text.h"
#include "internal/docgen/docgen.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::bench {
namespace {

constexpr const char* kLong =
    "Gets benchmark configuration from file and generates script. Configuration file should be in yaml format.\n"
    "Example:\n"
    "benches:\n"
    "\t- schema_type: single\n"
    "\t  schema_file: schema.psql\n"
    "\t  init_flags: \"-s 1000\"\n"
    "\t  run_flags: \"-P 5 -c 10 -j 2 -T 60\"\n"
    "\t- schema_type: korvane\n"
    "\t  partitions: 50\n"
    "\t- schema_type: simple\n"
    "\t- schema_type: custom\n"
    "\t  schema_file: \"schema.psql\"";

// The output file, closed when it goes.
class FileOut final : public exec::Writer {
 public:
  // Takes over fd, which w_ writes through as well. A copy would close the descriptor twice, so
  // keep one object for each open file.
  explicit FileOut(int fd) : fd_(fd), w_(fd) {}
  ~FileOut() override { ::close(fd_); }
  core::Error Write(std::string_view data) override { return w_.Write(data); }

 private:
  int fd_;
  exec::FdWriter w_;
};

}  // namespace

CommandGenerate::CommandGenerate(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("generate", "Generates benchmark script")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] = kLong;
  auto* c = srcCommand_.get();
  // The option is bound to the field by reference: parsing fills configFile and file after
  // construction, so the object must stay at its address.
  c->add_option("-c,--config", configFile, "configuration file path");
  c->add_option("-o,--output-file", file, "output file. Default output - stdout");
  docgen::SetFlagValueName(c, "config", "path");
  docgen::SetFlagValueName(c, "output-file", "path");
  c->allow_extras();
  c->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandGenerate::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  return span->SetError(
      ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
        Config config;
        // Runs inside the ClusterWork callback, so the configuration file is read only once that
        // has called back with a store.
        auto entries = config.Init(configFile);
        if (!entries) return entries.error();
        auto gen = cases::bench::NewGenerate(cases::bench::FromClusterStore(s), std::move(*entries));
        if (!gen) return gen.error();
        (*gen)->WithLogger(log_);
        if (file.empty()) return (*gen)->Exec(c);
        // The script is written whole or not at all.
        exec::BufferWriter script;
        (*gen)->WithWriter(&script);
        // Generation comes before the open because O_TRUNC empties an existing file: if Exec
        // fails, an earlier script at that path is left untouched.
        if (auto err = (*gen)->Exec(c)) return err;
        // The umask narrows the mode, for example 022 gives 0644. No execute bit is set, so the
        // script is run through bash.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
          auto cause = core::New(core::ErrnoText(errno));
          return core::Errorw(cause, "open {}: {}", file, cause);
        }
        FileOut out(fd);
        return out.Write(script.String());
      }));
}

std::shared_ptr<CommandGenerate> NewCommandGenerate(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandGenerate>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::bench
