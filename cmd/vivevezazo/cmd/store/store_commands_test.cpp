// The "store" commands as an operator runs them, against a real etcd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/etcd/server.h"

namespace vvz {
namespace {

using clitest::RunTool;

// The tool with text on its standard input.
clitest::Outcome RunWithInput(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                              const std::string& input) {
  // The order matters: closing the input after the write gives the tool its end of file. Without
  // it "store set" would go on reading and Wait would not return.
  clitest::Child c(std::move(args), env);
  c.Write(input);
  c.CloseStdin();
  return c.Wait();
}
const std::string kTool = VIVEVEZAZO_PATH;

// One etcd server serves the whole suite, while each test gets its own cluster name and directory,
// so keys left by one test do not show up in the next. Tests prepare and check data through store_
// (raw keys) or cs_ (typed documents) and run the tool as a separate process against the same
// server.
class StoreCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::etcd::Server::Start(core::Context::Background());
    ASSERT_TRUE(s) << s.error().Text();
    // The suite takes ownership as a raw pointer, which TearDownTestSuite must delete. If the
    // start failed the pointer stays null, and deleting null does nothing.
    server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Has to be a writable array, because mkdtemp puts the chosen name in place of the X
    // characters.
    char tmpl[] = "/tmp/vvz-store-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The process id keeps parallel runs apart and the counter keeps tests apart. The "x" between
    // them prevents clashes: id 12 with counter 34 gives st12x34 and id 123 with counter 4 gives
    // st123x4, where both would otherwise be st1234.
    cluster_ = "st" + std::to_string(::getpid()) + "x" + std::to_string(counter_++);
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_;
    info.StoreConnInfo.Endpoints = server_->EndpointList();
    auto store = adapter::etcd::NewStoreFromConnInfo(ctx_, info, logger::silent::New());
    ASSERT_TRUE(store) << store.error().Text();
    store_ = *store;
    // Built on the same store_, so a document put as raw text can be read back typed, and the
    // other way round.
    auto cs = cluster::NewClusterStore(info, logger::silent::New(), store_);
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
  }
  // Removes just the files; the keys stay on the server under this test's cluster name.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The tool learns the endpoints and the cluster from its environment, so the tests pass no
  // connection flags. An empty argument stands for the test's own cluster.
  std::map<std::string, std::string> Env(const std::string& cluster = "") const {
    return {{"VRK_STORE_ENDPOINTS", server_->EndpointList()}, {"VRK_CLUSTER_NAME", cluster.empty() ? cluster_ : cluster}};
  }
  // Ends without a slash on purpose: P() + "0/data/cluster" then names a neighbouring cluster,
  // which lets a test catch a prefix search that is too wide.
  std::string P() const { return "korvane/" + cluster_; }
  // A failed assertion leaves just this helper; the test that called it runs on, marked as failed.
  void Put(const std::string& key, const std::string& value) { ASSERT_FALSE(store_->Put(ctx_, key, value)); }
  // A missing key gives "<absent>", which keeps it apart from a key stored with an empty value. A
  // failed read gives the same text but also fails the test.
  std::string Get(const std::string& key) const {
    auto p = store_->Get(ctx_, key);
    EXPECT_TRUE(p) << p.error().Text();
    return p && *p ? (*p)->Value : "<absent>";
  }
  std::vector<std::string> Tool(std::vector<std::string> args) const {
    args.insert(args.begin(), kTool);
    return args;
  }
  std::string Read(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static testsupport::etcd::Server* server_;
  static inline int counter_ = 0;
  core::Context ctx_ = core::Context::Background();
  adapter::etcd::StorePtr store_;
  cluster::ClusterStorePtr cs_;
  std::string dir_, cluster_;
};
testsupport::etcd::Server* StoreCommandsTest::server_ = nullptr;

TEST_F(StoreCommandsTest, DumpToStandardOutputAndToAPrivateFile) {
  // The members are out of order and the string holds characters that the dump escapes, so the
  // expected text shows both sorting (a before b) and escaping.
  Put(P() + "/data/cluster", R"({"b":2,"a":{"y":1,"x":"<&>"}})");
  Put(P() + "/data/text", "not json");
  Put(P() + "0/data/cluster", "{}");  // a cluster whose name begins with ours

  auto out = RunTool({kTool, "store", "dump"}, Env());
  ASSERT_EQ(out.status, 0) << out.err;
  // JSON values are nested as JSON with one space of indent, while the value that is not JSON
  // becomes a base64 string. The neighbouring cluster's key must not appear.
  const std::string want = "{\n \"" + P() +
                           "/data/cluster\": {\n  \"a\": {\n   \"x\": \"\\u003c\\u0026\\u003e\",\n   \"y\": 1\n  },\n"
                           "  \"b\": 2\n },\n \"" +
                           P() + "/data/text\": \"bm90IGpzb24=\"\n}\n";
  EXPECT_EQ(out.out, want);

  // A file is written whole, private, and replaced by a second dump.
  const std::string file = dir_ + "/dump.json";
  // Old content and the wider mode 0644 are put in place first, so the checks below can tell a
  // real replacement from a file left as it was.
  std::ofstream(file) << "an older and much longer file than the dump that replaces it ...........................";
  ::chmod(file.c_str(), 0644);
  auto toFile = RunTool({kTool, "store", "dump", "-f", file}, Env());
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  // The same document, now with the history record of the first dump.
  const std::string written = Read(file);
  // The last three characters of want, a line feed, the closing brace and another line feed, are
  // cut off. In the second dump a comma and the history entry follow at that point.
  EXPECT_EQ(written.substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << written;
  EXPECT_NE(written.find("\"" + P() + "/history\": [\n  {\n   \"command\""), std::string::npos) << written;
  EXPECT_TRUE(written.ends_with("\n ]\n}\n")) << written;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(toFile.err.find("Successfully dumped current store info to file"), std::string::npos) << toFile.err;

  // No key was put under this name, so the dump has to fail instead of printing an empty object.
  auto empty = RunTool({kTool, "store", "dump"}, Env("nothing" + cluster_));
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("error getting keys from store: no keys to dump found"), std::string::npos) << empty.err;
}

TEST_F(StoreCommandsTest, KeysMarkTheMainDocuments) {
  // Runs before the first Put, while the cluster has no keys at all.
  auto none = RunTool({kTool, "store", "keys"}, Env());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("error getting keys from store: no data"), std::string::npos) << none.err;

