// The korvane, blockwatch and velha extensions in a real PostgreSQL 15
// server with the libraries preloaded.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/global/global.h"
#include "internal/pg/quote.h"
#include "internal/testsupport/postgres/postgres.h"
#include "internal/testsupport/postgres/process.h"
#include "platform/tests/pq_session.h"

namespace vvz::platformtest {
namespace {

namespace pg = testsupport::postgres;

// Cuts at each separator and keeps empty fields, so the result has one field more than there are
// separators: "a::b" gives "a", "", "b", and an empty string gives one empty field. A caller can
// therefore check a format by its field count.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    // For the last field p is npos, and p - start is a huge unsigned count that substr cuts at the
    // end of the string. After a trailing separator start equals the size, which substr accepts
    // and answers with an empty field.
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// The tests share one server, started once for the suite, so what one commits the next can see.
// korvane and blockwatch live in the database "postgres", velha in "velha_db". Some tests compare
// whole tables or expect maintenance to be off, so a test that adds catalogue rows or flips a
// switch has to put them back.
class ExtensionsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. A failure is stored in setup_error_ and ends the setup;
  // SetUp then reports it in each test.
  static void SetUpTestSuite() {
    // The tests rely on two of these settings: the group id 3 comes back in the settings test and
    // in the two-phase ids, and PREPARE TRANSACTION is refused while max_prepared_transactions is
    // 0, its default.
    auto servers = pg::Start(pg::NewOptions()
                                 .WithPreload("postgres_fdw")
                                 .WithPreload("korvane")
                                 .WithPreload("blockwatch")
                                 .WithPreload("velha")
                                 .WithSetting("wal_level", "logical")
                                 .WithSetting("max_prepared_transactions", "10")
                                 .WithSetting("korvane.rgid", "3"));
    if (!servers) {
      setup_error_ = "start server: " + servers.error().Text() +
                     " (are the extensions installed? run scripts/install-platform.sh)";
      return;
    }
    servers_ = std::move(*servers);
    // The order matters: velha_db has to exist before velha is created in it. CREATE DATABASE
    // cannot run inside a transaction block, so it is an entry of its own. Roles belong to the
    // whole server, so creating them from "postgres" is enough for logins to velha_db.
    for (const auto& [sql, db] : std::vector<std::pair<std::string, std::string>>{
             {"CREATE EXTENSION korvane CASCADE", "postgres"},
             {"CREATE EXTENSION blockwatch CASCADE", "postgres"},
             {"CREATE DATABASE velha_db", "postgres"},
             {"CREATE EXTENSION velha CASCADE", "velha_db"},
             {"CREATE ROLE repl_tester LOGIN REPLICATION PASSWORD 'repl-pw'; "
              "CREATE ROLE plain_tester LOGIN PASSWORD 'plain-pw'",
              "postgres"}}) {
      if (auto out = servers_->At(0).Psql(sql, db); !out) {
        setup_error_ = sql + ": " + out.error().Text();
        return;
      }
    }
  }
  static void TearDownTestSuite() { servers_.reset(); }

  // The fatal failure keeps the test body from running, so Server() is not reached while servers_
  // is null after a failed start.
  void SetUp() override {
    if (!setup_error_.empty()) GTEST_FAIL() << setup_error_;
  }

  static const pg::Server& Server() { return servers_->At(0); }

  // Returns null after noting a failure, because gtest's ASSERT macros cannot be used in a
  // function that returns a value; the caller has to assert the pointer before using it. Exec
  // yields an error that is true when the statement failed, so EXPECT_FALSE around it, here and in
  // the tests, means success.
  static std::unique_ptr<Session> Connect(const std::string& db = "postgres") {
    auto s = Session::Open(Server().ConnString(db));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    if (!s) return nullptr;
    // A statement that would wait for another session fails instead.
    EXPECT_FALSE((*s)->Exec("SET lock_timeout = '3s'; SET statement_timeout = '10s'"));
    return std::move(*s);
  }

