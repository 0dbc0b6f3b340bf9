// Cluster-wide backups of the sample cluster (two groups on three simulated
// hosts, real daemons), one cluster for the whole program. The cases run in
// this order and leave the cluster usable for the next one:
//   - the repository on the tool's host (storage "remote"): archiving
//     switched on, backups interrupted (SIGINT) and killed (SIGKILL)
//     mid-way, then a FULL and a DELTA backup while writers commit rows on
//     both groups, what the description and the repository then hold;
//   - a FULL backup under writes with the repository on a directory every
//     host sees ("mount") and in S3 (the S3 test server, on h1): the tool
//     treats every mode alike, the storage is what differs;
//   - a group's primary host cut off during a backup (the repository on
//     the tool's host again).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "cmd/vivevezazo/cmd/tidekeep/common.h"
#include "internal/adapter/os/account.h"
#include "internal/adapter/os/manager.h"
#include "internal/adapter/s3/client.h"
#include "internal/cases/backup/info/info.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/hosts/hosts.h"
#include "internal/testsupport/hosts/sql.h"
#include "internal/testsupport/hosts/write_probe.h"
#include "internal/testsupport/s3/server.h"

namespace vvz {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::hosts;
namespace fabric = testsupport::fabric;
using entities::backup::BackupInfo;

constexpr int kToolHost = 1;
constexpr const char* kGroups[] = {"shard-1", "shard-2"};
constexpr const char* kTidekeep = "/opt/zelto/vrk-17/bin/pg_tidekeep";
constexpr const char* kSshKey = "/var/lib/postgresql/.ssh/id_ed25519";
constexpr int kS3Port = 9000;

// One repository and how the test reads what the tool wrote into it.
struct Repository {
  std::string storage;  // --storage-type
  std::string path;     // -B, as the tool and the utility see it
  std::string dumps;    // -E
  std::vector<std::string> extra = {};   // further options of every tidekeep command
  std::vector<std::string> backup = {};  // and of the backups
  // Where a path of the repository lies for the test process ("" for S3).
  std::function<std::string(const std::string&)> local = {};
  adapter::s3::ObjectStore* s3 = nullptr;
};

class BackupOnTheSample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setup_error_ = UpSampleCluster(3, hosts_);
    if (!setup_error_.empty()) return;
    log_ = logger::silent::New();
    sql_[0] = std::make_unique<Sql>(*hosts_, 5432, "change-me-su", "change-me-repl", log_);
    sql_[1] = std::make_unique<Sql>(*hosts_, 5433, "change-me-su", "change-me-repl", log_);
    for (int g = 1; g <= 2; ++g) {
      if (auto err = sql_[g - 1]->Exec(g, "CREATE TABLE IF NOT EXISTS probe (n bigint PRIMARY KEY, node int NOT NULL)")) {
        setup_error_ = err.Text();
        return;
      }
    }
    setup_error_ = MakeShared();
  }
  static void TearDownTestSuite() {
    s3_objects_.reset();
    s3_server_.reset();
    hosts_.reset();
    if (!shared_.empty()) std::filesystem::remove_all(shared_);
  }
  void SetUp() override { ASSERT_TRUE(hosts_ && setup_error_.empty()) << setup_error_; }

  static std::string MakeShared() { return MakeDirectoryEveryHostSees("backup", shared_); }

  // The primaries: shard-1 on h1:5432, shard-2 on h2:5433.
  static std::string OnGroup(int group, const std::string& sql) {
    return hosts_->Psql(group, SampleConn(group, group == 1 ? 5432 : 5433), sql);
  }

  static fabric::RunOptions AsPostgres() {
    return {.account = fabric::Account::Postgres,
            .env = {"VRK_STORE_ENDPOINTS=" + hosts_->fabric().EtcdEndpoints(), "VRK_CLUSTER_NAME=local",
                    std::string("VRK_TOKEN_KEYS=") + kTokenKey}};
  }
  static fabric::RunResult OnTool(const std::vector<std::string>& argv, core::Duration limit = 10min) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), limit);
    auto r = hosts_->fabric().Run(ctx, kToolHost, argv, AsPostgres());
    cancel();
    if (!r) return {.exit_code = -1, .out = "", .err = r.error().Text()};
    return *r;
  }

  // The catalog with one instance a group, made by the utility on the
  // tool's host as postgres.
  static std::string MakeCatalog(const Repository& repo) {
    if (!catalogs_.insert(repo.storage + ":" + repo.path).second) return "";
    std::vector<std::string> s3;
    if (repo.storage == "S3") s3 = {"--s3", "minio", "--s3-config-file", S3ConfigPath()};
    auto init = std::vector<std::string>{kTidekeep, "init", "-B", repo.path};
    init.insert(init.end(), s3.begin(), s3.end());
    if (auto r = OnTool(init); r.exit_code != 0) return r.out + r.err;
    for (int g = 1; g <= 2; ++g) {
      auto dir = OnGroup(g, "select setting from pg_settings where name = 'data_directory'");
      std::vector<std::string> argv{kTidekeep, "add-instance", "-B", repo.path, "--instance", kGroups[g - 1], "-D", dir};
      if (repo.storage == "remote") {
        argv.insert(argv.end(), {"--remote-host", fabric::Address(g), "--remote-port", "22", "--remote-path",
                                 "/opt/zelto/vrk-17/bin", "--remote-user", "postgres"});
      }
      argv.insert(argv.end(), s3.begin(), s3.end());
      if (auto r = OnTool(argv); r.exit_code != 0) return fmt::format("{}: {}{}", fmt::join(argv, " "), r.out, r.err);
    }
    return "";
  }

  static std::vector<std::string> TidekeepArgs(const Repository& repo, std::vector<std::string> args) {
    std::vector<std::string> argv{VIVEVEZAZO_PATH, "tidekeep"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-B", repo.path, "--storage-type", repo.storage});
    argv.insert(argv.end(), repo.extra.begin(), repo.extra.end());
    return argv;
  }
  static std::vector<std::string> BackupArgv(const Repository& repo, const std::string& mode) {
    auto argv = TidekeepArgs(repo, {"backup", "-E", repo.dumps, "-b", mode, "-j", "4", "--ssh-key", kSshKey,
                                    "--retry-timeout", "1s", "-y"});
    argv.insert(argv.end(), repo.backup.begin(), repo.backup.end());
    return argv;
  }
  static fabric::RunResult Backup(const Repository& repo, const std::string& mode) {
    return OnTool(BackupArgv(repo, mode));
  }
  static void AddArchiveCommand(const Repository& repo) {
    auto add = OnTool(TidekeepArgs(repo, {"archive-command", "add", "-y"}));
    ASSERT_EQ(add.exit_code, 0) << Tail(add.out) << Tail(add.err);
    for (int g = 1; g <= 2; ++g) {
      auto live = OnGroup(g, "show archive_command");
      EXPECT_NE(live.find("archive-push -B " + repo.path + " "), std::string::npos) << live;
    }
  }

  static std::optional<BackupInfo> Description(const Repository& repo) {
    auto fs = adapter::os::NewManager();
    auto info = cases::backup::info::Read(core::Context::Background(), *fs, repo.s3,
                                          repo.s3 ? repo.path : repo.local(repo.path));
    EXPECT_TRUE(info) << info.error().Text();
    if (!info || !*info) return std::nullopt;
    return **info;
  }
  // A file, or a directory with something in it.
  static bool Holds(const Repository& repo, const std::string& path) {
    if (!repo.s3) return std::filesystem::exists(repo.local(path));
    auto objects = repo.s3->GetObjectsMetadata(core::Context::Background(), path);
    return objects && !objects->empty();
  }
  static std::set<std::string> Ids(const BackupInfo& info, const std::string& group) {
    std::set<std::string> ids;
    if (auto it = info.ServerInfo.find(group); it != info.ServerInfo.end())
      for (const auto& [id, i] : it->second.BackupIDs) ids.insert(id);
    return ids;
  }

  // Backups of the modes in turn while one writer on each group's primary
  // commits rows; every id of the description is in every group with its
  // store and schema dumps, and no acknowledged row is lost.
  static void BackupsUnderWrites(const Repository& repo, const std::vector<std::string>& modes) {
    const auto before = Description(repo);
    const size_t known = before ? Ids(*before, "shard-1").size() : 0;
    for (int g = 1; g <= 2; ++g) ASSERT_FALSE(sql_[g - 1]->Exec(g, "TRUNCATE probe"));
    WriteProbe probe({{1, sql_[0]->ConnString(1)}, {2, sql_[1]->ConnString(2)}}, log_);
    std::string why;
    for (int g = 1; g <= 2; ++g) ASSERT_TRUE(probe.Reaches(g, 20, 60s, why)) << "group " << g << ": " << why;
    for (const auto& mode : modes) {
      SCOPED_TRACE(mode);
      const auto start = WriteProbe::Clock::now();
      auto r = Backup(repo, mode);
      const auto end = WriteProbe::Clock::now();
      ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
      // The writers went on committing in both halves of the backup.
      const auto mid = start + (end - start) / 2;
      for (int g = 1; g <= 2; ++g) {
        size_t first = 0, second = 0;
        for (const auto& a : probe.Acks()) {
          if (a.node != g) continue;
          if (a.answered >= start && a.answered < mid) ++first;
          if (a.answered >= mid && a.answered <= end) ++second;
        }
        EXPECT_GT(first, 0u) << "group " << g << " took no writes in the first half of the backup";
        EXPECT_GT(second, 0u) << "group " << g << " took no writes in the second half of the backup";
      }
    }
    probe.Stop();
    for (int g = 1; g <= 2; ++g) {
      EXPECT_EQ(OnGroup(g, fmt::format("select count(*) from probe where node = {}", g)),
                std::to_string(probe.AckCount(g)))
          << "acknowledged rows of group " << g;
    }

    auto info = Description(repo);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->ServerInfo.size(), 2u);
    auto ids = Ids(*info, "shard-1");
    ASSERT_EQ(ids.size(), known + modes.size());
    EXPECT_EQ(Ids(*info, "shard-2"), ids);
    std::set<std::string> fresh;
    for (const auto& id : ids)
      if (!before || !Ids(*before, "shard-1").contains(id)) fresh.insert(id);
    ASSERT_EQ(fresh.size(), modes.size());
    std::set<std::string> taken;
    for (const auto& id : fresh) {
      for (const char* name : kGroups) {
        SCOPED_TRACE(fmt::format("{} {}", name, id));
        const auto& b = info->ServerInfo.at(name).BackupIDs.at(id);
        taken.insert(b.BackupMode);
        EXPECT_FALSE(b.SyncPointLSN.empty());
        EXPECT_NE(b.SyncPointCSN, 0);
        EXPECT_GT(b.SyncPointTL, 0);
        EXPECT_EQ(b.SyncPointCSN, info->ServerInfo.at("shard-1").BackupIDs.at(id).SyncPointCSN);
        EXPECT_TRUE(Holds(repo, fmt::format("{}/schema_dumps/{}/{}.sql", repo.path, name, id)));
        EXPECT_TRUE(Holds(repo, fmt::format("{}/backups/{}/{}", repo.path, name, id)));
      }
      ASSERT_TRUE(info->EtcdDumpIds.contains(id));
      EXPECT_EQ(info->EtcdDumpIds.at(id).EtcdDumpFile, fmt::format("{}/{}/etcd_dump", repo.dumps, id));
      EXPECT_TRUE(Holds(repo, info->EtcdDumpIds.at(id).EtcdDumpFile));
    }
    EXPECT_EQ(taken, std::set<std::string>(modes.begin(), modes.end()));
    EXPECT_TRUE(Holds(repo, repo.path + "/backup_info.backup"));
  }

  // The backups of the group in a repository on a file system.
  static std::set<std::string> BackupDirs(const Repository& repo, const std::string& group) {
    std::set<std::string> dirs;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(repo.local(repo.path + "/backups/" + group), ec))
      if (e.is_directory()) dirs.insert(e.path().filename().string());
    return dirs;
  }
  // Waits until the tool has begun writing a backup of the group that is
  // not among those it had; its id, "" when the tool ended first.
  static std::string NewBackupOf(const Repository& repo, const std::set<std::string>& had, const std::string& group,
                                 fabric::Process& tool) {
    std::string id;
    Eventually(
        [&] {
          for (const auto& d : BackupDirs(repo, group))
            if (!had.contains(d)) id = d;
          return !id.empty() || !tool.Running();
        },
        240s);
    return id;
  }

  static std::string S3ConfigPath() { return shared_ + "/s3.config"; }

  static inline std::unique_ptr<Hosts> hosts_;
  static inline std::string setup_error_;
  static inline logger::LoggerPtr log_;
  static inline std::unique_ptr<Sql> sql_[2];
  static inline std::string shared_;
  static inline std::unique_ptr<fabric::Process> s3_server_;
  static inline std::set<std::string> catalogs_;
  static inline std::shared_ptr<adapter::s3::ObjectStore> s3_objects_;
};

