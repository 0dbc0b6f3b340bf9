// The remote-command queue behind the daemon's real HTTP server, the
// command table, and the three commands: the checksum run (with a stand-in
// utility that records what it was given), the standby re-initialisation
// rule, and the log settings.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/logger/structured/structured.h"
#include "internal/port/http/test_client.h"
#include "internal/rezaradi/commands/commands.h"
#include "internal/rezaradi/commands/intcheck/intcheck.h"
#include "internal/rezaradi/commands/reinit.h"
#include "internal/rezaradi/commands/setlogparams/setlogparams.h"
#include "internal/token/token.h"

namespace vvz::rezaradi::commands {
namespace {

namespace fs = std::filesystem;
using port::http::testing::CaptureLogger;
using port::http::testing::FreePort;
using port::http::testing::WaitListening;

// The same key signs the tokens made in Bearer and checks them in the server, so the two sides
// agree.
const std::string kKey(64, 'k');

// The ring is built on the first call and then shared by the token maker and the validator of
// every fixture.
std::shared_ptr<const token::KeyRing> Keys() {
  static auto keys = std::make_shared<const token::KeyRing>(std::vector<std::string>{kKey});
  return keys;
}
// Makes a fresh token for each request, valid for 60 seconds. The lifetime matters because the
// fixture's validator requires an expiry. If creation fails, the test is marked failed and the
// header carries no token.
std::string Bearer() {
  auto t = token::NewMaker(core::Second * 60).WithKeys(Keys()).CreateToken(core::Context::Background());
  EXPECT_TRUE(t);
  return "Bearer " + (t ? *t : "");
}

// Stands in for the node with empty identifiers and a null cluster store, since these tests
// exercise the command routes alone.
class NoNode final : public httpapi::NodeView {
 public:
  std::string ClusterUUID() const override { return ""; }
  std::string BootUUID() const override { return ""; }
  cluster::ClusterStorePtr ClusterStore() const override { return nullptr; }
};
class NoServices final : public httpapi::Services {
 public:
  std::vector<ServiceInfo> GetServices() const override { return {}; }
  size_t GetServicesTotal() const override { return 0; }
  core::Error ResetErrors(const std::string&) override { return {}; }
};

// The meter is created once, by the lambda that runs when the static is initialised, and every
// fixture in the process reuses it.
metrics::MeterPtr Meter() {
  static auto meter = [] {
    auto m = metrics::New({metrics::WithServiceName("rezaradi"), metrics::WithPrometheus()});
    EXPECT_TRUE(m);
    return *m;
  }();
  return meter;
}

// The daemon's HTTP side with the command routes; the test plays the
// event loop by draining the queue when it chooses to.
class Queue : public ::testing::Test {
 protected:
  // The order matters here: the routes are needed to construct the server, the server then
  // supplies the queue, and the port opens last. A request can therefore not arrive before queue_
  // is filled.
  void SetUp() override {
    results_ = NewResults();
    httpapi::Deps d;
    d.clusterName = "c1";
    d.state = std::make_shared<NoNode>();
    d.procMng = std::make_shared<NoServices>();
    d.keeperStates = std::make_shared<keeper::KeeperStates>();
    d.storeConn = std::make_shared<entities::store::ClusterStoreConnInfo>();
    d.log = std::make_shared<CaptureLogger>();
    d.meter = Meter();
    d.validator = token::NewValidator().WithKeys(Keys()).RequireExpiry();
    // The lambda reads queue_ when it is called, not now. At this point queue_ is still empty,
    // because the channel belongs to the server built on the next line.
    d.commands = Routes([this] { return queue_; }, results_);
    http_ = std::make_unique<httpapi::ManagerHTTP>(d);
    queue_ = http_->RPCQueue();
    port_ = FreePort();
    // The API and the metrics share one port here. The wait that follows keeps the first request
    // from racing the listener.
    http_->Reconfigure(core::Context::Background(), entities::cluster::HTTP{.Port = port_, .PortMetrics = port_});
    ASSERT_TRUE(WaitListening(port_));

    table_ = std::make_shared<Manager>();
    // Notes the shard name in seen_ when it runs, which lets a test check the order of execution,
    // and echoes it in Done. No lock is needed, since Drain runs the handlers on the test's own
    // thread.
    table_->WithMethod<ReinitParams, ReinitCmdResult>(
        "record", [this](const core::Context&, const ReinitParams& p) -> std::pair<ReinitCmdResult, core::Error> {
          seen_.push_back(p.ShardName);
          ReinitCmdResult r;
          r.Done = std::vector<std::string>{"ran " + p.ShardName};
          return {r, {}};
        });
    // Returns a partly filled result together with an error, to show that the stored answer
    // carries the error and drops the partial data.
    table_->WithMethod<ReinitParams, ReinitCmdResult>(
        "fails", [](const core::Context&, const ReinitParams&) -> std::pair<ReinitCmdResult, core::Error> {
          ReinitCmdResult r;
          r.Problems = std::vector<std::string>{"partial"};
          return {r, core::New("it broke")};
        });
    // Throws instead of returning an error. The processor must turn the exception into a stored
    // failure with the same text.
    table_->WithMethod<ReinitParams, std::string>(
        "throws", [](const core::Context&, const ReinitParams&) -> std::pair<std::string, core::Error> {
          throw std::runtime_error("fault inside");
        });
    // The real log-settings command, given a logger of its own, so level changes do not touch the
    // capturing logger of the server.
    auto setlog = std::make_shared<setlogparams::SetCmd>(logger::structured::NewLogger());
    table_->WithMethod<setlogparams::Params, setlogparams::SetLogCmdResult>(
        kMethodSetLogParams,
        [setlog](const core::Context& ctx, const setlogparams::Params& p) { return setlog->Exec(ctx, p); });
    // The processor writes into the same results_ that the routes read, which is how a drained
    // command becomes visible to GET.
    processor_ = std::make_shared<Processor>(table_, results_);
  }
  // Stops the server while the fixture still exists, because the route callback captures this.
  void TearDown() override { http_->Stop(); }

