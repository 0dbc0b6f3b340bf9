// The repository's upkeep as an operator runs it: "tidekeep validate",
// "merge", "delete" (by id and by retention) and "init" of the tool against
// a running test cluster (real store, real servers) and catalogs that
// pg_tidekeep made of its groups, one FULL and one DELTA backup each. The
// cases run one after another on one cluster and one repository.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/adapter/os/account.h"
#include "internal/adapter/os/manager.h"
#include "internal/adapter/tidekeep/testcatalog/testcatalog.h"
#include "internal/cases/backup/info/info.h"
#include "internal/executables/executables.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/adapter/etcd/connect.h"
#include "internal/adapter/s3/client.h"
#include "internal/cases/backup/remote/ssh.h"
#include "internal/cases/backup/tidekeep/checkdb/checkdb.h"
#include "internal/cases/backup/tidekeep/init/init.h"
#include "internal/cases/backup/tidekeep/validate/validate.h"
#include "internal/cluster/store.h"
#include "internal/exec/stream.h"
#include "internal/testsupport/cluster/cluster.h"
#include "internal/testsupport/s3/server.h"
#include "internal/testsupport/sshd/sshd.h"

namespace vvz {
namespace {

namespace fs = std::filesystem;
std::string Utility(std::vector<std::string> args, const std::vector<std::string>& envs = {}) {
  return adapter::tidekeep::testcatalog::Run(std::move(args), envs);
}
using entities::backup::BackupInfo;

const std::string kTool = VIVEVEZAZO_PATH;

std::string Base36(long v) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36]);
    v /= 36;
  } while (v > 0);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RepositoryCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(2).WithName("repocmd"));
    if (!c) {
      start_error_ = c.error().Text();
      return;
    }
    cluster_ = std::move(*c);
    dir_ = fs::temp_directory_path() / ("tidekeep-repo-cmd-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    cluster_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override { ASSERT_TRUE(cluster_) << "test cluster: " << start_error_; }

  static clitest::Outcome Tool(std::vector<std::string> rest, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> a{kTool, "tidekeep"};
    a.insert(a.end(), rest.begin(), rest.end());
    std::string endpoints;
    for (const auto& e : cluster_->StoreEndpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    a.push_back("--store-endpoints=" + endpoints);
    a.push_back("--cluster-name=repocmd");
    clitest::Child c(a, env);
    c.CloseStdin();
    auto r = c.Wait();
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    return r;
  }

  static const testsupport::postgres::Server& Pg(int id) { return *cluster_->GroupByID(id).server; }

  // One backup of every group named by start; mode FULL or DELTA.
  static std::string Backup(const std::string& cat, const std::string& mode, long start) {
    for (const auto& g : cluster_->Groups()) {
      const auto& pg = *g.server;
      auto err = Utility({"backup", "-B", cat, "--instance", g.name, "-b", mode, "--stream", "-D", pg.DataDir(), "--pghost",
                      pg.Host(), "-p", std::to_string(pg.Port()), "-U", pg.User(), "--start-time",
                      std::to_string(start)},
                     {"PGPASSWORD=" + pg.Password()});
      if (!err.empty()) return g.name + ": " + err;
    }
    return "";
  }

  // Records the backup in the description, with its schema and store dumps.
  static void Describe(const std::string& cat, const std::string& etcd, const std::string& id, const std::string& mode) {
    auto fsm = adapter::os::NewManager();
    auto stored = cases::backup::info::Read(core::Context::Background(), *fsm, nullptr, cat);
    ASSERT_TRUE(stored) << stored.error().Text();
    BackupInfo info = stored->value_or(BackupInfo{});
    for (const auto& g : cluster_->Groups()) {
      auto& group = info.ServerInfo[g.name];
      group.MarloName = g.name;
      group.HostName = g.host;
      auto& b = group.BackupIDs[id];
      b.ID = id;
      b.BackupMode = mode;
      fs::create_directories(cat + "/schema_dumps/" + g.name);
      std::ofstream(cat + "/schema_dumps/" + g.name + "/" + id + ".sql") << "-- schema\n";
    }
    fs::create_directories(etcd + "/" + id);
    std::ofstream(etcd + "/" + id + "/etcd_dump") << "[]";
    info.EtcdDumpIds[id] = {entities::backup::EtcdDumpFilePath(etcd, id)};
    ASSERT_FALSE(cases::backup::info::Write(core::Context::Background(), *fsm, nullptr, cat, info,
                                            logger::silent::New()));
  }

  static BackupInfo Described(const std::string& cat) {
    auto fsm = adapter::os::NewManager();
    auto stored = cases::backup::info::Read(core::Context::Background(), *fsm, nullptr, cat);
    EXPECT_TRUE(stored && *stored) << (stored ? "none" : stored.error().Text());
    return stored && *stored ? **stored : BackupInfo{};
  }

  static std::set<std::string> Ids(const BackupInfo& info, const std::string& group) {
    std::set<std::string> out;
    for (const auto& [id, b] : info.ServerInfo.at(group).BackupIDs) out.insert(id);
    return out;
  }

  // The ids and modes the utility lists for the group.
  static std::map<std::string, std::string> Listed(const std::string& cat, const std::string& group) {
    auto cmd = exec::NewFactory()->NewCommand(core::Context::Background(), executables::PgTidekeep(),
                                              {"show", "-B", cat, "--instance", group, "--format", "JSON"});
    EXPECT_TRUE(cmd);
    auto [out, err] = (*cmd)->Output();
    EXPECT_FALSE(err) << err.Text();
    auto doc = json::Parse(out);
    std::map<std::string, std::string> ids;
    if (!doc) return ids;
    for (size_t i = 0; i < (*doc)[0]["backups"].size(); ++i) {
      ids[(*doc)[0]["backups"][i]["id"].get<std::string>()] =
          (*doc)[0]["backups"][i]["backup-mode"].get<std::string>();
    }
    return ids;
  }

  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline std::string start_error_;
  static inline std::string dir_;
};

TEST_F(RepositoryCommandTest, UpkeepOfOneRepository) {
  const std::string cat = dir_ + "/repo", etcd = dir_ + "/etcd";
  ASSERT_EQ(Utility({"init", "-B", cat}), "");
  for (const auto& g : cluster_->Groups()) {
    ASSERT_EQ(Utility({"add-instance", "-B", cat, "--instance", g.name, "-D", g.server->DataDir()}), "");
  }
  ASSERT_TRUE(Pg(1).Psql("create table kept(a int); insert into kept select generate_series(1, 100)"));
  const long t0 = 1700000000;
  const std::string full = Base36(t0), delta = Base36(t0 + 100);
  ASSERT_EQ(Backup(cat, "FULL", t0), "");
  Describe(cat, etcd, full, "FULL");
  ASSERT_TRUE(Pg(1).Psql("insert into kept select generate_series(101, 200); checkpoint"));
  ASSERT_EQ(Backup(cat, "DELTA", t0 + 100), "");
  Describe(cat, etcd, delta, "DELTA");
  const std::string described = ReadAll(cat + "/backup_info");

  // Bad input changes nothing.
  struct Refused {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"delete", "-B", cat, "-i", full, "--storage-type", "s3", "-y"},
       "invalid storage type (possible values: remote,mount,S3)"},
      {{"delete", "-B", cat, "-i", full, "--storage-type", "S3", "--s3-config-path", dir_ + "/none.config", "-y"},
       "none.config"},
      {{"delete", "-B", cat, "--retention-redundancy", "1", "-y"}, "invalid delete options"},
      {{"delete", "-B", cat, "-i", full, "--delete-expired", "-y"}, "invalid delete options"},
      {{"merge", "-B", cat, "-y"}, "invalid backup id"},
      {{"validate", "-B", cat, "-i", full, "--storage-type", "mount", "--remote-port", "ssh"},
       "invalid remote port value: ssh"},
  };
  for (const auto& r : refused) {
    auto out = Tool(r.args);
    EXPECT_EQ(out.status, 1) << out.out << out.err;
    EXPECT_NE((out.out + out.err).find(r.message), std::string::npos) << out.out << out.err;
  }
  // An id no group holds runs nothing and succeeds.
  auto unknown = Tool({"delete", "-B", cat, "-i", "NOSUCH", "-y"});
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_EQ(ReadAll(cat + "/backup_info"), described);
  EXPECT_EQ(Listed(cat, "shard-1").size(), 2u);

  // validate passes, then names the group whose backup lost a file.
  auto valid = Tool({"validate", "-B", cat, "-i", delta});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  const std::string victim = cat + "/backups/shard-2/" + full + "/database/PG_VERSION";
  ASSERT_TRUE(fs::exists(victim)) << victim;
  const std::string kept = ReadAll(victim);
  std::ofstream(victim, std::ios::trunc) << "garbage";
  auto broken = Tool({"validate", "-B", cat, "-i", full});
  EXPECT_EQ(broken.status, 1) << broken.out << broken.err;
  EXPECT_NE(broken.err.find("backup validation shard=shard-2 failed"), std::string::npos) << broken.err;
  EXPECT_EQ(broken.err.find("shard=shard-1 failed"), std::string::npos) << broken.err;
  std::ofstream(victim, std::ios::trunc) << kept;
  // The utility marks a backup it found corrupt until it is checked again.
  auto again = Tool({"validate", "-B", cat, "-i", full});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  // merge makes the chain one FULL backup; the parent's id and dumps go.
  auto merged = Tool({"merge", "-B", cat, "-i", delta, "-y"});
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  for (const auto& g : cluster_->Groups()) {
    EXPECT_EQ(Listed(cat, g.name), (std::map<std::string, std::string>{{delta, "FULL"}})) << g.name;
    auto info = Described(cat);
    EXPECT_EQ(Ids(info, g.name), std::set<std::string>{delta}) << g.name;
    EXPECT_EQ(info.ServerInfo[g.name].BackupIDs[delta].BackupMode, "FULL");
    EXPECT_FALSE(fs::exists(cat + "/schema_dumps/" + g.name + "/" + full + ".sql"));
    EXPECT_TRUE(fs::exists(cat + "/schema_dumps/" + g.name + "/" + delta + ".sql"));
  }
  EXPECT_FALSE(fs::exists(etcd + "/" + full));
  EXPECT_TRUE(fs::exists(etcd + "/" + delta + "/etcd_dump"));
  EXPECT_EQ(Described(cat).EtcdDumpIds.count(full), 0u);
  EXPECT_TRUE(fs::exists(cat + "/backup_info.backup"));

  // The merged backup restores: group 1's server starts on it with every
  // row of the DELTA's time.
  {
    auto& pg = *cluster_->GroupByID(1).server;
    struct stat owner {};
    ASSERT_EQ(::stat(pg.DataDir().c_str(), &owner), 0);
    ASSERT_FALSE(pg.Stop());
    for (const auto& e : fs::directory_iterator(pg.DataDir())) fs::remove_all(e.path());
    ASSERT_EQ(Utility({"restore", "-B", cat, "--instance", "shard-1", "-i", delta, "-D", pg.DataDir()}), "");
    for (const auto& e : fs::recursive_directory_iterator(pg.DataDir())) {
      ASSERT_EQ(::lchown(e.path().c_str(), owner.st_uid, owner.st_gid), 0);
    }
    ASSERT_FALSE(pg.Start()) << pg.LogText();
    core::Result<std::string> rows = core::Fail(core::New("not asked"));
    for (int i = 0; i < 100; ++i) {
      rows = pg.Psql("select count(*) from kept");
      if (rows) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(rows) << rows.error().Text() << pg.LogText();
    EXPECT_EQ(*rows, "200");
  }

  // Retention with redundancy 1 keeps the newest chain only.
  const std::string full2 = Base36(t0 + 200), delta2 = Base36(t0 + 300);
  ASSERT_EQ(Backup(cat, "FULL", t0 + 200), "");
  Describe(cat, etcd, full2, "FULL");
  ASSERT_EQ(Backup(cat, "DELTA", t0 + 300), "");
  Describe(cat, etcd, delta2, "DELTA");
  auto retained = Tool({"delete", "-B", cat, "--delete-expired", "--retention-redundancy", "1", "-y"});
  ASSERT_EQ(retained.status, 0) << retained.out << retained.err;
  const std::map<std::string, std::string> chain{{full2, "FULL"}, {delta2, "DELTA"}};
  for (const auto& g : cluster_->Groups()) {
    EXPECT_EQ(Listed(cat, g.name), chain) << g.name;
    EXPECT_EQ(Ids(Described(cat), g.name), (std::set<std::string>{full2, delta2})) << g.name;
    EXPECT_FALSE(fs::exists(cat + "/schema_dumps/" + g.name + "/" + delta + ".sql"));
  }
  EXPECT_FALSE(fs::exists(etcd + "/" + delta));
  EXPECT_TRUE(fs::exists(etcd + "/" + full2 + "/etcd_dump"));

  // delete -i of a FULL backup removes its chain with it.
  auto deleted = Tool({"delete", "-B", cat, "-i", full2, "-j", "2", "-y"});
  ASSERT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  for (const auto& g : cluster_->Groups()) {
    EXPECT_TRUE(Listed(cat, g.name).empty()) << g.name;
    EXPECT_TRUE(Ids(Described(cat), g.name).empty()) << g.name;
    EXPECT_FALSE(fs::exists(cat + "/schema_dumps/" + g.name + "/" + delta2 + ".sql"));
  }
  EXPECT_FALSE(fs::exists(etcd + "/" + full2));
  EXPECT_FALSE(fs::exists(etcd + "/" + delta2));
  EXPECT_TRUE(Described(cat).EtcdDumpIds.empty());
}

