// Cluster restart on a running test cluster (real etcd, one PostgreSQL
// primary per group, their keepers' status kept fresh), the node daemons
// played by a client that restarts at once with a new boot id. The layout
// names the hosts "node-a" and "node-b" while the keepers listen on
// loopback addresses, as a layout of host names with keepers on IP
// addresses does: the primaries are still told apart by their keepers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "internal/adapter/etcd/connect.h"
#include "internal/cases/cluster/restart/restart.h"
#include "internal/cluster/store.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz::cases::clusterrestart {
namespace {

using entities::cluster::KeeperInfo;
using entities::cluster::NodeLayout;
using namespace std::chrono_literals;

// Daemons that restart at once; what the layout marked stopped when each
// restart request came is kept. A host may never come back.
class Daemons final : public RezaradiClient {
 public:
  explicit Daemons(::vvz::cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  entities::cluster::DaemonInfo GetStatus(const core::Context&, std::string_view node, std::string_view) override {
    std::lock_guard lock(mu_);
    const std::string host(node);
    if (gone.contains(host) && boots[host] > 0) {
      ++unanswered;
      return {.Status = "UNAVAILABLE"};
    }
    if (boots[host] > 0) back.insert(host);
    return {.Status = "OK", .BootUUID = "boot-" + std::to_string(boots[host])};
  }
  core::Error Restart(const core::Context& ctx, std::string_view node, bool all) override {
    auto layout = cs_->GetTureenData(ctx);
    std::lock_guard lock(mu_);
    ++boots[std::string(node)];
    allFlags.push_back(all);
    if (!layout) return layout.error();
    for (const auto& [host, n] : layout->Layout)
      for (const auto& k : n.Keepers)
        if (k.Stopped) stoppedAtRestart.insert(host + "/" + k.Id.RepGroup + "/" + k.UID());
    return {};
  }
  // Whether the host answered as a new process.
  bool Back(const std::string& host) {
    std::lock_guard lock(mu_);
    return back.contains(host);
  }
  std::atomic<int> unanswered{0};
  std::set<std::string> back;
  std::set<std::string> gone, stoppedAtRestart;
  std::map<std::string, int> boots;
  std::vector<bool> allFlags;

 private:
  ::vvz::cluster::ClusterStorePtr cs_;
  std::mutex mu_;
};

KeeperInfo Entry(const std::string& shard, int uid, int port, bool stopped = false) {
  KeeperInfo k;
  k.Id = {shard, uid};
  k.PgPort = port;
  k.Stopped = stopped;
  k.InitialRole = uid == 1 ? "leader" : "follower";
  return k;
}

class RestartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(2).WithName("restartc"));
    if (!started) {
      error_ = started.error().Text();
      return;
    }
    cluster_ = std::move(*started);
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    for (const auto& e : cluster_->StoreEndpoints())
      info.StoreConnInfo.Endpoints += (info.StoreConnInfo.Endpoints.empty() ? "" : ",") + e;
    auto log = std::make_shared<entities::entitytest::RecordingLogger>();
    auto raw = adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), info, log);
    if (!raw) {
      error_ = "store: " + raw.error().Text();
      return;
    }
    auto cs = ::vvz::cluster::NewClusterStore(info, log, *raw);
    if (!cs) {
      error_ = "cluster store: " + cs.error().Text();
      return;
    }
    store_ = *cs;
  }
  static void TearDownTestSuite() {
    if (store_) (void)store_->Close();
    store_.reset();
    cluster_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    // Each group's primary (keeper_1) and a standby entry on the other
    // host; node-a's standby and node-b's primary were stopped before (a
    // shard stop).
    auto layout = store_->GetTureenData(ctx_);
    ASSERT_TRUE(layout) << layout.error().Text();
    layout->Layout.clear();
    const int p1 = cluster_->GroupByID(1).port, p2 = cluster_->GroupByID(2).port;
    layout->Layout["node-a"] = NodeLayout{{Entry("shard-1", 1, p1), Entry("shard-2", 2, p2, true)}};
    layout->Layout["node-b"] = NodeLayout{{Entry("shard-2", 1, p2, true), Entry("shard-1", 2, p1)}};
    ASSERT_FALSE(store_->PutTureenData(ctx_, *layout));
    daemons_ = std::make_shared<Daemons>(store_);
  }
  Case Restart(bool noWait) {
    auto c = NewCase(NewClusterView(store_), daemons_, noWait);
    c.WithLogger(log_).WithIntervals({.masters = 100ms, .replicas = 100ms});
    return c;
  }
  // Runs the case until the condition holds, then for a few more polls,
  // and ends it by cancelling its context (as SIGINT does).
  core::Error ExecCancelledWhen(bool noWait, const std::function<bool()>& cond,
                                std::chrono::milliseconds polls = 2500ms) {
    auto [ctx, cancel] = core::WithCancel(ctx_);
    std::atomic<bool> done{false};
    std::thread stopper([&, cancel = cancel] {
      while (!done && !cond()) std::this_thread::sleep_for(50ms);
      if (!done) std::this_thread::sleep_for(polls);
      cancel();
    });
    auto err = Restart(noWait).Exec(ctx);
    done = true;
    stopper.join();
    return err;
  }
  std::vector<bool> Marks() {
    std::vector<bool> out;
    auto layout = store_->GetTureenData(ctx_);
    EXPECT_TRUE(layout);
    for (const auto& [host, node] : layout->Layout)
      for (const auto& k : node.Keepers) out.push_back(k.Stopped);
    return out;
  }

  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<entities::entitytest::RecordingLogger> log_ = std::make_shared<entities::entitytest::RecordingLogger>();
  std::shared_ptr<Daemons> daemons_;
  static inline std::string error_;
  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline ::vvz::cluster::ClusterStorePtr store_;
};

