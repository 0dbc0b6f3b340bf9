// The service manager with fake keepers: the unit table, starting and
// killing units, configurations, the stop queue, and never two keepers on
// one directory.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "internal/rezaradi/test_fixture.h"

namespace vvz::rezaradi {
namespace {

using testing::DaemonTest;

// Polls every 10 ms for conditions that change without a keeper event, where FakeKeepers::WaitFor
// would not be woken. The check after the deadline still counts a condition that came true during
// the last sleep.
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class ServiceManagerTest : public DaemonTest {
 protected:
  // The base SetUp must come first: NewNode and Layout read the connection info and the data
  // directory it fills in. node_ only borrows the node; nodes_ owns it until TearDown.
  void SetUp() override {
    DaemonTest::SetUp();
    node_ = &NewNode();
    tureen_ = Layout({{"h1", {Entry("shard-1", 1, 5432), Entry("shard-2", 1, 5433)}}});
    cd_ = Cluster();
  }
  Manager& mgr() { return *node_->mgr; }
  // Blocks without a deadline until a unit's name is queued. A failed receive gives its error
  // text, so a test can compare a closed queue as a plain string.
  std::string NextStopped() {
    auto name = mgr().StopChan().Recv(core::Context::Background());
    return name ? *name : name.error().Text();
  }
  testing::Node* node_ = nullptr;
  TureenData tureen_;
  ClusterData cd_;
};

TEST_F(ServiceManagerTest, UnitTableStartKillAndStopQueue) {
  auto& keepers = *node_->keepers;
  const auto& e1 = tureen_.Layout["h1"].Keepers[0];
  // StartNewKeeper returns an error that is true on failure, so ASSERT_FALSE here means the start
  // succeeded.
  ASSERT_FALSE(mgr().StartNewKeeper(tureen_, cd_, e1, cs_));
  ASSERT_FALSE(mgr().StartNewKeeper(tureen_, cd_, tureen_.Layout["h1"].Keepers[1], cs_));
  // The fake marks a unit as running from Start, on the unit's own thread, so the test has to wait
  // for both after StartNewKeeper has returned.
  ASSERT_TRUE(keepers.WaitFor([&] { return keepers.Running().size() == 2; }));

  // Twice the same entry: refused, the first unit goes on.
  auto again = mgr().StartNewKeeper(tureen_, cd_, e1, cs_);
  EXPECT_TRUE(core::Is(again, ErrAlreadyStarted));
  EXPECT_EQ(again.Text(), Unit("shard-1", 1) + ": already started");
  EXPECT_EQ(keepers.Count("start", Unit("shard-1", 1)), 1u);

  auto services = mgr().GetServices();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(mgr().GetServicesTotal(), 2u);
  // The store key is built from the cluster name, the shard and the uid: shard-1 with uid 1 ends
  // in shard-1/keepers/info/keeper_1.
  EXPECT_EQ(services[0], (ServiceInfo{Unit("shard-1", 1),
                                      "korvane/" + ClusterName() + "/velha/cluster/shard-1/keepers/info/keeper_1",
                                      KeeperDir("shard-1", 1), "uuid-1", true}));
  EXPECT_EQ(services[1].Name, Unit("shard-2", 1));

  auto unknown = mgr().KillService("keeper@nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "keeper@nobody: not found");
  EXPECT_TRUE(core::Is(unknown.error(), ErrNotFound));

  auto end = mgr().KillService(Unit("shard-1", 1));
  ASSERT_TRUE(end);
  // The kill only begins the stop; the value it returns signals the end. After that the name is
  // taken from the stop queue, which reports killed units too.
  WaitEnd(core::Context::Background(), *end);
  EXPECT_EQ(NextStopped(), Unit("shard-1", 1));
  EXPECT_EQ(mgr().GetServicesTotal(), 1u);
  EXPECT_EQ(keepers.Count("stop", Unit("shard-1", 1)), 1u);
  // The fake sets its state when it starts and deletes it before Start returns, so nothing may be
  // left under the name once the unit has ended.
  EXPECT_FALSE(node_->mgr->KeeperStates()->Get(Unit("shard-1", 1)));

  // A keeper that ends by itself leaves the table the same way.
  keepers.EndNow(Unit("shard-2", 1));
  EXPECT_EQ(NextStopped(), Unit("shard-2", 1));
  EXPECT_EQ(mgr().GetServicesTotal(), 0u);

  mgr().Close();
  mgr().Close();  // once only
  EXPECT_EQ(NextStopped(), "channel closed");
}

TEST_F(ServiceManagerTest, SecondKillOfAnEndingUnitGivesTheSameEnd) {
  auto& keepers = *node_->keepers;
  const std::string unit = Unit("shard-1", 1);
  keepers.HoldLockAfterStop(unit, true);  // keeps the unit ending
  ASSERT_FALSE(mgr().StartNewKeeper(tureen_, cd_, tureen_.Layout["h1"].Keepers[0], cs_));
  auto first = mgr().KillService(unit);
  ASSERT_TRUE(first);
  // The fake stores the held lock before it records "stop". Waiting for that event makes sure
  // ReleaseLock finds the lock; called earlier it would do nothing, and the wait below would not
  // finish.
  ASSERT_TRUE(keepers.WaitFor([&] { return keepers.Count("stop", unit) == 1; }));
  auto second = mgr().KillService(unit);
  ASSERT_TRUE(second) << second.error().Text();
  keepers.ReleaseLock(unit);
  // Only the second result is waited for: it has to be signalled by the same ending that the first
  // kill began.
  WaitEnd(core::Context::Background(), *second);
  EXPECT_EQ(NextStopped(), unit);
}

TEST_F(ServiceManagerTest, NoSecondKeeperOnADirectoryStillLocked) {
  auto& keepers = *node_->keepers;
  const std::string unit = Unit("shard-1", 1);
  const auto& entry = tureen_.Layout["h1"].Keepers[0];
  keepers.HoldLockAfterStop(unit, true);
  ASSERT_FALSE(mgr().StartNewKeeper(tureen_, cd_, entry, cs_));
  auto end = mgr().KillService(unit);
  ASSERT_TRUE(end);
  ASSERT_TRUE(keepers.WaitFor([&] { return keepers.Count("stop", unit) == 1; }));

  // The old keeper has returned but still holds the directory: the unit
  // has not ended, and no second keeper is built meanwhile.
  bool closed = false;
  (void)end->TryRecv(&closed);
  EXPECT_FALSE(closed);
  // The refusal is ErrAlreadyStarted because the ending unit still has its place in the table. A
  // lock held by someone outside the table gives ErrKeeperStillRunning instead, as the next test
  // shows.
  EXPECT_TRUE(core::Is(mgr().StartNewKeeper(tureen_, cd_, entry, cs_), ErrAlreadyStarted));

  // Switched off before the release, so that the second keeper closes its own lock when it stops.
  // Left on, that lock would be parked again with no one to release it.
  keepers.HoldLockAfterStop(unit, false);
  keepers.ReleaseLock(unit);
  WaitEnd(core::Context::Background(), *end);
  EXPECT_EQ(NextStopped(), unit);
  ASSERT_FALSE(mgr().StartNewKeeper(tureen_, cd_, entry, cs_));
  EXPECT_TRUE(keepers.WaitFor([&] { return keepers.Count("start", unit) == 2; }));
}

TEST_F(ServiceManagerTest, DirectoryLockedByAnotherHolderRefusesTheStart) {
  const auto& entry = tureen_.Layout["h1"].Keepers[0];
  auto osm = adapter::os::NewManager();
  // The test plays the other holder: it makes the directory and locks the same "lock" file the
  // fake opens, so the fake cannot take it.
  ASSERT_FALSE(osm->MkdirAll(KeeperDir("shard-1", 1), 0700));
  auto lock = osm->OpenFile(KeeperDir("shard-1", 1) + "/lock", O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(lock);
  ASSERT_FALSE((*lock)->Lock());

  auto err = mgr().StartNewKeeper(tureen_, cd_, entry, cs_);
  EXPECT_TRUE(core::Is(err, ErrKeeperStillRunning)) << err.Text();
  EXPECT_EQ(mgr().GetServicesTotal(), 0u);
  (void)(*lock)->Close();
  // Closing the file gave up the lock, and the refused start left nothing behind, so the same
  // entry starts without any cleaning up.
  EXPECT_FALSE(mgr().StartNewKeeper(tureen_, cd_, entry, cs_));
}

TEST_F(ServiceManagerTest, KeeperFaultEndsTheUnit) {
  const std::string unit = Unit("shard-1", 1);
  // The fake throws inside Start, on the unit's thread, so StartNewKeeper still reports success
  // and the fault shows only as a name in the stop queue. The throw also skips the closing of the
  // lock in Start; the keeper's destructor does it, so the restart below needs the old keeper to
  // be freed.
  node_->keepers->ThrowOnStart(unit, true);
  ASSERT_FALSE(mgr().StartNewKeeper(tureen_, cd_, tureen_.Layout["h1"].Keepers[0], cs_));
  EXPECT_EQ(NextStopped(), unit);
  EXPECT_EQ(mgr().GetServicesTotal(), 0u);
  // The faulty keeper's lock went with it: the unit starts again.
  node_->keepers->ThrowOnStart(unit, false);
  EXPECT_FALSE(mgr().StartNewKeeper(tureen_, cd_, tureen_.Layout["h1"].Keepers[0], cs_));
}

// A logger whose children, made for each unit, hold the thread that lets
// go of them until the test releases it: the last thing a unit's thread
// does is drop its logger.
class HoldingLogger final : public logger::Logger {
 public:
  HoldingLogger(logger::LoggerPtr inner, std::shared_future<void> release, std::atomic<int>* holding)
      : inner_(std::move(inner)), release_(std::move(release)), holding_(holding) {}
  // Runs on whichever thread drops the last reference. It counts first and waits second, so the
  // test can see that the thread has arrived. A null counter, as in the logger the test itself
  // makes, means no waiting.
  ~HoldingLogger() override {
    if (!holding_) return;
    ++*holding_;
    release_.wait();
  }
  bool Enabled(logger::Level level) const override { return inner_->Enabled(level); }
  void Write(logger::Level level, std::string message, logger::Fields fields,
             const std::source_location& loc) override {
    inner_->Write(level, std::move(message), std::move(fields), loc);
  }
  [[noreturn]] void Exit() override { std::abort(); }
  std::string GetLevel() const override { return inner_->GetLevel(); }
  void SetLevel(std::string_view level) override { inner_->SetLevel(level); }
  core::Error SetFormat(std::string_view format) override { return inner_->SetFormat(format); }
  void StackTrace(std::string_view level, std::source_location loc) override { inner_->StackTrace(level, loc); }
  uint64_t LogCount() const override { return inner_->LogCount(); }
  // The child gets counter_ as its holding_, but its own counter_ stays null. Children of a child
  // therefore do not hold, and the count rises only for direct children.
  std::shared_ptr<logger::Logger> WithFields(logger::Fields fields) override {
    return std::make_shared<HoldingLogger>(inner_->WithFields(std::move(fields)), release_, counter_);
  }
  // The children made from now on hold their last owner.
  void HoldChildren(std::atomic<int>* counter) { counter_ = counter; }

 private:
  logger::LoggerPtr inner_;
  std::shared_future<void> release_;
  std::atomic<int>* holding_ = nullptr;
  std::atomic<int>* counter_ = nullptr;
};

// Close returns only once the threads of the units have ended: a unit's
// thread held at its very end keeps Close waiting (before, Close could
// return, and the manager be freed, while a unit's thread still ran in
// it). Then many managers closed and freed right after a unit ended.
TEST_F(ServiceManagerTest, CloseWaitsForTheUnitThreadsToEnd) {
  const auto& entry = tureen_.Layout["h1"].Keepers[0];
  const std::string unit = Unit("shard-1", 1);
  {
    // Declared before the logger and the manager so that they are destroyed after them: the child
    // loggers keep a pointer to holding and wait on the future of release.
    std::promise<void> release;
    std::atomic<int> holding{0};
    auto log = std::make_shared<HoldingLogger>(node_->log, release.get_future().share(), nullptr);
    log->HoldChildren(&holding);
    // A manager of its own, so that closing it leaves the node's alone. It borrows the node's
    // resolver and fake keepers, so the unit gets the same name and address.
    auto m = std::make_shared<Manager>(info_);
    m->WithLogger(log).WithKeeperFactory(node_->keepers->Factory()).WithResolver(node_->mgr->Resolver());
    ASSERT_FALSE(m->StartNewKeeper(tureen_, cd_, entry, cs_));
    ASSERT_TRUE(node_->keepers->WaitFor([&] { return node_->keepers->Running().count(unit) == 1; }));
    node_->keepers->EndNow(unit);
    ASSERT_EQ(m->StopChan().Recv(ctx_).value_or(""), unit);
    // The name has already been received from the stop queue, yet the thread is still inside the
    // logger's destructor. A Close that waited only for the queue or the table would return at
    // this point.
    ASSERT_TRUE(Eventually([&] { return holding == 1; })) << "the unit's thread drops its logger last";
    std::atomic<bool> closed{false};
    // Close has to block here, so it runs on a second thread; the test thread must stay free to
    // release the logger.
    std::thread closer([&] {
      m->Close();
      closed = true;
    });
    // Gives a Close that does not wait the time to return. One that does wait is still blocked
    // however long this sleep takes, so a slow machine cannot make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(closed) << "Close returned while a unit's thread was still running";
    release.set_value();
    closer.join();
    EXPECT_TRUE(closed);
  }
  // Nothing holds the thread in these rounds, so the gap between the queued name and the thread's
  // end is left to the scheduler; 30 rounds give it many chances to show. Each round uses the same
  // directory, so its start also needs the lock of the round before to be gone.
  for (int i = 0; i < 30; ++i) {
    auto m = std::make_shared<Manager>(info_);
    m->WithLogger(node_->log).WithKeeperFactory(node_->keepers->Factory()).WithResolver(node_->mgr->Resolver());
    ASSERT_FALSE(m->StartNewKeeper(tureen_, cd_, entry, cs_));
    ASSERT_TRUE(node_->keepers->WaitFor([&] { return node_->keepers->Running().count(unit) == 1; }));
    node_->keepers->EndNow(unit);
    ASSERT_EQ(m->StopChan().Recv(ctx_).value_or(""), unit);
    m->Close();
    m.reset();
  }
}

TEST_F(ServiceManagerTest, AddressFailureAddsNothing) {
  // Makes the host name and interface lookups fail, so no address can be found for the keeper. The
  // start must fail before the unit enters the table.
  node_->host->Fail(true);
  auto err = mgr().StartNewKeeper(tureen_, cd_, tureen_.Layout["h1"].Keepers[0], cs_);
  EXPECT_TRUE(err);
  EXPECT_EQ(mgr().GetServicesTotal(), 0u);
}

TEST_F(ServiceManagerTest, ConfigurationsCompareApplyAndRefuse) {
  auto& keepers = *node_->keepers;
  const std::string unit = Unit("shard-1", 1);
  const auto& entry = tureen_.Layout["h1"].Keepers[0];
  ASSERT_FALSE(mgr().StartNewKeeper(tureen_, cd_, entry, cs_));

  // "h1" is the name NewNode gave the fake host. It becomes the configuration's address, so the
  // result equals the running one only if StartNewKeeper resolved the same name.
  auto same = mgr().MakeNewKeeperConfig(tureen_, cd_, unit, "h1", entry);
  auto changed = mgr().IsConfigChanged(unit, same);
  // Two levels: the result itself tells whether the unit was found, the value inside whether the
  // configuration differs.
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);

  // Any field of the documents that reaches the configuration counts.
  struct Case {
    const char* name;
    std::function<void(TureenData&, ClusterData&)> change;
  };
  // The quorum case leaves the entry of h1 alone: a second shard-1 keeper on h2 changes the
  // numbers calculated over the whole layout, and these reach the first keeper's configuration as
  // well.
  const std::vector<Case> cases = {
      {"port", [](TureenData& t, ClusterData&) { t.Layout["h1"].Keepers[0].PgPort = 6000; }},
      {"priority", [](TureenData& t, ClusterData&) { t.Layout["h1"].Keepers[0].Priority = 3; }},
      {"user password", [](TureenData&, ClusterData& c) { c.Spec.Users[0].Password = "other"; }},
      {"ssl mode", [](TureenData&, ClusterData& c) { c.Spec.PgSSLMode = "require"; }},
      {"quorum", [](TureenData& t, ClusterData&) { t.Layout["h2"].Keepers = {Entry("shard-1", 2, 5432)}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so that one change cannot hide behind an earlier one.
    TureenData t = tureen_;
    ClusterData cd = cd_;
    c.change(t, cd);
    auto cfg = mgr().MakeNewKeeperConfig(t, cd, unit, "h1", t.Layout["h1"].Keepers[0]);
    auto differs = mgr().IsConfigChanged(unit, cfg);
    ASSERT_TRUE(differs);
    EXPECT_TRUE(*differs);
  }

  auto cfg = same;
  cfg.PgPort = "6000";
  keepers.RefuseApply(unit, true);
  EXPECT_TRUE(mgr().ApplyConfig(unit, cfg));
  EXPECT_TRUE(*mgr().IsConfigChanged(unit, cfg));  // the unit keeps its configuration
  keepers.RefuseApply(unit, false);
  EXPECT_FALSE(mgr().ApplyConfig(unit, cfg));
  EXPECT_FALSE(*mgr().IsConfigChanged(unit, cfg));
  // The fake records "apply" only after accepting, so of the two calls the refused one is not
  // counted.
  EXPECT_EQ(keepers.Count("apply", unit), 1u);

  EXPECT_FALSE(mgr().ResetErrors(unit));
  EXPECT_EQ(keepers.Count("reset", unit), 1u);
  for (auto err : {mgr().ApplyConfig("x", cfg), mgr().ResetErrors("x"), mgr().IsConfigChanged("x", cfg).error()}) {
    EXPECT_EQ(err.Text(), "x: not found");
  }
}

TEST_F(ServiceManagerTest, KeeperConfigurationFromTheDocuments) {
  auto t = tureen_;
  t.Layout["h1"].Keepers[0].Priority = 7;
  t.Layout["h2"].Keepers = {Entry("shard-1", 2, 5432)};
  auto cd = cd_;
  cd.Spec.Users.clear();
  cd.Spec.PgSuUsername = "admin";
  cd.Spec.PgSuPassword = "pw";
  cd.Spec.PgSSLRootCert = "/etc/ca.pem";
  cd.Spec.MarloSpec.VelhaAutoRewind = true;
  // With no users listed, the superuser has to be made from PgSuUsername and PgSuPassword. The
  // copy proves that this user goes into the configuration only and not back into the document.
  const ClusterData before = cd;
  const std::string unit = Unit("shard-1", 1);
  auto c = mgr().MakeNewKeeperConfig(t, cd, unit, "198.18.0.11", t.Layout["h1"].Keepers[0]);
  EXPECT_EQ(cd, before);  // the document is not changed

  EXPECT_EQ(c.Name, unit);
  EXPECT_EQ(c.ID, 1);
  EXPECT_EQ(c.UID, "keeper_1");
  EXPECT_EQ(c.KorvaneClusterUUID, "uuid-1");
  EXPECT_EQ(c.DataDir, KeeperDir("shard-1", 1));
  EXPECT_EQ(c.PgListenAddress, "*");
  EXPECT_EQ(c.PgAdvertiseAddress, "198.18.0.11");
  EXPECT_EQ(c.Address, "198.18.0.11");
  // Entry derives the other ports from the first: 5432 + 1000 = 6432 and 5432 + 2000 = 7432. The
  // configuration carries them as strings.
  EXPECT_EQ(c.PgPort, "5432");
  EXPECT_EQ(c.LumoPort, "6432");
  EXPECT_EQ(c.VelhaPort, "7432");
  EXPECT_EQ(c.InitialRole, entities::cluster::InstantRole("leader"));
  auto [nq, mn] = t.CalculateNQuorumMinNodes("shard-1");
  EXPECT_EQ(c.NQuorum, nq);
  EXPECT_EQ(c.MinNodes, mn);
  EXPECT_EQ(c.ClusterName, ClusterName());
  EXPECT_EQ(c.PgSSLRootCert, "/etc/ca.pem");
  ASSERT_FALSE(c.Users.empty());
  EXPECT_EQ(c.Users[0].Name, "admin");
  EXPECT_EQ(c.Priority, std::optional<int64_t>(7));
  EXPECT_EQ(c.StorePrefix, "korvane/" + ClusterName() + "/velha/cluster");
  EXPECT_EQ(c.RepGroup, "shard-1");
  EXPECT_EQ(c.StoreEndpoints, server_->EndpointList());
  EXPECT_TRUE(c.AutoRewind);
  EXPECT_FALSE(c.VelhaReplicaWithTidekeep);
}

TEST_F(ServiceManagerTest, ClusterNameWithPatternCharactersIsMatchedLiterally) {
  auto info = info_;
  // In a regular expression the dot would match any character. The name has to come through
  // unchanged in the unit name, the directory and the store key.
  info.ClusterName = "a.b";
  Manager m(info);
  m.WithKeeperFactory(node_->keepers->Factory()).WithResolver(adapter::resolver::Resolver().WithHost(node_->host));
  ASSERT_FALSE(m.StartNewKeeper(tureen_, cd_, tureen_.Layout["h1"].Keepers[0], cs_));
  auto services = m.GetServices();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].Name, "keeper@a.b_shard-1_keeper_1");
  EXPECT_EQ(services[0].DataDir, dataDir_ + "/keeper-a.b-shard-1-1");
  EXPECT_EQ(services[0].StoreKey, "korvane/a.b/velha/cluster/shard-1/keepers/info/keeper_1");
  // The manager lives on the stack with a unit still running, so it is closed before it goes out
  // of scope and before TearDown removes the directory.
  m.Close();
}

}  // namespace
}  // namespace vvz::rezaradi
