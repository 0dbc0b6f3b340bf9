// The repository listing over a catalog that pg_tidekeep made: one
// cluster backup of two groups under one id, read by the real show runner.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "internal/adapter/tidekeep/testcatalog/testcatalog.h"
#include "internal/cases/backup/tidekeep/show/show.h"
#include "internal/json/json.h"

namespace vvz::cases::backup::tidekeep::show {
namespace {

namespace fs = std::filesystem;
namespace tk = adapter::tidekeep;

// Holds the cluster description in memory, so this test needs no description file. Only the
// backups themselves come from the catalog on disk.
class Description final : public Strategy {
 public:
  std::string BackupPath() const override { return "backup_info"; }
  core::Result<entities::backup::BackupInfo> GetBackupInfo(const core::Context&) override { return info; }
  entities::backup::BackupInfo info;
};

TEST(ShowOnCatalog, OneBlockPerClusterBackup) {
  // The process id keeps test processes running at the same time out of each other's catalog.
  const std::string dir = fs::temp_directory_path() / ("tidekeep-show-case-" + std::to_string(::getpid()));
  // A destructor does the removal because a failed ASSERT returns from the test early. The
  // error_code overload reports a failure through ec, so nothing is thrown from the destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  auto servers = testsupport::postgres::Start();
  ASSERT_TRUE(servers) << servers.error().Text();
  const auto& pg = (*servers)->At(0);
  // Both groups get the same start time and therefore the same id. The id is the time in base 36:
  // the digits 28, 4, 4, 32, 14, 8 are written S, 4, 4, W, E, 8.
  const long start = 1700000000;  // the backup id "S44WE8"
  ASSERT_EQ(tk::testcatalog::AddFullBackup(dir, "shard-1", pg, start), "");
  ASSERT_EQ(tk::testcatalog::AddFullBackup(dir, "shard-2", pg, start), "");

  auto strategy = std::make_shared<Description>();
  strategy->info.ServerInfo["shard-1"].HostName = "db1";
  strategy->info.ServerInfo["shard-2"].HostName = "db2";
  auto runner = tk::New(exec::NewFactory());
  ASSERT_TRUE(runner);

  for (const std::string format : {"json", "textTable"}) {
    exec::BufferWriter out;
    auto c = NewCase(strategy, dir, &out, PrinterOf(std::move(*printer::NewPrinter(format))), AdapterOf(*runner));
    ASSERT_TRUE(c) << c.error().Text();
    auto err = (*c)->Exec(core::Context::Background());
    ASSERT_FALSE(err) << err.Text();
    if (format == "textTable") {
      EXPECT_NE(out.String().find("shard-2"), std::string::npos) << out.String();
      EXPECT_NE(out.String().find("db1"), std::string::npos) << out.String();
      continue;
    }
    auto doc = json::Parse(out.String());
    ASSERT_TRUE(doc) << out.String();
    // Two backups with one id make one block with two rows, not two blocks.
    ASSERT_EQ(doc->size(), 1u) << out.String();
    const auto& block = (*doc)[0];
    EXPECT_EQ(block["Title"], "BACKUP ID 'S44WE8'");
    ASSERT_EQ(block["Messages"].size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const auto& row = block["Messages"][i];
      EXPECT_EQ(row["instance"], i == 0 ? "shard-1" : "shard-2");
      // The host comes from the description's ServerInfo, set above, not from the catalog.
      EXPECT_EQ(row["host"], i == 0 ? "db1" : "db2");
      EXPECT_EQ(row["backup-mode"], "FULL");
      EXPECT_EQ(row["wal-mode"], "STREAM");
      EXPECT_EQ(row["tli"], "1/0");
      EXPECT_EQ(row["status"], "OK");
      EXPECT_EQ(row["wal"], "16MiB");
      // The size depends on the files of the server, so only its unit is checked.
      EXPECT_NE(row["data"].get<std::string>().find("MiB"), std::string::npos) << row["data"];
      EXPECT_EQ(row["z-ratio"], "1.00");
    }
  }
}

}  // namespace
}  // namespace vvz::cases::backup::tidekeep::show
