// The daemon restart over daemons that answer from a script: a daemon
// counts as back only with a new boot UUID.

#include <gtest/gtest.h>

#include <mutex>

#include "internal/cases/daemon/restart/restart.h"

namespace vvz::cases::daemon::restart {
namespace {

class Daemons final : public RezaradiClient {
 public:
  DaemonInfo GetStatus(const core::Context&, std::string_view node, std::string_view) override {
    std::lock_guard lock(mu);
    DaemonInfo info;
    auto& n = state[std::string(node)];
    info.Status = n.status;
    info.BootUUID = n.boot;
    ++n.polls;
    return info;
  }
  core::Error Restart(const core::Context&, std::string_view node, bool all) override {
    std::lock_guard lock(mu);
    auto& n = state[std::string(node)];
    requests.emplace_back(std::string(node) + (all ? ":all" : ""));
    if (n.refuse) return core::New("invalid http status code");
    // The new process answers at once.
    n.status = "OK";
    n.boot = n.boot + "-new";
    return {};
  }
  struct Node {
    std::string status = "OK";
    std::string boot = "b";
    bool refuse = false;
    int polls = 0;
  };
  std::mutex mu;
  std::map<std::string, Node> state;
  std::vector<std::string> requests;
};

TEST(DaemonRestartTest, RefusesBadArguments) {
  auto d = std::make_shared<Daemons>();
  EXPECT_EQ(NewCase(nullptr, "", {}).error().Text(), "invalid client");
  EXPECT_EQ(NewCase(d, "", {}).error().Text(), "invalid cluster name");
  EXPECT_EQ(NewCase(d, "c", {}).error().Text(), "no nodes");
}

TEST(DaemonRestartTest, RestartsEachAndWaitsForTheNewProcesses) {
  auto d = std::make_shared<Daemons>();
  // The second daemon did not answer before: any "OK" afterwards counts.
  d->state["b"] = {.status = "UNAVAILABLE", .boot = "", .refuse = false, .polls = 0};
  auto c = NewCase(d, "c", {"a", "b"});
  ASSERT_TRUE(c);
  (*c)->WithRestartAll(true);
  ASSERT_FALSE((*c)->Exec(core::Context::Background()));
  EXPECT_EQ(d->requests, (std::vector<std::string>{"a:all", "b:all"}));
  // One status read before the request, one poll after.
  EXPECT_EQ(d->state["a"].polls, 2);
  EXPECT_EQ(d->state["b"].polls, 2);
}

TEST(DaemonRestartTest, ARefusedRequestEndsTheRunAndLaterNodesGetNone) {
  auto d = std::make_shared<Daemons>();
  d->state["b"].refuse = true;
  auto c = NewCase(d, "c", {"a", "b", "c"});
  ASSERT_TRUE(c);
  auto err = (*c)->Exec(core::Context::Background());
  EXPECT_EQ(err.Text(), "send restart command to b error: invalid http status code");
  EXPECT_EQ(d->requests, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d->state["c"].polls, 0);
}

TEST(DaemonRestartTest, ADaemonThatNeverComesBackWaitsUntilTheContextEnds) {
  // The same boot UUID after the request: the old process still answers.
  class Stuck final : public RezaradiClient {
   public:
    DaemonInfo GetStatus(const core::Context&, std::string_view, std::string_view) override {
      DaemonInfo i;
      i.Status = "OK";
      i.BootUUID = "same";
      return i;
    }
    core::Error Restart(const core::Context&, std::string_view, bool) override { return {}; }
  };
  auto stuck = NewCase(std::make_shared<Stuck>(), "c", {"a"});
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(4));
  auto err = (*stuck)->Exec(ctx);
  cancel();
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
}

}  // namespace
}  // namespace vvz::cases::daemon::restart
