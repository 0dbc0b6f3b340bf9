#include "internal/adapter/cache/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vvz::adapter::cache {
namespace {

std::string Value(const Cache& c, const std::string& key) {
  auto [v, ok] = c.Get(key);
  if (!ok) return "<none>";
  return std::any_cast<std::string>(v);
}

TEST(CacheTest, TwoGenerationsRotate) {
  Cache c(2, 4);
  for (const char* k : {"a", "b", "c", "d"}) c.Set(k, std::string(k) + "1");
  // c rotated: c and d fill the current generation, a and b are the
  // previous one and still readable.
  EXPECT_EQ(Value(c, "a"), "a1");
  EXPECT_EQ(Value(c, "b"), "b1");
  c.Set("e", std::string("e1"));  // rotates: c, d previous; a, b dropped
  EXPECT_EQ(Value(c, "a"), "<none>");
  EXPECT_EQ(Value(c, "b"), "<none>");
  EXPECT_EQ(Value(c, "c"), "c1");
  EXPECT_EQ(Value(c, "d"), "d1");
  EXPECT_EQ(Value(c, "e"), "e1");

  c.Set("b", std::string("b2"));  // back in the current generation
  EXPECT_EQ(Value(c, "b"), "b2");
  c.Set("f", std::string("f1"));  // rotates: e, b previous
  EXPECT_EQ(Value(c, "b"), "b2");
  EXPECT_EQ(Value(c, "c"), "<none>");
}

TEST(CacheTest, OverwriteInCurrentGenerationNeverRotates) {
  Cache c(2, 2);
  c.Set("a", std::string("1"));
  c.Set("b", std::string("1"));
  for (int i = 0; i < 10; ++i) c.Set("b", std::to_string(i));
  EXPECT_EQ(Value(c, "a"), "1");
  EXPECT_EQ(Value(c, "b"), "9");
  // The current generation is full: the next new key rotates, a stays as
  // part of the previous generation.
  c.Set("c", std::string("1"));
  EXPECT_EQ(Value(c, "a"), "1");
}

TEST(CacheTest, KeyOfPreviousGenerationIsInsertedAnewAndShadowsOldValue) {
  Cache c(1, 1);
  c.Set("a", std::string("old"));
  c.Set("b", std::string("1"));  // a is previous now
  c.Set("a", std::string("new"));  // rotates: b previous, a current
  EXPECT_EQ(Value(c, "a"), "new");
  EXPECT_EQ(Value(c, "b"), "1");
}

// A value survives at least limit and at most 2 × limit insertions of new
// keys after its own.
TEST(CacheTest, LifetimeBounds) {
  for (size_t limit : {1u, 2u, 5u, 89u}) {
    for (size_t before = 0; before < 2 * limit; ++before) {
      Cache c(limit, limit);
      int n = 0;
      for (size_t i = 0; i < before; ++i) c.Set("pre" + std::to_string(i), n++);
      c.Set("k", n++);
      size_t survived = 0;
      while (c.Get("k").second) {
        c.Set("x" + std::to_string(survived++), n++);
        ASSERT_LE(survived, 2 * limit + 1);
      }
      // survived counts the insertion that dropped it.
      EXPECT_GE(survived - 1, limit) << "limit " << limit << " before " << before;
      EXPECT_LE(survived - 1, 2 * limit) << "limit " << limit << " before " << before;
    }
  }
}

TEST(CacheTest, ConcurrentReadersAndWriter) {
  Cache c(kCommandResultsLimit, kCommandResultsAlloc);
  std::vector<std::thread> readers;
  std::atomic<bool> stop{false};
  std::atomic<int> hits{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        for (int i = 0; i < 50; ++i) {
          auto [v, ok] = c.Get(std::to_string(i));
          if (ok && std::any_cast<int>(v) == i) hits++;
        }
      }
    });
  }
  for (int i = 0; i < 5000; ++i) c.Set(std::to_string(i % 300), i % 300);
  stop = true;
  for (auto& t : readers) t.join();
  // The last `limit` keys written are all still there.
  for (int i = 5000 - static_cast<int>(kCommandResultsLimit); i < 5000; ++i)
    EXPECT_TRUE(c.Get(std::to_string(i % 300)).second) << i % 300;
}

}  // namespace
}  // namespace vvz::adapter::cache