  httplib::Result Post(const std::string& body) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(20, 0);
    return cli.Post("/rezaradi/v1/commands", {{"Authorization", Bearer()}}, body, "application/json");
  }
  httplib::Result Get(const std::string& id) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(20, 0);
    return cli.Get("/rezaradi/v1/commands/" + id, {{"Authorization", Bearer()}});
  }
  // What the event loop does for every queued request.
  size_t Drain() {
    // Runs on the calling thread until the queue has nothing more to give, then returns how many
    // requests were processed. A count of 0 therefore proves that nothing was queued.
    size_t n = 0;
    while (auto r = queue_->TryRecv()) {
      processor_->Process(core::Context::Background(), *r);
      ++n;
    }
    return n;
  }
  // Expects status 200, so it is meant for commands that have been drained. One that is still
  // queued answers 404.
  std::string Result(const std::string& id) {
    auto res = Get(id);
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << id;
    return res ? res->body : "";
  }

  Results results_;
  // Optional because the channel exists only once the server has been constructed, after the
  // routes that refer to it.
  std::optional<core::Channel<RequestRPC>> queue_;
  std::unique_ptr<httpapi::ManagerHTTP> http_;
  int port_ = 0;
  ManagerPtr table_;
  std::shared_ptr<Processor> processor_;
  std::vector<std::string> seen_;
};

// Nothing drains the queue while the requests are posted, so it fills up and its capacity of 16
// becomes visible from outside.
TEST_F(Queue, SixteenWaitTheSeventeenthIsRefused) {
  for (int i = 1; i <= 16; ++i) {
    auto res = Post(R"({"id":"c)" + std::to_string(i) + R"(","method":"record","params":{"ShardName":"s)" +
                    std::to_string(i) + R"("}})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << i;
    EXPECT_EQ(res->body, "{\"version\":\"v1\",\"data\":\"OK\"}\n");
  }
  // The refusal is immediate and leaves no trace: the later drain finds 16 requests, and asking
  // for c17 afterwards gives 404.
  auto refused = Post(R"({"id":"c17","method":"record"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "{\"version\":\"v1\",\"error\":\"Too Many Requests\"}\n");

  // An accepted command has no result until it is processed, so its id looks the same as an
  // unknown one.
  auto waiting = Get("c1");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, 404) << "queued, not run yet";
  EXPECT_EQ(waiting->body, "{\"version\":\"v1\",\"error\":\"Not Found\"}\n");

  EXPECT_EQ(Drain(), 16u) << "the refused one was not kept";
  ASSERT_EQ(seen_.size(), 16u);
  EXPECT_EQ(seen_.front(), "s1") << "in the order queued";
  EXPECT_EQ(seen_.back(), "s16");
  // The outer object is the HTTP envelope, the inner one the command's own outcome. An unset list
  // is written as null, not as an empty array.
  EXPECT_EQ(Result("c1"), "{\"version\":\"v1\",\"data\":{\"success\":true,\"data\":{\"Problems\":null,\"Done\":[\"ran "
                          "s1\"]}}}\n");
  EXPECT_EQ(Result("c1"), Result("c1")) << "reading does not remove";
  EXPECT_EQ(Get("c17")->status, 404);
}