  Put(P() + "/data/cluster", "{}");
  Put(P() + "/data/repgroups", "{}");
  Put(P() + "/data/other", "x");
  Put(P() + "0/data/tureen", "{}");
  // The keys come back in key order, not in the order they were put: "other" was stored last but
  // is listed between "cluster" and "repgroups". It has no alias, so that member is left out, and
  // the neighbouring cluster's tureen key is not listed.
  auto keys = RunTool({kTool, "store", "keys"}, Env());
  ASSERT_EQ(keys.status, 0) << keys.err;
  // The history the frame appends is not listed: "store keys" is not recorded.
  EXPECT_EQ(keys.out, "{\n \"Key\": \"" + P() + "/data/cluster\",\n \"Alias\": \"cluster\"\n}{\n \"Key\": \"" + P() +
                          "/data/other\"\n}{\n \"Key\": \"" + P() + "/data/repgroups\",\n \"Alias\": \"repgroups\"\n}\n");
}

TEST_F(StoreCommandsTest, LockInBothFormats) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // With no lock record the default format succeeds: standard output stays empty and the message
  // goes to standard error. A format that is not supported fails even though there is nothing to
  // show.
  const std::vector<Case> free = {
      {{"store", "lock"}, 0, "", "no lock info"},
      {{"store", "lock", "-f", "yaml"}, 1, "", "yaml output format is not supported"},
  };
  for (const auto& c : free) {
    std::vector<std::string> args{kTool};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunTool(args, Env());
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args.back() << ": " << r.err;
  }

  // The record is written straight to its key without taking the lock, so host and time are fixed
  // values that can be compared exactly.
  Put(P() + "/data/metalock_info",
      R"({"cluster":")" + cluster_ + R"(","command":"[\"vivevezazo\",\"nodes\",\"add\"]","host":"h1","lock_time":"2026-01-02T03:04:05.5Z"})");
  auto text = RunTool({kTool, "store", "lock"}, Env());
  ASSERT_EQ(text.status, 0) << text.err;
  // The text form cuts the time to whole seconds, 05.5 becoming 05.
  EXPECT_EQ(text.out, "Cluster:   " + cluster_ +
                          "\nCommand:   [\"vivevezazo\",\"nodes\",\"add\"]\nHost:      h1\nTime:      "
                          "2026-01-02T03:04:05Z\n\n");
  // JSON keeps the fraction. The command is itself a string holding a JSON array, so its quotes
  // come out escaped here but plain in the text form.
  auto js = RunTool({kTool, "store", "lock", "--format", "json"}, Env());
  ASSERT_EQ(js.status, 0) << js.err;
  EXPECT_EQ(js.out, "{\n  \"cluster\": \"" + cluster_ +
                        "\",\n  \"command\": \"[\\\"vivevezazo\\\",\\\"nodes\\\",\\\"add\\\"]\",\n  \"host\": \"h1\",\n"
                        "  \"lock_time\": \"2026-01-02T03:04:05.5Z\"\n}\n");
}

}  // namespace
}  // namespace vvz

