// The restore strategy on a repository directory and a real etcd: the
// backup description and its edge cases, the store dump handed to the
// dumper, and the shard documents the data restore writes (their restore
// and WAL commands read back through /bin/sh, single-group restores, bad
// names, groups the syncpoint does not name, tablespace mappings).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/cases/backup/strategy/strategy.h"
#include "internal/cluster/test_fixture.h"
#include "internal/executables/executables.h"
#include "internal/global/global.h"
#include "internal/testsupport/postgres/process.h"

namespace vvz::cases::backup::strategy {
namespace {

namespace fs = std::filesystem;
using entities::backup::TidekeepArgs;

// Stands in for the store dumper and notes each path it is handed. An empty path fails with the
// text a file open would give, which lets a test see that the strategy passed an empty file name
// on instead of stopping earlier. Restoring just records the path, so the dump files named in
// Sample() need not exist.
class RecordingDumper final : public ETCDDumper {
 public:
  core::Result<std::string> DumpClusterName(const core::Context&, const std::string& path) override {
    names.push_back(path);
    if (path.empty()) return core::Fail(core::New("open : no such file or directory"));
    return std::string("old-cluster");
  }
  core::Error RestoreETCDDump(const core::Context&, const std::string& path) override {
    restored.push_back(path);
    return {};
  }
  std::vector<std::string> names, restored;
};

// Answers with the same canned text whatever segments are asked for, and notes one "dir/first"
// entry per call. The size of read therefore tells how many times the WAL was read, and an empty
// read proves that no search was started.
class RecordingReader final : public walsearch::WalReader {
 public:
  core::Result<std::string> Exec(const core::Context&, const std::string& dir, const std::string& first,
                                 const std::string&) override {
    read.push_back(dir + "/" + first);
    return output;
  }
  std::string output;
  std::vector<std::string> read;
};

// The words /bin/sh makes of a line.
std::vector<std::string> ShWords(const std::string& line) {
  // "set --" turns the line into positional parameters exactly as the shell splits and unquotes
  // it. Ending each one with a NUL keeps words apart even when they hold spaces or newlines, which
  // the paths in these tests do.
  auto r = testsupport::postgres::Run({"/bin/sh", "-c", "set -- " + line + "; printf '%s\\0' \"$@\""});
  EXPECT_TRUE(r && r->exit_code == 0) << line << (r ? r->err : r.error().Text());
  std::vector<std::string> out;
  if (!r) return out;
  // Since printf ends every word with a NUL, a terminator is found for each start. For the output
  // "a", NUL, "b c", NUL the loop starts at 0 and 2, and stops at 6, the size.
  for (size_t at = 0; at < r->out.size();) {
    const size_t end = r->out.find('\0', at);
    out.push_back(r->out.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// What the keeper's placeholder expansion makes of "%%".
std::string Unpercent(std::string line) {
  // Drops one "%" of a pair and searches on behind the one that is left, so a kept "%" is not
  // paired again: "%%%%" becomes "%%" and not "%". A single "%", as in "%p", stays.
  for (size_t at = line.find("%%"); at != std::string::npos; at = line.find("%%", at + 1)) line.erase(at, 1);
  return line;
}

std::string After(const std::vector<std::string>& words, const std::string& flag) {
  auto it = std::find(words.begin(), words.end(), flag);
  return it == words.end() || it + 1 == words.end() ? "<none>" : *(it + 1);
}

// Combines the real store of the base fixture with a fresh repository directory per test. A test
// changes args_ first and calls Make() afterwards, because a strategy holds its own copy of the
// arguments; changing args_ has no effect on one already made.
class Strategy : public cluster::testing::ClusterStoreTest {
 protected:
  void SetUp() override {
    ClusterStoreTest::SetUp();
    char tmpl[] = "/tmp/strategy-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // is copied to root_ only after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dumper_ = std::make_shared<RecordingDumper>();
    args_.BackupPath = root_;
    // The id has to match the key used for the backups and the dump in Sample(). Tests of unknown
    // backups replace it with one that is missing there.
    args_.BackupID = "SPDUO0";
    args_.StorageType = "mount";
    args_.RemotePort = "22";
    args_.RecoveryMode = "none";
    args_.BcpOpts.Jobs = 3;
    prefix_ = "korvane/" + ClusterName() + "/velha/cluster";
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal cannot keep the base
    // fixture from being torn down.
    fs::remove_all(root_, ec);
    ClusterStoreTest::TearDown();
  }

  TidekeepStrategyPtr Make() {
    auto s = NewTidekeepStrategy(ClusterOf(cs_), dumper_);
    EXPECT_TRUE(s) << s.error().Text();
    (*s)->WithArgs(args_).WithLogger(log_).WithWalReader(reader_);
    return *s;
  }

  // Two groups that differ in id, keeper, backup kind and stop position, so that a document shows
  // by its values which backup group it was made from. One backup is FULL and the other DELTA, as
  // the two are restored differently.
  static BackupInfo Sample() {
    BackupInfo info;
    entities::backup::RepGroupInfo g1;
    g1.Id = 1;
    g1.MasterKeeperID = "keeper_1";
    g1.MarloName = "shard-1";
    // The password is a probe: the test of the restore settings searches the log for it. The
    // second group is a copy of this one and carries the same string.
    g1.ConnStr = "host=10.0.0.1 port=5432 user=postgres password=s3cret";
    g1.HostName = "10.0.0.1";
    g1.BackupIDs["SPDUO0"] = {"SPDUO0", "FULL", "0/3000100", 17, 1, core::Time()};
    // Starts as a full copy, so what is not set below, such as the host, is shared. The backup
    // entry has the same key and is replaced, not added.
    auto g2 = g1;
    g2.Id = 2;
    g2.MasterKeeperID = "keeper_2";
    g2.MarloName = "shard-2";
    g2.BackupIDs["SPDUO0"] = {"SPDUO0", "DELTA", "0/5000200", 17, 1, core::Time()};
    info.ServerInfo = {{"shard-1", g1}, {"shard-2", g2}};
    info.ClusterSpec.MarloSpec.PGParameters = entities::shard::PGParameters{{"shared_buffers", "16MB"}};
    info.ClusterSpec.MarloSpec.PGHBA = std::vector<std::string>{"host all all 0.0.0.0/0 scram-sha-256"};
    info.EtcdDumpIds["SPDUO0"] = {"/dumps/SPDUO0/etcd_dump"};
    return info;
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // strategy reads it. A second call replaces the earlier description.
  void WriteInfo(const std::string& text) { std::ofstream(root_ + "/backup_info") << text; }
  void WriteFile(const std::string& rel, const std::string& text) { WriteAt(root_, rel, text); }
  static void WriteAt(const std::string& base, const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(base + "/" + rel).parent_path());
    std::ofstream(base + "/" + rel) << text;
  }

  // The receiving groups, crosswise: backup shard-1 into shard-2 and back.
  restore::TargetGroups Crosswise() const {
    // The key is the group in the backup, the value begins with the group that receives it. With
    // the names swapped, code that took one for the other would put a document in the wrong place
    // and fail the tests.
    return {{"shard-1", {"shard-2", prefix_, "10.0.0.12"}}, {"shard-2", {"shard-1", prefix_, "10.0.0.11"}}};
  }
  // Takes the name of the receiving group. A failed read gives nullopt, which is how the tests
  // show that no document was written. Where there is a document, the parameters from the backup's
  // cluster spec are checked on the way.
  std::optional<entities::shard::PITRConfig> Stored(const std::string& name) {
    entities::cluster::RepGroup rg;
    rg.MarloName = name;
    rg.StorePrefix = prefix_;
    auto spec = cs_->GetShardSpec(ctx_, rg);
    if (!spec) return std::nullopt;
    EXPECT_EQ(spec->PGParameters->at("shared_buffers"), "16MB") << "the backup's shard template";
    EXPECT_TRUE(spec->AutomaticPgRestart);
    return spec->PITRConfig;
  }

  std::string root_, prefix_;
  TidekeepArgs args_;
  std::shared_ptr<RecordingDumper> dumper_;
  std::shared_ptr<RecordingReader> reader_ = std::make_shared<RecordingReader>();
};

TEST_F(Strategy, TheBackupDescription) {
  EXPECT_TRUE(core::Is(NewTidekeepStrategy(nullptr, dumper_).error(), ErrInvalidParams));
  EXPECT_EQ(NewTidekeepStrategy(ClusterOf(cs_), nullptr).error().Text(), "empty etcd dumper: invalid params");

  auto s = Make();
  auto missing = s->GetBackupInfo(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("read backup info file " + root_ + "/backup_info: "))
      << missing.error().Text();

  WriteInfo("{\"ServerInfo\": {\"shard-1\": {\"Id\": 1, \"MarloName\": \"shard-1\"}}}");
  auto v1 = s->GetBackupInfo(ctx_);
  ASSERT_TRUE(v1) << v1.error().Text();
  EXPECT_EQ(v1->FormatVersion, 1) << "a description without a version is version 1";
  EXPECT_EQ(v1->ServerInfo.at("shard-1").Id, 1);

  // An unknown version must be refused and not read as version 1. The text and the sentinel are
  // both checked, since callers may test for the sentinel under the added context.
  WriteInfo("{\"FormatVersion\": 2}");
  auto v2 = s->GetBackupInfo(ctx_);
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().Text(), "version 2: unknown backup format version");
  EXPECT_TRUE(core::Is(v2.error(), entities::backup::ErrUnknownFormatVersion));

  // The file can be read but its JSON is cut short, so the error has to speak of parsing, not of
  // reading as in the first case.
  WriteInfo("{\"FormatVersion\": ");
  auto bad = s->GetBackupInfo(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse backup info file " + root_ + "/backup_info: "));

  // A path with a trailing slash: the name shown keeps it, the read cleans it.
  args_.BackupPath = root_ + "/";
  WriteInfo(json::Encode(Sample()));
  auto slashed = Make();
  EXPECT_EQ(slashed->BackupPath(), root_ + "//backup_info");
  ASSERT_TRUE(slashed->GetBackupInfo(ctx_));
  EXPECT_FALSE(slashed->IsSingleShard());
  // No group of this name is in the sample, and none is needed: the answer depends only on whether
  // a name was given.
  args_.ShardName = "shard-77";
  EXPECT_TRUE(Make()->IsSingleShard()) << "whether or not the group exists";
}

TEST_F(Strategy, TheStoreDumpOfTheChosenBackup) {
  WriteInfo(json::Encode(Sample()));
  auto s = Make();
  ASSERT_FALSE(s->RestoreClusterMetaData(ctx_));
  // The path comes from the dump list of the description, looked up by the backup id in the
  // arguments.
  EXPECT_EQ(dumper_->restored, std::vector<std::string>{"/dumps/SPDUO0/etcd_dump"});
  auto name = s->DumpClusterName(ctx_);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "old-cluster");

  args_.BackupID = "SPXXXX";
  auto unknown = Make();
  // The two calls treat an unknown id differently. The restore stops before the dumper is called,
  // because it would change the store; the name lookup goes on with an empty path and returns the
  // dumper's own error.
  auto err = unknown->RestoreClusterMetaData(ctx_);
  EXPECT_EQ(err.Text(), "backup SPXXXX not exists");
  EXPECT_EQ(dumper_->restored.size(), 1u) << "the store is not touched";
  auto no_name = unknown->DumpClusterName(ctx_);
  ASSERT_FALSE(no_name);
  EXPECT_EQ(dumper_->names.back(), "") << "the dumper is asked for the empty file name";
  EXPECT_EQ(no_name.error().Text(), "open : no such file or directory");
}

TEST_F(Strategy, TheClosestSyncPointOfTheArchivedWal) {
  WriteInfo(json::Encode(Sample()));
  // PostgreSQL's naming: timeline 1, log 0, segment 3. With 16 MB segments it covers 0/3000000 up
  // to 0/3FFFFFF, so it holds both the marker at 0/3000050 and the backup's stop position
  // 0/3000100.
  const std::string seg = "000000010000000000000003";
  WriteFile("wal/shard-1/" + seg, "wal");
  WriteFile("wal/shard-2/" + seg, "wal");
  // The stop position lies behind the marker of the canned output, 0/3000100 against 0/3000050.
  // This is what makes the marker too old once the backup id is given.
  WriteFile("backups/shard-1/SPDUO0/backup.control", "stop-lsn = 0/3000100\nrecovery-time = '2000-01-01 00:00:00+00'\n");
  reader_->output =
      "rmgr: LogicalMessage lsn: 0/03000050, prev 0/03000028, desc: MESSAGE transactional, prefix \"KORVANE_SYNCPOINT "
      "csn 9 ts: 2026-12-18 00:00:10.000000 UTC, 1 0/3000040, 2 0/5000040\n";

  auto none = Make()->GetClosestSyncPoint(ctx_, core::Time(), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Empty()) << "no recovery time, no search";
  EXPECT_TRUE(reader_->read.empty());

  // Without a backup id every archived segment counts, the marker before
  // the backup's stop position too.
  args_.BackupID.clear();
  // 1797552010 is 2026-12-18 00:00:10 UTC, the very second of the marker, so this also covers a
  // syncpoint exactly at the target.
  auto all = Make()->GetClosestSyncPoint(ctx_, core::Time::Unix(1797552010), 5);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->CSN, "9");
  // Both groups have the segment archived, yet one read is enough: a syncpoint names the positions
  // of all groups, so the WAL of a single group is searched.
  EXPECT_EQ(reader_->read.size(), 1u);

  // With the backup id, only what follows the backup's stop position.
  args_.BackupID = "SPDUO0";
  auto after = Make()->GetClosestSyncPoint(ctx_, core::Time::Unix(1797552010), 0);
  ASSERT_FALSE(after);
  EXPECT_TRUE(core::Is(after.error(), walsearch::ErrNoSyncPoints)) << after.error().Text();
}

TEST_F(Strategy, EachGroupGetsADocumentWithItsRestoreSettings) {
  auto s = Make();
  auto err = s->RunMarloInit(ctx_, "10.0.0.5", Sample(), Crosswise(), {"shard-1", "shard-2"});
  ASSERT_FALSE(err) << err.Text();

  // Backup group shard-1 went to cluster group shard-2.
  auto full = Stored("shard-2");
  ASSERT_TRUE(full);
  const std::string bin(global::KorvaneBinPath());
  EXPECT_EQ(full->RestoreMode, "pg_tidekeep");
  // The whole line is compared, the two spaces before "-I" included, so a change in the order or
  // spacing of the flags shows here. The instance is the backup's group, shard-1, although the
  // document belongs to shard-2.
  EXPECT_EQ(full->DataRestoreCommand,
            bin + "/pg_tidekeep restore -B " + root_ +
                " --instance shard-1 --archive-host 10.0.0.5 --archive-port 22 -i SPDUO0"
                " --recovery-target-lsn=0/3000100 --recovery-target-action=promote --log-level-console=log"
                "  -I none --threads=3");
  ASSERT_TRUE(full->ArchiveRecoverySettings);
  EXPECT_EQ(full->ArchiveRecoverySettings->RestoreCommand,
            bin + "/pg_tidekeep archive-get -B " + root_ +
                " --instance shard-1 --wal-file-path=%p --wal-file-name=%f --log-level-console=verbose");
  ASSERT_TRUE(full->RecoveryTargetSettings);
  EXPECT_EQ(full->RecoveryTargetSettings->RecoveryTargetLsn, "0/3000100") << "the backup's own point";
  // The keeper id is taken from the backup group too, so shard-2 of the cluster carries keeper_1.
  EXPECT_EQ(full->MasterKeeperId, "keeper_1");
  EXPECT_FALSE(full->DoNotRemovePgdata);

  auto delta = Stored("shard-1");
  ASSERT_TRUE(delta);
  EXPECT_TRUE(delta->DoNotRemovePgdata) << "an incremental backup restores in place";
  EXPECT_EQ(delta->MasterKeeperId, "keeper_2");
  EXPECT_EQ(delta->RecoveryTargetSettings->RecoveryTargetLsn, "0/5000200");

  // A syncpoint gives every group its own position of one point.
  walsearch::SyncPoint sp;
  sp.CSN = "42";
  // Positions are keyed by the group id from the backup. Id 1 is backup shard-1, which goes to
  // cluster shard-2, hence 0/3100000 is expected there and 0/5100000 in shard-1.
  sp.LSNs = {{1, "0/3100000"}, {2, "0/5100000"}};
  args_.RecoveryMode = "checksum";
  s = Make();
  s->WithSyncPoint(sp);
  ASSERT_FALSE(s->RunMarloInit(ctx_, "10.0.0.5", Sample(), Crosswise(), {"shard-1", "shard-2"}));
  EXPECT_EQ(Stored("shard-2")->RecoveryTargetSettings->RecoveryTargetLsn, "0/3100000");
  EXPECT_EQ(Stored("shard-1")->RecoveryTargetSettings->RecoveryTargetLsn, "0/5100000");
  EXPECT_NE(Stored("shard-2")->DataRestoreCommand.find("--recovery-target-lsn=0/3000100 --recovery-target-action=promote --log-level-console=log  -I checksum"),
            std::string::npos)
      << "the utility restores the backup's own point";

  for (const auto& e : log_->Entries()) EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
}

TEST_F(Strategy, OnlyTheNamedGroupAndNothingOnBadInput) {
  args_.ShardName = "shard-2";
  // In a single-group restore the target map holds just that group, and it is restored into
  // itself.
  const restore::TargetGroups own = {{"shard-2", {"shard-2", prefix_, "10.0.0.12"}}};
  auto one = Make()->RunMarloInit(ctx_, "10.0.0.5", Sample(), own, {"shard-2"});
  ASSERT_FALSE(one) << one.Text();
  EXPECT_TRUE(Stored("shard-2"));
  EXPECT_FALSE(Stored("shard-1")) << "the other group is untouched";
  // Clears the document written above; otherwise the checks below that shard-2 has none would find
  // the old one.
  ASSERT_FALSE(raw_->Delete(ctx_, prefix_, true));

  args_.ShardName = "shard-9";
  auto err = Make()->RunMarloInit(ctx_, "10.0.0.5", Sample(), Crosswise(), {"shard-1", "shard-2"});
  EXPECT_EQ(err.Text(), "wrong shard name specified shard-9: available shard names map[shard-1:true shard-2:true] : "
                        "shard not found");
  EXPECT_TRUE(core::Is(err, ErrShardNotFound));
  EXPECT_FALSE(Stored("shard-2"));

  // A syncpoint without a position for one group: no group is restored.
  args_.ShardName.clear();
  walsearch::SyncPoint sp;
  sp.CSN = "42";
  // Id 2 is left out on purpose. Backup group 1 alone could be restored, and its document would
  // land in cluster shard-2, so finding nothing there shows that all groups are checked before the
  // first write.
  sp.LSNs = {{1, "0/3100000"}};
  auto s = Make();
  s->WithSyncPoint(sp);
  ASSERT_FALSE(Stored("shard-2"));
  err = s->RunMarloInit(ctx_, "10.0.0.5", Sample(), Crosswise(), {"shard-1", "shard-2"});
  EXPECT_EQ(err.Text(), "syncpoint 42 has no position for shard shard-2 (id 2)");
  EXPECT_FALSE(Stored("shard-2")) << "nothing is written";

  // An unknown backup id, and a bad mapping, likewise.
  args_.BackupID = "SPXXXX";
  err = Make()->RunMarloInit(ctx_, "10.0.0.5", Sample(), Crosswise(), {"shard-1", "shard-2"});
  EXPECT_EQ(err.Text(), "backup SPXXXX not found for shard shard-1");
  args_.BackupID = "SPDUO0";
  // Each line of the map file is a tablespace's OID and its directory. The files are in place so
  // that the run fails on the mappings themselves and not on a missing file.
  WriteFile("backups/shard-1/SPDUO0/database/tablespace_map", "16400 /ts/one1\n");
  WriteFile("backups/shard-2/SPDUO0/database/tablespace_map", "16400 /ts/one2\n");
  // "{rgid}" stands for the group id on both sides, so the first mapping keeps ids in step, one1
  // to two1 and one2 to two2. The second leads from a path ending in 1 to one ending in 2, which
  // would mix up two groups' directories.
  args_.TablespaceMapping = {"/ts/one{rgid}=/new/two{rgid}", "/ts/one1=/new/two2"};
  err = Make()->RunMarloInit(ctx_, "10.0.0.5", Sample(), Crosswise(), {"shard-1", "shard-2"});
  EXPECT_EQ(err.Text(), "rg ids not matching");
  EXPECT_FALSE(Stored("shard-2"));
  EXPECT_FALSE(Stored("shard-1"));
}

TEST_F(Strategy, TablespaceMappingsAndTheRemoteForm) {
  // Hostile text in the paths: every word reaches the utility unchanged
  // through the keeper's shell and the remote one.
  const std::string repo = root_ + "/re po's $HOME `x` %d";
  args_.BackupPath = repo;
  args_.StorageType = "remote";
  args_.RemotePort = "2222";
  // The directory holds a "=", which also parts old from new in a mapping. The flag is therefore
  // expected to carry it as "\=", while the new path needs no such mark.
  WriteAt(repo, "backups/shard-1/SPDUO0/database/tablespace_map", "16400 /ts/a=b 1\n");
  WriteAt(repo, "backups/shard-2/SPDUO0/database/tablespace_map", "16401 /ts/c2\n");
  args_.TablespaceMapping = {"/ts/a=b {rgid}=/new/it's; $x {rgid}", "/ts/c2=/new/c2"};

  ASSERT_FALSE(Make()->RunMarloInit(ctx_, "10.0.0.5", Sample(), Crosswise(), {"shard-1", "shard-2"}));
  auto one = Stored("shard-2");  // backup shard-1
  ASSERT_TRUE(one);
  // The first of two shell passes: the percent signs are undone, then the line is split as on the
  // keeper's host. The words behind the ssh options are still quoted for the second pass.
  auto local = ShWords(Unpercent(one->DataRestoreCommand));
  ASSERT_GE(local.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(local.begin(), local.begin() + 4),
            (std::vector<std::string>{"/usr/bin/ssh", "10.0.0.5", "-p", "2222"}));
  // ssh hands the rest to the remote shell as one line.
  std::string remote_line;
  // ssh joins its arguments with single spaces, so the same is done here before the line is split
  // once more.
  for (size_t i = 4; i < local.size(); ++i) remote_line += (i > 4 ? " " : "") + local[i];
  auto words = ShWords(remote_line);
  EXPECT_EQ(words.front(), executables::PgTidekeep());
  EXPECT_EQ(After(words, "-B"), repo);
  EXPECT_EQ(After(words, "--remote-host"), "{{address}}");
  EXPECT_EQ(After(words, "--tablespace-mapping"), "/ts/a\\=b 1=/new/it's; $x 1") << "the group's own mapping only";
  EXPECT_EQ(std::count(words.begin(), words.end(), "--tablespace-mapping"), 1);
  // The keeper of the receiving group makes the new directory.
  ASSERT_EQ(one->RgTablespaces.size(), 1u);
  ASSERT_EQ(one->RgTablespaces.count("shard-2"), 1u) << "keyed by the receiving group";
  EXPECT_EQ(one->RgTablespaces.at("shard-2"), (std::vector<entities::shard::Tablespace>{{0, "/new/it's; $x 1", "/new/it's; $x 1"}}));

  auto wal = ShWords(Unpercent(one->ArchiveRecoverySettings->RestoreCommand));  // PostgreSQL reads %% as %
  EXPECT_EQ(After(wal, "-B"), repo);
  EXPECT_EQ(After(wal, "--remote-host"), "10.0.0.5");
  EXPECT_EQ(After(wal, "--remote-path"), std::string(global::KorvaneBinPath()));

  auto two = Stored("shard-1");  // backup shard-2: the {rgid} mapping is its own, the other too
  ASSERT_TRUE(two);
  // Both mappings count for this group although its map file names only /ts/c2, whereas backup
  // shard-1 got a single entry.
  EXPECT_EQ(two->RgTablespaces.at("shard-1").size(), 2u);

  // The map file must be in the backup.
  fs::remove(repo + "/backups/shard-1/SPDUO0/database/tablespace_map");
  // With mappings given, a backup without its map file must fail and not be restored with the
  // mappings unchecked.
  auto err = Make()->RunMarloInit(ctx_, "10.0.0.5", Sample(), Crosswise(), {"shard-1", "shard-2"});
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace vvz::cases::backup::strategy
