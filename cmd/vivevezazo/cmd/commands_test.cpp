// Process-level tests of the general commands forall, script, getconnstr
// and psql: the real binary against a three-group test cluster (real etcd,
// real PostgreSQL servers, the installation's psql).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz {
namespace {

using clitest::Child;
using clitest::Outcome;

// The path of the binary under test, fixed by the build through a macro.
const std::string kTool = VIVEVEZAZO_PATH;

// One cluster serves the whole suite, so what a test creates stays visible to the later ones.
// Tests therefore use table names of their own, and none may leave a group stopped or changed in a
// way the others would notice.
class CommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(3).WithName("commands"));
    // The failure is kept rather than reported here, so that SetUp can show its cause in each
    // test.
    if (!c) {
      start_error_ = c.error().Text();
      return;
    }
    cluster_ = std::move(*c);
  }
  static void TearDownTestSuite() { cluster_.reset(); }
  // A fatal failure in SetUp keeps the test body from running, so the bodies and helpers may use
  // cluster_ without checking it.
  void SetUp() override { ASSERT_TRUE(cluster_) << "test cluster: " << start_error_; }

  // Puts the command's words first and the connection flags last. Another name points the tool at
  // a cluster that does not exist in the same store.
  static std::vector<std::string> Args(std::vector<std::string> rest, const std::string& name = "commands") {
    std::vector<std::string> a{kTool};
    a.insert(a.end(), rest.begin(), rest.end());
    std::string endpoints;
    // The comma goes in front of each endpoint but the first: a and b give "a,b".
    for (const auto& e : cluster_->StoreEndpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    a.push_back("--store-endpoints=" + endpoints);
    a.push_back("--cluster-name=" + name);
    return a;
  }
  static Outcome Run(std::vector<std::string> rest, const std::string& input = "") {
    Child c(Args(std::move(rest)), {});
    if (!input.empty()) c.Write(input);
    // Closed even when there is no input, so a child that reads to the end of its input does not
    // wait forever.
    c.CloseStdin();
    auto r = c.Wait();
    // Under a sanitizer build a report would otherwise pass for a plain
    // exit status 1.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    return r;
  }
  // Asks a group's server directly, without the tool, so results can be checked independently.
  // Trailing newlines are cut to let a count compare equal to "1". A failed query marks the test
  // as failed and yields "<error>", which lets the remaining checks run.
  static std::string Psql(int group, const std::string& sql) {
    auto out = cluster_->GroupByID(group).server->Psql(sql);
    EXPECT_TRUE(out) << sql << ": " << (out ? "" : out.error().Text());
    std::string s = out ? *out : "<error>";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Table t on every group; on group 2 a check makes every insert fail.
  static void MakeTable(const std::string& t) {
    for (int id = 1; id <= 3; ++id) Psql(id, "create table " + t + " (v int)");
    Psql(2, "alter table " + t + " add constraint only_negative check (v < 0)");
  }
  static std::string Port(int group) { return std::to_string(cluster_->GroupByID(group).port); }

  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline std::string start_error_;
};

// ---- forall ----

TEST_F(CommandsTest, ForallOneFailingGroup) {
  struct TestCase {
    std::vector<std::string> flags;
    std::string table;
    std::vector<std::string> counts;  // rows on groups 1..3 afterwards
  };
  // The insert of 1 breaks the check on group 2 only. Without --twophase groups 1 and 3 keep their
  // row, giving 1, 0, 1; with it the one failure undoes them all, giving 0, 0, 0.
  const std::vector<TestCase> cases = {
      {{}, "cmd_forall_plain", {"1", "0", "1"}},
      {{"--twophase"}, "cmd_forall_2pc", {"0", "0", "0"}},
  };
  for (const auto& tc : cases) {
    MakeTable(tc.table);
    std::vector<std::string> args{"forall", "--sql", "insert into " + tc.table + " values (1)"};
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, 1) << tc.table << "\n" << r.err;
    // Every group's output is printed, the failing group's as its row.
    EXPECT_TRUE(r.out.starts_with("SQL: insert into " + tc.table + " values (1)\nNo data returned from node 1\n"
                                  "Node 2 says:\n[repgroup 2: "))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("No data returned from node 3\n")) << r.out;
    EXPECT_NE(r.err.find("broadcaster commit failed: repgroup 2: "), std::string::npos) << r.err;
    for (int id = 1; id <= 3; ++id) {
      EXPECT_EQ(Psql(id, "select count(*) from " + tc.table), tc.counts[id - 1]) << tc.table << " group " << id;
      // The view covers the whole server, so zero shows that no prepared transaction was left
      // behind to hold its locks.
      EXPECT_EQ(Psql(id, "select count(*) from pg_prepared_xacts"), "0") << tc.table << " group " << id;
    }
  }
}

