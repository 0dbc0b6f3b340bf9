// Construction of the broadcaster and its builder without servers: the
// option and builder errors, reading what was not given, and a cluster
// without groups.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "internal/entities/entitytest/recording_logger.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/broadcast/broadcaster.h"
#include "internal/pg/broadcast/builder.h"

namespace vvz::pg::broadcast {
namespace {

using namespace std::chrono_literals;

// A sentinel, so core::Is can still find it after the broadcaster has wrapped it in its own
// message.
const core::Error kBoom = core::Sentinel("boom");

// A store whose every answer the test chooses; nothing is reachable.
class FakeStore final : public ClusterStore {
 public:
  // The defaults describe an empty cluster: both reads succeed and there is no group to connect
  // to, so construction succeeds unless a test replaces an answer.
  std::function<core::Result<ClusterData>()> data = [] { return ClusterData{}; };
  std::function<core::Result<RepGroups>()> groups = [] { return RepGroups{}; };
  // Refuses with the group's name in the text, so group 4 from Groups gives "shard-4 refused" and
  // a test can tell which group failed.
  std::function<core::Result<connect::ConnectPtr>(const core::Context&, const RepGroup&)> connect =
      [](const core::Context&, const RepGroup& g) -> core::Result<connect::ConnectPtr> {
    return core::Fail(core::Errorf("{} refused", g.MarloName));
  };
  std::atomic<int> dataReads{0}, groupReads{0};

