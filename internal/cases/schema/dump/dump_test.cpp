// The schema dump against a real etcd and two PostgreSQL 15 groups with
// the platform extensions, run with the real pg_dump.

#include "internal/cases/schema/dump/dump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cmd/cluster_work.h"
#include "cmd/command.h"
#include "internal/adapter/etcd/connect.h"
#include "internal/cases/schema/dump/cluster_store.h"
#include "internal/cluster/store.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/exec/delegating_factory.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/conn.h"
#include "internal/testsupport/cluster/cluster.h"
#include "internal/testsupport/postgres/postgres.h"

namespace vvz::cases::schema::dump {
namespace {

using namespace std::chrono_literals;
using entities::entitytest::RecordingLogger;
using logger::Level;

// The root of every context here has no end of its own; a test that needs one derives it with a
// timeout or a cancel.
core::Context Ctx() { return core::Context::Background(); }

// Records what the dump asks of its command factory and hands the work to
// the real one; `program`, when set, replaces the program asked for.
class RecordingFactory final : public exec::DelegatingFactory {
 public:
  // The name and arguments are those the dump asked for, even when another program was run in its
  // place; envs fills up later, through WithEnvs on the returned command.
  struct Call {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> envs;
  };

  // Left empty, the name asked for is run. It is read without the lock, so it must be set before
  // the run starts.
  std::string program;

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The groups are dumped at once, so calls arrive from several threads. The entry is added before
  // the real factory is tried, so a program that cannot be found is recorded as well.
  core::Result<exec::CommandPtr> NewCommand(const core::Context& ctx, std::string_view name,
                                            std::vector<std::string> args) const override {
    size_t index;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{std::string(name), args, {}});
      // An index and not a pointer is kept, because a later push_back may move the entries of
      // calls_ to new memory.
      index = calls_.size() - 1;
    }
    auto inner = real_->NewCommand(ctx, program.empty() ? name : program, std::move(args));
    if (!inner) return core::Fail(inner.error());
    return exec::CommandPtr(std::make_unique<Recorded>(std::move(*inner), this, index));
  }
  // pg_dump has to run on this machine; a dump that asked for a remote command would fail its test
  // here.
  core::Result<exec::CommandPtr> NewRemoteCommand(const core::Context&, std::string_view, std::string_view,
                                                  std::vector<std::string>) const override {
    return core::Fail(core::New("no remote commands here"));
  }

 private:
  // Wraps the real command to catch its environment. Each With method hands the value on but
  // returns the wrapper, not the inner command: otherwise a chain such as
  // WithStdout(...).WithEnvs(...) would leave the wrapper after its first step and the environment
  // would go unrecorded. The factory is held by a plain pointer and must outlive its commands.
  class Recorded final : public exec::Command {
   public:
    Recorded(exec::CommandPtr inner, const RecordingFactory* f, size_t i) : inner_(std::move(inner)), f_(f), i_(i) {}
    std::pair<std::string, core::Error> CombinedOutput() override { return inner_->CombinedOutput(); }
    std::pair<int, core::Error> ExitStatus() const override { return inner_->ExitStatus(); }
    std::pair<std::string, core::Error> Output() override { return inner_->Output(); }
    core::Error Run() override { return inner_->Run(); }
    std::string String() const override { return inner_->String(); }
    Command& WithDir(std::string dir) override {
      inner_->WithDir(std::move(dir));
      return *this;
    }
    Command& WithEnvs(std::vector<std::string> envs) override {
      {
        std::lock_guard lock(f_->mu_);
        auto& kept = f_->calls_[i_].envs;
        // Entries are appended, so several WithEnvs calls add up. A test that expects exactly one
        // entry thereby rules out a second credential set by another call. The copy has to be made
        // before envs is moved to the inner command.
        kept.insert(kept.end(), envs.begin(), envs.end());
      }
      inner_->WithEnvs(std::move(envs));
      return *this;
    }
    Command& WithStderr(exec::Writer& w) override {
      inner_->WithStderr(w);
      return *this;
    }
    Command& WithStdin(exec::Reader& r) override {
      inner_->WithStdin(r);
      return *this;
    }
    Command& WithStdout(exec::Writer& w) override {
      inner_->WithStdout(w);
      return *this;
    }

   private:
    exec::CommandPtr inner_;
    const RecordingFactory* f_;
    size_t i_;
  };