Repository OnToolHost(Hosts& hosts) {
  return {.storage = "remote",
          .path = "/var/lib/postgresql/backup",
          .dumps = "/var/lib/postgresql/etcd-dumps",
          .local = [&hosts](const std::string& p) { return hosts.fabric().HostPath(kToolHost, p); }};
}

// Backups interrupted (SIGINT) and killed (SIGKILL) mid-way are never
// described; then FULL and DELTA succeed in the same repository.
TEST_F(BackupOnTheSample, RemoteStoppedBackupsThenFullAndDeltaUnderWrites) {
  auto repo = OnToolHost(*hosts_);
  ASSERT_EQ(MakeCatalog(repo), "");
  ASSERT_NO_FATAL_FAILURE(AddArchiveCommand(repo));
  const auto before = Description(repo);
  const size_t known = before ? Ids(*before, "shard-1").size() : 0;
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"interrupted", SIGINT}, {"killed", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kill reaches the tool and the utility it runs, as when the job is
    // killed from its terminal or by its service manager.
    auto options = AsPostgres();
    options.signal_group = c.signal == SIGKILL;
    const auto had = BackupDirs(repo, "shard-1");
    auto tool = hosts_->fabric().Start(kToolHost, BackupArgv(repo, "FULL"), options);
    ASSERT_TRUE(tool) << tool.error().Text();
    auto id = NewBackupOf(repo, had, "shard-1", **tool);
    ASSERT_FALSE(id.empty()) << (*tool)->Output();
    ASSERT_FALSE((*tool)->Signal(c.signal));
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 3min);
    auto code = (*tool)->Wait(ctx);
    cancel();
    ASSERT_TRUE(code) << (*tool)->Output();
    EXPECT_NE(*code, 0) << (*tool)->Output();
    auto after = Description(repo);
    ASSERT_TRUE(after);
    for (const char* group : kGroups) {
      EXPECT_EQ(Ids(*after, group).size(), known) << group << ": a stopped backup is described";
      EXPECT_FALSE(Ids(*after, group).contains(id)) << group;
    }
    EXPECT_FALSE(after->EtcdDumpIds.contains(id));
    if (c.signal == SIGINT) {
      // The undo removed what the run wrote.
      for (const char* group : kGroups) {
        EXPECT_FALSE(Holds(repo, fmt::format("{}/backups/{}/{}", repo.path, group, id))) << (*tool)->Output();
        EXPECT_FALSE(Holds(repo, fmt::format("{}/schema_dumps/{}/{}.sql", repo.path, group, id)));
      }
      EXPECT_FALSE(Holds(repo, fmt::format("{}/{}", repo.dumps, id))) << Tail((*tool)->Output());
    }
  }
  BackupsUnderWrites(repo, {"FULL", "DELTA"});
}

