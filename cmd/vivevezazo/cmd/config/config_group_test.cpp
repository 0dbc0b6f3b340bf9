// The config group's commands (generate, verify, get, revisions, rollback,
// credentials) and "set"/"unset", as the real binary runs them against
// three joined replication groups. No keeper runs here: changes are
// applied with "-w 0" and checked in the store documents and the servers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cmd/vivevezazo/cmd/cluster_tool.h"
#include "cmd/vivevezazo/cmd/config/config_cluster_fixture.h"
#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/cluster/store.h"
#include "internal/testsupport/postgres/postgres.h"

namespace vvz {
namespace {

namespace fs = std::filesystem;
using clitest::Outcome;
using Json = nlohmann::json;

const std::string kTool = VIVEVEZAZO_PATH;

// A file that cannot be opened reads as empty text instead of failing, so the comparison in the
// caller is what notices it.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces every occurrence. The search goes on behind the inserted text, so "to" may contain
// "from": putting "Extra" before "Repfactor" leaves "Repfactor" in the text, and it is not found a
// second time. "from" must not be empty, or the loop would not end. Text without a match comes
// back unchanged.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The cases drive the tool through Run and judge it by the store: Snapshot shows that a refused
// command left the documents alone, Parameter that an accepted one reached the cluster document
// and every shard. They share one cluster and run in the order written, so what a case sets, such
// as a raised max_connections, is the starting point of the next.
class ConfigGroupTest : public platformtest::ConfigClusterTest {
 protected:
  static Outcome Run(std::vector<std::string> rest, const std::string& input = "",
                     const std::map<std::string, std::string>& env = {}) {
    auto args = clitest::ToolArgs(kTool, *cluster_, std::move(rest));
    // Extra environment variables need a Child driven by hand; everything else goes through
    // RunChecked.
    if (env.empty()) return clitest::RunChecked(std::move(args), input);
    clitest::Child child(std::move(args), env);
    child.Write(input);
    // Must come before Wait: a command that reads its input to the end would otherwise wait for
    // more while the test waits for it.
    child.CloseStdin();
    return child.Wait();
  }

  // Opens the store on each call, so the value is the one in force now. A key that is missing and
  // a read that fails both give "<absent>".
  static std::string Doc(const std::string& key) {
    auto cs = OpenClusterStore();
    EXPECT_TRUE(cs);
    if (!cs) return "";
    auto pair = (*cs)->GetKeyFromStore(core::Context::Background(), key);
    return pair && *pair ? (*pair)->Value : std::string("<absent>");
  }

  // Every store document a config command may change.
  std::map<std::string, std::string> Snapshot() {
    // Only documents are gathered here, not the servers' own state, so equal snapshots say nothing
    // about the foreign servers.
    auto cs = OpenClusterStore();
    EXPECT_TRUE(cs);
    std::map<std::string, std::string> s;
    if (!cs) return s;
    s["cluster"] = Doc((*cs)->ClusterDataStorePath());
    s["tureen"] = Doc((*cs)->TureenDataStorePath());
    s["history"] = Doc((*cs)->ConfigHistoryPath());
    auto groups = (*cs)->GetRepGroups(core::Context::Background());
    EXPECT_TRUE(groups);
    for (const auto& [id, g] : *groups) s["shard " + g.MarloName] = Doc((*cs)->ShardDataKey(g));
    return s;
  }

