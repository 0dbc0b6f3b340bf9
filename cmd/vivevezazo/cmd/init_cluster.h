/*
 * Wires the init case to its collaborators and runs it. InitCluster builds the parameter
 * validator, the revision history, the topology builder and the daemon client, wraps them in the
 * small adapters of namespace initcluster and hands them to the case, which sees just its own
 * interfaces. The adapters forward their calls and return the results unchanged; SettingsFirst
 * alone keeps state of its own, the cluster data last given to it.
 */
#pragma once
// The cluster written anew from a specification with the init case and its
// collaborators: what "init" runs, and the re-initialisation before a
// restore from backups.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
#include "internal/cluster/store.h"
#include "internal/exec/command.h"
#include "internal/pg/broadcast/builder.h"
#include "internal/pg/params/loader.h"
#include "internal/pg/params/validator.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd {

namespace initcluster {

namespace init = cases::clusterinit;
namespace topology = cases::inittopology;

// Lets the case check PostgreSQL parameters without depending on the concrete validator; the
// verdict is passed back as it is.
class ParamsCheck final : public init::Validator {
 public:
  explicit ParamsCheck(std::shared_ptr<pg::params::Validator> v) : v_(std::move(v)) {}
  core::Error ValidatePgParameters(const core::Context& ctx,
                                   const std::map<std::string, std::string>& params) override {
    return v_->ValidatePgParameters(ctx, params);
  }

 private:
  std::shared_ptr<pg::params::Validator> v_;
};

// Gives the case a way to record a specification under an operation name. Limit, host name and
// user are not part of the call: InitCluster has set them on the wrapped case beforehand.
class Revisions final : public init::Versioner {
 public:
  explicit Revisions(std::shared_ptr<cases::config::revisions::Case> c) : c_(std::move(c)) {}
  core::Error PutSpecRevision(const core::Context& ctx, std::string_view operation,
                              const entities::cluster::FullSpec& spec) override {
    return c_->PutSpecRevision(ctx, operation, spec);
  }

 private:
  std::shared_ptr<cases::config::revisions::Case> c_;
};

// Bridges the case to the topology builder, whose ownership it shares.
class Topology final : public init::TopologyInitializer {
 public:
  explicit Topology(std::shared_ptr<topology::Builder> b) : b_(std::move(b)) {}
  core::Error InitTopology(const core::Context& ctx, const entities::cluster::Topology& t) override {
    return b_->InitTopology(ctx, t);
  }

 private:
  std::shared_ptr<topology::Builder> b_;
};

// The daemons' settings of the document given last, else of the stored one.
class SettingsFirst final : public adapter::rezaradi::ConfigGetter {
 public:
  explicit SettingsFirst(adapter::rezaradi::ConfigGetterPtr stored) : stored_(std::move(stored)) {}
  core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context& ctx) override {
    // The lock also covers the read from the store, so a concurrent Use waits until that read is
    // done. Callers receive a copy of given_, which a later Use cannot change under them.
    std::lock_guard lock(mu_);
    if (given_) return *given_;
    return stored_->GetClusterData(ctx);
  }
  // From the first call on, the store is no longer asked; each further call replaces the data, and
  // there is no way back to the stored settings.
  void Use(const entities::cluster::ClusterData& data) {
    std::lock_guard lock(mu_);
    given_ = data;
  }

 private:
  adapter::rezaradi::ConfigGetterPtr stored_;
  std::mutex mu_;
  std::optional<entities::cluster::ClusterData> given_;
};

// A daemon client whose settings can be supplied before the store holds them. During an init the
// store may have no cluster data, or that of the cluster being replaced, so the case can pass the
// new document through UseClusterData and GetStatus then works with it.
class Daemons final : public init::RezaradiClient {
 public:
  Daemons(logger::LoggerPtr log, const cluster::ClusterStorePtr& store)
      : settings_(std::make_shared<SettingsFirst>(adapter::reseterrors::ConfigView(store))),
        c_(adapter::rezaradi::New(std::move(log), settings_)) {}
  void UseClusterData(const entities::cluster::ClusterData& data) override { settings_->Use(data); }
  entities::cluster::DaemonInfo GetStatus(const core::Context& ctx, std::string_view host,
                                          std::string_view cluster) override {
    return c_.GetStatus(ctx, host, cluster);
  }

 private:
  // Must stay declared before c_: members are initialised in declaration order, and c_ is
  // constructed from settings_.
  std::shared_ptr<SettingsFirst> settings_;
  adapter::rezaradi::Client c_;
};

// Makes a new factory on each call, so the parameter loader and the topology builder do not share
// one. It is inline because the header may be included by several source files.
inline exec::CommandFactoryPtr ToolFactory() {
  auto f = exec::NewFactory();
  f->WithUser("postgres").WithPort(22).WithTimeout(std::chrono::seconds(5));
  return f;
}

}  // namespace initcluster

// The init case over the specification text; the revision history keeps
// historyLimit revisions (at least 5).
inline core::Error InitCluster(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                               const logger::LoggerPtr& log,
                               const std::shared_ptr<const entities::cluster::ParamProvider>& provider,
                               const std::string& spec, int historyLimit) {
  using namespace initcluster;  // NOLINT: the adapters above
  // The using directive above is local to the function, which keeps the short aliases init and
  // topology out of the files that include this header.
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto loader = pg::params::New(ToolFactory(), adapter::os::NewManager());
  auto validator = pg::params::NewService(loader);
  validator->WithLogger(log);
  // Host and account are looked up before the case exists, so a failure here returns without
  // having started the initialisation. Both values end up in the recorded revisions.
  auto host = adapter::os::NewManager()->Hostname();
  if (!host) return span->SetError(host.error());
  auto account = adapter::os::CurrentAccount();
  if (!account) return span->SetError(account.error());
  // A limit below 5 is raised and not rejected: 3 becomes 5, while 20 stays 20.
  auto revisions = cases::config::revisions::NewCase(std::make_shared<cases::config::revisions::StoreView>(store));
  if (!revisions) return span->SetError(revisions.error());
  (*revisions)
      ->WithLogger(log)
      .WithHistoryLimit(historyLimit < 5 ? 5 : historyLimit)
      .WithHostname(*host)
      .WithUser(account->Name);
  // This client belongs to the topology builder and takes its settings from the store view alone.
  // Data given to Daemons through UseClusterData does not reach it.
  auto client = std::make_shared<adapter::rezaradi::Client>(
      adapter::rezaradi::New(log, adapter::reseterrors::ConfigView(store)));
  auto builder = std::make_shared<topology::Builder>(
      topology::NewClusterView(store), pg::broadcast::NewBuilderFactory(), topology::NewRezaradiView(client),
      topology::NewResolver(), log, ToolFactory(), provider);
  // The specification enters the case as raw text, so decoding errors come out of Exec like other
  // failures and are recorded on the span.
  init::Case c(init::NewClusterView(store), std::make_shared<ParamsCheck>(validator),
               std::make_shared<Revisions>(*revisions), std::make_shared<Topology>(builder), spec,
               std::make_shared<Daemons>(log, store), provider);
  c.WithLogger(log);
  return span->SetError(c.Exec(sctx));
}


}  // namespace vvz::cmd::vivevezazo::cmd