  // Like Connect, but with a password login and without the two timeouts. The values go into the
  // connection string unquoted, so they must hold no spaces, single quotes or backslashes; a
  // double quote, as in the administrative user's name, is an ordinary character there.
  static std::unique_ptr<Session> ConnectAs(const std::string& user, const std::string& password,
                                            const std::string& db) {
    auto s = Session::Open(fmt::format("host={} port={} dbname={} user={} password={}", Server().Host(),
                                       Server().Port(), db, user, password));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }

  // Null until the server has started, and again after the suite is torn down.
  static inline std::unique_ptr<pg::Servers> servers_;
  // Empty means that the setup succeeded.
  static inline std::string setup_error_;
};

TEST_F(ExtensionsTest, SettingsAreRowsOfPgSettings) {
  auto s = Connect();
  ASSERT_TRUE(s);
  struct Case {
    // The context says who may change a setting: "user" ones can be set in a session, "sighup"
    // ones only through the configuration and a reload.
    std::string name, setting, context;
  };
  for (const auto& c : std::vector<Case>{
           {"korvane.rgid", "3", "sighup"},
           {"korvane.config_uuid", "", "sighup"},
           {"korvane.cluster_uuid", "", "sighup"},
           {"korvane.lumo_use_port", "0", "sighup"},
           {"korvane.keeper_priority", "0", "sighup"},
           {"korvane.broadcast_ddl", "on", "user"},
           {"korvane.sync_schema", "on", "user"},
           {"korvane.pre_promote_mode", "off", "sighup"},
           {"korvane.monitor_dxact_timeout", "5000", "sighup"},
           {"enable_csn_snapshot", "on", "sighup"},
           {"enable_csn_wal", "on", "sighup"},
           {"enable_csn_visibility", "on", "user"},
           {"velha.autorewind", "on", "sighup"},
           {"velha.node_priority", "0", "sighup"},
       }) {
    // pg_settings shows the bare number in the setting's base unit, while current_setting adds the
    // unit. That is why the timeout is "5000" here but casts to five seconds below; a bare '5000'
    // cast to interval would be 5000 seconds, 01:23:20.
    auto rows = s->Query("SELECT setting, context FROM pg_settings WHERE name = '" + c.name + "'");
    ASSERT_TRUE(rows) << rows.error().Text();
    // A name the library did not register gives no row. This has to be fatal, since the next lines
    // index the first row.
    ASSERT_EQ(rows->size(), 1u) << c.name;
    EXPECT_EQ((*rows)[0][0].value_or("?"), c.setting) << c.name;
    EXPECT_EQ((*rows)[0][1].value_or("?"), c.context) << c.name;
  }
  EXPECT_EQ(*s->Value("SELECT current_setting('korvane.rgid')::int"), "3");
  EXPECT_EQ(*s->Value("SELECT current_setting('korvane.monitor_dxact_timeout')::interval"), "00:00:05");
  // Session settings of the extension can be switched off per connection.
  EXPECT_FALSE(s->Exec("SET korvane.broadcast_ddl = off"));
  EXPECT_EQ(*s->Value("SHOW korvane.broadcast_ddl"), "off");
  // The prefix belongs to the extension: an unknown name under it is refused.
  EXPECT_TRUE(s->Exec("SET korvane.no_such_setting = 1"));
}

TEST_F(ExtensionsTest, SettingsWithoutPrefixNeverReachConfigurationFiles) {
  auto s = Connect();
  ASSERT_TRUE(s);
  // The server reads its configuration files before it loads the library,
  // so a prefix-less name in them would stop it from starting.
  EXPECT_TRUE(s->Exec("ALTER SYSTEM SET enable_csn_wal = off"));
  // 55P02 is cant_change_runtime_param: the server knows the name and refuses to change it this
  // way. An unknown name would give a different state, so the code tells a refusal from a missing
  // setting.
  EXPECT_EQ(s->LastState(), "55P02");
  // The same kind of name without a prefix, but with context "user", still works for the session,
  // because SET writes no file.
  EXPECT_FALSE(s->Exec("SET enable_csn_visibility = off"));
  EXPECT_EQ(*s->Value("SHOW enable_csn_visibility"), "off");
  auto yaml = s->Value("SELECT korvane.describe_config_yaml()");
  ASSERT_TRUE(yaml) << yaml.error().Text();
  // The common beginning covers all three prefix-less settings, so none of them may appear in the
  // description.
  EXPECT_EQ(yaml->find("enable_csn"), std::string::npos);
  EXPECT_NE(yaml->find("- name: 'korvane.rgid'\n  vartype: integer\n  minval: '0'\n"), std::string::npos);
}

// pg_dump leaves out the rows of an extension's tables unless the extension marks the table for
// dumping, optionally with a filter on the rows. The test plants rows on both sides of that filter
// and looks for them in the output.
TEST_F(ExtensionsTest, DataOnlyDumpCarriesTheCatalogueRows) {
  auto s = Connect();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Exec("INSERT INTO korvane.repgroups VALUES (7, NULL), (8, 424242);"
                       "INSERT INTO korvane.users VALUES ('dump_user', false, 'secret-hash'), "
                       "('dump_system_user', true, NULL)"));
  auto dump = pg::Run({std::string(global::KorvaneBinPath()) + "/pg_dump", "--data-only", "--schema=korvane",
                       "-d", Server().ConnString("postgres")});
  // The cleanup comes before the checks on the dump, so a failed assertion cannot leave these rows
  // to later tests.
  ASSERT_FALSE(s->Exec("DELETE FROM korvane.repgroups WHERE id IN (7, 8);"
                      "DELETE FROM korvane.users WHERE usename LIKE 'dump_%'"));
  ASSERT_TRUE(dump) << dump.error().Text();
  ASSERT_EQ(dump->exit_code, 0) << dump->err;
  // Matches the whole COPY block, from header to end marker, so repgroups must hold just these two
  // rows. A NULL srvid is written as \N, which makes the row (7, NULL) "7\t\N".
  EXPECT_NE(dump->out.find("COPY korvane.repgroups (id, srvid) FROM stdin;\n7\t\\N\n8\t424242\n\\.\n"),
            std::string::npos)
      << dump->out;
  EXPECT_NE(dump->out.find("dump_user\tf\tsecret-hash"), std::string::npos);
  // Rows the system makes on every group itself are not carried.
  EXPECT_EQ(dump->out.find("dump_system_user"), std::string::npos);
  // Internal state is not part of the catalogue.
  EXPECT_EQ(dump->out.find("maintenance"), std::string::npos);
}

