/*
 * Turns the command's flags into one remote call that the daemons of the cluster's nodes carry
 * out. The constructor binds the flags to public fields, and exec checks them with validate, then
 * has ClusterWork supply the cluster store and sends the fields as JSON parameters. A refused flag
 * combination therefore ends the command before the store is used.
 */
#include "cmd/vivevezazo/cmd/intcheck.h"

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/daemon/client.h"
#include "internal/cases/rpc/views.h"
#include "internal/json/json.h"
#include "internal/tracing/span.h"
#include "pkg/dto/rezaradi/rezaradi.h"

namespace vvz::cmd::vivevezazo::cmd {

// The settings pointer is not owned and is read again in exec, so the settings must outlive this
// object.
CommandIntCheck::CommandIntCheck(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("intcheck", "Run pg_fixity_audit on each node")), settings_(settings) {
  srcCommand_->add_flag("-s,--system", system,
                        "Validate checksums for read-only files. Checksums for read-only files control both file "
                        "contents and file attributes.");
  srcCommand_->add_flag("-u,--user", user,
                        "Validate checksums for additional files. Checksums for additional files control both file "
                        "contents and file attributes.");
  srcCommand_->add_flag("-c,--catalog", catalog,
                        "Validate checksums for system catalog tables. The database server must be started and "
                        "accept connections.");
  srcCommand_->add_flag("-o,--output", output, "Recalculate checksums and write it into a file.");
  srcCommand_->add_option("-n,--node", node, "Execute the command only on this node");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

std::shared_ptr<CommandIntCheck> NewCommandIntCheck(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandIntCheck>(settings);
}

// -s passes together with -u or -c, but not with -o. Without -s, at least one of -u and -c is
// needed: "-u -o" passes, while "-o" alone is refused because it names no objects to recalculate.
core::Error CommandIntCheck::validate() const {
  if (system) {
    if (output) return core::New("you cannot use the -o option together with the -s option");
    return {};
  }
  if (!user && !catalog) {
    return core::New(
        "you must specify at least one of the options that define the type of the controlled objects: -s, -u, or -c "
        "for read-only files");
  }
  return {};
}

core::Error CommandIntCheck::exec(const core::Context& ctx) {
  // The guard ends the span on every return path, the refused flags included.
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  if (auto err = validate()) return span->SetError(err);
  auto log = settings_->Logger;
  auto err = ::vvz::cmd::ClusterWork(
      sctx, settings_->Config, log, [&](const core::Context& c, const cluster::ClusterStorePtr& s) {
        auto [wctx, wspan] = tracing::Start(c);
        tracing::SpanEnd wend(wspan);
        const IntCheckParams params{.IsSystem = system, .IsUser = user, .IsCatalog = catalog, .IsWrite = output};
        auto client = daemon::NewClient(s, log);
        auto call = cases::rpc::NewCase(cases::rpc::StoreView(s), cases::rpc::ClientView(client),
                                        std::string(dto::rezaradi::kMethodFixityAudit), json::ToJSON(params));
        if (!call) return wspan->SetError(call.error());
        (*call)->WithLogger(log);
        // With no -n the host list is left unset; "-n h1" narrows the call to that one host.
        if (!node.empty()) (*call)->WithHosts({node});
        return wspan->SetError((*call)->Exec(wctx));
      });
  return span->SetError(err);
}

}  // namespace vvz::cmd::vivevezazo::cmd