  // Mutable because NewCommand is const and the wrapped commands hold a const pointer to the
  // factory, yet both write to calls_.
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

// The dump's store view with one group tampered with: a wrong password in
// the parameters handed to pg_dump, or its connections made to another
// server.
class TamperedView final : public ClusterStore {
 public:
  TamperedView(ClusterStorePtr inner, std::string shard) : inner_(std::move(inner)), shard_(std::move(shard)) {}
  // An empty string in either field turns that tampering off. Both are read without a lock during
  // a run, so set them before Exec.
  std::string wrongPassword;
  std::string otherServer;  // connection string
  core::Error DeleteKorvaneSchemaDump(const core::Context& c, const std::string& id) override {
    return inner_->DeleteKorvaneSchemaDump(c, id);
  }
  core::Result<ClusterData> GetClusterData(const core::Context& c) override { return inner_->GetClusterData(c); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& c, const RepGroup& g,
                                                      const ClusterData& d,
                                                      const std::vector<pg::connect::Option>& o) override {
    // Just the connection is redirected. The parameters for pg_dump and the wait for the leader
    // still go to the real group, so a run with otherServer set gets past the leader wait and
    // meets the other server at the promotion check.
    if (g.MarloName == shard_ && !otherServer.empty()) {
      return pg::connect::NewConnector(nullptr)->Connect(c, otherServer);
    }
    return inner_->GetConnection(c, g, d, o);
  }
  core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& c, const RepGroup& g,
                                                             const ClusterData& d) override {
    auto m = inner_->GetConnstrMap(c, g, d);
    // The change is made in the local result, on its way to the caller. A failed lookup is passed
    // on as it is.
    if (m && g.MarloName == shard_ && !wrongPassword.empty()) m->first["password"] = wrongPassword;
    return m;
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& c) override { return inner_->GetRepGroups(c); }
  core::Result<KorvaneSchemaDump> GetKorvaneSchemaDump(const core::Context& c, const std::string& id) override {
    return inner_->GetKorvaneSchemaDump(c, id);
  }
  core::Result<std::vector<std::string>> GetKorvaneSchemaDumpsIDs(const core::Context& c) override {
    return inner_->GetKorvaneSchemaDumpsIDs(c);
  }
  core::Error PutKorvaneSchemaDump(const core::Context& c, const KorvaneSchemaDump& d) override {
    return inner_->PutKorvaneSchemaDump(c, d);
  }
  core::Error WaitLeaderRWState(const core::Context& c, const ClusterData& d,
                                const std::vector<RepGroup>& g) override {
    return inner_->WaitLeaderRWState(c, d, g);
  }

 private:
  ClusterStorePtr inner_;
  std::string shard_;
};