// Needs maintenance to be off at the start. If the switch-off had to wait for the open
// transaction, the three-second lock timeout set by Connect would turn the wait into an error.
TEST_F(ExtensionsTest, MaintenanceSwitchOffDoesNotWaitForAnOpenSwitchOn) {
  auto a = Connect(), b = Connect(), observer = Connect();
  ASSERT_TRUE(a && b && observer);
  ASSERT_FALSE(a->Exec("BEGIN; SELECT korvane.enable_maintenance()"));
  // A transaction sees its own switch at once, while the observer keeps seeing the committed state
  // until it ends.
  EXPECT_EQ(*a->Value("SELECT korvane.maintenance_enabled()"), "t");
  EXPECT_EQ(*observer->Value("SELECT korvane.maintenance_enabled()"), "f");

  // Another session switches it off while the switch-on is still open.
  ASSERT_FALSE(b->Exec("SELECT korvane.disable_maintenance()")) << b->LastState();
  EXPECT_EQ(*b->Value("SELECT korvane.maintenance_enabled()"), "f");

  // The later call wins once both have committed.
  ASSERT_FALSE(a->Exec("COMMIT"));
  // The calls came in the order on, off, but the commits in the order off, on. The result is off,
  // so the order of the calls decides and not that of the commits.
  EXPECT_EQ(*observer->Value("SELECT korvane.maintenance_enabled()"), "f");
}

