// The extension lock: on a real three-group test cluster, and without
// servers for the cases that need none.

#include "internal/pg/lock/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/entities/entitytest/recording_logger.h"
#include "internal/pg/broadcast/broadcasttest/harness.h"

namespace vvz::pg::lock {
namespace {

using namespace std::chrono_literals;
using broadcast::BaseBuilder;

class LockTest : public broadcast::broadcasttest::ClusterTest {
 protected:
  BaseBuilder Builder() {
    BaseBuilder b;
    b.Cluster = Store();
    return b;
  }
  // Sessions holding (granted) or waiting for the extension lock on a group.
  std::string Sessions(int group, bool granted) {
    return Psql(group, std::string("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 1 "
                                   "AND classid = 0 AND objid = 'korvane.repgroups'::regclass::oid AND ") +
                           (granted ? "granted" : "NOT granted"));
  }
  // Polls until every group shows n such sessions.
  bool EveryGroupShows(bool granted, const std::string& n) {
    std::vector<int> all;
    for (const auto& g : Cluster().Groups()) all.push_back(g.id);
    return GroupsShow(all, granted, n);
  }
  // Polls (for up to 5 s) until each of the groups shows n such sessions.
  bool GroupsShow(const std::vector<int>& groups, bool granted, const std::string& n) {
    for (int i = 0; i < 100; ++i) {
      bool all = true;
      for (int id : groups) all = all && Sessions(id, granted) == n;
      if (all) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A waiting taker waits on the lowest group only: it asks for the next
  // group once it holds the one before.
  bool WaitsOnTheFirstGroupOnly() {
    return GroupsShow({1}, false, "1") && GroupsShow({2, 3}, false, "0") && GroupsShow({2, 3}, true, "1");
  }

  core::Context ctx_ = core::Context::Background();
};

TEST_F(LockTest, ASecondHolderWaitsUntilTheFirstUnlocks) {
  auto b1 = Builder();
  auto first = New(ctx_, b1, nullptr);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(EveryGroupShows(true, "1"));

  std::atomic<bool> returned{false};
  core::Result<LockPtr> second = core::Fail(core::New("not run"));
  std::thread waiter([&] {
    auto b2 = Builder();
    second = New(ctx_, b2, nullptr);
    returned = true;
  });
  EXPECT_TRUE(WaitsOnTheFirstGroupOnly()) << "the second holder is not waiting on the first group";
  EXPECT_FALSE(returned);

  (*first)->Unlock(ctx_);
  waiter.join();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(EveryGroupShows(false, "0"));
  EXPECT_TRUE(EveryGroupShows(true, "1"));
  (*second)->Unlock(ctx_);
  (*second)->Unlock(ctx_);
  (*first)->Unlock(ctx_);
  EXPECT_TRUE(EveryGroupShows(true, "0"));
}

TEST_F(LockTest, FailingToTakeItLeavesNoGroupLocked) {
  auto b1 = Builder();
  auto first = New(ctx_, b1, nullptr);
  ASSERT_TRUE(first) << first.error().Text();

  // The caller gives up while waiting on every group.
  auto log = entities::entitytest::NewRecordingLogger();
  auto [cctx, cancel] = core::WithCancel(ctx_);
  core::Result<LockPtr> gaveUp = core::Fail(core::New("not run"));
  std::thread waiter([&, c = cctx] {
    auto b2 = Builder();
    gaveUp = New(c, b2, log);
  });
  bool waiting = WaitsOnTheFirstGroupOnly();
  cancel();
  waiter.join();
  ASSERT_TRUE(waiting) << "the second holder never waited";
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(gaveUp.error().Text(), "Failed to sync with broadcaster: context canceled");
  EXPECT_TRUE(core::Is(gaveUp.error(), core::ErrCanceled));
  auto errors = log->Messages(logger::Level::Error);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Get extension lock error: context canceled"), errors.end());
  EXPECT_TRUE(EveryGroupShows(false, "0"));
  (*first)->Unlock(ctx_);

  // The lock statement fails on every group: a database without the extension.
  for (const auto& g : Cluster().Groups()) {
    Psql(g.id, "DROP DATABASE IF EXISTS plain");
    Psql(g.id, "CREATE DATABASE plain");
  }
  auto b3 = Builder();
  b3.WithDbName("plain");
  auto failed = New(ctx_, b3, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("Failed to sync with broadcaster: repgroup ")) << failed.error().Text();
  EXPECT_NE(failed.error().Text().find(": exec error: "), std::string::npos) << failed.error().Text();

  // Nobody is left holding or waiting: the next one takes it at once.
  auto [qctx, cancel2] = core::WithTimeout(ctx_, 30s);
  auto b4 = Builder();
  auto next = New(qctx, b4, nullptr);
  cancel2();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_TRUE(EveryGroupShows(true, "1"));
}

// Takers that start together never deadlock: each round, three of them
// race for the lock; every one gets it within the time limit, and no two
// hold it at once.
TEST_F(LockTest, ConcurrentTakersNeverDeadlock) {
  constexpr int kRounds = 40;
  constexpr int kTakers = 3;
  std::atomic<int> holders{0};
  std::atomic<bool> overlapped{false};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<core::Error> errs(kTakers);
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t) {
      takers.emplace_back([&, t] {
        auto [c, cancel] = core::WithTimeout(ctx_, 30s);
        auto b = Builder();
        auto held = New(c, b, nullptr);
        cancel();
        if (!held) {
          errs[t] = held.error();
          return;
        }
        if (holders.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        holders.fetch_sub(1);
        (*held)->Unlock(ctx_);
      });
    }
    for (auto& t : takers) t.join();
    for (int t = 0; t < kTakers; ++t) ASSERT_FALSE(errs[t]) << "round " << round << ": " << errs[t].Text();
  }
  EXPECT_FALSE(overlapped) << "two takers held the lock at once";
  EXPECT_TRUE(EveryGroupShows(true, "0"));
}

// A store with no groups at all.
class EmptyStore final : public broadcast::ClusterStore {
 public:
  core::Result<broadcast::ClusterData> GetClusterData(const core::Context&) override { return broadcast::ClusterData{}; }
  core::Result<connect::ConnectPtr> GetConnection(const core::Context&, const broadcast::RepGroup&,
                                                  const broadcast::ClusterData&,
                                                  const std::vector<connect::Option>&) override {
    return core::Fail(core::New("unexpected connection"));
  }
  core::Result<broadcast::RepGroups> GetRepGroups(const core::Context&) override { return broadcast::RepGroups{}; }
  core::Result<std::pair<broadcast::CoordinatorTx, std::string>> GetTwophaseGID(const core::Context&) override {
    return core::Fail(core::New("unexpected coordinator"));
  }
};

TEST(Lock, WithoutServers) {
  auto ctx = core::Context::Background();
  // A builder that cannot build: its error comes back unchanged.
  auto log = entities::entitytest::NewRecordingLogger();
  BaseBuilder broken;
  auto failed = New(ctx, broken, log);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), broadcast::ErrInvalidClusterStore);
  EXPECT_EQ(log->Messages(logger::Level::Error),
            std::vector<std::string>{"Init broadcaster error: invalid cluster store value"});

  // A cluster without groups: held at once, holding nothing.
  BaseBuilder empty;
  empty.Cluster = std::make_shared<EmptyStore>();
  auto held = New(ctx, empty, nullptr);
  ASSERT_TRUE(held) << held.error().Text();
  (*held)->Unlock(ctx);
  (*held)->Unlock(ctx);
}

}  // namespace
}  // namespace vvz::pg::lock
