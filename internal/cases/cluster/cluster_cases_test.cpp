// Cluster start, stop and the replication-factor change on a real etcd,
// the node daemons played by a client that answers from the stored
// layout (a daemon runs every entry of its host that is not stopped), or
// that answers for another cluster, or not at all.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/cases/cluster/repfactor/set/set.h"
#include "internal/cases/cluster/start/cluster_store.h"
#include "internal/cases/cluster/stop/stop.h"
#include "internal/cases/config/revisions/case.h"
#include "internal/cases/config/revisions/store_view.h"
#include "internal/cluster/test_fixture.h"

namespace vvz::cases {
namespace {

using entities::cluster::KeeperInfo;
using entities::cluster::NodeLayout;
using entities::cluster::TureenData;
using namespace std::chrono_literals;

constexpr auto kTick = 10ms;

// Daemons that act on the layout at once; a host may lag behind (answer
// one service short for a number of polls) or answer a fixed word.
class Daemons final : public node::marks::RezaradiClient {
 public:
  explicit Daemons(::vvz::cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  entities::cluster::DaemonInfo GetStatus(const core::Context& ctx, std::string_view node,
                                          std::string_view) override {
    std::lock_guard lock(mu_);
    const std::string host(node);
    ++asked[host];
    if (auto w = words.find(host); w != words.end()) return {.Status = w->second};
    auto layout = cs_->GetTureenData(ctx);
    if (!layout) return {.Status = "UNAVAILABLE"};
    int running = 0;
    for (const auto& k : layout->Layout[host].Keepers) running += k.Stopped ? 0 : 1;
    if (lag[host] > 0) {
      --lag[host];
      running += running > 0 ? -1 : 1;
    }
    return {.Status = "OK", .RunServices = running};
  }
  std::map<std::string, std::string> words;
  std::map<std::string, int> lag, asked;

 private:
  ::vvz::cluster::ClusterStorePtr cs_;
  std::mutex mu_;
};

KeeperInfo Entry(const std::string& shard, int uid, bool stopped = false) {
  KeeperInfo k;
  k.Id = {shard, uid};
  k.PgPort = 5432 + uid;
  k.Stopped = stopped;
  k.InitialRole = uid == 1 ? "leader" : "follower";
  return k;
}

class ClusterCasesTest : public ::vvz::cluster::testing::ClusterStoreTest {
 protected:
  // h1 holds two entries, h2 one; with stopped, h2's is marked.
  void PutLayout(bool h2Stopped) {
    TureenData layout;
    layout.FormatVersion = 1;
    layout.Layout["h1"] = NodeLayout{{Entry("shard-1", 1), Entry("shard-2", 2)}};
    layout.Layout["h2"] = NodeLayout{{Entry("shard-1", 2, h2Stopped)}};
    ASSERT_FALSE(cs_->PutTureenData(ctx_, layout));
    entities::cluster::ClusterData data;
    data.FormatVersion = 1;
    ASSERT_FALSE(cs_->PutClusterData(ctx_, data));
    ASSERT_FALSE(cs_->PutRepGroups(ctx_, {}));  // no group to wait for
  }
  // The layout document's modification revision: unchanged means unwritten.
  int64_t LayoutRevision() {
    auto p = raw_->Get(ctx_, cs_->TureenDataStorePath());
    EXPECT_TRUE(p && *p);
    return p && *p ? (*p)->LastIndex : -1;
  }
  std::vector<bool> Marks() {
    std::vector<bool> out;
    auto layout = cs_->GetTureenData(ctx_);
    EXPECT_TRUE(layout);
    for (const auto& [host, node] : layout->Layout)
      for (const auto& k : node.Keepers) out.push_back(k.Stopped);
    return out;
  }
  clusterstart::Case Start(std::shared_ptr<Daemons> d) {
    auto c = clusterstart::NewCase(clusterstart::NewClusterView(cs_), std::move(d));
    c.WithLogger(log_).WithWaitInterval(kTick);
    return c;
  }
  clusterstop::Case Stop(std::shared_ptr<Daemons> d) {
    auto c = clusterstop::NewCase(clusterstop::NewClusterView(cs_), std::move(d));
    c.WithLogger(log_).WithWaitInterval(kTick);
    return c;
  }
  bool Logged(const std::string& message) {
    for (const auto& e : log_->Entries())
      if (e.message == message) return true;
    return false;
  }
};

TEST_F(ClusterCasesTest, StartClearsEveryMarkAndWaitsThenStopMarksEveryEntry) {
  ASSERT_NO_FATAL_FAILURE(PutLayout(true));  // h2's entry stopped by a node stop
  auto d = std::make_shared<Daemons>(cs_);
  d->lag["h1"] = 3;  // one service short, "in process", for three polls
  ASSERT_FALSE(Start(d).Exec(ctx_));
  EXPECT_EQ(Marks(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(d->asked["h1"], 4);
  EXPECT_TRUE(Logged("cluster successfully started"));

  // Nothing to start: no write, no daemon asked.
  const auto rev = LayoutRevision();
  d->asked.clear();
  ASSERT_FALSE(Start(d).Exec(ctx_));
  EXPECT_EQ(LayoutRevision(), rev);
  EXPECT_TRUE(d->asked.empty());
  EXPECT_TRUE(Logged("cluster already started"));

  d->lag["h2"] = 2;  // still running one for two polls
  ASSERT_FALSE(Stop(d).Exec(ctx_));
  EXPECT_EQ(Marks(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(d->asked["h2"], 3);
  EXPECT_TRUE(Logged("cluster was successfully stopped"));

  // Called outside the frame on a stopped cluster: a success that writes
  // nothing.
  const auto stoppedRev = LayoutRevision();
  ASSERT_FALSE(Stop(d).Exec(ctx_));
  EXPECT_EQ(LayoutRevision(), stoppedRev);
  EXPECT_TRUE(Logged("cluster already stopped"));
}

TEST_F(ClusterCasesTest, DaemonsOfAnotherClusterOrSilentOnesEndTheWaitNamingTheHost) {
  struct Case {
    const char* name;
    bool stop;
    std::string word;
    std::string want;  // ending with the deadline: the wait never ends by itself
  };
  for (const auto& c : std::vector<Case>{
           {"start, another cluster", false, "INVALID_CLUSTER", "daemon status: INVALID_CLUSTER"},
           {"stop, another cluster", true, "INVALID_CLUSTER", "daemon status: INVALID_CLUSTER"},
           {"start, no answer", false, "UNAVAILABLE",
            "waiting node h2 start: daemon status: UNAVAILABLE: context deadline exceeded"},
           {"stop, refused", true, "CONNECT_REFUSED",
            "waiting node h2 to be stopped: daemon status: CONNECT_REFUSED: context deadline exceeded"},
       }) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<entities::entitytest::RecordingLogger>();
    ASSERT_NO_FATAL_FAILURE(PutLayout(!c.stop));
    auto d = std::make_shared<Daemons>(cs_);
    d->words["h2"] = c.word;
    // A wait that ends by itself gets time enough for a loaded machine;
    // one that never does, enough for its first polls.
    const bool endless = c.want.ends_with("context deadline exceeded");
    auto [ctx, cancel] = core::WithTimeout(ctx_, endless ? 2s : 60s);
    auto err = c.stop ? Stop(d).Exec(ctx) : Start(d).Exec(ctx);
    cancel();
    EXPECT_EQ(err.Text(), c.want);
    // The marks stay as saved before the wait.
    EXPECT_EQ(Marks(), (std::vector<bool>{c.stop, c.stop, c.stop}));
    bool logged = false;
    for (const auto& e : log_->Entries()) logged = logged || (e.message == "daemon status" && e.Field("status") == c.word);
    EXPECT_TRUE(logged);
  }
}

TEST_F(ClusterCasesTest, ALayoutWithoutHostsOrNoneAtAllIsRefusedUntouched) {
  auto d = std::make_shared<Daemons>(cs_);
  auto absentStart = Start(d).Exec(ctx_);
  EXPECT_TRUE(core::Is(absentStart, ::vvz::cluster::ErrNoData)) << absentStart.Text();
  EXPECT_TRUE(absentStart.Text().starts_with("get cluster data error: ")) << absentStart.Text();
  auto absentStop = Stop(d).Exec(ctx_);
  EXPECT_TRUE(absentStop.Text().starts_with("get tureen data error: ")) << absentStop.Text();

  TureenData empty;
  empty.FormatVersion = 1;
  ASSERT_FALSE(cs_->PutTureenData(ctx_, empty));
  ASSERT_FALSE(cs_->PutClusterData(ctx_, {}));
  ASSERT_FALSE(cs_->PutRepGroups(ctx_, {}));
  const auto rev = LayoutRevision();
  EXPECT_EQ(Start(d).Exec(ctx_), clusterstart::ErrNodesNotFound);
  EXPECT_EQ(Stop(d).Exec(ctx_), clusterstop::ErrNodesNotFound);
  EXPECT_EQ(LayoutRevision(), rev);
  EXPECT_TRUE(d->asked.empty());
}

// The configuration-revisions case as the change's versioner.
class Revisions final : public repfactorset::Versioner {
 public:
  explicit Revisions(std::shared_ptr<config::revisions::Case> c) : c_(std::move(c)) {}
  core::Error PutSpecRevision(const core::Context& ctx, std::string_view op,
                              const entities::cluster::FullSpec& spec) override {
    return c_->PutSpecRevision(ctx, op, spec);
  }

 private:
  std::shared_ptr<config::revisions::Case> c_;
};

TEST_F(ClusterCasesTest, RepfactorIsStoredWithARevisionOnlyWhenItChanges) {
  ASSERT_NO_FATAL_FAILURE(PutLayout(false));
  auto data = cs_->GetClusterData(ctx_);
  ASSERT_TRUE(data);
  data->Spec.HTTP = entities::cluster::HTTP{.Port = 15432};
  ASSERT_FALSE(cs_->PutClusterData(ctx_, *data));
  auto rev = config::revisions::NewCase(config::revisions::ViewOf(cs_));
  ASSERT_TRUE(rev);
  (*rev)->WithHostname("tool-host").WithUser("admin").WithCommand("vivevezazo cluster repfactor set");
  auto run = [&](int value) {
    auto c = repfactorset::NewCase(repfactorset::NewClusterView(cs_), value);
    if (!c) return c.error();
    (*c)->WithVersioner(std::make_shared<Revisions>(*rev)).WithLogger(log_);
    return (*c)->Exec(ctx_);
  };
  auto revisions = [&] {
    auto h = cs_->GetConfigHistory(ctx_);
    return h ? h->Revisions.size() : 0;
  };

  // An absent value is set, with a revision of both settings as changed.
  ASSERT_FALSE(run(2));
  auto layout = cs_->GetTureenData(ctx_);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->Spec.Repfactor, 2);
  auto history = cs_->GetConfigHistory(ctx_);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->Revisions.size(), 1u);
  EXPECT_EQ(history->Revisions[0].Operation, "repfactor-set");
  EXPECT_EQ(history->Revisions[0].Host, "tool-host");
  auto spec = cs_->GetSpecRevision(ctx_, history->Revisions[0].ID);
  ASSERT_TRUE(spec);
  ASSERT_TRUE(spec->TureenSpec && spec->ClusterSpec);
  EXPECT_EQ(spec->TureenSpec->Repfactor, 2);
  ASSERT_TRUE(spec->ClusterSpec->HTTP);
  EXPECT_EQ(spec->ClusterSpec->HTTP->Port, 15432);

  // The same value: no write, no revision.
  const auto before = LayoutRevision();
  ASSERT_FALSE(run(2));
  EXPECT_EQ(LayoutRevision(), before);
  EXPECT_EQ(revisions(), 1u);
  EXPECT_TRUE(Logged("Repfactor already set to 2"));

  // Zero is a value like any other; below zero nothing is read or written.
  ASSERT_FALSE(run(0));
  layout = cs_->GetTureenData(ctx_);
  EXPECT_EQ(layout->Spec.Repfactor, 0);
  const auto zero = LayoutRevision();
  EXPECT_EQ(run(-1), repfactorset::ErrInvalidRepfactor);
  EXPECT_EQ(run(-1).Text(), "invalid repfactor value");
  EXPECT_EQ(LayoutRevision(), zero);
}

}  // namespace
}  // namespace vvz::cases