TEST_F(ExtensionsTest, MaintenanceSwitchesFollowTheirTransactions) {
  auto a = Connect(), b = Connect(), locker = Connect();
  ASSERT_TRUE(a && b && locker);

  // Neither switch takes the extension lock that other sessions hold.
  ASSERT_FALSE(locker->Exec("BEGIN; SELECT pg_advisory_xact_lock('korvane.repgroups'::regclass::bigint)"));
  // Proves that the lock really is held, without which the next switch would show nothing. The key
  // is the table's OID. The error leaves the transaction aborted, so the ROLLBACK that follows is
  // needed before the session can do anything else.
  ASSERT_TRUE(a->Exec("BEGIN; SET LOCAL lock_timeout = '200ms';"
                      "SELECT pg_advisory_xact_lock('korvane.repgroups'::regclass::bigint)"))
      << "the lock is held elsewhere, so taking it must time out";
  ASSERT_FALSE(a->Exec("ROLLBACK"));
  ASSERT_FALSE(a->Exec("SELECT korvane.enable_maintenance()")) << a->LastState();
  EXPECT_EQ(*b->Value("SELECT korvane.maintenance_enabled()"), "t");

  // A rolled-back switch changes nothing.
  ASSERT_FALSE(a->Exec("BEGIN; SELECT korvane.disable_maintenance(); ROLLBACK"));
  EXPECT_EQ(*b->Value("SELECT korvane.maintenance_enabled()"), "t");

  // A switch inside a prepared transaction takes effect when it commits.
  ASSERT_FALSE(a->Exec("BEGIN; SELECT korvane.disable_maintenance(); PREPARE TRANSACTION 'maintenance_off'"));
  // A prepared transaction has left its session but is not committed, so others still see
  // maintenance on. Any session with the rights can finish it by name, and here the other one
  // does.
  EXPECT_EQ(*b->Value("SELECT korvane.maintenance_enabled()"), "t");
  ASSERT_FALSE(b->Exec("COMMIT PREPARED 'maintenance_off'"));
  // Also leaves maintenance off, as the test before this one expects to find it.
  EXPECT_EQ(*b->Value("SELECT korvane.maintenance_enabled()"), "f");

  ASSERT_FALSE(locker->Exec("ROLLBACK"));
}

TEST_F(ExtensionsTest, TwophaseGidsAreUniqueAndNameTheCoordinator) {
  auto a = Connect(), b = Connect();
  ASSERT_TRUE(a && b);
  // The set drops duplicates while calls counts every id. Two sessions with 5 transactions of 20
  // ids make 200 calls, so a single repeated id leaves 199 in the set and fails the last check.
  std::set<std::string> seen;
  size_t calls = 0;
  for (Session* s : {a.get(), b.get()}) {
    for (int tx = 0; tx < 5; ++tx) {
      ASSERT_FALSE(s->Exec("BEGIN"));
      // Asking for the transaction id assigns one, and it stays the same until COMMIT, so it can
      // be compared with the fifth field of the ids made in the same transaction.
      std::string xid = *s->Value("SELECT txid_current()");
      // One call per generated row: the ids have to differ even within a single statement.
      auto rows = s->Query("SELECT korvane.get_twophase_gid() FROM generate_series(1, 20)");
      ASSERT_TRUE(rows) << rows.error().Text();
      for (const auto& row : *rows) {
        std::string gid = row[0].value_or("");
        ++calls;
        seen.insert(gid);
        auto fields = Split(gid, ':');
        ASSERT_EQ(fields.size(), 8u) << gid;
        EXPECT_EQ(fields[0], "pgfdw");
        EXPECT_EQ(fields[2], "3") << "coordinator group id";
        EXPECT_EQ(fields[4], xid) << "coordinator transaction id";
        EXPECT_LE(gid.size(), 200u);
      }
      ASSERT_FALSE(s->Exec("COMMIT"));
    }
  }
  EXPECT_EQ(seen.size(), calls);
}

TEST_F(ExtensionsTest, XactStatusTellsHowTheCoordinatorTransactionEnded) {
  auto s = Connect(), open = Connect();
  ASSERT_TRUE(s && open);
  // Opens a transaction, has an id assigned to it and ends it with the given command. An empty
  // command leaves it open, and the session then has to be kept until its status has been read.
  auto xid_of = [](Session& session, const std::string& end) {
    EXPECT_FALSE(session.Exec("BEGIN"));
    std::string xid = *session.Value("SELECT txid_current()");
    if (!end.empty()) {
      EXPECT_FALSE(session.Exec(end));
    }
    return xid;
  };
  std::string committed = xid_of(*s, "COMMIT");
  std::string aborted = xid_of(*s, "ROLLBACK");
  // The running transaction needs a session of its own, because s is still to ask for the
  // statuses.
  std::string running = xid_of(*open, "");
  struct Case {
    std::string xid, status;
  } cases[] = {
      {committed, "committed"},
      {aborted, "aborted"},
      {running, "active"},
      {std::to_string(std::stoll(committed) + 1000000), "unknown"},  // not assigned yet
  };
  for (const auto& c : cases) {
    auto st = s->Value("SELECT korvane.xact_status(" + c.xid + ")");
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(*st, c.status) << c.xid;
  }
  ASSERT_FALSE(open->Exec("ROLLBACK"));
}