  core::Result<ClusterData> GetClusterData(const core::Context&) override {
    // Counted before the answer is made, so a read that fails counts too; the builder test below
    // relies on that.
    ++dataReads;
    return data();
  }
  core::Result<connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group, const ClusterData&,
                                                  const std::vector<connect::Option>&) override {
    return connect(ctx, group);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context&) override {
    ++groupReads;
    return groups();
  }
  core::Result<std::pair<CoordinatorTx, std::string>> GetTwophaseGID(const core::Context&) override {
    return core::Fail(kBoom);
  }
};

// Builds a group map keyed by id: Groups({1, 2}) holds shard-1 and shard-2. A repeated id
// overwrites its entry.
RepGroups Groups(std::initializer_list<int> ids) {
  RepGroups out;
  for (int id : ids) out[id] = RepGroup{1, fmt::format("shard-{}", id), "korvane/t/velha/cluster"};
  return out;
}

// Each case must fail construction with exactly the wanted text, and with the wanted sentinel
// where the case names one.
TEST(NewBroadcaster, RefusesBadArgumentsAndReportsWhatItCouldNotRead) {
  struct Case {
    std::string name;
    bool nullStore = false;
    std::vector<Option> options;
    // Changes the fake's answers before construction; null keeps the defaults.
    std::function<void(FakeStore&)> setup;
    std::string want;
    // Left empty when the error is made on the spot and has no sentinel to compare with, as for
    // the refusing group; then only the text is checked.
    core::Error wantIs;
  };
  std::vector<Case> cases = {
      {"no store", true, {}, nullptr, "invalid cluster store value", ErrInvalidClusterStore},
      {"null logger", false, {WithLogger(nullptr)}, nullptr, "invalid logger value", ErrInvalidLogger},
      {"no groups value", false, {WithRepGroups(std::nullopt)}, nullptr, "invalid replication groups value",
       ErrInvalidRepGroups},
      {"no cluster data value", false, {WithClusterData(std::nullopt)}, nullptr, "invalid cluster data",
       ErrInvalidClusterData},
      {"first failing option wins",
       false,
       {WithInitTimeout(1s), WithRepGroups(std::nullopt), WithLogger(nullptr)},
       nullptr,
       "invalid replication groups value",
       ErrInvalidRepGroups},
      {"cluster data unreadable", false, {}, [](FakeStore& s) { s.data = [] { return core::Fail(kBoom); }; },
       "broadcaster get cluster data error: boom", kBoom},
      {"groups unreadable", false, {}, [](FakeStore& s) { s.groups = [] { return core::Fail(kBoom); }; },
       "broadcaster get replication groups error: boom", kBoom},
      {"a group refuses", false, {WithRepGroups(Groups({4}))}, nullptr, "connect repgroup 4 (shard-4) error: shard-4 refused",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeStore>();
    if (c.setup) c.setup(*store);
    auto bc = NewBroadcaster(core::Context::Background(), c.nullStore ? nullptr : store, c.options);
    ASSERT_FALSE(bc);
    EXPECT_EQ(bc.error().Text(), c.want);
    if (c.wantIs) {
      EXPECT_TRUE(core::Is(bc.error(), c.wantIs));
    }
  }
}

// Empty values still count as given: the first construction must not touch the store, and the
// second, without options, must read the document and the groups once each.
TEST(NewBroadcaster, ReadsOnlyWhatWasNotGiven) {
  auto store = std::make_shared<FakeStore>();
  auto given = NewBroadcaster(core::Context::Background(), store,
                              {WithClusterData(ClusterData{}), WithRepGroups(RepGroups{})});
  ASSERT_TRUE(given) << given.error().Text();
  EXPECT_EQ(store->dataReads, 0);
  EXPECT_EQ(store->groupReads, 0);

  auto read = NewBroadcaster(core::Context::Background(), store);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(store->dataReads, 1);
  EXPECT_EQ(store->groupReads, 1);
}

// With no groups there is no worker to wait for, so each operation has to return by itself,
// without an error and without rows.
TEST(NewBroadcaster, WithoutGroupsEveryOperationSucceedsAtOnce) {
  auto bc = NewBroadcaster(core::Context::Background(), std::make_shared<FakeStore>());
  ASSERT_TRUE(bc) << bc.error().Text();
  auto ctx = core::Context::Background();
  (*bc)->Begin(ctx);
  (*bc)->Exec(ctx, "select 1");
  EXPECT_FALSE((*bc)->Status(ctx));
  auto [rows, err] = (*bc)->Query(ctx, "select 1");
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(err);
  EXPECT_FALSE((*bc)->Commit(ctx, false));
  // A group it does not serve is an error, not a hang.
  EXPECT_TRUE(core::Is((*bc)->SingleStatus(ctx, 7), ErrUnknownRepGroup));
  EXPECT_TRUE(core::Is((*bc)->SingleQuery(ctx, 7, "select 1").error(), ErrUnknownRepGroup));
  (*bc)->Close();
  (*bc)->Close();
}

// A group that never answers must not block construction. The first half ends the wait by the init
// timeout, the second by the caller's context.
TEST(NewBroadcaster, ConnectingIsBoundedByTheInitTimeoutAndTheCallersContext) {
  auto store = std::make_shared<FakeStore>();
  // Returns only once the context it was given ends, and passes on that context's error, so the
  // test sees which limit took effect.
  store->connect = [](const core::Context& ctx, const RepGroup&) -> core::Result<connect::ConnectPtr> {
    ctx.Wait();  // a group that never answers
    return core::Fail(ctx.Err());
  };
  // The 5s bound below is far above the 50ms timeout, to tolerate a slow machine, yet well under
  // the 30s default, so an ignored WithInitTimeout would fail the test.
  auto started = std::chrono::steady_clock::now();
  auto timedOut = NewBroadcaster(core::Context::Background(), store, {WithRepGroups(Groups({1, 2})), WithInitTimeout(50ms)});
  ASSERT_FALSE(timedOut);
  // The worker wraps the cause in its "connect repgroup" message, so the deadline is looked up
  // with core::Is and not by comparing text.
  EXPECT_TRUE(core::Is(timedOut.error(), core::ErrDeadlineExceeded)) << timedOut.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Canceled before construction starts and with no init timeout given, so the error has to come
  // from the caller's context.
  cancel();
  auto canceled = NewBroadcaster(ctx, store, {WithRepGroups(Groups({1}))});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(core::Is(canceled.error(), core::ErrCanceled)) << canceled.error().Text();
}

// Follows one store through two builds, so the read counts checked near the end add up over both
// of them.
TEST(Builder, SettersAndFactoryHandOverWhatTheyHold) {
  auto store = std::make_shared<FakeStore>();
  BaseBuilder b;
  b.Cluster = store;
  auto log = entities::entitytest::NewRecordingLogger();
  // The null logger and the empty name come after real values on purpose: log and "shop" must
  // survive them.
  b.WithLogger(log).WithLogger(nullptr).WithInitTimeout(2s).WithDbName("shop").WithDbName("");
  EXPECT_EQ(b.Logger, log);
  EXPECT_EQ(b.InitTimeout, core::Duration(2s));
  EXPECT_EQ(b.DbName, "shop");
  // Zero does overwrite, unlike a null logger or an empty name: the 2s set above is gone.
  b.WithInitTimeout(0s);
  EXPECT_EQ(b.InitTimeout, core::Duration(0s));  // zero: the default applies at Build

  // The builder's logger reaches the broadcaster.
  store->data = [] { return core::Fail(kBoom); };
  auto failed = b.Build(core::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "broadcaster get cluster data error: boom");
  // Comparing the whole list also proves that the failure is logged once, not again by each layer
  // it passes.
  EXPECT_EQ(log->Messages(logger::Level::Error), std::vector<std::string>{"broadcaster get cluster data error: boom"});

  // Given data and groups are not read from the store.
  auto made = NewBuilderFactory()->NewBuilder(store, ClusterData{}, RepGroups{});
  // The factory returns the Builder interface, which does not expose the members, so the test
  // casts to reach them.
  auto* base = dynamic_cast<BaseBuilder*>(made.get());
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->Cluster, store);
  EXPECT_NE(base->Logger, nullptr);
  // The store's data still answers with kBoom, so this build can succeed only by using the
  // document it was given.
  auto bc = made->Build(core::Context::Background());
  ASSERT_TRUE(bc) << bc.error().Text();
  EXPECT_EQ(store->dataReads, 1);  // only the failed Build above read it
  // Still zero after the failed build as well: the cluster data is read first, and its error ended
  // construction before the groups were asked for.
  EXPECT_EQ(store->groupReads, 0);

  // A default builder has a null Cluster. Build passes it on unchecked, and the refusal comes from
  // NewBroadcaster.
  BaseBuilder empty;
  auto none = empty.Build(core::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrInvalidClusterStore);
}

}  // namespace
}  // namespace vvz::pg::broadcast
