/*
 * Checks the monitor loop, its lock in the store, and the manager that registers monitors from the
 * cluster document. Apart from the argument checks, the tests run against an etcd server from the
 * shared fixture, with real threads and short ticks. They therefore poll with Eventually for a
 * state to be reached instead of sleeping for a fixed time. MonitorsTest builds on MonitorTest and
 * adds a data directory and the documents that a restart reads.
 */
#include "internal/rezaradi/monitor/monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/adapter/etcd/test_fixture.h"
#include "internal/cluster/store.h"
#include "internal/core/channel.h"
#include "internal/json/json.h"
#include "internal/port/http/test_client.h"
#include "internal/rezaradi/monitor/monitors.h"

namespace vvz::rezaradi::monitor {
namespace {

using namespace std::chrono_literals;
using port::http::testing::CaptureLogger;
using Clock = std::chrono::steady_clock;

// Waits for cond, at most limit.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the limit, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// Lasts d, or until ctx ends.
void Busy(const core::Context& ctx, core::Duration d) {
  // Nothing is sent on the channel, so the wait ends with the timeout or with ctx. A job that uses
  // this stops early when its monitor is stopped, unlike with a plain sleep.
  auto [c, cancel] = core::WithTimeout(ctx, d);
  core::Channel<bool> never;
  (void)never.Recv(c);
  cancel();
}

// A host known by its name alone: it reports no interfaces and no addresses, so only the name can
// match an entry of the layout.
class FakeHost final : public adapter::resolver::Host {
 public:
  explicit FakeHost(std::string name) : name_(std::move(name)) {}
  core::Result<std::string> Hostname() override { return name_; }
  core::Result<std::vector<std::string>> Interfaces() override { return std::vector<std::string>{}; }
  core::Result<std::vector<std::string>> Addrs(const std::string&) override { return std::vector<std::string>{}; }
  core::Error LookupHost(std::string_view) override { return {}; }

 private:
  std::string name_;
};

// Gives each test a cluster store over the fixture's etcd. raw_ is the same store underneath,
// which lets a test read or delete single keys behind the back of cs_.
class MonitorTest : public adapter::etcd::testing::EtcdTest {
 protected:
  void SetUp() override {
    raw_ = NewStore();
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = ClusterName();
    info.StoreConnInfo.Endpoints = server_->EndpointList();
    auto cs = cluster::NewClusterStore(info, std::make_shared<CaptureLogger>(), raw_);
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
  }
  // Clears what the test left under its cluster name, lock keys included.
  void TearDown() override { (void)raw_->Delete(ctx_, "korvane/" + ClusterName(), true); }

  std::shared_ptr<adapter::etcd::Store> raw_;
  cluster::ClusterStorePtr cs_;
};

// Each refused call lacks exactly one argument, so the message shows which check of New fired.
TEST(MonitorNew, RefusesMissingArguments) {
  TactFn fn = [](const core::Context&) { return core::Error(); };
  auto noStore = New(nullptr, "h1", fn);
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().Text(), "cluster store not set: invalid param");
  EXPECT_TRUE(core::Is(noStore.error(), ErrInvalidParam));
  // New looks only at whether the lock store is set, so a cluster store without a connection is
  // enough here.
  auto store = LockStoreOf(std::make_shared<cluster::ClusterStore>(nullptr, "c", nullptr, nullptr, nullptr));
  auto noFn = New(store, "h1", nullptr);
  ASSERT_FALSE(noFn);
  EXPECT_EQ(noFn.error().Text(), "tact fn not set: invalid param");
  auto noAddr = New(store, "", fn);
  ASSERT_FALSE(noAddr);
  EXPECT_EQ(noAddr.error().Text(), "address not set: invalid param");

  auto m = New(store, "h1", fn);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Name(), "monitor");
  EXPECT_EQ((*m)->Tick(), core::Second * 15);
  EXPECT_EQ((*m)->TactTimeout(), core::Second * 15);
  (*m)->WithMonitorTick(core::Duration()).WithTactTimeout(core::Duration()).WithMonitorName("");
  // The zero durations and the empty name were ignored, so the defaults still stand.
  EXPECT_EQ((*m)->Tick(), core::Second * 15);
  EXPECT_EQ((*m)->Name(), "monitor");