TEST_F(RestartTest, OnlyTheStandbysAreStoppedWhileTheDaemonsRestart) {
  // The stopped primary is started with its daemon, or the wait for it
  // would never end.
  ASSERT_FALSE(Restart(true).Exec(ctx_));
  EXPECT_EQ(daemons_->stoppedAtRestart,
            (std::set<std::string>{"node-a/shard-2/keeper_2", "node-b/shard-1/keeper_2"}));
  EXPECT_EQ(daemons_->boots, (std::map<std::string, int>{{"node-a", 1}, {"node-b", 1}}));
  EXPECT_EQ(daemons_->allFlags, (std::vector<bool>{true, true}));
  // Every mark is clear afterwards, the one of the earlier node stop too.
  EXPECT_EQ(Marks(), (std::vector<bool>{false, false, false, false}));
}

TEST_F(RestartTest, TheStandbysStartBeforeThePrimariesAreAwaited) {
  // A restarted primary leads again only with its standbys' votes: while
  // shard-1's primary does not answer, every mark is already clear.
  auto& server = *cluster_->GroupByID(1).server;
  ASSERT_FALSE(server.Stop());
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  auto cleared = [&] {
    auto marks = Marks();
    return std::none_of(marks.begin(), marks.end(), [](bool m) { return m; });
  };
  auto err = ExecCancelledWhen(true, [&] { return cleared() || std::chrono::steady_clock::now() > giveUp; });
  const bool clearedWhileWaiting = cleared();
  ASSERT_FALSE(server.Start());
  EXPECT_TRUE(clearedWhileWaiting);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("wait postgres for shard-1")) << err.Text();
}

TEST_F(RestartTest, AWaitThatNeverEndsNamesWhatItWaitedFor) {
  // The standbys never show up as live standbys of their groups: the wait
  // is ended once the case has cleared the marks and polled a few times.
  {
    auto err = ExecCancelledWhen(false, [&] {
      auto layout = store_->GetTureenData(ctx_);
      if (!layout) return false;
      for (const auto& [host, node] : layout->Layout)
        for (const auto& k : node.Keepers)
          if (k.Stopped) return false;
      return true;
    });
    EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
    // The poll the cancel cut short may show its own cause after the name.
    EXPECT_TRUE(err.Text().starts_with("waiting for node node-b becomes ready: ")) << err.Text();
  }
  // A daemon that never answers again after its restart request.
  {
    daemons_ = std::make_shared<Daemons>(store_);
    daemons_->gone.insert("node-b");
    auto err = ExecCancelledWhen(false, [&] { return daemons_->unanswered > 0 && daemons_->Back("node-a"); }, 0ms);
    EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
    EXPECT_EQ(err.Text(), "restart cluster error: node-b (UNAVAILABLE) not restarted: context canceled");
    // The standbys stay marked: a later start or restart clears them.
    EXPECT_EQ(Marks(), (std::vector<bool>{false, true, false, true}));
  }
}

TEST_F(RestartTest, AGroupWithoutAKnownPrimaryWritesNothing) {
  ASSERT_FALSE(cluster_->SetKeeperStatus(2, {.state = "FOLLOWER", .last_known_state = "FOLLOWER", .healthy = true}));
  auto before = store_->GetTureenData(ctx_);
  auto err = Restart(true).Exec(ctx_);
  ASSERT_FALSE(cluster_->SetKeeperStatus(2, {}));
  EXPECT_EQ(err.Text(), "get master hosts and ports error: got masters connstr maps error: master not found");
  EXPECT_TRUE(daemons_->boots.empty());
  auto after = store_->GetTureenData(ctx_);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*after, *before);
}

}  // namespace
}  // namespace vvz::cases::clusterrestart
