// The search on WAL the backup utility archived from a real PostgreSQL 15
// group of two joined korvane groups, with syncpoints made by the
// extension's own procedure: the syncpoint closest before a time, none
// before the first one, only WAL after a backup of the utility, and the
// same segments from a real S3 server.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/adapter/os/account.h"
#include "internal/adapter/s3/client.h"
#include "internal/cases/backup/walsearch/pgwaldump.h"
#include "internal/executables/executables.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/postgres/postgres.h"
#include "internal/testsupport/postgres/process.h"
#include "internal/testsupport/s3/server.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::cases::backup::walsearch {
namespace {

namespace fs = std::filesystem;
namespace tpg = testsupport::postgres;

core::Context Ctx() { return core::Context::Background(); }

// What the server reported for one syncpoint, which the search has to reproduce from the archive.
struct Made {
  std::string csn;
  std::map<int, std::string> lsns;
  std::string segment;  // of group 1 holding the marker
  // The clock readings around the call; the syncpoint's time has to lie between them.
  core::Time before, after;
};

// The tests share one cluster and one archive. Segments made by one test are still there for the
// next, so a test compares with the syncpoints it made itself.
class ArchivedWal : public platformtest::KorvaneClusterTest {
 protected:
  static void SetUpTestSuite() {
    SetUpCluster(2);
    // A failed cluster start leaves no server to configure, so the setup stops here.
    if (!setup_error_.empty()) return;
    char tmpl[] = "/tmp/walsearch-pg-XXXXXX";
    // mkdtemp gives access to the owner alone. The mode is widened because the postgres account
    // has to reach the catalog below when the tests run as root.
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    catalog_ = root_ + "/catalog";
    fs::create_directories(catalog_);
    if (tpg::RunningAsRoot()) {
      auto account = adapter::os::LookupAccount("postgres");
      // The utility runs as postgres in that case and must be able to write to the catalog.
      if (!account || ::chown(catalog_.c_str(), account->Uid, account->Gid) != 0) {
        setup_error_ = "catalog owner";
        return;
      }
    }
    auto& server = *Group(1).server;
    // The catalog has to exist before an instance can be added to it, and both have to be in place
    // before the server starts archiving into them.
    if (auto err = Tk({"init", "-B", catalog_}); !err.empty()) setup_error_ = err;
    if (auto err = Tk({"add-instance", "-B", catalog_, "--instance", "shard-1", "-D", server.DataDir()}); !err.empty())
      setup_error_ = err;
    // The server replaces %p by the path of the finished segment and %f by its file name.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"archive_mode", "on"},
             {"archive_command", executables::PgTidekeep() + " archive-push -B " + catalog_ +
                                     " --instance shard-1 --wal-file-path=%p --wal-file-name=%f"}}) {
      if (auto err = server.AppendSetting(name, value)) setup_error_ = err.Text();
    }
    // archive_mode takes effect only at server start, so a reload would not do.
    if (auto err = server.Restart()) setup_error_ = "restart: " + err.Text();
  }
  static void TearDownTestSuite() {
    // The archive command points into root_, so the cluster's own teardown comes before the
    // directory is removed.
    KorvaneClusterTest::TearDownTestSuite();
    // With an error code the removal reports a failure there and does not throw during teardown.
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // The utility as the server's account; its error text, empty on success.
  static std::string Tk(std::vector<std::string> args) {
    args.insert(args.begin(), executables::PgTidekeep());
    tpg::RunOptions opts;
    opts.as_postgres = true;
    // The server's connection settings are passed on so that the utility reaches this cluster.
    for (const auto& [k, v] : Group(1).server->ClientEnv()) opts.env[k] = v;
    auto r = tpg::Run(args, opts);
    if (!r) return r.error().Text();
    // args[1] is the subcommand, since the program was inserted in front of it.
    return r->exit_code == 0 ? "" : "pg_tidekeep " + args[1] + ": " + r->err;
  }

  static std::string WalDir() { return catalog_ + "/wal/shard-1"; }

  // Closes group 1's segment and waits until the archive holds it.
  static void SwitchAndArchive(const std::string& segment) {
    Exec(1, "SELECT pg_switch_wal()");
    // The server archives in the background after the switch, so the file appears some time later.
    // A failure here returns from this helper alone, and the caller carries on.
    ASSERT_TRUE(platformtest::Eventually([&] { return fs::exists(WalDir() + "/" + segment); }))
        << segment << " not archived: " << Group(1).server->LogText();
  }

  static Made MakeSyncPoint() {
    Made m;
    m.before = core::Time::Now();
    auto rows = Rows(1, "CALL korvane.create_syncpoint(NULL, NULL)");
    m.after = core::Time::Now();
    // ASSERT needs a function returning void, so this one records the failure and returns the
    // incomplete value itself.
    EXPECT_EQ(rows.size(), 1u);
    if (rows.size() != 1 || !rows[0][0] || !rows[0][1]) return m;
    m.csn = *rows[0][0];
    // Takes the pairs out of the composite array's text: "(1,0/3000EE0)" gives group 1 and
    // position 0/3000EE0.
    static const std::regex kPair(R"re(\((\d+),([0-9A-F]+/[0-9A-F]+)\))re");
    const std::string text = *rows[0][1];
    for (std::sregex_iterator it(text.begin(), text.end(), kPair), end; it != end; ++it) {
      m.lsns[std::stoi((*it)[1])] = (*it)[2];
    }
    // Must be asked before the switch, because afterwards the insert position lies in the next
    // segment.
    m.segment = Value(1, "SELECT pg_walfile_name(pg_current_wal_insert_lsn())");
    SwitchAndArchive(m.segment);
    return m;
  }

  // A fresh searcher for each search, so no control text or client carries over from an earlier
  // one.
  static SyncPointSearcherPtr Searcher(const std::string& backup_path = catalog_) {
    auto dump = pgwaldump::NewCommand(exec::NewFactory());
    EXPECT_TRUE(dump);
    auto s = NewSyncPointSearcher(*dump, backup_path, "shard-1");
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }

  static void ExpectFound(const core::Result<SyncPoint>& got, const Made& want) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->CSN, want.csn);
    EXPECT_EQ(got->LSNs, want.lsns) << "every group's position of the syncpoint";
    EXPECT_EQ(got->LSNs.size(), 2u);
    // The lower bound is cut to the whole second: with before at 10.7 s, a time from 10.0 s on
    // passes. The upper bound is exact.
    EXPECT_FALSE(got->Time.Before(core::Time::Unix(want.before.UnixSeconds())));
    EXPECT_FALSE(got->Time.After(want.after));
  }

  static inline std::string root_, catalog_;
};

