// The log-settings case: the level and format are checked before any
// daemon is asked; the parameters travel with both keys; the node list
// picks the layout hosts.

#include "internal/cases/daemon/set/set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace vvz::cases::daemon::set {
namespace {

using namespace std::chrono_literals;

class Layout final : public rpc::ClusterStore {
 public:
  core::Result<rpc::TureenData> GetTureenData(const core::Context&) override {
    rpc::TureenData d;
    for (auto h : {"h2", "h1"}) d.Layout[h] = {};
    return d;
  }
};

class Daemons final : public rpc::Client {
 public:
  core::Result<std::string> MethodCall(const core::Context&, std::string_view node, std::string_view method,
                                       const json::ordered_json& params) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("{} {} {}", node, method, params.dump()));
    return std::string(node);
  }
  core::Result<rpc::DataRPC> MethodCallStatus(const core::Context&, std::string_view node,
                                              std::string_view) override {
    rpc::DataRPC r;
    r.IsSuccess = node != "h2" || !failH2;
    return r;
  }
  bool IsPending(const core::Error&) const override { return false; }
  bool IsQueueFull(const core::Error&) const override { return false; }
  std::mutex mu;
  std::vector<std::string> calls;
  bool failH2 = false;
};

TEST(DaemonSetTest, ChecksTheSettingsAndAsksTheChosenHosts) {
  struct Case {
    std::string name;
    Params params;
    std::vector<std::string> nodes;
    bool failH2;
    std::string err;  // empty: success
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"a level outside the list", {"verbose", ""}, {}, false, R"(invalid log level: "verbose")", {}},
      {"a format outside the list", {"", "xml"}, {}, false, R"(invalid log format: "xml")", {}},
      {"only the format, to one host",
       {"", "json"},
       {"h1"},
       false,
       "",
       {R"(h1 set.log.params {"LogLevel":"","LogFormat":"json"})"}},
      {"every layout host, sorted",
       {"warn", ""},
       {},
       false,
       "",
       {R"(h1 set.log.params {"LogLevel":"warn","LogFormat":""})",
        R"(h2 set.log.params {"LogLevel":"warn","LogFormat":""})"}},
      {"an item with a port is no layout host", {"info", ""}, {"h1:8080"}, false, "", {}},
      {"a host that fails",
       {"error", "text"},
       {"h2"},
       true,
       "failed to set log params: remote call failed",
       {R"(h2 set.log.params {"LogLevel":"error","LogFormat":"text"})"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto daemons = std::make_shared<Daemons>();
    daemons->failH2 = tc.failH2;
    auto c = NewCase(std::make_shared<Layout>(), daemons, "set.log.params", tc.params, tc.nodes);
    c->WithPollInterval(10ms);
    auto err = c->Exec(core::Context::Background());
    EXPECT_EQ(err ? err.Text() : "", tc.err);
    std::sort(daemons->calls.begin(), daemons->calls.end());
    EXPECT_EQ(daemons->calls, tc.calls);
  }
  auto missing = NewCase(nullptr, std::make_shared<Daemons>(), "set.log.params", {"info", ""}, {});
  EXPECT_EQ(missing->Exec(core::Context::Background()).Text(), "failed to create rpc client: invalid cluster store");
}

}  // namespace
}  // namespace vvz::cases::daemon::set
