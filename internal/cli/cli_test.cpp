/*
 * Drives the command-line parser wrapper through one small command tree and checks what comes
 * back: bound variables, errors, help text and direct flag setting. Tree binds its flags to its
 * own fields, so a test parses words on the root and then reads those fields. A parse leaves its
 * results in the commands, so tests and table cases start from a fresh Tree, or call clear first.
 */
#include "internal/cli/cli.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>

namespace vvz::cli {
namespace {

// A root with a global flag, a visible and a hidden group, and a command
// with flags of several kinds.
struct Tree {
  // The flags below write into these fields by reference, so the fields must live as long as the
  // commands are used. Command has no copy or move, which also keeps a Tree in one place.
  Command root{"tool", "the tool"};
  Command* run = nullptr;
  // The value c0 must be set before the constructor body runs, because capture_default_str takes
  // the help default from it.
  std::string cluster = "c0", name;
  uint32_t retries = 5;
  int keep = 0;
  bool yes = false;
  std::vector<std::string> nodes, sql;
  Tree() {
    root.set_version_flag("-v,--version", "tool version 1");
    root.add_option("--cluster-name", cluster, "cluster name")->capture_default_str();
    // Binds to the unsigned overload. The range starts at 1, so 0 converts well but is still
    // refused.
    root.add_option("--retries", retries, "retries")
        ->capture_default_str()
        ->check(Range(uint32_t{1}, std::numeric_limits<uint32_t>::max()));
    auto* group = root.add_subcommand("zgroup", "a group");
    run = group->add_subcommand("run", "runs");
    // Together with the same setting on zgroup, this lets --retries written after run reach the
    // root that owns it.
    run->fallthrough();
    run->add_option("-n,--name", name, "the name");
    // Parses 20 into keep at once, replacing the initial 0 even when the flag is never given.
    run->add_option("--keep", keep, "kept")->default_val(20);
    run->add_option("--nodes", nodes, "nodes")->delimiter(',');
    // One word per occurrence, with repeats added up: --sql s1 --sql s2 gives {s1, s2}. Without
    // the limit a vector flag would also take the words that follow.
    run->add_option("--sql", sql, "statements")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(MultiOptionPolicy::TakeAll);
    run->add_flag("-y,--yes", yes, "approve");
    // agroup is left without this setting, so an unknown flag there is an error.
    run->allow_extras();
    group->fallthrough();
    group->allow_extras();
    root.allow_extras();
    root.add_subcommand("agroup", "another group");
    root.add_subcommand("hidden", "not shown")->group("");
  }
};

TEST(Parse, FlagsSubcommandsAndRemainingWords) {
  Tree t;
  auto parsed = t.root.parse({"zgroup", "run", "-n", "x", "--nodes", "a,b", "--sql", "s1", "--sql", "s2", "-y",
                              "--retries", "3", "extra"});
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->kind, Parsed::Kind::Run);
  EXPECT_EQ(t.name, "x");
  EXPECT_EQ(t.nodes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.sql, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(t.yes);
  EXPECT_EQ(t.retries, 3u);  // a flag of the root after a subcommand
  EXPECT_EQ(t.keep, 20);     // the default went into the variable
  // Goes down one chosen subcommand at a time, root to zgroup to run, and stops where nothing
  // further was chosen.
  Command* chosen = &t.root;
  while (!chosen->get_subcommands().empty()) chosen = chosen->get_subcommands().front();
  EXPECT_EQ(chosen, t.run);
  EXPECT_EQ(chosen->get_parent()->get_name(), "zgroup");
  // Words no flag takes are kept, by the root or the command.
  auto extras = t.root.remaining();
  // Joining both lists leaves open which command keeps the word, yet fails if it is lost or kept
  // twice.
  for (const auto& w : t.run->remaining()) extras.push_back(w);
  EXPECT_EQ(extras, std::vector<std::string>{"extra"});
}

TEST(Parse, ErrorsAreValuesAndHelpAndVersionAreOutcomes) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    Parsed::Kind kind;
    std::string text;  // error text or version text (a part of it)
  } cases[] = {
      {{"--retries", "0"}, false, {}, "not in range"},
      {{"--retries", "many"}, false, {}, "many"},
      {{"agroup", "--nosuch"}, false, {}, "--nosuch"},  // a command that keeps no extra words
      {{"-v"}, true, Parsed::Kind::Version, "tool version 1"},
      {{"zgroup", "--help"}, true, Parsed::Kind::Help, ""},
  };
  for (const auto& c : cases) {
    Tree t;
    auto parsed = t.root.parse(c.args);
    // Must stop the test on a mismatch, since the lines below read either the error or the value,
    // and only one exists.
    ASSERT_EQ(static_cast<bool>(parsed), c.ok) << c.args[0];
    if (!c.ok) {
      EXPECT_NE(parsed.error().Text().find(c.text), std::string::npos) << parsed.error().Text();
      continue;
    }
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_NE(parsed->text.find(c.text), std::string::npos) << parsed->text;
  }
  const std::string extras = ExtrasError({"first", "second"});
  EXPECT_NE(extras.find("not expected"), std::string::npos) << extras;
  EXPECT_NE(extras.find("first"), std::string::npos) << extras;
  EXPECT_NE(extras.find("second"), std::string::npos) << extras;
}