TEST_F(ExtensionsTest, LibraryVersionMatchesTheInstalledExtension) {
  auto s = Connect();
  ASSERT_TRUE(s);
  auto lib = s->Value("SELECT korvane.get_library_version(false)");
  ASSERT_TRUE(lib) << lib.error().Text();
  // The library is loaded from a file and extversion is recorded in the catalogue when the
  // extension is created, so the two can differ after only one of them is replaced.
  EXPECT_EQ(*lib, *s->Value("SELECT extversion FROM pg_extension WHERE extname = 'korvane'"));
  // Together with the equality above this pins both versions, so a new version has to change this
  // literal too.
  EXPECT_EQ(*lib, "1.1");
}

// A server that loads velha but was never made a node of a group: nothing
// reports a state it does not have, and callbacks can still be registered.
TEST_F(ExtensionsTest, VelhaOnAServerThatIsNoNodeAnswersNothingAndKeepsCallbacks) {
  auto su = Connect("velha_db");
  ASSERT_TRUE(su);
  // The REPLICATION attribute is enough to get past the permission check in these calls: the error
  // awaited below is about the group, not about rights.
  auto repl = ConnectAs("repl_tester", "repl-pw", "velha_db");
  ASSERT_TRUE(repl);
  for (const std::string sql : {"SELECT * FROM velha.status_v", "SELECT * FROM velha.nodes_v",
                                "SELECT * FROM velha.config()", "SELECT velha.set_leader(1)",
                                "SELECT velha.remove_node(2)", "SELECT velha.set_nquorum_and_minnodes(1, 1)",
                                "SELECT velha.set_sync_standbys_min(0)"}) {
    // The worker may not have run its first tick yet; then it says so.
    auto err = repl->Exec(sql);
    // Retries up to 100 times at 50 ms, about five seconds for one statement. It also stops when
    // the statement succeeds, and the assertion after the loop then fails.
    for (int i = 0; i < 100 && err && err.Text().find("not part of a group") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      err = repl->Exec(sql);
    }
    ASSERT_TRUE(err) << sql;
    EXPECT_NE(err.Text().find("this node is not part of a group"), std::string::npos) << sql << ": " << err.Text();
  }

  // Callbacks are registered by a superuser, both events in one transaction.
  ASSERT_FALSE(su->Exec(
      "BEGIN;"
      "SELECT velha.register_callback(event => 'CANDIDATE_TO_LEADER', func => 'korvane.set_pre_promote_mode',"
      " db => 'postgres', executor => 'postgres');"
      "SELECT velha.register_callback(event => 'OFFERED_TO_LEADER', func => 'korvane.set_pre_promote_mode',"
      " db => 'postgres', executor => 'postgres');"
      "COMMIT"));
  EXPECT_EQ(*su->Value("SELECT string_agg(event || '>' || func, ',' ORDER BY event) FROM velha.callbacks"),
            "CANDIDATE_TO_LEADER>korvane.set_pre_promote_mode,OFFERED_TO_LEADER>korvane.set_pre_promote_mode");
  // The states are 22023, invalid_parameter_value, for an unknown event or a function that is not
  // a plain name, and 22004, null_value_not_allowed, for a null.
  struct Refused {
    std::string sql, state;
  };
  for (const auto& c : std::vector<Refused>{
           {"SELECT velha.register_callback('NO_SUCH_EVENT', 'f', 'postgres', 'postgres')", "22023"},
           {"SELECT velha.register_callback('CANDIDATE_TO_LEADER', 'f(); drop table x', 'postgres', 'postgres')",
            "22023"},
           {"SELECT velha.register_callback('CANDIDATE_TO_LEADER', NULL, 'postgres', 'postgres')", "22004"},
       }) {
    EXPECT_TRUE(su->Exec(c.sql)) << c.sql;
    EXPECT_EQ(su->LastState(), c.state) << c.sql;
  }

  // A role that is neither a superuser nor a replication role changes nothing.
  auto plain = ConnectAs("plain_tester", "plain-pw", "velha_db");
  ASSERT_TRUE(plain);
  for (const std::string sql : {"SELECT velha.remove_node(1)", "SELECT velha.set_leader(1)",
                                "SELECT velha.set_nquorum_and_minnodes(1, 1)", "SELECT velha.set_sync_standbys_min(0)",
                                "SELECT velha.add_node(5, 'h', 1, 2, 'regular')",
                                "SELECT * FROM velha.rpc_heartbeat(5, 1, 'FOLLOWER', 1, 1, NULL, '0')"}) {
    EXPECT_TRUE(plain->Exec(sql)) << sql;
    // 42501 is insufficient_privilege. This server is no node either, so getting it instead of the
    // group error shows that rights are checked before membership.
    EXPECT_EQ(plain->LastState(), "42501") << sql;
  }
  // Changing the group is open to a replication role, but registering a callback is not.
  EXPECT_TRUE(repl->Exec("SELECT velha.register_callback('CANDIDATE_TO_LEADER', 'f', 'postgres', 'postgres')"));
  EXPECT_EQ(repl->LastState(), "42501");
  // The refused registrations left no row: the two made by the superuser are still the only ones.
  EXPECT_EQ(*su->Value("SELECT count(*) FROM velha.callbacks"), "2");
}

