// The init case on a real etcd, with the daemons, the parameter check and
// the topology build standing in (no daemon or instance runs here): the
// held minimum of synchronous standbys, what a refused specification
// leaves behind (nothing), and the revision it records.

#include <gtest/gtest.h>

#include <map>

#include "internal/cases/cluster/init/cluster_store.h"
#include "internal/cases/cluster/init/init.h"
#include "internal/cases/config/revisions/case.h"
#include "internal/cases/config/revisions/store_view.h"
#include "internal/cluster/test_fixture.h"
#include "internal/global/global.h"
#include "internal/pg/params/store.h"

namespace vvz::cases::clusterinit {
namespace {

// Answers OK for every host, so a refusal in these tests comes from the specification or the
// reported addresses, not from a daemon's status.
class Daemons final : public RezaradiClient {
 public:
  // Hosts in the order of the calls, repeats included, so its size is the number of status calls
  // over all runs of a test.
  std::vector<std::string> asked;
  std::optional<ClusterData> given;
  std::map<std::string, std::vector<std::string>> interfaces;  // by host; the host itself otherwise
  void UseClusterData(const ClusterData& data) override { given = data; }
  DaemonInfo GetStatus(const core::Context&, std::string_view host, std::string_view) override {
    asked.emplace_back(host);
    auto it = interfaces.find(std::string(host));
    // A host without an entry reports only its own text, which joins it to no other host.
    return DaemonInfo{.Status = "OK",
                      .NetInterfaces = it == interfaces.end() ? std::vector<std::string>{std::string(host)} : it->second};
  }
};

class AnyParameters final : public Validator {
 public:
  core::Error ValidatePgParameters(const core::Context&, const std::map<std::string, std::string>&) override {
    return {};
  }
};

// Forwards to the real revisions case, so the tests can read the recorded revision back from the
// store.
class Revisions final : public Versioner {
 public:
  explicit Revisions(std::shared_ptr<config::revisions::Case> c) : c_(std::move(c)) {}
  core::Error PutSpecRevision(const core::Context& ctx, std::string_view op, const FullSpec& spec) override {
    return c_->PutSpecRevision(ctx, op, spec);
  }