// One cluster of two groups serves the whole suite, because starting it is slow work; the store
// handle, logger and fake clock are new for each test. Stored dumps and server settings outlive a
// test, so SetUp clears the dumps and a test that changes a server has to put it back itself.
class SchemaDump : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed start is kept in error_, and SetUp asserts on it. Each test then fails with the
    // text of that error before it can touch the null cluster_.
    auto started = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(2).WithName("sdump"));
    if (!started) {
      error_ = started.error().Text();
      return;
    }
    cluster_ = std::move(*started);
    info_.ClusterName = cluster_->Name();
    // The separator goes before each endpoint but the first, so two endpoints a and b become
    // "a,b".
    for (const auto& e : cluster_->StoreEndpoints())
      info_.StoreConnInfo.Endpoints += (info_.StoreConnInfo.Endpoints.empty() ? "" : ",") + e;
    info_.StoreTimeout = core::Second * 5;
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    // The logger has to exist before NewStore, which hands it to the cluster store.
    log_ = entities::entitytest::NewRecordingLogger();
    store_ = NewStore(info_);
    ASSERT_TRUE(store_);
    ClearDumps();
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and store_ is null then.
    if (store_) (void)store_->Close();
  }

  // A cluster store logging to the test's logger, whose waits poll briskly.
  cluster::ClusterStorePtr NewStore(const entities::store::ClusterStoreConnInfo& info) {
    auto raw = adapter::etcd::NewStoreFromConnInfo(Ctx(), info, logger::silent::New());
    // EXPECT and a null return, since ASSERT cannot be used in a function that returns a value.
    // The callers assert on the pointer.
    EXPECT_TRUE(raw) << raw.error().Text();
    if (!raw) return nullptr;
    auto cs = cluster::NewClusterStore(info, log_, *raw);
    EXPECT_TRUE(cs) << cs.error().Text();
    if (!cs) return nullptr;
    (*cs)->WithWaitInterval(20ms);
    return *cs;
  }

  void ClearDumps() {
    auto ids = store_->GetKorvaneSchemaDumpsIDs(Ctx());
    ASSERT_TRUE(ids) << ids.error().Text();
    for (const auto& id : *ids) ASSERT_FALSE(store_->DeleteKorvaneSchemaDump(Ctx(), id));
  }
  // The ids come in key order. They have a fixed width and run from year to second, so text order
  // is time order and the last one is the newest dump.
  std::vector<std::string> IDs() {
    auto ids = store_->GetKorvaneSchemaDumpsIDs(Ctx());
    EXPECT_TRUE(ids) << ids.error().Text();
    return ids ? *ids : std::vector<std::string>{};
  }
  // A missing dump fails the test but yields an empty map, so the comparison that follows still
  // runs and shows what was expected.
  std::map<std::string, std::string> Stored(const std::string& id) {
    auto d = store_->GetKorvaneSchemaDump(Ctx(), id);
    EXPECT_TRUE(d) << id << ": " << d.error().Text();
    return d ? d->Data : std::map<std::string, std::string>{};
  }

  // The case gets the logger that log_ holds at this moment: a test that replaces log_ must do so
  // before calling NewCase, or call WithLogger again. It also keeps a pointer to clock_ and so
  // must not outlive the test.
  CasePtr NewCase(exec::CommandFactoryPtr factory = exec::NewFactory()) {
    auto c = New(FromClusterStore(store_), std::move(factory));
    c->WithLogger(log_).WithSilentMode(true).WithClock(&clock_);
    return c;
  }
  // Puts a limit on a run, since the wait for a writable leader has none of its own. The limit
  // does not follow clock_, so it passes even while the fake clock stands still.
  core::Error RunWithin(Case& c, core::Duration d) {
    auto [ctx, cancel] = core::WithTimeout(Ctx(), d);
    auto err = c.Exec(ctx);
    cancel();
    return err;
  }

  // Compares the whole message; LoggedContaining is for messages that carry changing text, such as
  // the standard error of pg_dump.
  bool Logged(Level level, const std::string& message) const {
    for (const auto& m : log_->Messages(level))
      if (m == message) return true;
    return false;
  }
  bool LoggedContaining(Level level, const std::string& part) const {
    for (const auto& m : log_->Messages(level))
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  // Waits for a message with a deadline.
  bool AwaitLogged(Level level, const std::string& message, std::chrono::milliseconds within) const {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (Logged(level, message)) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look, for a message that arrived during the final sleep.
    return Logged(level, message);
  }

  // The database matters for the leader state, which is kept in velha_db and not in postgres.
  static void Psql(int group, const std::string& sql, const std::string& db = "postgres") {
    auto out = cluster_->GroupByID(group).server->Psql(sql, db);
    ASSERT_TRUE(out) << out.error().Text();
  }
  // psql ends its output with a newline; with trailing newlines and spaces cut, "on\n" compares
  // equal to "on".
  static std::string PsqlValue(int group, const std::string& sql) {
    auto out = cluster_->GroupByID(group).server->Psql(sql);
    EXPECT_TRUE(out) << out.error().Text();
    if (!out) return {};
    std::string v = *out;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
  }
  // ALTER SYSTEM only writes the server's configuration, and the reload takes effect a little
  // after pg_reload_conf returns, so the value is polled for up to ten seconds. The setting stays
  // until it is changed again: a test that turns it on must turn it off, or later runs would wait
  // for a promotion that never ends.
  static void SetPrePromote(int group, bool on) {
    Psql(group, std::string("ALTER SYSTEM SET korvane.pre_promote_mode = ") + (on ? "on" : "off"));
    Psql(group, "SELECT pg_reload_conf()");
    const std::string want = on ? "on" : "off";
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (PsqlValue(group, "SHOW korvane.pre_promote_mode") != want && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(PsqlValue(group, "SHOW korvane.pre_promote_mode"), want);
  }

  static inline std::string error_;
  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline entities::store::ClusterStoreConnInfo info_;
  std::shared_ptr<RecordingLogger> log_;
  cluster::ClusterStorePtr store_;
  // Time stands still until a test advances it, so FormatDumpID(clock_.Now()) is the exact id a
  // save will use. The start is later than the ids written by hand in the tests below, which
  // therefore sort as older dumps.
  core::FakeClock clock_{core::Time::Unix(1767225600)};
};

TEST(SameDumpText, OnlyTheRestrictKeysMayDiffer) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The key is ignored only where the line begins with the command and a space: after "-- " or in
  // the longer word "\restricted" a difference counts. So does a missing final newline, since
  // "COPY x\n" and "COPY x" are different texts.
  const std::vector<Case> cases = {
      {"", "", true},
      {"\\restrict AAA\nCOPY x\n\\unrestrict AAA\n", "\\restrict BBBB\nCOPY x\n\\unrestrict BBBB\n", true},
      {"\\restrict AAA\nCOPY x\n", "\\restrict AAA\nCOPY y\n", false},
      {"COPY x\n", "COPY x", false},
      {"COPY x\n", "COPY x\n\n", false},
      {"COPY x\n", "", false},
      {"-- \\restrict AAA\n", "-- \\restrict BBB\n", false},
      {"\\restricted A\n", "\\restricted B\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(SameDumpText(c.a, c.b), c.same);
    // Both orders are tried, so that a comparison that stops at the end of the shorter text would
    // be caught.
    EXPECT_EQ(SameDumpText(c.b, c.a), c.same);
  }
  EXPECT_TRUE(SameDumpData({{"s1", "\\restrict A\n"}}, {{"s1", "\\restrict B\n"}}));
  // Equal texts are not enough: the shard names must agree, and an extra shard makes the data
  // different.
  EXPECT_FALSE(SameDumpData({{"s1", "x"}}, {{"s2", "x"}}));
  EXPECT_FALSE(SameDumpData({{"s1", "x"}}, {{"s1", "x"}, {"s2", "x"}}));
}

TEST(Envs, PasswordOrTheClientCertificateSettings) {
  struct Row {
    const char* name;
    pg::ConnParams params;
    std::vector<std::string> want;
  };
  // The first value holds an equals sign and must pass through untouched, because the name ends at
  // the first one. Without a password the entry is still present, with an empty value. With a
  // certificate the password is left out altogether, even though the parameters have one.
  const std::vector<Row> cases = {
      {"password", {{"user", "admin"}, {"password", "s3cr=t"}, {"host", "h"}}, {"PGPASSWORD=s3cr=t"}},
      {"trust: an empty password", {{"user", "admin"}, {"host", "h"}}, {"PGPASSWORD="}},
      {"certificate",
       {{"password", "ignored"},
        {"sslcert", "/c.crt"},
        {"sslkey", "/c.key"},
        {"sslrootcert", "/ca.crt"},
        {"sslmode", "verify-full"}},
       {"PGSSLCERT=/c.crt", "PGSSLKEY=/c.key", "PGSSLROOTCERT=/ca.crt", "PGSSLMODE=verify-full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Vectors are compared, so the order of the four PGSSL entries is fixed too.
    EXPECT_EQ(Case::envs(c.params), c.want);
  }
}

TEST_F(SchemaDump, OneEntryPerGroupWithTheMetadataRowsOnly) {
  // Each group gets a row of its own: group 1 has 90001 and probe_1, group 2 has 90002 and
  // probe_2. A dump stored under the wrong shard name would be found out by its row.
  for (const auto& g : cluster_->Groups()) {
    Psql(g.id, fmt::format("INSERT INTO korvane.tablespaces (spcoid, spcname, location) "
                           "VALUES ({}, 'probe_{}', '/probe')", 90000 + g.id, g.id));
  }
  auto factory = std::make_shared<RecordingFactory>();
  auto err = NewCase(factory)->Exec(Ctx());
  // The rows are removed before the assertion on err, which would leave the test and let them stay
  // for the tests that follow.
  for (const auto& g : cluster_->Groups()) Psql(g.id, "DELETE FROM korvane.tablespaces WHERE location = '/probe'");
  ASSERT_FALSE(err) << err.Text();

  auto ids = IDs();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], FormatDumpID(clock_.Now()));
  // Ten characters of date, the T and eight of time make 19; an id with a fraction or a zone would
  // be longer.
  EXPECT_EQ(ids[0].size(), 19u);
  EXPECT_TRUE(Logged(Level::Info, "korvane schema successfully dumped"));

  auto data = Stored(ids[0]);
  ASSERT_EQ(data.size(), 2u);
  for (const auto& g : cluster_->Groups()) {
    SCOPED_TRACE(g.name);
    ASSERT_TRUE(data.contains(g.name));
    const std::string& text = data[g.name];
    // The group's own metadata rows, and no object definitions.
    EXPECT_NE(text.find("COPY korvane.tablespaces"), std::string::npos) << text;
    // COPY writes one line per row with tabs between the columns, so the row of group 1 reads
    // 90001, tab, probe_1, tab, /probe.
    EXPECT_NE(text.find(fmt::format("{}\tprobe_{}\t/probe\n", 90000 + g.id, g.id)), std::string::npos) << text;
    EXPECT_NE(text.find("COPY korvane.repgroups"), std::string::npos) << text;
    for (const char* ddl : {"CREATE TABLE", "CREATE SCHEMA", "CREATE FUNCTION", "CREATE EXTENSION"}) {
      EXPECT_EQ(text.find(ddl), std::string::npos) << ddl;
    }
  }

  // pg_dump of the installation, over a connection string without
  // credentials; the password only in its environment.
  auto calls = factory->Calls();
  // One pg_dump per group. The two start at once and their order is not fixed, so the checks in
  // the loop do not depend on the group.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.name, std::string(global::KorvaneBinPath()) + "/pg_dump");
    ASSERT_EQ(call.args.size(), 6u);
    EXPECT_EQ(call.args[0], "--schema");
    EXPECT_EQ(call.args[1], "korvane");
    EXPECT_EQ(call.args[2], "--no-password");
    EXPECT_EQ(call.args[3], "-d");
    EXPECT_EQ(call.args[5], "--data-only");
    const std::string& conn = call.args[4];
    EXPECT_EQ(conn.find("password"), std::string::npos) << conn;
    // The value is looked for as well as the keyword, in case it got into the string in some other
    // form.
    EXPECT_EQ(conn.find(cluster_->SuperuserPassword()), std::string::npos);
    EXPECT_NE(conn.find("application_name=korvane_management dbname=postgres host="), std::string::npos) << conn;
    // The option's value contains a space, so it needs the single quotes to stay one value of the
    // connection string.
    EXPECT_TRUE(conn.ends_with(" options='-c korvane.broadcast_ddl=off'")) << conn;
    ASSERT_EQ(call.envs.size(), 1u);
    EXPECT_EQ(call.envs[0], "PGPASSWORD=" + cluster_->SuperuserPassword());
  }
  // The password must not show in a message of any level, debug included.
  for (const auto& e : log_->Entries()) {
    EXPECT_EQ(e.message.find(cluster_->SuperuserPassword()), std::string::npos) << e.message;
  }
}