namespace vvz {
namespace {

// A cluster document with its members out of order, a member no document
// type defines, and the configuration UUID among the parameters.
const std::string kCluster =
    R"({"Spec":{"MarloSpec":{"pgParameters":{"work_mem":"4MB","korvane.config_uuid":"u-1"}},"Extra":[1,{}]},)"
    R"("FormatVersion":1})";

TEST_F(StoreCommandsTest, GetThroughEveryAliasAndKey) {
  Put(P() + "/data/cluster", kCluster);
  // Blanks on both sides show how reformatting treats them: the output begins at the brace, while
  // the one at the end is kept.
  Put(P() + "/data/tureen", R"( {"FormatVersion":2, "Layout":{}} )");
  Put(P() + "/data/repgroups", R"({"1":{"Name":"shard-1"}})");
  Put(P() + "/data/text", "plain text, not JSON");
  Put(P() + "/data/empty", "");
  // Neither number would survive a trip through a double: the first has 23 digits and the second
  // would lose its final zero. Both must come out as written, so the indenting has to work on the
  // text. The key also lies outside the cluster's prefix.
  Put("elsewhere/key", "[12345678901234567890123,1.50]");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole output when status is 0, else a part of the error
  };
  const std::vector<Case> cases = {
      {{"-a", "cluster"}, 0,
       "{\n  \"Spec\": {\n    \"MarloSpec\": {\n      \"pgParameters\": {\n        \"work_mem\": \"4MB\",\n"
       "        \"korvane.config_uuid\": \"u-1\"\n      }\n    },\n    \"Extra\": [\n      1,\n      {}\n    ]\n"
       "  },\n  \"FormatVersion\": 1\n}\n"},
      {{"-a", "tureen"}, 0, "{\n  \"FormatVersion\": 2,\n  \"Layout\": {}\n} \n"},  // the trailing blank stays
      {{"-a", "repgroups"}, 0, "{\n  \"1\": {\n    \"Name\": \"shard-1\"\n  }\n}\n"},
      {{"--key", "elsewhere/key"}, 0, "[\n  12345678901234567890123,\n  1.50\n]\n"},
      {{"-k", P() + "/data/text"}, 0, "plain text, not JSON\n"},
      {{"-k", P() + "/data/empty"}, 1, "error unmarshalling json, outputting as raw text: "},
      {{"-k", P() + "/data/none"}, 1, "nothing to display - value for key \"" + P() + "/data/none\" is empty"},
      {{"-a", "Cluster"}, 1, "no such alias: Cluster"},
      {{}, 1, "either --key or --alias flag value must be provided"},
      {{"-a", "cluster", "-k", "x"}, 1, "use either --key or --alias simultaneously"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"store", "get"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunTool(Tool(args), Env());
    const std::string name = c.args.empty() ? "no flags" : c.args.back();
    // A wrong status ends the test at once, since comparing output would then say little.
    ASSERT_EQ(r.status, c.status) << name << ": " << r.err;
    if (c.status == 0) EXPECT_EQ(r.out, c.out) << name;
    else EXPECT_NE(r.err.find(c.out), std::string::npos) << name << ": " << r.err;
  }

  // "shardspec" leaves the configuration UUID out, and the parameters with
  // it when it was the only one; "spec" is the whole specification with
  // the defaults reading fills in.
  auto shard = RunTool(Tool({"store", "get", "-a", "shardspec"}), Env());
  ASSERT_EQ(shard.status, 0) << shard.err;
  EXPECT_NE(shard.out.find("\n \"pgParameters\": {\n  \"work_mem\": \"4MB\"\n }"), std::string::npos) << shard.out;
  EXPECT_EQ(shard.out.find("config_uuid"), std::string::npos) << shard.out;
  // Now the UUID is the one parameter, so pgParameters should vanish altogether instead of being
  // shown empty.
  Put(P() + "/data/cluster", R"({"Spec":{"MarloSpec":{"pgParameters":{"korvane.config_uuid":"u-1"}}}})");
  shard = RunTool(Tool({"store", "get", "-a", "shardspec"}), Env());
  ASSERT_EQ(shard.status, 0) << shard.err;
  EXPECT_TRUE(shard.out.starts_with("{\n \"")) << shard.out;
  EXPECT_EQ(shard.out.find("pgParameters"), std::string::npos) << shard.out;
  auto spec = RunTool(Tool({"store", "get", "-a", "spec"}), Env());
  ASSERT_EQ(spec.status, 0) << spec.err;
  // The expected text is made from the same document read through cs_, so the defaults need not be
  // listed here and a new default does not break the test.
  auto current = cs_->GetClusterData(ctx_);
  ASSERT_TRUE(current);
  EXPECT_EQ(spec.out, json::EncodeIndent(current->Spec, " ") + "\n");

  // To a file: private, no line feed added, and logged.
  const std::string file = dir_ + "/value";
  auto toFile = RunTool(Tool({"store", "get", "-a", "repgroups", "-f", file}), Env());
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  // With a file named, the value must not appear on standard output as well.
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(Read(file), "{\n  \"1\": {\n    \"Name\": \"shard-1\"\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(toFile.err.find("Successfully wrote value to file " + file), std::string::npos) << toFile.err;

  // Documents that cannot be read fail through their alias.
  Put(P() + "/data/cluster", "not json");
  auto bad = RunTool(Tool({"store", "get", "-a", "cluster"}), Env());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("error getting store key by alias cluster: error unmarshalling json"), std::string::npos)
      << bad.err;
  // A document that is missing is reported differently from one that cannot be decoded, checked
  // just above.
  auto none = RunTool(Tool({"store", "get", "-a", "spec"}), Env("nothing" + cluster_));
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("error getting store key by alias spec: The database cluster is not initialized"),
            std::string::npos)
      << none.err;
}

TEST_F(StoreCommandsTest, SetThroughEveryAliasAndKey) {
  Put(P() + "/data/cluster", kCluster);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string key;  // written byte for byte under this key
  };
  // The inputs carry things that encoding again could change: a member no type defines, a final
  // line feed, text that is not JSON, and a space inside an array.
  const std::vector<Case> written = {
      {{"-a", "cluster"}, R"({"FormatVersion":3,"NotAMember":true,"Spec":{}})", P() + "/data/cluster"},
      {{"-a", "tureen"}, "{\"FormatVersion\":1}\n", P() + "/data/tureen"},
      {{"-a", "repgroups"}, R"({"1":{},"10":{}})", P() + "/data/repgroups"},
      {{"-k", "elsewhere/set"}, "raw text", "elsewhere/set"},
      {{"--key", P() + "/data/other", "--file", "-"}, "[1, 2]", P() + "/data/other"},
  };
  for (const auto& c : written) {
    std::vector<std::string> args{"store", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunWithInput(Tool(args), Env(), c.input);
    ASSERT_EQ(r.status, 0) << c.key << ": " << r.err;
    EXPECT_EQ(Get(c.key), c.input) << c.key;
  }

  // Refused before anything is written.
  struct Refusal {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // Holds the value from the loop above, {"1":{},"10":{}}. It is compared after all refusals, so a
  // single one that wrote something would show.
  const std::string before = Get(P() + "/data/repgroups");
  const std::vector<Refusal> refused = {
      {{"-a", "repgroups"}, R"({"one":{}})", "error setting store key by alias repgroups: error unmarshalling "
                                             "provided data to JSON: "},
      {{"-a", "repgroups"}, "", "empty value: add some data to the input file"},
      {{"-a", "repgroups", "-f", ""}, "{}", "invalid file value"},
      {{"-a", "repgroups", "-f", dir_ + "/missing"}, "{}", "failed to read file: "},
      {{"-a", "groups"}, "{}", "no such alias: groups"},
      {{}, "{}", "either --key or --alias flag value must be provided"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args{"store", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Input is supplied in every case, so the missing file is refused even though standard input
    // holds usable data.
    auto r = RunWithInput(Tool(args), Env(), c.input);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.err << ": " << r.err;
  }
  EXPECT_EQ(Get(P() + "/data/repgroups"), before);

  // A part of the cluster document: put in place, and the whole document
  // written again with the defaults reading filled in.
  Put(P() + "/data/cluster", kCluster);
  // Names a parameter other than the stored work_mem. The check on PGParameters below then proves
  // that the shard part is replaced and not merged.
  const std::string shard = R"({"pgParameters":{"shared_buffers":"1GB"},"unknown":1})";
  auto r = RunWithInput(Tool({"store", "set", "-a", "shardspec"}), Env(), shard);
  ASSERT_EQ(r.status, 0) << r.err;
  auto stored = cs_->GetClusterData(ctx_);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Spec.MarloSpec.PGParameters, (entities::shard::PGParameters{{"shared_buffers", "1GB"}}));
  // Encoding what was read gives the stored text again, so the defaults are already in the store
  // and not just added on reading.
  EXPECT_EQ(Get(P() + "/data/cluster"), json::Encode(*stored));
  // "Users" is in neither kCluster nor the input, so it can have come just from the defaults.
  EXPECT_NE(Get(P() + "/data/cluster").find("\"Users\""), std::string::npos);

  const std::string specFile = dir_ + "/spec.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // tool opens the file.
  std::ofstream(specFile) << R"({"PgSSLMode":"verify-full","MarloSpec":{}})";
  r = RunTool(Tool({"store", "set", "-a", "spec", "-f", specFile}), Env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Successfully updated value for spec"), std::string::npos) << r.err;
  stored = cs_->GetClusterData(ctx_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Spec.PgSSLMode, "verify-full");
  // The empty MarloSpec in the file replaced the one holding shared_buffers from the step before.
  EXPECT_FALSE(stored->Spec.MarloSpec.PGParameters);
  // FormatVersion lies outside Spec and keeps the 1 it had in kCluster.
  EXPECT_EQ(stored->FormatVersion, 1u);

  auto none = RunWithInput(Tool({"store", "set", "-a", "spec"}), Env("nothing" + cluster_), "{}");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("error setting store key by alias spec: The database cluster is not initialized"),
            std::string::npos)
      << none.err;
}

TEST_F(StoreCommandsTest, AStoppedClusterRefusesSetNotGet) {
  cluster::TureenData layout;
  layout.FormatVersion = 1;
  entities::cluster::KeeperInfo k;
  k.Id = {"shard-1", 1};
  // One stopped keeper in the layout is enough for the tool to treat the cluster as stopped.
  k.Stopped = true;
  layout.Layout["host1"].Keepers.push_back(k);
  // Stored through cs_, because the tool itself is what the test expects to refuse writes from
  // here on.
  ASSERT_FALSE(cs_->PutTureenData(ctx_, layout));
  Put(P() + "/data/other", "1");

  auto set = RunWithInput(Tool({"store", "set", "-k", P() + "/data/other"}), Env(), "2");
  EXPECT_EQ(set.status, 1);
  EXPECT_NE(set.err.find("cluster is stopped"), std::string::npos) << set.err;
  // The refusal has to come before the Put, so the old value is still there.
  EXPECT_EQ(Get(P() + "/data/other"), "1");
  auto get = RunTool(Tool({"store", "get", "-k", P() + "/data/other"}), Env());
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "1\n");
}

}  // namespace
}  // namespace vvz

