// The generated benchmark script: golden output for two entries, the
// defaults, the scale rules, the quoting of what comes from outside, and
// bad entries refused before anything is written.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/cases/bench/fake_store_test.h"
#include "internal/cases/bench/generate.h"

namespace vvz::cases::bench {
namespace {

using testing::FakeStore;

core::Context Ctx() { return core::Context::Background(); }

// Gives each test a directory of its own, which also serves as the generator's script directory,
// so tests can look at the files written there.
class GenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run at the same time apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("bench-generate-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run with the same process id may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The script for the entries on groups with primaries on hosts.
  // The second group's primary listens on 5433, the others on 5432.
  core::Result<std::string> Script(std::vector<Bench> entries,
                                   std::vector<std::string> hosts = {"198.18.0.1", "198.18.0.2"}) {
    auto store = std::make_shared<FakeStore>(hosts);
    // WithPort throws for a group that does not exist, so a test with one host must skip it.
    if (hosts.size() > 1) store->WithPort(2, 5433);
    auto gen = NewGenerate(store, BenchSequence{std::move(entries)});
    if (!gen) return core::Fail(gen.error());
    // The generator keeps only a pointer to out, which therefore has to live until Exec has
    // returned.
    exec::BufferWriter out;
    (*gen)->WithWriter(&out).WithScriptDir(dir_.string()).WithProgram("/opt/bin/pgbench");
    if (auto err = (*gen)->Exec(Ctx())) return core::Fail(err);
    return out.String();
  }

  std::filesystem::path dir_;
};

TEST_F(GenerateTest, TwoEntriesGiveTheGoldenScript) {
  // The first entry leaves out InitFlags and the second RunFlags, so both defaults show up in the
  // golden text.
  auto script = Script({Bench{.RunFlags = "-P 5 -c 10 -j 2 -T 60", .SchemaType = "single"},
                        Bench{.InitFlags = "-s 20", .SchemaType = "korvane", .Partitions = 4}});
  ASSERT_TRUE(script) << script.error().Text();
  // Number 2 because the file takes the entry's place in the list; the single entry before it
  // writes none.
  const std::string file = (dir_ / "bench_script_2.psql").string();
  // The schemas come from SchemaText itself, so this pins their place and their arguments, not the
  // table definitions. Both initialisations go to 5432, the first group's port, while the run of
  // the second entry uses both ports.
  std::string want =
      "#!/bin/bash\n"
      "\n"
      "\n"
      "#Initiate pgbench benchmark single schema\n"
      "psql -U postgres -v ON_ERROR_STOP=1 -1 <<'VIVEVEZAZO_SCHEMA'\n" +
      SchemaText("single", 0, 1000) +
      "VIVEVEZAZO_SCHEMA\n"
      "\n"
      "/opt/bin/pgbench -U postgres -p 5432 -i -I Gv -s 1000\n"
      "\n"
      "#Run pgbench benchmark\n"
      "\n"
      "/opt/bin/pgbench -U postgres -p 5432 -P 5 -c 10 -j 2 -T 60\n"
      "\n"
      "#Initiate pgbench benchmark korvane schema\n"
      "psql -U postgres -v ON_ERROR_STOP=1 -1 <<'VIVEVEZAZO_SCHEMA'\n" +
      SchemaText("korvane", 4, 20) +
      "VIVEVEZAZO_SCHEMA\n"
      "\n"
      "/opt/bin/pgbench -U postgres -p 5432 -i -I Gv -s 20\n"
      "\n"
      "#Run pgbench benchmark\n"
      "\n"
      "npids=0\n"
      "pids=()\n"
      "ips=(198.18.0.1 198.18.0.2)\n"
      "ports=(5432 5433)\n"
      "\n"
      "for i in \"${ips[@]}\"; do\n"
      "    /opt/bin/pgbench -U postgres -p \"${ports[$npids]}\" -h \"$i\" -n -P 10 -c 10 -j 4 -T 60 -f " + file +
      " &\n"
      "    pids[${npids}]=$!\n"
      "    npids=$((npids+1))\n"
      "done\n"
      "\n"
      "for pid in ${pids[*]}; do\n"
      "    wait $pid\n"
      "done\n";
  EXPECT_EQ(*script, want);

  struct stat st {};
  // lstat does not follow a link, so the mode is that of the entry itself: the owner reads and
  // writes, nobody else has access.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  // The 20 comes from "-s 20" in the entry's InitFlags.
  EXPECT_EQ(first, "\\set scale 20");
}

// The groups' primaries listen on different ports: the script, run by
// bash with stand-ins for psql and pgbench, starts each host's run with its
// own group's port.
TEST_F(GenerateTest, EachHostIsRunOnItsGroupsPort) {
  const auto calls = dir_ / "calls";
  // Both fake programs append their arguments as one line to the calls file, which shows what bash
  // really passed after expanding the script.
  for (const char* name : {"psql", "pgbench"}) {
    const auto path = dir_ / name;
    // psql reads the schema from its standard input.
    const std::string read = std::string(name) == "psql" ? "cat >/dev/null\n" : "";
    std::ofstream(path) << "#!/bin/sh\n" << read << "echo \"$*\" >>" << calls.string() << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  auto store = std::make_shared<FakeStore>(std::vector<std::string>{"198.18.0.1", "198.18.0.2", "198.18.0.3"});
  store->WithPort(2, 5433).WithPort(3, 6000);
  // The simple type gets no generated transaction file, so the expected runs end with the entry's
  // own flags.
  auto gen = NewGenerate(store, BenchSequence{{Bench{.RunFlags = "-c 1", .SchemaType = "simple"}}});
  ASSERT_TRUE(gen);
  exec::BufferWriter three;
  (*gen)->WithWriter(&three).WithScriptDir(dir_.string()).WithProgram((dir_ / "pgbench").string());
  // An Error is true when something failed, so false means success.
  ASSERT_FALSE((*gen)->Exec(Ctx()));
  const auto path = dir_ / "script.sh";
  std::ofstream(path) << three.String();
  // The test directory comes first in PATH so that the bare name psql finds the fake; pgbench is
  // called by the full path given to WithProgram.
  const std::string run = "PATH=" + dir_.string() + ":/usr/bin:/bin bash " + path.string();
  ASSERT_EQ(std::system(run.c_str()), 0);
  std::ifstream in(calls);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One psql call, one initialisation and three runs. The script waits for its background runs, so
  // the calls file is complete once system returns.
  ASSERT_EQ(lines.size(), 5u);
  // The first two calls run in the foreground and keep their order, so sorting starts after them.
  std::sort(lines.begin() + 2, lines.end());  // the runs end in any order
  const std::vector<std::string> want = {
      "-U postgres -v ON_ERROR_STOP=1 -1",
      "-U postgres -p 5432 -i -I Gv -s 1000",
      "-U postgres -p 5432 -h 198.18.0.1 -c 1",
      "-U postgres -p 5433 -h 198.18.0.2 -c 1",
      "-U postgres -p 6000 -h 198.18.0.3 -c 1",
  };
  EXPECT_EQ(lines, want);
}

TEST_F(GenerateTest, EachKorvaneEntryKeepsItsOwnScale) {
  // Besides the different scales, the fourth entry brings its own -f and the last one has no type
  // at all; neither of these two may get a generated file.
  auto script = Script({Bench{.InitFlags = "-s 5000", .SchemaType = "korvane"},
                        Bench{.InitFlags = "--scale 30000", .SchemaType = "korvane"},
                        Bench{.InitFlags = "--scale=300", .SchemaType = "korvane"},
                        Bench{.RunFlags = "-c 2 -f mine.sql", .SchemaType = "korvane"}, Bench{}});
  ASSERT_TRUE(script) << script.error().Text();
  // The first line of a generated script sets its scale, so reading it is enough to tell the files
  // apart.
  auto firstLine = [this](int n) {
    std::ifstream in(dir_ / ("bench_script_" + std::to_string(n) + ".psql"));
    std::string line;
    std::getline(in, line);
    return line;
  };
  EXPECT_EQ(firstLine(1), "\\set scale 5000");
  EXPECT_EQ(firstLine(2), "\\set scale 30000");
  EXPECT_EQ(firstLine(3), "\\set scale 1000");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bench_script_4.psql")) << "the entry names its own script";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bench_script_5.psql")) << "no type: no generated script";
  // At scale 30000 the account ids run up to 100000 * 30000 = 3000000000, beyond the integer limit
  // of 2147483647.
  EXPECT_NE(script->find("aid bigint"), std::string::npos);
  // The heading prints the type as the entry gave it, so an empty type leaves two blanks.
  EXPECT_NE(script->find("#Initiate pgbench benchmark  schema\n"), std::string::npos);
  // The ampersand right after mine.sql shows that no second -f was added.
  EXPECT_NE(script->find("-c 2 -f mine.sql &"), std::string::npos);
}

TEST_F(GenerateTest, OutsideTextReachesTheScriptQuoted) {
  auto schema = dir_ / "schema.sql";
  // The schema holds a command substitution, which must stay text, and a line equal to the usual
  // end marker, which forces the next one.
  std::ofstream(schema) << "CREATE TABLE \"a\"\"b\" (v text DEFAULT '$(touch /tmp/x)');\nVIVEVEZAZO_SCHEMA\n";
  auto script = Script({Bench{.InitFlags = "-s 2;reboot", .RunFlags = "-c $(id)", .SchemaType = "custom",
                              .SchemaFile = schema.string()}},
                       {"198.18.0.1;rm -rf /"});
  ASSERT_TRUE(script) << script.error().Text();
  // The marker is no line of the schema.
  EXPECT_NE(script->find("<<'VIVEVEZAZO_SCHEMA_1'\n"), std::string::npos) << *script;
  // Quoting works word by word: -s stays bare and only the word with the semicolon gets quotes.
  EXPECT_NE(script->find("-i -I Gv -s '2;reboot'\n"), std::string::npos) << *script;
  EXPECT_NE(script->find("-c '$(id)' &"), std::string::npos) << *script;
  EXPECT_NE(script->find("ips=('198.18.0.1;rm -rf /')"), std::string::npos) << *script;
  // bash reads the script as the words above.
  auto path = dir_ / "script.sh";
  std::ofstream(path) << *script;
  // With -n bash only parses the script and runs none of its commands.
  std::string check = "bash -n " + path.string();
  EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST_F(GenerateTest, BadEntriesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    Bench bench;
    std::string want;
  };
  // One case for each check of the first pass in Exec: the type, the missing file of a custom
  // entry, and a scale above the int limit. The last has no type, which counts as korvane and
  // passes the type check.
  for (const Case& c : {Case{Bench{.SchemaType = "tpcc"}, "schema is not valid"},
                        Case{Bench{.SchemaType = "custom"}, "schema file not set for custom test type"},
                        Case{Bench{.InitFlags = "-s 99999999999"}, "parse scale from input flags: "}}) {
    SCOPED_TRACE(c.want);
    // A good korvane entry first: its script file must not be written.
    auto script = Script({Bench{.SchemaType = "korvane"}, c.bench});
    ASSERT_FALSE(script);
    // Compares only the beginning, because the scale error goes on with its cause.
    EXPECT_EQ(script.error().Text().substr(0, c.want.size()), c.want);
    // The script directory is dir_, so a file written for the good first entry would show here.
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
  }
  // This error comes from NewGenerate, before Exec. The store must not be null, since that is
  // checked first and would give another error.
  auto empty = NewGenerate(std::make_shared<FakeStore>(std::vector<std::string>{"h"}), BenchSequence{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "config is empty: invalid param");
}

}  // namespace
}  // namespace vvz::cases::bench
