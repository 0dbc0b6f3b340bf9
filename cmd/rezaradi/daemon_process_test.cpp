// The daemon as a process on simulated hosts, with fake keepers that
// write what they are asked into a file of their host: each daemon runs
// only its own host's units, follows the layout, stops everything on
// SIGTERM, and keeps its units through a store outage.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/global/global.h"
#include "internal/json/base64.h"
#include "internal/testsupport/fabric/fabric.h"
#include "internal/token/token.h"

namespace vvz::cmd::rezaradi {
namespace {

using namespace std::chrono_literals;
using testsupport::fabric::Address;
using testsupport::fabric::Fabric;
using testsupport::fabric::Process;
using ::testing::HasSubstr;

constexpr const char* kCluster = "c1";
// A path as the host sees it: the daemon gets it as an argument, while the test reads the same
// file through HostPath.
constexpr const char* kEvents = "/tmp/keeper-events";

core::Context Ctx() { return core::Context::Background(); }

// Polls every 100 ms and asks once more after the limit, so a condition that came true during the
// last sleep still counts and even a zero limit checks once. The limit does not interrupt a
// predicate that is itself slow.
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// The other two ports follow from the first: 5432 gives 6432 and 7432, 5433 gives 6433 and 7433,
// so two keepers created on one host with neighbouring ports do not clash.
entities::cluster::KeeperInfo Entry(const std::string& shard, int uid, int port) {
  entities::cluster::KeeperInfo k;
  k.Id = {shard, uid};
  k.PgPort = port;
  k.LumoPort = port + 1000;
  k.VelhaPort = port + 2000;
  k.InitialRole = entities::cluster::InstantRole("leader");
  return k;
}

// For shard-1 and uid 1 this is "keeper@c1_shard-1_keeper_1", the name the event lines carry after
// their verb.
std::string Unit(const std::string& shard, int uid) {
  return fmt::format("keeper@{}_{}_keeper_{}", kCluster, shard, uid);
}

// Brings up two hosts and a store client of the test's own, through which it plays the part of the
// control tool by writing layouts. No daemon runs after SetUp; each test writes its layout and
// then starts the daemons it needs.
class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = Fabric::Up(Ctx(), {.hosts = 2});
    ASSERT_TRUE(f) << f.error().Text();
    fabric_ = std::move(*f);
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = kCluster;
    // These are the endpoints as reached from the test process; the daemons get EtcdEndpoints, the
    // addresses seen from the hosts.
    info.StoreConnInfo.Endpoints = fabric_->LocalEtcdEndpoints();
    info.StoreTimeout = core::Second * 2;
    info.Retries = 2;
    auto log = std::make_shared<entities::entitytest::RecordingLogger>();
    auto store = adapter::etcd::NewStoreFromConnInfo(Ctx(), info, log);
    ASSERT_TRUE(store) << store.error().Text();
    auto cs = cluster::NewClusterStore(info, log, *store);
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
    entities::cluster::ClusterData cd;
    cd.FormatVersion = 1;
    ASSERT_FALSE(cs_->PutClusterData(Ctx(), cd));
  }
  void TearDown() override {
    // The process handles go before the fabric whose hosts they run on. The fabric may be null
    // here, when SetUp failed to bring it up.
    daemons_.clear();
    if (fabric_) (void)fabric_->Down();
  }

  // Cluster name and endpoints reach the daemon through its defaults file, so each start also
  // exercises that source; env is for extra variables of one test. Store timeout and retries are
  // not written and keep their defaults of 5 s and 5.
  void StartDaemon(int host, std::vector<std::string> env = {}) {
    ASSERT_FALSE(fabric_->WriteFile(host, "/etc/korvane/rezaradi-test.env",
                                    fmt::format("VRK_CLUSTER_NAME={}\nVRK_STORE_ENDPOINTS={}\nVRK_LOG_LEVEL=debug\n",
                                                kCluster, fabric_->EtcdEndpoints())));
    auto p = fabric_->Start(host, {VVZ_FAKE_KEEPER_DAEMON, kEvents}, {.env = std::move(env)});
    ASSERT_TRUE(p) << p.error().Text();
    daemons_[host] = std::move(*p);
  }
  void PutLayout(const entities::cluster::TureenData& t) { ASSERT_FALSE(cs_->PutTureenData(Ctx(), t)); }