 private:
  std::shared_ptr<config::revisions::Case> c_;
};

// Stands in for the topology builder: one ready group per shard with a
// shard document whose minimum is 5, and what the store held meanwhile.
class Groups final : public TopologyInitializer {
 public:
  explicit Groups(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  // The minimum found in the stored cluster document when the build began, which shows whether
  // Exec had already put 0 there.
  std::optional<uint16_t> heldInStore;
  int calls = 0;
  core::Error InitTopology(const core::Context& ctx, const Topology& topology) override {
    ++calls;
    // Relies on Exec having stored the cluster document before it calls the builder; otherwise
    // this read fails and so does the run.
    auto data = cs_->GetClusterData(ctx);
    if (!data) return data.error();
    heldInStore = data->Spec.MarloSpec.MinSynchronousStandbys;
    RepGroups groups;
    int id = 1;
    for (const auto& [shard, nodes] : topology) groups[id++] = RepGroup{1, shard, cs_->CalcMarloKey()};
    if (auto err = cs_->PutRepGroups(ctx, groups)) return err;
    for (const auto& [gid, g] : groups) {
      entities::shard::ShardSpec spec;
      // Differs from the minimums 0 and 2 that the successful runs use, so a patched shard can be
      // told from an untouched one.
      spec.MinSynchronousStandbys = 5;
      auto doc = entities::shard::NewShardData(entities::shard::NewCluster("uid", spec));
      if (auto err = cs_->PutShardData(ctx, g, doc)) return err;
    }
    return {};
  }

 private:
  cluster::ClusterStorePtr cs_;
};

// One topology node as JSON; the doubled braces are literal ones for fmt. Port 5432 gives lumo
// port 6432 and velha port 7432, so a caller chooses only the first.
std::string Node(const std::string& host, const std::string& role, int port) {
  return fmt::format(R"({{"host":"{}","role":"{}","pgPort":{},"lumoPort":{},"velhaPort":{}}})", host, role, port,
                     port + 1000, port + 2000);
}

// Two shards on h1..h3, followers per shard as given.
std::string Spec(int repfactor, int minSync, int followers) {
  std::string s1 = Node("h1", "leader", 5432), s2 = Node("h2", "leader", 5433);
  // Each list leaves out the leader's own host: h1 leads the first shard and h2 the second.
  const char* first[] = {"h2", "h3"};
  const char* second[] = {"h3", "h1"};
  for (int i = 0; i < followers; ++i) {
    // Followers count up from 5440 in the first shard and from 5450 in the second, away from the
    // leaders' 5432 and 5433. With two followers h3 gets 5441 and 5450, so no port repeats on a
    // host as long as a shard has at most ten followers.
    s1 += "," + Node(first[i % 2], "follower", 5440 + i);
    s2 += "," + Node(second[i % 2], "follower", 5450 + i);
  }
  return fmt::format(
      R"({{"ConfigVersion":"1","Repfactor":{},"PgSuAuthMethod":"trust","PgReplAuthMethod":"trust",)"
      R"("ShardSpec":{{"minSynchronousStandbys":{},"maxSynchronousStandbys":4}},)"
      R"("Topology":{{"shard-1":[{}],"shard-2":[{}]}}}})",
      repfactor, minSync, s1, s2);
}

class InitCaseTest : public cluster::testing::ClusterStoreTest {
 protected:
  void SetUp() override {
    ClusterStoreTest::SetUp();
    auto p = pg::params::New({pg::params::WithFile(std::string(global::KorvanePgOptionsPath()))});
    ASSERT_TRUE(p) << p.error().Text();
    params_ = *p;
    daemons_ = std::make_shared<Daemons>();
    // Works on the same store as the case under test, so it sees what Exec has written so far.
    groups_ = std::make_shared<Groups>(cs_);
  }
  // Builds a new Case for each call, while the daemons and the group builder live as long as the
  // test, so their records add up over several runs. The result is an error, so ASSERT_FALSE on it
  // means success.
  core::Error Run(const std::string& spec) {
    auto rev = config::revisions::NewCase(std::make_shared<config::revisions::StoreView>(cs_));
    EXPECT_TRUE(rev);
    Case c(NewClusterView(cs_), std::make_shared<AnyParameters>(), std::make_shared<Revisions>(*rev), groups_, spec,
           daemons_, params_);
    c.WithLogger(log_);
    return c.Exec(ctx_);
  }
  // Dumps every key with its value under the cluster's prefix; comparing two dumps shows added,
  // removed and changed entries alike.
  std::string Keys() {
    auto list = raw_->List(ctx_, "korvane/" + ClusterName() + "/", false);
    EXPECT_TRUE(list) << list.error().Text();
    std::string out;
    if (list) {
      for (const auto& kv : *list) out += kv.Key + "=" + kv.Value + "\n";
    }
    return out;
  }
  // Reads the shard's own document, not the cluster template, because patchClusterData has to
  // write the minimum to both.
  std::optional<uint16_t> ShardMinimum(const std::string& shard) {
    auto groups = cs_->GetRepGroups(ctx_);
    EXPECT_TRUE(groups);
    auto g = entities::cluster::RepGroupByName(*groups, shard);
    EXPECT_TRUE(g) << shard;
    auto doc = cs_->GetShardData(ctx_, *g);
    EXPECT_TRUE(doc) << doc.error().Text();
    return doc->first.Cluster->Spec->MinSynchronousStandbys;
  }

