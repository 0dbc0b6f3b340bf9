// Faults of a velha group on simulated hosts, real daemons and keepers,
// one group of three data instances for the whole program, writers on
// every instance throughout:
//  - a slot of a member dropped by hand: the leader makes it again and the
//    member streams once more;
//  - kill -9 of the leader's postmaster, ten times: no process of the old
//    server stays attached to its shared memory, and an instance takes
//    writes again soon (the server started again in place, or a follower
//    elected);
//  - the leader's host cut off for 20 s while a follower's postmaster is
//    killed, five times: every round ends with the old leader streaming
//    from the new one.
// Every round: no write on a leader's timeline after the first write on a
// later one, and no acknowledged row lost but those of a replaced timeline
// acknowledged before the failover and never streamed (no synchronous
// standbys here).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/shm.h>

#include <iostream>

#include <fmt/format.h>

#include "platform/tests/velha_hosts.h"

namespace vvz::platformtest::ha {
namespace {

using namespace std::chrono_literals;
using testsupport::hosts::Eventually;

class VelhaFaultsHosts : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { group_.reset(); }
  void SetUp() override {
    if (!group_ && !broken_) {
      Group::Up(group_);
      broken_ = !group_;
    }
    if (broken_) GTEST_FAIL() << "the group did not come up";
  }
  // What velha said on every host, when something went wrong.
  void TearDown() override {
    if (HasFailure() && group_) std::cout << group_->Events();
  }
  static std::unique_ptr<Group> group_;
  static bool broken_;
};
std::unique_ptr<Group> VelhaFaultsHosts::group_;
bool VelhaFaultsHosts::broken_ = false;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processes attached to a System V segment; 0 once it is gone.
long Attached(long shmid) {
  shmid_ds ds{};
  if (::shmctl(static_cast<int>(shmid), IPC_STAT, &ds) != 0) return 0;
  return static_cast<long>(ds.shm_nattch);
}

// The writes of a round: none on a timeline after the first on a later
// one, none lost but those of a replaced timeline never streamed.
void CheckWrites(Group& g, Writers& w, int leader) {
  w.Stop();
  const auto acks = w.Acks();
  EXPECT_EQ(LateWrites(acks), "");
  const auto missing = Missing(g, leader, acks, true);
  EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged rows lost, the first " << missing.front();
}

TEST_F(VelhaFaultsHosts, ADroppedSlotIsMadeAgain) {
  Group& g = *group_;
  std::string why;
  const int leader = g.Healthy(180s, why);
  ASSERT_NE(leader, 0) << why;
  const int member = leader == 1 ? 2 : 1;
  ASSERT_TRUE(Eventually(
      [&](std::string& l) {
        l = g.Value(leader, fmt::format("SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots "
                                        "WHERE slot_name = 'velha_node_{0}' AND active_pid IS NOT NULL; "
                                        "SELECT pg_drop_replication_slot('velha_node_{0}'); SELECT 'dropped'",
                                        member));
        return l == "dropped";
      },
      30s, why))
      << why;
  const auto dropped = Clock::now();
  ASSERT_TRUE(Eventually([&](std::string& l) { return g.Follows(member, leader, l); }, 60s, why)) << why;
  const double took = Secs(Clock::now() - dropped);
  std::cout << fmt::format("slot of h{} made again and streaming after {:.1f} s\n", member, took);
  EXPECT_LE(took, 15.0);
  EXPECT_EQ(g.Value(leader, fmt::format("SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'velha_node_{}'",
                                        member)),
            "1");
}

TEST_F(VelhaFaultsHosts, KillOfTheLeadersPostmaster) {
  Group& g = *group_;
  for (int round = 1; round <= 10; ++round) {
    std::string why;
    const int old = g.Healthy(180s, why);
    ASSERT_NE(old, 0) << why;
    Writers w(g);
    const auto began = Clock::now();
    ASSERT_TRUE(Eventually([&] { return w.WroteSince(old, began); }, 30s));
    const auto [pid, shmid] = g.ServerIds(old);
    ASSERT_GT(pid, 0);
    ASSERT_GT(shmid, 0);
    ASSERT_GT(Attached(shmid), 0);
    const long tli = w.Timeline();
    const auto killed = Clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return Attached(shmid) == 0; }, 30s)) << "the old server's processes stay";
    const double detached = Secs(Clock::now() - killed);
    EXPECT_LE(detached, 2.0) << "processes of the killed server stayed attached to its shared memory";
    Clock::time_point first;
    int leader = 0;
    // A leader writes on a new timeline: the old server elected again, or a follower.
    ASSERT_TRUE(Eventually(
        [&] {
          leader = w.FirstAfter(tli, &first);
          return leader != 0;
        },
        60s))
        << "no instance took writes again";
    const double writable = Secs(first - killed);
    EXPECT_LE(writable, 15.0) << "a writable leader only after " << writable << " s";
    std::cout << fmt::format("kill -9 {}: h{}'s server detached after {:.2f} s; h{} writable after {:.1f} s\n", round,
                             old, detached, leader, writable);
    const int now_leader = g.Healthy(120s, why);
    ASSERT_NE(now_leader, 0) << why;
    CheckWrites(g, w, now_leader);
    if (HasFailure()) return;
  }
}

TEST_F(VelhaFaultsHosts, TheLeaderCutOffWhileAFollowerIsKilled) {
  Group& g = *group_;
  for (int round = 1; round <= 5; ++round) {
    std::string why;
    const int old = g.Healthy(180s, why);
    ASSERT_NE(old, 0) << why;
    const int killed_host = old % kHosts + 1;
    Writers w(g);
    const auto began = Clock::now();
    ASSERT_TRUE(Eventually([&] { return w.WroteSince(old, began); }, 30s));
    const long follower_pid = g.ServerIds(killed_host).first;
    ASSERT_GT(follower_pid, 0);
    const long tli = w.Timeline();
    ASSERT_FALSE(g.fabric().Partition(old));
    ASSERT_EQ(::kill(static_cast<pid_t>(follower_pid), SIGKILL), 0);
    const auto cut = Clock::now();  // the link is down
    Clock::time_point first;
    int leader = 0;
    ASSERT_TRUE(Eventually(
        [&] {
          leader = w.FirstAfter(tli, &first);
          return leader != 0;
        },
        60s))
        << "no follower took over";
    EXPECT_NE(leader, old);
    std::this_thread::sleep_until(cut + 20s);
    ASSERT_FALSE(g.fabric().Heal(old));
    const auto healed = Clock::now();
    EXPECT_TRUE(Eventually([&](std::string& l) { return g.Follows(old, leader, l); }, 180s, why))
        << "the old leader h" << old << " does not stream from h" << leader << ": " << why;
    std::cout << fmt::format("cut-off {} with a killed follower (h{}): h{} -> h{} writable after {:.1f} s, old "
                             "leader streaming {:.1f} s after the heal\n",
                             round, killed_host, old, leader, Secs(first - cut), Secs(Clock::now() - healed));
    CheckWrites(g, w, leader);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vvz::platformtest::ha