// Separates two kinds of failure. A body that cannot be read as a request is refused with 400 and
// not queued, while a readable request that fails later is accepted with 200 and reports its
// failure in the stored result.
TEST_F(Queue, BadBodiesAreRefusedAndCommandFailuresAreStored) {
  // In turn: no body, text that is not JSON, JSON that is not an object, and an id of the wrong
  // type.
  for (const char* body : {"", "not json", "[1]", "{\"id\":5}"}) {
    auto res = Post(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(res->body, "{\"version\":\"v1\",\"error\":\"Bad Request\"}\n") << body;
  }
  EXPECT_EQ(Drain(), 0u);

  struct Case {
    const char* body;
    const char* id;
    const char* want;
  };
  // Params of the wrong shape or with a wrongly typed field give "invalid params". Null params and
  // unknown keys are accepted and leave ShardName empty, hence "ran " with nothing after the
  // space. An unknown log level is accepted too.
  const std::vector<Case> cases = {
      {R"({"id":"u","method":"no.such"})", "u", R"({"success":false,"error":"unknown method"})"},
      {R"({"id":"p","method":"record","params":"text"})", "p", R"({"success":false,"error":"invalid params"})"},
      {R"({"id":"t","method":"record","params":{"ShardName":7}})", "t", R"({"success":false,"error":"invalid params"})"},
      {R"({"id":"n","method":"record","params":null})", "n",
       R"({"success":true,"data":{"Problems":null,"Done":["ran "]}})"},
      {R"({"id":"x","method":"record","params":{"Other":1}})", "x",
       R"({"success":true,"data":{"Problems":null,"Done":["ran "]}})"},
      {R"({"id":"f","method":"fails"})", "f", R"({"success":false,"error":"it broke"})"},
      {R"({"id":"e","method":"throws"})", "e", R"({"success":false,"error":"fault inside"})"},
      {R"({"id":"l","method":"set.log.params","params":{"LogLevel":"verbose"}})", "l",
       R"({"success":true,"data":{"Problems":null,"Done":["log params set"]}})"},
  };
  // All eight requests are posted before the single drain, which fits within the queue's 16
  // places.
  for (const auto& c : cases) ASSERT_EQ(Post(c.body)->status, 200) << c.body;
  Drain();
  for (const auto& c : cases) {
    EXPECT_EQ(Result(c.id), std::string("{\"version\":\"v1\",\"data\":") + c.want + "}\n") << c.body;
  }

  // The same id again: the later result replaces the earlier one.
  ASSERT_EQ(Post(R"({"id":"u","method":"record","params":{"ShardName":"again"}})")->status, 200);
  // Until this drain the id still holds its first result, the "unknown method" failure.
  Drain();
  EXPECT_NE(Result("u").find("ran again"), std::string::npos);

  // Without a token the routes refuse.
  httplib::Client cli("127.0.0.1", port_);
  // No Authorization header is sent. The second request names an id that does have a result, so
  // 401 shows that the token check comes before the lookup.
  EXPECT_EQ(cli.Post("/rezaradi/v1/commands", "{}", "application/json")->status, 401);
  EXPECT_EQ(cli.Get("/rezaradi/v1/commands/u")->status, 401);
}

// All cases share one logger, so each starts from the level the previous one left behind, and
// their order is part of the test.
TEST(SetLogParams, LevelAndFormat) {
  auto log = logger::structured::NewLogger();
  log->SetLevel("info");
  setlogparams::SetCmd cmd(log);
  struct Case {
    setlogparams::Params params;
    std::string level;
  };
  // "warn" is applied, then "verbose" and the empty level both leave it at "warn". "debug" is
  // applied next, and the last case, which gives a format alone, keeps "debug".
  const std::vector<Case> cases = {
      {{"warn", ""}, "warn"}, {{"verbose", ""}, "warn"}, {{"", ""}, "warn"}, {{"debug", "json"}, "debug"},
      {{"", "text"}, "debug"},
  };
  for (const auto& c : cases) {
    auto [res, err] = cmd.Exec(core::Context::Background(), c.params);
    ASSERT_FALSE(err) << err.Text();
    // The answer is the same whether or not the level was changed, so a caller cannot tell from it
    // that an unknown level was ignored.
    EXPECT_EQ(json::Encode(res), R"({"Problems":null,"Done":["log params set"]})");
    EXPECT_EQ(log->GetLevel(), c.level) << c.params.LogLevel;
  }
}

TEST(Reinit, AStandbyIsOnlyWhatVelhaCallsOne) {
  struct Case {
    const char* state;
    const char* last_known;
    bool standby;
  };
  // A definite current state decides alone: LEADER_RW stays a leader even if FOLLOWER was known
  // last. For NODE_ERROR and UNKNOWN the last known state decides, so NODE_ERROR after FOLLOWER is
  // a standby and NODE_ERROR after LEADER_RW is not. Two empty states do not make a standby.
  const std::vector<Case> cases = {
      {"FOLLOWER", "LEADER_RW", true},  {"REFEREE", "", true},         {"NODE_ERROR", "FOLLOWER", true},
      {"UNKNOWN", "REFEREE", true},     {"LEADER_RW", "FOLLOWER", false}, {"LEADER_RO", "FOLLOWER", false},
      {"NODE_ERROR", "LEADER_RW", false}, {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStandby(c.state, c.last_known), c.standby) << c.state << "/" << c.last_known;
}

// The re-initialisation goes through the keepers of the shard only; a
// failing role check is a problem of that keeper, and the command itself
// succeeds.
class FakeReinit final : public ReinitServices, public ReinitNode, public ReinitStore {
 public:
  std::vector<ServiceInfo> GetServices() const override { return services; }
  std::optional<keeper::Config> ServiceConfig(const std::string& name) const override {
    auto it = configs.find(name);
    if (it == configs.end()) return std::nullopt;
    return it->second;
  }
  // Records the name instead of stopping anything, so a test can tell whether the command got as
  // far as disabling a unit.
  core::Error DisableUnit(const core::Context&, const ServiceInfo& info) override {
    disabled.push_back(info.Name);
    return {};
  }
  core::Result<std::string> CurrentAddress(const entities::cluster::TureenData&) const override {
    return std::string("198.18.0.2");
  }
  core::Result<entities::cluster::TureenData> GetTureenData(const core::Context&) override {
    return entities::cluster::TureenData{};
  }
  core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context&) override {
    return entities::cluster::ClusterData{};
  }
  core::Result<entities::cluster::RepGroup> GetRepGroup(const core::Context&, std::string_view name) override {
    if (name == "gone") return core::Fail(core::New("no data: shard gone"));
    return entities::cluster::RepGroup{};
  }
  // Every connection fails, so the role check cannot learn a keeper's state and has to report a
  // problem.
  core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context&, const entities::cluster::RepGroup&,
                                                           const entities::cluster::ClusterData&) override {
    return core::Fail(core::New("connection refused"));
  }
  std::vector<ServiceInfo> services;
  std::map<std::string, keeper::Config> configs;
  std::vector<std::string> disabled;
};