  // A tick that is not positive is refused at the start.
  (*m)->WithMonitorTick(core::Second * -1);
  // The refusal comes before the first wait, so Start can be called on the test's own thread with
  // a context that never ends.
  EXPECT_TRUE(core::Is((*m)->Start(core::Context::Background()), ErrTickNotPositive));

  // A stop before the start ends the monitor all the same.
  auto early = New(store, "h1", fn);
  (*early)->Stop();
  // With the background context, Start would loop here for good if the earlier Stop were not
  // remembered. The empty error shows that a stop is a normal end.
  EXPECT_FALSE((*early)->Start(core::Context::Background()));
}

// The first call throws, the second returns an error and the later ones succeed. Reaching a fourth
// call shows that neither kind of failure ends the loop.
TEST_F(MonitorTest, WithoutLockTactsEveryTickAndSurvivesFaults) {
  std::atomic<int> calls{0};
  std::vector<Clock::time_point> at;
  std::mutex mu;
  auto start = Clock::now();
  auto m = New(LockStoreOf(cs_), "h1", [&](const core::Context&) -> core::Error {
    int n = ++calls;
    {
      std::lock_guard lock(mu);
      at.push_back(Clock::now());
    }
    if (n == 1) throw std::runtime_error("boom");
    if (n == 2) return core::New("work failed");
    return {};
  });
  ASSERT_TRUE(m);
  auto log = std::make_shared<CaptureLogger>();
  (*m)->WithMonitorTick(core::Millisecond * 300).WithLogger(log).WithMonitorName("dump");
  std::thread t([&] { EXPECT_FALSE((*m)->Start(core::Context::Background())); });
  // At a tick of 300 ms the fourth call is due about 1200 ms after the start, far inside the limit
  // of 20 s.
  ASSERT_TRUE(Eventually([&] { return calls >= 4; }));
  (*m)->Stop();
  // Joined before the log and the times are checked, so the last tact and the "stopped" entry are
  // complete.
  t.join();
  std::lock_guard lock(mu);
  // The start time is taken before the monitor exists, so the gap should be at least 300 ms; 10 ms
  // are left as tolerance.
  EXPECT_GE(at.front() - start, 290ms);  // the first tact one tick after the start
  EXPECT_TRUE(log->Contains(logger::Level::Error, "tact failed"));
  EXPECT_TRUE(log->Contains(logger::Level::Info, "tact executed"));
  EXPECT_TRUE(log->Contains(logger::Level::Info, "stopped"));
}

