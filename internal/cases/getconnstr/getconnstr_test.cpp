#include "internal/cases/getconnstr/getconnstr.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/entities/cluster/records.h"

namespace vvz::cases::getconnstr {
namespace {

using Params = pg::ConnParams;

// Groups and their endpoints kept in memory.
class MemoryStore final : public ClusterStore {
 public:
  core::Error data_error, groups_error, standby_error;
  RepGroups groups;
  std::map<std::string, core::Result<Params>> primaries;  // by shard name
  std::map<std::string, std::vector<Params>> standbys;

  core::Result<ClusterData> GetClusterData(const core::Context&) override {
    if (data_error) return core::Fail(data_error);
    return ClusterData{};
  }
  core::Result<RepGroups> GetRepGroups(const core::Context&) override {
    if (groups_error) return core::Fail(groups_error);
    return groups;
  }
  core::Result<Params> GetConnstrMap(const core::Context&, const RepGroup& g, const ClusterData&) override {
    return primaries.at(g.MarloName);
  }
  core::Result<std::vector<Params>> GetSlavesConnStrMaps(const core::Context&, const RepGroup& g,
                                                         const ClusterData&) override {
    if (standby_error) return core::Fail(standby_error);
    return standbys[g.MarloName];
  }
};

Params Admin(std::string host, std::string port, Params extra = {}) {
  Params p = {{"dbname", "postgres"}, {"application_name", "korvane_management"}, {"user", "admin"},
              {"host", std::move(host)}, {"port", std::move(port)}, {"lumo_port", "8000"}};
  for (auto& [k, v] : extra) p[k] = v;
  return p;
}

std::shared_ptr<MemoryStore> ThreeGroups(Params extra = {}) {
  auto s = std::make_shared<MemoryStore>();
  for (int i = 1; i <= 3; ++i) {
    auto name = "shard-" + std::to_string(i);
    s->groups[i] = RepGroup{1, name, "korvane/c/velha/cluster/" + name};
    s->primaries.emplace(name, Admin("10.0.0." + std::to_string(i), std::to_string(5431 + i), extra));
  }
  return s;
}

void KeepOrder(std::vector<HostPort>&) {}

std::string RunCase(std::shared_ptr<MemoryStore> store, bool all, bool uri) {
  auto c = NewCase(store);
  EXPECT_TRUE(c);
  (*c)->WithAll(all).WithURI(uri).WithShuffler(KeepOrder);
  auto out = (*c)->Exec(core::Context::Background());
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : "";
}

TEST(GetConnStr, Forms) {
  struct TestCase {
    std::string name;
    Params extra;
    bool all, uri;
    std::string want;
  };
  const std::string hosts = "host=10.0.0.1,10.0.0.2,10.0.0.3 ";
  const std::vector<TestCase> cases = {
      {"trust user: no credentials", {}, false, false,
       "dbname=postgres " + hosts + "port=5432,5433,5434 user=admin"},
      {"password user", {{"password", "s3cret"}}, false, false,
       "dbname=postgres " + hosts + "password=s3cret port=5432,5433,5434 user=admin"},
      {"quote and backslash are escaped", {{"password", "it's\\x"}}, false, false,
       "dbname=postgres " + hosts + "password='it\\'s\\\\x' port=5432,5433,5434 user=admin"},
      {"client certificate settings, empty ones left out",
       {{"sslcert", "/c.pem"}, {"sslkey", "/k.pem"}, {"sslrootcert", ""}, {"sslmode", "verify-full"}}, false, false,
       "dbname=postgres " + hosts + "port=5432,5433,5434 sslcert=/c.pem sslkey=/k.pem sslmode=verify-full user=admin"},
      {"uri", {{"password", "p@ss:w/rd"}}, false, true,
       "postgresql://admin:p%40ss%3Aw%2Frd@10.0.0.1:5432,10.0.0.2:5433,10.0.0.3:5434/postgres"},
      {"uri never carries certificates", {{"sslcert", "/c.pem"}, {"sslkey", "/k.pem"}, {"sslmode", "require"}},
       false, true, "postgresql://admin@10.0.0.1:5432,10.0.0.2:5433,10.0.0.3:5434/postgres"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(RunCase(ThreeGroups(tc.extra), tc.all, tc.uri), tc.want) << tc.name;
  }
}

TEST(GetConnStr, StandbysFollowTheirPrimary) {
  auto s = ThreeGroups();
  s->standbys["shard-1"] = {Admin("10.0.1.1", "6001"), Admin("10.0.1.2", "6002")};
  s->standbys["shard-3"] = {Admin("10.0.3.1", "6003")};
  EXPECT_EQ(RunCase(s, true, false),
            "dbname=postgres host=10.0.0.1,10.0.1.1,10.0.1.2,10.0.0.2,10.0.0.3,10.0.3.1 "
            "port=5432,6001,6002,5433,5434,6003 user=admin");
  // Without --all the standbys are not asked for at all.
  s->standby_error = core::New("must not be asked");
  EXPECT_EQ(RunCase(s, false, false), "dbname=postgres host=10.0.0.1,10.0.0.2,10.0.0.3 port=5432,5433,5434 user=admin");
}

TEST(GetConnStr, ShuffleMovesPortsWithHosts) {
  auto s = ThreeGroups();
  s->standbys["shard-2"] = {Admin("10.0.2.1", "6002")};
  const std::map<std::string, std::string> portOf = {
      {"10.0.0.1", "5432"}, {"10.0.0.2", "5433"}, {"10.0.0.3", "5434"}, {"10.0.2.1", "6002"}};
  std::set<std::string> orders;
  for (int i = 0; i < 50; ++i) {
    auto c = NewCase(s);
    (*c)->WithAll(true);
    auto out = (*c)->Exec(core::Context::Background());
    ASSERT_TRUE(out) << out.error().Text();
    // dbname=postgres host=a,b,c,d port=w,x,y,z user=admin
    auto h = out->find("host=") + 5, p = out->find(" port=");
    auto hosts = out->substr(h, p - h);
    auto ports = out->substr(p + 6, out->find(" user=") - p - 6);
    std::vector<std::string> hl, pl;
    for (size_t a = 0, b; a <= hosts.size(); a = b + 1) {
      b = std::min(hosts.find(',', a), hosts.size());
      hl.push_back(hosts.substr(a, b - a));
    }
    for (size_t a = 0, b; a <= ports.size(); a = b + 1) {
      b = std::min(ports.find(',', a), ports.size());
      pl.push_back(ports.substr(a, b - a));
    }
    ASSERT_EQ(hl.size(), 4u) << *out;
    ASSERT_EQ(pl.size(), 4u) << *out;
    for (size_t k = 0; k < hl.size(); ++k) EXPECT_EQ(portOf.at(hl[k]), pl[k]) << *out;
    orders.insert(hosts);
  }
  // 24 orders are possible; 50 draws that all agree would mean no shuffle.
  EXPECT_GT(orders.size(), 1u);
}

TEST(GetConnStr, Failures) {
  const auto cause = core::New("cause");
  struct TestCase {
    std::string name;
    std::function<void(MemoryStore&)> setup;
    std::string want;
  };
  const std::vector<TestCase> cases = {
      {"not initialised", [](MemoryStore& s) { s.data_error = core::Wrap(entities::cluster::ErrNoData, "get cluster data"); },
       "The database cluster is not initialized"},
      {"cluster data", [&](MemoryStore& s) { s.data_error = cause; }, "failed to get cluster data: cause"},
      {"groups", [&](MemoryStore& s) { s.groups_error = cause; }, "failed to get repgroups: cause"},
      {"no groups", [](MemoryStore& s) { s.groups.clear(); }, "please add at least one repgroup"},
      {"primary", [&](MemoryStore& s) { s.primaries.at("shard-2") = core::Fail(cause); },
       "failed to get connstrmap of rgid 2: cause"},
      {"standbys", [&](MemoryStore& s) { s.standby_error = cause; }, "cause"},
  };
  for (const auto& tc : cases) {
    auto s = ThreeGroups();
    tc.setup(*s);
    auto c = NewCase(s);
    (*c)->WithAll(true);
    auto out = (*c)->Exec(core::Context::Background());
    ASSERT_FALSE(out) << tc.name;
    EXPECT_EQ(out.error().Text(), tc.want) << tc.name;
  }
  EXPECT_FALSE(NewCase(nullptr));
}

}  // namespace
}  // namespace vvz::cases::getconnstr
