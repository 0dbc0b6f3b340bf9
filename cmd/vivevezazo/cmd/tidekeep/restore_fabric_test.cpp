// Restores of the sample cluster (two groups on three simulated hosts, real
// daemons and keepers) from a backup of the backup utility, one cluster for
// the whole program, the repository on a directory every host sees
// (storage "mount"). The cases run in this order on it, each leaving the
// cluster usable for the next:
//   - a FULL backup;
//   - refused restores (unknown backup id, a time before the first backup,
//     a mapping of a missing directory, a damaged copy found by the
//     validation before the restore) that change nothing;
//   - transactions that each write one row on each group, a syncpoint, a
//     recorded time T and more writes; the restore to T: every transaction
//     on both groups or on neither, everything acknowledged before the
//     syncpoint there, nothing sent after it;
//   - the metadata-only and the schema-only restores.
// After each restore the cluster reports green and takes writes.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/adapter/os/account.h"
#include "internal/adapter/os/manager.h"
#include "internal/cases/backup/info/info.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/conn.h"
#include "internal/testsupport/hosts/hosts.h"
#include "internal/testsupport/hosts/sql.h"
#include "internal/testsupport/hosts/store.h"

namespace vvz {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::hosts;
namespace fabric = testsupport::fabric;
using SystemClock = std::chrono::system_clock;

constexpr int kToolHost = 1;
constexpr const char* kCluster = "local";
constexpr const char* kTidekeep = "/opt/zelto/vrk-17/bin/pg_tidekeep";
constexpr const char* kSshKey = "/var/lib/postgresql/.ssh/id_ed25519";
constexpr const char* kGroups[] = {"shard-1", "shard-2"};
// Rows of the table that every case starts from.
constexpr int kSeedRows = 40;

// One cross-group transaction of the writer. The hosts share this
// machine's clock, so its times compare with the servers' own.
struct Txn {
  long id;
  SystemClock::time_point sent, acked;
  bool ok;
};

std::string UTCText(SystemClock::time_point t) {
  std::time_t s = SystemClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class RestoreOnTheSample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setup_error_ = UpSampleCluster(3, hosts_);
    if (!setup_error_.empty()) return;
    log_ = logger::silent::New();
    sql_ = std::make_unique<testsupport::hosts::Sql>(*hosts_, 5432, "change-me-su", "change-me-repl", log_);
    setup_error_ = MakeShared();
    if (setup_error_.empty()) setup_error_ = MakeCatalog();
  }
  static void TearDownTestSuite() {
    sql_.reset();
    hosts_.reset();
    if (!shared_.empty()) std::filesystem::remove_all(shared_);
  }
  void SetUp() override {
    started_ = std::chrono::steady_clock::now();
    ASSERT_TRUE(hosts_ && setup_error_.empty()) << setup_error_;
  }
  void TearDown() override {
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::cout << fmt::format("[ case time ] {}: {:.1f} s\n",
                             ::testing::UnitTest::GetInstance()->current_test_info()->name(), took);
  }

  static std::string MakeShared() { return MakeDirectoryEveryHostSees("restore", shared_); }
  static std::string Repo() { return shared_ + "/backup"; }
  static std::string Dumps() { return shared_ + "/etcd-dumps"; }

