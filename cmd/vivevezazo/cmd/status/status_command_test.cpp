// The status commands as a process: the real binary against a two-group
// test cluster (real etcd and PostgreSQL, no node daemons running).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz {
namespace {

using clitest::Child;
using clitest::Outcome;

// The path is a macro supplied by the build, so the test does not compile without it.
const std::string kTool = VIVEVEZAZO_PATH;

// The cases share one cluster held in static members. They run nothing but status commands against
// it, so they do not depend on each other's order.
class StatusCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(2).WithName("statuscmd"));
    if (!c) {
      // The reason is kept rather than asserted here, so that SetUp can fail each case with it.
      start_error_ = c.error().Text();
      return;
    }
    cluster_ = std::move(*c);
  }
  // Releases the cluster when the suite ends instead of leaving it to the destruction of statics.
  static void TearDownTestSuite() { cluster_.reset(); }
  void SetUp() override { ASSERT_TRUE(cluster_) << "test cluster: " << start_error_; }

  // Runs the tool with the given arguments followed by the cluster's address and name, waits for
  // it to end and returns its exit status and both outputs.
  static Outcome Run(std::vector<std::string> rest) {
    std::vector<std::string> a{kTool};
    a.insert(a.end(), rest.begin(), rest.end());
    std::string endpoints;
    // Puts a comma before every endpoint but the first: two endpoints A and B give "A,B".
    for (const auto& e : cluster_->StoreEndpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    a.push_back("--store-endpoints=" + endpoints);
    a.push_back("--cluster-name=statuscmd");
    Child c(a, {});
    // With its input closed, a child that tried to read an answer would meet the end of input
    // instead of waiting for ever.
    c.CloseStdin();
    auto r = c.Wait();
    // A sanitizer report fails the test even where a non-zero exit is expected, so it cannot pass
    // for an ordinary error.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    return r;
  }

  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline std::string start_error_;
};

TEST_F(StatusCommandTest, HealthySectionsAndFailedOnes) {
  // The repeated option adds to the list and commas split it: two names and then five give seven
  // sections, matching the seven lines expected.
  auto r = Run({"status", "--filter", "store,metadata", "--filter", "rg,master,keeper,restart_required_params,velha"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "STORE STATUS OK\nMETADATA STATUS OK\nREPLICATION GROUP STATUS OK\nMASTER STATUS OK\nKEEPER STATUS OK\n"
            "RESTART REQUIRED PARAMS STATUS OK\nVELHA STATUS OK\n");

  // No daemon answers: a table of their rows, and still success.
  r = Run({"status", "--filter", "rezaradi", "--format", "textTable"});
  // Exit status 0 means that the report was made, not that the sections in it are healthy.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("REZARADI STATUS\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rezaradi status on node 127.0.0.2 is UNAVAILABLE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rezaradi status on node 127.0.0.3 is UNAVAILABLE"), std::string::npos) << r.out;

  // Not a terminal: the table has no highlighted title.
  r = Run({"status", "--filter", "rezaradi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("== REZARADI STATUS =="), std::string::npos) << r.out;
  // An escape character followed by a bracket begins a terminal colour sequence; the child's
  // output is captured here, so none may appear.
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << r.out;

  r = Run({"status", "--filter", "store", "-f", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Parsed values are compared, so spacing and key order do not matter.
  EXPECT_EQ(nlohmann::json::parse(r.out),
            nlohmann::json::parse(R"([{"Title":"STORE STATUS","Messages":[{"Status":"OK"}]}])"));
}

TEST_F(StatusCommandTest, BadFlagsAndKeys) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first two are refused by the command's own checks, the next two while collecting, and the
  // last by the group lookup. The exclude case names all nine sections, which leaves nothing to
  // collect.
  const std::vector<Case> cases = {
      {{"status", "--format", "xml"}, "xml output format is not supported"},
      {{"status", "--sort", "host"}, "sorting status by host is not supported"},
      {{"status", "--filter", "bogus"}, "failed to collect data: unknown filter option: bogus"},
      {{"status", "--exclude", "store,metadata,rezaradi,rg,master,dictionary,keeper,restart_required_params,velha"},
       "failed to collect data: no data collected"},
      {{"status", "transactions", "--repgroup", "shard-9"}, "repgroup with name shard-9 not found"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The complaint belongs on the error stream alone, so a script reading the output never takes
    // it for a report.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST_F(StatusCommandTest, TransactionsOfEveryGroup) {
  auto r = Run({"status", "transactions"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A group without unresolved transactions is still listed, with null as its value.
  EXPECT_EQ(r.out, "{\n \"shard-1\": null,\n \"shard-2\": null\n}\n");
  r = Run({"status", "transactions", "-r", "shard-2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n \"shard-2\": null\n}\n");
}

}  // namespace
}  // namespace vvz
