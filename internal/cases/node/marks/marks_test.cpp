// Node start, stop and restart over a layout in memory and daemons that
// answer from a script: what is written, what is waited for, and how the
// waits end.

#include <gtest/gtest.h>

#include <mutex>

#include "internal/cases/node/restart/restart.h"
#include "internal/cases/node/start/start.h"
#include "internal/cases/node/stop/stop.h"

namespace vvz::cases::node {
namespace {

using entities::cluster::KeeperInfo;
using entities::cluster::NodeLayout;

// Holds the layout as a plain member, so a test can prepare it before the run and read it
// afterwards. GetTureenData returns a copy, which means that edits made by a case show up here
// only once they are put back.
class Store final : public marks::ClusterStore {
 public:
  std::string GetClusterName() const override { return "c"; }
  core::Result<marks::TureenData> GetTureenData(const core::Context&) override { return layout; }
  core::Error PutTureenData(const core::Context&, const marks::TureenData& l) override {
    // Counted before the error check, so a refused write counts as well while layout keeps its old
    // value.
    ++puts;
    if (putErr) return putErr;
    layout = l;
    return {};
  }
  marks::TureenData layout;
  int puts = 0;
  core::Error putErr;
};

// Each host reports `running` services once it has been asked `after`
// times; before that, `before` services.
class Daemons final : public marks::RezaradiClient {
 public:
  struct Script {
    std::string status = "OK";
    int before = 0, running = 0, after = 0;
  };
  marks::DaemonInfo GetStatus(const core::Context&, std::string_view host, std::string_view) override {
    std::lock_guard lock(mu);
    // A host without a script gets the default one here, "OK" with 0 services, which is what a
    // stop wait looks for.
    auto& s = scripts[std::string(host)];
    int& n = asked[std::string(host)];
    ++n;
    marks::DaemonInfo info;
    info.Status = s.status;
    // The count already includes this call: with after = 3 the first three answers give before and
    // the fourth gives running.
    info.RunServices = n > s.after ? s.running : s.before;
    return info;
  }
  std::mutex mu;
  std::map<std::string, Script> scripts;
  std::map<std::string, int> asked;
};

// Counts its calls and returns the preset error, so a test can tell a restart that failed from one
// that was never tried.
class Restarter final : public restart::RestartExecutor {
 public:
  core::Error Exec(const core::Context&) override {
    ++runs;
    return err;
  }
  int runs = 0;
  core::Error err;
};

KeeperInfo Entry(const std::string& shard, bool stopped) {
  KeeperInfo k;
  k.Id = {shard, 1};
  k.Stopped = stopped;
  return k;
}

// The host h1 holds two entries and h2 one, so a start wait expects 2 and 1 services. The flags
// mark all entries of a host alike.
std::shared_ptr<Store> TwoHosts(bool firstStopped, bool secondStopped) {
  auto s = std::make_shared<Store>();
  s->layout.Layout["h1"] = NodeLayout{{Entry("shard-1", firstStopped), Entry("shard-2", firstStopped)}};
  s->layout.Layout["h2"] = NodeLayout{{Entry("shard-3", secondStopped)}};
  return s;
}

// Replaces the default interval of one second, since several tests need more than one poll.
constexpr auto kTick = std::chrono::milliseconds(10);

// Only h1 has anything to mark, yet the already stopped h2 is waited for too.
TEST(NodeStopTest, MarksRunningHostsAndWaitsForEveryHost) {
  auto s = TwoHosts(false, true);
  auto d = std::make_shared<Daemons>();
  d->scripts["h1"] = {.status = "OK", .before = 2, .running = 0, .after = 3};
  auto c = stop::NewCase(s, d, {"h1", "h2"});
  ASSERT_TRUE(c);
  (*c)->WithWaitInterval(kTick);
  ASSERT_FALSE((*c)->Exec(core::Context::Background()));
  EXPECT_EQ(s->puts, 1);
  for (const auto& k : s->layout.Layout["h1"].Keepers) EXPECT_TRUE(k.Stopped);
  // Three answers still report 2 services and the fourth reports 0, which ends the wait for h1.
  EXPECT_EQ(d->asked["h1"], 4);
  EXPECT_EQ(d->asked["h2"], 1);

  // Nothing left to stop: no write, no wait.
  auto again = stop::NewCase(s, d, {"h1", "h2"});
  // No interval is set here because the run returns before its wait; the count of h2 staying at 1
  // shows that no daemon was asked again.
  ASSERT_FALSE((*again)->Exec(core::Context::Background()));
  EXPECT_EQ(s->puts, 1);
  EXPECT_EQ(d->asked["h2"], 1);
}

// Each row builds its own store and daemons, so the counts start from zero. The row with " h2"
// shows that host names are compared as given, blanks included, and that one unknown host prevents
// the write for the valid h1 too.
TEST(NodeStartTest, Table) {
  struct Case {
    const char* name;
    bool firstStopped;
    std::vector<std::string> nodes;
    std::string h1status;
    bool noWait;
    std::string want;
    int puts;
    int h1asked;  // -1: any
  };
  for (const auto& c : std::vector<Case>{
           {"none marked", false, {"h1", "h2"}, "OK", false, "", 0, 0},
           {"a host not in the layout", true, {"h1", " h2"}, "OK", false, "node \" h2\" not found in cluster", 0, 0},
           {"the first marked: both waited for", true, {"h1", "h2"}, "OK", false, "", 1, 3},
           {"without waiting", true, {"h1", "h2"}, "OK", true, "", 1, 0},
           {"another cluster's daemon", true, {"h1"}, "INVALID_CLUSTER", false,
            "daemon status: \"INVALID_CLUSTER\"", 1, 1},
       }) {
    SCOPED_TRACE(c.name);
    auto s = TwoHosts(c.firstStopped, false);
    auto d = std::make_shared<Daemons>();
    // The first two answers give 0 and the third gives 2, the number of entries on h1, hence 3 in
    // the row that waits for it.
    d->scripts["h1"] = {.status = c.h1status, .before = 0, .running = 2, .after = 2};
    d->scripts["h2"] = {.status = "OK", .before = 1, .running = 1, .after = 0};
    auto sc = start::NewCase(s, d, c.nodes);
    ASSERT_TRUE(sc);
    (*sc)->WithWaitInterval(kTick).WithNoWait(c.noWait);
    // An empty want stands for success, whose error text is "<nil>".
    EXPECT_EQ((*sc)->Exec(core::Context::Background()).Text(), c.want.empty() ? "<nil>" : c.want);
    EXPECT_EQ(s->puts, c.puts);
    EXPECT_EQ(d->asked["h1"], c.h1asked);
    // The row with the foreign daemon also writes once but ends in an error, so it is left out of
    // this check.
    if (c.puts && c.want.empty()) {
      for (const auto& k : s->layout.Layout["h1"].Keepers) EXPECT_FALSE(k.Stopped);
    }
  }
  // The empty list is reported even though the store and the client are null as well.
  EXPECT_EQ(start::NewCase(nullptr, nullptr, {}).error().Text(), "node list is empty");
}

// Each block sets up its own store, daemons and restarter. Together they fix the order restart,
// write, wait: a failure in one step must leave the counters of the later steps at 0.
TEST(NodeRestartTest, RestartsThenClearsTheMarksAndWaits) {
  // No mark: the daemons restart, nothing is written, the wait still runs.
  {
    auto s = TwoHosts(false, false);
    auto d = std::make_shared<Daemons>();
    d->scripts["h1"] = {.status = "OK", .before = 0, .running = 2, .after = 1};
    d->scripts["h2"] = {.status = "OK", .before = 1, .running = 1, .after = 0};
    auto r = std::make_shared<Restarter>();
    auto c = restart::NewCase(s, d, r, {"h1", "h2"});
    ASSERT_TRUE(c);
    (*c)->WithWaitInterval(kTick);
    ASSERT_FALSE((*c)->Exec(core::Context::Background()));
    EXPECT_EQ(r->runs, 1);
    EXPECT_EQ(s->puts, 0);
    // The first answer gives 0 services and the second gives 2, so a restart waits even when it
    // has written nothing.
    EXPECT_EQ(d->asked["h1"], 2);
  }
  // A failed restart leaves the layout alone.
  {
    // The host h1 is marked as stopped, so there is a mark to clear, and zero writes can only come
    // from the failed restart.
    auto s = TwoHosts(true, false);
    auto d = std::make_shared<Daemons>();
    auto r = std::make_shared<Restarter>();
    r->err = core::New("send restart command to h1 error: refused");
    auto c = restart::NewCase(s, d, r, {"h1"});
    EXPECT_EQ((*c)->Exec(core::Context::Background()).Text(), "send restart command to h1 error: refused");
    EXPECT_EQ(s->puts, 0);
    EXPECT_EQ(d->asked["h1"], 0);
  }
  // A layout that cannot be written is the result: the start wait would
  // otherwise poll for instances that stay stopped.
  {
    auto s = TwoHosts(true, false);
    s->putErr = core::New("etcd down");
    auto d = std::make_shared<Daemons>();
    auto r = std::make_shared<Restarter>();
    auto c = restart::NewCase(s, d, r, {"h1"});
    EXPECT_EQ((*c)->Exec(core::Context::Background()).Text(), "failed to put tureen data: etcd down");
    // The restart has already run when the write fails, while the zero below shows that the wait
    // was not entered.
    EXPECT_EQ(r->runs, 1);
    EXPECT_EQ(d->asked["h1"], 0);
  }
  // Another cluster's daemon ends the wait, its status word plain.
  {
    auto s = TwoHosts(true, false);
    auto d = std::make_shared<Daemons>();
    d->scripts["h1"] = {.status = "INVALID_CLUSTER", .before = 0, .running = 0, .after = 0};
    auto c = restart::NewCase(s, d, std::make_shared<Restarter>(), {"h1"});
    (*c)->WithWaitInterval(kTick);
    // The start test expects the same word in quotes; here the first answer ends the wait, after
    // the cleared mark was written.
    EXPECT_EQ((*c)->Exec(core::Context::Background()).Text(), "daemon status: INVALID_CLUSTER");
    EXPECT_EQ(s->puts, 1);
  }
}

}  // namespace
}  // namespace vvz::cases::node