  static Json ClusterDoc() {
    auto cs = OpenClusterStore();
    // The "<absent>" that Doc gives for a missing key is not JSON, so the parse throws and the
    // case fails here instead of going on with an empty document.
    return Json::parse(Doc((*cs)->ClusterDataStorePath()));
  }
  static Json Revisions() {
    auto r = Run({"config", "revisions", "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return Json::parse(r.out);
  }

  // The parameter as the cluster document and every shard document hold
  // it; "<absent>" when none has it.
  std::string Parameter(const std::string& name) {
    auto cs = OpenClusterStore();
    // contains comes first because operator[] on a const Json must not be used with a key that
    // isn't there.
    auto value = [&](const Json& params) { return params.contains(name) ? params[name].get<std::string>() : "<absent>"; };
    std::string v = value(ClusterDoc()["Spec"]["MarloSpec"]["pgParameters"]);
    auto groups = (*cs)->GetRepGroups(core::Context::Background());
    for (const auto& [id, g] : *groups) {
      // The cluster document sets the expected value, "<absent>" included: a parameter left behind
      // in one shard fails here, even though the caller is handed the cluster's "<absent>".
      EXPECT_EQ(value(Json::parse(Doc((*cs)->ShardDataKey(g)))["cluster"]["spec"]["pgParameters"]), v) << g.MarloName;
    }
    return v;
  }

  // No node daemon runs here, so the frame's reset of the keepers' errors
  // after a successful change fails: that, and only that, may fail.
  static void ExpectApplied(const Outcome& r) {
    if (r.status == 0) return;
    EXPECT_EQ(r.status, 1);
    // The text starts after the command's name, so the same check serves update, rollback, set,
    // unset and credentials.
    EXPECT_NE(r.err.find("succeeded, but resetting the keepers' errors failed"), std::string::npos) << r.err;
  }

  // psql as postgres on group 1 with the password; "<refused>" when the
  // server refuses it.
  static std::string AsPostgres(const std::string& password, const std::string& sql) {
    auto bin = testsupport::postgres::BinDir();
    if (!bin) return bin.error().Text();
    // The password goes in through PGPASSWORD, so psql has no need to prompt. -X ignores a psqlrc,
    // and -A with -t prints the bare value and a newline, which is why callers compare with "t\n".
    auto r = clitest::RunTool({*bin + "/psql", "-X", "-A", "-t", "-h", Group(1).host, "-p", std::to_string(Group(1).port), "-U",
                               "postgres", "-d", "postgres", "-c", sql},
                              {{"PGPASSWORD", password}});
    // Only a failed password check counts as "<refused>". Any other failure returns its own
    // message, so a server that is down cannot pass for one that rejects the old password.
    if (r.status != 0) return r.err.find("password authentication failed") != std::string::npos ? "<refused>" : r.err;
    return r.out;
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 0777;
  }
};

TEST_F(ConfigGroupTest, GenerateThenVerify) {
  // This output is the reference for the rest of the case. Files written by later runs must equal
  // it byte for byte, so the command has to produce the same text each time.
  auto plain = Run({"config", "generate"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  auto doc = Json::parse(plain.out);
  EXPECT_FALSE(doc.contains("Topology"));
  EXPECT_EQ(doc["ShardSpec"]["minSynchronousStandbys"], 0);
  EXPECT_FALSE(doc["ShardSpec"]["pgParameters"].contains("korvane.config_uuid"));
  auto topo = Run({"config", "generate", "--with-topology"});
  ASSERT_EQ(topo.status, 0) << topo.err;
  EXPECT_EQ(Json::parse(topo.out)["Topology"].size(), 3u);

  // A longer file is emptied first; a new one is readable by its owner only.
  const std::string old = dir_ + "/old.json", fresh = dir_ + "/fresh.json";
  std::ofstream(old) << std::string(20000, 'x');
  ASSERT_EQ(Run({"config", "generate", "-f", old}).status, 0);
  EXPECT_EQ(ReadFile(old), plain.out);
  ASSERT_EQ(Run({"config", "generate", "--file", fresh}).status, 0);
  EXPECT_EQ(ReadFile(fresh), plain.out);
  EXPECT_EQ(Mode(fresh), 0600u);

  // The placeholder must be replaced before the file is accepted.
  auto r = Run({"config", "verify", "-f", fresh});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("placeholder password"), std::string::npos) << r.err;
  // init has to refuse the same file for the same reason, so skipping verify does not let the
  // placeholder through.
  r = Run({"init", "-y", "-f", fresh});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("placeholder password"), std::string::npos) << r.err;

  // Every placeholder is replaced; a single one left over would still have the file refused.
  const std::string mine = Replaced(plain.out, "###SWAP_THIS###", "Str0ng-pw");
  std::ofstream(fresh, std::ios::trunc) << mine;
  r = Run({"config", "verify", "-f", fresh});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Korvane configuration file is OK\n");
  // Without -f the specification is read from standard input, as it is with "-f -" in the loop
  // below.
  r = Run({"config", "verify"}, mine);
  EXPECT_EQ(r.status, 0) << r.err;

  struct Bad {
    std::string text, err;
  };
  // Apart from the first, each row is the accepted text with one change, so the error can only
  // come from that change. The patterns must match the generated layout, spaces included: if one
  // is not found, the row equals the accepted text, verify exits with 0 and the row fails.
  const std::vector<Bad> bad = {
      {"", "failed to decode spec: "},
      {Replaced(mine, "\"Repfactor\"", "\"Extra\": 1, \"Repfactor\""), "failed to decode spec: "},
      {Replaced(mine, "\"Repfactor\": 1", "\"Repfactor\": -1"), "invalid repfactor: -1"},
      {Replaced(mine, "\"max_connections\": \"600\"", "\"max_connections\": \"many\""), "failed to validate PgParameters"},
      {Replaced(mine, "\"max_connections\"", "\"no_such_parameter_here\": \"1\", \"max_connections\""),
       "failed to validate PgParameters"},
  };
  for (const auto& b : bad) {
    r = Run({"config", "verify", "-f", "-"}, b.text);
    EXPECT_EQ(r.status, 1) << b.err;
    EXPECT_NE(r.err.find(b.err), std::string::npos) << r.err;
  }
  r = Run({"config", "verify", "-f", dir_ + "/missing.json"});
  EXPECT_EQ(r.status, 1);
}

// Needs a cluster whose configuration has not been changed yet, as it begins with an empty
// history. The case before it only generates and verifies files and has its init refused, so it
// adds no revision.
TEST_F(ConfigGroupTest, GetRevisionsAndRollback) {
  // With no history a revision cannot be named; the current one is written.
  auto r = Run({"config", "get", "-r", "2000-01-01T00:00:00"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no cluster data revisions found"), std::string::npos) << r.err;
  r = Run({"config", "rollback", "-y", "-r", "2000-01-01T00:00:00"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no cluster data revisions found"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"config", "revisions", "--format", "json"}).out, "[]\n");
  EXPECT_EQ(Run({"config", "revisions"}).out, "");

  // Two updates make two revisions, which the rest of the case tells apart by 11MB and 12MB.
  for (const char* mem : {"11MB", "12MB"}) {
    ExpectApplied(Run({"config", "update", "-w", "0", "-p", std::string(R"({"pgParameters": {"work_mem": ")") + mem +
                                                              "\"}}"}));
  }
  ASSERT_EQ(Parameter("work_mem"), "12MB");
  auto list = Revisions();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // The oldest revision comes first. An entry stands for the configuration its command made, not
  // the one it replaced: the first leads to 11MB, both for get and for rollback.
  const std::string first = list[0]["revision_id"], second = list[1]["revision_id"];
  EXPECT_NE(list[0]["command"].get<std::string>().find("config update"), std::string::npos);
  EXPECT_FALSE(list[0].contains("operation"));
  auto text = Run({"config", "revisions"});
  // rfind with position 0 can match only at the very start, so this asks that the table begins
  // with a line break.
  EXPECT_EQ(text.out.rfind("\n", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("REVISION ID"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(second), std::string::npos) << text.out;

  // get: the configuration in force, and a revision's, into a 0600 file.
  const std::string out = dir_ + "/current.json";
  ASSERT_EQ(Run({"config", "get", "-f", out}).status, 0);
  EXPECT_EQ(Mode(out), 0600u);
  auto current = Json::parse(ReadFile(out));
  EXPECT_FALSE(current.contains("Topology"));
  EXPECT_EQ(current["ShardSpec"]["pgParameters"]["work_mem"], "12MB");
  EXPECT_EQ(current["ShardSpec"]["pgParameters"]["korvane.config_uuid"], "");
  EXPECT_NE(ClusterDoc()["Spec"]["MarloSpec"]["pgParameters"]["korvane.config_uuid"], "");
  // 12MB is in force by now, so 11MB can only come from the stored revision.
  r = Run({"config", "get", "-c", "-r", first});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["ShardSpec"]["pgParameters"]["work_mem"], "11MB");

  // Refusals change nothing.
  const auto before = Snapshot();
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // The smallest number of revisions to keep is 5: 4 is refused here and 5 accepted at the end of
  // the case. Leaving the option out gives the same message. Format names are case-sensitive, so
  // "JSON" is not "json".
  const std::vector<Bad> bad = {
      {{"config", "get", "-r", "1999-01-01T00:00:00"}, "no data"},
      {{"config", "rollback", "-y", "-w", "0", "-r", "1999-01-01T00:00:00"}, "no data"},
      {{"config", "revisions", "--format", "JSON"}, "format must be either 'text' or 'json'"},
      {{"config", "revisions", "set"}, "keep-config-revisions should not be less than 5"},
      {{"config", "revisions", "set", "--keep-config-revisions", "4"}, "keep-config-revisions should not be less than 5"},
      {{"config", "rollback", "-y", "--wait", "soon", "-r", first}, "--wait"},
  };
  for (const auto& b : bad) {
    r = Run(b.args);
    EXPECT_EQ(r.status, 1) << b.args.back();
    EXPECT_NE(r.err.find(b.err), std::string::npos) << r.err;
  }
  // Declining exits with 0. It comes before the snapshot comparison, which thus covers the
  // declined rollback as well as the refused commands.
  r = Run({"config", "rollback", "-r", first}, "n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Snapshot(), before);

  // Rollback restores the parameter everywhere and records a new revision.
  ExpectApplied(Run({"config", "rollback", "-y", "-w", "0", "-r", first}));
  EXPECT_EQ(Parameter("work_mem"), "11MB");
  list = Revisions();
  // The rollback is added behind the two updates instead of cutting the list back to the revision
  // it restored.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_NE(list[2]["command"].get<std::string>().find("config rollback"), std::string::npos);

  // A revision with a lower max_connections than in force is refused.
  ExpectApplied(Run({"config", "update", "-w", "0", "-p", R"({"pgParameters": {"max_connections": "700"}})"}));
  const auto raised = Snapshot();
  r = Run({"config", "rollback", "-y", "-w", "0", "-r", first});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot be less than prev value"), std::string::npos) << r.err;
  EXPECT_EQ(Snapshot(), raised);

  // rm keeps the stored specification, which get still finds.
  r = Run({"config", "revisions", "rm", "-y", "-r", first});
  ASSERT_EQ(r.status, 0) << r.err;
  list = Revisions();
  // Of the four revisions one has been removed, and the refused rollback added none: 4 - 1 = 3.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& e : list) EXPECT_NE(e["revision_id"], first);
  r = Run({"config", "get", "-r", first});
  EXPECT_EQ(r.status, 0) << r.err;
  // Without -y the removal waits for the "y" on standard input. An id that is not listed is no
  // error and removes nothing.
  r = Run({"config", "revisions", "rm", "-r", "not-listed"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Revisions().size(), 3u);

  // Three revisions are fewer than the new limit of 5, so none is dropped.
  ASSERT_EQ(Run({"config", "revisions", "set", "--keep-config-revisions", "5"}).status, 0);
  EXPECT_EQ(Revisions().size(), 3u);
}

TEST_F(ConfigGroupTest, SetAndUnset) {
  const auto before = Snapshot();
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // Messages are matched as the tool prints them, spelling included. Naming a parameter twice is
  // refused; the later value does not win. In the third row both work_mem and x lack a "=", and
  // the message looked for is the one about x. max_connections=10 is well-formed but lower than
  // the value in force.
  const std::vector<Bad> bad = {
      {{"set", "-y"}, "cluster parameters must be specified"},
      {{"unset", "-y"}, "cluster parameters must be specified"},
      {{"set", "-y", "-w", "0", "work_mem=1MB", "work_mem=2MB"}, "dublicate parameter: work_mem"},
      {{"set", "-y", "-w", "0", "work_mem", "temp_buffers=16MB", "x"}, "invalid parameter definition: x"},
      {{"set", "-y", "-w", "0", "no_such_parameter_at_all=1"}, "no_such_parameter_at_all"},
      {{"set", "-y", "-w", "0", "work_mem=lots"}, "work_mem"},
      {{"set", "-y", "-w", "0", "max_connections=10"}, "cannot be less than prev value"},
      {{"unset", "-y", "-w", "0", "max_connections"}, "Cannot unset critical parameter: max_connections"},
  };
  for (const auto& b : bad) {
    auto r = Run(b.args);
    EXPECT_EQ(r.status, 1) << b.args.back() << r.err;
    EXPECT_NE(r.err.find(b.err), std::string::npos) << r.err;
  }
  auto r = Run({"set", "work_mem=3MB"}, "n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("operation canceled"), std::string::npos) << r.err;
  // Covers the whole table and the declined set above.
  EXPECT_EQ(Snapshot(), before);

  // A reload-only parameter, a value holding "=", and one that needs a
  // restart.
  ExpectApplied(Run({"set", "-y", "-w", "0", "work_mem=7MB", "application_name=a=b", "max_connections=750"}));
  EXPECT_EQ(Parameter("work_mem"), "7MB");
  EXPECT_EQ(Parameter("application_name"), "a=b");
  EXPECT_EQ(Parameter("max_connections"), "750");

  // A parameter that was never set can be named without making the command fail, and the others
  // are still removed. max_connections is not named and keeps its 750.
  ExpectApplied(Run({"unset", "-y", "-w", "0", "work_mem", "application_name", "never_set_anywhere"}));
  EXPECT_EQ(Parameter("work_mem"), "<absent>");
  EXPECT_EQ(Parameter("application_name"), "<absent>");
  EXPECT_EQ(Parameter("max_connections"), "750");
}

TEST_F(ConfigGroupTest, CredentialsAreChangedAndNeverShown) {
  const auto before = Snapshot();
  const std::string dirPath = dir_;
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // /etc/hosts serves as an absolute path to an existing file, so that the other argument is the
  // one refused: a relative path, a directory or a missing file. The last row carries a
  // real-looking password, which the loop then looks for in the error output.
  const std::vector<Bad> bad = {
      {{"-p", "x"}, "you must specify a user to update"},
      {{"-u", "postgres"}, "no credentials provided"},
      {{"-u", "postgres", "-p", "x", "-c", "/etc/hosts"}, "should specify either --password or --ssl-cert with --ssl-key"},
      {{"-u", "postgres", "-c", "/etc/hosts"}, "ssl-key and ssl-cert must be both specified"},
      {{"-u", "postgres", "-c", "rel/cert.pem", "-k", "/etc/hosts"},
       "invalid SSL cert path \"rel/cert.pem\": path is not an absolute path: \"rel/cert.pem\""},
      {{"-u", "postgres", "-c", "/etc/hosts", "-k", dirPath}, "path is a directory"},
      {{"-u", "postgres", "-c", "/etc/hosts", "-k", "/no/such/key"}, "path does not exist: \"/no/such/key\""},
      {{"-u", "nobody-here", "-p", "Zq-secret-1", "-w", "0"}, "user \"nobody-here\" not found"},
  };
  for (const auto& b : bad) {
    std::vector<std::string> args = {"config", "update", "credentials", "-y"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, 1) << b.err;
    EXPECT_NE(r.err.find(b.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Zq-secret-1"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Snapshot(), before);

  // Every way of giving the password; none shows it anywhere.
  struct Way {
    std::vector<std::string> args;
    std::string input;
    std::map<std::string, std::string> env;
    std::string password;
  };
  // The password comes as a separate argument, attached to the short option, after "=", from
  // standard input or from the environment. Each row has its own, so a run that changed nothing is
  // caught. The line break after "Zq-five-5" is not part of the password.
  const std::vector<Way> ways = {
      {{"-p", "Zq-one-1"}, "", {}, "Zq-one-1"},
      {{"-pZq-two-2"}, "", {}, "Zq-two-2"},
      {{"--password=Zq-three-3"}, "", {}, "Zq-three-3"},
      {{"--password", "Zq-four-4"}, "", {}, "Zq-four-4"},
      {{"-p", "-"}, "Zq-five-5\n", {}, "Zq-five-5"},
      {{}, "", {{"VRK_PASSWORD", "Zq-six-6"}}, "Zq-six-6"},
  };
  // Starts as the password the server was made with and moves on at the end of each round, so that
  // every round can check that the one it replaced no longer works.
  std::string previous = Group(1).server->Password();
  for (const auto& w : ways) {
    std::vector<std::string> args = {"config", "update", "credentials", "-y", "-w", "0", "-u", "postgres"};
    args.insert(args.end(), w.args.begin(), w.args.end());
    auto r = Run(args, w.input, w.env);
    ExpectApplied(r);
    const Json doc = ClusterDoc();
    for (const auto& u : doc["Spec"]["Users"]) {
      if (u["Name"] == "postgres") {
        EXPECT_EQ(u["Password"], w.password);
      }
    }
    EXPECT_EQ(r.err.find(w.password), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(w.password), std::string::npos) << r.out;
    auto history = Run({"history", "--format", "json", "-l", "1", "-r"});
    EXPECT_EQ(history.out.find(w.password), std::string::npos) << history.out;
    auto revisions = Run({"config", "revisions", "--format", "json"});
    EXPECT_EQ(revisions.out.find(w.password), std::string::npos) << revisions.out;
    // A mask is expected only where the password stood on the command line, as that is the text a
    // revision records. With "-p -" or the environment variable there is nothing to hide.
    if (!w.args.empty() && w.args != std::vector<std::string>{"-p", "-"}) {
      EXPECT_NE(revisions.out.find("******"), std::string::npos) << revisions.out;
    }
    // The new password works, the one before is refused, and the server
    // holds a verifier, not the password.
    EXPECT_EQ(AsPostgres(w.password, "select rolpassword like 'SCRAM-SHA-256$%' from pg_authid where rolname = "
                                     "'postgres'"),
              "t\n");
    // Without this a change that added the new password but left the old one working would go
    // unnoticed.
    EXPECT_EQ(AsPostgres(previous, "select 1"), "<refused>");
    previous = w.password;
  }
  // Back to the password the test cluster was made with.
  ExpectApplied(Run({"config", "update", "credentials", "-y", "-w", "0", "-u", "postgres", "-p", "-"},
                    Group(1).server->Password() + "\n"));
  // Shows that the fixture's own queries get through again, which the next case relies on.
  EXPECT_EQ(Value(1, "select 1"), "1");
}

TEST_F(ConfigGroupTest, UpgradeWithCurrentExtensionsResetsTheForeignServers) {
  auto r = Run({"upgrade"}, "n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("operation canceled"), std::string::npos) << r.err;

  // Read before the upgrade, so that the check below can tell that the groups are still at the
  // same version.
  const std::string version = Value(1, "select extversion from pg_extension where extname = 'korvane'");
  // Port 1 is wrong for group 2. Finding the right port afterwards proves that the upgrade
  // rewrites the foreign servers even when the extension itself needs no update.
  Exec(1, "set korvane.broadcast_ddl = off; alter server korvane_rg_2 options (set port '1')");
  r = Run({"upgrade", "-y"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the latest version of korvane extension is already installed"), std::string::npos) << r.err;
  EXPECT_EQ(SameEverywhere("select extversion from pg_extension where extname = 'korvane'"), version);
  EXPECT_EQ(Value(1, "select 'port=" + std::to_string(Group(2).port) +
                         "' = any(srvoptions) from pg_foreign_server where srvname = 'korvane_rg_2'"),
            "t");
}

}  // namespace
}  // namespace vvz