// Two daemons' monitors of one lock: one holder at a time, never two tacts
// at once, and the other takes over once the holder is gone.
TEST_F(MonitorTest, LockHasOneHolderAndPassesOnWhenItIsGone) {
  // A tick of 1 s gives a lease of 2 s, since the lease is counted in whole seconds.
  const auto tick = core::Second * 1;
  std::atomic<int> inTact{0}, overlaps{0};
  std::mutex mu;
  std::map<std::string, int> tacts;
  std::map<std::string, Clock::time_point> firstTact;
  auto work = [&](const std::string& who) {
    return [&, who](const core::Context& ctx) -> core::Error {
      // A count above 1 means that the other daemon's tact is still inside the work; the sleep
      // below widens the window in which that would show.
      if (++inTact > 1) ++overlaps;
      {
        std::lock_guard lock(mu);
        // The old count is zero only on the first tact of this daemon, so firstTact is written
        // once.
        if (!tacts[who]++) firstTact[who] = Clock::now();
      }
      Busy(ctx, core::Millisecond * 200);
      --inTact;
      // A failing tact still renews the lock.
      std::lock_guard lock(mu);
      // Odd counts fail and even ones succeed, so the holder has to renew after both outcomes to
      // keep the lock.
      return tacts[who] % 2 ? core::New("work failed") : core::Error();
    };
  };
  auto log1 = std::make_shared<CaptureLogger>(), log2 = std::make_shared<CaptureLogger>();
  auto m1 = New(LockStoreOf(cs_), "h1", work("h1"));
  auto m2 = New(LockStoreOf(cs_), "h2", work("h2"));
  ASSERT_TRUE(m1 && m2);
  (*m1)->WithLock("min-sync-monitor").WithMonitorTick(tick).WithLogger(log1);
  (*m2)->WithLock("min-sync-monitor").WithMonitorTick(tick).WithLogger(log2);
  std::thread t1([&] { (void)(*m1)->Start(core::Context::Background()); });
  std::thread t2([&] { (void)(*m2)->Start(core::Context::Background()); });

  auto total = [&] {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& [who, count] : tacts) n += count;
    return n;
  };
  // Longer than the lease of two ticks: the holder keeps it by renewing.
  ASSERT_TRUE(Eventually([&] { return total() >= 5; }));
  std::string holder, other;
  {
    std::lock_guard lock(mu);
    // Prints both logs before the assertion below fails, to show how two daemons came to run the
    // work.
    if (tacts.size() != 1u) {
      for (auto* l : {log1.get(), log2.get()})
        for (const auto& e : l->Entries()) {
          std::cout << e.message;
          for (const auto& f : e.fields)
            if (auto* sv = std::get_if<std::string>(&f.value)) std::cout << " " << f.key << "=" << *sv;
          std::cout << "\n";
        }
    }
    ASSERT_EQ(tacts.size(), 1u) << "both daemons ran the work";
    holder = tacts.begin()->first;
  }
  other = holder == "h1" ? "h2" : "h1";
  // Which daemon wins the first put is open, so the checks from here on are written for holder and
  // other instead of h1 and h2.
  auto& holderLog = holder == "h1" ? log1 : log2;
  auto& otherLog = holder == "h1" ? log2 : log1;
  EXPECT_TRUE(holderLog->Contains(logger::Level::Info, "monitor took instance lock"));
  EXPECT_FALSE(otherLog->Contains(logger::Level::Info, "monitor took instance lock"));
  auto key = raw_->Get(ctx_, cs_->CalcKeyName("monitor", "min-sync-monitor"));
  ASSERT_TRUE(key && *key);
  // The value of the key is the holder's address; that is what lockedTick compares to decide
  // whether to work.
  EXPECT_EQ((*key)->Value, holder);

  // The holder goes away without a word: its lease runs out.
  auto gone = Clock::now();
  (holder == "h1" ? *m1 : *m2)->Stop();
  // Stop does not delete the key, so the other daemon cannot take over until the lease has run
  // out.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return tacts.count(other) > 0;
  }));
  auto takeover = std::chrono::duration_cast<std::chrono::milliseconds>(firstTact[other] - gone);
  std::cout << "takeover after " << takeover.count() << " ms (tick 1000 ms)\n";
  // The lease ends two ticks after the last renewal; the lock is taken at
  // the next tick and worked from the one after.
  EXPECT_LE(takeover, 4500ms);
  EXPECT_TRUE(otherLog->Contains(logger::Level::Info, "monitor took instance lock"));
  (holder == "h1" ? *m2 : *m1)->Stop();
  t1.join();
  t2.join();
  // Read only after both threads are joined, so the takeover is covered as well.
  EXPECT_EQ(overlaps, 0);
}

