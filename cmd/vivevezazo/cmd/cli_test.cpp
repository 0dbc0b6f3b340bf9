// Process-level tests of vivevezazo: the real binary (and its test build
// with the hidden frame test commands) against a real etcd.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/etcd/server.h"

namespace vvz {
namespace {

using clitest::Child;
using clitest::RunTool;
using Env = std::map<std::string, std::string>;

const std::string kTool = VIVEVEZAZO_PATH;
const std::string kTestTool = VIVEVEZAZO_FRAMETEST_PATH;

// A directory with a unique name, removed with all it holds at the end of the scope, also when a
// failed ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/vvz-cli-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }
  // The stream is a temporary: the file is flushed and closed when the statement ends, before a
  // tool that reads it is started.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(path_ + "/" + name) << text; }

 private:
  std::string path_;
};

// ---- start-up, no store needed ----

TEST(Root, VersionHelpAndUnknownCommands) {
  auto v = RunTool({kTool, "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "vivevezazo version 17.5.1\n");
  EXPECT_EQ(RunTool({kTool, "-v"}).out, v.out);

  // A run without any command counts as a request for help: status 0 and the global flags on
  // standard output.
  auto help = RunTool({kTool});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("history"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--store-endpoints"), std::string::npos);
  // The pre-run step (its journal warning) does not run for help.
  EXPECT_EQ(help.err.find("journal"), std::string::npos) << help.err;
  EXPECT_EQ(RunTool({kTool, "history", "--help"}).status, 0);

  auto unknown = RunTool({kTool, "nosuchcommand"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");  // no usage text
  EXPECT_NE(unknown.err.find("nosuchcommand"), std::string::npos) << unknown.err;

  auto badFlag = RunTool({kTool, "history", "--nosuchflag"});
  EXPECT_EQ(badFlag.status, 1);
  EXPECT_NE(badFlag.err.find("nosuchflag"), std::string::npos) << badFlag.err;

  // A flag given with an empty value still counts as given, so c1 from the environment does not
  // fill it in and the missing name is an error.
  auto empty = RunTool({kTool, "history", "--cluster-name="}, {{"VRK_CLUSTER_NAME", "c1"}});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("cluster name required"), std::string::npos) << empty.err;
}

// The command line as an operator meets it: help of any command, words
// no command takes, groups, bad settings. Each case runs the tool and
// checks the exit status, the first line of standard output and a part of
// standard error.
TEST(Root, CommandLineCases) {
  TempDir fifo;
  // The pipe sorts before rezaradi-b.env and has no writer, so a plain open for reading would
  // block. The last row expects it to be skipped with a warning and retries=9 to come from the
  // regular file behind it.
  ASSERT_EQ(::mkfifo((fifo.Path() + "/rezaradi-a.env").c_str(), 0600), 0);
  fifo.Write("rezaradi-b.env", "VRK_RETRIES=9\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    int status;
    // An empty string here or in errContains turns that check off; it does not assert that the
    // stream is empty.
    std::string firstLine;                  // of standard output
    std::vector<std::string> outContains;   // in standard output
    std::string errContains;                // in standard error
  };
  // Status 0 together with an errContains text marks a warning: the bad tracing provider and the
  // pipe are reported, yet the command runs and prints its settings. The bad retry count, by
  // contrast, ends the run with 1.
  const std::vector<Case> cases = {
      {"help of a command", {kTool, "help", "history"}, {}, 0,
       "Returns the history of cluster modification commands",
       {"Usage: vivevezazo history", "--limit", "Global Options", "--store-endpoints", "--cluster-name"}, ""},
      {"--help of a command", {kTool, "history", "--help"}, {}, 0,
       "Returns the history of cluster modification commands", {"Global Options", "--store-endpoints"}, ""},
      {"help alone", {kTool, "help"}, {}, 0, "utility for managing a Korvane cluster.", {"history"}, ""},
      {"help of an unknown command", {kTool, "help", "nosuch"}, {}, 1, "", {}, "unknown help topic [nosuch]"},
      {"a word after a list flag", {kTool, "forall", "--sql", "select", "1"}, {}, 1, "", {},
       "The following argument was not expected: 1"},
      {"a word after the statements", {kTool, "script", "--sql", "select 1", "extra"}, {}, 1, "", {},
       "The following argument was not expected: extra"},
      {"a group with an unknown word", {kTestTool, "frametest", "nosuch"}, {}, 0,
       "test commands of the cluster-work frame", {"flags"}, ""},
      {"a group with an unknown flag", {kTestTool, "frametest", "--nosuch"}, {}, 1, "", {}, "unknown flag: --nosuch"},
      {"an unknown command", {kTool, "nosuchcommand"}, {}, 1, "", {}, "nosuchcommand"},
      {"a bad tracing provider", {kTestTool, "frametest", "flags", "--required-value=x"},
       {{"VRK_TRACING_PROVIDER", "bogus"}}, 0, "cluster-name=c1", {}, "invalid value of tracing provider"},
      {"a retry count that is not a number", {kTestTool, "frametest", "flags", "--required-value=x"},
       {{"VRK_RETRIES", "abc"}}, 1, "", {}, R"(invalid value "abc" for VRK_RETRIES: "abc" is not a number from env)"},
      {"a pipe as the defaults file", {kTestTool, "frametest", "flags", "--required-value=x"},
       {{"VVZ_TEST_DEFAULTS_DIR", fifo.Path()}}, 0, "cluster-name=c1", {"retries=9\n"},
       "defaults file " + fifo.Path() + "/rezaradi-a.env skipped: not a regular file"},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    // A row may bring its own cluster name; the others get c1, which the rows expecting
    // cluster-name=c1 rely on.
    if (!env.contains("VRK_CLUSTER_NAME")) env["VRK_CLUSTER_NAME"] = "c1";
    auto r = RunTool(c.args, env);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    // If the output has no line break, find gives npos and the whole output is compared.
    if (!c.firstLine.empty()) {
      EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.firstLine) << c.name << "\n" << r.out;
    }
    for (const auto& part : c.outContains) {
      EXPECT_NE(r.out.find(part), std::string::npos) << c.name << ": " << part << "\n" << r.out;
    }
    if (!c.errContains.empty()) {
      EXPECT_NE(r.err.find(c.errContains), std::string::npos) << c.name << "\n" << r.err;
    }
  }
}

// One row of the precedence table: what the command line, the environment
// and the defaults file say, and what the command sees.
struct SourceCase {
  std::string name;
  std::vector<std::string> cli;
  Env env;
  std::string file;  // defaults file content; empty for no file
  // Settings the command must print, each matched up to the end of its line.
  std::vector<std::string> want;
};

TEST(GlobalFlags, SourcePrecedence) {
  // The order is command line, environment, file, built-in default: with 2s, 10s and 7s given for
  // the store timeout, 2s wins. Emptiness differs by source: an empty VRK_RETRIES in the
  // environment lets the file's 6 through, while an empty VRK_STORE_ENDPOINTS in the file is
  // applied as an empty value.
  const std::vector<SourceCase> cases{
      {"defaults", {}, {}, "", {"cluster-name=cluster0", "store-timeout=5s", "retries=5", "session-timeout=30"}},
      {"command line over environment",
       {"--store-timeout=2s", "--cluster-name", "fromcli"},
       {{"VRK_STORE_TIMEOUT", "10s"}, {"VRK_CLUSTER_NAME", "fromenv"}},
       "VRK_STORE_TIMEOUT=7s\n",
       {"store-timeout=2s", "cluster-name=fromcli"}},
      {"environment over file",
       {},
       {{"VRK_STORE_TIMEOUT", "10s"}, {"VRK_RETRIES", "3"}},
       "VRK_STORE_TIMEOUT=7s\nVRK_RETRIES=9\nVRK_SESSION_TIMEOUT=12\n",
       {"store-timeout=10s", "retries=3", "session-timeout=12"}},
      {"file over default", {}, {}, "export VRK_RETRIES=4 # comment\nVRK_STORE_ENDPOINTS='http://a:1'\n",
       {"retries=4", "store-endpoints=http://a:1"}},
      {"file never names the cluster", {}, {}, "VRK_CLUSTER_NAME=fromfile\n", {"cluster-name=cluster0"}},
      {"empty variable leaves the file's value", {}, {{"VRK_RETRIES", ""}}, "VRK_RETRIES=6\n", {"retries=6"}},
      {"empty file value sets the flag empty", {}, {}, "VRK_STORE_ENDPOINTS=\n", {"store-endpoints=\n"}},
      {"references in the file", {}, {}, "HOST=h1\nVRK_STORE_ENDPOINTS=\"http://${HOST}:2379\"\n",
       {"store-endpoints=http://h1:2379"}},
      {"required flag from the environment", {}, {{"VRK_REQUIRED_VALUE", "e"}}, "", {"required=e"}},
      {"required flag from the file", {}, {}, "VRK_REQUIRED_VALUE=f\n", {"required=f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.file.empty()) dir.Write("rezaradi-main.env", c.file);
    Env env = c.env;
    // Set for rows without a file too, so that the search for defaults goes to this directory,
    // which is then empty.
    env["VVZ_TEST_DEFAULTS_DIR"] = dir.Path();
    std::vector<std::string> args{kTestTool, "frametest", "flags"};
    args.insert(args.end(), c.cli.begin(), c.cli.end());
    // The command insists on a required value. The stand-by x on the command line would win over
    // the source being tested, so it is added only when neither the environment nor the file
    // supplies one.
    bool requiredElsewhere = env.contains("VRK_REQUIRED_VALUE") || c.file.find("VRK_REQUIRED_VALUE") != std::string::npos;
    if (!requiredElsewhere) args.push_back("--required-value=x");
    auto r = RunTool(args, env);
    ASSERT_EQ(r.status, 0) << r.err;
    // The added line break anchors the end of the value: without it retries=3 would also match
    // retries=30. An entry that already ends in a break is used as it is, and an entry must not be
    // empty because of back().
    for (const auto& w : c.want) EXPECT_NE(r.out.find(w + (w.back() == '\n' ? "" : "\n")), std::string::npos) << r.out;
  }
}

TEST(GlobalFlags, DefaultsFileChoiceAndBadValues) {
  TempDir dir;
  // Only the first matching regular file counts; directories are passed over.
  std::filesystem::create_directory(dir.Path() + "/rezaradi-0.env");
  // First in name order once the directory rezaradi-0.env is passed over, so this file is the one
  // that counts. It holds one good and one bad value.
  dir.Write("rezaradi-a.env", "VRK_RETRIES=7\nVRK_STORE_TIMEOUT=nonsense\n");
  dir.Write("rezaradi-b.env", "VRK_RETRIES=8\nVRK_SESSION_TIMEOUT=99\n");
  dir.Write("other.env", "VRK_SESSION_TIMEOUT=1\n");
  Env env{{"VVZ_TEST_DEFAULTS_DIR", dir.Path()}};
  auto r = RunTool({kTestTool, "frametest", "flags", "--required-value=x"}, env);
  // A bad file value is a warning; the file's other values still apply.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("retries=7\n"), std::string::npos) << r.out;
  // 30 is the built-in default, as in the precedence table, so neither the 99 from rezaradi-b.env
  // nor the 1 from other.env was applied.
  EXPECT_NE(r.out.find("session-timeout=30\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("invalid value \"nonsense\" for VRK_STORE_TIMEOUT"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("from file"), std::string::npos) << r.err;

  // A bad environment value ends the run before the command; of two, the
  // later in name order is reported.
  auto bad = RunTool({kTestTool, "frametest", "flags", "--required-value=x"},
                 {{"VRK_RETRIES", "abc"}, {"VRK_STORE_TIMEOUT", "soon"}, {"VVZ_TEST_DEFAULTS_DIR", dir.Path()}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("VRK_STORE_TIMEOUT"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("from env"), std::string::npos) << bad.err;
  // Only the exit status is checked here: 1 for abc and also for 0, which is a number.
  EXPECT_EQ(RunTool({kTool, "history"}, {{"VRK_RETRIES", "abc"}}).status, 1);
  EXPECT_EQ(RunTool({kTool, "history"}, {{"VRK_RETRIES", "0"}}).status, 1);

  // The chosen defaults file does not name the required value either, so no source is left to
  // supply it.
  auto missing = RunTool({kTestTool, "frametest", "flags"}, {{"VVZ_TEST_DEFAULTS_DIR", dir.Path()}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("--required-value is required"), std::string::npos) << missing.err;
}

// ---- against a real etcd ----

class WithStore : public ::testing::Test {
 protected:
  // One etcd server is started for the whole suite and shared by its tests, which are kept apart
  // by cluster name only.
  static void SetUpTestSuite() {
    auto s = testsupport::etcd::Server::Start(core::Context::Background());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // The test's own name goes into the cluster name, for example cHistoryOrderAndLimit, so the
    // records and layouts of one test do not show up in another.
    cluster_ = std::string("c") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_;
    info.StoreConnInfo.Endpoints = server_->EndpointList();
    auto adapter = adapter::etcd::NewStoreFromConnInfo(ctx_, info, logger::silent::New());
    ASSERT_TRUE(adapter) << adapter.error().Text();
    // A second client of the same cluster, inside the test process: tests use it to put data in
    // place for the tool and to read what the tool left.
    auto store = cluster::NewClusterStore(info, logger::silent::New(), *adapter);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = *store;
  }
  void TearDown() override {
    // TearDown runs even if SetUp failed half-way, and then store_ may still be null.
    if (store_) store_->Close();
  }

  std::vector<std::string> Args(const std::string& tool, std::vector<std::string> rest) const {
    std::vector<std::string> a{tool};
    a.insert(a.end(), rest.begin(), rest.end());
    // The tool accepts its global flags after a command's own words, so the store and the cluster
    // are simply appended.
    a.push_back("--store-endpoints=" + server_->EndpointList());
    a.push_back("--cluster-name=" + cluster_);
    return a;
  }
  std::vector<cluster::CommandResult> History() {
    auto h = store_->GetCommandHistory(ctx_);
    // A failed read gives the same empty list as an empty history, so tests assert the size before
    // they index into it.
    if (!h) return {};
    return h->first;
  }

  static inline std::unique_ptr<testsupport::etcd::Server> server_;
  core::Context ctx_ = core::Context::Background();
  std::string cluster_;
  cluster::ClusterStorePtr store_;
};

TEST_F(WithStore, HistoryRecordsEveryOutcome) {
  // Nothing stored yet: no text at all, an empty JSON array.
  auto none = RunTool(Args(kTool, {"history"}));
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(RunTool(Args(kTool, {"history", "-f", "json"})).out, "[]\n");

  EXPECT_EQ(RunTool(Args(kTestTool, {"frametest", "ok"})).status, 0);
  auto fail = RunTool(Args(kTestTool, {"frametest", "fail"}));
  EXPECT_EQ(fail.status, 1);
  EXPECT_NE(fail.err.find("work failed"), std::string::npos) << fail.err;
  // A panic in the work ends like a plain error, with status 1 and a message, and still leaves its
  // history record, h[2] below.
  auto panic = RunTool(Args(kTestTool, {"frametest", "panic"}));
  EXPECT_EQ(panic.status, 1);
  EXPECT_NE(panic.err.find("panic=boom"), std::string::npos) << panic.err;

  auto h = History();  // history itself is not recorded
  // The store returns the oldest record first, so the indexes follow the order of the runs: ok,
  // fail, panic. The history command prints the newest first unless -r is given.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_NE(h[0].Command.find("frametest ok"), std::string::npos) << h[0].Command;
  EXPECT_EQ(h[0].Error, "");
  EXPECT_EQ(h[1].Error, "ERROR");
  EXPECT_EQ(h[2].Error, "ERROR");
  EXPECT_NE(h[2].Command.find("frametest panic"), std::string::npos);
  EXPECT_EQ(h[0].Time.size(), 19u) << h[0].Time;  // 2006-01-02T15:04:05
  EXPECT_FALSE(h[0].Host.empty());
  EXPECT_FALSE(h[0].User.empty());

  // The lock was released after the fault: another command gets it.
  EXPECT_EQ(RunTool(Args(kTestTool, {"frametest", "ok"})).status, 0);

  auto text = RunTool(Args(kTool, {"history"}));
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("\nTIME")) << text.out;
  EXPECT_NE(text.out.find("RESULT"), std::string::npos);
  EXPECT_NE(text.out.find("ERROR"), std::string::npos);
  EXPECT_NE(text.out.find("OK"), std::string::npos);

  // Four records exist by now. A limit of 1 keeps the newest, the ok run after the panic, hence OK
  // and not ERROR.
  auto json = RunTool(Args(kTool, {"history", "--format", "json", "--limit", "1"}));
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("[\n {\n  \"time\": ")) << json.out;
  EXPECT_NE(json.out.find("\"result\": \"OK\""), std::string::npos) << json.out;

  auto table = RunTool(Args(kTool, {"history", "--format", "table"}));
  EXPECT_EQ(table.status, 1);
  EXPECT_NE(table.err.find("format must be either 'text' or 'json'"), std::string::npos);
}

TEST_F(WithStore, HistoryOrderAndLimit) {
  // Thirty records are ten more than the default limit, so the cut shows. They share one time
  // value, so the expected order cannot come from the time field.
  for (int i = 0; i < 30; ++i) {
    ASSERT_FALSE(store_->AddCommandResult(ctx_, {.Command = "cmd" + std::to_string(i), .Time = "t", .Host = "h",
                                                 .User = "u", .Error = i == 3 ? "ERROR" : ""}));
  }
  // Takes the word starting with cmd from each line and drops lines without one, such as the
  // heading. If no blank follows the word, find_first_of gives npos; npos minus p still exceeds
  // what is left, so substr runs to the end of the line.
  auto lines = [](const std::string& out) {
    std::vector<std::string> cmds;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      auto p = line.find("cmd");
      if (p != std::string::npos) cmds.push_back(line.substr(p, line.find_first_of(" \t", p) - p));
    }
    return cmds;
  };
  auto def = lines(RunTool(Args(kTool, {"history"})).out);
  // The default limit is 20 and counts from the newest: cmd29 down to cmd10.
  ASSERT_EQ(def.size(), 20u);
  EXPECT_EQ(def.front(), "cmd29");
  EXPECT_EQ(def.back(), "cmd10");
  // -r turns the order round before the limit is applied: the result is the five oldest records,
  // not the five newest in reverse.
  auto rev = lines(RunTool(Args(kTool, {"history", "-r", "-l", "5"})).out);
  EXPECT_EQ(rev, (std::vector<std::string>{"cmd0", "cmd1", "cmd2", "cmd3", "cmd4"}));
  // A limit of 0 means no limit, so all thirty come back.
  EXPECT_EQ(lines(RunTool(Args(kTool, {"history", "-l", "0"})).out).size(), 30u);
}

TEST_F(WithStore, SecondCommandWaitsForTheLockAndSigintEndsTheWait) {
  // The holder keeps the metadata lock until the test writes a line to its input. Its "holding"
  // output must be seen before the waiter starts, or the waiter could get the lock first.
  Child holder(Args(kTestTool, {"frametest", "hold", "--password", "hunter2"}), {});
  ASSERT_TRUE(holder.WaitForOutput("holding")) << holder.Err();

  // The lock-holder record shows the masked command line.
  auto info = store_->GetStore()->GetMetaLockInfo(ctx_);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Command.find("hunter2"), std::string::npos) << info->Command;
  EXPECT_NE(info->Command.find("******"), std::string::npos) << info->Command;

  Child waiter(Args(kTestTool, {"frametest", "ok", "--log-level", "debug"}), {});
  ASSERT_TRUE(waiter.WaitForOutput("Waiting for metadata lock...")) << waiter.Err();
  // Time for the waiter to get past the lock if it wrongly could; still running after 300 ms, it
  // is blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(waiter.Exited());
  // The holder still has the lock at this point, so the signal is what ends the wait, and the
  // error has to come from the lock step.
  waiter.Signal(SIGINT);
  auto w = waiter.Wait();
  EXPECT_EQ(w.status, 1);
  EXPECT_NE(w.err.find("received term signal"), std::string::npos) << w.err;
  EXPECT_NE(w.err.find("failed to get metadata lock: "), std::string::npos) << w.err;

  // Lets the holder finish normally, which it must do before its own record can be read back.
  holder.Write("done\n");
  auto h = holder.Wait();
  EXPECT_EQ(h.status, 0) << h.err;
  // The waiter was cut off before its work began, so it left no record.
  auto records = History();
  ASSERT_EQ(records.size(), 1u);  // the holder only
  EXPECT_NE(records[0].Command.find("frametest hold"), std::string::npos);
  EXPECT_EQ(records[0].Command.find("hunter2"), std::string::npos);
}

TEST_F(WithStore, StoppedClusterIsRefusedExceptForAllowedCommands) {
  cluster::TureenData layout;
  layout.FormatVersion = 1;
  entities::cluster::KeeperInfo k;
  k.Id = {"shard-1", 1};
  // One stopped keeper, the only one in this layout, is enough for the cluster to count as
  // stopped.
  k.Stopped = true;
  layout.Layout["host1"].Keepers.push_back(k);
  ASSERT_FALSE(store_->PutTureenData(ctx_, layout));

  auto r = RunTool(Args(kTestTool, {"frametest", "ok"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cluster is stopped"), std::string::npos) << r.err;
  // The refusal comes before the work starts and leaves no history record, unlike a command whose
  // work fails.
  EXPECT_TRUE(History().empty());
  EXPECT_EQ(RunTool(Args(kTool, {"history"})).status, 0);

  // The same layout with just this flag turned off is accepted, which ties the refusal to the flag
  // and not to the rest of the layout.
  layout.Layout["host1"].Keepers[0].Stopped = false;
  ASSERT_FALSE(store_->PutTureenData(ctx_, layout));
  EXPECT_EQ(RunTool(Args(kTestTool, {"frametest", "ok"})).status, 0);
}

TEST_F(WithStore, SecretsAreMaskedInTheHistory) {
  // Passes a secret in three shapes: as a flag's value, as a pair inside a connection string and
  // as a field of a JSON argument.
  auto r = RunTool(Args(kTestTool, {"frametest", "secret", "--password=pw1", "-n", "plain", "--source-connstr",
                                "host=h1 password=pw2 user=u", "{\"password\": \"pw3\"}"}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto h = History();
  ASSERT_EQ(h.size(), 1u);
  for (const char* secret : {"pw1", "pw2", "pw3"}) EXPECT_EQ(h[0].Command.find(secret), std::string::npos) << h[0].Command;
  EXPECT_NE(h[0].Command.find("--password=******"), std::string::npos) << h[0].Command;
  // In the connection string the password pair is dropped, not starred: "host=h1 password=pw2
  // user=u" becomes "host=h1 user=u".
  EXPECT_NE(h[0].Command.find("host=h1 user=u"), std::string::npos) << h[0].Command;
  EXPECT_NE(h[0].Command.find("-n plain"), std::string::npos) << h[0].Command;
}

TEST_F(WithStore, StoreUnreachableFailsWithoutHistory) {
  // Built without Args, which would append the address of the live server. The short timeout keeps
  // the failing connection attempt brief.
  auto r = RunTool({kTool, "history", "--store-endpoints=http://127.0.0.1:1", "--store-timeout=300ms"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("failed to create etcd client: endpoints http://127.0.0.1:1: "), std::string::npos) << r.err;
}

// The audit line as the journal receives it: the run sees our socket at the
// journal's path inside a mount namespace of its own.
TEST(Audit, MaskedLineReachesTheJournalSocket) {
  // Mounting over /run takes root and a kernel that permits a new mount namespace; where either is
  // lacking the test is skipped.
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "needs mount namespaces";
  TempDir dir;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir.Path() + "/socket";
  // The address was zeroed above and one byte is held back, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // The socket is bound before the tool starts: datagrams then queue in it, and the test can let
  // the run finish before it reads them.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Ten seconds for each recv, so that a missing audit line fails the test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  // The tmpfs covers /run inside the new namespace only, then the test's directory appears at the
  // journal's path with our socket in it. The quoted $@ passes the arguments on unsplit, so "two
  // words" stays a single argument.
  std::string script = "mount -t tmpfs none /run && mkdir -p /run/systemd/journal && mount --bind " + dir.Path() +
                       " /run/systemd/journal && exec \"$@\"";
  // The word sh after the script becomes $0, and the tool's command line starts at $1. The exit
  // status is not checked, since only the audit line matters here; standard error is kept for the
  // failure text.
  auto s = RunTool({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", kTestTool, "frametest", "secret", "-p",
                "s3cr3t", "--name", "two words", "--store-key", "it's", "--cluster-name=x$y", "--store-timeout=200ms"});
  char buf[65536];
  std::string message;
  // Each recv takes one datagram. Other messages of the run may arrive first, so reading goes on
  // until the audit line is found or the timeout fails the assertion.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0) << "no datagram; stderr: " << s.err;
    std::string dgram(buf, n);
    if (dgram.find("frametest secret") != std::string::npos) {
      message = dgram;
      break;
    }
  }
  ::close(fd);
  EXPECT_NE(message.find("PRIORITY=6\n"), std::string::npos) << message;
  EXPECT_NE(message.find("SYSLOG_IDENTIFIER=vivevezazo\n"), std::string::npos) << message;
  EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  EXPECT_NE(message.find("MESSAGE=mid: "), std::string::npos) << message;
  // Bare words such as frametest and --name stay unquoted, while the tool's path, the flag values
  // and the arguments containing = are quoted. The dollar sign in x$y arrives with two backslashes
  // before it, written as four in this literal.
  EXPECT_NE(message.find(" command: \"" + kTestTool + "\" frametest secret -p \"******\" --name \"two words\" "
                         "--store-key \"it's\" \"--cluster-name=x\\\\$y\" \"--store-timeout=200ms\"\n"),
            std::string::npos)
      << message;
}

}  // namespace
}  // namespace vvz
