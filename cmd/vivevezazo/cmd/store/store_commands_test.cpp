// The "store" commands as an operator runs them, against a real etcd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/adapter/etcd/connect.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/etcd/server.h"

namespace vvz {
namespace {

using clitest::RunTool;
const std::string kTool = VIVEVEZAZO_PATH;

class StoreCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::etcd::Server::Start(core::Context::Background());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/vvz-store-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    cluster_ = "st" + std::to_string(::getpid()) + "x" + std::to_string(counter_++);
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_;
    info.StoreConnInfo.Endpoints = server_->EndpointList();
    auto store = adapter::etcd::NewStoreFromConnInfo(ctx_, info, logger::silent::New());
    ASSERT_TRUE(store) << store.error().Text();
    store_ = *store;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::map<std::string, std::string> Env(const std::string& cluster = "") const {
    return {{"VRK_STORE_ENDPOINTS", server_->EndpointList()}, {"VRK_CLUSTER_NAME", cluster.empty() ? cluster_ : cluster}};
  }
  std::string P() const { return "korvane/" + cluster_; }
  void Put(const std::string& key, const std::string& value) { ASSERT_FALSE(store_->Put(ctx_, key, value)); }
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
  std::string dir_, cluster_;
};
testsupport::etcd::Server* StoreCommandsTest::server_ = nullptr;

TEST_F(StoreCommandsTest, DumpToStandardOutputAndToAPrivateFile) {
  Put(P() + "/data/cluster", R"({"b":2,"a":{"y":1,"x":"<&>"}})");
  Put(P() + "/data/text", "not json");
  Put(P() + "0/data/cluster", "{}");  // a cluster whose name begins with ours

  auto out = RunTool({kTool, "store", "dump"}, Env());
  ASSERT_EQ(out.status, 0) << out.err;
  const std::string want = "{\n \"" + P() +
                           "/data/cluster\": {\n  \"a\": {\n   \"x\": \"\\u003c\\u0026\\u003e\",\n   \"y\": 1\n  },\n"
                           "  \"b\": 2\n },\n \"" +
                           P() + "/data/text\": \"bm90IGpzb24=\"\n}\n";
  EXPECT_EQ(out.out, want);

  // A file is written whole, private, and replaced by a second dump.
  const std::string file = dir_ + "/dump.json";
  std::ofstream(file) << "an older and much longer file than the dump that replaces it ...........................";
  ::chmod(file.c_str(), 0644);
  auto toFile = RunTool({kTool, "store", "dump", "-f", file}, Env());
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  // The same document, now with the history record of the first dump.
  const std::string written = Read(file);
  EXPECT_EQ(written.substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << written;
  EXPECT_NE(written.find("\"" + P() + "/history\": [\n  {\n   \"command\""), std::string::npos) << written;
  EXPECT_TRUE(written.ends_with("\n ]\n}\n")) << written;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(toFile.err.find("Successfully dumped current store info to file"), std::string::npos) << toFile.err;

  auto empty = RunTool({kTool, "store", "dump"}, Env("nothing" + cluster_));
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("error getting keys from store: no keys to dump found"), std::string::npos) << empty.err;
}

TEST_F(StoreCommandsTest, KeysMarkTheMainDocuments) {
  auto none = RunTool({kTool, "store", "keys"}, Env());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("error getting keys from store: no data"), std::string::npos) << none.err;

  Put(P() + "/data/cluster", "{}");
  Put(P() + "/data/repgroups", "{}");
  Put(P() + "/data/other", "x");
  Put(P() + "0/data/tureen", "{}");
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

  Put(P() + "/data/metalock_info",
      R"({"cluster":")" + cluster_ + R"(","command":"[\"vivevezazo\",\"nodes\",\"add\"]","host":"h1","lock_time":"2026-01-02T03:04:05.5Z"})");
  auto text = RunTool({kTool, "store", "lock"}, Env());
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Cluster:   " + cluster_ +
                          "\nCommand:   [\"vivevezazo\",\"nodes\",\"add\"]\nHost:      h1\nTime:      "
                          "2026-01-02T03:04:05Z\n\n");
  auto js = RunTool({kTool, "store", "lock", "--format", "json"}, Env());
  ASSERT_EQ(js.status, 0) << js.err;
  EXPECT_EQ(js.out, "{\n  \"cluster\": \"" + cluster_ +
                        "\",\n  \"command\": \"[\\\"vivevezazo\\\",\\\"nodes\\\",\\\"add\\\"]\",\n  \"host\": \"h1\",\n"
                        "  \"lock_time\": \"2026-01-02T03:04:05.5Z\"\n}\n");
}

}  // namespace
}  // namespace vvz