TEST_F(SchemaDump, RepeatedDataIsNotStoredTwice) {
  auto c = NewCase();
  ASSERT_FALSE(c->Exec(Ctx()));
  const std::string first = IDs().at(0);
  const auto firstData = Stored(first);

  // Same data in the same second: nothing written.
  log_ = entities::entitytest::NewRecordingLogger();
  // A fresh logger, so that the checks below see the messages of the second run alone; the first
  // one did log a successful dump.
  c->WithLogger(log_);
  ASSERT_FALSE(c->Exec(Ctx()));
  EXPECT_EQ(IDs(), std::vector<std::string>{first});
  EXPECT_TRUE(Logged(Level::Info, "newer dump with the same data has already been saved"));
  EXPECT_FALSE(Logged(Level::Info, "korvane schema successfully dumped"));

  // Same data later: moved to the new id, still one dump.
  clock_.Advance(core::Second * 5);
  ASSERT_FALSE(c->Exec(Ctx()));
  const std::string second = FormatDumpID(clock_.Now());
  EXPECT_EQ(IDs(), std::vector<std::string>{second});
  // Compared with SameDumpData and not for equality, because pg_dump may put a new random key into
  // each of its texts.
  EXPECT_TRUE(SameDumpData(Stored(second), firstData));

  // New rows in one group: a second dump beside the first.
  Psql(2, "INSERT INTO korvane.tablespaces (spcoid, spcname, location) VALUES (99999, 'dump_probe', '/nowhere')");
  // This step is needed: different data in a second already taken makes the save wait for the next
  // one, and nothing else moves the fake clock here, so Exec would not return.
  clock_.Advance(core::Second);
  auto err = c->Exec(Ctx());
  Psql(2, "DELETE FROM korvane.tablespaces WHERE spcname = 'dump_probe'");
  ASSERT_FALSE(err) << err.Text();
  auto ids = IDs();
  ASSERT_EQ(ids.size(), 2u);
  auto newest = Stored(ids[1]);
  EXPECT_NE(newest.at("shard-2").find("dump_probe"), std::string::npos);
  EXPECT_TRUE(SameDumpText(newest.at("shard-1"), firstData.at("shard-1")));
}

