// The command lines the engine builds for the utility, the syncpoint's
// position list, and the refusals of a run that cannot start.

#include <gtest/gtest.h>

#include "internal/cases/backup/engine/engine.h"
#include "internal/logger/silent/silent.h"

namespace vvz::cases::backup::engine {
namespace {

// Arguments are joined by single spaces without quoting, so one that contains a space, such as the
// path under "/data/my dir", looks like two words in the expected lines.
std::string Joined(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, " ")); }

// One object plays the cluster store, both dumpers and the instance reader. Calls that would reach
// a database or write a dump fail with "no", while groups and instances are what the test puts
// into the public fields, so a test decides how far Exec gets.
class Nothing final : public Cluster, public ETCDDumper, public SchemaDumper, public InstanceReader {
 public:
  std::string CalcKeyName(const std::string& p) const override { return p; }
  std::string CalcMarloKey(const std::string& g, const std::string& p) const override { return g + p; }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context&, const RepGroup&, const ClusterData&) override {
    return core::Fail(core::New("no"));
  }
  // The tests end before a connection is opened, so no connector is needed.
  pg::connect::ConnectorPtr GetConnector() const override { return nullptr; }
  core::Result<std::string> GetConnstr(const core::Context&, const RepGroup&, const ClusterData&) override {
    return core::Fail(core::New("no"));
  }
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context&) override {
    // Succeeds with empty documents. This lets Exec pass the store read, and the BLOCKWATCH check
    // then finds no such extension configured.
    return std::pair<TureenData, ClusterData>{};
  }
  core::Result<entities::keeper::Endpoint> GetMaster(const core::Context&, const RepGroup&) override {
    return core::Fail(core::New("no"));
  }
  core::Result<RepGroups> GetRepGroups(const core::Context&) override { return groups; }
  void AddPrefix(const std::vector<std::string>&) override {}
  core::Error CreateEtcdDump(const core::Context&, const std::string&) override { return core::New("no"); }
  core::Error CreateDump(const core::Context&, const entities::backup::DumpInfo&) override { return core::New("no"); }
  void WithBackupID(const std::string&) override {}
  core::Result<std::vector<adapter::tidekeep::TidekeepInstanceInfo>> GetInstanceInfo(const core::Context&,
                                                                                     const std::string&) override {
    return instances;
  }
  RepGroups groups;
  std::vector<adapter::tidekeep::TidekeepInstanceInfo> instances;
};

// Builds a new engine on each call, so arguments never carry over from one check to the next. The
// resolver is null, which NewBackup accepts.
std::unique_ptr<Backup> NewOne(const std::shared_ptr<Nothing>& n, TidekeepArgs args) {
  auto b = NewBackup(n, n, n, nullptr, adapter::os::NewManager(), n);
  EXPECT_TRUE(b);
  (*b)->WithArgs(args);
  return std::move(*b);
}