  // A file that does not exist yet reads as empty text, which lets callers poll from the start. It
  // also means a check that something is absent passes on no events at all, so the tests first
  // wait for an expected event.
  std::string Events(int host) const {
    std::ifstream in(fabric_->HostPath(host, kEvents));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The added newline ties the match to the end of the line, so waiting for port 5432 is not
  // satisfied by a line ending in 54321.
  bool HasEvent(int host, const std::string& line) const {
    return Events(host).find(line + "\n") != std::string::npos;
  }
  // The directory name uses dashes where the unit name uses underscores: "keeper-c1-shard-2-1" for
  // shard-2 and uid 1.
  std::string KeeperDir(int host, const std::string& shard, int uid) const {
    return fabric_->HostPath(host, global::RezaradIataDir() + fmt::format("/keeper-{}-{}-{}", kCluster, shard, uid));
  }
  std::string Why(int host) { return "h" + std::to_string(host) + " events:\n" + Events(host) + "\ndaemon:\n" + daemons_[host]->Output(); }

  std::unique_ptr<Fabric> fabric_;
  cluster::ClusterStorePtr cs_;
  std::map<int, std::unique_ptr<Process>> daemons_;
};

// Follows one layout through start, port change, removal and shutdown. Host 2 keeps its entry
// throughout, so it serves as the control: whatever changes on host 1 must leave no trace in its
// events.
TEST_F(DaemonProcessTest, TwoHostsRunTheirOwnUnitsFollowTheLayoutAndStopOnSIGTERM) {
  entities::cluster::TureenData t;
  t.FormatVersion = 1;
  t.ClusterUUID = "uuid-1";
  t.Layout[Address(1)].Keepers = {Entry("shard-1", 1, 5432), Entry("shard-2", 1, 5433)};
  t.Layout[Address(2)].Keepers = {Entry("shard-1", 2, 5432)};
  PutLayout(t);
  StartDaemon(1);
  StartDaemon(2);

  // Waiting for all three starts first gives the absence checks below their meaning, since both
  // daemons have acted on the layout by then.
  ASSERT_TRUE(Eventually([&] {
    return HasEvent(1, "start " + Unit("shard-1", 1) + " 5432") && HasEvent(1, "start " + Unit("shard-2", 1) + " 5433") &&
           HasEvent(2, "start " + Unit("shard-1", 2) + " 5432");
  })) << Why(1) << Why(2);
  EXPECT_THAT(Events(1), ::testing::Not(HasSubstr(Unit("shard-1", 2))));
  EXPECT_THAT(Events(2), ::testing::Not(HasSubstr(Unit("shard-1", 1))));
  EXPECT_THAT(Events(2), ::testing::Not(HasSubstr(Unit("shard-2", 1))));

  // A changed port is applied; a removed entry is stopped and purged.
  t.Layout[Address(1)].Keepers[0].PgPort = 6432;
  PutLayout(t);
  ASSERT_TRUE(Eventually([&] { return HasEvent(1, "apply " + Unit("shard-1", 1) + " 6432"); })) << Why(1);
  // The directory is checked before the entry is removed; otherwise its absence later could just
  // mean that it was never created.
  ASSERT_TRUE(std::filesystem::exists(KeeperDir(1, "shard-2", 1)));
  // Drops the last entry, shard-2, and leaves shard-1 with its new port.
  t.Layout[Address(1)].Keepers.pop_back();
  PutLayout(t);
  ASSERT_TRUE(Eventually([&] { return HasEvent(1, "stop " + Unit("shard-2", 1) + " 5433"); })) << Why(1);
  // Polled apart from the stop event, as the directory may still be there for a moment after the
  // unit has stopped.
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(KeeperDir(1, "shard-2", 1)); })) << Why(1);
  EXPECT_TRUE(std::filesystem::exists(KeeperDir(1, "shard-1", 1)));
  EXPECT_THAT(Events(2), ::testing::Not(HasSubstr("stop")));

  // SIGUSR1: the stacks of every thread on standard output, the daemon
  // goes on.
  ASSERT_FALSE(daemons_[2]->Signal(SIGUSR1));
  ASSERT_TRUE(Eventually([&] { return daemons_[2]->Output().find("(dumping)") != std::string::npos; })) << Why(2);
  EXPECT_TRUE(daemons_[2]->Running());

  // Both daemons are signalled before either is waited for, so they shut down side by side.
  for (int host : {1, 2}) ASSERT_FALSE(daemons_[host]->Signal(SIGTERM));
  // A second SIGTERM changes nothing: the daemon still stops its units.
  (void)daemons_[1]->Signal(SIGTERM);
  for (int host : {1, 2}) {
    // The deadline turns a daemon that hangs in its shutdown into a failed assertion instead of a
    // test that never ends.
    auto [ctx, cancel] = core::WithTimeout(Ctx(), core::Second * 60);
    auto code = daemons_[host]->Wait(ctx);
    cancel();
    ASSERT_TRUE(code) << Why(host);
    EXPECT_EQ(*code, 0) << Why(host);
  }
  // The stop line carries 6432, not the 5432 it started with, which shows that the running unit
  // had taken over the changed port.
  EXPECT_TRUE(HasEvent(1, "stop " + Unit("shard-1", 1) + " 6432")) << Why(1);
  EXPECT_TRUE(HasEvent(2, "stop " + Unit("shard-1", 2) + " 5432")) << Why(2);
}

