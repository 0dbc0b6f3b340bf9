// The daemon's HTTP API and periodic monitors on simulated hosts, with
// real etcd and the daemon's process (its keepers recording fakes): every
// route with and without a valid token, "/metrics" as Prometheus text, the
// 5 s request deadline against a group whose primary hangs, and the min-sync
// monitor's store lock, held by one daemon at a time and taken over when
// its holder is killed.

#include <httplib.h>
#include <re2/re2.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/entities/keeper/states.h"
#include "internal/testsupport/hosts/store.h"
#include "internal/token/keys.h"
#include "internal/token/token.h"

namespace vvz::cmd::rezaradi {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::hosts;
using testsupport::fabric::Address;
using Clock = std::chrono::steady_clock;

constexpr const char* kCluster = "c1";
constexpr const char* kLockKey = "korvane/c1/data/monitor/min-sync-monitor";

core::Context Ctx() { return core::Context::Background(); }

entities::cluster::ClusterData MinSyncMonitored() {
  auto cd = ClusterDocument("su-secret-2", "");
  cd.Spec.MarloSpec.MinSyncMonitorEnabled = true;
  return cd;
}

class ApiHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = StoreHosts::Up(Ctx(),
                            {.fabric = {.hosts = 2},
                             .cluster = kCluster,
                             .daemon = {VVZ_FAKE_KEEPER_DAEMON, "/tmp/keeper-events"},
                             .daemon_account = testsupport::fabric::Account::Root},
                            MinSyncMonitored());
    ASSERT_TRUE(c) << c.error().Text();
    c_ = std::move(*c);
    fabric_ = &c_.hosts->fabric();
    cs_ = c_.store;
    ASSERT_FALSE(cs_->PutRepGroups(Ctx(), {{1, c_.Group("shard-1")}}));
    entities::cluster::TureenData t;
    t.FormatVersion = 1;
    t.ClusterUUID = "uuid-1";
    for (int host : {1, 2}) {
      t.Layout[Address(host)].Keepers = {Entry("shard-1", host, host == 1 ? "leader" : "follower")};
    }
    ASSERT_FALSE(cs_->PutTureenData(Ctx(), t));
    for (int host : {1, 2}) ASSERT_TRUE(c_.hosts->StartDaemon(host));
    for (int host : {1, 2}) {
      ASSERT_TRUE(Eventually([&] { return Get(host, "/healthz").status == 200; }, 60s)) << Why(host);
    }
  }
  void TearDown() override {
    if (!c_.hosts) return;
    // A daemon stops cleanly on SIGTERM (a leak would fail its exit code).
    for (int host : {1, 2}) {
      auto* d = c_.hosts->Daemon(host);
      if (!d) continue;
      const int code = d->Stop(core::Second * 30);
      if (!killed_.count(host)) {
        EXPECT_EQ(code, 0) << Why(host);
      }
    }
  }

  std::string Why(int host) {
    auto* d = c_.hosts->Daemon(host);
    if (!d) return "";
    return "h" + std::to_string(host) + " daemon:\n" + Tail(d->Output(), 8000);
  }

  int Port(int host) { return c_.hosts->Port(host, kHTTPPort); }

  struct Reply {
    int status = -1;
    std::string body, type;
  };
  Reply Send(int host, const std::string& method, const std::string& path, const std::string& token = "") {
    httplib::Client cli("127.0.0.1", Port(host));
    cli.set_connection_timeout(3, 0);
    cli.set_read_timeout(30, 0);
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    auto res = method == "POST" ? cli.Post(path, h, "", "application/json") : cli.Get(path, h);
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Content-Type")};
  }
  Reply Get(int host, const std::string& path, const std::string& token = "") { return Send(host, "GET", path, token); }
  // The boot id of the daemon that answers now, "" while none answers.
  std::string Boot(int host) {
    static const RE2 id(R"re("boot_uuid": *"([^"]+)")re");
    auto r = Get(host, "/rezaradi/v1/status");
    std::string boot;
    return r.status == 200 && RE2::PartialMatch(r.body, id, &boot) ? boot : "";
  }

  static std::string Token() {
    auto parsed = token::ParseKeyList(kTokenKey);
    EXPECT_TRUE(parsed) << parsed.error().Text();
    if (!parsed) return "";
    auto keys = std::make_shared<const token::KeyRing>(*parsed);
    auto t = token::NewMaker(core::Second * 60).WithKeys(keys).CreateToken(Ctx());
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : "";
  }

  std::string LockHolder() {
    auto kv = cs_->GetKeyFromStore(Ctx(), kLockKey);
    if (!kv || !*kv) return "";
    return (*kv)->Value;
  }
  // The min-sync monitor's tacts the daemon has logged so far.
  size_t Tacts(int host) {
    auto* d = c_.hosts->Daemon(host);
    if (!d) return 0;
    std::istringstream in(d->Output());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.find("starting tact") != std::string::npos &&
           line.find("\"unit\": \"min-sync-monitor\"") != std::string::npos;
    }
    return n;
  }

  StoreHosts c_;
  testsupport::fabric::Fabric* fabric_ = nullptr;
  cluster::ClusterStorePtr cs_;
  std::set<int> killed_;
};

