// "init" as an operator runs it, against a real etcd: a cluster without a
// topology, then every kind of bad input on top of it. Each bad run ends
// with status 1 (a declined confirmation with 0) and leaves every key of
// the cluster as it was; only the command history grows.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/adapter/os/account.h"
#include "internal/testsupport/etcd/server.h"

namespace vvz {
namespace {

using clitest::Child;
using clitest::RunTool;

const std::string kTool = VIVEVEZAZO_PATH;

// A loopback port held (bound, never listening) by fd: a connection to it
// is refused at once, and no other test's server can take it meanwhile.
int HeldPort(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class InitCommandTest : public ::testing::Test {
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
    char tmpl[] = "/tmp/vvz-init-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The parameter check runs a throw-away server as the owner of the
    // daemons' data directory, which the specification names.
    std::filesystem::create_directories(dir_ + "/data");
    auto pg = adapter::os::LookupAccount("postgres");
    ASSERT_TRUE(pg) << pg.error().Text();
    ASSERT_EQ(::chown((dir_ + "/data").c_str(), pg->Uid, pg->Gid), 0);
    ::chmod(dir_.c_str(), 0755);
    daemonPort_ = HeldPort(portHolder_);
    cluster_ = "init" + std::to_string(::getpid()) + "x" + std::to_string(counter_++);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    if (portHolder_ >= 0) ::close(portHolder_);
  }

  std::map<std::string, std::string> Env() const {
    return {{"VRK_STORE_ENDPOINTS", server_->EndpointList()}, {"VRK_CLUSTER_NAME", cluster_}};
  }
  // A specification with the test's data directory and daemon port; extra
  // is spliced in before the closing brace.
  std::string Spec(const std::string& extra = "") const {
    return R"({"ConfigVersion":"1","DataDir":")" + dir_ + R"(/data","PgSuAuthMethod":"trust","PgReplAuthMethod":"trust",)" +
           R"("HTTP":{"Port":)" + std::to_string(daemonPort_) + R"(,"PortMetrics":)" + std::to_string(daemonPort_) +
           R"(},"ShardSpec":{"minSynchronousStandbys":0})" + extra + "}";
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  }
  // Every key and value under the cluster's prefix but the command history.
  std::string Keys() const {
    auto r = RunTool({"/usr/bin/etcdctl", "--endpoints=" + server_->EndpointList(), "get", "--prefix",
                      "korvane/" + cluster_ + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out;
    std::istringstream lines(r.out);
    std::string key, value;
    while (std::getline(lines, key) && std::getline(lines, value)) {
      if (key == "korvane/" + cluster_ + "/history") continue;
      out += key + "\n" + value + "\n";
    }
    return out;
  }

  static testsupport::etcd::Server* server_;
  static inline int counter_ = 0;
  std::string dir_, cluster_;
  int daemonPort_ = 0;
  int portHolder_ = -1;
};
testsupport::etcd::Server* InitCommandTest::server_ = nullptr;

TEST_F(InitCommandTest, WithoutTopologyThenBadInputChangesNothing) {
  // A cluster without a topology: no daemon is asked, no group is made,
  // revision "init" is recorded.
  auto first = RunTool({kTool, "init", "-y", "-f", Write("first.json", Spec())}, Env());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string before = Keys();
  const std::string prefix = "korvane/" + cluster_ + "/data/";
  for (const char* key : {"cluster\n", "tureen\n", "repgroups\n", "cluster/revisions\n"}) {
    EXPECT_NE(before.find(prefix + key), std::string::npos) << key << "\n" << before;
  }
  EXPECT_NE(before.find(R"("automaticPgRestart":true)"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("ClusterUUID":")"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("Layout":{})"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("operation":"init")"), std::string::npos) << before;
  EXPECT_EQ(before.find("NeedCleanDataOnInit"), std::string::npos) << before;

  const std::string node = R"({"host":"127.0.0.1","role":"leader","pgPort":6432,"lumoPort":7000,"velhaPort":7100})";
  const std::string twoLeaders =
      R"(,"Topology":{"shard-1":[)" + node + R"(],"shard-2":[{"host":"127.0.0.1","role":"leader","pgPort":6432,"lumoPort":7001,"velhaPort":7101}]}})";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;  // standard input; closed when empty
    int status;
    std::string err;  // part of standard error
  };
  const std::vector<Case> cases = {
      {"a file that is not JSON", {"-y", "-f", Write("bad.json", R"({"ConfigVersion": "1",)")}, "", 1,
       "failed to decode spec: "},
      {"a key the format does not define", {"-y", "-f", Write("unknown.json", Spec(R"(,"Shards":2)"))}, "", 1,
       "failed to decode spec: "},
      {"a misspelt key inside the shard template (as the argument)",
       {"-y", R"({"ConfigVersion":"1","ShardSpec":{"minSynchronousStandby":0}})"}, "", 1, "failed to decode spec: "},
      {"no file", {"-y", "-f", dir_ + "/missing.json"}, "", 1, "failed to read file: "},
      {"no specification at all", {"-y"}, "", 1, "invalid ConfigVersion: "},
      {"a file and an argument", {"-y", "-f", Write("a.json", Spec()), Spec()}, "", 1,
       "cluster spec must be provided as direct argument or as file to read (--spec-file/-f option), but not both"},
      {"a role no node can have",
       {"-y", "-f", Write("role.json", Spec(R"(,"Topology":{"shard-1":[{"host":"127.0.0.1","role":"primary","pgPort":6432,"lumoPort":7000,"velhaPort":7100}]})"))},
       "", 1, R"(failed to validate topology: invalid node role "primary" of node 127.0.0.1 in shard shard-1)"},
      {"two shards led by one host",
       {"-y", "-f", Write("port.json", Spec(twoLeaders.substr(0, twoLeaders.size() - 1)))}, "", 1,
       "failed to validate topology: duplicated leader hosts"},
      {"two nodes of one host on one port",
       {"-y", "-f", Write("port2.json", Spec(R"(,"Topology":{"shard-1":[)" + node +
                                             R"(,{"host":"127.0.0.1","role":"follower","pgPort":6432,"lumoPort":7002,"velhaPort":7102}]})"))},
       "", 1, "failed to validate topology: host and port is crossing: 127.0.0.1:6432 in shard shard-1"},
      {"a host no daemon answers for",
       {"-y", "-f", Write("nodaemon.json", Spec(R"(,"Topology":{"shard-1":[)" + node + "]}"))}, "", 1,
       "failed to get leader interfaces: node 127.0.0.1 has an unsatisfactory status: "},
      {"no answer to the confirmation", {"-f", Write("plain.json", Spec())}, "", 1,
       "no answer to the confirmation (give --yes to approve): "},
      {"the confirmation declined", {"-f", Write("plain2.json", Spec())}, "n\n", 0, "operation canceled"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{kTool, "init"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(args, Env());
    if (!c.input.empty()) child.Write(c.input);
    child.CloseStdin();
    auto r = child.Wait();
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(Keys(), before) << c.name;
  }

  // The same file again replaces the cluster: a new cluster UUID, the
  // earlier revisions gone.
  auto again = RunTool({kTool, "init", "-y", "-f", dir_ + "/first.json"}, Env());
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string after = Keys();
  auto uuid = [](const std::string& keys) {
    auto at = keys.find(R"("ClusterUUID":")");
    return at == std::string::npos ? std::string() : keys.substr(at + 15, 36);
  };
  EXPECT_EQ(uuid(after).size(), 36u);
  EXPECT_NE(uuid(after), uuid(before));
  EXPECT_NE(after.find(R"("automaticPgRestart":true)"), std::string::npos);
}

}  // namespace
}  // namespace vvz
