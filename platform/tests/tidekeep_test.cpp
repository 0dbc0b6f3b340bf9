// The backup utility against a real PostgreSQL 15: backups of every mode
// restored and started, point-in-time restore, tablespace and external
// directory mappings, damaged backups, retention and merge, a backup killed
// midway, the WAL archive, SSH and S3 storage, the page-tracking extension.
//
// One server serves the whole program; its archive_command pushes into the
// catalog of instance "node". The utility runs as the server's account, as
// PostgreSQL's archive_command and the keepers run it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/adapter/os/account.h"
#include "internal/testsupport/net/free_port.h"
#include "internal/testsupport/postgres/postgres.h"
#include "internal/testsupport/postgres/process.h"
#include "internal/testsupport/s3/server.h"
#include "internal/testsupport/sshd/sshd.h"
#include "platform/tools/tidekeep/store.h"
#include "platform/tools/tidekeep/workers.h"

namespace vvz::platformtest {
namespace {

namespace fs = std::filesystem;
namespace pg = testsupport::postgres;

// The build passes the path in as a macro. The path also goes into the server's archive_command,
// and its directory serves as the remote path of the SSH test.
const std::string kTool = TIDEKEEP_BIN;

// The directory is made on the first call and is the same for the whole program. mkdtemp creates
// it with mode 0700; it is widened because the server's account, which differs from the tests'
// when they run as root, writes here too, for example the logs of restored servers.
std::string Root() {
  static std::string root = [] {
    char tmpl[] = "/tmp/tidekeep-test-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0777);
    return dir;
  }();
  return root;
}

// Hands path to the server's account when the tests run as root.
void GiveToServer(const std::string& path) {
  // Without root a chown to another account would be refused, so ownership stays as it is.
  if (!pg::RunningAsRoot()) return;
  auto account = adapter::os::LookupAccount("postgres");
  // A fatal assertion leaves just this function. The calling test runs on with the failure
  // recorded.
  ASSERT_TRUE(account) << account.error().Text();
  ASSERT_EQ(::chown(path.c_str(), account->Uid, account->Gid), 0) << path;
}

// A directory the server's account owns.
std::string OwnedDir(const std::string& name) {
  // Restore targets are made here too: PostgreSQL refuses to start on a data directory that
  // belongs to another account or is open to others, hence the owner and mode 0700. An existing
  // directory is accepted and keeps its contents, so each use needs a name of its own.
  std::string dir = Root() + "/" + name;
  fs::create_directories(dir);
  GiveToServer(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// A file that cannot be opened gives "", so a missing file shows up as a failed comparison or
// search in the caller.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tests share one source server and leave most of their tables in it. A new test therefore
// needs table names not used elsewhere, and must take a digest while nothing else changes the
// public schema. The first two tests back up into catalog_; the others that need a catalog make
// their own.
class Tidekeep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before the server starts, because archive_command below has the path built in.
    catalog_ = Root() + "/catalog";
    // The server is up before the catalog exists, so a push made in between fails. PostgreSQL
    // keeps such a segment and runs the command again until it exits with 0. The server itself
    // puts the segment's path for %p and its file name for %f.
    auto servers = pg::Start(pg::NewOptions()
                                 .WithPreload("blockwatch")
                                 .WithSetting("archive_mode", "on")
                                 .WithSetting("archive_command", kTool + " archive-push -B " + catalog_ +
                                                                     " --instance node --wal-file-path=%p --wal-file-name=%f")
                                 .WithSetting("wal_keep_size", "512MB")
                                 .WithSetting("max_wal_senders", "10"));
    ASSERT_TRUE(servers) << servers.error().Text();
    servers_ = std::move(*servers);
    ASSERT_EQ(Tk({"init", "-B", catalog_}).exit_code, 0);
    // An instance is entered into an existing catalog, so this follows init.
    ASSERT_EQ(Tk({"add-instance", "-B", catalog_, "--instance", "node", "-D", Src().DataDir()}).exit_code, 0);
    // tk_digest returns one "table=md5;" entry per public table, in name order. The rows are
    // sorted as text before hashing, so two servers agree when they hold the same rows, wherever
    // those lie in the files. An empty table hashes the empty string. The function is created
    // before the first backup, so restored servers have it as well.
    ASSERT_TRUE(Src().Psql(
        "CREATE EXTENSION blockwatch;"
        "CREATE FUNCTION tk_digest() RETURNS text LANGUAGE plpgsql AS $$"
        " DECLARE r record; d text; out text := ''; BEGIN"
        " FOR r IN SELECT schemaname, tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1, 2 LOOP"
        "  EXECUTE format('SELECT md5(coalesce(string_agg(t::text, ''|'' ORDER BY t::text), '''')) FROM %I.%I t',"
        "                 r.schemaname, r.tablename) INTO d;"
        "  out := out || r.tablename || '=' || d || ';';"
        " END LOOP; RETURN out; END $$;"));
  }
  static void TearDownTestSuite() {
    // The server goes before the tree is removed, since its archive_command writes into the
    // catalog there.
    servers_.reset();
    std::error_code ec;
    fs::remove_all(Root(), ec);
  }

  // Valid after SetUpTestSuite has stored the servers; before that the pointer is null.
  static pg::Server& Src() { return servers_->At(0); }

  // Runs the utility under the server's account with the environment meant for the source server's
  // clients. A run that could not be made at all comes back as exit code -1 with the reason in
  // err, so callers look at one result type and can print err in both cases.
  static pg::RunResult Tk(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), kTool);
    pg::RunOptions opts;
    opts.as_postgres = true;
    opts.input = input;
    for (const auto& [k, v] : Src().ClientEnv()) opts.env[k] = v;
    auto r = pg::Run(args, opts);
    if (!r) return pg::RunResult{-1, "", r.error().Text()};
    return *r;
  }