TEST_F(ApiHosts, EveryRouteWithAndWithoutAToken) {
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  struct Route {
    const char* method;
    const char* path;
    bool needsToken;
  };
  const std::vector<Route> routes = {
      {"GET", "/rezaradi/v1/status", false},
      {"GET", "/rezaradi/v1/master?shard=shard-1", false},
      {"GET", "/rezaradi/v1/replica?shard=shard-1", false},
      {"GET", "/rezaradi/v1/referee?shard=shard-1", false},
      {"GET", "/healthz", false},
      {"GET", "/prometheus/discover", false},
      {"GET", "/metrics", false},
      {"GET", "/rezaradi/v1/restart", true},
      {"POST", "/rezaradi/v1/reset-errors", true},
      {"GET", "/rezaradi/v1/cluster/topology", true},
      {"GET", "/rezaradi/v1/cluster/status?exclude=rezaradi", true},
  };
  for (int host : {1, 2}) {
    for (const auto& r : routes) {
      SCOPED_TRACE(fmt::format("h{} {} {}", host, r.method, r.path));
      const std::string boot = Boot(host);
      auto without = Send(host, r.method, r.path);
      auto forged = Send(host, r.method, r.path, token.substr(0, token.size() - 2) + "xx");
      auto with = Send(host, r.method, r.path, token);
      ASSERT_NE(without.status, -1) << Why(host);
      EXPECT_NE(with.status, 401) << with.body;
      EXPECT_NE(with.status, 405) << with.body;
      if (std::string_view(r.path) == "/rezaradi/v1/restart") {
        // The daemon ends itself and its supervisor starts it again: the
        // next routes go to the new process.
        ASSERT_EQ(with.status, 200) << with.body;
        std::string now;
        ASSERT_TRUE(Eventually([&] { return !(now = Boot(host)).empty() && now != boot; }, 60s))
            << "not back as a new process\n" << Why(host);
      }
      if (r.needsToken) {
        EXPECT_EQ(without.status, 401) << without.body;
        EXPECT_EQ(forged.status, 401) << forged.body;
      } else {
        EXPECT_EQ(without.status, with.status);
      }
    }
    EXPECT_EQ(Get(host, "/healthz").body, "OK");
    EXPECT_EQ(Get(host, "/nowhere").status, 404);
    EXPECT_EQ(Send(host, "POST", "/rezaradi/v1/status").status, 405);
  }

  // "/metrics" is Prometheus text, and counts the requests of the API.
  auto m = Get(1, "/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_NE(m.type.find("text/plain"), std::string::npos) << m.type;
  static const RE2 sample(R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? [-+0-9.eEnaNIf]+( -?[0-9]+)?$)");
  static const RE2 comment(R"(^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*$)");
  std::istringstream in(m.body);
  int samples = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      EXPECT_TRUE(RE2::FullMatch(line, comment)) << line;
    } else {
      EXPECT_TRUE(RE2::FullMatch(line, sample)) << line;
      ++samples;
    }
  }
  EXPECT_GT(samples, 0);
  EXPECT_NE(m.body.find("/rezaradi/v1/status"), std::string::npos);
}