// Cuts the host off from the store while its unit runs, then checks that the unit is left alone
// and that layout changes arrive again once the network heals.
TEST_F(DaemonProcessTest, StoreOutageKeepsTheUnitsAndTheDaemonRecovers) {
  entities::cluster::TureenData t;
  t.FormatVersion = 1;
  t.ClusterUUID = "uuid-1";
  t.Layout[Address(1)].Keepers = {Entry("shard-1", 1, 5432)};
  PutLayout(t);
  StartDaemon(1);
  ASSERT_TRUE(Eventually([&] { return HasEvent(1, "start " + Unit("shard-1", 1) + " 5432"); })) << Why(1);

  // The host loses the store for 20 seconds: its unit runs on.
  ASSERT_FALSE(fabric_->Partition(1));
  // Twenty seconds is well beyond the 5 s deadline of a store probe, so the daemon does notice the
  // outage. Checking along the way reports a stopped unit or a dead daemon when it happens.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_THAT(Events(1), ::testing::Not(HasSubstr("stop"))) << Why(1);
    ASSERT_TRUE(daemons_[1]->Running()) << Why(1);
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_FALSE(fabric_->Heal(1));

  // Back: the daemon follows the layout again.
  t.Layout[Address(1)].Keepers[0].PgPort = 6432;
  PutLayout(t);
  // The limit is twice the usual one because the daemon may still be waiting to reconnect when the
  // layout changes.
  ASSERT_TRUE(Eventually([&] { return HasEvent(1, "apply " + Unit("shard-1", 1) + " 6432"); }, 120s)) << Why(1);
  // And it watches the documents again.
  t.Layout[Address(1)].Keepers[0].PgPort = 7432;
  PutLayout(t);
  ASSERT_TRUE(Eventually([&] { return HasEvent(1, "apply " + Unit("shard-1", 1) + " 7432"); })) << Why(1);
  // This must come before Stop, since a clean shutdown writes a stop line of its own.
  EXPECT_THAT(Events(1), ::testing::Not(HasSubstr("stop")));
  EXPECT_EQ(daemons_[1]->Stop(core::Second * 30), 0) << Why(1);
}

