// Shard start and stop and the node priority on a real etcd: each step of
// one sequence changes the stored layout exactly as expected, and a step
// that is refused or has nothing to do leaves the document unwritten.

#include <gtest/gtest.h>

#include <functional>

#include "internal/cases/shard/node/priority/set/set.h"
#include "internal/cases/shard/start/start.h"
#include "internal/cases/shard/stop/stop.h"
#include "internal/cluster/test_fixture.h"

namespace vvz::cases::shard {
namespace {

using entities::cluster::KeeperInfo;
using entities::cluster::NodeLayout;
using entities::cluster::TureenData;
namespace prio = node::priority::set;

// The port follows the shard, 5432 for shard-1 and 5433 for any other, so that one host can hold
// both. The member with uid 1 starts as the leader, the rest as followers.
KeeperInfo Entry(const std::string& shard, int uid) {
  KeeperInfo k;
  k.Id = {shard, uid};
  k.PgPort = shard == "shard-1" ? 5432 : 5433;
  k.InitialRole = uid == 1 ? "leader" : "follower";
  return k;
}

// Keeps the expected layout in memory beside the stored one. Both start equal, and each step then
// has to move them alike.
class ShardMarksTest : public ::vvz::cluster::testing::ClusterStoreTest {
 protected:
  void SetUp() override {
    ClusterStoreTest::SetUp();
    layout_.FormatVersion = 1;
    layout_.Layout["h1"] = NodeLayout{{Entry("shard-1", 1)}};
    // h2 holds an entry of both shards, so a step that marked every entry of a host instead of the
    // named shard's would be caught.
    layout_.Layout["h2"] = NodeLayout{{Entry("shard-1", 2), Entry("shard-2", 1)}};
    layout_.Layout["h3"] = NodeLayout{{Entry("shard-2", 2)}};
    ASSERT_FALSE(cs_->PutTureenData(ctx_, layout_));
    // Start reads the layout and the cluster data in one call, so the cluster data is stored too,
    // though left empty.
    ASSERT_FALSE(cs_->PutClusterData(ctx_, {}));
    // FindShardNode matches the shard by MarloName and not by the map's key.
    ASSERT_FALSE(cs_->PutRepGroups(ctx_, {{1, {.Status = 1, .MarloName = "shard-1", .StorePrefix = "a"}},
                                          {2, {.Status = 1, .MarloName = "shard-2", .StorePrefix = "b"}}}));
  }
  // The stored layout's bytes and modification revision.
  std::pair<std::string, uint64_t> Stored() {
    // Read past the cluster store to get the exact bytes. The revision is needed beside them,
    // because saving an equal document changes the revision but not the bytes.
    auto p = raw_->Get(ctx_, cs_->TureenDataStorePath());
    EXPECT_TRUE(p && *p);
    if (!p || !*p) return {};
    return {(*p)->Value, (*p)->LastIndex};
  }
  // Errors from building the case and from running it come back the same way, so the table treats
  // an empty shard like an unknown one.
  core::Error Stop(const std::string& shard, const std::string& node) {
    auto c = stop::NewCase(stop::NewClusterView(cs_), shard);
    if (!c) return c.error();
    (*c)->WithLogger(log_).WithNode(node);
    return (*c)->Exec(ctx_);
  }
  // The wait is turned off: it needs a primary that takes writes, and this fixture only writes
  // documents to etcd.
  core::Error Start(const std::string& shard, const std::string& node) {
    auto c = start::NewCase(start::NewClusterView(cs_), shard);
    if (!c) return c.error();
    (*c)->WithLogger(log_).WithNode(node).WithNoWait(true);
    return (*c)->Exec(ctx_);
  }
  // No value means reset, which differs from a stored 0.
  core::Error Priority(const std::string& shard, const std::string& node, std::optional<int64_t> value) {
    auto c = prio::NewCase(prio::NewClusterView(cs_), shard, node, value);
    if (!c) return c.error();
    (*c)->WithLogger(log_);
    return (*c)->Exec(ctx_);
  }
  // The entry of the shard on the host in the expected layout.
  KeeperInfo& At(const std::string& host, const std::string& shard) {
    // Hands out a reference into layout_, so that a step's change edits the expectation in place.
    // A pair that is not there throws, so a mistyped step cannot pass by changing nothing.
    for (auto& k : layout_.Layout[host].Keepers)
      if (k.Id.RepGroup == shard) return k;
    throw std::logic_error("no such entry");
  }