TEST_F(ApiHosts, AFrozenPrimaryCostsARequestSecondsOnly) {
  // The group's primary, as its keeper reports it, is h2's sshd; with h2
  // frozen the connection is accepted by the kernel and never answered.
  entities::keeper::KeeperInfo k;
  k.ID = 1;
  k.UID = "keeper_1";
  k.State = entities::keeper::KeeperStateNormal;
  entities::keeper::PostgresState ps;
  ps.ListenAddress = Address(2);
  ps.Port = "22";
  ps.Healthy = true;
  ps.State = entities::keeper::StateLeaderRW;
  k.PostgresState = ps;
  k.Update();
  ASSERT_FALSE(cs_->PutKeeperInfo(Ctx(), c_.Group("shard-1"), "keeper_1", k));
  ASSERT_FALSE(fabric_->Freeze(2));
  const auto start = Clock::now();
  auto r = Get(1, "/rezaradi/v1/cluster/status?exclude=rezaradi", Token());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  ASSERT_FALSE(fabric_->Thaw(2));
  // The status gives the frozen primary its connect time-out (3 s) and the
  // route's deadline (5 s) cuts whatever is still waiting: the handler
  // answers what it has, its sections naming the deadline, and only a
  // handler that wrote nothing by then gets the 504.
  EXPECT_TRUE(r.status == 504 || (r.status == 200 && r.body.find("context deadline exceeded") != std::string::npos))
      << r.status << " " << r.body << " after " << took << " ms";
  EXPECT_LT(took, 8000);
  EXPECT_EQ(Get(1, "/healthz").status, 200) << "the server serves on";
}

TEST_F(ApiHosts, OneDaemonHoldsTheMonitorLockAndTheOtherTakesOverWhenItIsKilled) {
  std::string holder;
  ASSERT_TRUE(Eventually([&] { holder = LockHolder(); return !holder.empty(); }, 60s)) << Why(1) << Why(2);
  const int first = holder == Address(1) ? 1 : 2, second = 3 - first;
  ASSERT_EQ(holder, Address(first));
  // Tacts at the 15 s tick, on the holder only.
  ASSERT_TRUE(Eventually([&] { return Tacts(first) >= 2; }, 60s)) << Why(first);
  EXPECT_EQ(LockHolder(), Address(first));
  EXPECT_EQ(Tacts(second), 0u) << Why(second);

  ASSERT_FALSE(c_.hosts->Daemon(first)->Signal(SIGKILL));
  killed_.insert(first);
  const auto killed = Clock::now();
  // The lock's lease is two ticks (30 s) from the last renewal; the other
  // daemon takes it at its next tick, and works from the tick after.
  ASSERT_TRUE(Eventually([&] { return LockHolder() == Address(second); }, 60s)) << Why(second);
  const auto taken = Clock::now();
  ASSERT_TRUE(Eventually([&] { return Tacts(second) >= 1; }, 30s)) << Why(second);
  const auto working = Clock::now();
  auto s = [&](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0; };
  std::printf("min-sync lock (tick 15 s): taken over %.1f s after the holder was killed, first tact after %.1f s\n",
              s(taken - killed), s(working - killed));
  std::fflush(stdout);
  // At most the lease after a renewal just before the kill plus one tick
  // of the taker (and the store's lease granularity).
  EXPECT_LE(s(taken - killed), 2 * 15 + 15 + 5);
}

}  // namespace
}  // namespace vvz::cmd::rezaradi
