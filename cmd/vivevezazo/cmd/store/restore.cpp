/*
 * Restores a cluster from a dump file. The callback leads to exec, which reads the whole file into
 * memory and then, inside ClusterWork, builds a restore case from those bytes and runs it with the
 * user's confirmation flag.
 */
#include "cmd/vivevezazo/cmd/store/restore.h"

#include <fstream>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "cmd/cluster_work.h"
#include "internal/cases/store/restore/restore.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::store {

CommandStoreRestore::CommandStoreRestore(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("restore", "Restore etcd cluster from dump")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  srcCommand_->add_flag("-y,--yes", yes, "approve operation");
  srcCommand_->add_option("-f,--file", file, "etcd dump file name");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandStoreRestore::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"filename", file}, {"command", ::vvz::cmd::CommandPath(srcCommand_.get())}});
  // The file is read before ClusterWork is called, so a wrong file name fails without any work on
  // the store. Binary mode keeps the bytes unchanged.
  std::ifstream in(file, std::ios::binary);
  std::stringstream data;
  if (in) data << in.rdbuf();
  if (!in || in.bad()) {
    auto err = core::Errorf("open dump file {:?} error: {}", file, std::strerror(errno));
    return span->SetError(err);
  }
  const std::string bytes = data.str();
  // bytes is captured by reference and must outlive the callback, so it is a local of exec and not
  // of the lambda.
  return span->SetError(::vvz::cmd::ClusterWork(
      sctx, cfg_, log_, [this, &bytes](const core::Context& c, const cluster::ClusterStorePtr& s) -> core::Error {
        namespace restore = cases::store::restore;
        auto rc = restore::NewCase(restore::ClusterOf(s), bytes);
        if (!rc) return rc.error();
        return (*rc)->WithLogger(log_).WithConfirmation(yes).Exec(c);
      }));
}

std::shared_ptr<CommandStoreRestore> NewCommandStoreRestore(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandStoreRestore>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::store