  std::shared_ptr<const entities::cluster::ParamProvider> params_;
  std::shared_ptr<Daemons> daemons_;
  std::shared_ptr<Groups> groups_;
};

TEST_F(InitCaseTest, TheMinimumIsHeldAtZeroWhileTheGroupsAreBuiltAndGivenToEveryGroupAfter) {
  // Replication factor 2, minimum 2 and two followers per shard: just enough followers for the
  // minimum, which is not zero and so has to be held.
  ASSERT_FALSE(Run(Spec(2, 2, 2)));
  EXPECT_EQ(groups_->calls, 1);
  EXPECT_EQ(groups_->heldInStore, std::optional<uint16_t>(0));
  auto data = cs_->GetClusterData(ctx_);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Spec.MarloSpec.MinSynchronousStandbys, std::optional<uint16_t>(2));
  EXPECT_TRUE(data->Spec.MarloSpec.AutomaticPgRestart);
  EXPECT_EQ(ShardMinimum("shard-1"), std::optional<uint16_t>(2));
  EXPECT_EQ(ShardMinimum("shard-2"), std::optional<uint16_t>(2));
  // The daemons were reached with the new document's settings; each
  // leader once for its interfaces, each node once per shard it is in.
  ASSERT_TRUE(daemons_->given);
  EXPECT_TRUE(daemons_->given->Spec.HTTP.has_value());
  EXPECT_EQ(daemons_->asked.size(), 2u + 6u);
  auto history = cs_->GetConfigHistory(ctx_);
  ASSERT_TRUE(history) << history.error().Text();
  ASSERT_EQ(history->Revisions.size(), 1u);
  EXPECT_EQ(history->Revisions[0].Operation, "init");
  auto rev = cs_->GetSpecRevision(ctx_, history->Revisions[0].ID);
  ASSERT_TRUE(rev) << rev.error().Text();
  // The revision is saved from the structure whose minimum was zeroed during the build, so this
  // shows that the value was put back first.
  EXPECT_EQ(rev->ClusterSpec->MarloSpec.MinSynchronousStandbys, std::optional<uint16_t>(2));
}

// A minimum of 0 leaves held empty in Exec, so patchClusterData is not called and the builder's 5
// survives in the shard document.
TEST_F(InitCaseTest, AMinimumOfZeroIsNeverPatched) {
  ASSERT_FALSE(Run(Spec(1, 0, 1)));
  EXPECT_EQ(groups_->heldInStore, std::optional<uint16_t>(0));
  EXPECT_EQ(ShardMinimum("shard-1"), std::optional<uint16_t>(5));  // as the builder left it
}

TEST_F(InitCaseTest, ARefusedSpecificationLeavesTheRunningClusterAlone) {
  // A successful run first, so that there is a stored cluster for the refused ones to leave alone.
  ASSERT_FALSE(Run(Spec(1, 0, 1)));
  const std::string before = Keys();
  // Drops the call made by the run above; the count after the loop must come from the refused runs
  // alone.
  groups_->calls = 0;
  // Hides the Case under test within this function only; Run is defined outside it and still
  // builds the real one.
  struct Case {
    std::string name, spec, want;
  };
  // The expected text is searched for within the error, so it may be only a part of it. In the
  // first entry one follower per shard falls short of the minimum of 2.
  std::vector<Case> cases = {
      {"too few followers for the minimum", Spec(2, 2, 1),
       "failed to validate topology: number of nodes in shard less then minSynchonousStandbys"},
      {"a minimum above the replication factor", Spec(1, 2, 2), "minSynchronousStandbys greater repfactor"},
      {"a shard without a leader",
       R"({"ConfigVersion":"1","PgSuAuthMethod":"trust","PgReplAuthMethod":"trust",)"
       R"("ShardSpec":{"minSynchronousStandbys":0},"Topology":{"shard-1":[)" +
           Node("h1", "follower", 5432) + "]}}",
       "failed to validate topology: incorrect leader count in one or more shards"},
      {"a version other than 1", R"({"ConfigVersion":"2"})", "invalid ConfigVersion: 2"},
      {"a follower without a velha port",
       R"({"ConfigVersion":"1","PgSuAuthMethod":"trust","PgReplAuthMethod":"trust",)"
       R"("ShardSpec":{"minSynchronousStandbys":0},"Topology":{"shard-1":[)" +
           Node("h1", "leader", 5432) +
           R"(,{"host":"h3","role":"follower","pgPort":5460,"lumoPort":6460,"velhaPort":0}]}})",
       "failed to validate topology: invalid port for node h3: PostgreSQL port 5460, lumo port 6460, velha port 0 "
       "(each must be from 1 to 65535) in shard shard-1"},
  };
  // A name and an address of one machine, on one port in two shards.
  daemons_->interfaces = {{"h1", {"198.18.0.11"}}, {"198.18.0.11", {"198.18.0.11"}}};
  // The two host texts differ, so the clash on 5432 shows only once h1's daemon reports the
  // numeric address as its own. The message gives the host as written in the specification and
  // then the machine it stands for.
  const std::string oneMachine = R"({"ConfigVersion":"1","PgSuAuthMethod":"trust","PgReplAuthMethod":"trust",)"
                                 R"("ShardSpec":{"minSynchronousStandbys":0},"Topology":{"shard-1":[)" +
                                 Node("h1", "leader", 5432) + R"(],"shard-2":[)" + Node("h2", "leader", 5433) + "," +
                                 Node("198.18.0.11", "follower", 5432) + "]}}";
  cases.push_back({"one port twice on a machine named two ways", oneMachine,
                   "failed to validate topology: host and port is crossing: 198.18.0.11:5432 in shard shard-2 (the host h1)"});
  for (const auto& c : cases) {
    auto err = Run(c.spec);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.name << ": " << err.Text();
    // The dump covers the revision history as well, so a refused run must not have recorded a
    // revision either.
    EXPECT_EQ(Keys(), before) << c.name;
  }
  EXPECT_EQ(groups_->calls, 0);

  // Two machines that both report one more address (a bridge every host
  // has) stay two machines: one port on each is fine.
  daemons_->interfaces = {{"h1", {"198.18.0.11", "198.18.0.200"}}, {"h3", {"198.18.0.13", "198.18.0.200"}}};
  std::string twoMachines = oneMachine;
  // The numeric address occurs once in the text and is 11 characters long, so this moves the
  // follower to h3 and keeps its port 5432.
  twoMachines.replace(twoMachines.find("198.18.0.11"), 11, "h3");
  // The shared address is not a host text of this topology, so h1 and h3 are not joined and (h1,
  // 5432) and (h3, 5432) are different pairs.
  EXPECT_FALSE(Run(twoMachines));
  EXPECT_EQ(groups_->calls, 1);
}

}  // namespace
}  // namespace vvz::cases::clusterinit
