// The host of a velha group's leader frozen (SIGSTOP of every process of
// the host: server, daemon, keeper) for 14 s and for 20 s, longer than the
// election timeout, then thawed; real daemons and keepers on three
// simulated hosts, one group of three data instances, writers on every
// instance that keep sending through the fault (on the frozen leader: one
// session blocked in an INSERT sent during the freeze, one held idle that
// begins right after the thaw). Five rounds without synchronous standbys,
// then five with one; one group for all of them.
//
// The oracle of every round: a follower is elected and takes writes; no
// write of the old leader was made (by the servers' clock) after the new
// leader's first acknowledged one, and none it answered after its thaw;
// every acknowledged row is on the new leader, except, without synchronous
// standbys, rows the old leader acknowledged before the failover and had
// not streamed; and the old leader follows the new one within a minute of
// its thaw.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <numeric>

#include <fmt/format.h>

#include "platform/tests/velha_hosts.h"

namespace vvz::platformtest::ha {
namespace {

using namespace std::chrono_literals;

class VelhaFreezeHosts : public ::testing::Test {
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
std::unique_ptr<Group> VelhaFreezeHosts::group_;
bool VelhaFreezeHosts::broken_ = false;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One round; the seconds from the freeze to the new leader's first
// acknowledged write (negative when there was none).
double FreezeRound(Group& g, std::chrono::seconds frozen_for, bool sync) {
  std::string why;
  const int old = g.Healthy(180s, why);
  EXPECT_NE(old, 0) << why;
  if (old == 0) return -1;
  Writers w(g);
  const auto began = Clock::now();
  EXPECT_TRUE(testsupport::hosts::Eventually([&] { return w.WroteSince(old, began); }, 30s)) << "no writes";

  EXPECT_FALSE(g.fabric().Freeze(old));
  const auto frozen = Clock::now();  // every process of the host stopped
  const long tli = w.Timeline();
  // A follower takes over while the leader's host stands still (or soon after).
  int leader = 0;
  Clock::time_point first;
  testsupport::hosts::Eventually(
      [&] {
        leader = w.FirstAfter(tli, &first);
        return leader != 0 || Clock::now() >= frozen + frozen_for;
      },
      frozen_for + 5s);
  std::this_thread::sleep_until(frozen + frozen_for);
  EXPECT_FALSE(g.fabric().Thaw(old));
  const auto thawed = Clock::now();
  w.Release();  // the old leader's held session writes at once
  if (leader == 0) {
    EXPECT_TRUE(testsupport::hosts::Eventually(
        [&] {
          leader = w.FirstAfter(tli, &first);
          return leader != 0;
        },
        60s))
        << "no instance took writes on a new timeline after the freeze";
  }
  EXPECT_NE(leader, old) << "the frozen leader was not replaced";
  if (leader == 0 || leader == old) return -1;

  const bool followed = testsupport::hosts::Eventually([&](std::string& l) { return g.Follows(old, leader, l); }, 60s,
                                                       why);
  EXPECT_TRUE(followed) << "the old leader h" << old << " does not follow h" << leader << " a minute after its thaw: "
                        << why;
  const double rejoin = Secs(Clock::now() - thawed);
  // Writes go on on the new leader, then the oracle.
  const auto now = Clock::now();
  EXPECT_TRUE(testsupport::hosts::Eventually([&] { return w.WroteSince(leader, now); }, 30s));
  w.Stop();
  const auto acks = w.Acks();
  EXPECT_EQ(LateWrites(acks), "");
  const auto missing = Missing(g, leader, acks, !sync);
  EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged rows lost, the first " << missing.front();
  size_t lost_async = 0, from_old = 0;
  if (!sync) lost_async = Missing(g, leader, acks, false).size();
  for (const auto& a : acks) {
    from_old += a.host == old && a.sent >= frozen;
    // Nothing the old leader acknowledged was written after its thaw.
    EXPECT_FALSE(a.host == old && a.answered > thawed && a.sent >= frozen) << "row " << a.n << " of the old leader";
  }
  const double took = Secs(first - frozen);
  std::cout << fmt::format("freeze {} s ({}): h{} -> h{}, first write on the new leader after {:.1f} s, old leader "
                           "follows {:.1f} s after its thaw; {} acknowledgements, {} of the old leader after the "
                           "freeze, {} lost rows (acknowledged before the failover, never streamed)\n",
                           frozen_for.count(), sync ? "synchronous" : "asynchronous", old, leader, took, rejoin,
                           acks.size(), from_old, lost_async);
  return took;
}

TEST_F(VelhaFreezeHosts, WithoutSynchronousStandbys) {
  for (auto secs : {14s, 20s, 14s, 20s, 14s}) {
    FreezeRound(*group_, secs, false);
    if (HasFailure()) return;
  }
}

TEST_F(VelhaFreezeHosts, WithASynchronousStandby) {
  ASSERT_NO_FATAL_FAILURE(group_->SetSyncMin(1));
  for (auto secs : {20s, 14s, 20s, 14s, 20s}) {
    FreezeRound(*group_, secs, true);
    if (HasFailure()) break;
  }
  group_->SetSyncMin(0);
}

// For bench/velha_freeze.sh: five 20 s freezes of the leader's host; the
// time from the freeze to the first write the new leader acknowledged.
TEST_F(VelhaFreezeHosts, DISABLED_FiveTimedFreezes) {
  std::string line;
  for (int run = 0; run < 5; ++run) {
    const double took = FreezeRound(*group_, 20s, false);
    ASSERT_GT(took, 0);
    line += fmt::format(" {:.2f}", took);
  }
  std::cout << "freeze seconds (SIGSTOP of the leader's host to the new leader's first acknowledged write):" << line
            << "\n";
}

}  // namespace
}  // namespace vvz::platformtest::ha
