// Reconfiguration passes on a real etcd: the event loop watches the
// documents, fake keepers record what they are asked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "internal/port/http/test_client.h"
#include "internal/rezaradi/httpapi/server.h"
#include "internal/rezaradi/test_fixture.h"

namespace vvz::rezaradi {
namespace {

using testing::DaemonTest;
using testing::Node;
namespace fs = std::filesystem;

// Waits for a condition outside the keepers (store keys, files, counters).
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The condition is polled every 10 ms and tested once more after the deadline, so a change that
  // lands during the last sleep still counts. It can run many times, so it must not change what it
  // looks at.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The node's log, for the message of a failed expectation.
std::string LogOf(const Node& n) {
  // Gives one line per entry: level, message and the "error" field. Some tests also search this
  // text, so the cause of a failure can be matched as well as its message.
  std::string out;
  for (const auto& e : n.log->Entries()) out += std::string(logger::LevelName(e.level)) + " " + e.message + " " + e.Field("error") + "\n";
  return out;
}

// Adds the retry trigger and the store keys of a keeper to the daemon fixture. The key helpers
// must build the same paths as StatusKeys writes, otherwise a check for "<absent>" would pass on a
// key that never existed.
class ReconfigureTest : public DaemonTest {
 protected:
  // Lets the node's armed retry timer fire.
  static void FireRetry(Node& n) {
    // The clock is moved only once something sleeps on it, because a timer armed after the jump
    // would count from the new time. A failed ASSERT here leaves only this helper: the test
    // records the failure and goes on.
    ASSERT_TRUE(Eventually([&] { return n.clock.Sleepers() >= 1; })) << "no retry armed";
    n.clock.Advance(core::Second * 2);
  }
  // Seeds what a keeper leaves in the store: its status document, its remote log key and one key
  // below that. The child key shows whether a purge takes the whole subtree or just the key
  // itself.
  void StatusKeys(const std::string& shard, int uid) {
    const std::string base = "korvane/" + ClusterName();
    ASSERT_FALSE(raw_->Put(ctx_, base + "/velha/cluster/" + shard + "/keepers/info/keeper_" + std::to_string(uid), "{}"));
    const std::string logs = base + "/velha/remoteLogs/" + shard + "/keeper_" + std::to_string(uid);
    ASSERT_FALSE(raw_->Put(ctx_, logs, "x"));
    ASSERT_FALSE(raw_->Put(ctx_, logs + "/1", "y"));
  }
  // For shard-1 and uid 1 this ends in "/velha/cluster/shard-1/keepers/info/keeper_1", the same
  // form that KeeperStoreKey builds.
  std::string StatusKey(const std::string& shard, int uid) {
    return "korvane/" + ClusterName() + "/velha/cluster/" + shard + "/keepers/info/keeper_" + std::to_string(uid);
  }
  std::string LogsKey(const std::string& shard, int uid) {
    return "korvane/" + ClusterName() + "/velha/remoteLogs/" + shard + "/keeper_" + std::to_string(uid);
  }
};

// Walks one node through a chain of layout edits. Every step edits the same document and starts
// from the units the previous step left, so the steps cannot be reordered or run alone.
TEST_F(ReconfigureTest, UnitsFollowTheLayout) {
  auto t = Layout({{"h1", {Entry("shard-1", 1, 5432), Entry("shard-2", 1, 5433)}},
                   {"h2", {Entry("shard-1", 2, 5432)}}});
  PutDocs(t, Cluster());
  auto& n = NewNode("h1");
  auto& k = *n.keepers;
  n.Run();

  // Only this host's entries.
  ASSERT_TRUE(k.WaitFor([&] { return k.Running().size() == 2; }));
  // The shard-1 entry with uid 2 belongs to h2 and must not show up here.
  EXPECT_EQ(k.Running(), (std::set<std::string>{Unit("shard-1", 1), Unit("shard-2", 1)}));
  ASSERT_TRUE(Eventually([&] { return n.state->ClusterUUID() == "uuid-1"; }));

  // Unchanged documents: every unit is already ok, nothing applied.
  ASSERT_FALSE(cs_->PutTureenData(ctx_, t));
  auto passes = n.Reconciliations();
  ASSERT_TRUE(Eventually([&] { return n.Reconciliations() > passes; }));
  EXPECT_EQ(k.Count("apply", Unit("shard-1", 1)), 0u);

  // A changed port reaches the running keeper.
  t.Layout["h1"].Keepers[0].PgPort = 6432;
  ASSERT_FALSE(cs_->PutTureenData(ctx_, t));
  ASSERT_TRUE(k.WaitFor([&] { return k.Count("apply", Unit("shard-1", 1)) == 1; }));
  // The keeper configuration holds ports as text, so the number 6432 in the layout arrives as
  // "6432".
  EXPECT_EQ(k.Events().back().config.PgPort, "6432");
  // shard-2 sits on the same host but its own entry did not change, so its keeper must not be
  // bothered.
  EXPECT_EQ(k.Count("apply", Unit("shard-2", 1)), 0u);

  // Stopped: the unit ends, its data and store entries stay.
  StatusKeys("shard-2", 1);
  t.Layout["h1"].Keepers[1].Stopped = true;
  ASSERT_FALSE(cs_->PutTureenData(ctx_, t));
  ASSERT_TRUE(k.WaitFor([&] { return k.Count("stop", Unit("shard-2", 1)) == 1; }));
  // Waited for separately: the stop can be seen while the unit is still in the table, because
  // runUnit removes the entry only after the keeper has returned and its lock file is free.
  ASSERT_TRUE(Eventually([&] { return n.mgr->GetServicesTotal() == 1; }));
  EXPECT_TRUE(Exists(KeeperDir("shard-2", 1)));
  EXPECT_EQ(Value(StatusKey("shard-2", 1)), "{}");

  // Removed while running: stopped and disabled, its keys and directory
  // gone.
  StatusKeys("shard-1", 1);
  // Drops both old entries at once, shard-1 that still runs and shard-2 that is already stopped,
  // and puts shard-3 in their place, so the host itself stays in the layout.
  t.Layout["h1"].Keepers.clear();
  t.Layout["h1"].Keepers.push_back(Entry("shard-3", 1, 5434));
  ASSERT_FALSE(cs_->PutTureenData(ctx_, t));
  ASSERT_TRUE(k.WaitFor([&] { return k.Count("stop", Unit("shard-1", 1)) == 1; }));
  // The key checks below do not wait, so they also demand that the store entries are gone by the
  // time the directory is.
  ASSERT_TRUE(Eventually([&] { return !Exists(KeeperDir("shard-1", 1)); }));
  EXPECT_EQ(Value(StatusKey("shard-1", 1)), "<absent>");
  EXPECT_EQ(Value(LogsKey("shard-1", 1)), "<absent>");
  EXPECT_EQ(Value(LogsKey("shard-1", 1) + "/1"), "<absent>");
  ASSERT_TRUE(k.WaitFor([&] { return k.Running() == std::set<std::string>{Unit("shard-3", 1)}; }));

  // A keeper that ends by itself is started again.
  k.EndNow(Unit("shard-3", 1));
  // The first start came from the layout edit, the second can only be the restart.
  ASSERT_TRUE(k.WaitFor([&] { return k.Count("start", Unit("shard-3", 1)) == 2; }));

  // The host leaves the layout: every unit is disabled, then nothing runs.
  t.Layout.erase("h1");
  ASSERT_FALSE(cs_->PutTureenData(ctx_, t));
  ASSERT_TRUE(k.WaitFor([&] { return k.Running().empty(); }));
  ASSERT_TRUE(Eventually([&] { return !Exists(KeeperDir("shard-3", 1)) && n.mgr->GetServicesTotal() == 0; }));
  // Looks at the newest info message, so the pass must have nothing further to say at that level
  // after it.
  ASSERT_TRUE(Eventually([&] { return n.log->Messages(logger::Level::Info).back() == "no running keepers"; }));
  // Not finding itself, the host looks again later.
  int lookups = n.host->Lookups();
  FireRetry(n);
  ASSERT_TRUE(Eventually([&] { return n.host->Lookups() > lookups; }));
  EXPECT_FALSE(n.ended);
}

// Removing an instance also removes the tablespace directories its pg_tblspc links lead to. One
// link qualifies here, and each of the others breaks a different condition and must leave its
// target alone.
TEST_F(ReconfigureTest, TablespacePurgeRemovesOnlyWhatBelongsToTheInstance) {
  auto t = Layout({{"h1", {Entry("shard-1", 1, 5432), Entry("shard-2", 1, 5433)}}});
  PutDocs(t, Cluster());
  auto& n = NewNode("h1");
  auto& k = *n.keepers;
  n.Run();
  ASSERT_TRUE(k.WaitFor([&] { return k.Running().size() == 2; }));

  // PostgreSQL keeps one symbolic link per tablespace in this directory, named by the tablespace's
  // OID. They are made by hand because the fake keeper runs no database.
  const std::string tblspc = KeeperDir("shard-1", 1) + "/postgres/pg_tblspc";
  fs::create_directories(tblspc);
  fs::create_directories(dataDir_ + "/ts/own");
  fs::create_directories(dataDir_ + "/ts/hidden");
  // A writable array, because mkdtemp replaces the X characters in place.
  char outside[] = "/tmp/rezaradi-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(outside), nullptr);
  struct Link {
    const char* name;
    std::string target;
    bool removed;
  };
  // Only 16384 has a numeric name and an absolute target inside the data directory that belongs to
  // nobody else. 16388 begins with the data directory's path but climbs out through "..", so
  // comparing prefixes of the raw text would wrongly accept it. 16389 lies inside the data
  // directory but is the home of a unit that still runs, and .16390 has a proper target under a
  // name that is not a plain number.
  const std::vector<Link> links = {
      {"16384", dataDir_ + "/ts/own", true},
      {"16385", "relative/ts", false},
      {"16386", "/", false},
      {"16387", outside, false},
      {"16388", dataDir_ + "/../" + fs::path(outside).filename().string(), false},
      {"16389", KeeperDir("shard-2", 1), false},
      {".16390", dataDir_ + "/ts/hidden", false},
  };
  for (const auto& l : links) fs::create_directory_symlink(l.target, tblspc + "/" + l.name);
  fs::create_directories(tblspc + "/16391");  // not a link

  // The first entry is shard-1; shard-2 stays in the layout and has to keep running throughout.
  t.Layout["h1"].Keepers.erase(t.Layout["h1"].Keepers.begin());
  ASSERT_FALSE(cs_->PutTureenData(ctx_, t));
  ASSERT_TRUE(Eventually([&] { return !Exists(KeeperDir("shard-1", 1)); }));
  // Checked without waiting: the links live inside the keeper directory, so their targets have to
  // be dealt with before that directory goes.
  EXPECT_FALSE(Exists(dataDir_ + "/ts/own"));
  EXPECT_TRUE(Exists(dataDir_ + "/ts/hidden"));
  EXPECT_TRUE(Exists(outside));
  EXPECT_TRUE(Exists(KeeperDir("shard-2", 1)));
  EXPECT_EQ(k.Running(), std::set<std::string>{Unit("shard-2", 1)});
  fs::remove_all(outside);
}

// A host that cannot tell which layout entry is its own must not take that for having been
// removed. Each round breaks the lookup, changes the layout, sees the unit survive both the pass
// and its retry, then repairs the host and expects the held back change to arrive.
TEST_F(ReconfigureTest, UnknownAddressChangesNothingAndIsRetried) {
  auto t = Layout({{"h1", {Entry("shard-1", 1, 5432)}}, {"h2", {Entry("shard-1", 2, 5432)}}});
  PutDocs(t, Cluster());
  auto& n = NewNode("h1");
  auto& k = *n.keepers;
  n.Run();
  ASSERT_TRUE(k.WaitFor([&] { return k.Running().size() == 1; }));

  struct Case {
    const char* name;
    std::function<void()> breakIt;
  };
  const std::vector<Case> cases = {
      {"host facts cannot be read", [&] { n.host->Fail(true); }},
      {"host name and address no longer found", [&] { n.host->Set("renamed", {"10.1.1.1"}); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    c.breakIt();
    // A layout change that, with the host unknown, would disable the unit.
    t.Layout["h1"].Keepers[0].Priority = 5 + static_cast<int>(i);
    int before = n.host->Lookups();
    ASSERT_FALSE(cs_->PutTureenData(ctx_, t));
    ASSERT_TRUE(Eventually([&] { return n.host->Lookups() > before; }));
    // Sampled again, so that the next wait is met by the retry and not by the lookup that the
    // document change caused.
    before = n.host->Lookups();
    FireRetry(n);
    ASSERT_TRUE(Eventually([&] { return n.host->Lookups() > before; }));  // retried
    EXPECT_EQ(k.Running(), std::set<std::string>{Unit("shard-1", 1)});
    EXPECT_EQ(k.Count("stop", Unit("shard-1", 1)), 0u);
    EXPECT_TRUE(Exists(KeeperDir("shard-1", 1)));

    // Both settings are restored whichever case broke them, so the next round starts from a host
    // that is found again.
    n.host->Fail(false);
    n.host->Set("h1", {"198.18.0.11"});
    FireRetry(n);
    // One apply per round: the count is 1 after the first repair and 2 after the second. An apply
    // made while the host was unknown would push it past the expected value.
    ASSERT_TRUE(k.WaitFor([&] { return k.Count("apply", Unit("shard-1", 1)) == i + 1; }));
  }
}

// A port that is taken when the API should start: the pass reports it,
// and the API answers after the next pass once the port is free.
TEST_F(ReconfigureTest, AnAPIPortThatWasTakenIsServedAtTheNextPass) {
  int port = port::http::testing::FreePort();
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Holds the port on every local IPv4 address, so the clash does not depend on which one the
  // servers bind.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(taken, 1), 0);

  auto cd = Cluster();
  cd.Spec.HTTP = entities::cluster::HTTP{.Port = port, .PortMetrics = port};
  // This host's only entry is stopped: its pass ends with the HTTP
  // servers' retry as its one timer.
  PutDocs(Layout({{"h1", {Entry("shard-1", 1, 5432, /*stopped=*/true)}}, {"h2", {Entry("shard-1", 2, 5432)}}}), cd);
  auto& n = NewNode("h1");
  // The state pointer below is built with an empty owner, so it keeps no count and n.state has to
  // outlive the servers that read through it.
  httpapi::Deps deps;
  deps.clusterName = ClusterName();
  deps.etcdURLs = {server_->EndpointList()};
  // The node state holds the servers' manager: the view does not hold
  // the node state in turn.
  deps.state = httpapi::NodeViewOf(std::shared_ptr<const NodeState>(std::shared_ptr<void>(), n.state.get()));
  deps.procMng = httpapi::ServicesOf(n.mgr);
  deps.keeperStates = n.mgr->KeeperStates();
  deps.storeConn = std::make_shared<entities::store::ClusterStoreConnInfo>(info_);
  deps.log = n.log;
  auto http = std::make_shared<httpapi::ManagerHTTP>(deps);
  // Attached before Run, so that the very first pass already tries to start the servers on the
  // taken port.
  n.state->WithHTTP(http);
  n.Run();

  ASSERT_TRUE(Eventually([&] { return LogOf(n).find("no running keepers") != std::string::npos; })) << LogOf(n);
  // The start failure is looked for without waiting, so it must be in the log before the "no
  // running keepers" message that ended the wait above.
  EXPECT_NE(LogOf(n).find("couldn't start the http servers"), std::string::npos) << LogOf(n);
  EXPECT_NE(LogOf(n).find("bind: address already in use"), std::string::npos) << LogOf(n);
  ::close(taken);
  // Freeing the port starts nothing by itself; the servers come up only with the pass that the
  // retry brings.
  EXPECT_FALSE(port::http::testing::CanConnect(port));
  FireRetry(n);
  ASSERT_TRUE(port::http::testing::WaitListening(port)) << LogOf(n);
  httplib::Client cli("127.0.0.1", port);
  auto status = cli.Get("/rezaradi/v1/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  n.Stop();
  http->Stop();
}

// A changed cluster UUID means that the data on disk belongs to another cluster. The unit is
// stopped, its directory purged and the keeper started anew, instead of being handed a new
// configuration.
TEST_F(ReconfigureTest, NewClusterUUIDStartsUnitsAfresh) {
  auto t = Layout({{"h1", {Entry("shard-1", 1, 5432)}}});
  PutDocs(t, Cluster());
  auto& n = NewNode("h1");
  auto& k = *n.keepers;
  n.Run();
  ASSERT_TRUE(k.WaitFor([&] { return k.Running().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return n.state->ClusterUUID() == "uuid-1"; }));
  // Made while the keeper runs, as a marker: if it is still there after the second start, the old
  // data was kept.
  fs::create_directories(KeeperDir("shard-1", 1) + "/postgres/base");

  t.ClusterUUID = "uuid-2";
  ASSERT_FALSE(cs_->PutTureenData(ctx_, t));
  ASSERT_TRUE(k.WaitFor([&] { return k.Count("start", Unit("shard-1", 1)) == 2; }));
  EXPECT_EQ(k.Count("stop", Unit("shard-1", 1)), 1u);
  EXPECT_FALSE(Exists(KeeperDir("shard-1", 1) + "/postgres/base"));  // purged before the new start
  ASSERT_TRUE(Eventually([&] { return n.state->ClusterUUID() == "uuid-2"; }));
  // StartNewKeeper copies the UUID into the table entry once, at the start, so the new value shows
  // that this is a new unit.
  EXPECT_EQ(n.mgr->GetServices().at(0).ClusterUUID, "uuid-2");
}

// Contrasts two ways to end up with no units: an orderly stop of the cluster, after which the
// daemon carries on and can start them again, and a failing pass, which ends the daemon. The data
// directories outlive both.
TEST_F(ReconfigureTest, StoppedClusterStopsEverythingAndDataDirModeEndsTheDaemon) {
  auto t = Layout({{"h1", {Entry("shard-1", 1, 5432), Entry("shard-2", 1, 5433)}}});
  PutDocs(t, Cluster());
  auto& n = NewNode("h1");
  auto& k = *n.keepers;
  n.Run();
  ASSERT_TRUE(k.WaitFor([&] { return k.Running().size() == 2; })) << LogOf(n);

  t.StopAllInstances();
  ASSERT_FALSE(cs_->PutTureenData(ctx_, t));
  ASSERT_TRUE(k.WaitFor([&] { return k.Running().empty(); })) << LogOf(n);
  ASSERT_TRUE(Eventually([&] { return n.mgr->GetServicesTotal() == 0; })) << LogOf(n);
  EXPECT_TRUE(Exists(KeeperDir("shard-1", 1))) << LogOf(n);

  t.StartAllInstances();
  ASSERT_FALSE(cs_->PutTureenData(ctx_, t));
  ASSERT_TRUE(k.WaitFor([&] { return k.Running().size() == 2; })) << LogOf(n);

  // A data directory open to others: the pass fails and the daemon stops
  // every unit.
  ::chmod(dataDir_.c_str(), 0755);
  // The document is the same as in the previous write. It is stored again only to wake the event
  // loop, since a changed directory mode is not itself a document change.
  ASSERT_FALSE(cs_->PutTureenData(ctx_, t));
  ASSERT_TRUE(k.WaitFor([&] { return n.ended.load(); })) << LogOf(n);
  // The result is read only after the ended flag was seen. Mode 0755 fails because it lets others
  // read and enter the directory, which neither accepted mode does.
  EXPECT_EQ(n.result.Text(), "couldn't update local tureen data: DataDir " + dataDir_ +
                                 " permissions should be u=rwx (0700) or u=rwx,g=rx (0750)")
      << LogOf(n);
  EXPECT_TRUE(k.Running().empty()) << LogOf(n);
  EXPECT_EQ(n.mgr->GetServicesTotal(), 0u);
  EXPECT_TRUE(Exists(KeeperDir("shard-1", 1))) << LogOf(n);
}

// Two hosts with one running and one stopped entry each share the flag. Each purges its own
// stopped entry, and the flag may go only when both have done so; a host that came later would
// otherwise find it cleared and keep its old data.
TEST_F(ReconfigureTest, CleanOnInitPurgesEachHostOnceAndClearsTheFlagLast) {
  auto t = Layout({{"198.18.0.11", {Entry("shard-1", 1, 5432), Entry("shard-2", 1, 5433, true)}},
                   {"198.18.0.12", {Entry("shard-1", 2, 5432), Entry("shard-2", 2, 5433, true)}}});
  auto cd = Cluster();
  cd.Spec.NeedCleanDataOnInit = true;
  cd.Spec.PgSSLMode = "prefer";
  PutDocs(t, cd);
  // The stopped entries never get a keeper that would create these directories, so the test makes
  // the data to be purged.
  for (auto dir : {KeeperDir("shard-2", 1), KeeperDir("shard-2", 2)}) fs::create_directories(dir + "/postgres");

  auto& a = NewNode("h1", "198.18.0.11");
  a.Run();
  ASSERT_TRUE(a.keepers->WaitFor([&] { return a.keepers->Running().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return !Exists(KeeperDir("shard-2", 1)); }));
  // The other host has not purged yet: the flag stays for it.
  auto stored = cs_->GetClusterData(ctx_);
  ASSERT_TRUE(stored);
  // Only the first node has been started so far, so the flag must still be set and the second
  // host's directory untouched.
  EXPECT_TRUE(stored->Spec.NeedCleanDataOnInit);
  EXPECT_TRUE(Exists(KeeperDir("shard-2", 2)));
  EXPECT_TRUE(Exists(KeeperDir("shard-1", 1)));  // running entries keep their data

  auto& b = NewNode("h2", "198.18.0.12");
  b.Run();
  ASSERT_TRUE(Eventually([&] { return !Exists(KeeperDir("shard-2", 2)); }));
  ASSERT_TRUE(Eventually([&] {
    auto cd = cs_->GetClusterData(ctx_);
    return cd && !cd->Spec.NeedCleanDataOnInit;
  }));
  stored = cs_->GetClusterData(ctx_);
  EXPECT_EQ(stored->Spec.PgSSLMode, "prefer");  // the rest of the document as it was
  // The marks must go together with the flag: one left over from this round could make a host look
  // already purged in the next.
  ASSERT_TRUE(Eventually([&] {
    auto marks = raw_->List(ctx_, cs_->CalcKeyName(kCleanDataMarks) + "/", true);
    return marks && marks->empty();
  }));

  // A second round purges again.
  fs::create_directories(KeeperDir("shard-2", 1) + "/postgres");
  // Read afresh, so that the second round changes nothing but the flag in the document as it is
  // now stored.
  cd = *cs_->GetClusterData(ctx_);
  cd.Spec.NeedCleanDataOnInit = true;
  ASSERT_FALSE(cs_->PutClusterData(ctx_, cd));
  // Both nodes are still running from the first round, so the purge follows from the document
  // change and needs no restart of the daemon.
  ASSERT_TRUE(Eventually([&] { return !Exists(KeeperDir("shard-2", 1)); }));
}

}  // namespace
}  // namespace vvz::rezaradi
