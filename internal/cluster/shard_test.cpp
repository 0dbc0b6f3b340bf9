/*
 * Tests shard documents and keeper status documents against a real store: creating and updating a
 * specification, choosing the leader and the standbys, and the conditional writes. Two things are
 * made controllable. CompetingStore provokes write conflicts in chosen numbers, and a fake clock
 * decides which keeper statuses are fresh. Keeper documents are mostly planted as raw JSON, so
 * that states and times can be set freely, while results are read back through the cluster store.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/cluster/test_fixture.h"
#include "internal/core/clock.h"
#include "internal/json/json.h"

namespace vvz::cluster {
namespace {

using testing::ClusterStoreTest;
namespace keeper = entities::keeper;

// Passes everything to the real store; before each of the first
// `competing` compare-and-swap writes another writer changes the key.
class CompetingStore final : public Store {
 public:
  explicit CompetingStore(StorePtr inner) : in_(std::move(inner)) {}
  // Conflicts still to provoke; counts down by one per conditional write.
  int competing = 0;
  // Conditional writes received, including those that then fail, so it equals the number of
  // attempts ShardUpdate made.
  int atomicCalls = 0;

  core::Result<KVPair> AtomicPutWithTTL(const core::Context& ctx, std::string_view key, std::string_view value,
                                        const std::optional<KVPair>& previous, int64_t ttl) override {
    ++atomicCalls;
    if (competing > 0) {
      --competing;
      // Writing the same text back changes just the revision. The caller's previous is then
      // outdated and the write below is refused, while the content stays predictable. If the key
      // does not exist, nothing competes.
      auto cur = in_->Get(ctx, key);
      if (cur && *cur) (void)in_->Put(ctx, key, (*cur)->Value);  // a new revision of the same text
    }
    return in_->AtomicPutWithTTL(ctx, key, value, previous, ttl);
  }
  // From here on calls are passed through unchanged; conflicts arise in AtomicPutWithTTL alone.
  core::Error Close() override { return in_->Close(); }
  core::Error Delete(const core::Context& c, std::string_view k, bool p) override { return in_->Delete(c, k, p); }
  std::vector<std::string> Endpoints() override { return in_->Endpoints(); }
  core::Result<std::optional<KVPair>> Get(const core::Context& c, std::string_view k) override { return in_->Get(c, k); }
  core::Result<entities::store::MetaLockInfo> GetMetaLockInfo(const core::Context& c) override {
    return in_->GetMetaLockInfo(c);
  }
  core::Result<std::vector<KVPair>> List(const core::Context& c, std::string_view p, bool k) override {
    return in_->List(c, p, k);
  }
  core::Result<adapter::etcd::LockPtr> Lock(const core::Context& c, std::string_view k) override {
    return in_->Lock(c, k);
  }
  core::Result<adapter::etcd::MemberResponse> MemberList(const core::Context& c) override { return in_->MemberList(c); }
  core::Result<adapter::etcd::LockPtr> MetaLock(const core::Context& c) override { return in_->MetaLock(c); }
  core::Error Put(const core::Context& c, std::string_view k, std::string_view v) override { return in_->Put(c, k, v); }
  core::Error PutWithTTL(const core::Context& c, std::string_view k, std::string_view v, int64_t t) override {
    return in_->PutWithTTL(c, k, v, t);
  }
  core::Result<adapter::etcd::StatusResponse> Status(const core::Context& c, std::string_view e) override {
    return in_->Status(c, e);
  }
  core::Result<adapter::etcd::LockPtr> TryLock(const core::Context& c, std::string_view k) override {
    return in_->TryLock(c, k);
  }
  core::Result<adapter::etcd::LockPtr> TryMetaLock(const core::Context& c) override { return in_->TryMetaLock(c); }
  adapter::etcd::WatchChan Watch(const core::Context& c, std::string_view k) override { return in_->Watch(c, k); }

 private:
  StorePtr in_;
};

// PGParameters is set even for an empty map, because ShardInit refuses a specification without it.
ShardSpec BaseSpec(std::map<std::string, std::string> params) {
  ShardSpec s;
  s.MinSynchronousStandbys = 0;
  s.MaxSynchronousStandbys = 1;
  s.PGParameters = std::move(params);
  s.PGHBA = std::vector<std::string>{"local all all trust", "host all all 127.0.0.1/32 trust",
                                     "host all all ::1/128 trust"};
  return s;
}

class ShardTest : public ClusterStoreTest {
 protected:
  void SetUp() override {
    // The base class has to run first, since cs_ supplies the key prefix below.
    ClusterStoreTest::SetUp();
    group_ = RepGroup{.Status = 1, .MarloName = "shard-1", .StorePrefix = cs_->CalcMarloKey()};
  }
  // A function that returns a value cannot use ASSERT, so a failed read is recorded and an empty
  // specification returned.
  ShardSpec Stored() {
    auto s = cs_->GetShardSpec(ctx_, group_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : ShardSpec{};
  }
  RepGroup group_;
};

TEST_F(ShardTest, InitAndReaders) {
  auto none = cs_->GetShardData(ctx_, group_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoData);
  // A document that decodes but has no cluster, to reach the "no shard spec" branch rather than
  // the absent key.
  Put(cs_->ShardDataKey(group_), R"({"formatVersion":1})");
  auto noSpec = cs_->GetShardSpec(ctx_, group_);
  ASSERT_FALSE(noSpec);
  EXPECT_EQ(noSpec.error().Text(), "no shard spec: no data");
  EXPECT_TRUE(core::Is(noSpec.error(), ErrNoData));

  auto spec = BaseSpec({{"a", "0"}});
  // Kept to show that ShardInit leaves the caller's specification alone although it switches on
  // AutomaticPgRestart in its own copy.
  const auto before = spec;
  ASSERT_FALSE(cs_->ShardInit(ctx_, group_, spec));
  EXPECT_EQ(spec, before);
  auto data = cs_->GetShardData(ctx_, group_);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->first.FormatVersion, 1u);
  ASSERT_TRUE(data->first.Cluster);
  const auto& uid = data->first.Cluster->UID;
  EXPECT_EQ(uid.size(), 8u);
  // UID() gives eight characters, all of them lowercase hex digits.
  EXPECT_TRUE(std::all_of(uid.begin(), uid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << uid;
  EXPECT_EQ(data->first.Cluster->Generation, 1);
  EXPECT_TRUE(Stored().AutomaticPgRestart);
  EXPECT_EQ(Stored().PGParameters, before.PGParameters);

  ShardSpec invalid;  // no server parameters
  auto err = cs_->ShardInit(ctx_, group_, invalid);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("invalid cluster spec: ")) << err.Text();
  // The refused specification must not have replaced the document written above.
  EXPECT_EQ(cs_->GetShardData(ctx_, group_)->first, data->first);  // unchanged
}

TEST_F(ShardTest, UpdateReplaceOrPatch) {
  struct Case {
    bool patch;
    std::vector<std::string> unset;
    std::map<std::string, std::string> want;
  };
  // Stored parameters are {a:0, b:2}, the change is {a:1} and the group id is 3. Row 1 patches, so
  // b survives. Row 2 replaces, so b goes. Row 3 patches and then unsets b; the unknown name is
  // ignored. Row 4 unsets a although the change itself sets it.
  for (const auto& c : std::vector<Case>{
           {true, {}, {{"a", "1"}, {"b", "2"}, {"korvane.rgid", "3"}}},
           {false, {}, {{"a", "1"}, {"korvane.rgid", "3"}}},
           {true, {"b", "absent"}, {{"a", "1"}, {"korvane.rgid", "3"}}},
           {false, {"a"}, {{"korvane.rgid", "3"}}},
       }) {
    // Starts each row from the same document, so no row builds on the one before.
    ASSERT_FALSE(cs_->ShardInit(ctx_, group_, BaseSpec({{"a", "0"}, {"b", "2"}})));
    auto initial = cs_->GetShardData(ctx_, group_)->first;
    auto change = BaseSpec({{"a", "1"}});
    change.PGHBA = std::vector<std::string>{"local all all peer"};
    // RepairMode follows the patch flag, which covers both of its values without extra rows.
    ShardUpdateOpts opts{.RgID = 3, .RepGroup = group_, .Patch = c.patch, .Spec = change,
                         .UnsetPgParams = c.unset, .RepairMode = c.patch};
    ASSERT_FALSE(cs_->ShardUpdate(ctx_, opts)) << c.patch;
    auto stored = Stored();
    EXPECT_EQ(*stored.PGParameters, c.want) << c.patch;
    // Both modes replace the three stored entries by the one given, because a merge patch treats a
    // list as a single value.
    EXPECT_EQ(*stored.PGHBA, std::vector<std::string>{"local all all peer"});
    EXPECT_EQ(stored.RepairProcessed, c.patch ? "[]" : "");
    auto after = cs_->GetShardData(ctx_, group_)->first;
    // An update keeps the cluster's identity, whereas another ShardInit would give it a new UID.
    EXPECT_EQ(after.Cluster->UID, initial.Cluster->UID);
    EXPECT_EQ(after.Cluster->Generation, 1);
  }
  // A patch without pgHBA keeps the stored list.
  auto keep = BaseSpec({});
  // Unset, as opposed to the empty list tried further down. The stored list is the one left by the
  // last row of the table.
  keep.PGHBA.reset();
  ASSERT_FALSE(cs_->ShardUpdate(ctx_, {.RgID = 3, .RepGroup = group_, .Patch = true, .Spec = keep,
                                       .UnsetPgParams = {}, .RepairMode = false}));
  EXPECT_EQ(*Stored().PGHBA, std::vector<std::string>{"local all all peer"});

  // Nor does a patch whose lists are present but empty.
  auto empty = BaseSpec({});
  // A plain merge would replace the stored list by this empty one; dropEmptyLists takes it out of
  // the patch first.
  empty.PGHBA = std::vector<std::string>{};
  ASSERT_FALSE(cs_->ShardUpdate(ctx_, {.RgID = 3, .RepGroup = group_, .Patch = true, .Spec = empty,
                                       .UnsetPgParams = {}, .RepairMode = false}));
  EXPECT_EQ(*Stored().PGHBA, std::vector<std::string>{"local all all peer"});

  // Differs from the accepted call with keep in the group id alone, so it is the zero that is
  // refused.
  auto bad = cs_->ShardUpdate(ctx_, {.RgID = 0, .RepGroup = group_, .Patch = true, .Spec = keep,
                                     .UnsetPgParams = {}, .RepairMode = false});
  EXPECT_TRUE(bad);
}

TEST_F(ShardTest, UpdateAgainstACompetingWriter) {
  ASSERT_FALSE(cs_->ShardInit(ctx_, group_, BaseSpec({{"a", "0"}})));
  // Wraps the same raw store that cs_ uses, so Stored() sees what is written through it.
  auto competing = std::make_shared<CompetingStore>(raw_);
  entities::store::ClusterStoreConnInfo info;
  // The cluster name must be the fixture's, or the second ClusterStore would build other keys.
  info.ClusterName = ClusterName();
  auto cs = *NewClusterStore(info, log_, competing);
  ShardUpdateOpts opts{.RgID = 1, .RepGroup = group_, .Patch = true, .Spec = BaseSpec({{"a", "1"}}),
                       .UnsetPgParams = {}, .RepairMode = false};

  // The counter goes 4, 3, 2, 1 over the first four writes, all refused. The fifth finds 0, nobody
  // competes, and it succeeds: five calls in all.
  competing->competing = 4;  // four conflicts, the fifth attempt lands
  ASSERT_FALSE(cs->ShardUpdate(ctx_, opts));
  EXPECT_EQ(competing->atomicCalls, 5);
  EXPECT_EQ((*Stored().PGParameters)["a"], "1");

  // One conflict more than before uses up all five attempts, so the update fails and "a" keeps the
  // value 1 from the first update instead of 2.
  competing->competing = 5;
  competing->atomicCalls = 0;
  opts.Spec = BaseSpec({{"a", "2"}});
  auto err = cs->ShardUpdate(ctx_, opts);
  EXPECT_EQ(err, ErrFailedToPutShardData);
  EXPECT_EQ(competing->atomicCalls, 5);
  EXPECT_EQ((*Stored().PGParameters)["a"], "1");
}

// Builds the raw JSON of a keeper status. PutKeeperInfo would stamp the current time, so it could
// not produce old or unreadable ones. Doubled braces are literal braces to fmt.
std::string KeeperDoc(const std::string& uid, const std::string& state, const std::string& lastKnown, bool healthy,
                      const std::string& updated, const std::string& addr = "10.0.0.1") {
  return fmt::format(
      R"({{"id":1,"state":"normal","uid":"{}","priority":2,"postgresState":{{"listenAddress":"{}","port":"5432",)"
      R"("velhaPort":"25432","healthy":{},"state":"{}","lastKnownState":"{}",)"
      R"("pgParameters":{{"korvane.lumo_use_port":"8000"}}}},"updated":"{}"}})",
      uid, addr, healthy ? "true" : "false", state, lastKnown, updated);
}

TEST_F(ShardTest, MasterAndStandbys) {
  core::FakeClock clock(core::Time::Now());
  // The store reads this clock through the pointer, so the Advance call below changes its view of
  // what is fresh.
  cs_->WithClock(&clock);
  auto at = [&](int secondsAgo) { return clock.Now().Add(-core::Second * secondsAgo).RFC3339(); };
  auto put = [&](const std::string& k, const std::string& doc) { Put(cs_->KeeperInfoKey(group_, k), doc); };
  // Deletes by prefix, which removes all the keeper documents but leaves the shard document.
  auto clear = [&] { ASSERT_FALSE(raw_->Delete(ctx_, cs_->KeepersInfoPrefix(group_), true)); };

  // A stale leader and a fresh follower that last knew itself as leader:
  // the more recently updated one wins.
  put("keeper_1", KeeperDoc("keeper_1", "LEADER_RW", "", true, at(20)));
  // keeper_1 is too old to be current and becomes the candidate. keeper_2 is a follower now, but
  // its last known state is a leading one and its update is 19 s newer, so it takes over.
  put("keeper_2", KeeperDoc("keeper_2", "FOLLOWER", "LEADER_RO", true, at(1)));
  auto m = cs_->GetMaster(ctx_, group_);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->KeeperID, "keeper_2");
  // Comes from the server parameters in the document, not from a field of its own.
  EXPECT_EQ(m->LumoPort, "8000");
  EXPECT_EQ(m->Priority, 2);

  // A current leader wins at once; two of them: the first in key order.
  put("keeper_3", KeeperDoc("keeper_3", "LEADER_RW", "", true, at(2)));
  put("keeper_4", KeeperDoc("keeper_4", "LEADER_RO", "", true, at(0)));
  // keeper_4 has the newer update, but a current leader ends the search, and keeper_3 is listed
  // before it.
  EXPECT_EQ(cs_->GetMaster(ctx_, group_)->KeeperID, "keeper_3");

  // An unparsable time before the current leader fails the look-up; after it, it is not reached.
  put("keeper_0", KeeperDoc("keeper_0", "FOLLOWER", "", true, "yesterday"));
  // keeper_0 is listed first, so its time is parsed before any leader is found.
  auto bad = cs_->GetMaster(ctx_, group_);
  EXPECT_FALSE(bad);
  clear();
  put("keeper_3", KeeperDoc("keeper_3", "LEADER_RW", "", true, at(2)));
  // Listed after keeper_3, so the search has ended before this time is parsed.
  put("keeper_5", KeeperDoc("keeper_5", "FOLLOWER", "", true, "yesterday"));
  EXPECT_EQ(cs_->GetMaster(ctx_, group_)->KeeperID, "keeper_3");

  // Unhealthy leaders do not count.
  clear();
  // Fresh and in a leading state, so nothing but the health flag rules it out.
  put("keeper_1", KeeperDoc("keeper_1", "LEADER_RW", "", false, at(0)));
  EXPECT_EQ(cs_->GetMaster(ctx_, group_).error(), ErrMasterNotFound);
  // Time moves on: the fresh leader goes stale, and is still the last known one.
  put("keeper_2", KeeperDoc("keeper_2", "LEADER_RW", "", true, at(0)));
  // An update 2 s old counted as current above; one 16 s old does not. keeper_2 is now found as
  // the last known leader, while keeper_1 is still unhealthy.
  clock.Advance(core::Second * 16);
  EXPECT_EQ(cs_->GetMaster(ctx_, group_)->KeeperID, "keeper_2");

  // Standbys: a shard document is required.
  EXPECT_EQ(cs_->GetSlaves(ctx_, group_).error(), ErrNoData);
  ASSERT_FALSE(cs_->ShardInit(ctx_, group_, BaseSpec({})));
  clear();
  // One reason per keeper: 1 is the writable leader, 2 a referee, 3 is outdated and 6 has no
  // address, so these four are left out. 4 leads read-only and 5 is unhealthy but fresh; both are
  // returned.
  put("keeper_1", KeeperDoc("keeper_1", "LEADER_RW", "", true, at(0)));
  put("keeper_2", KeeperDoc("keeper_2", "REFEREE", "", true, at(0)));
  put("keeper_3", KeeperDoc("keeper_3", "FOLLOWER", "", true, at(16)));
  put("keeper_4", KeeperDoc("keeper_4", "LEADER_RO", "", true, at(0)));
  put("keeper_5", KeeperDoc("keeper_5", "FOLLOWER", "", false, at(1)));
  put("keeper_6", KeeperDoc("keeper_6", "FOLLOWER", "", true, at(1), ""));
  auto slaves = cs_->GetSlaves(ctx_, group_);
  ASSERT_TRUE(slaves) << slaves.error().Text();
  std::vector<std::string> ids;
  for (const auto& e : *slaves) ids.push_back(e.KeeperID);
  EXPECT_EQ(ids, (std::vector<std::string>{"keeper_4", "keeper_5"}));

  auto canceled = core::WithCancel(ctx_);
  // Calls the cancel function, the second half of the pair, before the look-up starts.
  canceled.second();
  EXPECT_TRUE(core::Is(cs_->GetMaster(canceled.first, group_).error(), core::ErrCanceled));
}

TEST_F(ShardTest, KeeperInfoWriters) {
  core::FakeClock clock(core::Time::Now());
  cs_->WithClock(&clock);
  KeeperInfo info;
  info.UID = "keeper_1";
  info.State = keeper::KeeperStateNormal;
  ASSERT_FALSE(cs_->PutKeeperInfo(ctx_, group_, "keeper_1", info));
  // The caller's own object was stamped, not just the stored text.
  EXPECT_EQ(info.Updated, clock.Now().RFC3339());
  auto read = cs_->GetKeeperInfo(ctx_, group_, "keeper_1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, info);

  KeeperInfo other = info;
  // Passing no previous requires that the key does not exist, but it was written above, so the
  // write is refused.
  auto conflict = cs_->AtomicPutKeeperInfo(ctx_, group_, "keeper_1", other, std::nullopt);
  EXPECT_TRUE(core::Is(conflict.error(), ErrKeyModified));
  // Moves the time so that the later check on Updated can tell a new stamp from the first one.
  clock.Advance(core::Second * 3);
  // The refused write left the key alone, so the revision read earlier is still the right one.
  auto written = cs_->AtomicPutKeeperInfo(ctx_, group_, "keeper_1", other, read->second);
  ASSERT_TRUE(written) << written.error().Text();
  // A successful write returns the new, higher revision.
  EXPECT_GT(written->LastIndex, read->second.LastIndex);
  EXPECT_EQ(cs_->GetKeeperInfo(ctx_, group_, "keeper_1")->first.Updated, clock.Now().RFC3339());
  auto list = cs_->GetKeepersInfo(ctx_, group_);
  ASSERT_TRUE(list);
  // Both writes went to the same key, so one keeper is listed.
  EXPECT_EQ(list->size(), 1u);
  ASSERT_FALSE(cs_->DeleteKeeperInfo(ctx_, group_, "keeper_1"));
  EXPECT_EQ(cs_->GetKeeperInfo(ctx_, group_, "keeper_1").error(), ErrNoData);
}

}  // namespace
}  // namespace vvz::cluster