TEST_F(RepositoryCommandTest, InitOnLocalStorage) {
  const std::string cat = dir_ + "/fresh/catalog", etcd = dir_ + "/fresh/etcd";
  auto made = Tool({"init", "-B", cat, "-E", etcd});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  for (const auto& g : cluster_->Groups()) {
    EXPECT_TRUE(fs::exists(cat + "/backups/" + g.name)) << g.name;
  }
  EXPECT_TRUE(fs::is_directory(etcd));
  EXPECT_EQ(fs::status(cat).permissions() & fs::perms::all, fs::perms::owner_all);
  // The instances point at each primary's data directory.
  EXPECT_EQ(Utility({"show-config", "-B", cat, "--instance", "shard-2"}).find("error"), std::string::npos);

  // A catalog is never initialised twice, and a path that is a file is
  // refused; neither changes anything.
  auto twice = Tool({"init", "-B", cat, "-E", dir_ + "/fresh/etcd2"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("directory " + cat + " is not empty"), std::string::npos) << twice.err;
  EXPECT_FALSE(fs::exists(dir_ + "/fresh/etcd2"));
  std::ofstream(dir_ + "/fresh/file") << "x";
  auto file = Tool({"init", "-B", dir_ + "/fresh/file", "-E", etcd});
  EXPECT_EQ(file.status, 1);
  EXPECT_NE(file.err.find("exists but is not a directory"), std::string::npos) << file.err;
  auto lower = Tool({"init", "--storage-type", "s3", "--s3-config-only"});
  EXPECT_NE(lower.err.find("invalid storage type (possible values: remote,mount,S3)"), std::string::npos) << lower.err;
}

}  // namespace
}  // namespace vvz