TEST(Help, SortedVisibleCommandsAndTheRootsFlagsOnSubcommands) {
  Tree t;
  std::string root = t.root.help();
  auto a = root.find("agroup"), z = root.find("zgroup");
  ASSERT_NE(a, std::string::npos) << root;
  ASSERT_NE(z, std::string::npos) << root;
  // zgroup was added before agroup, so this order can only come from sorting.
  EXPECT_LT(a, z) << root;
  EXPECT_EQ(root.find("hidden"), std::string::npos) << root;
  EXPECT_NE(root.find("=c0"), std::string::npos) << root;  // a captured default
  EXPECT_NE(root.find("[1 - 4294967295]"), std::string::npos) << root;  // the range, in the flag's type

  // The prefix goes before the command's own name in the usage, giving "tool zgroup run".
  std::string run = t.run->help("tool zgroup");
  EXPECT_NE(run.find("Global Options"), std::string::npos) << run;
  EXPECT_NE(run.find("--cluster-name"), std::string::npos) << run;
  EXPECT_NE(run.find("tool zgroup run"), std::string::npos) << run;
}

TEST(Flags, SetFromTextAndInspection) {
  Tree t;
  ASSERT_TRUE(t.root.parse({"zgroup", "run"}));
  std::map<std::string, Flag*> byName;
  for (Flag* f : t.run->get_options([](const Flag* f) { return f->nonpositional(); })) {
    // Long names come without dashes, and a flag that has only a short name gets no entry.
    if (!f->get_lnames().empty()) byName[f->get_lnames().front()] = f;
  }
  ASSERT_TRUE(byName.contains("name") && byName.contains("yes") && byName.contains("help"));
  EXPECT_EQ(byName["help"], t.run->get_help_ptr());
  EXPECT_EQ(byName["yes"]->get_snames(), std::vector<std::string>{"y"});
  // A bool flag may stand alone without a value, hence a minimum of 0.
  EXPECT_EQ(byName["yes"]->get_expected_min(), 0);
  EXPECT_EQ(byName["name"]->count(), 0u);

  // An Error is true when something failed, so false here means the value was accepted.
  EXPECT_FALSE(byName["name"]->Set("given"));
  EXPECT_EQ(t.name, "given");
  EXPECT_EQ(byName["name"]->count(), 1u);
  EXPECT_EQ(byName["name"]->results(), std::vector<std::string>{"given"});

  // Unlike get_lnames, get_name keeps the dashes. at(0) throws if the filter matches nothing.
  Flag* retries = t.root.get_options([](const Flag* f) { return f->get_name() == "--retries"; }).at(0);
  // 99999999999 is above 4294967295, the largest value the variable can hold.
  auto err = retries->Set("99999999999");
  ASSERT_TRUE(err);
  EXPECT_FALSE(Flag::Conversion(retries->Set("0")));  // the range check, not the type
  auto wrongType = t.run->get_options([](const Flag* f) { return f->get_name() == "--keep"; }).at(0)->Set("x");
  ASSERT_TRUE(wrongType);
  EXPECT_TRUE(Flag::Conversion(wrongType)) << wrongType.Text();
}

TEST(Flags, FunctionFlagsRefuseByError) {
  Command c("c", "");
  std::string seen;
  Flag* f = c.add_option_function(
      "--even",
      [&seen](const std::string& v) -> core::Error {
        // Refuses before seen is assigned, so a bad word leaves the earlier value alone.
        if (v.size() % 2) return core::New("odd length");
        seen = v;
        return {};
      },
      "an even-length word");
  EXPECT_FALSE(f->Set("ab"));
  EXPECT_EQ(seen, "ab");
  auto err = f->Set("abc");
  ASSERT_TRUE(err);
  // A refusal by the function counts as a conversion error, unlike a failed range check.
  EXPECT_TRUE(Flag::Conversion(err));
  EXPECT_NE(err.Text().find("odd length"), std::string::npos) << err.Text();
  c.clear();
  auto parsed = c.parse({"--even", "xyz"});
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().Text().find("odd length"), std::string::npos) << parsed.error().Text();
}

TEST(Tree, LookUpAndClear) {
  Tree t;
  EXPECT_EQ(t.root.get_subcommand("zgroup")->get_subcommand("run"), t.run);
  EXPECT_EQ(t.root.get_subcommand("nosuch"), nullptr);
  // An empty filter accepts everything, so the hidden command is counted along with zgroup and
  // agroup.
  EXPECT_EQ(t.root.get_subcommands({}).size(), 3u);
  EXPECT_EQ(t.root.get_subcommand("hidden")->get_group(), "");
  ASSERT_TRUE(t.root.parse({"zgroup", "run", "-n", "a"}));
  EXPECT_FALSE(t.root.get_subcommands().empty());
  t.root.clear();
  EXPECT_TRUE(t.root.get_subcommands().empty());
}

}  // namespace
}  // namespace vvz::cli