TEST(BackupEngine, UtilityCommandLines) {
  TidekeepArgs base;
  base.BackupPath = "/backup";
  base.BcpOpts = {.Backupmode = "FULL", .Compress = true, .CompressAlgorithm = "zstd", .CompressLevel = 3, .Jobs = 2};
  base.LockLifeTime = 1800;
  base.RemotePort = "22";
  base.RemoteUser = "postgres";
  base.S3ConfigPath = "/etc/s3.config";
  RepGroupInfo g;
  g.MarloName = "shard-3";
  g.HostName = "h3";
  g.PgData = "/data/my dir";
  pg::connect::Config params;  // port 0: the layout's first port
  TureenData layout;
  // The connection parameters leave the port at 0, so this value shows up as "-p 6432" in the
  // expected lines.
  layout.Spec.PGsInitialPort = 6432;
  const auto start = core::Time::Unix(1735689600);
  // The part shared by the three storage types. Storage arguments go between it and --start-time.
  // The values trace back to the fields above: "-j 2" from Jobs, "--lock-lifetime 1800" from
  // LockLifeTime, and the log file name from MarloName.
  const std::string common =
      "backup --backup-path /backup --instance shard-3 -p 6432 -j 2 -b FULL --compress --compress-algorithm zstd "
      "--compress-level 3 --log-level-console off --log-level-file verbose --lock-lifetime 1800 --log-filename "
      "pg_tidekeep-shard-3.log --log-rotation-size 20MB";
  // In the remote case the two commands name different hosts: the backup names the group's own
  // host, h3, and the push names the address passed in, "tool". Mount and S3 leave that address
  // out. In each push line the WAL path is PgData followed by /pg_wal.
  struct Case {
    const char* storage;
    std::string backup, push;
  } cases[] = {
      {"mount", common + " --start-time 1735689600",
       "archive-push -B /backup --instance shard-3 -j 2 --compress --compress-algorithm zstd --compress-level 3 "
       "--wal-file-path /data/my dir/pg_wal --wal-file-name 000000010000000000000003 --log-level-console=log"},
      {"remote",
       common + " --remote-host h3 --remote-path /opt/zelto/vrk-17/bin --remote-proto ssh --remote-port 22 "
                "--remote-user postgres --ssh-options=-o ConnectTimeout=30 -o ServerAliveCountMax=2 "
                "--start-time 1735689600",
       "archive-push -B /backup --instance shard-3 -j 2 --compress --compress-algorithm zstd --compress-level 3 "
       "--remote-host tool --remote-port 22 --remote-path /opt/zelto/vrk-17/bin --ssh-options=-o ConnectTimeout=30 "
       "-o ServerAliveCountMax=2 --wal-file-path /data/my dir/pg_wal "
       "--wal-file-name 000000010000000000000003 --log-level-console=log"},
      {"S3", common + " --s3 minio --s3-config-file /etc/s3.config --start-time 1735689600",
       "archive-push -B /backup --instance shard-3 -j 2 --compress --compress-algorithm zstd --compress-level 3 --s3 "
       "minio --s3-config-file /etc/s3.config --wal-file-path /data/my dir/pg_wal --wal-file-name "
       "000000010000000000000003 --log-level-console=log"},
  };
  auto n = std::make_shared<Nothing>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
    // A copy is changed, so base keeps its empty storage type for the checks after the loop.
    auto args = base;
    args.StorageType = c.storage;
    auto b = NewOne(n, args);
    EXPECT_EQ(Joined(b->BackupArgs("backup", g, params, layout, start)), c.backup);
    EXPECT_EQ(Joined(b->ArchivePushArgs(g, "tool", "000000010000000000000003")), c.push);
  }
  // Console logging follows the tool's level; a set port wins.
  auto args = base;
  // Mount adds neither remote nor S3 arguments, which keeps this line down to the logging, port
  // and validation changes.
  args.StorageType = "mount";
  args.LogToConsole = true;
  // Both switches are set together to fix their order: they follow --start-time, with
  // --no-validate first.
  args.NoValidate = args.SkipBlockValidation = true;
  params.Port = 5433;
  auto line = Joined(NewOne(n, args)->BackupArgs("backup", g, params, layout, start));
  // The space after the number keeps a longer port such as 54330 from matching.
  EXPECT_NE(line.find("-p 5433 "), std::string::npos);
  EXPECT_NE(line.find("--log-level-console verbose"), std::string::npos);  // the silent logger says "debug"
  EXPECT_TRUE(line.ends_with("--start-time 1735689600 --no-validate --skip-block-validation"));
}

TEST(BackupEngine, SyncpointPositionList) {
  auto log = logger::silent::New();
  // The literal needs its own delimiter, x, because the text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  auto two = ParseSyncpointLSNs(R"x({"(1,0/5F0)","(2,0/7A8)"})x", log);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::map<int, std::string>{{1, "0/5F0"}, {2, "0/7A8"}}));
  auto odd = ParseSyncpointLSNs(R"x({"(x,0/1)"})x", log);
  ASSERT_TRUE(odd);
  // An id that isn't a number is no failure: "x" is filed under 0 and its position is kept.
  EXPECT_EQ(odd->at(0), "0/1");
  // "(1)" has no comma and so no position, and the whole list is refused.
  EXPECT_FALSE(ParseSyncpointLSNs(R"x({"(1)"})x", log));
}

TEST(BackupEngine, RefusalsBeforeAnythingIsWritten) {
  auto n = std::make_shared<Nothing>();
  auto fs = adapter::os::NewManager();
  // Each call leaves out one piece. The text is that piece's name, "not set", and the sentinel's
  // own text after the colon.
  EXPECT_EQ(NewBackup(nullptr, n, n, nullptr, fs, n).error().Text(), "cluster storage not set: invalid param");
  EXPECT_EQ(NewBackup(n, n, n, nullptr, nullptr, n).error().Text(), "os manager not set: invalid param");
  EXPECT_EQ(NewBackup(n, n, n, nullptr, fs, nullptr).error().Text(), "tidekeep adapter not set: invalid param");
  TidekeepArgs args;
  // Mount keeps Exec from loading a private ssh key, which remote storage requires before the
  // store is read.
  args.StorageType = "mount";
  args.BcpOpts.Backupmode = "FULL";
  auto ctx = core::Context::Background();
  // The fake has no groups yet, so the run ends at the group list, before the instances are read.
  EXPECT_EQ(NewOne(n, args)->Exec(ctx, "backup").Text(), "failed to find replication groups");
  n->groups[1].MarloName = "shard-1";
  n->groups[2].MarloName = "shard-2";
  // Two groups against one instance: the counts differ, so the run is refused. The engine made
  // earlier isn't needed, since the fake hands out its current fields on each call.
  n->instances.resize(1);
  auto err = NewOne(n, args)->Exec(ctx, "backup");
  // Compared as a sentinel because the two counts go to the log and not into the returned error.
  EXPECT_TRUE(core::Is(err, ErrIncompatible)) << err.Text();
  args.BcpOpts.Backupmode = "BLOCKWATCH";
  // The counts still differ, yet this error wins, because the preload check runs before the groups
  // are read.
  EXPECT_EQ(NewOne(n, args)->Exec(ctx, "backup").Text(), "blockwatch extension not loaded");
}

}  // namespace
}  // namespace vvz::cases::backup::engine
