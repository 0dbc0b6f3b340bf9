/*
 * Checks how a connection description becomes a libpq string, and how comparing and copying treat
 * a missing one. The first test runs a table of maps through ConnString and compares whole
 * strings, so order, escaping and skipped entries are checked together. The second takes one map
 * through copy, change and deletion, and sets a null pointer against an empty map.
 */
#include "internal/keeper/pgmanager/conn_params.h"

#include <gtest/gtest.h>

namespace vvz::keeper::pgmanager {
namespace {

TEST(ConnParams, ConnStringSortsEscapesAndLeavesOutEmptyValues) {
  struct Case {
    const char* name;
    ConnParams params;
    std::string want;
  };
  // Each special character gains exactly one backslash: the three characters backslash, blank and
  // quote come out as six.
  const Case cases[] = {
      {"local superuser set",
       {{"host", "/tmp"}, {"port", "5432"}, {"user", "postgres"}, {"dbname", "postgres"}, {"password", ""}},
       "dbname=postgres host=/tmp port=5432 user=postgres"},
      {"blank and quote in a password", {{"password", "a b'c"}, {"user", "u"}}, R"(password=a\ b\'c user=u)"},
      {"backslash doubled once", {{"password", R"(x\y)"}}, R"(password=x\\y)"},
      {"escapes are not escaped again", {{"password", R"(\ ')"}}, R"(password=\\\ \')"},
      {"a tab or a line break cannot start a keyword", {{"password", "p\tw\nhost=x"}},
       "password=p\\\tw\\\nhost=x"},
      {"empty map", {}, ""},
      {"only empty values", {{"host", ""}, {"user", ""}}, ""},
      {"sorted as pieces, not as keys", {{"sslmode", "prefer"}, {"ssl", "1"}}, "ssl=1 sslmode=prefer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.params.ConnString(), c.want) << c.name;
  }
}

TEST(ConnParams, AbsentMapsEqualOnlyEachOther) {
  ConnParams filled{{"host", "/tmp"}, {"empty", ""}};
  ConnParams copy = filled.Copy();
  EXPECT_TRUE(Equals(&filled, &copy));
  copy.Set("host", "127.0.0.1");
  EXPECT_FALSE(Equals(&filled, &copy));
  EXPECT_EQ(filled.Get("host"), "/tmp");

  // Copying null gives a real empty map, equal to another empty one but no longer to null.
  ConnParams copy_of_absent = Copy(nullptr);
  EXPECT_FALSE(Equals(nullptr, &copy_of_absent));
  EXPECT_TRUE(Equals(nullptr, nullptr));
  ConnParams empty;
  EXPECT_TRUE(Equals(&empty, &copy_of_absent));

  EXPECT_TRUE(filled.Isset("empty"));
  EXPECT_EQ(filled.Get("missing"), "");
  filled.Del("empty");
  filled.Del("missing");
  EXPECT_FALSE(filled.Isset("empty"));
}

}  // namespace
}  // namespace vvz::keeper::pgmanager