TEST_F(SchemaDump, HistoryKeepsItsLimit) {
  // Stored ids are the local times of fake clock steps; the case saves at
  // clock_.Now().
  auto idAt = [&](int secondsBack) { return FormatDumpID(clock_.Now().Add(-core::Second * secondsBack)); };
  const std::map<std::string, std::string> current = {{"shard-1", "a"}, {"shard-2", "b"}};
  const std::map<std::string, std::string> other = {{"shard-1", "x"}, {"shard-2", "b"}};

  struct Case {
    std::string name;
    int stored;                                // old dumps, one a minute apart, oldest first
    std::map<std::string, std::string> newest;  // data of the newest of them
    std::map<std::string, std::string> save;
    int sameSecond = 0;  // 1: the newest was saved in the current second
    size_t wantCount;
    bool wantOldestKept;
    bool wantNewestKept;
  };
  // Eleven dumps would pass the limit, so with ten stored the oldest goes and ten remain. A repeat
  // of the newest of five adds one id and removes one, which leaves five. In the last row nothing
  // is written at all, so even a full history keeps its oldest dump.
  const std::vector<Case> cases = {
      {"nothing stored", 0, {}, current, 0, 1, true, true},
      {"nine and new data", 9, other, current, 0, 10, true, true},
      {"ten and new data", 10, other, current, 0, 10, false, true},
      {"the newest repeated later", 5, current, current, 0, 5, true, false},
      {"a group less differs", 3, {{"shard-1", "a"}}, current, 0, 4, true, true},
      {"a group more differs", 3, {{"shard-1", "a"}, {"shard-2", "b"}, {"shard-3", "c"}}, current, 0, 4, true, true},
      {"the same second, same data", 10, current, current, 1, 10, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearDumps();
    std::vector<std::string> old;
    for (int i = 0; i < c.stored; ++i) {
      const bool isNewest = i == c.stored - 1;
      // With five stored, i = 0 lies 300 seconds back and i = 4 lies 60 seconds back, so ids rise
      // with i. With sameSecond the newest gets the very id the save would take.
      std::string id = isNewest && c.sameSecond ? idAt(0) : idAt(60 * (c.stored - i));
      old.push_back(id);
      ASSERT_FALSE(store_->PutKorvaneSchemaDump(Ctx(), id, isNewest ? c.newest : other));
    }
    auto err = NewCase()->saveDumpToStore(Ctx(), c.save);
    ASSERT_FALSE(err) << err.Text();
    auto ids = IDs();
    EXPECT_EQ(ids.size(), c.wantCount);
    // Holds for the repeat in the same second too, where the id was there before the save.
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), idAt(0)) != ids.end());
    EXPECT_EQ(Stored(idAt(0)), c.save);
    if (!old.empty()) {
      EXPECT_EQ(std::find(ids.begin(), ids.end(), old.front()) != ids.end(), c.wantOldestKept);
      // When the newest dump was stored under the current id, the check for idAt(0) above has
      // already covered it.
      if (old.back() != idAt(0)) {
        EXPECT_EQ(std::find(ids.begin(), ids.end(), old.back()) != ids.end(), c.wantNewestKept);
      }
    }
  }

  // Only the newest dump is compared: an older equal one stays.
  ClearDumps();
  ASSERT_FALSE(store_->PutKorvaneSchemaDump(Ctx(), idAt(120), current));
  ASSERT_FALSE(store_->PutKorvaneSchemaDump(Ctx(), idAt(60), other));
  ASSERT_FALSE(NewCase()->saveDumpToStore(Ctx(), current));
  EXPECT_EQ(IDs(), (std::vector<std::string>{idAt(120), idAt(60), idAt(0)}));
}