TEST_F(BackupOnTheSample, MountFullUnderWrites) {
  Repository repo{.storage = "mount",
                  .path = shared_ + "/mount/backup",
                  .dumps = shared_ + "/mount/etcd-dumps",
                  .local = [](const std::string& p) { return p; }};
  ASSERT_EQ(OnTool({"mkdir", "-p", shared_ + "/mount"}).exit_code, 0);
  ASSERT_EQ(MakeCatalog(repo), "");
  ASSERT_NO_FATAL_FAILURE(AddArchiveCommand(repo));
  BackupsUnderWrites(repo, {"FULL"});
}

TEST_F(BackupOnTheSample, S3FullUnderWrites) {
  // The S3 test server on h1, where every host reaches it.
  auto& f = hosts_->fabric();
  const std::string dir = shared_ + "/s3";
  const std::string access = "vvz-backup", secret = "backup-secret-of-the-test";
  ASSERT_EQ(OnTool({"mkdir", "-p", "-m", "0700", dir + "/data"}).exit_code, 0);
  ASSERT_FALSE(f.WriteFile(kToolHost, "/tmp/s3-credentials", access + ":" + secret + "\n", fabric::Account::Postgres, 0600));
  auto server = f.Start(kToolHost,
                        {"node", "--openssl-legacy-provider", testsupport::s3::InstallDir() + "/launch.js", "--directory",
                         dir + "/data", "--address", fabric::Address(kToolHost), "--port", std::to_string(kS3Port),
                         "--bucket", "vvz-backup", "--credentials", "/tmp/s3-credentials"},
                        {.account = fabric::Account::Postgres});
  ASSERT_TRUE(server) << server.error().Text();
  s3_server_ = std::move(*server);
  ASSERT_TRUE(Eventually([&] { return s3_server_->Output().find("listening ") != std::string::npos; }, 60s))
      << s3_server_->Output();
  entities::backup::S3Config config{.Host = fabric::Address(kToolHost),
                                    .Port = std::to_string(kS3Port),
                                    .AccessKey = access,
                                    .SecretKey = secret,
                                    .Bucket = "vvz-backup",
                                    .Region = "us-east-1",
                                    .HTTPS = "off"};
  auto text = config.FormConfigContent();
  ASSERT_TRUE(text) << text.error().Text();
  {
    auto pg = adapter::os::LookupAccount("postgres");
    ASSERT_TRUE(pg);
    std::ofstream(S3ConfigPath()) << *text;
    ASSERT_EQ(chown(S3ConfigPath().c_str(), pg->Uid, pg->Gid), 0);
    ASSERT_EQ(chmod(S3ConfigPath().c_str(), 0600), 0);
  }
  // The test's own client reaches the server through a loopback relay.
  auto port = f.Forward(fabric::Address(kToolHost), kS3Port);
  ASSERT_TRUE(port) << port.error().Text();
  auto local = config;
  local.Host = "127.0.0.1";
  local.Port = std::to_string(*port);
  auto client = adapter::s3::Client::New(log_, local);
  ASSERT_TRUE(client) << client.error().Text();
  // Named as the tool and the utility name the repository's objects.
  s3_objects_ = cmd::vivevezazo::cmd::tidekeep::RepositoryObjects(*client);
  Repository repo{.storage = "S3",
                  .path = "/backup",
                  .dumps = "/etcd-dumps",
                  .extra = {"--s3-config-path", S3ConfigPath()},
                  .backup = {"--log-directory", "/tmp/tidekeep-log"},
                  .s3 = s3_objects_.get()};
  ASSERT_EQ(MakeCatalog(repo), "");
  ASSERT_NO_FATAL_FAILURE(AddArchiveCommand(repo));
  BackupsUnderWrites(repo, {"FULL"});
}