namespace vvz {
namespace {

namespace tk = cases::backup::tidekeep;

// The cluster store with every group's primary reached at 127.0.0.1, where
// the test's SSH server listens (the servers listen there too).
class LoopbackStore final : public tk::validate::ClusterStore, public tk::checkdb::ClusterStore {
 public:
  explicit LoopbackStore(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context& ctx) override {
    return cs_->GetClusterData(ctx);
  }
  core::Result<entities::cluster::RepGroups> GetRepGroups(const core::Context& ctx) override {
    return cs_->GetRepGroups(ctx);
  }
  core::Result<std::pair<pg::ConnParams, int>> GetSuConnstrMap(const core::Context& ctx,
                                                               const entities::cluster::RepGroup& group,
                                                               const entities::cluster::ClusterData& data) override {
    auto m = cs_->GetSuConnstrMap(ctx, group, data);
    if (m) m->first["host"] = "127.0.0.1";
    return m;
  }
  std::string GetClusterName() const override { return cs_->GetClusterName(); }
  pg::connect::ConnectorPtr GetConnector() const override { return cs_->GetConnector(); }
  core::Result<std::string> GetConnstr(const core::Context& ctx, const entities::cluster::RepGroup& group,
                                       const entities::cluster::ClusterData& data) override {
    auto s = cs_->GetConnstr(ctx, group, data);
    if (s) *s = std::regex_replace(*s, std::regex("127\\.0\\.0\\.[0-9]+"), "127.0.0.1");
    return s;
  }