  // Runs sql on the source server. A failure is recorded and gives "", and the test continues. The
  // newlines psql ends its output with are cut, so "16MB\n" compares equal to "16MB".
  static std::string Q(const std::string& sql) {
    auto r = Src().Psql(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    std::string s = r ? *r : "";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Statements one at a time, each in its own transaction (VACUUM and
  // CREATE TABLESPACE refuse a transaction block).
  static void Each(const std::string& sql) {
    // The text is cut at each semicolon with no regard to quotes, so a statement with one inside a
    // literal or a function body cannot go through here. In "VACUUM (FREEZE) still; CHECKPOINT"
    // the semicolon is at index 21: the first piece is 0 to 20, the second starts at 22.
    for (size_t at = 0; at < sql.size();) {
      size_t end = sql.find(';', at);
      if (end == std::string::npos) end = sql.size();
      // A blank piece, as after a trailing "; ", is skipped: the search finds no other character,
      // or finds the semicolon itself, which is not before end.
      if (sql.find_first_not_of(' ', at) < end) Q(sql.substr(at, end - at));
      at = end + 1;
    }
  }

  // The newest backup id of an instance, from the JSON listing.
  static std::string Newest(const std::string& catalog, const std::string& instance) {
    // Takes the first id in the listing, so it depends on the utility listing the newest backup
    // first.
    auto r = Tk({"show", "-B", catalog, "--instance", instance, "--format=json"});
    auto at = r.out.find("\"id\": \"");
    // An instance without backups gives "". Otherwise the searched text is 7 characters long: with
    // a match at 100 and the id ABC, the id starts at 107, its closing quote is at 110, and the
    // length is 110 - 100 - 7 = 3.
    if (at == std::string::npos) return "";
    return r.out.substr(at + 7, r.out.find('"', at + 7) - at - 7);
  }

  // Takes one backup of the source server with three threads and returns its id, or "" after
  // recording a failure. The id is read from the listing afterwards, so no other backup of the
  // same instance may finish in between.
  static std::string Backup(const std::string& catalog, const std::string& instance, const std::string& mode,
                            std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"backup", "-B", catalog, "--instance", instance, "-b", mode, "-j", "3",
                                     "-p", std::to_string(Src().Port()), "--compress-algorithm", "zstd"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Backup ids are start seconds: one backup per second of an instance.
    static std::map<std::string, int64_t> last;
    int64_t now = ::time(nullptr);
    // If the last backup was given second 500 and the clock still says 500, this one gets 501, and
    // another in the same second 502. An instance not seen before starts from 0, so it takes the
    // clock's time.
    if (last[catalog + instance] >= now) now = last[catalog + instance] + 1;
    last[catalog + instance] = now;
    args.insert(args.end(), {"--start-time", std::to_string(now)});
    auto r = Tk(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? Newest(catalog, instance) : "";
  }

  // A restored data directory started on a port of its own.
  struct Started {
    std::string dir, port, log;
    // An immediate stop skips the shutdown checkpoint, which a throw-away copy does not need. It
    // runs as the server's account because pg_ctl refuses root, and waits so that the directory
    // can be used again afterwards. The result is ignored, as the server may never have started.
    ~Started() {
      pg::RunOptions o;
      o.as_postgres = true;
      (void)pg::Run({BinDir() + "/pg_ctl", "stop", "-D", dir, "-m", "immediate", "-w"}, o);
    }
    // Unlike the fixture's Q, a failure here is returned as text and not recorded. A comparison
    // then fails and shows the reason, and a loop can keep asking a server that is not ready.
    std::string Q(const std::string& sql) const {
      pg::RunOptions o;
      for (const auto& [k, v] : Src().ClientEnv()) o.env[k] = v;
      // Set after the source server's variables are copied, so that it replaces their port;
      // otherwise the query would go to the source.
      o.env["PGPORT"] = port;
      // -X keeps a personal psqlrc out, and -A, -t and -q leave the bare value.
      auto r = pg::Run({BinDir() + "/psql", "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-c", sql}, o);
      if (!r || r->exit_code != 0) return "ERROR: " + (r ? r->err : r.error().Text());
      std::string s = r->out;
      while (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
    }
  };
  static std::string BinDir() { return *pg::BinDir(); }

  // Starts the server in dir and waits for it. A failed start is recorded but the object is still
  // returned, so later queries yield error text and the destructor still tries to stop it.
  static std::unique_ptr<Started> Start(const std::string& dir) {
    auto s = std::make_unique<Started>();
    s->dir = dir;
    s->port = std::to_string(*testsupport::net::FreePort());
    // The log lies beside the data directory: for restore-0 it is restore-0.log in the same
    // parent.
    s->log = fs::path(dir).parent_path().string() + "/" + fs::path(dir).filename().string() + ".log";
    pg::RunOptions o;
    o.as_postgres = true;
    // The wait is up to 300 seconds because a restored server replays WAL before it accepts
    // connections. The options on the command line win over the configuration that came with the
    // backup: without archive_mode=off the copy would push its own segments into the source's
    // archive.
    auto r = pg::Run({BinDir() + "/pg_ctl", "start", "-D", dir, "-w", "-t", "300", "-l", s->log, "-o",
                      "-c port=" + s->port + " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + dir +
                          " -c archive_mode=off"},
                     o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Text()) << Slurp(s->log);
    return s;
  }

  static inline std::string catalog_;
  static inline std::unique_ptr<pg::Servers> servers_;
};

// Builds one chain of five backups and then restores each link. An incremental backup restores
// correctly just when its ancestors are applied in order, and the digest noted per link tells
// whether the result stops at that backup and not at a later state.
TEST_F(Tidekeep, EveryModeRestoresToItsStopPoint) {
  // The unchanged table is frozen and kept from autovacuum: a vacuum or a hint
  // bit set after the full backup rewrites its pages, and then they are stored again.
  Q("CREATE TABLE a(id int PRIMARY KEY, v text); CREATE TABLE still(id int, v text) WITH (autovacuum_enabled = off);"
    "INSERT INTO a SELECT g, repeat('x', 200) FROM generate_series(1, 20000) g;"
    "INSERT INTO still SELECT g, 'same' FROM generate_series(1, 5000) g;");
  // The checkpoint puts the frozen pages on disk, so the full backup reads them in their final
  // form.
  Each("VACUUM (FREEZE) still; CHECKPOINT");
  struct Step {
    const char* mode;
    const char* writes;
  };
  // The writes run before the backup of their own step. Table a goes from 20000 rows to 21000,
  // then to 20900 once ids 20901 to 21000 are deleted. Table b appears in the third step, grows to
  // 3100 rows, and is truncated in the last, which gives it a new file holding one row.
  const Step steps[] = {
      {"FULL", ""},
      {"DELTA", "UPDATE a SET v = 'delta' WHERE id % 100 = 0; INSERT INTO a SELECT g, 'd' FROM generate_series(20001, 21000) g"},
      {"PAGE", "UPDATE a SET v = 'page' WHERE id % 97 = 0; DELETE FROM a WHERE id > 20900; CREATE TABLE b AS SELECT g FROM generate_series(1, 3000) g"},
      {"BLOCKWATCH", "UPDATE a SET v = 'bw' WHERE id % 89 = 0; INSERT INTO b SELECT g FROM generate_series(1, 100) g; VACUUM a"},
      {"DELTA", "TRUNCATE b; INSERT INTO b VALUES (42)"},
  };
  std::vector<std::pair<std::string, std::string>> taken;  // id, digest at its stop point
  for (const auto& s : steps) {
    Each(s.writes);
    std::string id = Backup(catalog_, "node", s.mode);
    ASSERT_FALSE(id.empty()) << s.mode;
    // The digest is taken after the backup has ended. It still describes the stop point, because
    // nothing writes to the public tables between the two.
    taken.emplace_back(id, Q("SELECT tk_digest()"));
  }
  // The unchanged table's files were not stored again by the tracked modes.
  std::string still = Q("SELECT pg_relation_filepath('still')");
  // Indexes 2 and 3 are the PAGE and BLOCKWATCH steps.
  for (size_t i = 2; i <= 3; ++i) {
    std::string manifest = Slurp(catalog_ + "/backups/node/" + taken[i].first + "/backup_content.control");
    auto at = manifest.find("\"path\":\"" + still + "\"");
    ASSERT_NE(at, std::string::npos) << manifest.substr(0, 500);
    EXPECT_NE(manifest.find("\"store\":\"same\"", at), std::string::npos);
    // The manifest has one line per file. Requiring the match to come before the next newline ties
    // it to this table's entry and not to a later file's.
    EXPECT_LT(manifest.find("\"store\":\"same\"", at), manifest.find('\n', at)) << steps[i].mode;
  }
  for (size_t i = 0; i < taken.size(); ++i) {
    SCOPED_TRACE(std::string(steps[i].mode) + " " + taken[i].first);
    std::string dir = OwnedDir("restore-" + std::to_string(i));
    auto r = Tk({"restore", "-B", catalog_, "--instance", "node", "-i", taken[i].first, "-D", dir, "--threads=3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Destroyed at the end of each round, so the restored servers run one after the other.
    auto started = Start(dir);
    EXPECT_EQ(started->Q("SELECT tk_digest()"), taken[i].second);
    EXPECT_EQ(started->Q("SELECT count(*) FROM pg_class WHERE relname = 'a'"), "1");
  }
  // No backup id is given, so the check is asked of the instance as a whole.
  auto v = Tk({"validate", "-B", catalog_, "--instance", "node"});
  EXPECT_EQ(v.exit_code, 0) << v.err;
}

TEST_F(Tidekeep, PointInTimeRestoreStopsBetweenTwoCommits) {
  Q("CREATE TABLE pitr(id int)");
  // The backup precedes both inserts, so a restored row can only have come from replayed WAL.
  std::string id = Backup(catalog_, "node", "FULL");
  ASSERT_FALSE(id.empty());
  Q("INSERT INTO pitr VALUES (1)");
  // The two pauses keep the target time at least 0.3 seconds away from either commit.
  Q("SELECT pg_sleep(0.3)");
  const std::string between = Q("SELECT clock_timestamp()::text");
  Q("SELECT pg_sleep(0.3)");
  Q("INSERT INTO pitr VALUES (2)");
  // Noted before the switch, as afterwards the current position belongs to the next segment. The
  // switch closes this one, and the archiver takes closed segments only.
  std::string seg = Q("SELECT pg_walfile_name(pg_current_wal_lsn())");
  Q("SELECT pg_switch_wal()");
  // The segment with the second commit reaches the archive.
  for (int i = 0; i < 600 && Q("SELECT coalesce(last_archived_wal, '') >= '" + seg + "' FROM pg_stat_archiver") != "t"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above also ends after 600 tries, about a minute, so the condition is asked once more.
  // Segment names are hexadecimal of fixed width, so within one timeline their text order is their
  // WAL order. The coalesce covers a server that has archived nothing yet.
  ASSERT_EQ(Q("SELECT coalesce(last_archived_wal, '') >= '" + seg + "' FROM pg_stat_archiver"), "t");
  std::string dir = OwnedDir("pitr");
  // With promote the server leaves recovery when it reaches the target; it would otherwise pause
  // there and the loop below would run out.
  auto r = Tk({"restore", "-B", catalog_, "--instance", "node", "-i", id, "-D", dir,
               "--recovery-target-time=" + between, "--recovery-target-action=promote"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto started = Start(dir);
  std::string rows;
  // A server can accept connections while it still replays WAL, so a finished start does not mean
  // that the target is reached. An error text from Q is not "f" either and just leads to another
  // try.
  for (int i = 0; i < 600; ++i) {
    if (started->Q("SELECT pg_is_in_recovery()") == "f") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // An empty result would mean that replay stopped before the first insert, and "1,2" that it ran
  // past the target.
  EXPECT_EQ(started->Q("SELECT string_agg(id::text, ',' ORDER BY id) FROM pitr"), "1") << Slurp(started->log);
}

TEST_F(Tidekeep, TablespacesAndExternalDirectoriesAreMapped) {
  const std::string cat = OwnedDir("catalog-maps");
  ASSERT_EQ(Tk({"init", "-B", cat}).exit_code, 0);
  ASSERT_EQ(Tk({"add-instance", "-B", cat, "--instance", "maps", "-D", Src().DataDir()}).exit_code, 0);
  // CREATE TABLESPACE wants an existing, empty directory that the server's account owns.
  const std::string spc = OwnedDir("spc-old"), ext = OwnedDir("ext-old");
  {
    std::ofstream(ext + "/settings.txt") << "kept beside the data\n";
  }
  GiveToServer(ext + "/settings.txt");
  Each("CREATE TABLESPACE tk_spc LOCATION '" + spc + "'; CREATE TABLE in_spc(id int) TABLESPACE tk_spc;"
       "INSERT INTO in_spc SELECT generate_series(1, 1000)");
  std::string id = Backup(cat, "maps", "FULL", {"--external-dirs=" + ext});
  ASSERT_FALSE(id.empty());
  const std::string dir = OwnedDir("maps-data"), spc_new = Root() + "/spc-new", ext_new = Root() + "/ext-new";
  // These two calls create the directories that spc_new and ext_new name.
  OwnedDir("spc-new");
  OwnedDir("ext-new");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want;
  };
  // Both mappings are to be refused: the first names an old path that no tablespace has, the
  // second an old path that is not absolute. They use the data directory of the good restore
  // below, so a refused run must not leave anything there that gets in its way.
  const Case refused[] = {
      {"mapping of no tablespace", {"-T", "/nowhere=" + spc_new}, 1},
      {"relative mapping", {"-T", "spc=" + spc_new}, 1},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"restore", "-B", cat, "--instance", "maps", "-i", id, "-D", dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Tk(args).exit_code, c.want) << c.name;
  }
  // The source server still uses the old tablespace directory, so the restored copy needs one of
  // its own.
  auto r = Tk({"restore", "-B", cat, "--instance", "maps", "-i", id, "-D", dir, "-T", spc + "=" + spc_new,
               "--external-mapping", ext + "=" + ext_new});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Slurp(ext_new + "/settings.txt"), "kept beside the data\n");
  auto started = Start(dir);
  EXPECT_EQ(started->Q("SELECT count(*) FROM in_spc"), "1000");
  // The function reads the link in the data directory, so this shows where the restored tablespace
  // really points.
  EXPECT_EQ(started->Q("SELECT pg_tablespace_location(oid) FROM pg_tablespace WHERE spcname = 'tk_spc'"), spc_new);
  // The server is stopped here because the next restore writes into the same data directory.
  started.reset();
  // Skipped external directories stay as they are.
  fs::remove(ext_new + "/settings.txt");
  r = Tk({"restore", "-B", cat, "--instance", "maps", "-i", id, "-D", dir, "-T", spc + "=" + spc_new,
          "--skip-external-dirs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(ext_new + "/settings.txt"));
  // The source server is shared: left in place, the tablespace would be part of later tests'
  // backups, which are restored without a mapping.
  Each("DROP TABLE in_spc; DROP TABLESPACE tk_spc");
}

TEST_F(Tidekeep, DamagedBackupIsFoundByValidateAndRestore) {
  const std::string cat = OwnedDir("catalog-damage");
  ASSERT_EQ(Tk({"init", "-B", cat}).exit_code, 0);
  ASSERT_EQ(Tk({"add-instance", "-B", cat, "--instance", "d", "-D", Src().DataDir()}).exit_code, 0);
  Q("CREATE TABLE dmg AS SELECT g FROM generate_series(1, 10000) g");
  std::string id = Backup(cat, "d", "FULL");
  ASSERT_FALSE(id.empty());
  // The backup keeps its files under database/ by their path relative to the data directory, which
  // is the form pg_relation_filepath returns.
  const std::string victim = cat + "/backups/d/" + id + "/database/" + Q("SELECT pg_relation_filepath('dmg')");
  {
    // Opened for reading and writing, so the file is not truncated. Bytes 40 to 45 are overwritten
    // and the length stays the same, which leaves the contents as the one sign of damage.
    std::fstream f(victim, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << victim;
    f.seekp(40);
    f.write("DAMAGE", 6);
  }
  const std::string dir = OwnedDir("damage-data");
  // The empty list is a plain restore. The second one asks for no validation, so there the restore
  // itself has to notice the damage.
  for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--no-validate", "-I", "checksum"}}) {
    std::vector<std::string> args = {"restore", "-B", cat, "--instance", "d", "-i", id, "-D", dir};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = Tk(args);
    EXPECT_NE(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("corrupt"), std::string::npos) << r.err;
    // PostgreSQL does not start without this file, so its absence shows that the target is
    // unusable.
    EXPECT_FALSE(fs::exists(dir + "/global/pg_control")) << "a damaged restore must not be startable";
  }
  auto v = Tk({"validate", "-B", cat, "--instance", "d", "-i", id});
  EXPECT_NE(v.exit_code, 0);
  EXPECT_NE(v.err.find("corrupt"), std::string::npos) << v.err;
  // The verdict outlives the command: it is written to the backup's own control file.
  EXPECT_NE(Slurp(cat + "/backups/d/" + id + "/backup.control").find("status = CORRUPT"), std::string::npos);
}

TEST_F(Tidekeep, RetentionKeepsWholeChainsAndMergeGivesAFullThatRestoresTheSame) {
  const std::string cat = OwnedDir("catalog-retention");
  ASSERT_EQ(Tk({"init", "-B", cat}).exit_code, 0);
  ASSERT_EQ(Tk({"add-instance", "-B", cat, "--instance", "r", "-D", Src().DataDir()}).exit_code, 0);
  Q("CREATE TABLE ret(id int, v text)");
  std::vector<std::string> ids;
  // This gives two chains: indexes 0 and 1, then 2, 3 and 4. Each backup is preceded by 2000 rows
  // marked with its mode, so the last one covers 10000 rows.
  for (const char* mode : {"FULL", "DELTA", "FULL", "DELTA", "DELTA"}) {
    Q(std::string("INSERT INTO ret SELECT g, '") + mode + "' FROM generate_series(1, 2000) g");
    ids.push_back(Backup(cat, "r", mode));
    ASSERT_FALSE(ids.back().empty());
  }
  // The table is not changed again before the restore below, so this digest belongs to the backup
  // at index 4 and must survive both merges.
  const std::string digest = Q("SELECT tk_digest()");
  // A backup counts as present while its control file is there.
  auto exists = [&](const std::string& id) { return fs::exists(cat + "/backups/r/" + id + "/backup.control"); };
  // One FULL kept: the second chain stays whole, the first goes.
  auto d = Tk({"delete", "-B", cat, "--instance", "r", "--delete-expired", "--retention-redundancy=1"});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  EXPECT_FALSE(exists(ids[0]));
  EXPECT_FALSE(exists(ids[1]));
  for (size_t i = 2; i < ids.size(); ++i) EXPECT_TRUE(exists(ids[i])) << ids[i];
  // Deleting a backup deletes the ones built on it.
  auto m = Tk({"merge", "-B", cat, "--instance", "r", "-i", ids[3]});
  ASSERT_EQ(m.exit_code, 0) << m.err;
  // The full backup at index 2 has been folded into index 3, which keeps its id and is now the
  // FULL that index 4 builds on.
  EXPECT_FALSE(exists(ids[2]));
  EXPECT_NE(Slurp(cat + "/backups/r/" + ids[3] + "/backup.control").find("backup-mode = FULL"), std::string::npos);
  // The second merge does the same one link further and leaves index 4 as the single backup of the
  // instance.
  auto m2 = Tk({"merge", "-B", cat, "--instance", "r", "-i", ids[4]});
  ASSERT_EQ(m2.exit_code, 0) << m2.err;
  EXPECT_FALSE(exists(ids[3]));
  const std::string dir = OwnedDir("merged-data");
  auto r = Tk({"restore", "-B", cat, "--instance", "r", "-i", ids[4], "-D", dir});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  {
    // The block ends the restored server before the test goes on.
    auto started = Start(dir);
    EXPECT_EQ(started->Q("SELECT tk_digest()"), digest);
  }
  // WAL older than every remaining backup goes; the rest stays.
  std::string before = Q("SELECT pg_walfile_name(pg_current_wal_lsn())");
  auto w = Tk({"delete", "-B", cat, "--instance", "r", "--delete-wal"});
  EXPECT_EQ(w.exit_code, 0) << w.err;
  // A DELTA needs a parent, and the merged backup is the one left. This shows that a chain can
  // grow from a merged FULL, and gives the deletion below a child to take along.
  std::string again = Backup(cat, "r", "DELTA");
  ASSERT_FALSE(again.empty());
  auto del = Tk({"delete", "-B", cat, "--instance", "r", "-i", ids[4]});
  EXPECT_EQ(del.exit_code, 0) << del.err;
  EXPECT_FALSE(exists(again)) << "a child outlived its parent";
  // Parent and child were the last two backups, so the listing has no id left.
  EXPECT_EQ(Tk({"show", "-B", cat, "--instance", "r", "--format=json"}).out.find("\"id\""), std::string::npos);
}

// Runs the utility by hand instead of through Tk, because Tk returns after the program has ended
// and this test needs its process id while it works.
TEST_F(Tidekeep, KilledBackupLeavesNoValidBackupAndTheNextOneWorks) {
  const std::string cat = OwnedDir("catalog-kill");
  ASSERT_EQ(Tk({"init", "-B", cat}).exit_code, 0);
  ASSERT_EQ(Tk({"add-instance", "-B", cat, "--instance", "k", "-D", Src().DataDir()}).exit_code, 0);
  // A pipe in the data directory holds the copy in the middle: reading it
  // blocks until someone writes.
  const std::string fifo = Src().DataDir() + "/tk_hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The pipe has mode 0600, so the utility, which runs as the server's account, could not open it
  // otherwise.
  GiveToServer(fifo);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : Src().ClientEnv()) env.push_back(k + "=" + v);
  // The array holds pointers into the strings of env, so env must be complete before this loop and
  // unchanged until the exec. The same holds for argv and args below.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  // exec finds the end of the array by this null.
  envp.push_back(nullptr);
  // Everything the child needs is built before the fork: the child of a
  // threaded process only execs.
  std::vector<std::string> argv;
  // setpriv changes the account and then replaces itself with the utility, so the process id from
  // fork is the utility's own and the kill reaches it.
  if (pg::RunningAsRoot()) argv = {"setpriv", "--reuid=postgres", "--regid=postgres", "--clear-groups", "--"};
  for (auto w : {kTool, std::string("backup"), std::string("-B"), cat, std::string("--instance"), std::string("k"),
                 std::string("-b"), std::string("FULL"), std::string("-j"), std::string("1"), std::string("-p"),
                 std::to_string(Src().Port()), std::string("--log-level-console=off")})
    argv.push_back(w);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  // If the exec fails, _exit ends the child at once, without running the exit handlers it
  // inherited from the test program.
  if (pid == 0) {
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // Wait until the backup is under way (its control file says RUNNING).
  std::string id;
  // Gives the backup about a minute to begin.
  for (int i = 0; i < 600 && id.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // With an error code the iterator does not throw when the directory is not there yet; the
    // round then finds nothing.
    std::error_code ec;
    // A backup counts as started when its control file exists and its start-lsn is no longer 0/0.
    // The existence test comes first because Slurp gives "" for a missing file, which would pass
    // the second test.
    for (const auto& e : fs::directory_iterator(cat + "/backups/k", ec))
      if (fs::exists(e.path() / "backup.control") && Slurp((e.path() / "backup.control").string()).find("start-lsn = 0/0") == std::string::npos)
        id = e.path().filename().string();
  }
  ASSERT_FALSE(id.empty());
  // The copy is stuck on the pipe: one open end is enough to know.
  ::kill(pid, SIGKILL);
  // Reaps the child and makes sure that it has ended before its files are examined.
  int ws;
  ::waitpid(pid, &ws, 0);
  // The next backup copies the same data directory and would block on the pipe as well.
  fs::remove(fifo);
  // SIGKILL cannot be caught, so the utility had no chance to record its end.
  EXPECT_NE(Slurp(cat + "/backups/k/" + id + "/backup.control").find("status = RUNNING"), std::string::npos);
  // A backup that never finished must be refused.
  auto bad = Tk({"restore", "-B", cat, "--instance", "k", "-i", id, "-D", OwnedDir("killed-data")});
  EXPECT_NE(bad.exit_code, 0);
  std::string next = Backup(cat, "k", "FULL");
  ASSERT_FALSE(next.empty());
  EXPECT_NE(next, id);
  // The killed process can no longer write this, so a later run of the utility has to turn RUNNING
  // into ERROR.
  EXPECT_NE(Slurp(cat + "/backups/k/" + id + "/backup.control").find("status = ERROR"), std::string::npos);
  EXPECT_NE(Slurp(cat + "/backups/k/" + next + "/backup.control").find("status = OK"), std::string::npos);
  // No lock file may remain, neither from the killed run nor from the finished one.
  EXPECT_FALSE(fs::exists(cat + "/backups/k/.lock"));
}

TEST_F(Tidekeep, ArchivePushAcceptsTheSameSegmentAndRefusesAnother) {
  const std::string cat = OwnedDir("catalog-archive");
  ASSERT_EQ(Tk({"init", "-B", cat}).exit_code, 0);
  ASSERT_EQ(Tk({"add-instance", "-B", cat, "--instance", "a", "-D", Src().DataDir()}).exit_code, 0);
  const std::string dir = OwnedDir("wal-src");
  const std::string name = "000000010000000000000042";
  auto write = [&](char fill) {
    // The segment is 1 MiB of one letter and not real WAL: the push is judged by name and bytes.
    std::ofstream(dir + "/" + name, std::ios::binary) << std::string(1 << 20, fill);
    GiveToServer(dir + "/" + name);
  };
  struct Case {
    const char* name;
    char fill;
    std::vector<std::string> path;  // --wal-file-path: the file or its directory
    int want;
  };
  // The order matters: the first case stores the segment that the other two are compared with.
  const Case cases[] = {
      {"first push", 'a', {"--wal-file-path=" + dir + "/" + name}, 0},
      {"same content again, directory form", 'a', {"--wal-file-path", dir}, 0},
      {"different content under the same name", 'b', {"--wal-file-path=" + dir + "/" + name}, 1},
  };
  for (const auto& c : cases) {
    // The source file is written anew for each case, so the third finds 'b' where the archive
    // holds 'a'.
    write(c.fill);
    std::vector<std::string> args = {"archive-push", "-B", cat, "--instance", "a", "--wal-file-name=" + name};
    args.insert(args.end(), c.path.begin(), c.path.end());
    auto r = Tk(args);
    EXPECT_EQ(r.exit_code, c.want) << c.name << ": " << r.err;
  }
  // The refused push must have left the first content in place.
  EXPECT_EQ(Slurp(cat + "/wal/a/" + name), std::string(1 << 20, 'a'));
  const std::string got = dir + "/fetched";
  EXPECT_EQ(Tk({"archive-get", "-B", cat, "--instance", "a", "--wal-file-path=" + got, "--wal-file-name=" + name}).exit_code, 0);
  EXPECT_EQ(Slurp(got), std::string(1 << 20, 'a'));
  // PostgreSQL takes a non-zero exit of its restore command as the sign that a segment is not in
  // the archive, so a missing one must not end with 0.
  EXPECT_NE(Tk({"archive-get", "-B", cat, "--instance", "a", "--wal-file-path=" + got,
                "--wal-file-name=000000010000000000000099"}).exit_code, 0);
  auto show = Tk({"show", "-B", cat, "--archive", "--format=JSON", "--instance=a"});
  EXPECT_NE(show.out.find("\"min-segno\": \"" + name + "\""), std::string::npos) << show.out;
}

TEST_F(Tidekeep, CommandLineErrorsFailWithOneLine) {
  const std::string cat = OwnedDir("catalog-cli");
  // The directory exists but init has not run, so it is not a catalog yet. The same command
  // succeeds below, after init, with an empty JSON list.
  auto empty = Tk({"show", "-B", cat, "--format=JSON"});
  EXPECT_NE(empty.exit_code, 0) << "an uninitialised catalog";
  ASSERT_EQ(Tk({"init", "-B", cat}).exit_code, 0);
  EXPECT_EQ(Tk({"show", "-B", cat, "--format=JSON"}).out, "[]\n");
  ASSERT_EQ(Tk({"add-instance", "-B", cat, "--instance", "c", "-D", Src().DataDir()}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The cases rely on the setup above: the catalog and instance "c" exist, which makes the first
  // two duplicates, and the instance has no backup, which leaves a PAGE backup without a FULL to
  // build on.
  const Case cases[] = {
      {{"init", "-B", cat}, "already exists"},
      {{"add-instance", "-B", cat, "--instance", "c", "-D", "/x"}, "already exists"},
      {{"add-instance", "-B", cat, "--instance", "e"}, "PGDATA"},
      {{"backup", "-B", cat, "--instance", "c", "-b", "HALF"}, "invalid backup mode"},
      {{"backup", "-B", cat, "--instance", "c", "-b", "FULL", "--compress-algorithm", "rar"}, "unknown compression"},
      {{"backup", "-B", cat, "--instance", "nobody", "-b", "FULL"}, "does not exist"},
      {{"backup", "-B", cat, "--instance", "c", "-b", "PAGE", "-p", std::to_string(Src().Port())}, "FULL backup first"},
      {{"restore", "-B", cat, "--instance", "c", "-i", "ZZZZZZ", "-D", "/tmp/x"}, "missing"},
      {{"show", "-B", cat, "--format=yaml"}, "invalid show format"},
      {{"no-such-command"}, "ERROR"},
  };
  for (const auto& c : cases) {
    auto r = Tk(c.args);
    EXPECT_NE(r.exit_code, 0) << c.args[0];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[0] << ": " << r.err;
    // Exactly one newline means one line of error output, with no usage text or second message
    // around it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  auto conf = Tk({"show-config", "-B", cat, "--instance", "c", "--format", "json", "--no-scale-units"});
  EXPECT_EQ(conf.exit_code, 0) << conf.err;
  EXPECT_NE(conf.out.find("\"pgdata\": \"" + Src().DataDir() + "\""), std::string::npos) << conf.out;
  // The value is read back by a separate run, so it must have been stored in the catalog.
  EXPECT_EQ(Tk({"set-config", "-B", cat, "--instance", "c", "--retention-redundancy", "3"}).exit_code, 0);
  EXPECT_NE(Tk({"show-config", "-B", cat, "--instance", "c"}).out.find("retention-redundancy = 3"), std::string::npos);
}

TEST_F(Tidekeep, PageMapTracksChangedBlocks) {
  EXPECT_EQ(Q("SHOW blockwatch.map_size"), "16MB");
  Q("CREATE TABLE bw_hot AS SELECT g FROM generate_series(1, 50000) g; CREATE TABLE bw_cold AS SELECT 1 AS g");
  // Taken after both tables are filled, so that the range from since to upto covers the update and
  // not the creation of the tables.
  std::string since = Q("SELECT pg_current_wal_insert_lsn()");
  Q("UPDATE bw_hot SET g = g + 1 WHERE g = 40000");
  std::string upto = Q("SELECT pg_current_wal_insert_lsn()");
  // The map knows relations by file number, which can differ from the table's oid.
  std::string hot = Q("SELECT relfilenode FROM pg_class WHERE relname = 'bw_hot'");
  std::string cold = Q("SELECT relfilenode FROM pg_class WHERE relname = 'bw_cold'");
  // The block number is left out and DISTINCT folds the rest, so a table appears once per fork as
  // "number:fork". Fork 0 is the table's main data.
  std::string blocks = Q("SELECT string_agg(DISTINCT relnode::text || ':' || forknum, ',') FROM blockwatch.changed_blocks('" +
                         since + "', '" + upto + "') WHERE relnode IN (" + hot + ", " + cold + ")");
  EXPECT_NE(blocks.find(hot + ":0"), std::string::npos) << blocks;
  EXPECT_EQ(blocks.find(cold + ":"), std::string::npos) << blocks;
  // The tracked range has to enclose the queried one; otherwise an absent table could mean
  // untracked and not unchanged.
  EXPECT_EQ(Q("SELECT tracked_from <= '" + since + "' AND tracked_upto >= '" + upto + "' FROM blockwatch.status()"), "t");
  // Sent with Psql and not with Q, because Q would record the expected failure.
  auto early = Src().Psql("SELECT count(*) FROM blockwatch.changed_blocks('0/1')");
  EXPECT_FALSE(early) << "a position before the map's start is refused";
}

TEST_F(Tidekeep, SshStorageBacksUpAndRestoresThroughTheAgent) {
  auto sshd = testsupport::sshd::Server::Start();
  ASSERT_TRUE(sshd) << sshd.error().Text();
  const std::string cat = OwnedDir("catalog-ssh");
  ASSERT_EQ(Tk({"init", "-B", cat}).exit_code, 0);
  ASSERT_EQ(Tk({"add-instance", "-B", cat, "--instance", "s", "-D", Src().DataDir()}).exit_code, 0);
  // ssh refuses a private key that others can read, and the utility runs as the server's account,
  // so the key is copied, handed over and closed to others.
  const std::string key = OwnedDir("ssh") + "/key";
  fs::copy_file((*sshd)->PrivateKeyPath(), key, fs::copy_options::overwrite_existing);
  GiveToServer(key);
  ::chmod(key.c_str(), 0600);
  // The value of --ssh-options has to stay last: the wrong-key case below swaps it through back().
  // With strict checking ssh refuses an unknown host key instead of asking about it.
  const std::vector<std::string> remote = {
      "--remote-host", "127.0.0.1", "--remote-port", std::to_string((*sshd)->Port()), "--remote-user",
      (*sshd)->User(), "--remote-path", fs::path(kTool).parent_path().string(), "--ssh-options",
      "-i " + key + " -o UserKnownHostsFile=" + (*sshd)->KnownHostsPath() + " -o StrictHostKeyChecking=yes"};
  Q("CREATE TABLE over_ssh AS SELECT g FROM generate_series(1, 3000) g");
  std::vector<std::string> args = {"backup", "-B", cat, "--instance", "s", "-b", "FULL", "-j", "2",
                                   "-p", std::to_string(Src().Port()), "--pghost", "127.0.0.1"};
  args.insert(args.end(), remote.begin(), remote.end());
  auto b = Tk(args);
  ASSERT_EQ(b.exit_code, 0) << b.err;
  std::string id = Newest(cat, "s");
  // Taken after the backup with no write in between, so it describes the backup's contents.
  std::string digest = Q("SELECT tk_digest()");
  // The restore runs where the data goes and reads the catalog over SSH.
  const std::string dir = OwnedDir("ssh-data");
  std::vector<std::string> rargs = {"restore", "-B", cat, "--instance", "s", "-i", id, "-D", dir, "--threads=2"};
  rargs.insert(rargs.end(), remote.begin(), remote.end());
  auto r = Tk(rargs);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto started = Start(dir);
  EXPECT_EQ(started->Q("SELECT tk_digest()"), digest);
  // A wrong host key stops the run with one line.
  std::vector<std::string> wrong = rargs;
  // Just the known-hosts file differs from the restore that worked, so the failure can be put down
  // to the host key.
  wrong.back() = "-i " + key + " -o UserKnownHostsFile=" + (*sshd)->WrongKnownHostsPath() + " -o StrictHostKeyChecking=yes";
  auto w = Tk(wrong);
  EXPECT_NE(w.exit_code, 0);
  EXPECT_NE(w.err.find("cannot reach the agent"), std::string::npos) << w.err;
}

TEST_F(Tidekeep, S3StorageHoldsTheCatalogAndTheArchive) {
  auto server = testsupport::s3::Server::Start(core::Context::Background());
  ASSERT_TRUE(server) << server.error().Text();
  // The settings file of the repository, readable by its owner only.
  const std::string conf = OwnedDir("s3") + "/s3.config";
  {
    auto text = (*server)->Config().FormConfigContent();
    ASSERT_TRUE(text) << text.error().Text();
    std::ofstream(conf) << *text;
  }
  GiveToServer(conf);
  ::chmod(conf.c_str(), 0600);
  // A path inside the S3 storage and not on the local disk, so no directory is made for it.
  const std::string cat = "/repo/tidekeep";
  // Adds the storage options to the arguments of a run; without them the utility would look for
  // the catalog on the local disk.
  auto tk = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--s3", "minio", "--s3-config-file", conf});
    return Tk(args);
  };
  ASSERT_EQ(tk({"init", "-B", cat}).exit_code, 0);
  ASSERT_EQ(tk({"add-instance", "-B", cat, "--instance", "s3", "-D", Src().DataDir()}).exit_code, 0);
  EXPECT_NE(tk({"init", "-B", cat}).exit_code, 0) << "a second init of a catalog in use";
  // Exactly 1 is wanted because Tk reports -1 when the program could not be run at all.
  EXPECT_EQ(Tk({"show", "-B", cat, "--format=json", "--s3", "minio", "--s3-config-file", "/nowhere"}).exit_code, 1);

  Q("CREATE TABLE in_s3 AS SELECT g, 'first' AS v FROM generate_series(1, 5000) g");
  // The fixture's Backup does not fit here: it reads the id with Newest, which passes no storage
  // options. No start time is given either, so the id follows the clock and two backups need
  // different seconds.
  auto backup = [&](const char* mode) {
    auto r = tk({"backup", "-B", cat, "--instance", "s3", "-b", mode, "-j", "4", "-p", std::to_string(Src().Port()),
                 "--compress-algorithm", "lz4"});
    EXPECT_EQ(r.exit_code, 0) << mode << ": " << r.err;
  };
  backup("FULL");
  Q("UPDATE in_s3 SET v = 'second' WHERE g % 10 = 0");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // one backup per second
  backup("DELTA");
  const std::string digest = Q("SELECT tk_digest()");
  auto show = tk({"show", "-B", cat, "--instance", "s3", "--format=json"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  // The first id in the listing is the newest backup, here the DELTA.
  const auto first = show.out.find("\"id\": \"");
  ASSERT_NE(first, std::string::npos) << show.out;
  const std::string delta = show.out.substr(first + 7, show.out.find('"', first + 7) - first - 7);
  EXPECT_NE(show.out.find("\"backup-mode\": \"DELTA\""), std::string::npos) << show.out;
  EXPECT_EQ(tk({"validate", "-B", cat, "--instance", "s3", "-j", "4"}).exit_code, 0);

  // The archive: the same segment twice is accepted, another one refused.
  const std::string wal = OwnedDir("s3-wal"), name = "000000010000000000000077";
  for (auto [fill, want] : {std::pair{'x', 0}, std::pair{'x', 0}, std::pair{'y', 1}}) {
    std::ofstream(wal + "/" + name, std::ios::binary) << std::string(1 << 20, fill);
    GiveToServer(wal + "/" + name);
    auto r = tk({"archive-push", "-B", cat, "--instance", "s3", "--wal-file-path=" + wal + "/" + name,
                 "--wal-file-name=" + name});
    EXPECT_EQ(r.exit_code, want) << fill << ": " << r.err;
  }
  EXPECT_EQ(tk({"archive-get", "-B", cat, "--instance", "s3", "--wal-file-path=" + wal + "/got",
                "--wal-file-name=" + name}).exit_code, 0);
  // Still 'x': the refused third push has not replaced the stored segment.
  EXPECT_EQ(Slurp(wal + "/got"), std::string(1 << 20, 'x'));

  const std::string dir = OwnedDir("s3-data");
  // Restoring the DELTA also needs the FULL it builds on, so both are read back from the storage.
  auto r = tk({"restore", "-B", cat, "--instance", "s3", "-i", delta, "-D", dir, "--threads=4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  {
    auto started = Start(dir);
    EXPECT_EQ(started->Q("SELECT tk_digest()"), digest);
  }
  // Deleting the FULL backup takes its DELTA along.
  const auto last = show.out.rfind("\"id\": \"");
  // The last id in the listing is the oldest backup, here the FULL.
  const std::string full = show.out.substr(last + 7, show.out.find('"', last + 7) - last - 7);
  // With a single backup listed, the first and last id would be the same one.
  ASSERT_NE(full, delta);
  EXPECT_EQ(tk({"delete", "-B", cat, "--instance", "s3", "-i", full}).exit_code, 0);
  EXPECT_EQ(tk({"show", "-B", cat, "--instance", "s3", "--format=json"}).out.find("\"id\""), std::string::npos);
  Q("DROP TABLE in_s3");
}

TEST_F(Tidekeep, CheckdbChecksPagesAndRelations) {
  // Both ways to the server are given: the data directory for reading its files and the port for
  // the checks that run as SQL.
  auto r = Tk({"checkdb", "--amcheck", "--heapallindexed", "-D", Src().DataDir(), "-p", std::to_string(Src().Port())});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  auto u = Tk({"checkdb", "--amcheck", "--checkunique", "-p", std::to_string(Src().Port()), "--skip-block-validation"});
  EXPECT_NE(u.exit_code, 0);
}

// Large files are copied in pieces by several workers (the pieces are made
// small here): the file's CRC is made of the pieces', a file cut short
// while it is read is stored as far as it was read, and a restore refuses a
// stored file whose bytes or size are not the manifest's.
TEST_F(Tidekeep, LargeFilesAreCopiedInPiecesWithTheirCrcChecked) {
  namespace tk = vvz::tidekeep;
  constexpr uint64_t kPiece = 64 << 10;
  const std::string dir = Root() + "/pieces";
  fs::create_directories(dir);
  // 5 * 65536 + 123 = 327803 bytes, so the last piece is a short one of 123 bytes.
  std::string content(5 * kPiece + 123, '\0');
  // The byte depends on the position and differs between places one piece apart, so a piece
  // written to its neighbour's place would not compare equal.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(dir + "/src", std::ios::binary) << content;
  tk::Fs& local = *tk::LocalFs();
  const auto ctx = core::Context::Background();
  // Runs one job per piece on three workers, so pieces can finish in any order. Each job holds its
  // own shared pointer to the copy, and Wait gives the group's error after the jobs have ended.
  auto copy = [&](const std::shared_ptr<tk::PieceCopy>& pc) -> core::Error {
    tk::Workers group(ctx, 3);
    for (size_t i = 0; i < pc->count(); ++i)
      group.Go([pc, i](const core::Context&) {
        bool done = false;
        return pc->Copy(i, done);
      });
    return group.Wait();
  };
  // listed is the size noted before the file is read and may differ from what is there. Fatal
  // assertions need a function that returns void, so the results come back through fe.
  auto store = [&](uint64_t listed, tk::FileEntry& fe) {
    fe.size = listed;
    // Copying in pieces has conditions: here both sides are local, nothing is compressed and the
    // file is larger than a piece.
    ASSERT_TRUE(tk::PieceCopy::Fits(local, local, tk::Codec::None, listed, kPiece));
    auto pc = tk::PieceCopy::Store(local, dir + "/src", local, dir + "/stored", fe, kPiece);
    ASSERT_TRUE(pc) << pc.error().Text();
    auto err = copy(*pc);
    ASSERT_FALSE(err) << err.Text();
  };
  // Hands the error back instead of asserting, because two of the three calls expect one.
  auto restore = [&](const tk::FileEntry& fe) -> core::Error {
    auto pc = tk::PieceCopy::Restore(local, dir + "/stored", local, dir + "/restored", fe, 0640, kPiece);
    if (!pc) return pc.error();
    return copy(*pc);
  };

  tk::FileEntry fe;
  store(content.size(), fe);
  EXPECT_EQ(fe.store, "full");
  // The expected value is computed over the content in one pass, so a mistake in joining the
  // pieces' CRCs would show.
  EXPECT_EQ(fe.crc, tk::Crc(0, content.data(), content.size()));
  EXPECT_EQ(fe.raw, content.size());
  EXPECT_EQ(Slurp(dir + "/stored"), content);
  auto err = restore(fe);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Slurp(dir + "/restored"), content);
  EXPECT_EQ(fs::status(dir + "/restored").permissions() & fs::perms::all, static_cast<fs::perms>(0640));
  // A finished copy must not leave files with temporary names behind.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();

  {  // one byte of the stored file changed
    std::fstream f(dir + "/stored", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(3 * kPiece + 7));
    // The XOR flips one bit, so the byte is sure to change. It is at 3 * 65536 + 7 = 196615,
    // inside the fourth piece, and the size stays the same, so the CRC has to reveal it.
    f.put(static_cast<char>(content[3 * kPiece + 7] ^ 1));
  }
  err = restore(fe);
  EXPECT_NE(err.Text().find("corrupt"), std::string::npos) << err.Text();

  // Listed longer than it is: stored as read, its CRC that of what was read.
  tk::FileEntry cut;
  // The listed size is 327803 + 131072 = 458875 bytes, two pieces more than the source has. The
  // run also puts a whole copy in place of the damaged one.
  store(content.size() + 2 * kPiece, cut);
  EXPECT_EQ(cut.raw, content.size());
  EXPECT_EQ(cut.crc, fe.crc);
  // A stored file longer than the manifest says.
  std::ofstream(dir + "/stored", std::ios::binary | std::ios::app) << "tail";
  // The file now has 327807 bytes against 327803 in the entry. Its leading bytes still match the
  // CRC, so the size is what gives it away.
  err = restore(cut);
  EXPECT_NE(err.Text().find("corrupt"), std::string::npos) << err.Text();
}

// A large file written from one thread in aligned buffers: whatever the
// sizes of the writes, and whether the expected size is right, too small
// or too large, the file holds exactly what was written, and an older,
// longer file in its place is replaced whole.
TEST_F(Tidekeep, LargeFilesWrittenFromOneThreadHoldWhatWasWritten) {
  namespace tk = vvz::tidekeep;
  const std::string dir = Root() + "/large";
  fs::create_directories(dir);
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    uint64_t expected;  // the size the caller announces
  };
  // The sizes add up to 4206591 bytes. Neither the total nor the first writes end on a 4096-byte
  // boundary, so data has to be carried from one write to the next.
  const std::vector<size_t> odd = {7, 4093, kMiB - 11, 3 * kMiB + 5, 1, 8192};
  size_t odd_total = 0;
  for (size_t n : odd) odd_total += n;
  // The announced size is a hint that may be wrong in either direction; the bytes written decide.
  // The last case must leave an empty file where 9 MiB stood.
  const Case cases[] = {
      {"odd sizes, size known", odd, odd_total},
      {"whole buffers", {kMiB, kMiB, 2 * kMiB}, 4 * kMiB},
      {"fewer bytes than announced", {kMiB + 100}, 8 * kMiB},
      {"more bytes than announced", {3 * kMiB + 17}, kMiB},
      {"nothing written", {}, 0},
  };
  tk::Fs& local = *tk::LocalFs();
  // Lives outside the loop, so each case goes on with new bytes, yet the sequence is the same in
  // every run.
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/file";
    // 9 MiB is longer than any case writes or announces, so a tail left from the old file would be
    // noticed.
    std::ofstream(path, std::ios::binary) << std::string(9 * kMiB, 'x');  // what was there before
    std::string want;
    auto err = tk::WriteLarge(local, path, 0640, c.expected, [&](tk::Sink& out) -> core::Error {
      for (size_t n : c.writes) {
        std::string chunk(n, '\0');
        // A linear congruential step; unsigned overflow wraps by definition. The byte comes from
        // bits 16 to 23, as the lowest bits of such a sequence repeat quickly.
        for (auto& ch : chunk) ch = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
        want += chunk;
        // An error of the sink is returned at once, so that WriteLarge can pass it on to the check
        // below.
        if (auto e = out.Write(chunk)) return e;
      }
      return {};
    });
    ASSERT_FALSE(err) << err.Text();
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of
    // content.
    EXPECT_TRUE(Slurp(path) == want) << "the file has " << fs::file_size(path) << " bytes, want " << want.size();
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, static_cast<fs::perms>(0640));
  }
}

}  // namespace
}  // namespace vvz::platformtest