TEST_F(SchemaDump, OtherDataInTheSameSecondTakesTheNextSecond) {
  const std::map<std::string, std::string> current = {{"shard-1", "a"}, {"shard-2", "b"}};
  const std::map<std::string, std::string> other = {{"shard-1", "x"}, {"shard-2", "b"}};
  // With one stored the history has room; with ten the save has to wait for a second and also drop
  // the oldest dump.
  for (int stored : {1, 10}) {
    SCOPED_TRACE(stored);
    ClearDumps();
    std::vector<std::string> old;
    // Counts down to i = 0, which is the current second, so the newest dump occupies the id the
    // save wants. The ids are worked out anew in each round because the previous one moved the
    // clock.
    for (int i = stored - 1; i >= 0; --i) old.push_back(FormatDumpID(clock_.Now().Add(-core::Second * 60 * i)));
    for (const auto& id : old) ASSERT_FALSE(store_->PutKorvaneSchemaDump(Ctx(), id, other));
    const std::string taken = old.back();

    core::Error err;
    // The save sleeps on the fake clock, so it needs a thread of its own while this one advances
    // the time. err is written there and may be read only after the join.
    std::thread save([&] { err = NewCase()->saveDumpToStore(Ctx(), current); });
    // Waits until the save is really asleep. Advancing earlier could let it read the new second at
    // once, and the wait would go untested.
    clock_.BlockUntilSleepers(1);
    EXPECT_EQ(IDs(), old) << "written before the second was over";
    clock_.Advance(core::Second);
    save.join();
    ASSERT_FALSE(err) << err.Text();

    // The dump of the taken second is untouched; the new one follows it.
    EXPECT_EQ(Stored(taken), other);
    const std::string next = FormatDumpID(clock_.Now());
    EXPECT_EQ(Stored(next), current);
    auto ids = IDs();
    // One stored dump becomes two; ten plus one is cut back to ten.
    EXPECT_EQ(ids.size(), std::min<size_t>(stored + 1, kMaxStoredDumps));
    EXPECT_EQ(ids.back(), next);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), old.front()) != ids.end(), stored < 10);
  }
}

TEST_F(SchemaDump, NoWritableLeaderHoldsTheDumpBack) {
  // Makes the leader of group 2 read-only in the state table alone. Group 1 stays writable, so the
  // test shows that a single group is enough to hold the run back.
  Psql(2, "UPDATE velha.node_status SET state = 'LEADER_RO' WHERE id = 1", "velha_db");
  auto c = NewCase();
  auto err = RunWithin(*c, 2s);
  // Put back before the checks, as the second run and the later tests need a writable leader.
  Psql(2, "UPDATE velha.node_status SET state = 'LEADER_RW' WHERE id = 1", "velha_db");
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
  EXPECT_TRUE(Logged(Level::Error, "failed to wait leader RW state"));
  EXPECT_TRUE(IDs().empty());

  // With the leader writable again the dump goes through.
  err = RunWithin(*NewCase(), 60s);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(IDs().size(), 1u);
}

TEST_F(SchemaDump, APromotionHoldsBackEveryGroup) {
  // An ASSERT inside the helper leaves just the helper; this wrapper makes the test stop as well.
  ASSERT_NO_FATAL_FAILURE(SetPrePromote(1, true));
  // Atomic because it is read while the run is still going; err is a plain object and is left
  // alone until the join.
  std::atomic<bool> finished{false};
  core::Error err;
  std::thread run([&] {
    err = RunWithin(*NewCase(), 60s);
    finished = true;
  });
  // Once this message is seen, the run is known to have reached the promotion wait, so finished
  // being false means that it is held back and not merely slow to start.
  const bool waiting =
      AwaitLogged(Level::Debug, "database is still in pre-promote mode, waiting for promotion to complete", 30s);
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(finished.load());
  EXPECT_TRUE(IDs().empty());
  ASSERT_NO_FATAL_FAILURE(SetPrePromote(1, false));
  run.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(IDs().size(), 1u);

  // Ended by the caller while the group is still being promoted: nothing
  // stored.
  ClearDumps();
  // The old logger already holds the waiting message, and AwaitLogged would return at once, before
  // the second run had reached its wait.
  log_ = entities::entitytest::NewRecordingLogger();
  ASSERT_NO_FATAL_FAILURE(SetPrePromote(2, true));
  auto [ctx, cancel] = core::WithCancel(Ctx());
  auto c = NewCase();
  // The thread gets its own copy of ctx, while err and c are shared by reference until the join.
  std::thread ended([&, ctx = ctx] { err = c->Exec(ctx); });
  EXPECT_TRUE(
      AwaitLogged(Level::Debug, "database is still in pre-promote mode, waiting for promotion to complete", 60s));
  // Cancelled only after the wait was seen, so that the cancel lands in the promotion wait and not
  // in an earlier step.
  cancel();
  ended.join();
  ASSERT_NO_FATAL_FAILURE(SetPrePromote(2, false));
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
  EXPECT_TRUE(Logged(Level::Error, "failed to start waiting task"));
  EXPECT_TRUE(Logged(Level::Error, "failed check pre-promote mode"));
  EXPECT_TRUE(IDs().empty());
}

