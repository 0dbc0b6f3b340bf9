// Faults a test injects: a host cut off the bridge and joined again, a
// host whose processes are frozen and thawed, a host that crashes.

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testsupport/fabric/fabric.h"
#include "internal/testsupport/fabric/test_util.h"

namespace vvz::testsupport::fabric {
namespace {

core::Context Ctx() { return core::Context::Background(); }

char State(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Polls until connecting from `from` to host `to`'s sshd succeeds, up to
// the limit.
bool ReachableWithin(const Fabric& f, int from, int to, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (Connects(f, from, Address(to), 22, 500)) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(FabricFaults, PartitionCutsAHostOffAndHealJoinsIt) {
  auto fab = Fabric::Up(Ctx(), {.hosts = 3});
  ASSERT_TRUE(fab) << fab.error().Text();
  auto& f = **fab;
  ASSERT_TRUE(Connects(f, 1, Address(2), 22, 2000));

  ASSERT_FALSE(f.Partition(2));
  // Unreachable at once (each attempt below gives up after a second), in
  // both directions and from the router, while the others still meet.
  EXPECT_FALSE(Connects(f, 1, Address(2), 22, 1000));
  EXPECT_FALSE(Connects(f, 2, Address(3), 22, 1000));
  EXPECT_FALSE(Connects(f, 0, Address(2), 22, 1000));
  EXPECT_FALSE(Connects(f, 2, kRouterAddress, 2379, 1000));
  EXPECT_TRUE(Connects(f, 1, Address(3), 22, 2000));
  // The host itself keeps running.
  auto inside = f.Run(Ctx(), 2, {"hostname"});
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->out, "h2\n");

  ASSERT_FALSE(f.Heal(2));
  EXPECT_TRUE(ReachableWithin(f, 1, 2, std::chrono::seconds(5)));
  EXPECT_TRUE(ReachableWithin(f, 2, 3, std::chrono::seconds(5)));
  EXPECT_TRUE(Connects(f, 2, kRouterAddress, 2379, 2000));

  auto bad = f.Partition(4);
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad.Text(), ::testing::HasSubstr("has no host h4"));
}

TEST(FabricFaults, FreezeStopsEveryProcessOfAHostAndCrashKillsThem) {
  auto fab = Fabric::Up(Ctx(), {.hosts = 2, .etcd = Etcd::None});
  ASSERT_TRUE(fab) << fab.error().Text();
  auto& f = **fab;
  // A little process tree, with a grandchild that leaves its session.
  auto tree = f.Start(2, {"sh", "-c", "setsid sleep 300 & sleep 300 & wait"});
  ASSERT_TRUE(tree) << tree.error().Text();
  std::vector<pid_t> pids;
  for (int i = 0; i < 500; ++i) {
    auto now = f.Processes(2);
    ASSERT_TRUE(now);
    pids = *now;
    if (pids.size() >= 4) break;  // sshd, sh and the two sleeps
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(pids.size(), 4u);

  ASSERT_FALSE(f.Freeze(2));
  for (pid_t pid : pids) EXPECT_EQ(State(pid), 'T') << "pid " << pid;
  // A frozen host's sshd takes the connection (the kernel does) but never
  // greets.
  auto port = f.Forward(Address(2), 22);
  ASSERT_TRUE(port);
  EXPECT_EQ(Exchange(*port, "", 4), "");

  ASSERT_FALSE(f.Thaw(2));
  EXPECT_EQ(Exchange(*port, "", 4), "SSH-");

  ASSERT_FALSE(f.Crash(2));
  auto left = f.Processes(2);
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, ::testing::IsEmpty());
  EXPECT_FALSE((*tree)->Running());
  EXPECT_FALSE(Connects(f, 1, Address(2), 22, 1000));
  // The host's files survive its processes; its sshd starts again.
  auto files = f.Run(Ctx(), 2, {"hostname"});
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(files->out, "h2\n");
  ASSERT_FALSE(f.StartSshd(2));
  EXPECT_TRUE(Connects(f, 1, Address(2), 22, 2000));
}

}  // namespace
}  // namespace vvz::testsupport::fabric