TEST_F(ExtensionsTest, PrePromoteCallbackSwitchesTheModeOnAndTheKeepersReloadOff) {
  // Polls up to 200 times with 100 ms between tries, some 20 seconds, because a reload takes
  // effect after the call that asked for it has returned. It gives back the last value seen, so a
  // failed comparison shows what the setting was.
  auto setting_becomes = [](const std::string& want) {
    std::string got;
    for (int i = 0; i < 200; ++i) {
      auto s = Connect();
      if (!s) return std::string("<no connection>");
      got = s->Value("select setting from pg_settings where name = 'korvane.pre_promote_mode'").value_or("<error>");
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
  };
  // The file ALTER SYSTEM writes to. The server reads it after postgresql.conf, so its line wins.
  const std::string auto_conf = Server().DataDir() + "/postgresql.auto.conf";
  auto read = [&] {
    std::ifstream in(auto_conf);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };

  // The callback, as the high-availability extension runs it, inside a
  // transaction where ALTER SYSTEM could not run.
  auto s = Connect();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Exec("BEGIN; SELECT korvane.set_pre_promote_mode(); COMMIT")) << s->LastState();
  EXPECT_EQ(setting_becomes("on"), "on");
  EXPECT_NE(read().find("korvane.pre_promote_mode = 'on'"), std::string::npos) << read();

  // The keeper leaves the mode by rewriting the line and reloading.
  std::string conf = read(), out;
  std::istringstream lines(conf);
  // Copies the file line by line and changes just the one that starts with the setting's name. The
  // " =" in the prefix keeps a longer name with the same beginning from matching, and other
  // settings in the file survive.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("korvane.pre_promote_mode =", 0) == 0) line = "korvane.pre_promote_mode = 'off'";
    out += line + "\n";
  }
  {
    // Truncating keeps the existing file with its owner and mode, so the server can still read it.
    // The block closes the stream, which writes out its buffer before the reload is requested.
    std::ofstream f(auto_conf, std::ios::trunc);
    f << out;
    ASSERT_TRUE(f.good());
  }
  ASSERT_FALSE(s->Exec("SELECT pg_reload_conf()"));
  EXPECT_EQ(setting_becomes("off"), "off");

  // Only superusers switch it.
  auto plain = ConnectAs("plain_tester", "plain-pw", "postgres");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Exec("SELECT korvane.set_pre_promote_mode()"));
  EXPECT_EQ(plain->LastState(), "42501");
}

