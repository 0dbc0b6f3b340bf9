/*
 * Checks the argument lists, the copying of settings into a run, and the discovery of supported
 * compressions. The first two cases work on plain values. The last one parses sample version
 * texts, then runs small shell scripts in place of the utility to follow the path from process
 * output to the shared list. That list is process-wide, so the order of the learning steps matters
 * and the defaults are what remains when the test ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/entities/backup/tidekeep.h"
#include "internal/global/global.h"

namespace vvz::entities::backup {
namespace {

using V = std::vector<std::string>;

TEST(TidekeepArgs, ArgumentGroups) {
  BcpOpts zstd;
  zstd.Compress = true;
  zstd.CompressAlgorithm = "zstd";
  zstd.CompressLevel = 3;
  EXPECT_EQ(zstd.CompressOptions(),
            (V{"--compress", "--compress-algorithm", "zstd", "--compress-level", "3"}));
  // With the defaults neither the flag nor the algorithm is set, so no argument is produced.
  EXPECT_TRUE(BcpOpts{}.CompressOptions().empty());

  TidekeepArgs args;
  EXPECT_TRUE(args.ValidateOptions().empty());
  args.SkipBlockValidation = true;
  EXPECT_EQ(args.ValidateOptions(), V{"--skip-block-validation"});
  args.NoValidate = true;
  // The order of the output is fixed by the method, not by the order in which the fields were set.
  EXPECT_EQ(args.ValidateOptions(), (V{"--no-validate", "--skip-block-validation"}));

  args.RemotePort = "2222";
  args.RemoteUser = "postgres";
  EXPECT_EQ(args.RemoteOptions("db1"),
            (V{"--remote-host", "db1", "--remote-path", std::string(global::KorvaneBinPath()), "--remote-proto", "ssh",
               "--remote-port", "2222", "--remote-user", "postgres"}));
  EXPECT_EQ(BackupS3Flags("/etc/s3.env"), (V{"--s3", "minio", "--s3-config-file", "/etc/s3.env"}));

  EXPECT_TRUE(IsStorageType("S3"));
  EXPECT_TRUE(IsStorageType("mount"));
  EXPECT_FALSE(IsStorageType("s3"));
}

// The run is built first and then filled, with a distinct value for nearly each setting, so that a
// copy into the wrong field shows up.
TEST(Tidekeep, NewRunAndWithArgs) {
  auto run = NewTidekeep(ClusterSpec{}, {{1, "shard-1"}, {2, "shard-2"}});
  EXPECT_EQ(run.Description.FormatVersion, 1);
  ASSERT_EQ(run.Description.RepGroupInfo.size(), 2u);
  EXPECT_EQ(run.Description.RepGroupInfo["shard-2"].Id, 2);
  EXPECT_TRUE(run.Description.StoreDump.empty());

  TidekeepArgs args;
  args.S3ConfigPath = "/s3";
  args.StorageType = "S3";
  args.MaxTasks = 4;
  args.Timeout = core::Second * 9;
  args.BackupPath = "/repo";
  args.EtcdDumpPath = "/repo/etcd";
  args.BackupID = "id1";
  args.RemotePort = "22";
  args.RemoteUser = "postgres";
  args.LogDirectory = "/log";
  args.ArchiveCommandTimeout = 7;
  args.PrivateSSHKeyPath = "/key";
  args.LogToConsole = true;
  args.TablespaceMapping = {"a=b"};
  args.ExternalDirs = "/x";
  args.ExternalMapping = {"c=d"};
  args.SkipExternalDirs = true;
  run.WithArgs(args);
  EXPECT_EQ(run.S3ConfigPath, "/s3");
  EXPECT_EQ(run.MaxTasks, 4);
  EXPECT_EQ(run.Timeout, core::Second * 9);
  EXPECT_EQ(run.ArchiveCommandTimeout, 7);
  EXPECT_EQ(run.TablespaceMapping, V{"a=b"});
  EXPECT_EQ(run.ExternalMapping, V{"c=d"});
  EXPECT_TRUE(run.SkipExternalDirs);
  EXPECT_EQ(run.Description.BackupPath, "/repo");
  EXPECT_EQ(run.Description.EtcdDumpPath, "/repo/etcd");
  EXPECT_EQ(run.Description.SSHPort, "22");
  EXPECT_EQ(run.Description.SSHUser, "postgres");
  EXPECT_EQ(run.Description.SSHKey, "/key");
}

TEST(Compressions, FromTheUtilitysVersionText) {
  // The text holds an earlier parenthesis, "(PostgreSQL 17.2)", which must not be taken for the
  // list.
  auto listed = ParseCompressions("pg_tidekeep 2.8.1 (PostgreSQL 17.2) (compressions: zlib, lz4, zstd)\n");
  EXPECT_EQ(listed.List, (V{"zlib", "lz4", "zstd", "none"}));
  EXPECT_TRUE(listed.Set.contains("lz4"));
  EXPECT_EQ(listed.Help(), "zlib, lz4, zstd, none");
  EXPECT_EQ(ParseCompressions("pg_tidekeep 2.8.1\n").List, (V{"zlib", "pglz", "none"}));
  // An opening marker without a closing parenthesis counts as no list, so "zlib" alone is not
  // returned.
  EXPECT_EQ(ParseCompressions("(compressions: zlib").List, (V{"zlib", "pglz", "none"}));

  // Run for real: a stand-in utility, a failing one and a missing one.
  auto dir = std::filesystem::temp_directory_path() / ("tidekeep-" + std::to_string(getpid()));
  // The process id in the name keeps test processes that run at the same time apart.
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of its statement. That has to happen before the
  // script is run, since Linux refuses to execute a file that is still open for writing.
  auto script = [&](const std::string& name, const std::string& body) {
    auto path = (dir / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  auto factory = exec::NewFactory();
  auto ctx = core::Context::Background();
  // The version line goes to standard error here, which works because both output streams are read
  // together.
  LearnSupportedCompressions(ctx, *factory, script("good", "echo 'pg_tidekeep 2.8 (compressions: zlib, zstd)' >&2"));
  EXPECT_EQ(SupportedCompressions()->List, (V{"zlib", "zstd", "none"}));
  // The script prints a valid list but exits with 1, so the list is ignored and the defaults
  // replace the one learned before.
  LearnSupportedCompressions(ctx, *factory, script("bad", "echo '(compressions: lz4)'; exit 1"));
  EXPECT_EQ(SupportedCompressions()->List, (V{"zlib", "pglz", "none"}));
  LearnSupportedCompressions(ctx, *factory, (dir / "missing").string());
  EXPECT_EQ(SupportedCompressions()->List, (V{"zlib", "pglz", "none"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vvz::entities::backup
