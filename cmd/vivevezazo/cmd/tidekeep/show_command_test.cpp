// "tidekeep show" and "tidekeep show-config" as an operator runs them: a
// real store, a catalog that pg_tidekeep made, the description beside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/adapter/os/manager.h"
#include "internal/adapter/tidekeep/testcatalog/testcatalog.h"
#include "internal/cases/backup/info/info.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/etcd/server.h"

namespace vvz {
namespace {

namespace fs = std::filesystem;
using clitest::RunTool;

TEST(TidekeepShowCommand, ListsTheRepositoryInEveryForm) {
  auto ctx = core::Context::Background();
  auto etcd = testsupport::etcd::Server::Start(ctx);
  ASSERT_TRUE(etcd) << etcd.error().Text();
  auto servers = testsupport::postgres::Start();
  ASSERT_TRUE(servers) << servers.error().Text();
  // The process id in the directory and in the cluster name keeps simultaneous runs apart.
  const std::string dir = fs::temp_directory_path() / ("tidekeep-show-cmd-" + std::to_string(::getpid()));
  // A failed ASSERT returns from the test at once, so the removal sits in a destructor. The
  // error_code overload keeps it from throwing there.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  const std::string empty = dir + "/empty", cat = dir + "/repo";
  // The directory has to exist, because show refuses a missing path before it looks for a
  // description.
  fs::create_directories(empty);
  const std::map<std::string, std::string> env{{"VRK_STORE_ENDPOINTS", (*etcd)->EndpointList()},
                                               {"VRK_CLUSTER_NAME", "showc" + std::to_string(::getpid())}};
  // Each call starts the real program as its own process; the environment tells it which store and
  // cluster to use.
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {VIVEVEZAZO_PATH, "tidekeep"});
    return RunTool(args, env);
  };

  // A repository without a description has no backups yet.
  auto none = tool({"show", "-B", empty});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no backups\n");

  // The id is the start time in seconds written in base 36, so changing this number changes every
  // "S44WE8" below.
  const long start = 1700000000;  // the backup id "S44WE8"
  const auto& pg = (*servers)->At(0);
  // Both shards get the same start and therefore the same id, which makes them one backup of two
  // groups.
  ASSERT_EQ(adapter::tidekeep::testcatalog::AddFullBackup(cat, "shard-1", pg, start), "");
  ASSERT_EQ(adapter::tidekeep::testcatalog::AddFullBackup(cat, "shard-2", pg, start), "");
  entities::backup::BackupInfo info;
  // The host names are set only in this description, so finding them in the output shows that it
  // was combined with the utility's catalog.
  info.ServerInfo["shard-1"].HostName = "db1";
  info.ServerInfo["shard-2"].HostName = "db2";
  auto fsm = adapter::os::NewManager();
  ASSERT_FALSE(cases::backup::info::Write(ctx, *fsm, nullptr, cat, info, logger::silent::New()));

  // Without the instance filter the one title would cover both shards; with it a single message
  // remains, that of shard-2.
  auto listed = tool({"show", "-B", cat, "-f", "json", "--instance", "shard-2"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto doc = json::Parse(listed.out);
  ASSERT_TRUE(doc) << listed.out;
  ASSERT_EQ(doc->size(), 1u) << listed.out;
  EXPECT_EQ((*doc)[0]["Title"], "BACKUP ID 'S44WE8'");
  ASSERT_EQ((*doc)[0]["Messages"].size(), 1u) << listed.out;
  EXPECT_EQ((*doc)[0]["Messages"][0]["host"], "db2");

  // Filtering by id keeps both shards: db1 stands for the first and the name shard-2 for the
  // second.
  auto table = tool({"show", "-B", cat, "-f", "textTable", "-i", "S44WE8"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("db1"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("shard-2"), std::string::npos) << table.out;

  auto archive = tool({"show", "-B", cat, "--archive", "-f", "json"});
  ASSERT_EQ(archive.status, 0) << archive.err;
  EXPECT_NE(archive.out.find("ARCHIVE INSTANCE 'shard-1'"), std::string::npos) << archive.out;

  // Each row must exit with status 1. The message is searched in both streams joined, so the test
  // does not depend on which one carries it.
  struct Refused {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"show", "-B", cat, "--archive", "-i", "S44WE8"},
       "cannot specify --archive and (-i, --backup-id) options together: invalid params"},
      {{"show", "-B", cat, "-f", "yaml"}, "invalid data format"},
      {{"show-config", "-B", cat, "-s", "shard-9"}, "shard-9"},
  };
  for (const auto& r : refused) {
    auto out = tool(r.args);
    EXPECT_EQ(out.status, 1) << out.out;
    EXPECT_NE((out.out + out.err).find(r.message), std::string::npos) << out.out << out.err;
  }

  // The utility's own text, passed through.
  auto config = tool({"show-config", "-B", cat, "-s", "shard-1", "--format", "json"});
  ASSERT_EQ(config.status, 0) << config.err;
  // Only the validity of the JSON is checked, not the settings in it.
  EXPECT_TRUE(json::Parse(config.out)) << config.out;
}

}  // namespace
}  // namespace vvz