  TureenData layout_;  // what the store should hold
};

TEST_F(ShardMarksTest, EveryStepChangesExactlyItsEntriesOrNothing) {
  using Change = std::function<void()>;
  struct Step {
    const char* name;
    std::function<core::Error()> run;
    std::string want;  // error text; "" for success
    Change change;     // on the expected layout; none: the document is not written
  };
  // A plain local that [=] copies; capturing this implicitly through [=] is deprecated in C++20.
  auto self = this;
  // The steps build on each other, so their order matters. Stopping h2 first leaves only h1 for
  // the stop of the whole shard, and starting h1 first leaves only h2 for the start of the whole
  // shard. The priority steps go up to 2147483647, the largest signed 32-bit value; 2147483648 and
  // -1 are refused, and the reset that follows removes the 2147483647 still stored.
  const std::vector<Step> steps{
      {"stop one host of a shard", [&] { return Stop("shard-1", "h2"); }, "",
       [=] { self->At("h2", "shard-1").Stopped = true; }},
      {"stop it again: nothing to do", [&] { return Stop("shard-1", "h2"); }, "", nullptr},
      {"stop the whole shard", [&] { return Stop("shard-1", ""); }, "",
       [=] { self->At("h1", "shard-1").Stopped = true; }},
      {"start one host", [&] { return Start("shard-1", "h1"); }, "",
       [=] { self->At("h1", "shard-1").Stopped = false; }},
      {"start the whole shard", [&] { return Start("shard-1", ""); }, "",
       [=] { self->At("h2", "shard-1").Stopped = false; }},
      {"start a running shard: nothing to do", [&] { return Start("shard-2", ""); }, "", nullptr},
      {"stop an unknown shard", [&] { return Stop("shard-9", ""); }, "invalid shard name", nullptr},
      {"start an unknown shard", [&] { return Start("shard-9", "h1"); }, "invalid shard name", nullptr},
      {"stop without a shard", [&] { return Stop("", ""); }, "invalid shard name", nullptr},
      {"stop on an unknown host", [&] { return Stop("shard-1", "h9"); }, "node \"h9\" not found in cluster",
       nullptr},
      {"start on a host without the shard", [&] { return Start("shard-1", "h3"); },
       "node h3 not found in shard shard-1", nullptr},
      {"priority 0 is stored, not left out", [&] { return Priority("shard-2", "h2", 0); }, "",
       [=] { self->At("h2", "shard-2").Priority = 0; }},
      {"the largest priority", [&] { return Priority("shard-1", "h1", 2147483647); }, "",
       [=] { self->At("h1", "shard-1").Priority = 2147483647; }},
      {"one past it", [&] { return Priority("shard-1", "h1", 2147483648LL); }, "invaid value of priority", nullptr},
      {"below zero", [&] { return Priority("shard-1", "h1", -1); }, "invaid value of priority", nullptr},
      {"reset", [&] { return Priority("shard-1", "h1", std::nullopt); }, "",
       [=] { self->At("h1", "shard-1").Priority.reset(); }},
      {"priority on a host without the shard: saved unchanged", [&] { return Priority("shard-1", "h3", 5); }, "",
       [] {}},
      {"priority of an unknown shard", [&] { return Priority("shard-9", "h1", 5); }, "invalid shard name", nullptr},
      {"priority on an unknown host", [&] { return Priority("shard-1", "h9", 5); }, "invalid node name", nullptr},
      {"priority without a host", [&] { return Priority("shard-1", "", 5); }, "invalid node name", nullptr},
      {"priority without a shard", [&] { return Priority("", "h1", 5); }, "invalid shard name", nullptr},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Taken right before the step runs, so the comparison covers this step alone.
    const auto [bytes, revision] = Stored();
    EXPECT_EQ(s.run().Text(), s.want.empty() ? "<nil>" : s.want);
    const auto [afterBytes, afterRevision] = Stored();
    // A null change and an empty one differ: null says that nothing was written, while an empty
    // function says that the document was written with the same content.
    if (!s.change) {
      EXPECT_EQ(afterRevision, revision) << "written";
      EXPECT_EQ(afterBytes, bytes);
      continue;
    }
    s.change();
    auto stored = cs_->GetTureenData(ctx_);
    ASSERT_TRUE(stored);
    // The whole layout is compared, so a mark set on a wrong host or shard fails here even if the
    // right one was set too.
    EXPECT_EQ(*stored, layout_);
    // The revision moves on a write of equal content as well, which is what proves the step that
    // saves the layout unchanged.
    EXPECT_NE(afterRevision, revision) << "not written";
  }
  // A stored zero is written as such; a reset entry has no key at all.
  EXPECT_NE(Stored().first.find("\"Priority\":0"), std::string::npos) << Stored().first;
}

}  // namespace
}  // namespace vvz::cases::shard
