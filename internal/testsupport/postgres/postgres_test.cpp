#include "internal/testsupport/postgres/postgres.h"
#include "internal/testsupport/postgres/process.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vvz::testsupport::postgres {
namespace {

TEST(PostgresHarness, StartsServersWithSettingsAndCleansUp) {
  std::string data0;
  long pid0 = 0;
  {
    auto servers = Start(NewOptions().WithCount(2).WithSetting("work_mem", "7MB").WithPreload("pg_stat_statements"));
    ASSERT_TRUE(servers) << servers.error().Text();
    ASSERT_EQ((*servers)->Size(), 2u);
    auto& a = (*servers)->At(0);
    auto& b = (*servers)->At(1);
    EXPECT_NE(a.Port(), b.Port());
    EXPECT_EQ(a.Host(), "127.0.0.1");
    EXPECT_EQ(a.User(), "postgres");
    EXPECT_FALSE(a.Password().empty());

    auto ver = a.Psql("show server_version_num");
    ASSERT_TRUE(ver) << ver.error().Text();
    EXPECT_EQ(ver->substr(0, 2), "15");
    auto wm = b.Psql("show work_mem");
    ASSERT_TRUE(wm) << wm.error().Text();
    EXPECT_EQ(*wm, "7MB");
    auto pre = a.Psql("show shared_preload_libraries");
    ASSERT_TRUE(pre) << pre.error().Text();
    EXPECT_EQ(*pre, "pg_stat_statements");

    // Errors carry psql's message.
    auto bad = a.Psql("select * from no_such_table");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Text().find("no_such_table"), std::string::npos) << bad.error().Text();

    EXPECT_NE(a.ConnString().find("port=" + std::to_string(a.Port())), std::string::npos);

    ASSERT_FALSE(a.Restart());
    auto again = a.Psql("select 40 + 2");
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, "42");

    data0 = a.DataDir();
    pid0 = a.PostmasterPid();
    ASSERT_GT(pid0, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(data0));
  EXPECT_FALSE(ProcessAlive(pid0)) << "postmaster still running";
}

TEST(PostgresHarness, UsesTheGivenPassword) {
  auto servers = Start(NewOptions().WithPassword("right one"));
  ASSERT_TRUE(servers) << servers.error().Text();
  auto& s = (*servers)->At(0);
  EXPECT_EQ(s.Password(), "right one");
  auto ok = s.Psql("select current_user");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "postgres");
}

}  // namespace
}  // namespace vvz::testsupport::postgres