TEST_F(BackupOnTheSample, GroupHostCutOffFailsTheBackupNamingTheGroup) {
  auto repo = OnToolHost(*hosts_);
  ASSERT_EQ(MakeCatalog(repo), "");
  const auto had = BackupDirs(repo, "shard-2");
  auto tool = hosts_->fabric().Start(kToolHost, BackupArgv(repo, "FULL"), AsPostgres());
  ASSERT_TRUE(tool) << tool.error().Text();
  // shard-2's primary, h2, once its backup is being written.
  auto id = NewBackupOf(repo, had, "shard-2", **tool);
  ASSERT_FALSE(id.empty()) << Tail((*tool)->Output());
  ASSERT_FALSE(hosts_->fabric().Partition(2));
  const auto cut = std::chrono::steady_clock::now();
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5min);
  auto code = (*tool)->Wait(ctx);
  cancel();
  std::printf("the backup ended %.1f s after h2 was cut off\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count());
  EXPECT_FALSE(hosts_->fabric().Heal(2));
  ASSERT_TRUE(code) << "the backup did not end with h2 cut off: " << Tail((*tool)->Output());
  EXPECT_NE(*code, 0);
  const auto out = (*tool)->Output();
  EXPECT_NE(out.find("failed to create backup"), std::string::npos) << Tail(out);
  EXPECT_NE(out.find("\"shard\": \"shard-2\""), std::string::npos) << Tail(out);
  // No description yet (the case run alone) names nothing either.
  const auto after = Description(repo);
  for (const char* group : kGroups) {
    if (after) {
      EXPECT_FALSE(Ids(*after, group).contains(id)) << group;
    }
    EXPECT_FALSE(Holds(repo, fmt::format("{}/backups/{}/{}", repo.path, group, id))) << group;
  }
  EXPECT_FALSE(Holds(repo, fmt::format("{}/{}", repo.dumps, id)));
}

}  // namespace
}  // namespace vvz
