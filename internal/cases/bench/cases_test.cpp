// The benchmark cases over a store of fixed groups: what reaches which
// group, the errors of bad input, and a run on several groups that one
// failing pgbench ends.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/cases/bench/cases.h"
#include "internal/cases/bench/fake_store_test.h"

namespace vvz::cases::bench {
namespace {

using testing::FakeStore;

// Runs the benchmark cases without a database or pgbench. FakeStore supplies groups on named hosts
// and logs the statements sent to them, each headed by its host, while FakeRunner logs the hosts
// it fills and returns fixed figures, fails, or blocks. The tests build a case through its New
// function, call Exec and then look at the two logs, the error text or the captured output. The
// last test calls the schema and script builders directly.
core::Context Ctx() { return core::Context::Background(); }

// A runner that records its calls; the host named in fail fails at once,
// the others wait for their context unless finish is set.
class FakeRunner final : public Runner {
 public:
  core::Error Init(const core::Context&, const pg::connect::Config& conn) override {
    inits.push_back(conn.Host);
    return {};
  }
  core::Result<entities::bench::Result> RunOnHost(const core::Context& ctx, const pg::connect::Config& conn) override {
    // Tested before finish, so the failing host returns at once even when the others are to block.
    // The empty default matches none of the hosts used here.
    if (conn.Host == fail) return core::Fail(core::New("exit status 1"));
    if (!finish) {
      // Blocks until the context is cancelled. If a failing group did not cancel the others, the
      // test would hang here.
      ctx.Wait();
      ++stopped;
      return core::Fail(core::New("signal: killed"));
    }
    entities::bench::Result r;
    r.TPS = 100;
    r.Transactions = 10;
    r.Duration = 1;
    return r;
  }
  std::vector<std::string> inits;
  std::string fail;
  bool finish = true;
  // Atomic because the groups' tasks call RunOnHost in parallel.
  std::atomic<int> stopped{0};
};

TEST(BenchCases, ConstructorsRefuseMissingCollaborators) {
  auto store = std::make_shared<FakeStore>(std::vector<std::string>{"h1"});
  auto runner = std::make_shared<FakeRunner>();
  // Each refusal is checked at construction; the empty schema type passes unnoticed, as Exec is
  // what validates it.
  EXPECT_EQ(NewInit(nullptr, runner, "", 1, 0).error().Text(), "cluster store not set: invalid param");
  EXPECT_EQ(NewInit(store, nullptr, "", 1, 0).error().Text(), "bench runner not set: invalid param");
  EXPECT_EQ(NewRun(store, nullptr, "").error().Text(), "bench runner not set: invalid param");
  EXPECT_TRUE(core::Is(NewCheck(nullptr, "").error(), ErrInvalidParam));
  EXPECT_TRUE(core::Is(NewCleanup(nullptr).error(), ErrInvalidParam));
}

TEST(BenchCases, InitRunsTheSchemaOnOneGroupAndFillsItThere) {
  struct Case {
    std::string type;
    std::string wantInSchema;
  };
  for (const Case& c : {Case{"", "colocate_with = 'pgbench_branches'"}, Case{"korvane", "num_parts = 50,"},
                        Case{"simple", "distributed_by = 'aid'"}, Case{"single", "aid integer NOT NULL PRIMARY KEY"}}) {
    SCOPED_TRACE(c.type);
    auto store = std::make_shared<FakeStore>(std::vector<std::string>{"h1", "h2", "h3"});
    auto runner = std::make_shared<FakeRunner>();
    // Scale 3 and partitions 0; zero selects the default of 50 parts that the korvane case looks
    // for.
    auto init = NewInit(store, runner, c.type, 3, 0);
    ASSERT_TRUE(init);
    auto err = (*init)->Exec(Ctx());
    ASSERT_FALSE(err) << err.Text();
    // Three groups, yet one statement: Init uses the first group.
    ASSERT_EQ(store->sql.size(), 1u);
    EXPECT_NE(store->sql[0].find(c.wantInSchema), std::string::npos) << store->sql[0];
    EXPECT_EQ(store->sql[0].find("{{"), std::string::npos) << "placeholder left: " << store->sql[0];
    ASSERT_EQ(runner->inits.size(), 1u);
    // The logged statement starts with its host, so its first two characters can be compared with
    // the host the runner was given.
    EXPECT_EQ(store->sql[0].substr(0, 2), runner->inits[0]) << "the data goes where the schema went";
  }
}

TEST(BenchCases, InitOfACustomSchemaRunsTheFileAndNoPgbench) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("bench-cases-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "schema.sql").string();
  // A built-in schema would have this placeholder filled; in a custom file it must survive.
  std::ofstream(file) << "CREATE TABLE t(id int) -- {{partitions}} stays\n";
  auto store = std::make_shared<FakeStore>(std::vector<std::string>{"h1", "h2"});
  auto runner = std::make_shared<FakeRunner>();
  auto init = NewInit(store, runner, "custom", 1, 0);
  ASSERT_TRUE(init);
  (*init)->WithSchemaFile(file);
  // A returned error converts to true when set, so ASSERT_FALSE means success.
  ASSERT_FALSE((*init)->Exec(Ctx()));
  ASSERT_EQ(store->sql.size(), 1u);
  EXPECT_NE(store->sql[0].find("-- {{partitions}} stays"), std::string::npos);
  EXPECT_TRUE(runner->inits.empty());
  std::filesystem::remove_all(dir);
}

TEST(BenchCases, BadInputIsRefusedBeforeTheStoreIsRead) {
  struct Case {
    std::string type;
    std::string file;
    std::string want;
  };
  // The two spaces in the first text are where the empty path is printed.
  for (const Case& c : {Case{"custom", "", "read schema  for custom schema type: schema file not set for custom test type"},
                        Case{"tpcc", "", "use schema tpcc: schema is not valid"},
                        Case{"custom", "/nonexistent/schema.sql", "read schema /nonexistent/schema.sql for custom"}}) {
    SCOPED_TRACE(c.type + " " + c.file);
    auto store = std::make_shared<FakeStore>(std::vector<std::string>{"h1"});
    auto init = NewInit(store, std::make_shared<FakeRunner>(), c.type, 1, 0);
    ASSERT_TRUE(init);
    (*init)->WithSchemaFile(c.file);
    auto err = (*init)->Exec(Ctx());
    // Compared as a prefix, since the third message goes on with the system's own error text.
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want) << err.Text();
    EXPECT_EQ(store->reads, 0);
  }
  auto store = std::make_shared<FakeStore>(std::vector<std::string>{"h1"});
  // The capital letter alone makes the type invalid: names are matched by case.
  auto run = NewRun(store, std::make_shared<FakeRunner>(), "Korvane");
  EXPECT_TRUE(core::Is((*run)->Exec(Ctx()), ErrSchemaNotValid));
  EXPECT_EQ(store->reads, 0);
}

TEST(BenchCases, RunOnEveryGroupSumsTheirResults) {
  auto store = std::make_shared<FakeStore>(std::vector<std::string>{"h1", "h2", "h3"});
  auto runner = std::make_shared<FakeRunner>();
  exec::BufferWriter out;
  auto run = NewRun(store, runner, "korvane");
  (*run)->WithOutput(&out);
  ASSERT_FALSE((*run)->Exec(Ctx()));
  // The runner reports 100 for each host, so three groups add up to 300. It leaves Node unset, so
  // the shard names come from the groups.
  for (const char* node : {"Node shard-1:", "Node shard-2:", "Node shard-3:", "Overall TPS: 300.0 tps"})
    EXPECT_NE(out.String().find(node), std::string::npos) << node << "\n" << out.String();

  exec::BufferWriter single;
  auto one = NewRun(store, runner, "single");
  (*one)->WithOutput(&single);
  ASSERT_FALSE((*one)->Exec(Ctx()));
  // The same store with three groups gives 100 here, as the single type runs on one group.
  EXPECT_NE(single.String().find("Overall TPS: 100.0 tps"), std::string::npos) << single.String();
}

TEST(BenchCases, OneFailingGroupStopsTheOthersAndIsTheResult) {
  auto store = std::make_shared<FakeStore>(std::vector<std::string>{"h1", "h2", "h3"});
  auto runner = std::make_shared<FakeRunner>();
  runner->fail = "h2";
  runner->finish = false;  // the others run until they are stopped
  exec::BufferWriter out;
  auto run = NewRun(store, runner, "simple");
  (*run)->WithOutput(&out);
  auto err = (*run)->Exec(Ctx());
  // The error is that of h2, not the killed signal that h1 and h3 return once they are stopped.
  EXPECT_EQ(err.Text(), "run bench: exit status 1");
  EXPECT_EQ(runner->stopped.load(), 2);
  // No summary is written for a failed run, not even a partial one.
  EXPECT_EQ(out.String(), "");
}

TEST(BenchCases, CleanupDropsTheTablesOnEveryGroupAndCustomCheckLooksAtNone) {
  auto store = std::make_shared<FakeStore>(std::vector<std::string>{"h1", "h2"});
  auto cleanup = NewCleanup(store);
  ASSERT_FALSE((*cleanup)->Exec(Ctx()));
  ASSERT_EQ(store->sql.size(), 2u);
  // The order is fixed because Cleanup goes through the groups one by one.
  EXPECT_EQ(store->sql[0], "h1: " + DropTablesQuery());
  EXPECT_EQ(store->sql[1], "h2: " + DropTablesQuery());

  auto check = NewCheck(store, "custom");
  // Cleanup used the same store and has already opened connections, so the count is taken here and
  // compared afterwards.
  const int before = store->connections;
  ASSERT_FALSE((*check)->Exec(Ctx()));
  EXPECT_EQ(store->connections, before);
}

TEST(BenchCases, SchemasFillTheirPlaceholders) {
  // Partitions come before scale. At 100,000 accounts per scale unit this is 1,999,900,000 rows,
  // and aid stays a plain integer.
  auto small = SchemaText("korvane", 0, 19999);
  EXPECT_NE(small.find("aid integer NOT NULL"), std::string::npos);
  EXPECT_NE(small.find("num_parts = 50"), std::string::npos);
  // One scale step more makes 2,000,000,000 accounts, near the 32-bit limit of 2,147,483,647, and
  // aid becomes bigint. The explicit 7 replaces the default of 50 parts.
  auto big = SchemaText("simple", 7, 20000);
  EXPECT_NE(big.find("aid bigint NOT NULL"), std::string::npos);
  EXPECT_NE(big.find("num_parts = 7)"), std::string::npos);
  auto script = KorvaneScript(30);
  // The scale is set on the first line, ahead of the statements that may use it.
  EXPECT_EQ(script.substr(0, script.find('\n')), "\\set scale 30");
  // The script ends right at the semicolon, with no newline after it.
  EXPECT_EQ(script.substr(script.size() - 4), "END;");
}

}  // namespace
}  // namespace vvz::cases::bench