// One fake plays the node, the store and the services, which is why it is passed three times to
// the command.
TEST(Reinit, ProblemsAreCollectedPerKeeper) {
  auto fake = std::make_shared<FakeReinit>();
  auto svc = [](const char* name, bool keeper) {
    ServiceInfo s;
    s.Name = name;
    s.IsKeeper = keeper;
    return s;
  };
  // Two keepers belong to different shards and the third service is no keeper. A request for s1
  // should therefore touch the first service alone.
  fake->services = {svc("keeper-c1-s1-1", true), svc("keeper-c1-s2-2", true), svc("monitor", false)};
  keeper::Config s1, s2;
  s1.RepGroup = "s1";
  s2.RepGroup = "s2";
  fake->configs = {{"keeper-c1-s1-1", s1}, {"keeper-c1-s2-2", s2}};
  ReinitCmd cmd(std::make_shared<CaptureLogger>(), fake, fake, fake);

  auto [res, err] = cmd.Exec(core::Context::Background(), ReinitParams{"s1"});
  ASSERT_FALSE(err);
  // The problem names the keeper and the shard, with a general text in place of the fake's
  // "connection refused". Keeper s2 does not appear, as its RepGroup differs.
  EXPECT_EQ(json::Encode(res),
            R"({"Problems":["check keeper keeper-c1-s1-1 role: failed to connect to Velha for repgroup s1"],"Done":null})");
  // A keeper whose role could not be established must not be disabled.
  EXPECT_TRUE(fake->disabled.empty());

  // No keeper belongs to s9, which counts as success with nothing done: both lists stay unset and
  // are written as null.
  auto [none, err2] = cmd.Exec(core::Context::Background(), ReinitParams{"s9"});
  ASSERT_FALSE(err2);
  EXPECT_EQ(json::Encode(none), R"({"Problems":null,"Done":null})");
}