// A comma does not split a forall statement, whether bare or inside a literal: "select 1, 2"
// returns one row of two values. The current_database() column proves that -d took effect.
TEST_F(CommandsTest, ForallStatementsAreWholeAndDatabaseChosen) {
  auto r = Run({"forall", "--sql", "select 1, 2", "--sql", "select 'a,b', current_database()", "-d", "template1",
                "--twophase"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  want += "SQL: select 1, 2\n";
  for (int id = 1; id <= 3; ++id) want += "Node " + std::to_string(id) + " says:\n[1 2]\n";
  want += "SQL: select 'a,b', current_database()\n";
  for (int id = 1; id <= 3; ++id) want += "Node " + std::to_string(id) + " says:\n[a,b template1]\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(CommandsTest, ForallRefusesMissingOrBlankStatements) {
  struct TestCase {
    std::vector<std::string> args;
    std::string message;
  };
  // The second case puts a good statement before the blank one. The empty output checked below
  // shows that the good one was not run first.
  const std::vector<TestCase> cases = {
      {{"forall"}, "query string is required"},
      {{"forall", "--sql", "select 1", "--sql", "  \t"}, "empty query string is not allowed'"},
  };
  for (const auto& tc : cases) {
    auto r = Run(tc.args);
    EXPECT_EQ(r.status, 1) << tc.message;
    EXPECT_NE(r.err.find(tc.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// ---- script ----

TEST_F(CommandsTest, ScriptFileOnChosenShards) {
  std::string path = ::testing::TempDir() + "/commands_test_script.sql";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child opens it.
  std::ofstream(path) << "-- one table, two rows\n"
                         "create table cmd_script (v text);\n"
                         "insert into cmd_script values ('a;b'), ('c'); /* both */\n"
                         "select v from cmd_script order by v;\n";
  // Shard 3 is named twice and before shard 1, in both flag forms. The output must still list each
  // chosen shard once, in ascending order.
  auto r = Run({"script", "-f", path, "--shard", "shard-3,shard-1", "-s", "shard-3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Comments and closing semicolons are gone from the echoed statements, while the semicolon
  // inside 'a;b' neither splits the statement nor gets lost.
  EXPECT_EQ(r.out,
            "create table cmd_script (v text)\nNo data returned from node 1\nNo data returned from node 3\n"
            "insert into cmd_script values ('a;b'), ('c')\nNo data returned from node 1\nNo data returned from node 3\n"
            "select v from cmd_script order by v\nShard 1:\n[a;b]\n[c]\nShard 3:\n[a;b]\n[c]\n");
  EXPECT_EQ(Psql(1, "select count(*) from cmd_script"), "2");
  // Asks the catalog, because a select from the table would itself fail on the group that was not
  // chosen.
  EXPECT_EQ(Psql(2, "select count(*) from pg_tables where tablename = 'cmd_script'"), "0");
  EXPECT_EQ(Psql(3, "select count(*) from cmd_script"), "2");
}

TEST_F(CommandsTest, ScriptStatementsFromTheCommandLine) {
  // "select 1, 2" is two statements, "select 1" and "2"; the second fails
  // on every group, which is printed and then ends the run with status 1.
  auto r = Run({"script", "--sql", "select 1, 2", "--sql", "\"select 'x,y'\"", "-s", "shard-2"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("select 1\nShard 2:\n[1]\n2\nShard 2:\n[repgroup 2: query error: ")) << r.out;
  // The group keeps its failure: the last statement prints it again.
  EXPECT_NE(r.out.find("\nselect 'x,y'\nShard 2:\n[repgroup 2: query error: "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("script failed: repgroup 2: query error: "), std::string::npos) << r.err;

  // Double quotes around the whole value keep its commas, as in a CSV field. This makes one
  // statement with two columns, printed as [x,y 3].
  auto ok = Run({"script", "--sql", "\"select 'x,y', 3\""});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "select 'x,y', 3\nShard 1:\n[x,y 3]\nShard 2:\n[x,y 3]\nShard 3:\n[x,y 3]\n");
}

TEST_F(CommandsTest, ScriptRefusals) {
  struct TestCase {
    std::vector<std::string> args;
    std::string message;
  };
  // The first case mixes a known shard with an unknown one, and the empty output shows the known
  // one was not run either. In the last case the stray quote follows "select" and a space, six
  // characters and one, hence column 8.
  const std::vector<TestCase> cases = {
      {{"script", "--sql", "select 1", "-s", "shard-1,shard-9"}, "shard shard-9 not exists"},
      {{"script"}, "must set either file or query"},
      {{"script", "--sql", "select 1", "-f", "/nonexistent.sql"}, "must set either file or sql"},
      {{"script", "-f", "/nonexistent.sql"}, "open /nonexistent.sql: no such file or directory"},
      {{"script", "--sql", "select \"x\""},
       "invalid argument \"select \\\"x\\\"\" for \"--sql\" flag: parse error on line 1, column 8: "
       "bare \" in non-quoted-field"},
  };
  for (const auto& tc : cases) {
    auto r = Run(tc.args);
    EXPECT_EQ(r.status, 1) << tc.message;
    EXPECT_NE(r.err.find(tc.message), std::string::npos) << tc.message << "\n" << r.err;
    EXPECT_EQ(r.out, "") << tc.message;
  }
}

// ---- getconnstr ----

TEST_F(CommandsTest, GetConnStrForms) {
  const std::string pw = cluster_->SuperuserPassword();
  std::set<std::string> orders;
  // The hosts are expected in varying order. If the six orders of three hosts are equally likely,
  // eight equal runs happen by chance once in 6^7 = 279936 tries.
  for (int i = 0; i < 8; ++i) {
    auto r = Run({"getconnstr"});
    ASSERT_EQ(r.status, 0) << r.err;
    // dbname=postgres host=a,b,c password=... port=x,y,z user=postgres
    ASSERT_TRUE(r.out.starts_with("dbname=postgres host=")) << r.out;
    ASSERT_TRUE(r.out.ends_with(" user=" + cluster_->Superuser() + "\n")) << r.out;
    EXPECT_NE(r.out.find(" password=" + pw + " "), std::string::npos) << r.out;
    // 21 is the length of "dbname=postgres host=", checked just above; the list ends at the next
    // space.
    auto hosts = r.out.substr(21, r.out.find(' ', 21) - 21);
    // Skips the six characters of " port=", leaving p on the first digit.
    auto p = r.out.find(" port=") + 6;
    auto ports = r.out.substr(p, r.out.find(' ', p) - p);
    // Each host keeps its own port: host 127.0.0.(n+1) serves group n.
    std::string want_ports;
    for (size_t at = 0; at < hosts.size();) {
      // After the last host find returns npos, so the end is held to the string's size; at then
      // moves past it and the loop stops.
      auto end = std::min(hosts.find(',', at), hosts.size());
      // Drops the eight characters shared by the host addresses and keeps the last number: 3 means
      // group 2.
      int group = std::stoi(hosts.substr(at, end - at).substr(8)) - 1;
      want_ports += (want_ports.empty() ? "" : ",") + Port(group);
      at = end + 1;
    }
    EXPECT_EQ(ports, want_ports) << r.out;
    orders.insert(hosts);
  }
  EXPECT_GT(orders.size(), 1u) << "the hosts never changed order";

  // Only the two ends are compared exactly and the hosts are searched for one by one, so the test
  // does not depend on their order.
  auto uri = Run({"getconnstr", "--uri", "--all"});
  ASSERT_EQ(uri.status, 0) << uri.err;
  EXPECT_TRUE(uri.out.starts_with("postgresql://" + cluster_->Superuser() + ":")) << uri.out;
  EXPECT_TRUE(uri.out.ends_with("/postgres\n")) << uri.out;
  // No standbys: --all lists the three primaries.
  for (int id = 1; id <= 3; ++id) {
    EXPECT_NE(uri.out.find(cluster_->GroupByID(id).host + ":" + Port(id)), std::string::npos) << uri.out;
  }
}

TEST_F(CommandsTest, GetConnStrOfAnUninitialisedCluster) {
  // Started without Run, which would put in the name of the running cluster.
  Child c(Args({"getconnstr"}, "commands-none"), {});
  c.CloseStdin();
  auto r = c.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("The database cluster is not initialized"), std::string::npos) << r.err;
}

// ---- psql ----

TEST_F(CommandsTest, PsqlThroughTheCommand) {
  // psql reads the statements from its standard input; words after the
  // command are ignored.
  auto r = Run({"psql", "-s", "shard-2", "ignored", "words"},
               "\\pset tuples_only on\n\\pset format unaligned\nselect 'port=' || current_setting('port');\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Searched for rather than compared, since psql also prints replies to the \pset lines. The port
  // identifies the server that answered.
  EXPECT_NE(r.out.find("port=" + Port(2) + "\n"), std::string::npos) << r.out;

  auto unknown = Run({"psql", "--shard", "shard-9"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("shard shard-9 not found"), std::string::npos) << unknown.err;

  // With ON_ERROR_STOP set psql leaves with status 3 on a script error. The tool itself exits with
  // 1 and gives the 3 in its message.
  auto failing = Run({"psql"}, "\\set ON_ERROR_STOP on\nselect 1/0;\n");
  EXPECT_EQ(failing.status, 1);
  EXPECT_NE(failing.err.find("division by zero"), std::string::npos) << failing.err;
  EXPECT_NE(failing.err.find("failed exec psql: exit status 3"), std::string::npos) << failing.err;
}

// An interactive session: psql gets the user's terminal (its prompt and
// line editing) and environment, and quitting it ends the command with 0.
TEST_F(CommandsTest, PsqlInteractiveOnATerminal) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  // A socket named after the process keeps this server apart from the user's own tmux and from
  // parallel test runs.
  const std::string sock = "vvz-psql-" + std::to_string(::getpid());
  // Runs one tmux command and returns its standard output. Errors are discarded, so a failed
  // command looks like an empty screen.
  auto tmux = [&](const std::string& args) {
    std::string out;
    std::string cmd = "tmux -L " + sock + " " + args + " 2>/dev/null";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  // The screen changes some time after the keys are sent, so it is read every 100 ms for up to 30
  // seconds instead of once.
  auto screenShows = [&](const std::string& text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (tmux("capture-pane -p -t s").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  std::string line;
  // Single quotes make the shell inside the pane take each argument as one word.
  for (const auto& a : Args({"psql", "-s", "shard-3"})) line += "'" + a + "' ";
  // The sleep keeps the pane open after psql has quit; otherwise the session would vanish before
  // its last screen could be read.
  tmux("new-session -d -s s -x 160 -y 40 \"" + line + "; echo EXIT=$?; sleep 60\"");
  // A failed ASSERT returns from the test early, and the destructor still ends the tmux server
  // then. It is declared after the tmux lambda it calls, so it is destroyed first.
  struct Kill {
    std::function<void()> f;
    ~Kill() { f(); }
  } kill{[&] { tmux("kill-server"); }};

  ASSERT_TRUE(screenShows("postgres=#")) << tmux("capture-pane -p -t s");
  // A ";" ending a tmux argument separates tmux commands: sent escaped.
  tmux("send-keys -t s \"select 40 + 2 as answer, current_setting('port') as port\" '\\;' Enter");
  // The typed line shows "40 + 2", so finding 42 proves an answer from the server and not the echo
  // of the input. The port shows it was group 3.
  ASSERT_TRUE(screenShows("42 | " + Port(3))) << tmux("capture-pane -p -t s");
  tmux("send-keys -t s '\\q' Enter");
  EXPECT_TRUE(screenShows("EXIT=0")) << tmux("capture-pane -p -t s");
}

// ---- nodes add ----

TEST_F(CommandsTest, NodesAddRefusesBeforeChangingTheCluster) {
  struct TestCase {
    std::string nodes, error;
  };
  // The cases get further one by one: a blank list, an address refused for what it is, and one
  // that is accepted as an address but fails on the state of the existing nodes.
  const std::vector<TestCase> cases = {
      {"  ", "no nodes specified"},
      {"127.0.0.9", "is a loopback ip"},
      // The daemons of the layout's hosts are not running here.
      {"198.18.0.50", "failed to add nodes: cannot add 198.18.0.50, node 127.0.0.2 has an unsatisfactory status: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    auto r = Run({"nodes", "add", "-n", c.nodes});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // Still three ready groups, and the metadata lock is free for the next
  // command.
  auto r = Run({"getconnstr"});
  // A lock left held or a layout half changed by the refusals would show up here.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(Port(3)), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vvz
