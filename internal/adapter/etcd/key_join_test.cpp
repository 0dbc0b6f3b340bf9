/*
 * Runs KeyJoin over a table of part lists and exact results, then checks that the template
 * overload gives the same join for loose strings.
 */
#include "internal/adapter/etcd/key_join.h"

#include <gtest/gtest.h>

namespace vvz::adapter::etcd {
namespace {

TEST(KeyJoin, JoinsAndCleansLexically) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{"", ""}, ""},
      {{"korvane/c1/shards/1", "shard-1", "/keepers/info/", "keeper_3"}, "korvane/c1/shards/1/shard-1/keepers/info/keeper_3"},
      {{"a//b", "c/"}, "a/b/c"},
      {{"a", ".", "b"}, "a/b"},
      {{"a/x", "..", "b"}, "a/b"},
      {{"/root", "x"}, "/root/x"},
      {{"a", "", "b"}, "a/b"},
      {{"pre", "gr\\oup", "k"}, "pre/gr/oup/k"},
      {{"a", "x\\..", "b"}, "a/x/../b"},  // the backslash turns into a slash after cleaning
  };
  // The loop goes on after a mismatch, so the parts are printed to tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(KeyJoin(c.parts), c.want) << testing::PrintToString(c.parts);
  EXPECT_EQ(KeyJoin("a", "b"), "a/b");
}

}  // namespace
}  // namespace vvz::adapter::etcd