namespace vvz {
namespace {

TEST_F(StoreCommandsTest, RestoreWaitsWhileACommandHoldsTheMetadataLock) {
  Put(P() + "/data/cluster", R"({"Spec":{}})");
  Put(P() + "/data/tureen", "{}");
  Put(P() + "/data/repgroups", "{}");
  const std::string file = dir_ + "/dump.json";
  auto dump = RunTool(Tool({"store", "dump", "-f", file}), Env());
  ASSERT_EQ(dump.status, 0) << dump.err;
  Put(P() + "/data/repgroups", R"({"1":{}})");  // changed since the dump

  // The test itself plays the other command, holding the lock until it is released further down.
  auto held = store_->MetaLock(ctx_);
  ASSERT_TRUE(held) << held.error().Text();
  // Started as a child and not with RunTool, so the test can go on while the restore is blocked.
  clitest::Child restore(Tool({"store", "restore", "-y", "-f", file}), Env());
  restore.CloseStdin();
  // Waiting for this message, instead of sleeping, makes sure that the restore has reached the
  // lock before the checks below look at it.
  ASSERT_TRUE(restore.WaitForOutput("waiting for the metadata lock held by another command"))
      << restore.Err();
  // "store lock" takes no lock: it shows the holder meanwhile.
  auto lock = RunTool(Tool({"store", "lock"}), Env());
  ASSERT_EQ(lock.status, 0) << lock.err;
  EXPECT_NE(lock.out.find("Cluster:   " + cluster_ + "\n"), std::string::npos) << lock.out;
  EXPECT_FALSE(restore.Exited());
  // Still the value put after the dump: a restore that wrote before getting the lock would have
  // left {} here.
  EXPECT_EQ(Get(P() + "/data/repgroups"), R"({"1":{}})");

  // An interrupt must end the wait with an error, and the value checked next shows that giving up
  // writes nothing.
  restore.Signal(SIGINT);
  auto ended = restore.Wait();
  EXPECT_EQ(ended.status, 1);
  EXPECT_NE(ended.err.find("failed to get metadata lock: "), std::string::npos) << ended.err;
  EXPECT_EQ(Get(P() + "/data/repgroups"), R"({"1":{}})");
  (*held)->Unlock(ctx_);

  // Once the lock is free the same restore runs.
  auto again = RunTool(Tool({"store", "restore", "-y", "-f", file}), Env());
  ASSERT_EQ(again.status, 0) << again.err;
  // The dumped value is back, in place of the {"1":{}} put later.
  EXPECT_EQ(Get(P() + "/data/repgroups"), "{}");
}

}  // namespace
}  // namespace vvz
