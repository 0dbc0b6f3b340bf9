/*
 * Takes the specification of a new cluster from a file, standard input or an argument and starts
 * the initialisation with it. exec refuses conflicting sources, asks for confirmation, reads the
 * text and only then enters ClusterWork, so a declined or unreadable request ends before the
 * cluster is touched. clusterWork passes the text on, undecoded, to InitCluster together with the
 * options and the parameter store.
 */
#include "cmd/vivevezazo/cmd/init.h"
#include "cmd/vivevezazo/cmd/init_cluster.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "cmd/cluster_work.h"
#include "internal/adapter/os/account.h"
#include "internal/adapter/os/manager.h"
#include "internal/adapter/reseterrors/views.h"
#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/cluster/init/cluster_store.h"
#include "internal/cases/cluster/init/init.h"
#include "internal/cases/cluster/topology/builder.h"
#include "internal/cases/cluster/topology/cluster_store.h"
#include "internal/cases/config/revisions/case.h"
#include "internal/cases/config/revisions/store_view.h"
#include "internal/core/errno_text.h"
#include "internal/docgen/docgen.h"
#include "internal/exec/command.h"
#include "internal/pg/broadcast/builder.h"
#include "internal/pg/params/loader.h"
#include "internal/pg/params/validator.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd {

namespace {

constexpr const char* kExample = R"md(Prepare the specification of the new cluster (its users, the per-shard
settings and the topology: which hosts lead and follow which shard) in a
file, then run the tool with the store endpoints and `init -f` on that file:

```
$ vivevezazo --store-endpoints http://node1:2379,http://node2:2379,http://node3:2379 --cluster-name c1 init -f local-cluster.json
```
)md";

}  // namespace

// Both -f and the positional argument are bound here, and exec decides between them. The empty
// group name hides the positional from the help. The callback holds a bare this, so the object
// must outlive the run of srcCommand_.
CommandInit::CommandInit(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config),
      log_(settings->Logger),
      srcCommand_(::vvz::cmd::NewCommand("init", "Initialize a new cluster")),
      paramStore_(settings->ParamStore) {
  srcCommand_->add_option("-f,--spec-file", specFile_, "file containing the new cluster spec");
  srcCommand_->add_option("--keep-config-revisions", keepConfigRevisions_,
                          "keep config revision history limit. Cannot be less than 5")
      ->default_val(20);
  srcCommand_->add_flag("-y,--yes", yes_, "approve operation");
  docgen::SetFlagValueName(srcCommand_.get(), "spec-file", "spec_file_name");
  docgen::SetFlagValueName(srcCommand_.get(), "keep-config-revisions", "keep-config-revisions");
  docgen::AddCommandExample(srcCommand_.get(), "Initializing the Cluster", kExample);
  // The specification may also be given as the one argument.
  srcCommand_->add_option("spec", args_)->group("");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandInit::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  // Two sources are refused before the question is asked, so the operator does not confirm a run
  // that cannot proceed.
  if (!specFile_.empty() && args_.size() == 1) {
    return span->SetError(core::New(
        "cluster spec must be provided as direct argument or as file to read (--spec-file/-f option), but not both"));
  }
  if (!yes_) {
    auto answer = terminal::PromtYesNo(
        "During cluster initialization, all previous data will be lost. Do you want to continue?");
    // A failed prompt, such as one whose input is already closed, is an error and not a "no".
    // Scripts therefore need --yes.
    if (!answer) {
      return span->SetError(core::Errorw(answer.error(), "no answer to the confirmation (give --yes to approve): {}",
                                         answer.error()));
    }
    // Declining is a normal outcome: the empty error makes the command end successfully, with the
    // cluster unchanged.
    if (!*answer) {
      log_->Info("operation canceled");
      return {};
    }
  }
  // With no source given, the empty JSON object goes on to the init case, which rejects it for its
  // missing ConfigVersion; no separate check is made here.
  std::string spec = "{}";
  // The name "-" selects standard input, so a file really called that has to be given as "./-".
  if (specFile_ == "-") {
    std::ostringstream in;
    in << std::cin.rdbuf();
    if (std::cin.bad()) {
      return span->SetError(core::Errorw(core::New("read error"), "failed to read from stdin: {}", "read error"));
    }
    // Empty input replaces the "{}" above with an empty string. It also sets failbit on the string
    // stream in, which is why the check looks at std::cin instead.
    spec = in.str();
  } else if (!specFile_.empty()) {
    // Binary mode passes the bytes on without any newline translation.
    std::ifstream f(specFile_, std::ios::binary);
    if (!f) {
      // errno is saved at once, because the formatting and allocation that follow may change it
      // before the message is built.
      const int e = errno;
      auto cause = core::New(fmt::format("open {}: {}", specFile_, core::ErrnoText(e)));
      return span->SetError(core::Errorw(cause, "failed to read file: {}", cause));
    }
    spec.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) {
      auto cause = core::New(fmt::format("read {}", specFile_));
      return span->SetError(core::Errorw(cause, "failed to read file: {}", cause));
    }
  } else if (args_.size() == 1) {
    spec = args_.front();
  }
  // The lambda refers to the local spec instead of copying it, so the work must be finished before
  // exec returns.
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [this, &spec](const core::Context& c,
                                                                     const cluster::ClusterStorePtr& s) {
    return clusterWork(c, s, spec);
  });
  return span->SetError(err);
}

// The limit goes on exactly as the operator typed it; InitCluster is the place that raises it to
// its minimum.
core::Error CommandInit::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                     const std::string& spec) {
  return InitCluster(ctx, store, log_, paramStore_, spec, keepConfigRevisions_);
}

std::shared_ptr<CommandInit> NewCommandInit(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandInit>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