// Remote commands through the daemon's HTTP API: queued by the POST,
// run by the event loop, their results polled by id.
TEST_F(DaemonProcessTest, RemoteCommandsAreQueuedRunAndPolled) {
  // Both sides use the same key: the daemon reads it base64-encoded from its environment, the test
  // signs its token with the raw bytes.
  const std::string key(64, 'r');
  entities::cluster::TureenData t;
  t.FormatVersion = 1;
  t.ClusterUUID = "uuid-1";
  t.Layout[Address(1)].Keepers = {Entry("shard-1", 1, 5432)};
  PutLayout(t);
  StartDaemon(1, {"VRK_TOKEN_KEYS=" + json::EncodeBase64(key)});
  ASSERT_TRUE(Eventually([&] { return HasEvent(1, "start " + Unit("shard-1", 1) + " 5432"); })) << Why(1);

  auto port = fabric_->Forward(Address(1), 15432);
  ASSERT_TRUE(port) << port.error().Text();
  auto keys = std::make_shared<const token::KeyRing>(std::vector<std::string>{key});
  auto tok = token::NewMaker(core::Second * 300).WithKeys(keys).CreateToken(Ctx());
  ASSERT_TRUE(tok) << tok.error().Text();
  const httplib::Headers auth = {{"Authorization", "Bearer " + *tok}};
  // Each request gets a new client and so a new connection; no state carries over from one poll to
  // the next.
  auto client = [&] {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", *port);
    c->set_read_timeout(20, 0);
    c->set_connection_timeout(5, 0);
    return c;
  };
  // The unit's start does not prove that the HTTP server is listening, so the test waits for a
  // route that needs no token.
  ASSERT_TRUE(Eventually([&] {
    auto r = client()->Get("/healthz");
    return r && r->status == 200;
  })) << Why(1);

  // The want text is a part of the expected body, not the whole: the reinit case stops in the
  // middle of a message whose ending is not checked.
  struct Case {
    std::string id, body, want;
  };
  const std::vector<Case> cases = {
      {"log", R"({"id":"log","method":"set.log.params","params":{"LogLevel":"info"}})",
       R"({"success":true,"data":{"Problems":null,"Done":["log params set"]}})"},
      {"nope", R"({"id":"nope","method":"no.such.method","params":{}})", R"({"success":false,"error":"unknown method"})"},
      {"bad", R"({"id":"bad","method":"pg_fixity_audit","params":{"system":true,"output":true}})",
       R"({"success":false,"error":"invalid params"})"},
      // The shard has no group in the store: the keeper's role cannot be
      // checked, which is a problem of that keeper, not a failure.
      {"reinit", R"({"id":"reinit","method":"replica.reinit","params":{"ShardName":"shard-1"}})",
       R"("Problems":["check keeper )"},
  };
  // Each POST is answered with 200, even for an unknown method or bad parameters, because it only
  // queues the command. What became of it shows in the polled result.
  for (const auto& c : cases) {
    auto r = client()->Post("/rezaradi/v1/commands", auth, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  for (const auto& c : cases) {
    std::string body;
    // A status other than 200 is taken as "no result yet" and polled again, so a command that
    // never finishes fails here after the limit.
    ASSERT_TRUE(Eventually([&] {
      auto r = client()->Get("/rezaradi/v1/commands/" + c.id, auth);
      if (!r || r->status != 200) return false;
      body = r->body;
      return true;
    })) << c.id << Why(1);
    EXPECT_THAT(body, HasSubstr(c.want)) << c.id;
  }
  // By now the result for "log" is known to exist, so the 401 comes from the missing token and not
  // from a missing result.
  auto unauthorized = client()->Get("/rezaradi/v1/commands/log");
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(unauthorized->status, 401);
  EXPECT_THAT(Events(1), ::testing::Not(HasSubstr("stop"))) << "nothing was disabled";
  EXPECT_EQ(daemons_[1]->Stop(core::Second * 30), 0) << Why(1);
}

}  // namespace
}  // namespace vvz::cmd::rezaradi
