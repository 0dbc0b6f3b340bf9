// "config update ip": hosts of the layout under new addresses.

#include <fmt/format.h>

#include "cmd/vivevezazo/cmd/config/commands.h"
#include "cmd/vivevezazo/cmd/config/support.h"
#include "cmd/vivevezazo/cmd/nodes/views.h"
#include "internal/cases/config/ip/ip.h"
#include "internal/cases/node/start/start.h"
#include "internal/cases/node/stop/stop.h"
#include "internal/cases/update/fdw/fdw.h"
#include "internal/cases/update/update.h"
#include "internal/core/format.h"
#include "internal/docgen/docgen.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::config {

namespace {

constexpr const char* kExample = R"md(Move the hosts 172.21.0.4 and 172.21.0.5 to new addresses:

```
$ vivevezazo config update ip --update 172.21.0.4=172.18.0.3,172.21.0.5=172.18.0.4 --yes
```
)md";

// Narrows the cluster store to the interface the ip case asks for. Calls are forwarded unchanged,
// so a method added to that interface needs one more forward here.
class StoreView final : public cases::config::ip::ClusterStore {
 public:
  explicit StoreView(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  std::string GetClusterName() const override { return cs_->GetClusterName(); }
  core::Result<std::pair<cases::config::ip::TureenData, cases::config::ip::ClusterData>> GetTureenAndClusterData(
      const core::Context& ctx) override {
    return cs_->GetTureenAndClusterData(ctx);
  }
  core::Result<cases::config::ip::RepGroups> GetRepGroups(const core::Context& ctx) override {
    return cs_->GetRepGroups(ctx);
  }
  core::Error PutTureenData(const core::Context& ctx, const cases::config::ip::TureenData& layout) override {
    return cs_->PutTureenData(ctx, layout);
  }
  core::Error WaitRepGroupGoingOnline(const core::Context& ctx, const cases::config::ip::ClusterData& data,
                                      const cases::config::ip::RepGroup& group, std::string_view query) override {
    return cs_->WaitRepGroupGoingOnline(ctx, data, group, query);
  }

 private:
  cluster::ClusterStorePtr cs_;
};

// Any Exec as the case's executor.
template <class C>
class ExecutorOf final : public cases::config::ip::Executor {
 public:
  // C has to be a pointer-like handle, because Exec reaches the case through ->. It is kept by
  // value, so a shared pointer passed in keeps its case alive as long as the executor.
  explicit ExecutorOf(C c) : c_(std::move(c)) {}
  core::Error Exec(const core::Context& ctx) override { return c_->Exec(ctx); }

 private:
  C c_;
};
template <class C>
cases::config::ip::ExecutorPtr executorOf(C c) {
  return std::make_shared<ExecutorOf<C>>(std::move(c));
}

// Walks the text from comma to comma and maps each old address to its new one. Empty text gives an
// empty map and no error; when a key is repeated, the last pair replaces the earlier one.
core::Result<cases::config::ip::Update> parseUpdate(const std::string& text) {
  cases::config::ip::Update update;
  std::size_t start = 0;
  while (start < text.size()) {
    // For a=b,c=d the first round finds the comma at 3, cuts a=b and moves start to 4. The second
    // finds none, takes the size 7 as the end, cuts c=d and sets start to 8, which ends the loop.
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string pair = text.substr(start, comma - start);
    start = comma + 1;
    // Lets a trailing or doubled comma pass without an error.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (eq == std::string::npos) {
      return core::Fail(core::Errorf("invalid argument {} for \"-u, --update\" flag: {} must be formatted as key=value",
                                     core::Quote(text), pair));
    }
    // The cut is at the first equals sign; a later one stays part of the value.
    update[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return update;
}

class CommandIP final : public ConfigCommand {
 public:
  explicit CommandIP(::vvz::cmd::CommonSettings* settings) : ConfigCommand(settings, "ip", "update ip options") {
    srcCommand_->add_flag("-y,--yes", yes_, "approve operation");
    srcCommand_->add_option("-u,--update", update_,
                            "update ips in format 172.21.0.4=172.18.0.3,172.21.0.5=172.18.0.4");
    docgen::AddCommandExample(srcCommand_.get(), "Moving hosts to new addresses", kExample);
    srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
  }

 private:
  // Parses, asks, and only then enters InFrame, so a malformed --update or a refusal ends the
  // command before it gets a store.
  core::Error exec(const core::Context& ctx) {
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
    auto update = parseUpdate(update_);
    if (!update) return span->SetError(update.error());
    // Filled in one loop, so the three lists line up: the same index in pairs, olds and news means
    // the same host.
    std::vector<std::string> pairs, olds, news;
    for (const auto& [from, to] : *update) {
      pairs.push_back(fmt::format("{} : {}", from, to));
      olds.push_back(from);
      news.push_back(to);
    }
    auto ok = Confirmed(yes_, fmt::format("Change current ips {}. Continue update?", fmt::join(pairs, ",")), log_);
    if (!ok) return span->SetError(ok.error());
    // A refusal counts as success here; Confirmed has already logged the cancellation.
    if (!*ok) return {};
    // The lambda takes update, olds and news by reference, so it must finish before exec returns.
    return span->SetError(InFrame(sctx, [&](const core::Context& c, const cluster::ClusterStorePtr& s) -> core::Error {
      auto marks = std::make_shared<nodes::MarksStore>(s);
      auto stopper = cases::node::stop::NewCase(marks, nodes::NewDaemonClient(s, log_), olds);
      if (!stopper) return stopper.error();
      (*stopper)->WithLogger(log_);
      auto starter = cases::node::start::NewCase(marks, nodes::NewDaemonClient(s, log_), news);
      if (!starter) return starter.error();
      (*starter)->WithLogger(log_);
      auto fdwCase = std::make_shared<cases::update::fdw::Case>(cases::update::NewClusterView(s), paramStore_);
      fdwCase->WithLogger(log_);
      // Takes the three executors in the order stop, start, fdw. They share one type after
      // executorOf, so the compiler would not notice a swap.
      auto ipCase = cases::config::ip::NewCase(std::make_shared<StoreView>(s), executorOf(*stopper),
                                               executorOf(*starter), executorOf(fdwCase), *update);
      if (!ipCase) return ipCase.error();
      (*ipCase)->WithLogger(log_);
      return (*ipCase)->Exec(c);
    }));
  }

  bool yes_ = false;
  std::string update_;
};

}  // namespace

std::shared_ptr<::vvz::cmd::CommandObject> NewCommandIP(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandIP>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::config