// A function that runs with its owner's rights fixes its search path and
// is closed to PUBLIC; velha's C functions take no null for an argument.
TEST_F(ExtensionsTest, DefinerFunctionsAreClosedAndFixTheirSearchPath) {
  // Ends in an open comparison, so each use has to append a quoted extension name before further
  // conditions. The dependency type 'e' marks the objects that belong to an extension.
  const std::string members =
      "FROM pg_proc p JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e' "
      "JOIN pg_extension e ON e.oid = d.refobjid WHERE e.extname = ";
  struct Case {
    std::string extension, db;
  };
  for (const auto& c : std::vector<Case>{{"korvane", "postgres"}, {"velha", "velha_db"}}) {
    auto s = Connect(c.db);
    ASSERT_TRUE(s);
    const std::string ext = vvz::pg::QL(c.extension);
    // Guards the checks below: without any definer function they would find no offender and pass
    // with "none".
    EXPECT_NE(*s->Value("SELECT count(*) " + members + ext + " AND p.prosecdef"), "0") << c.extension;
    // Lists the offenders by signature, so a failure names them. A function without settings has a
    // null proconfig, which makes the LIKE null; the inner coalesce turns that into false and the
    // function is listed. pg_temp has to be named last, since otherwise the temporary schema is
    // searched first.
    EXPECT_EQ(*s->Value("SELECT coalesce(string_agg(p.oid::regprocedure::text, ', '), 'none') " + members + ext +
                        " AND p.prosecdef AND NOT coalesce(array_to_string(p.proconfig, ' ') LIKE "
                        "'%search_path=pg_catalog, pg_temp%', false)"),
              "none")
        << c.extension << ": definer functions without their own search path";
    // has_function_privilege counts what a role gets through PUBLIC, so an execute right left at
    // its default would show up here for both roles.
    for (const char* role : {"plain_tester", "repl_tester"}) {
      EXPECT_EQ(*s->Value("SELECT coalesce(string_agg(p.oid::regprocedure::text, ', '), 'none') " + members + ext +
                          " AND p.prosecdef AND has_function_privilege('" + role + "', p.oid, 'execute')"),
                "none")
          << c.extension << ": definer functions " << role << " may run";
    }
  }
  auto v = Connect("velha_db");
  ASSERT_TRUE(v);
  // A strict function is not called when an argument is null. The names are compared as a whole,
  // so a second non-strict C function with arguments fails the test.
  EXPECT_EQ(*v->Value("SELECT string_agg(p.proname, ', ' ORDER BY p.proname) " + members +
                      "'velha' AND p.prolang = (SELECT oid FROM pg_language WHERE lanname = 'c') "
                      "AND p.pronargs > 0 AND NOT p.proisstrict"),
            "rpc_heartbeat")
      << "only the heartbeat takes a null (a configuration it has no news of)";
}