// ---- the checksum run ----

class FakeAuditStore final : public intcheck::Store, public intcheck::AddressResolver {
 public:
  std::string GetClusterName() const override { return "c1"; }
  // Hands out copies of the two fields below, so a test can edit them between runs and the next
  // run sees the change.
  core::Result<std::pair<entities::cluster::TureenData, entities::cluster::ClusterData>> GetTureenAndClusterData(
      const core::Context&) override {
    return std::make_pair(tureen, cluster);
  }
  core::Result<std::string> CurrentAddress(const entities::cluster::TureenData&) const override {
    // An empty address makes the lookup fail, which gives tests a simple switch for that path.
    if (address.empty()) return core::Fail(core::New("node ip not found"));
    return address;
  }
  entities::cluster::TureenData tureen;
  entities::cluster::ClusterData cluster;
  std::string address = "198.18.0.2";
};

class Audit : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed, because mkdtemp replaces the six X characters in place with the
    // name it created.
    char tmpl[] = "/tmp/audit-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The stand-in utility: one line of arguments and the PG variables of
    // its environment per run; the exit status from a file.
    tool_ = dir_ + "/pg_fixity_audit";
    // The form ${NAME-unset} prints "unset" only for a variable that is absent, so an empty value
    // would look different. Each run appends one line, and without a status file the exit status
    // is 0. The temporary stream closes at the end of the statement, so the script is complete
    // before it is run.
    std::ofstream(tool_) << "#!/bin/sh\n"
                            "echo \"$*|PGPASSWORD=${PGPASSWORD-unset}|PGSSLCERT=${PGSSLCERT-unset}|"
                            "PGSSLKEY=${PGSSLKEY-unset}|PGSSLROOTCERT=${PGSSLROOTCERT-unset}|"
                            "PGSSLMODE=${PGSSLMODE-unset}\" >> "
                         << dir_ << "/runs\n"
                         << "exit $(cat " << dir_ << "/status 2>/dev/null || echo 0)\n";
    // The new file needs the execute bit before it can be started as a program.
    fs::permissions(tool_, fs::perms::owner_all);
    store_ = std::make_shared<FakeAuditStore>();
    // Two instances on one host with different shards, keeper numbers and ports. Those numbers
    // reappear in the expected data directories: shard-1 with keeper 1 gives keeper-c1-shard-1-1.
    entities::cluster::KeeperInfo a, b;
    a.Id = {"shard-1", 1};
    a.PgPort = 6432;
    b.Id = {"shard-2", 3};
    b.PgPort = 6433;
    store_->tureen.Layout["198.18.0.2"].Keepers = {a, b};
    // Starts with password login: a root certificate and an SSL mode are set, but no client
    // certificate or key. The catalog test adds those two later.
    entities::cluster::ClusterSpec spec;
    spec.PgSuUsername = "postgres";
    spec.PgSuPassword = "su-secret";
    spec.PgSSLRootCert = "/ca.pem";
    spec.PgSSLMode = "verify-full";
    store_->cluster.Spec = spec;
  }
  void TearDown() override {
    // Passing an error code keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Builds a new command for each run. The fake store is passed twice, as the store and as the
  // address resolver.
  std::pair<std::string, core::Error> Run(intcheck::Params p) {
    intcheck::Command cmd(std::make_shared<CaptureLogger>(), store_, exec::NewFactory(), store_, "/data", tool_);
    return cmd.Exec(core::Context::Background(), p);
  }
  // Returns one entry per start of the utility. If the file does not exist the list is empty,
  // which means that it was not started.
  std::vector<std::string> Runs() {
    std::ifstream in(dir_ + "/runs");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string dir_, tool_;
  std::shared_ptr<FakeAuditStore> store_;
};

TEST_F(Audit, ParametersAreChecked) {
  // Refused are writing combined with the system check, no selection at all, and writing alone.
  // Writing together with the catalog check is valid, as a later test shows.
  for (intcheck::Params p : {intcheck::Params{.IsSystem = true, .IsWrite = true}, intcheck::Params{},
                             intcheck::Params{.IsWrite = true}}) {
    auto [out, err] = Run(p);
    EXPECT_EQ(err.Text(), "invalid params");
  }
  // The check comes before any work: the utility was not started even once.
  EXPECT_TRUE(Runs().empty());
}

// A user check needs no database connection, so the arguments hold just the data directory and
// flags, and no PG variable is set.
TEST_F(Audit, EveryInstanceOfTheHostInLayoutOrder) {
  auto [out, err] = Run({.IsUser = true});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "success");
  const std::string no_env = "|PGPASSWORD=unset|PGSSLCERT=unset|PGSSLKEY=unset|PGSSLROOTCERT=unset|PGSSLMODE=unset";
  // The order follows the Keepers list of the host, shard-1 before shard-2.
  EXPECT_EQ(Runs(), (std::vector<std::string>{"-D /data/keeper-c1-shard-1-1/postgres -u -v" + no_env,
                                               "-D /data/keeper-c1-shard-2-3/postgres -u -v" + no_env}));
}

