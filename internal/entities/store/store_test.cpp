/*
 * Checks the JSON forms of the store records: their exact output, and for KVPair reading back too.
 */
#include "internal/entities/store/store.h"

#include <gtest/gtest.h>

namespace vvz::entities::store {
namespace {

TEST(KVPairJSON, FieldNamesAndBase64Value) {
  // The length 9 is given because the value holds a zero byte, where a plain literal would end: 7
  // bytes of JSON text, the zero byte and 0xff.
  KVPair kv{.Key = "korvane/c/data/cluster", .Value = std::string("{\"a\":1}\0\xff", 9), .LastIndex = 42};
  std::string text = json::Encode(kv);
  EXPECT_EQ(text, R"({"Key":"korvane/c/data/cluster","Value":"eyJhIjoxfQD/","LastIndex":42})");
  // Keys are matched without regard to case.
  auto back = json::Decode<KVPair>(R"({"key":"k","value":"eyJhIjoxfQD/","lastindex":7})");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, (KVPair{.Key = "k", .Value = std::string("{\"a\":1}\0\xff", 9), .LastIndex = 7}));
  EXPECT_FALSE(json::Decode<KVPair>(R"({"Value":"not base64!"})"));
}

TEST(MetaLockInfoJSON, KeysInTheirOrder) {
  // 500000000 ns is half a second, written as .5, and offset 0 gives the Z.
  MetaLockInfo info{.Cluster = "c1", .Command = R"(["vivevezazo","status"])", .Host = "h1",
                    .LockTime = core::Time::Unix(1700000000, 500000000).In(0)};
  EXPECT_EQ(json::Encode(info),
            R"({"cluster":"c1","command":"[\"vivevezazo\",\"status\"]","host":"h1","lock_time":"2023-11-14T22:13:20.5Z"})");
}

}  // namespace
}  // namespace vvz::entities::store
