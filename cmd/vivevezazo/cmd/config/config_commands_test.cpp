// "config update" and "config update fdw" as the real binary runs them
// against three joined replication groups. No keeper runs here: the
// updates are run with "-w 0", and what they must leave is read from the
// store and the servers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "cmd/vivevezazo/cmd/cluster_tool.h"
#include "cmd/vivevezazo/cmd/config/config_cluster_fixture.h"
#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/adapter/os/account.h"
#include "internal/cluster/store.h"

namespace vvz {
namespace {

namespace fs = std::filesystem;
using clitest::Child;
using clitest::Outcome;
using Json = nlohmann::json;

const std::string kTool = VIVEVEZAZO_PATH;

// Each case runs the tool as a child process, then opens the store anew to read what it left. The
// cluster is set up once for the suite, so a value that one case raises is still in force in the
// next.
class ConfigCommandsTest : public platformtest::ConfigClusterTest {
 protected:
  static std::vector<std::string> Args(std::vector<std::string> rest) {
    return clitest::ToolArgs(kTool, *cluster_, std::move(rest));
  }
  static Outcome Run(std::vector<std::string> rest, const std::string& input = "") {
    return clitest::RunChecked(Args(std::move(rest)), input);
  }

  // The store documents an update may change, and the groups' foreign
  // servers.
  std::map<std::string, std::string> Snapshot() {
    auto cs = OpenClusterStore();
    EXPECT_TRUE(cs);
    std::map<std::string, std::string> s;
    if (!cs) return s;
    auto ctx = core::Context::Background();
    auto doc = [&](const std::string& key) {
      auto pair = (*cs)->GetKeyFromStore(ctx, key);
      // A failed read and a missing key both give "<absent>", so two snapshots can be compared as
      // plain text.
      return pair && *pair ? (*pair)->Value : std::string("<absent>");
    };
    s["cluster"] = doc((*cs)->ClusterDataStorePath());
    s["tureen"] = doc((*cs)->TureenDataStorePath());
    s["history"] = doc((*cs)->ConfigHistoryPath());
    auto groups = (*cs)->GetRepGroups(ctx);
    EXPECT_TRUE(groups);
    for (const auto& [id, g] : *groups) {
      s["shard " + g.MarloName] = doc((*cs)->ShardDataKey(g));
      // A server without options has null srvoptions, and null joined to its name would be null,
      // which string_agg skips; coalesce keeps that server in the text. The ordering makes two
      // snapshots of the same servers equal.
      s["servers " + g.MarloName] = Value(id, "select string_agg(srvname || coalesce(srvoptions::text, ''), ';' "
                                              "order by srvname) from pg_foreign_server");
    }
    return s;
  }

  Json StoreDoc(const std::string& which, int group = 0) {
    auto cs = OpenClusterStore();
    EXPECT_TRUE(cs);
    auto ctx = core::Context::Background();
    // The cluster document is the default; group matters only for "shard", where it must be an id
    // that GetRepGroups returns.
    std::string key = (*cs)->ClusterDataStorePath();
    if (which == "shard") key = (*cs)->ShardDataKey((*cs)->GetRepGroups(ctx)->at(group));
    auto pair = (*cs)->GetKeyFromStore(ctx, key);
    return Json::parse((*pair)->Value);
  }

  // No node daemon runs here, so the frame's reset of the keepers' errors
  // after a successful update fails: that, and only that, may fail.
  static void ExpectApplied(const Outcome& r) {
    if (r.status == 0) return;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("config update succeeded, but resetting the keepers' errors failed"), std::string::npos)
        << r.err;
  }

