/*
 * Exercises the fill functions on a small command tree in the order the tool needs: build, parse,
 * environment or file, then the required check. Tree binds its flags to its own fields, so a test
 * reads the outcome from them, and Env stands in for the process environment. The file tests build
 * a real directory and change its entries between steps, so their order matters. An Error is true
 * when it holds a failure, hence EXPECT_FALSE for success.
 */
#include "internal/flagutil/flagutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace vvz::flagutil {
namespace {

// A root with a persistent flag and a subcommand with its own flags,
// parsed as the tool parses them.
struct Tree {
  cli::Command root{"vivevezazo", "root"};
  cli::Command* sub = nullptr;
  std::string cluster = "cluster0", name;
  uint32_t retries = 5;
  core::Duration timeout = core::Second * 5;
  bool yes = false;
  // The flags point at fields of this object, so a Tree must stay where it was built while its
  // flags are in use.
  Tree() {
    root.add_option("--cluster-name", cluster);
    root.add_option("--retries", retries);
    AddDurationFlag(&root, "--store-timeout", &timeout, "time-out");
    sub = root.add_subcommand("sub");
    // Lets "sub --retries 2" reach the flag of the root although it stands after the subcommand.
    sub->fallthrough();
    sub->add_option("--spec-name", name)->required();
    sub->add_flag("-y,--yes", yes);
    // Comes after the last flag is added, as it only sees flags that exist; without it, parsing
    // "sub" alone would fail on --spec-name.
    TakeOverRequired(&root);
  }
  void Parse(std::vector<std::string> args) {
    auto parsed = root.parse(args);
    EXPECT_TRUE(parsed) << parsed.error().Text();
  }
};

EnvLookup Env(std::map<std::string, std::string> m) {
  // Captures the map by value, so the lookup stays valid after Env has returned.
  return [m](const std::string& n) -> std::optional<std::string> {
    auto it = m.find(n);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(FlagSet, OwnAndInheritedFlagsByName) {
  Tree t;
  std::vector<std::string> names;
  for (auto* f : FullFlagSet(t.sub)) names.push_back(FlagName(f));
  EXPECT_EQ(names, (std::vector<std::string>{"cluster-name", "retries", "spec-name", "store-timeout", "yes"}));
  EXPECT_EQ(VariableName("VRK", "store-ca-file"), "VRK_STORE_CA_FILE");
}

TEST(SetFlagsFromEnv, FillsUnsetFlagsAndCountsThemAsSet) {
  Tree t;
  t.Parse({"sub", "--retries", "2"});
  auto flags = FullFlagSet(t.sub);
  // Expects the failure: --spec-name is required and has no value so far.
  EXPECT_TRUE(CheckRequired(flags));  // not given anywhere yet
  auto err = SetFlagsFromEnv(flags, "VRK",
                             Env({{"VRK_RETRIES", "9"}, {"VRK_SPEC_NAME", "s"}, {"VRK_YES", "true"},
                                  {"VRK_CLUSTER_NAME", ""}, {"VRK_STORE_TIMEOUT", "1m"}}));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(t.retries, 2u);  // the command line wins
  EXPECT_EQ(t.name, "s");
  EXPECT_TRUE(t.yes);
  EXPECT_EQ(t.cluster, "cluster0");  // empty counts as unset
  EXPECT_EQ(t.timeout, core::Minute);
  EXPECT_FALSE(CheckRequired(flags));
  // flags is sorted by name, so index 0 is cluster-name; its empty variable left it unset.
  EXPECT_FALSE(Changed(flags[0]));  // cluster-name
}

TEST(SetFlagsFromEnv, ReportsTheLastBadValueAndAppliesTheRest) {
  Tree t;
  t.Parse({"sub"});
  // retries sorts before store-timeout, so "abc" is rejected first and "-1s" is the error that
  // remains.
  auto err = SetFlagsFromEnv(FullFlagSet(t.sub), "VRK",
                             Env({{"VRK_RETRIES", "abc"}, {"VRK_STORE_TIMEOUT", "-1s"}, {"VRK_SPEC_NAME", "s"}}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("invalid value \"-1s\" for VRK_STORE_TIMEOUT: ")) << err.Text();
  EXPECT_TRUE(err.Text().ends_with(" from env")) << err.Text();
  EXPECT_EQ(t.name, "s");

  // A number flag says what is wrong with the value.
  struct Case {
    std::string value, want;
  } cases[] = {
      {"abc", R"(invalid value "abc" for VRK_RETRIES: "abc" is not a number from env)"},
      {"1.5", R"(invalid value "1.5" for VRK_RETRIES: "1.5" is not a number from env)"},
      {"99999999999", R"(invalid value "99999999999" for VRK_RETRIES: "99999999999" is out of range from env)"},
  };
  for (const auto& c : cases) {
    // A new tree per case, so no value or count carries over from the one before.
    Tree u;
    u.Parse({"sub"});
    EXPECT_EQ(SetFlagsFromEnv(FullFlagSet(u.sub), "VRK", Env({{"VRK_RETRIES", c.value}})).Text(), c.want);
  }
}

TEST(SetFlagsFromFile, FirstMatchingFileNeverTheClusterName) {
  auto dir = std::filesystem::temp_directory_path() / ("flagutil-" + std::to_string(::getpid()));
  // Matches by name and sorts first, yet being a directory it neither stops the search nor causes
  // a warning.
  std::filesystem::create_directories(dir / "rezaradi-a.env");  // a directory: passed over
  // The cluster name must be ignored, the empty spec name applied, and UNUSED, which belongs to no
  // flag, passed over.
  std::ofstream(dir / "rezaradi-b.env") << "VRK_CLUSTER_NAME=other\nVRK_RETRIES=3\nVRK_SPEC_NAME=\nUNUSED=1\n";
  std::ofstream(dir / "rezaradi-c.env") << "VRK_RETRIES=4\n";
  std::ofstream(dir / "x-rezaradi-.env.bak") << "VRK_RETRIES=5\n";
  Tree t;
  t.Parse({"sub"});
  EXPECT_FALSE(SetFlagsFromFile(FullFlagSet(t.sub), "VRK", dir.string()));
  EXPECT_EQ(t.cluster, "cluster0");
  // 3 comes from the b file; 4 would mean the c file was read, 5 that nothing was applied.
  EXPECT_EQ(t.retries, 3u);
  EXPECT_EQ(t.name, "");
  EXPECT_FALSE(CheckRequired(FullFlagSet(t.sub)));  // an empty value from the file counts as set

  // No directory, or a malformed first file: nothing applied, no error.
  Tree u;
  u.Parse({"sub"});
  EXPECT_FALSE(SetFlagsFromFile(FullFlagSet(u.sub), "VRK", (dir / "missing").string()));
  // "0" sorts before the letters, so this file is chosen. Its line has no "=", the parse fails,
  // and the good b file is not tried: retries stays 5.
  std::ofstream(dir / "rezaradi-0.env") << "NOT A LINE\n";
  EXPECT_FALSE(SetFlagsFromFile(FullFlagSet(u.sub), "VRK", dir.string()));
  EXPECT_EQ(u.retries, 5u);
  EXPECT_EQ(ConfigParamsFromFile((dir / "missing").string()).error().Text().find("open"), 0u);
  std::filesystem::remove_all(dir);

  // A pipe by that name is passed over with a warning; it never holds the
  // tool up, and the next file applies.
  std::filesystem::create_directories(dir);
  // Nobody writes to this pipe, so a plain blocking open for reading would wait here for good.
  ASSERT_EQ(::mkfifo((dir / "rezaradi-a.env").c_str(), 0600), 0);
  std::ofstream(dir / "rezaradi-b.env") << "VRK_RETRIES=7\n";
  Tree w;
  w.Parse({"sub"});
  auto warning = SetFlagsFromFile(FullFlagSet(w.sub), "VRK", dir.string());
  EXPECT_EQ(warning.Text(), "defaults file " + (dir / "rezaradi-a.env").string() + " skipped: not a regular file");
  // The warning does not keep the next file from being applied.
  EXPECT_EQ(w.retries, 7u);
  std::filesystem::remove_all(dir);

  // The shortest match, with nothing between the two parts. The others show that text may come
  // before, but not after ".env", and that the dash is required.
  EXPECT_TRUE(MatchesDefaultsName("rezaradi-.env"));
  EXPECT_TRUE(MatchesDefaultsName("00-rezaradi-main.env"));
  EXPECT_FALSE(MatchesDefaultsName("rezaradi-main.env.old"));
  EXPECT_FALSE(MatchesDefaultsName("rezaradi.env"));
}

}  // namespace
}  // namespace vvz::flagutil
