/*
 * Shows the cluster's metadata lock. The Run callback checks the format and has ClusterWork call
 * clusterWork, which chooses a printer for that format and gives it to a locks case together with
 * a view of the store. The case finds the lock information and the printer only renders it, so a
 * new format needs a new printer and a wider check in the callback.
 */
#include "cmd/vivevezazo/cmd/store/lock.h"

#include <iostream>

#include "cmd/cluster_work.h"
#include "internal/cases/locks/locks.h"
#include "internal/docgen/docgen.h"
#include "internal/json/json.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::store {

CommandGetLock::CommandGetLock(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("lock", "Show cluster meta lock")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] =
      "Show distributed meta lock information. Contains cluster id, command that acquired lock, host name and lock "
      "time.";
  srcCommand_->add_option("-f,--format", format, "output format - text (\"text\") or json (\"json\")")
      ->capture_default_str();
  docgen::SetFlagValueName(srcCommand_.get(), "format", "text|json");
  srcCommand_->Run([this](const core::Context& ctx) {
    // Checked before the span is opened and the store work begins. clusterWork relies on it, since
    // it treats any format other than "json" as text.
    if (format != "text" && format != "json") log_->Fatal(fmt::format("{} output format is not supported", format));
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    span->AddAttrs({{"command", ::vvz::cmd::CommandPath(srcCommand_.get())}});
    return span->SetError(::vvz::cmd::ClusterWork(
        sctx, cfg_, log_,
        [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return clusterWork(c, s, std::cout); }));
  });
}

core::Error CommandGetLock::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                        std::ostream& out) const {
  // Both printers hold out by reference, which is sound because the case is run before this method
  // returns.
  cases::locks::Printer printer;
  if (format == "json") {
    // The second argument is ignored in both formats. An encoding error is returned before
    // anything is written to out.
    printer = [&out](const entities::store::MetaLockInfo& info, bool) -> core::Error {
      auto text = json::TryEncodeIndent(info, "  ");
      if (!text) return text.error();
      out << *text << "\n";
      out.flush();
      return {};
    };
  } else {
    printer = [&out](const entities::store::MetaLockInfo& info, bool) -> core::Error {
      // The double line end leaves a blank line after each record, which keeps several records
      // apart.
      out << "Cluster:   " << info.Cluster << "\n"
          << "Command:   " << info.Command << "\n"
          << "Host:      " << info.Host << "\n"
          << "Time:      " << info.LockTime.RFC3339() << "\n\n";
      out.flush();
      return {};
    };
  }
  auto c = cases::locks::NewCase(log_, cases::locks::StoreView(store->GetStore(), store->GetClusterName()), printer);
  if (!c) return c.error();
  return (*c)->Exec(ctx);
}

std::shared_ptr<CommandGetLock> NewCommandGetLock(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandGetLock>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::store
