/*
 * Writes the cluster's store entries to standard output or to a file. The Run callback opens a
 * span and has ClusterWork call clusterWork, where a dump case produces the text. The file option
 * decides the stream before the case is built, and only the file route has a second step, the
 * write to disk.
 */
#include "cmd/vivevezazo/cmd/store/dump.h"

#include <iostream>
#include <sstream>

#include "cmd/cluster_work.h"
#include "internal/adapter/os/atomic_write.h"
#include "internal/cases/store/dump/dump.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::store {

CommandStoreDump::CommandStoreDump(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("dump", "Dump current specifications from store")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  // The option is bound to the member itself, so clusterWork sees the parsed value, or "-" when
  // the flag is absent.
  srcCommand_
      ->add_option("-f,--file", file,
                   "name of the file to dump specifications to. Use '-' instead of filename for output to stdout")
      ->capture_default_str();
  srcCommand_->Run([this](const core::Context& ctx) {
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    span->AddAttrs({{"command", ::vvz::cmd::CommandPath(srcCommand_.get())}});
    return span->SetError(::vvz::cmd::ClusterWork(
        sctx, cfg_, log_,
        [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return clusterWork(c, s, std::cout); }));
  });
}

core::Error CommandStoreDump::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                          std::ostream& out) const {
  namespace dump = cases::store::dump;
  // The document is made whole first and then written at once: the file
  // holds passwords, so it is private, and it is never left half written.
  std::ostringstream text;
  // With "-" the case writes straight to out and text stays empty; with a name such as "dump.json"
  // it fills text, and out is left alone.
  auto c = dump::NewCase(dump::StoreOf(store), dump::ClusterOf(store), file == "-" ? &out : &text);
  if (!c) return core::Errorw(c.error(), "error getting keys from store: {}", c.error());
  if (auto err = (*c)->WithLogger(log_).Exec(ctx)) return core::Errorw(err, "error getting keys from store: {}", err);
  // The case has already written to out, so there is nothing left to do.
  if (file == "-") return {};
  auto osm = adapter::os::NewManager();
  if (auto err = adapter::os::WriteFileAtomic(*osm, file, 0600, text.str())) return err;
  log_->Infow("Successfully dumped current store info to file", "file", file);
  return {};
}

std::shared_ptr<CommandStoreDump> NewCommandStoreDump(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandStoreDump>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::store