TEST_F(ArchivedWal, TheClosestSyncPointBeforeATime) {
  // Apart by more than the second the search counts in.
  const Made first = MakeSyncPoint();
  // After 2.2 seconds the whole-second times differ by at least 2, so the ordering by distance
  // cannot see a tie between neighbouring syncpoints.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const Made second = MakeSyncPoint();
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const Made third = MakeSyncPoint();
  // Separate segments make the choice of file matter; in a shared one a single dump would hold
  // both syncpoints.
  ASSERT_NE(first.segment, second.segment);

  ExpectFound(Searcher()->SearchClosestSyncPoint(Ctx(), second.after), second);
  // A target a minute past the newest syncpoint still gives that one.
  ExpectFound(Searcher()->SearchClosestSyncPoint(Ctx(), third.after.Add(core::Second * 60)), third);
  // Just before the second one was taken: the first, though the second
  // lies closer.
  ExpectFound(Searcher()->SearchClosestSyncPoint(Ctx(), second.before.Add(core::Millisecond * -1)), first);

  auto none = Searcher()->SearchClosestSyncPoint(Ctx(), first.before.Add(core::Second * -30));
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrNoSyncPoints)) << none.error().Text();

  // A failing dump names the program and carries its error output.
  auto dump = pgwaldump::NewCommand(exec::NewFactory());
  ASSERT_TRUE(dump);
  // root_ holds the catalog and no WAL segments at its top level, so pg_waldump has nothing to
  // open and fails.
  auto bad = (*dump)->Exec(Ctx(), root_, "000000010000000000000001", "000000010000000000000001");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("execute " + executables::PgWaldump() + ": ")) << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("stderr: pg_waldump: "), std::string::npos) << bad.error().Text();
  EXPECT_TRUE(core::Is(pgwaldump::NewCommand(nullptr).error(), pgwaldump::ErrFactoryNotSet));
}

