// The backup utility's argument lists of the repository cases: what the
// utility is asked to do for each group.
#include <gtest/gtest.h>

#include "internal/cases/backup/tidekeep/checkdb/checkdb.h"
#include "internal/cases/backup/tidekeep/delete/delete.h"
#include "internal/cases/backup/tidekeep/merge/merge.h"
#include "internal/cases/backup/tidekeep/validate/validate.h"
#include "internal/logger/silent/silent.h"

namespace vvz::cases::backup::tidekeep {
namespace {

using V = std::vector<std::string>;

TEST(RepositoryArgs, Delete) {
  // Each row gets a fresh case, since the With... setters change the object and one row's options
  // would leak into the next. The store may be null because building arguments does not use it.
  // The check is EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  auto make = [] {
    auto c = del::NewCase(nullptr, "/b");
    EXPECT_TRUE(c);
    return std::move(*c);
  };
  struct Row {
    std::function<void(del::Case&)> setup;
    V want;
  } rows[] = {
      {[](del::Case& c) { c.WithBackupId("ID").WithDeleteWal(true).WithRetentionWindow(7); },
       {"delete", "-B", "/b", "--instance", "shard-1", "-i", "ID", "--delete-wal", "--retention-window", "7", "-j", "1"}},
      {[](del::Case& c) { c.WithDeleteExpired(true).WithRetentionRedundancy(0).WithJobs(0).WithWalDepth(-1); },
       {"delete", "-B", "/b", "--instance", "shard-1", "--delete-expired", "--retention-redundancy", "0", "-j", "1"}},
      {[](del::Case& c) { c.WithMergeExpired(true).WithWalDepth(2).WithJobs(4).WithS3ConfigPath("/s3.config"); },
       {"delete", "-B", "/b", "--instance", "shard-1", "--merge-expired", "--wal-depth", "2", "-j", "4"}},
  };
  // The rows fix the edge values. Zero jobs becomes "-j 1", as does leaving jobs unset; a WAL
  // depth of -1 drops the option while 2 prints it. A retention redundancy of 0 is still printed,
  // so zero differs from not set, which leaves the option out. The S3 config path alone adds
  // nothing to the list.
  for (const auto& r : rows) {
    auto c = make();
    r.setup(*c);
    EXPECT_EQ(c->DeleteArgs("shard-1"), r.want);
  }
  EXPECT_EQ(del::NewCase(nullptr, "").error().Text(), "invalid value of backup path");
  // Text that is not a number yields an error quoting the input, not a zero.
  EXPECT_EQ(del::ParseDecimal("ssh").error().Text(), "parsing \"ssh\": invalid syntax");
  EXPECT_EQ(*del::ParseDecimal("2222"), 2222);
}

TEST(RepositoryArgs, Merge) {
  auto c = merge::NewCase(nullptr, "/b", "ID");
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(c);
  (*c)->WithJobs(-3).WithNoSync(true);
  // The -3 jobs set above come out as "-j 1", so a negative count falls back to one just as zero
  // does for delete.
  EXPECT_EQ((*c)->MergeArgs("shard-2"), (V{"merge", "-B", "/b", "--instance", "shard-2", "-i", "ID", "-j", "1", "--no-sync"}));
  EXPECT_EQ(merge::NewCase(nullptr, "", "ID").error().Text(), "invalid value of backup path");
  EXPECT_EQ(merge::NewCase(nullptr, "/b", "").error().Text(), "invalid value of backup id");
}

TEST(RepositoryArgs, Validate) {
  entities::backup::TidekeepArgs args;
  args.BackupPath = "/b";
  args.BackupID = "ID";
  args.LogToConsole = true;
  args.LogDirectory = "/logs";
  // validate::New rejects a null store, unlike the delete and merge constructors above, so a stub
  // is needed. Its empty answers do not matter to the argument list.
  struct NoStore final : validate::ClusterStore {
    core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context&) override { return {}; }
    core::Result<entities::cluster::RepGroups> GetRepGroups(const core::Context&) override { return {}; }
    core::Result<std::pair<pg::ConnParams, int>> GetSuConnstrMap(const core::Context&, const entities::cluster::RepGroup&,
                                                                 const entities::cluster::ClusterData&) override {
      return std::pair<pg::ConnParams, int>{};
    }
  };
  // The null logger is accepted, and both log levels are still expected to be "verbose".
  auto c = validate::New(std::make_shared<NoStore>(), &args, exec::NewFactory(), nullptr);
  ASSERT_TRUE(c);
  (*c)->WithSkipBlockValidation(true);
  EXPECT_EQ((*c)->ValidateArgs("shard-1"),
            (V{"validate", "--backup-path", "/b", "--instance", "shard-1", "--backup-id", "ID", "--log-filename",
               "pg_tidekeep-shard-1.log", "--log-rotation-size", "20MB", "--skip-block-validation", "--log-directory",
               "/logs", "--log-level-file", "verbose", "--log-level-console", "verbose"}));
  // Each of these calls leaves out one required dependency: the store, the settings, then the
  // command factory. The logger is null in all three, as in the successful call above, so it is
  // not what causes the error.
  EXPECT_EQ(validate::New(nullptr, &args, exec::NewFactory(), nullptr).error().Text(), "invalid value of cluster store");
  EXPECT_EQ(validate::New(std::make_shared<NoStore>(), nullptr, exec::NewFactory(), nullptr).error().Text(),
            "empty backup: invalid params");
  EXPECT_EQ(validate::New(std::make_shared<NoStore>(), &args, nullptr, nullptr).error().Text(),
            "command factory not set: invalid params");
}

TEST(RepositoryArgs, Checkdb) {
  // Arguments is called directly, without Exec, so no store or remote function has to be set.
  checkdb::CheckDB c{.log = logger::silent::New()};
  const checkdb::RepGroupInfo g{.MarloName = "shard-3", .PgData = "/data"};
  // With default options none of the check flags appear. No log directory means neither
  // --log-directory nor --log-level-file, but the console level is still given as "off".
  EXPECT_EQ(c.Arguments(g), (V{"checkdb", "--pgdata", "/data", "--log-filename", "pg_tidekeep-shard-3.log",
                               "--log-rotation-size", "20MB", "--log-level-console", "off"}));
  c.opts = {.SkipBlockValidation = true, .Amcheck = true, .Heapallindexed = true, .Checkunique = true};
  c.args.LogDirectory = "/logs";
  c.args.LogToConsole = true;
  // Arguments yields "verbose" only when the logger's level is "debug", so this expectation
  // depends on the silent logger reporting that level. The check flags must come before --pgdata,
  // in the order in which Arguments adds them and not that of the fields in Opts.
  EXPECT_EQ(c.Arguments(g),
            (V{"checkdb", "--amcheck", "--skip-block-validation", "--heapallindexed", "--checkunique", "--pgdata", "/data",
               "--log-filename", "pg_tidekeep-shard-3.log", "--log-rotation-size", "20MB", "--log-directory", "/logs",
               "--log-level-file", "verbose", "--log-level-console", "verbose"}));
}

}  // namespace
}  // namespace vvz::cases::backup::tidekeep
