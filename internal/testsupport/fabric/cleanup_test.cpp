// Nothing of a fabric outlives it: not after Down, not after the test
// process is killed, not after a run whose owner died without cleaning.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testsupport/fabric/fabric.h"
#include "internal/testsupport/fabric/netns.h"
#include "internal/testsupport/fabric/spawn.h"
#include "internal/testsupport/fabric/test_util.h"

namespace vvz::testsupport::fabric {
namespace {

core::Context Ctx() { return core::Context::Background(); }

bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Polls until nothing of the fabric is left (or 20 s have passed) and
// returns what is left.
std::string LeftoversAfterWaiting(const std::string& name, const std::vector<pid_t>& pids) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string left;
  for (;;) {
    left = Leftovers(name);
    for (pid_t pid : pids)
      if (Alive(pid)) left += "process " + std::to_string(pid) + "\n";
    if (left.empty() || std::chrono::steady_clock::now() > deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The processes of every host and of the router.
std::vector<pid_t> AllProcesses(const Fabric& f) {
  std::vector<pid_t> all;
  for (int k = 1; k <= f.Hosts(); ++k) {
    auto pids = f.Processes(k);
    if (pids) all.insert(all.end(), pids->begin(), pids->end());
  }
  return all;
}

TEST(FabricCleanup, DownLeavesNoNamespaceLinkMountOrProcess) {
  auto fab = Fabric::Up(Ctx(), {.hosts = 3});
  ASSERT_TRUE(fab) << fab.error().Text();
  auto& f = **fab;
  // Processes of every kind: one the test holds, one that escaped into its
  // own session, and etcd in the router.
  auto held = f.Start(1, {"sleep", "300"});
  ASSERT_TRUE(held);
  ASSERT_EQ(f.Run(Ctx(), 2, {"sh", "-c", "setsid sleep 300 >/dev/null 2>&1 < /dev/null &"})->exit_code, 0);
  ASSERT_TRUE(f.Forward(Address(3), 22));
  std::vector<pid_t> pids = AllProcesses(f);
  auto router = ProcessesIn(f.RouterNamespaceFile());
  ASSERT_TRUE(router);
  ASSERT_FALSE(router->empty());
  pids.insert(pids.end(), router->begin(), router->end());
  ASSERT_GE(pids.size(), 6u);
  std::string name = f.Name(), dir = f.Dir();
  ASSERT_THAT(Leftovers(name), ::testing::HasSubstr("namespace " + name + "-h3"));

  ASSERT_FALSE(f.Down());
  EXPECT_EQ(LeftoversAfterWaiting(name, pids), "");
  EXPECT_FALSE((*held)->Running());
  EXPECT_FALSE(f.Down());  // twice is harmless
  auto after = f.Run(Ctx(), 1, {"true"});
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().Text(), ::testing::HasSubstr("is down"));
}

// The file through which a killed child of this test tells its fabric's
// name.
std::string NameFile(pid_t test) { return "/tmp/vvz-fabric-killed-" + std::to_string(test); }

TEST(FabricCleanup, ATestKilledWithItsFabricLeavesNothingBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::remove(NameFile(getpid()));
  EXPECT_EXIT(
      {
        auto fab = Fabric::Up(Ctx(), {.hosts = 2});
        if (fab) {
          auto p = (*fab)->Start(1, {"sleep", "300"});
          std::ofstream(NameFile(getppid())) << (*fab)->Name();
        }
        kill(getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::ifstream in(NameFile(getpid()));
  std::string name;
  in >> name;
  std::filesystem::remove(NameFile(getpid()));
  ASSERT_TRUE(name.starts_with("vfab")) << "the child did not bring its fabric up";
  EXPECT_EQ(LeftoversAfterWaiting(name, {}), "");
}

TEST(FabricCleanup, UpRemovesWhatARunWhoseOwnerDiedLeft) {
  // A fabric made by the script for an owner that then dies without taking
  // it down, and without a watcher.
  SpawnSpec sleeper;
  sleeper.path = "/bin/sleep";
  sleeper.argv = {"sleep", "300"};
  auto owner = Spawn(sleeper);
  ASSERT_TRUE(owner) << owner.error().Text();
  std::string stale = "vfabz" + std::to_string(getpid() % 100000);
  auto made = RunScript({"up", "1", "--name", stale, "--etcd", "none", "--owner", std::to_string(*owner)});
  ASSERT_EQ(made.code, 0) << made.output;
  ASSERT_THAT(Leftovers(stale), ::testing::HasSubstr("namespace " + stale + "-h1"));
  auto stale_pids = ProcessesIn("/run/netns/" + stale + "-h1");
  ASSERT_TRUE(stale_pids);
  kill(*owner, SIGKILL);
  ASSERT_TRUE(WaitChild(Ctx(), *owner));

  auto fab = Fabric::Up(Ctx(), {.hosts = 1, .etcd = Etcd::None});
  ASSERT_TRUE(fab) << fab.error().Text();
  EXPECT_EQ(LeftoversAfterWaiting(stale, *stale_pids), "");
}

TEST(FabricCleanup, WithoutRootTheScriptFailsAtOnceSayingSo) {
  auto account = LookUpAccount("postgres");
  ASSERT_TRUE(account) << account.error().Text();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"up", "2", "--name", "vfabnoroot"}, {"down", "--name", "vfabnoroot"}, {"partition", "h1"}}) {
    auto r = RunScript(args, *account);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_THAT(r.output, ::testing::HasSubstr("fabric: needs root")) << args[0];
  }
  EXPECT_EQ(Leftovers("vfabnoroot"), "");
}

}  // namespace
}  // namespace vvz::testsupport::fabric