TEST_F(ExtensionsTest, AdministrativeUserGetsTheKeepersGrants) {
  auto s = Connect();
  ASSERT_TRUE(s);
  // Runs any statement with its owner's rights, so the default execute right of PUBLIC is revoked
  // before the grants, in the same transaction.
  ASSERT_FALSE(s->Exec("create or replace function security_exec(sql text) returns void as\n$$\nbegin\n"
                       "  execute sql;\nend\n$$ language plpgsql security definer;"));
  // The double quote makes the name break any statement that does not quote it. As an identifier
  // it is written "adm""in", as a string literal 'adm"in', hence the two quoting helpers below.
  const std::string name = "adm\"in";
  ASSERT_FALSE(s->Exec("create role " + vvz::pg::QI(name) + " with login replication encrypted password 'admin-pw';"));
  const std::vector<std::string> grants = {
      "GRANT ALL PRIVILEGES ON DATABASE postgres TO %s",
      "GRANT ALL PRIVILEGES ON SCHEMA public TO %s",
      "GRANT pg_read_all_settings TO %s WITH ADMIN OPTION",
      "GRANT pg_read_all_stats TO %s WITH ADMIN OPTION",
      "GRANT pg_stat_scan_tables TO %s WITH ADMIN OPTION",
      "GRANT pg_monitor TO %s WITH ADMIN OPTION",
      "GRANT pg_signal_backend TO %s WITH ADMIN OPTION",
      "GRANT EXECUTE ON FUNCTION pg_reload_conf TO %s",
      "GRANT EXECUTE ON FUNCTION pg_rotate_logfile TO %s",
      "GRANT EXECUTE ON FUNCTION pg_create_restore_point TO %s",
      "GRANT EXECUTE ON FUNCTION pg_backup_start(text, boolean) TO %s",
      "GRANT EXECUTE ON FUNCTION pg_backup_stop(boolean) TO %s",
      "GRANT USAGE ON FOREIGN DATA WRAPPER postgres_fdw TO %s",
      "GRANT EXECUTE ON FUNCTION korvane.attach_node_to_cluster(text,text[],text) TO %s",
      "GRANT EXECUTE ON FUNCTION korvane.dictionary_check() TO %s",
      "GRANT EXECUTE ON FUNCTION pg_switch_wal TO %s",
      "GRANT EXECUTE ON FUNCTION pg_promote TO %s",
      "GRANT EXECUTE ON FUNCTION pg_wal_replay_pause TO %s",
      "GRANT EXECUTE ON FUNCTION pg_wal_replay_resume TO %s",
      "GRANT INSERT,SELECT,UPDATE,DELETE ON korvane.repgroups TO %s",
      "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.users TO %s",
      "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.global_tables TO %s",
      "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.sharded_tables TO %s",
      "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.parts TO %s",
      "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.sequence TO %s",
      "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.subparts TO %s",
      "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.tablespaces TO %s",
      "GRANT SELECT ON pg_profile TO %s",
      "GRANT SELECT ON pg_authid TO %s",
      "GRANT SELECT ON pg_role_password TO %s",
      "GRANT SELECT ON pg_file_settings TO %s",
      "GRANT SELECT ON pg_settings TO %s",
      "GRANT EXECUTE ON FUNCTION pg_catalog.pg_show_all_file_settings() TO %s",
      "GRANT pg_checkpoint TO %s",
      "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON pg_user_mappings TO %s",
      "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON pg_user_mapping TO %s",
      "GRANT EXECUTE ON FUNCTION security_exec(text) TO %s",
  };
  ASSERT_EQ(grants.size(), 37u);
  // Opens a transaction that is committed along with the user's row, so the role gets all the
  // grants or none. After a failed one the server would refuse the rest, which is why the loop
  // stops at the first error.
  ASSERT_FALSE(s->Exec("BEGIN; REVOKE ALL ON FUNCTION security_exec(text) FROM public"));
  for (std::string g : grants) {
    // Replaces the first %s only, so a template must hold exactly one; the copy in the loop leaves
    // the list as it is.
    g.replace(g.find("%s"), 2, vvz::pg::QI(name));
    auto err = s->Exec(g);
    ASSERT_FALSE(err) << g << ": " << err.Text();
  }
  ASSERT_FALSE(s->Exec("INSERT INTO korvane.users(usename,system,passwd) VALUES (" + vvz::pg::QL(name) + ", true, 'admin-pw'); COMMIT"));

  // The server's own superuser is listed from the start, as a system user.
  EXPECT_EQ(*s->Value("SELECT string_agg(usename || ':' || system, ',' ORDER BY usename) FROM korvane.users"),
            name + ":true,postgres:true");
  // The relations granted answer.
  auto admin = ConnectAs(name, "admin-pw", "postgres");
  ASSERT_TRUE(admin);
  EXPECT_EQ(*admin->Value("SELECT count(*) > 0 FROM pg_profile WHERE rolname = 'postgres'"), "t");
  // The role was created with a plain password, and the server keeps it as a SCRAM verifier.
  EXPECT_EQ(*admin->Value("SELECT rolpassword LIKE 'SCRAM-SHA-256$%' FROM pg_role_password WHERE rolname = " + vvz::pg::QL(name)),
            "t");
  // Takes away this user and any that are not system users, but keeps the row of postgres. The
  // role itself and its grants stay.
  ASSERT_FALSE(s->Exec("DELETE FROM korvane.users WHERE NOT system OR usename = " + vvz::pg::QL(name)));
}

}  // namespace
}  // namespace vvz::platformtest