TEST_F(MonitorTest, TwoTakersAtOnceEndWithOneHolder) {
  // Both find the key absent in the same tick: the compare-and-swap lets one win.
  auto lock = cs_->CalcKeyName("monitor", "race");
  std::vector<std::thread> ts;
  std::atomic<int> won{0};
  for (const char* who : {"h1", "h2", "h3", "h4"}) {
    // who is captured by value because the loop variable changes while the threads run.
    ts.emplace_back([&, who] {
      // The empty previous value demands that the key does not exist, so every put after the first
      // is turned down.
      if (raw_->AtomicPutWithTTL(ctx_, lock, who, std::nullopt, 4)) ++won;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(won, 1);
}

// The manager's side: registration from the cluster document, the store
// dump, partial and full stops.
class MonitorsTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    char tmpl[] = "/tmp/monitors-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The layout names the same host as FakeHost; without that entry a restart ends with
    // ErrNodeIPNotFound.
    tureen_.Layout["h1"] = {};
    // Without this the store dump would run at its default tick of 60 s, longer than Eventually
    // waits.
    cd_.Spec.MarloSpec.StoreDumpMonitorTick = core::Millisecond * 300;
    ASSERT_FALSE(cs_->PutClusterData(ctx_, cd_));
    ASSERT_FALSE(cs_->PutTureenData(ctx_, tureen_));
    // An empty set is written on purpose: the store dump fails when this key is missing, which a
    // test below uses.
    ASSERT_FALSE(cs_->PutRepGroups(ctx_, {}));
  }
  void TearDown() override {
    MonitorTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // With no jobs given, only the store dump is registered, as it needs no job maker.
  MonitorsPtr Make(Jobs jobs = {}) {
    Options o;
    o.log = log_;
    o.resolver.WithHost(std::make_shared<FakeHost>("h1"));
    o.jobs = std::move(jobs);
    o.dataDir = [d = dir_] { return d; };
    return std::make_shared<Monitors>(std::move(o));
  }
  std::string ReadDump() const {
    // A file that cannot be opened gives an empty string, which the comparisons then report.
    std::ifstream in(dir_ + "/etcd_dump.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  TureenData tureen_;
  ClusterData cd_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
};

TEST_F(MonitorsTest, StoreDumpIsWrittenWholeAndPrivate) {
  auto mons = Make();
  ASSERT_FALSE(mons->Restart(ctx_, tureen_, cs_, cd_));
  EXPECT_EQ(mons->Registered().size(), 1u);
  std::string path = dir_ + "/etcd_dump.json";
  // The file is read as soon as it exists, so a dump that appeared half written would fail the
  // parse below.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the dump, whatever the umask of the test run.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = ReadDump();
  auto doc = json::Parse(first);
  ASSERT_TRUE(doc) << first;
  EXPECT_TRUE(doc->contains(cs_->ClusterDataStorePath()));
  EXPECT_TRUE(doc->contains(cs_->TureenDataStorePath()));
  // Pins the layout of the text: one key per line, indented by one space.
  EXPECT_EQ(first.substr(0, 3), "{\n ");
  // The file is the store dump file of the cluster, as the command writes it.
  auto again = DumpStore(ctx_, cs_, nullptr);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(first, *again);

  // A failing dump leaves the last good one as it was.
  ASSERT_FALSE(raw_->Delete(ctx_, cs_->RepGroupsDataStorePath(), false));
  ASSERT_TRUE(Eventually([&] { return log_->Contains(logger::Level::Error, "tact failed"); }));
  EXPECT_EQ(ReadDump(), first);
  // Listed after a failed tact, to show that the failure leaves nothing beside the dump.
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename(), "etcd_dump.json") << "a temporary file was left";
  mons->Close();
  EXPECT_TRUE(mons->Registered().empty());
}

// Walks one manager through a series of restarts in which each step builds on the document and the
// registrations of the step before, so the steps cannot be reordered.
TEST_F(MonitorsTest, RegistrationFollowsTheSwitchesAndStopsKeepTheStoreDump) {
  std::atomic<int> made{0};
  Jobs jobs;
  jobs.minSync = [&](const cluster::ClusterStorePtr&, logger::LoggerPtr) -> core::Result<TactFn> {
    ++made;
    return TactFn([](const core::Context&) { return core::Error(); });
  };
  // This maker always fails, but it stays unused until the syncpoint switch is turned on further
  // down.
  jobs.syncPoint = [&](const cluster::ClusterStorePtr&, logger::LoggerPtr) -> core::Result<TactFn> {
    return core::Fail(core::New("no syncpoint"));
  };
  jobs.schemaDump = jobs.minSync;
  auto mons = Make(jobs);

  // Every switch as the document gives it.
  cd_.Spec.MarloSpec.MinSyncMonitorEnabled = true;
  cd_.Spec.MarloSpec.KorvaneSchemaDumpMonitorTick = core::Second * 5;  // no switch: not registered
  ASSERT_FALSE(mons->Restart(ctx_, tureen_, cs_, cd_));
  auto reg = mons->Registered();
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_TRUE(reg.contains(kMinSyncMonitor) && reg.contains(kStoreDumpMonitor));
  EXPECT_EQ(reg[kMinSyncMonitor]->Tick(), core::Second * 15);
  // The lock key is the monitor's name, so one daemon per cluster does this work. The store dump
  // has no key, as each node writes its own file.
  EXPECT_EQ(reg[kMinSyncMonitor]->LockKey(), kMinSyncMonitor);
  EXPECT_EQ(reg[kStoreDumpMonitor]->Tick(), core::Millisecond * 300);
  EXPECT_TRUE(reg[kStoreDumpMonitor]->LockKey().empty());

  // A partial stop keeps the store dump.
  mons->Stop(false);
  // Stopped monitors leave the registry a little later than the call returns, hence the wait.
  ASSERT_TRUE(Eventually([&] { return mons->Registered().size() == 1; }));
  EXPECT_TRUE(mons->Registered().contains(kStoreDumpMonitor));

  // The schema dump with its switch off-off and no tick: every 15 s; store dump defaults.
  cd_.Spec.MarloSpec.KorvaneSchemaDumpMonitorDisabled = false;
  cd_.Spec.MarloSpec.KorvaneSchemaDumpMonitorTick.reset();
  cd_.Spec.MarloSpec.StoreDumpMonitorTick = core::Duration();
  ASSERT_FALSE(mons->Restart(ctx_, tureen_, cs_, cd_));
  reg = mons->Registered();
  ASSERT_TRUE(reg.contains(kSchemaDumpMonitor));
  EXPECT_EQ(reg[kSchemaDumpMonitor]->Tick(), core::Second * 15);
  EXPECT_EQ(reg[kSchemaDumpMonitor]->TactTimeout(), core::Second * 300);
  // A tick of zero selects the default of 60 s instead of being refused.
  EXPECT_EQ(reg[kStoreDumpMonitor]->Tick(), core::Second * 60);

  // A host that is not in the layout: an error, the running ones stay.
  TureenData elsewhere;
  elsewhere.Layout["h9"] = {};
  EXPECT_TRUE(core::Is(mons->Restart(ctx_, elsewhere, cs_, cd_), adapter::resolver::ErrNodeIPNotFound));
  // The three are the min-sync, schema dump and store dump monitors of the previous restart; the
  // host is looked up before anything is stopped.
  EXPECT_EQ(mons->Registered().size(), 3u);

  // A failing registration ends the restart; the ones before stay registered, none started.
  cd_.Spec.MarloSpec.SyncpointMonitorEnabled = true;
  auto err = mons->Restart(ctx_, tureen_, cs_, cd_);
  EXPECT_EQ(err.Text(), "no syncpoint");
  EXPECT_TRUE(log_->Contains(logger::Level::Error, "failed to register syncpoint monitor"));
  ASSERT_TRUE(Eventually([&] { return mons->Registered().size() == 1; }));
  // Min-sync is registered before syncpoint and therefore remains; the store dump would come after
  // the failure and is missing.
  EXPECT_TRUE(mons->Registered().contains(kMinSyncMonitor));

  // A negative schema-dump tick: that monitor is refused, the others run.
  cd_.Spec.MarloSpec.SyncpointMonitorEnabled = false;
  cd_.Spec.MarloSpec.KorvaneSchemaDumpMonitorTick = core::Second * -5;
  ASSERT_FALSE(mons->Restart(ctx_, tureen_, cs_, cd_));
  // The restart itself succeeds, because the negative tick is refused only when the monitor
  // starts; its entry then disappears.
  ASSERT_TRUE(Eventually([&] { return !mons->Registered().contains(kSchemaDumpMonitor); }));
  EXPECT_TRUE(mons->Registered().contains(kStoreDumpMonitor));
  EXPECT_TRUE(mons->Registered().contains(kMinSyncMonitor));
  mons->Close();
  EXPECT_GT(made, 0);
}

}  // namespace
}  // namespace vvz::rezaradi::monitor