 private:
  cluster::ClusterStorePtr cs_;
};

// The layout's hosts are names only: the copy program below sends every
// copy to the test's SSH server.
class LayoutStore final : public tk::init::ClusterStore {
 public:
  explicit LayoutStore(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  core::Result<entities::cluster::TureenData> GetTureenData(const core::Context&) override {
    entities::cluster::TureenData layout;
    layout.Layout["db-a"] = {};
    layout.Layout["db-b"] = {};
    return layout;
  }
  core::Result<std::map<std::string, entities::backup::RepGroupRecoveryInfo>> GetRepGroupsRecoveryInfo(
      const core::Context& ctx) override {
    return cs_->GetRepGroupsRecoveryInfo(ctx);
  }

 private:
  cluster::ClusterStorePtr cs_;
};

class RepositoryCaseTest : public RepositoryCommandTest {
 protected:
  void SetUp() override {
    RepositoryCommandTest::SetUp();
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    for (const auto& e : cluster_->StoreEndpoints()) {
      if (!info.StoreConnInfo.Endpoints.empty()) info.StoreConnInfo.Endpoints += ",";
      info.StoreConnInfo.Endpoints += e;
    }
    auto raw = adapter::etcd::NewStoreFromConnInfo(ctx_, info, logger::silent::New());
    ASSERT_TRUE(raw) << raw.error().Text();
    auto cs = cluster::NewClusterStore(info, logger::silent::New(), *raw);
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
    auto sshd = testsupport::sshd::Server::Start();
    ASSERT_TRUE(sshd) << sshd.error().Text();
    sshd_ = std::move(*sshd);
    auto account = adapter::os::LookupAccount(sshd_->User());
    ASSERT_TRUE(account) << account.error().Text();
    uid_ = account->Uid;
    gid_ = account->Gid;
  }
  void TearDown() override {
    sshd_.reset();
    if (cs_) (void)cs_->Close();
  }

