/*
 * Tests the stored form of schema dumps and syncpoints: their keys, their exact JSON text, and how
 * an absent value differs from one that does not decode. The key test works without a store. The
 * others write through the cluster store and look at the raw value, or plant a raw value and read
 * it through the cluster store, so both directions of the format are pinned.
 */
#include <gtest/gtest.h>

#include "internal/cluster/test_fixture.h"

namespace vvz::cluster {
namespace {

using testing::ClusterStoreTest;

TEST(SchemaDumpKeys, SchemeAndIDs) {
  // Building keys uses the cluster name alone, so the other arguments can be null.
  ClusterStore cs(nullptr, "c1", nullptr, nullptr, nullptr);
  EXPECT_EQ(cs.CalcKorvaneSchemaDumpPrefix(), "korvane/c1/korvane_schema_dumps");
  EXPECT_EQ(cs.CalcKorvaneSchemaDumpKey("2026-01-02T10:00:00"), "korvane/c1/korvane_schema_dumps/2026-01-02T10:00:00");
  // Syncpoints sit below "data/", whereas schema dumps hang directly below the cluster's prefix.
  EXPECT_EQ(cs.SyncpointsPath(), "korvane/c1/data/cluster/syncpoints");

  struct Case {
    std::string key, id;
  };
  for (const auto& c : std::vector<Case>{{"korvane/c1/korvane_schema_dumps/d1", "d1"},
                                         {"korvane/c1/korvane_schema_dumps/", ""},
                                         {"plain", "plain"},
                                         {"", ""}}) {
    EXPECT_EQ(ExtractDumpID(c.key), c.id) << c.key;
  }
}

TEST_F(ClusterStoreTest, SchemaDumpsRoundTripListAndDelete) {
  // Nothing stored yet: an empty listing, and a missing dump is "no data".
  auto none = cs_->GetKorvaneSchemaDumpsIDs(ctx_);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  auto missing = cs_->GetKorvaneSchemaDump(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrNoData)) << missing.error().Text();

  const std::map<std::string, std::string> first{{"shard-2", "CREATE TABLE b();\n"},
                                                 {"shard-1", "CREATE TABLE a(x int);\n-- <&>\n"}};
  // A shard with an empty dump text is still an entry of the map.
  const std::map<std::string, std::string> second{{"shard-1", ""}};
  ASSERT_FALSE(cs_->PutKorvaneSchemaDump(ctx_, "2026-01-02T10:00:00", first));
  // The later id was stored first, so the sorted listing below shows key order, not the order of
  // writing.
  ASSERT_FALSE(cs_->PutKorvaneSchemaDump(ctx_, "2026-01-01T09:00:00", second));

  // The value is the bare shard map; the id lives only in the key.
  EXPECT_EQ(Value(cs_->CalcKorvaneSchemaDumpKey("2026-01-02T10:00:00")),
            R"({"shard-1":"CREATE TABLE a(x int);\n-- \u003c\u0026\u003e\n","shard-2":"CREATE TABLE b();\n"})");

  auto got = cs_->GetKorvaneSchemaDump(ctx_, "2026-01-02T10:00:00");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (KorvaneSchemaDump{.ID = "2026-01-02T10:00:00", .Data = first}));

  auto ids = cs_->GetKorvaneSchemaDumpsIDs(ctx_);
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"2026-01-01T09:00:00", "2026-01-02T10:00:00"}));

  // Deleting one dump leaves the other, and deletes no prefix.
  ASSERT_FALSE(cs_->PutKorvaneSchemaDump(ctx_, "2026-01-01T09:00:001", second));
  // The id just stored is this one plus a final "1". A delete by prefix would remove both, and the
  // listing below would lose it.
  ASSERT_FALSE(cs_->DeleteKorvaneSchemaDump(ctx_, "2026-01-01T09:00:00"));
  auto deleted = cs_->GetKorvaneSchemaDump(ctx_, "2026-01-01T09:00:00");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(core::Is(deleted.error(), ErrNoData));
  ids = cs_->GetKorvaneSchemaDumpsIDs(ctx_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"2026-01-01T09:00:001", "2026-01-02T10:00:00"}));

  // A value that is not a shard map is an error, not an empty dump.
  Put(cs_->CalcKorvaneSchemaDumpKey("bad"), "[1,2]");
  // "[1,2]" is valid JSON of the wrong shape, so the failure comes from decoding into the map.
  auto bad = cs_->GetKorvaneSchemaDump(ctx_, "bad");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(core::Is(bad.error(), ErrNoData));
}

TEST_F(ClusterStoreTest, SyncpointsRoundTrip) {
  auto absent = cs_->GetSyncpoints(ctx_);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(core::Is(absent.error(), ErrNoData)) << absent.error().Text();

  Put(cs_->SyncpointsPath(), "[]");
  auto empty = cs_->GetSyncpoints(ctx_);
  ASSERT_TRUE(empty) << empty.error().Text();
  // An empty list that was stored is a success, unlike the absent key above.
  EXPECT_TRUE(empty->empty());

  // The LSNs keys become JSON strings and are written in text order: "1", "10", "2", where numeric
  // order would be 1, 2, 10. The two times are 600 seconds apart, hence 09:20 and 09:30.
  std::vector<Syncpoint> list{
      {.Time = core::Time::Unix(1767000000).UTC(), .CSN = 41, .LSNs = {{1, "0/16B3748"}, {10, "0/3000060"}, {2, "0/0"}}},
      {.Time = core::Time::Unix(1767000600).UTC(), .CSN = 42, .LSNs = {{1, "0/16B3800"}}},
  };
  ASSERT_FALSE(cs_->PutSyncpoints(ctx_, list));
  EXPECT_EQ(Value(cs_->SyncpointsPath()),
            R"([{"time":"2025-12-29T09:20:00Z","CSN":41,"LSNs":{"1":"0/16B3748","10":"0/3000060","2":"0/0"}},)"
            R"({"time":"2025-12-29T09:30:00Z","CSN":42,"LSNs":{"1":"0/16B3800"}}])");
  auto got = cs_->GetSyncpoints(ctx_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, list);

  // The list is replaced whole.
  ASSERT_FALSE(cs_->PutSyncpoints(ctx_, {list[1]}));
  got = cs_->GetSyncpoints(ctx_);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<Syncpoint>{list[1]});

  // A value that does not decode is logged and returned.
  Put(cs_->SyncpointsPath(), R"({"CSN":1})");
  // An object where a list is expected fails to decode; the log must then hold the message as
  // well.
  auto bad = cs_->GetSyncpoints(ctx_);
  ASSERT_FALSE(bad);
  auto errors = log_->Messages(logger::Level::Error);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "unmarshal syncpoints"), errors.end());
}

}  // namespace
}  // namespace vvz::cluster