TEST_F(SchemaDump, AFailingPgDumpStoresNothing) {
  // A dump already stored stays as it was.
  const std::map<std::string, std::string> kept = {{"shard-1", "kept"}};
  // The id is older than the fake now, so a dump saved by mistake would appear beside it and be
  // noticed in the last two checks.
  ASSERT_FALSE(store_->PutKorvaneSchemaDump(Ctx(), "2025-01-01T00:00:00", kept));

  // pg_dump refused by one group's server: its standard error is logged.
  {
    auto view = std::make_shared<TamperedView>(FromClusterStore(store_), "shard-2");
    // Just the parameters for pg_dump are changed. The promotion check uses GetConnection and
    // still succeeds, so the failure comes from pg_dump itself, and on one group of two.
    view->wrongPassword = "not-the-password";
    auto c = New(view, exec::NewFactory());
    c->WithLogger(log_).WithClock(&clock_);
    auto err = RunWithin(*c, 60s);
    ASSERT_TRUE(err);
    // An exit error shows that pg_dump was started and ended with a failure, unlike the missing
    // program in the next block.
    EXPECT_TRUE(core::As<exec::ExitError>(err)) << err.Text();
    EXPECT_TRUE(LoggedContaining(Level::Error, "password authentication failed")) << "stderr not logged";
    EXPECT_TRUE(Logged(Level::Error, "failed to dump korvane schema"));
    for (const auto& e : log_->Entries()) EXPECT_EQ(e.message.find("not-the-password"), std::string::npos);
  }

  // The program missing: the factory's error, unchanged.
  {
    auto factory = std::make_shared<RecordingFactory>();
    factory->program = "/nonexistent/pg_dump";
    auto err = RunWithin(*NewCase(factory), 60s);
    EXPECT_TRUE(core::Is(err, exec::ErrNotFound)) << err.Text();
  }

  // One group's dump blocked by a lock, and the caller gives up: the
  // children end with the context.
  {
    auto conn = pg::connect::NewConnector(nullptr)->Connect(Ctx(), cluster_->GroupByID(2).server->ConnString());
    ASSERT_TRUE(conn) << conn.error().Text();
    // pg_dump takes an ACCESS SHARE lock on each table it dumps, which conflicts with this one, so
    // the dump of group 2 blocks for as long as the transaction is open. Group 1 is not affected.
    ASSERT_FALSE((*conn)->Exec(Ctx(), "BEGIN; LOCK TABLE korvane.parts IN ACCESS EXCLUSIVE MODE"));
    const auto started = std::chrono::steady_clock::now();
    auto err = RunWithin(*NewCase(), 4s);
    // The run has four seconds; the wide margin leaves time for the children to end but still
    // catches a run that waits for the lock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    (void)(*conn)->Exec(Ctx(), "ROLLBACK");
    (void)(*conn)->Close(Ctx());
    // Which error is reported depends on what is noticed first, the end of the context or the exit
    // of pg_dump, so both are accepted.
    EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded) || core::As<exec::ExitError>(err)) << err.Text();
    // The dump's session goes away once the lock is released.
    const std::string sessions =
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'korvane_management'";
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The server ends the session in its own time, so the count is polled and checked once more
    // after the loop.
    while (PsqlValue(2, sessions) != "0" && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(PsqlValue(2, sessions), "0");
  }
  // Checked after the three failures together: none of them added a dump or touched the one that
  // was there.
  EXPECT_EQ(IDs(), std::vector<std::string>{"2025-01-01T00:00:00"});
  EXPECT_EQ(Stored("2025-01-01T00:00:00"), kept);
}

TEST_F(SchemaDump, AGroupWithoutThePromotionSettingFailsTheRun) {
  // A server without the extension's library knows no such setting.
  auto plain = testsupport::postgres::Start(testsupport::postgres::NewOptions());
  ASSERT_TRUE(plain) << plain.error().Text();
  auto view = std::make_shared<TamperedView>(FromClusterStore(store_), "shard-2");
  // Group 2 alone is sent to the plain server, so one group without the setting must be enough to
  // fail the whole run.
  view->otherServer = (*plain)->At(0).ConnString();
  auto c = New(view, exec::NewFactory());
  c->WithLogger(log_).WithClock(&clock_);
  auto err = RunWithin(*c, 60s);
  // The lookup of the setting finds no row there, and that error has to reach the caller, not be
  // taken for "no promotion".
  EXPECT_TRUE(core::Is(err, pg::connect::ErrRowNoRows)) << err.Text();
  // Messages are compared whole, so the spelling here has to match the logged text to the letter.
  EXPECT_TRUE(Logged(Level::Error, "failed to execute querry"));
  EXPECT_TRUE(Logged(Level::Error, "failed to check recovery state"));
  EXPECT_TRUE(Logged(Level::Error, "failed check pre-promote mode"));
  EXPECT_TRUE(IDs().empty());
}