  // max_connections as every store document holds it.
  void ExpectMaxConnections(const std::string& value) {
    // The cluster document keeps the parameters under Spec.MarloSpec, a shard document under
    // cluster.spec. The value is compared as a JSON string: "201" matches, the number 201 would
    // not.
    EXPECT_EQ(StoreDoc("cluster")["Spec"]["MarloSpec"]["pgParameters"]["max_connections"], value);
    for (int id = 1; id <= Groups(); ++id) {
      EXPECT_EQ(StoreDoc("shard", id)["cluster"]["spec"]["pgParameters"]["max_connections"], value) << id;
    }
  }
};

TEST_F(ConfigCommandsTest, BadInputIsRefusedAndChangesNothing) {
  // This file is well-formed and its key is known, but 0 is below the minimum. It therefore gets
  // past decoding and fails in validation, unlike the rows with an unknown key or a wrong type.
  const std::string file = dir_ + "/bad.json";
  std::ofstream(file) << R"({"maxStandbys": 0})";
  struct Bad {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const std::vector<Bad> bad = {
      {{"config", "update", "-w", "0"}, "", "no cluster spec provided as argument and no file provided"},
      {{"config", "update", "-w", "0", "{}", "{}"}, "", "accepts at most 1 arg(s), received 2"},
      {{"config", "update", "-w", "0", "-f", file, "{}"}, "", "but not both"},
      {{"config", "update", "-w", "0", "-f", "-", "{}"}, "", "but not both"},
      {{"config", "update", "--wait", "10x", "-p", R"({"pgParameters": {}})"}, "", "--wait"},
      {{"config", "update", "-w", "0", "-f", dir_ + "/missing.json"}, "", "failed to read file"},
      {{"config", "update", "-w", "0", "-p", R"({"pgParameters": {}, "noSuchKey": 1})"}, "", "invalid spec file format"},
      {{"config", "update", "-w", "0", "-p", R"({"maxStandbys": "many"})"}, "", "invalid spec file format"},
      {{"config", "update", "-w", "0", "-p", "[1, 2]"}, "", ""},
      {{"config", "update", "-w", "0", "-p", "-f", file}, "", "maxStandbys must be at least 1"},
      {{"config", "update", "-w", "0", "-p", "-f", "-"}, "", ""},
      {{"config", "update", "-w", "0", "--repair", "-p", "-f", "-"}, R"({"nope": true})", "invalid spec file format"},
  };
  // Taken once for the whole table: a change made by any row shows in the comparison after the
  // loop, though not which row made it.
  const auto before = Snapshot();
  for (const auto& b : bad) {
    // Names the row by its last argument, as the expectations below don't stop the loop at the
    // first failure.
    SCOPED_TRACE(b.args.back());
    auto r = Run(b.args, b.input);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(b.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ConfigCommandsTest, MaxConnectionsThroughAnArgumentAFileAndStandardInput) {
  // The values climb from 201 to 203 because a lower one would be refused, and each differs from
  // the one before, so a run that changed nothing cannot pass.
  auto r = Run({"config", "update", "-w", "0", "-p", R"({"pgParameters": {"max_connections": "201"}})"});
  ExpectApplied(r);
  ExpectMaxConnections("201");

  const std::string file = dir_ + "/max.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the tool opens it.
  std::ofstream(file) << R"({"pgParameters": {"max_connections": "202"}})";
  r = Run({"config", "update", "-w", "0", "--patch", "--file", file});
  ExpectApplied(r);
  ExpectMaxConnections("202");

  r = Run({"config", "update", "-w", "0", "-p", "-f", "-"}, R"({"pgParameters": {"max_connections": "203"}})");
  ExpectApplied(r);
  ExpectMaxConnections("203");

  // Lowering it is refused by the check that values never go down.
  const auto before = Snapshot();
  // 150 is below the 203 that standard input has just put in force.
  r = Run({"config", "update", "-w", "0", "-p", R"({"pgParameters": {"max_connections": "150"}})"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("failed to validate PgParameters"), std::string::npos) << r.err;
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ConfigCommandsTest, FdwUpdateAsksAndResetsTheForeignServers) {
  // Without -y the command asks first. Answering "n" is no failure: it exits with 0 and reports
  // the cancellation on standard error.
  auto r = Run({"config", "update", "fdw"}, "n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("operation canceled"), std::string::npos) << r.err;

  // Group 1 is given a wrong port for group 2, so the query at the end can answer "t" only if the
  // command has written the port again.
  Exec(1, "set korvane.broadcast_ddl = off; alter server korvane_rg_2 options (set port '1')");
  r = Run({"config", "update", "fdw", "-y"});
  ASSERT_EQ(r.status, 0) << r.err;
  // srvoptions is an array of name=value texts, and "= any" compares whole elements: port=5432
  // would not match port=54321.
  EXPECT_EQ(Value(1, "select 'port=" + std::to_string(Group(2).port) +
                         "' = any(srvoptions) from pg_foreign_server where srvname = 'korvane_rg_2'"),
            "t");
}

}  // namespace
}  // namespace vvz