TEST_F(ArchivedWal, AfterABackupOnlyItsLaterWalCounts) {
  const Made earlier = MakeSyncPoint();
  // The start time below counts in whole seconds; waiting longer than one puts it in a later
  // second than the syncpoint.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string start = std::to_string(::time(nullptr));
  const std::string err = Tk({"backup", "-B", catalog_, "--instance", "shard-1", "-b", "FULL", "-j", "2", "-p",
                              std::to_string(Group(1).server->Port()), "--start-time", start});
  ASSERT_TRUE(err.empty()) << err;
  std::string control;
  for (const auto& e : fs::directory_iterator(catalog_ + "/backups/shard-1")) {
    // Entries without a control file are skipped. The one backup made here supplies the text.
    if (!fs::exists(e.path() / "backup.control")) continue;  // the instance's own files
    std::ifstream in(e.path() / "backup.control");
    control.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_NE(control.find("stop-lsn"), std::string::npos) << control;

  auto s = Searcher();
  s->WithBackupControl(control);
  auto none = s->SearchClosestSyncPoint(Ctx(), core::Time::Now());
  // The message is evaluated only when the check fails, that is when none does hold a syncpoint
  // that can be read.
  ASSERT_FALSE(none) << "found " << none->CSN << " of before the backup (" << earlier.csn << ")";
  EXPECT_TRUE(core::Is(none.error(), ErrNoSyncPoints)) << none.error().Text();

  // recovery-time has no fraction, so the wait moves the next segment's file time clearly past it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const Made later = MakeSyncPoint();
  auto after = Searcher();
  after->WithBackupControl(control);
  // The same control text now lets a result through, which shows that the empty result above came
  // from the position in time and not from a control file that could not be used.
  ExpectFound(after->SearchClosestSyncPoint(Ctx(), later.after), later);
}

TEST_F(ArchivedWal, TheSameSegmentsInObjectStorage) {
  const Made made = MakeSyncPoint();
  auto server = testsupport::s3::Server::Start(Ctx());
  ASSERT_TRUE(server) << server.error().Text();
  auto client = adapter::s3::Client::New(logger::silent::New(), (*server)->Config());
  ASSERT_TRUE(client) << client.error().Text();
  // A failed check inside returns from the lambda and not from the test.
  auto upload = [&](const std::string& key, const std::string& segment) {
    std::ifstream in(WalDir() + "/" + segment, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(bytes.size(), 0u);
    adapter::s3::StringReader body(bytes);
    ASSERT_FALSE((*client)->PutObject(Ctx(), key, body, -1));
  };
  // The syncpoint's segment, and the decoy of a group whose name only
  // adds a digit: its segments are never read.
  upload("repo/wal/shard-1/" + made.segment, made.segment);
  // The decoy has the same bytes and a valid 24-character name, so only its directory keeps it
  // out: after "shard-1" the prefix needs "/", and here a "0" follows.
  upload("repo/wal/shard-10/000000010000000000000099", made.segment);
  // A directory of its own, so that the check for leftovers sees nothing but this search's copies.
  const std::string tmp = root_ + "/tmp";
  fs::create_directories(tmp);

  // The leading "/" is deliberate: the objects are stored under "repo/...", and ObjectKey has to
  // drop it for the prefix to match.
  auto s = Searcher("/repo");
  s->WithS3Client(S3ClientOf(*client)).WithTempDir(tmp);
  ExpectFound(s->SearchClosestSyncPoint(Ctx(), made.after), made);
  EXPECT_TRUE(fs::is_empty(tmp)) << "the segment's copy is removed";

  auto none = Searcher("/repo");
  none->WithS3Client(S3ClientOf(*client)).WithTempDir(tmp);
  EXPECT_FALSE(none->SearchClosestSyncPoint(Ctx(), made.before.Add(core::Second * -30)));
}

}  // namespace
}  // namespace vvz::cases::backup::walsearch