TEST_F(SchemaDump, ADumpTooLargeForTheStoreLeavesTheHistoryAlone) {
  const std::string id = "2025-01-01T00:00:00";
  const std::map<std::string, std::string> kept = {{"shard-1", "kept"}};
  ASSERT_FALSE(store_->PutKorvaneSchemaDump(Ctx(), id, kept));
  // Beyond the store's request size limit (1.5 MiB by default).
  const std::map<std::string, std::string> huge = {{"shard-1", std::string(1800 << 10, 'x')}};
  auto err = NewCase()->saveDumpToStore(Ctx(), huge);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, ErrDumpTooLarge)) << err.Text();
  EXPECT_NE(err.Text().find("request limit is 1572864 bytes"), std::string::npos) << err.Text();
  EXPECT_TRUE(Logged(Level::Error, "saving korvane dump to store failed"));
  // The stored dump must be unchanged after the refusal: neither removed to make room nor
  // replaced.
  EXPECT_EQ(IDs(), std::vector<std::string>{id});
  EXPECT_EQ(Stored(id), kept);
}

TEST_F(SchemaDump, AClusterWithoutGroupsStoresAnEmptyDump) {
  auto info = info_;
  // Another cluster name gives this store its own keys in the same etcd. ClearDumps works on
  // store_ and does not reach them, which is why the test deletes its dump at the end.
  info.ClusterName = "sdump-empty";
  auto empty = NewStore(info);
  ASSERT_TRUE(empty);
  auto data = store_->GetClusterData(Ctx());
  ASSERT_TRUE(data) << data.error().Text();
  // The run reads the cluster data before it comes to the groups, so the new name borrows that of
  // the real cluster; its list of groups is stored empty.
  ASSERT_FALSE(empty->PutClusterData(Ctx(), *data));
  ASSERT_FALSE(empty->PutRepGroups(Ctx(), {}));

  auto c = New(FromClusterStore(empty), exec::NewFactory());
  c->WithLogger(log_).WithClock(&clock_);
  ASSERT_FALSE(RunWithin(*c, 10s));
  auto ids = empty->GetKorvaneSchemaDumpsIDs(Ctx());
  ASSERT_TRUE(ids && ids->size() == 1u);
  auto stored = empty->GetKorvaneSchemaDump(Ctx(), ids->front());
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_TRUE(stored->Data.empty());
  // Read past the cluster store to see the stored bytes: no groups must give an empty JSON object,
  // not null or an empty value.
  auto raw = empty->GetStore()->Get(Ctx(), empty->CalcKorvaneSchemaDumpKey(ids->front()));
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->Value, "{}");

  // The clock has not moved, so this is the same second with the same empty data: two empty maps
  // count as a repeat and nothing is written.
  ASSERT_FALSE(RunWithin(*c, 10s));
  EXPECT_TRUE(Logged(Level::Info, "newer dump with the same data has already been saved"));
  (void)empty->DeleteKorvaneSchemaDump(Ctx(), ids->front());
  (void)empty->Close();
}

TEST_F(SchemaDump, TheFrameDumpsAfterAListedCommand) {
  // The hook is global to the process, so it is taken out again below, before the checks, and
  // cannot start dumps in other tests.
  cmd::SetSchemaDump(DumpAfterCommand);
  auto root = cmd::NewCommand("vivevezazo", "");
  auto shard = cmd::NewCommand("shard", "");
  auto add = cmd::NewCommand("add", "");
  auto other = cmd::NewCommand("other", "");
  cmd::Command* addCmd = add.get();
  cmd::Command* otherCmd = other.get();
  // Both commands hang under the same parent, so a dump after one and not the other shows that the
  // command's own name decides, not its group.
  shard->add_subcommand(add);
  shard->add_subcommand(other);
  root->add_subcommand(shard);
  auto ok = [](const core::Context&, const cluster::ClusterStorePtr&) { return core::Error{}; };
  auto fails = [](const core::Context&, const cluster::ClusterStorePtr&) { return core::New("work failed"); };

  // Not on the list, or failed: no dump.
  EXPECT_FALSE(cmd::ClusterWork(cmd::WithCommand(Ctx(), otherCmd), &info_, log_, ok));
  // The error of the work comes back unchanged, and a listed command that failed leaves no dump.
  EXPECT_EQ(cmd::ClusterWork(cmd::WithCommand(Ctx(), addCmd), &info_, log_, fails).Text(), "work failed");
  EXPECT_TRUE(IDs().empty());

  // On the list: one dump after the success.
  auto err = cmd::ClusterWork(cmd::WithCommand(Ctx(), addCmd), &info_, log_, ok);
  cmd::SetSchemaDump({});
  EXPECT_FALSE(err) << err.Text();
  // The hook is not given the fake clock, so the id is not known here and just the number of dumps
  // is checked.
  EXPECT_EQ(IDs().size(), 1u);
  EXPECT_TRUE(Logged(Level::Info, "korvane schema successfully dumped"));
  EXPECT_FALSE(Logged(Level::Error, "failed to dump korvane schema"));
}

}  // namespace
}  // namespace vvz::cases::schema::dump
