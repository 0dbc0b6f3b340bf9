#include "cmd/vivevezazo/cmd/init.h"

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

namespace init = cases::clusterinit;
namespace topology = cases::inittopology;

constexpr const char* kExample = R"md(Prepare the specification of the new cluster (its users, the per-shard
settings and the topology: which hosts lead and follow which shard) in a
file, then run the tool with the store endpoints and `init -f` on that file:

```
$ vivevezazo --store-endpoints http://node1:2379,http://node2:2379,http://node3:2379 --cluster-name c1 init -f local-cluster.json
```
)md";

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
    std::lock_guard lock(mu_);
    if (given_) return *given_;
    return stored_->GetClusterData(ctx);
  }
  void Use(const entities::cluster::ClusterData& data) {
    std::lock_guard lock(mu_);
    given_ = data;
  }

 private:
  adapter::rezaradi::ConfigGetterPtr stored_;
  std::mutex mu_;
  std::optional<entities::cluster::ClusterData> given_;
};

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
  std::shared_ptr<SettingsFirst> settings_;
  adapter::rezaradi::Client c_;
};

exec::CommandFactoryPtr ToolFactory() {
  auto f = exec::NewFactory();
  f->WithUser("postgres").WithPort(22).WithTimeout(std::chrono::seconds(5));
  return f;
}

}  // namespace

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
  if (!specFile_.empty() && args_.size() == 1) {
    return span->SetError(core::New(
        "cluster spec must be provided as direct argument or as file to read (--spec-file/-f option), but not both"));
  }
  if (!yes_) {
    auto answer = terminal::PromtYesNo(
        "During cluster initialization, all previous data will be lost. Do you want to continue?");
    if (!answer) {
      return span->SetError(core::Errorw(answer.error(), "no answer to the confirmation (give --yes to approve): {}",
                                         answer.error()));
    }
    if (!*answer) {
      log_->Info("operation canceled");
      return {};
    }
  }
  std::string spec = "{}";
  if (specFile_ == "-") {
    std::ostringstream in;
    in << std::cin.rdbuf();
    if (std::cin.bad()) {
      return span->SetError(core::Errorw(core::New("read error"), "failed to read from stdin: {}", "read error"));
    }
    spec = in.str();
  } else if (!specFile_.empty()) {
    std::ifstream f(specFile_, std::ios::binary);
    if (!f) {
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
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [this, &spec](const core::Context& c,
                                                                     const cluster::ClusterStorePtr& s) {
    return clusterWork(c, s, spec);
  });
  return span->SetError(err);
}

core::Error CommandInit::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                     const std::string& spec) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto loader = pg::params::New(ToolFactory(), adapter::os::NewManager());
  auto validator = pg::params::NewService(loader);
  validator->WithLogger(log_);
  auto host = adapter::os::NewManager()->Hostname();
  if (!host) return span->SetError(host.error());
  auto account = adapter::os::CurrentAccount();
  if (!account) return span->SetError(account.error());
  auto revisions = cases::config::revisions::NewCase(std::make_shared<cases::config::revisions::StoreView>(store));
  if (!revisions) return span->SetError(revisions.error());
  (*revisions)
      ->WithLogger(log_)
      .WithHistoryLimit(keepConfigRevisions_ < 5 ? 5 : keepConfigRevisions_)
      .WithHostname(*host)
      .WithUser(account->Name);
  auto client = std::make_shared<adapter::rezaradi::Client>(
      adapter::rezaradi::New(log_, adapter::reseterrors::ConfigView(store)));
  auto builder = std::make_shared<topology::Builder>(
      topology::NewClusterView(store), pg::broadcast::NewBuilderFactory(), topology::NewRezaradiView(client),
      topology::NewResolver(), log_, ToolFactory(), paramStore_);
  init::Case c(init::NewClusterView(store), std::make_shared<ParamsCheck>(validator),
               std::make_shared<Revisions>(*revisions), std::make_shared<Topology>(builder), spec,
               std::make_shared<Daemons>(log_, store), paramStore_);
  c.WithLogger(log_);
  return span->SetError(c.Exec(sctx));
}

std::shared_ptr<CommandInit> NewCommandInit(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandInit>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