  // Gives the tree to the SSH account, which runs the utility there.
  void GiveAway(const std::string& path) const {
    ASSERT_EQ(::lchown(path.c_str(), uid_, gid_), 0);
    for (const auto& e : fs::recursive_directory_iterator(path)) ASSERT_EQ(::lchown(e.path().c_str(), uid_, gid_), 0);
  }

  exec::CommandFactoryPtr SshFactory() const {
    auto f = exec::NewFactory();
    f->WithUser(sshd_->User()).WithPort(sshd_->Port()).WithKnownHostsFile(sshd_->KnownHostsPath());
    EXPECT_FALSE(f->WithPrivateKey(sshd_->PrivateKeyPath()));
    return f;
  }

  core::Context ctx_ = core::Context::Background();
  cluster::ClusterStorePtr cs_;
  std::unique_ptr<testsupport::sshd::Server> sshd_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(RepositoryCaseTest, ValidateOnThePrimariesOverSsh) {
  const std::string cat = dir_ + "/mounted";
  ASSERT_EQ(Utility({"init", "-B", cat}), "");
  for (const auto& g : cluster_->Groups()) {
    ASSERT_EQ(Utility({"add-instance", "-B", cat, "--instance", g.name, "-D", g.server->DataDir()}), "");
  }
  const long t0 = 1710000000;
  ASSERT_EQ(Backup(cat, "FULL", t0), "");
  Describe(cat, dir_ + "/mounted-etcd", Base36(t0), "FULL");
  ASSERT_NO_FATAL_FAILURE(GiveAway(cat));

  entities::backup::TidekeepArgs args;
  args.StorageType = "mount";
  args.BackupPath = cat;
  args.BackupID = Base36(t0);
  args.MaxTasks = 0;
  auto store = std::make_shared<LoopbackStore>(cs_);
  auto k = tk::validate::New(store, &args, SshFactory(), adapter::os::NewManager());
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_FALSE((*k)->Exec(ctx_));

  // A backup of another cluster's size is refused before anything runs.
  auto info = Described(cat);
  info.ServerInfo["shard-9"] = info.ServerInfo["shard-1"];
  auto fsm = adapter::os::NewManager();
  ASSERT_FALSE(cases::backup::info::Write(ctx_, *fsm, nullptr, cat, info, logger::silent::New()));
  auto err = (*k)->Exec(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "attempt to validate backup for incompatible cluster");
}

TEST_F(RepositoryCaseTest, CheckdbCleanAndOnADamagedIndex) {
  exec::BufferWriter out;
  auto store = std::make_shared<LoopbackStore>(cs_);
  tk::checkdb::CheckDB k{.cluster = store,
                         .remote = cases::backup::remote::NewSshExec(
                             {.known_hosts = sshd_->KnownHostsPath(), .stdout_writer = &out, .stderr_writer = &out}),
                         .sshUser = sshd_->User(),
                         .sshPort = std::to_string(sshd_->Port()),
                         .sshKey = sshd_->PrivateKeyPath(),
                         .log = logger::silent::New()};
  k.args.MaxTasks = 0;
  k.args.LogToConsole = true;
  auto clean = k.Exec(ctx_);
  EXPECT_FALSE(clean) << clean.Text() << out.String();

  // An index page whose header is overwritten on disk.
  const auto& pg = *cluster_->GroupByID(2).server;
  ASSERT_TRUE(pg.Psql("create table damaged(a int primary key); insert into damaged select generate_series(1, 5000); "
                      "checkpoint"));
  auto rel = pg.Psql("select pg_relation_filepath('damaged_pkey')");
  ASSERT_TRUE(rel) << rel.error().Text();
  const std::string file = pg.DataDir() + "/" + rel->substr(0, rel->find('\n'));
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f) << file;
    f.seekp(8192 + 12);
    const std::string junk(12, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  k.args.ShardName = "shard-2";
  auto damaged = k.Exec(ctx_);
  EXPECT_TRUE(damaged) << out.String();
  EXPECT_NE(out.String().find("damaged pages"), std::string::npos) << out.String();
  ASSERT_TRUE(pg.Psql("drop table damaged"));

  k.args.ShardName = "shard-9";
  auto wrong = k.Exec(ctx_);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.Text(), "wrong shard name specified: shard not found");
}

TEST_F(RepositoryCaseTest, InitInObjectStorageCopiesTheSettingsToEveryHost) {
  auto server = testsupport::s3::Server::Start(ctx_);
  ASSERT_TRUE(server) << server.error().Text();
  const std::string here = dir_ + "/s3init", copies = here + "/copies";
  fs::create_directories(copies);
  ASSERT_NO_FATAL_FAILURE(GiveAway(copies));
  // scp as an operator's SSH settings would make it: every host is the
  // test's server (which has no SFTP subsystem: the SCP protocol), and each
  // host's copy lands in a file of its own.
  const std::string scp = here + "/scp";
  std::ofstream(scp) << "#!/bin/sh\nhost=\"${3%%:*}\"\nexec scp -O -p -P " << sshd_->Port() << " -i "
                     << sshd_->PrivateKeyPath() << " -o UserKnownHostsFile=" << sshd_->KnownHostsPath()
                     << " -o BatchMode=yes \"$2\" " << sshd_->User() << "@127.0.0.1:" << copies
                     << "/\"$host\"\n";
  fs::permissions(scp, fs::perms::owner_all);

  entities::backup::TidekeepArgs args;
  args.StorageType = "S3";
  args.BackupPath = "/cluster-backups";
  args.S3ConfigPath = here + "/s3.config";
  args.RemotePort = "22";
  args.RemoteUser = "postgres";
  auto client = adapter::s3::Client::New(logger::silent::New(), (*server)->Config());
  ASSERT_TRUE(client) << client.error().Text();
  auto k = tk::init::NewCase(std::make_shared<LayoutStore>(cs_), &args, exec::NewFactory(), adapter::os::NewManager());
  ASSERT_TRUE(k) << k.error().Text();
  auto opts = entities::backup::ToS3Options((*server)->Config());
  opts.BufferSize = 16;
  opts.Retries = 5;
  opts.Timeout = 300;
  (*k)->WithS3Options(opts, false).WithS3Client(*client).WithCopyProgram(scp);
  auto err = (*k)->Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();

  const std::string local = ReadAll(args.S3ConfigPath);
  EXPECT_NE(local.find("secret_key=" + (*server)->SecretKey()), std::string::npos);
  EXPECT_NE(local.find("s3_secure=off"), std::string::npos);
  EXPECT_EQ(fs::status(args.S3ConfigPath).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  for (const std::string host : {"db-a", "db-b"}) {
    EXPECT_EQ(ReadAll(copies + "/" + host), local) << host;
    EXPECT_EQ(fs::status(copies + "/" + host).permissions(), fs::perms::owner_read | fs::perms::owner_write) << host;
  }
  EXPECT_FALSE(fs::exists(args.S3ConfigPath + ".copy"));
  // The catalog lies in the bucket with one instance per group.
  for (const auto& g : cluster_->Groups()) {
    EXPECT_EQ(Utility({"show-config", "-B", args.BackupPath, "--instance", g.name, "--s3", "minio", "--s3-config-file",
                   args.S3ConfigPath}),
              "")
        << g.name;
  }

  // A second initialisation fails at the catalog and rolls back nothing
  // of the catalog that was there.
  auto twice = (*k)->Exec(ctx_);
  EXPECT_TRUE(twice);
  EXPECT_EQ(Utility({"show-config", "-B", args.BackupPath, "--instance", "shard-1", "--s3", "minio", "--s3-config-file",
                 args.S3ConfigPath}),
            "");
}

}  // namespace
}  // namespace vvz