  static fabric::RunResult OnTool(const std::vector<std::string>& argv, core::Duration limit = 10min) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), limit);
    auto r = hosts_->fabric().Run(
        ctx, kToolHost, argv,
        {.account = fabric::Account::Postgres,
         .env = {"VRK_STORE_ENDPOINTS=" + hosts_->fabric().EtcdEndpoints(), std::string("VRK_CLUSTER_NAME=") + kCluster,
                 std::string("VRK_TOKEN_KEYS=") + kTokenKey}});
    cancel();
    if (!r) return {.exit_code = -1, .out = "", .err = r.error().Text()};
    return *r;
  }
  static fabric::RunResult Tidekeep(std::vector<std::string> args, core::Duration limit = 10min) {
    std::vector<std::string> argv = {VIVEVEZAZO_PATH, "tidekeep"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-B", Repo(), "--storage-type", "mount"});
    return OnTool(argv, limit);
  }
  static fabric::RunResult Restore(std::vector<std::string> extra) {
    std::vector<std::string> args = {"restore", "--ssh-key", kSshKey, "-y"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tidekeep(args, 15min);
  }

  // The primaries: shard-1 on h1:5432, shard-2 on h2:5433.
  static std::string OnGroup(int group, const std::string& sql) {
    return hosts_->Psql(group, SampleConn(group, group == 1 ? 5432 : 5433), sql);
  }
  // A statement through group 1's primary, where the cluster's sessions
  // come in.
  static std::string OnEntry(const std::string& sql) { return OnGroup(1, sql); }

  // The catalog with one instance a group, made by the utility as postgres.
  static std::string MakeCatalog() {
    if (auto r = OnTool({kTidekeep, "init", "-B", Repo()}); r.exit_code != 0) return r.out + r.err;
    for (int g = 1; g <= 2; ++g) {
      auto dir = OnGroup(g, "select setting from pg_settings where name = 'data_directory'");
      std::vector<std::string> argv{kTidekeep, "add-instance", "-B", Repo(), "--instance", kGroups[g - 1], "-D", dir};
      if (auto r = OnTool(argv); r.exit_code != 0) return fmt::format("{}: {}{}", fmt::join(argv, " "), r.out, r.err);
    }
    return "";
  }

  static std::optional<entities::backup::BackupInfo> Description() {
    auto fs = adapter::os::NewManager();
    auto info = cases::backup::info::Read(core::Context::Background(), *fs, nullptr, Repo());
    EXPECT_TRUE(info) << info.error().Text();
    if (!info || !*info) return std::nullopt;
    return **info;
  }

  // The store's documents of the cluster and the table's rows: what a
  // refused restore must leave as they were.
  static std::string Snapshot() {
    auto store = ConnectStore(hosts_->fabric(), kCluster, log_);
    if (!store) return store.error().Text();
    std::string out;
    for (const auto& key :
         {(*store)->ClusterDataStorePath(), (*store)->TureenDataStorePath(), (*store)->RepGroupsDataStorePath()}) {
      auto pair = (*store)->GetKeyFromStore(core::Context::Background(), key);
      out += key + "=" + (pair && *pair ? (*pair)->Value : "<absent>") + "\n";
    }
    return out + "rows=" + OnEntry("select count(*) || ' ' || coalesce(sum(k), 0) from xg");
  }

  // Writes transactions one after another until stopped, each one row on
  // each group under its id; one session to group 1's primary.
  class Writer {
   public:
    Writer(std::string connstr, long first) : connstr_(std::move(connstr)), next_(first) {
      thread_ = std::thread([this] { Run(); });
    }
    ~Writer() { Stop(); }
    void Stop() {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    std::vector<Txn> Done() const {
      std::lock_guard lock(mu_);
      return done_;
    }
    size_t Acked() const {
      std::lock_guard lock(mu_);
      return std::count_if(done_.begin(), done_.end(), [](const Txn& t) { return t.ok; });
    }

   private:
    void Run() {
      const auto bg = core::Context::Background();
      std::shared_ptr<pg::connect::Conn> c;
      while (!stop_) {
        if (!c) {
          auto [ctx, cancel] = core::WithTimeout(bg, core::Second * 5);
          auto conn = pg::connect::New(ctx, connstr_, log_);
          cancel();
          if (!conn) {
            std::this_thread::sleep_for(100ms);
            continue;
          }
          c = *conn;
        }
        const long id = next_;
        if (static_cast<size_t>(id) >= keys_[0].size() || static_cast<size_t>(id) >= keys_[1].size()) break;
        ++next_;
        Txn t{id, SystemClock::now(), {}, false};
        auto err = c->Exec(bg, fmt::format("insert into xg values ({}, {}, 1), ({}, {}, 2)", keys_[0][id], id,
                                           keys_[1][id], id));
        t.acked = SystemClock::now();
        t.ok = !err;
        {
          std::lock_guard lock(mu_);
          done_.push_back(t);
        }
        if (err) {
          (void)c->Close(bg);
          c.reset();
        }
        std::this_thread::sleep_for(20ms);
      }
      if (c) (void)c->Close(bg);
    }
    const std::string connstr_;
    std::atomic<bool> stop_ = false;
    long next_;
    mutable std::mutex mu_;
    std::vector<Txn> done_;
    std::thread thread_;
  };

  static std::map<long, int> RowsByTxn() {
    std::map<long, int> rows;
    std::istringstream in(OnEntry("select txn || ' ' || count(*) from xg where txn > 0 group by txn"));
    for (std::string line; std::getline(in, line);) {
      long id = 0;
      int n = 0;
      if (std::sscanf(line.c_str(), "%ld %d", &id, &n) == 2) rows[id] = n;
    }
    return rows;
  }

  // Closes the current WAL segment of each group and waits until it is
  // archived.
  static void ArchiveCurrentSegments() {
    for (int g = 1; g <= 2; ++g) {
      const std::string segment = OnGroup(g, "select pg_walfile_name(pg_switch_wal())");
      std::string why;
      ASSERT_TRUE(Eventually(
          [&](std::string& w) {
            w = OnGroup(g, "select coalesce(last_archived_wal, '') from pg_stat_archiver");
            return !w.empty() && w.substr(0, 24) >= segment;
          },
          120s, why))
          << "group " << g << " segment " << segment << " archived: " << why;
    }
  }

  static void ExpectTakesWrites(long key) {
    EXPECT_EQ(OnEntry(fmt::format("insert into xg values ({}, -1, 0)", key)), "INSERT 0 1");
    EXPECT_EQ(OnEntry(fmt::format("delete from xg where k = {}", key)), "DELETE 1");
  }

  static inline std::unique_ptr<Hosts> hosts_;
  static inline std::string setup_error_;
  static inline logger::LoggerPtr log_;
  static inline std::unique_ptr<testsupport::hosts::Sql> sql_;
  static inline std::string shared_;
  static inline std::string backup_id_;
  // Free keys whose rows land on group 1 and on group 2: transaction n
  // takes the n-th of each list.
  static inline std::vector<long> keys_[2];
  std::chrono::steady_clock::time_point started_;
};

TEST_F(RestoreOnTheSample, FullBackup) {
  // A table over both groups, seed rows, and free keys of each group.
  ASSERT_EQ(OnEntry("create table xg(k bigint primary key, txn bigint, side int) with (distributed_by = 'k', num_parts = 2)"),
            "CREATE TABLE");
  ASSERT_EQ(OnEntry(fmt::format("insert into xg select g, 0, 0 from generate_series(1, {}) g", kSeedRows)),
            fmt::format("INSERT 0 {}", kSeedRows));
  for (int g = 1; g <= 2; ++g) {
    const std::string keys = OnEntry(fmt::format(
        "select k from generate_series(1000::bigint, 4000) k where exists (select 1 from korvane.parts p where p.rel = "
        "'xg'::regclass and p.rgid = {} and satisfies_hash_partition('xg'::regclass, 2, p.pnum, k)) order by k",
        g));
    std::istringstream in(keys);
    for (std::string line; std::getline(in, line);) {
      char* end = nullptr;
      const long k = std::strtol(line.c_str(), &end, 10);
      ASSERT_TRUE(end && *end == '\0' && !line.empty()) << Tail(keys, 2000);
      keys_[g - 1].push_back(k);
    }
    ASSERT_GT(keys_[g - 1].size(), 500u) << "group " << g;
  }

  auto add = Tidekeep({"archive-command", "add", "-y"});
  ASSERT_EQ(add.exit_code, 0) << Tail(add.out) << Tail(add.err);
  auto full = Tidekeep({"backup", "-E", Dumps(), "-b", "FULL", "-j", "4", "--ssh-key", kSshKey, "--retry-timeout",
                        "1s", "-y"});
  ASSERT_EQ(full.exit_code, 0) << Tail(full.out) << Tail(full.err);
  auto info = Description();
  ASSERT_TRUE(info);
  for (const char* group : kGroups) ASSERT_EQ(info->ServerInfo.at(group).BackupIDs.size(), 1u) << group;
  backup_id_ = info->ServerInfo.at("shard-1").BackupIDs.begin()->first;
  ASSERT_TRUE(info->ServerInfo.at("shard-2").BackupIDs.contains(backup_id_));
}

TEST_F(RestoreOnTheSample, BadInputIsRefusedAndChangesNothing) {
  ASSERT_FALSE(backup_id_.empty());
  const std::string before = Snapshot();
  // A file of shard-2's copy moved away for the validation to find.
  const std::string file = fmt::format("{}/backups/shard-2/{}/database/PG_VERSION", Repo(), backup_id_);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
    bool damaged = false;
  } cases[] = {
      {"unknown backup id", {"-i", "ZZZZZZ"}, "ZZZZZZ"},
      {"a time before the first backup", {"-i", backup_id_, "--recovery-target-time", "2001-01-01 00:00:00"},
       "no syncpoints found"},
      {"a mapping of a missing directory", {"-i", backup_id_, "-e", "/nonexistent/ext1=/var/tmp/ext1"},
       "old dir does not exist"},
      {"a damaged copy of a group", {"-i", backup_id_, "--data-validate"}, "backup validation shard=shard-2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.damaged) std::filesystem::rename(file, file + ".moved");
    auto r = Restore(c.args);
    if (c.damaged) std::filesystem::rename(file + ".moved", file);
    EXPECT_NE(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << Tail(r.out) << Tail(r.err);
    EXPECT_EQ(Snapshot(), before);
  }
  ExpectGreen(hosts_->GreenStatus());
}

TEST_F(RestoreOnTheSample, PointInTimeKeepsCrossGroupTransactionsWhole) {
  ASSERT_FALSE(backup_id_.empty());
  Writer writer(sql_->ConnString(1), 1);
  ASSERT_TRUE(Eventually([&] { return writer.Acked() >= 10; }, 120s));
  const auto syncStart = SystemClock::now();
  ASSERT_NE(OnGroup(1, "call korvane.create_syncpoint(null, null)").find("("), std::string::npos) << "the syncpoint";
  const auto syncEnd = SystemClock::now();
  const size_t at = writer.Acked();
  ASSERT_TRUE(Eventually([&] { return writer.Acked() >= at + 5; }, 120s));
  // T a whole second after the syncpoint, and more writes after T.
  std::this_thread::sleep_for(1100ms);
  const auto targetTime = SystemClock::now();
  const std::string target = UTCText(targetTime);
  std::this_thread::sleep_for(1100ms);
  const size_t later = writer.Acked();
  ASSERT_TRUE(Eventually([&] { return writer.Acked() >= later + 10; }, 120s));
  writer.Stop();
  ASSERT_NO_FATAL_FAILURE(ArchiveCurrentSegments());

  auto r = Restore({"-i", backup_id_, "--recovery-target-time", target});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  EXPECT_NE((r.out + r.err).find("recovery completed successfully"), std::string::npos) << Tail(r.out + r.err);
  ExpectGreen(hosts_->GreenStatus(300s));

  // One writer, one transaction after another: what is there is the first
  // ones, each whole.
  const auto rows = RowsByTxn();
  long firstMissing = 0;
  size_t before = 0, present = 0;
  for (const auto& t : writer.Done()) {
    SCOPED_TRACE(fmt::format("transaction {}", t.id));
    const int n = rows.contains(t.id) ? rows.at(t.id) : 0;
    EXPECT_TRUE(n == 0 || n == 2) << n << " of its 2 rows";
    if (n > 0) ++present;
    if (n > 0 && firstMissing) {
      ADD_FAILURE() << "there, while transaction " << firstMissing << " is not";
    }
    if (n == 0 && !firstMissing) firstMissing = t.id;
    if (t.ok && t.acked < syncStart) {
      ++before;
      EXPECT_EQ(n, 2) << "acknowledged before the syncpoint";
    }
    if (t.sent > syncEnd) {
      EXPECT_EQ(n, 0) << "sent after the syncpoint";
    }
  }
  EXPECT_GE(before, 10u);
  EXPECT_GE(present, before);
  if (HasFailure()) {
    for (int g = 1; g <= 2; ++g) {
      std::cout << fmt::format("group {}: prepared {}; rows {}\n", g, OnGroup(g, "select gid from pg_prepared_xacts"),
                               OnGroup(g, "select string_agg(txn::text, ',' order by txn) from xg where txn > 0"));
    }
    std::cout << "restore: " << Tail(r.out + r.err, 20000) << "\n";
  }
  EXPECT_EQ(OnEntry("select count(*) from xg where txn = 0"), std::to_string(kSeedRows));
  ExpectTakesWrites(999999);
}

TEST_F(RestoreOnTheSample, MetadataOnly) {
  ASSERT_FALSE(backup_id_.empty());
  auto r = Restore({"-i", backup_id_, "--metadata-only"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  EXPECT_NE((r.out + r.err).find("metadata recovery completed successfully"), std::string::npos)
      << Tail(r.out + r.err);
  ExpectGreen(hosts_->GreenStatus(300s));
  ExpectTakesWrites(999998);
}

TEST_F(RestoreOnTheSample, SchemaOnly) {
  ASSERT_FALSE(backup_id_.empty());
  ASSERT_EQ(OnEntry("create table after_backup(id int primary key) with (distributed_by = 'id', num_parts = 2)"),
            "CREATE TABLE");
  auto r = Restore({"-i", backup_id_, "--schema-only"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  EXPECT_NE((r.out + r.err).find("schema recovery completed successfully"), std::string::npos) << Tail(r.out + r.err);
  for (int g = 1; g <= 2; ++g) {
    SCOPED_TRACE(fmt::format("group {}", g));
    EXPECT_EQ(OnGroup(g, "select count(*) from pg_class where relname = 'after_backup'"), "0");
    EXPECT_EQ(OnGroup(g, "select count(*) from pg_class where relname = 'xg'"), "1");
  }
  ExpectGreen(hosts_->GreenStatus(300s));
  ExpectTakesWrites(1);
}

}  // namespace
}  // namespace vvz
