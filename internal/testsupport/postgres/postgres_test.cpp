#include "internal/testsupport/postgres/postgres.h"
#include "internal/testsupport/postgres/process.h"
#include "internal/testsupport/postgres/system_id.h"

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

    // Two database systems, each with its own superuser password.
    auto sysA = a.Psql("select system_identifier from pg_control_system()");
    auto sysB = b.Psql("select system_identifier from pg_control_system()");
    ASSERT_TRUE(sysA && sysB);
    EXPECT_NE(*sysA, *sysB);
    EXPECT_NE(a.Password(), b.Password());
    auto bin = BinDir();
    ASSERT_TRUE(bin) << bin.error().Text();
    RunOptions other;
    for (const auto& [k, v] : b.ClientEnv()) other.env[k] = v;
    other.env["PGPASSWORD"] = a.Password();
    auto wrong = postgres::Run({*bin + "/psql", "-X", "-c", "select 1", "-d", "postgres"}, other);
    ASSERT_TRUE(wrong) << wrong.error().Text();
    EXPECT_NE(wrong->exit_code, 0);
    EXPECT_NE(wrong->err.find("password authentication failed"), std::string::npos) << wrong->err;

    ASSERT_FALSE(a.Restart());
    auto again = a.Psql("select 40 + 2");
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, "42");
    auto onFile = SystemIdentifier(a.DataDir());
    ASSERT_TRUE(onFile) << onFile.error().Text();
    EXPECT_EQ(std::to_string(*onFile), *sysA);
    // The WAL the copy began with names the same system (the long header
    // of a segment's first page: the identifier at byte 24).
    std::ifstream segment(a.DataDir() + "/pg_wal/000000010000000000000001", std::ios::binary);
    uint64_t walID = 0;
    segment.seekg(24);
    segment.read(reinterpret_cast<char*>(&walID), sizeof walID);
    ASSERT_TRUE(segment);
    EXPECT_EQ(walID, *onFile);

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

// Eight servers at once, a few times in a row: every start succeeds and
// every stop leaves no postmaster and no directory behind (a longer loop:
// --gtest_repeat).
TEST(PostgresHarness, StartsEightServersAtOnceSeveralTimesInARow) {
  for (int round = 0; round < 3; ++round) {
    std::vector<long> pids;
    std::vector<std::string> dirs;
    {
      auto servers = Start(NewOptions().WithCount(8));
      ASSERT_TRUE(servers) << "round " << round << ": " << servers.error().Text();
      for (const auto& s : (*servers)->All()) {
        auto one = s->Psql("select 1");
        ASSERT_TRUE(one) << "round " << round << ": " << one.error().Text();
        pids.push_back(s->PostmasterPid());
        dirs.push_back(s->DataDir());
      }
    }
    for (size_t i = 0; i < pids.size(); ++i) {
      EXPECT_FALSE(ProcessAlive(pids[i])) << "round " << round << ": postmaster " << pids[i] << " still running";
      EXPECT_FALSE(std::filesystem::exists(dirs[i])) << "round " << round << ": " << dirs[i] << " left behind";
    }
  }
}

// A server whose test process died is killed and removed by the next
// reaping; a crashed server comes back with Start.
TEST(PostgresHarness, ReapsServersOfGoneTestsAndRestartsACrashedOne) {
  auto servers = Start(NewOptions().WithCount(2));
  ASSERT_TRUE(servers) << servers.error().Text();
  auto& orphan = (*servers)->At(0);
  auto& mine = (*servers)->At(1);

  // Crash recovery reads the WAL the copy began with.
  auto before = mine.Psql("select system_identifier from pg_control_system()");
  ASSERT_TRUE(before) << before.error().Text();
  mine.Crash();
  EXPECT_FALSE(mine.Running());
  ASSERT_FALSE(mine.Start()) << mine.LogText();
  auto back = mine.Psql("select system_identifier from pg_control_system()");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, *before);

  // The owner record of the first one now names a process that is gone.
  const std::string base = std::filesystem::path(orphan.DataDir()).parent_path().string();
  const long pid = orphan.PostmasterPid();
  {
    std::ofstream owner(base + "/owner", std::ios::trunc);
    owner << "2147483646 0\n";
  }
  ReapOrphans();
  EXPECT_FALSE(ProcessAlive(pid)) << "the orphan's postmaster still runs";
  EXPECT_FALSE(std::filesystem::exists(base)) << base << " left behind";
  // Servers of live tests (this one) are not touched.
  EXPECT_TRUE(ProcessAlive(mine.PostmasterPid()));
  auto still = mine.Psql("select 1");
  EXPECT_TRUE(still) << still.error().Text();
}

}  // namespace
}  // namespace vvz::testsupport::postgres