TEST_F(Audit, CatalogChecksGetTheCredentialsInTheirEnvironmentOnly) {
  auto [out, err] = Run({.IsSystem = true, .IsCatalog = true});
  ASSERT_FALSE(err) << err.Text();
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  // The catalog check adds the connection options with this instance's own port, 6432. With
  // password login the SSL variables stay unset, although the spec has a root certificate and a
  // mode.
  EXPECT_EQ(runs[0],
            "-D /data/keeper-c1-shard-1-1/postgres -s -c -d postgres -p 6432 -U postgres -h 198.18.0.2 -v"
            "|PGPASSWORD=su-secret|PGSSLCERT=unset|PGSSLKEY=unset|PGSSLROOTCERT=unset|PGSSLMODE=unset");
  // This holds only if the environment that starts the tests does not set the variable itself.
  EXPECT_EQ(::getenv("PGPASSWORD"), nullptr) << "never in the daemon's own environment";

  // The utility appends to this file, so removing it makes entry 0 belong to the next run.
  fs::remove(dir_ + "/runs");
  store_->cluster.Spec.PgSuSSLCert = "/su.crt";
  store_->cluster.Spec.PgSuSSLKey = "/su.key";
  // With both a client certificate and a key present, certificate login takes over: the four SSL
  // variables are set and the password is left out, even though the spec still has one. Writing
  // adds -o before -v.
  ASSERT_FALSE(Run({.IsCatalog = true, .IsWrite = true}).second);
  EXPECT_EQ(Runs()[0],
            "-D /data/keeper-c1-shard-1-1/postgres -c -d postgres -p 6432 -U postgres -h 198.18.0.2 -o -v"
            "|PGPASSWORD=unset|PGSSLCERT=/su.crt|PGSSLKEY=/su.key|PGSSLROOTCERT=/ca.pem|PGSSLMODE=verify-full");

  // No legacy superuser fields: the superuser of the user list.
  fs::remove(dir_ + "/runs");
  // A fresh spec drops the password and certificate fields set before. Of the two listed users the
  // second must be chosen, because its group is "su", so neither the list position nor the name
  // "admin" decides.
  entities::cluster::ClusterSpec spec;
  spec.Users = {entities::cluster::User{.Name = "admin", .Groups = std::vector<entities::cluster::UserGroup>{"admin"}},
                entities::cluster::User{.Name = "root_pg", .Groups = std::vector<entities::cluster::UserGroup>{"su"},
                                        .Password = "from-users"}};
  store_->cluster.Spec = spec;
  ASSERT_FALSE(Run({.IsCatalog = true}).second);
  EXPECT_NE(Runs()[0].find("-U root_pg -h 198.18.0.2 -v|PGPASSWORD=from-users|"), std::string::npos) << Runs()[0];
}

TEST_F(Audit, TheFirstFailureEndsTheRunWithItsMeaning) {
  // Statuses 1 to 3 each have a text of their own. 4 stands for the rest, which are reported by
  // number.
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "an error occurred during the initial checksum calculation for read-only files"},
      {2, "checksum validation revealed changes in one or more of the controlled objects"},
      {3, "an unexpected error occurred during checksum validation"},
      {4, "exit status 4"},
  };
  for (const auto& [status, want] : cases) {
    // Each round starts without old lines, so the count below covers this run alone. Opening the
    // status file for writing replaces the previous number.
    fs::remove(dir_ + "/runs");
    std::ofstream(dir_ + "/status") << status;
    auto [out, err] = Run({.IsUser = true});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), want);
    // The layout still has two instances, so one line means the loop ended at the first failure.
    EXPECT_EQ(Runs().size(), 1u) << "the second instance is not checked";
  }
}

TEST_F(Audit, TheHostMustBeInTheLayout) {
  // A valid address that is not a key of the layout. The message names it.
  store_->address = "198.18.0.9";
  EXPECT_EQ(Run({.IsUser = true}).second.Text(), "host 198.18.0.9 not found in tureen data");
  // Now the resolver itself fails. Its error is not what the caller sees: the run goes on with an
  // empty address and fails the same lookup, which leaves two spaces in the message.
  store_->address = "";
  EXPECT_EQ(Run({.IsUser = true}).second.Text(), "host  not found in tureen data");
  store_->address = "198.18.0.2";
  // The host is in the layout again but has no instances, so the run ends in success without
  // starting the utility.
  store_->tureen.Layout["198.18.0.2"].Keepers.clear();
  auto [out, err] = Run({.IsUser = true});
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "success") << "no instance, nothing to check";
  // This command points to a utility that does not exist, to check that a failed start is reported
  // as an error.
  intcheck::Command missing(std::make_shared<CaptureLogger>(), store_, exec::NewFactory(), store_, "/data",
                            dir_ + "/absent");
  // One default keeper is needed, since with an empty list the missing utility would go unnoticed.
  store_->tureen.Layout["198.18.0.2"].Keepers.resize(1);
  EXPECT_TRUE(missing.Exec(core::Context::Background(), {.IsUser = true}).second);
}

}  // namespace
}  // namespace vvz::rezaradi::commands

namespace vvz::rezaradi::commands {
namespace {

// The result cache keeps 89 results per generation: the very first result
// survives 177 results under other ids and goes with the 178th; one stored
// when the generation already held 88 survives 89 more and goes with the
// 90th.
TEST(Results, TwoGenerationsOf89) {
  // The table has no methods, so each request ends as "unknown method". Such failures are stored
  // like other results, which is all that is needed to fill the cache.
  auto table = std::make_shared<Manager>();
  auto results = NewResults();
  Processor p(table, results);
  auto run = [&](const std::string& id) { p.Process(core::Context::Background(), RequestRPC{id, "none", nullptr}); };
  auto kept = [&](const std::string& id) { return results->Get(id).second; };

  run("first");
  // "first" and a0 to a87 fill one generation with 89 results, and a88 to a176 fill the next. That
  // makes 178 stored results, the most that two generations can hold.
  for (int i = 0; i < 177; ++i) run("a" + std::to_string(i));
  EXPECT_TRUE(kept("first"));
  // The 179th result starts a third generation, so the oldest one is dropped as a whole, and
  // "first" with it.
  run("a177");
  EXPECT_FALSE(kept("first"));

  auto fresh = NewResults();
  Processor q(table, fresh);
  auto run2 = [&](const std::string& id) { q.Process(core::Context::Background(), RequestRPC{id, "none", nullptr}); };
  // With b0 to b87 in place, "late" takes the 89th and last place of its generation. c0 to c88
  // then fill the second one, and c89 pushes out the first. "late" thus outlives fewer later
  // results than "first" did.
  for (int i = 0; i < 88; ++i) run2("b" + std::to_string(i));
  run2("late");
  for (int i = 0; i < 89; ++i) run2("c" + std::to_string(i));
  EXPECT_TRUE(fresh->Get("late").second);
  run2("c89");
  EXPECT_FALSE(fresh->Get("late").second);
  auto [v, found] = fresh->Get("c89");
  ASSERT_TRUE(found);
  // The cache holds values as std::any, and the cast throws unless the stored type is exactly
  // DataRPC.
  EXPECT_EQ(json::Encode(std::any_cast<DataRPC>(v)), R"({"success":false,"error":"unknown method"})");
}

}  // namespace
}  // namespace vvz::rezaradi::commands
