/*
 * Checks the word escaping, the audit message, the sizes and some entries of the command lists,
 * and the way a command is found through its context. No case needs a journal or a store: the one
 * call of ClusterWork ends at the command look-up, before any connection is made. The expected
 * strings pin the exact format, blanks and backslashes included.
 */
#include "cmd/audit.h"

#include <gtest/gtest.h>

#include "cmd/cluster_work.h"
#include "cmd/command.h"

namespace vvz::cmd {
namespace {

TEST(EscapeParam, Words) {
  struct Case {
    std::string in, out;
    bool quote;
  } cases[] = {
      {"plain-word_1.x!", "plain-word_1.x!", false},
      {"", "", false},
      {"two words", "two words", true},
      {"it's", "it's", true},
      {"a\"b\\c$d", "a\\\"b\\\\c\\$d", true},
      {"Grüße", "Grüße", false},
      {"\xff", "\xef\xbf\xbd", true},
  };
  for (const auto& c : cases) {
    auto [out, quote] = EscapeParam(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(quote, c.quote) << c.in;
  }
}

TEST(AuditMessage, QuotesWhatNeedsQuotes) {
  util::uuid::UUID mid{};
  // Only the last byte is set, which gives the id ending in 1.
  mid.Value[15] = 1;
  // The empty word is written as nothing, so two blanks stand side by side in the expected text.
  EXPECT_EQ(AuditMessage(mid, "root", {"vivevezazo", "history", "two words", "", "x$y", "tab\there"}),
            "mid: 00000000-0000-0000-0000-000000000001 user: root command: vivevezazo history \"two words\"  "
            "\"x\\\\$y\" \"tab\\there\"");
}

TEST(Lists, EntriesAsTheFrameUsesThem) {
  // A change to a list must change its count here too.
  EXPECT_EQ(StoppedClusterCommands().size(), 28u);
  EXPECT_EQ(NoLockCommands().size(), 19u);
  EXPECT_EQ(NoHistoryCommands().size(), 17u);  // "config revisions" is listed once
  EXPECT_EQ(ResetErrorsCommands().size(), 14u);
  EXPECT_EQ(SchemaDumpCommands().size(), 6u);
  // "store locks" means the store group's lock command.
  EXPECT_TRUE(StoppedClusterCommands().contains("vivevezazo store lock"));
  EXPECT_FALSE(StoppedClusterCommands().contains("vivevezazo store locks"));
  EXPECT_TRUE(NoLockCommands().contains("vivevezazo history"));
  EXPECT_FALSE(ResetErrorsCommands().contains("vivevezazo config update credentials"));
}

TEST(CommandContext, FoundAgainOnlyWhereStored) {
  auto root = NewCommand("vivevezazo", "");
  auto sub = NewCommand("add", "");
  auto group = NewCommand("nodes", "");
  group->add_subcommand(sub);
  root->add_subcommand(group);
  // The path comes from the parent links that add_subcommand sets.
  EXPECT_EQ(CommandPath(sub.get()), "vivevezazo nodes add");
  auto ctx = WithCommand(core::Context::Background(), sub.get());
  ASSERT_TRUE(CommandFromContext(ctx));
  EXPECT_EQ(*CommandFromContext(ctx), sub.get());
  EXPECT_TRUE(core::Is(CommandFromContext(core::Context::Background()).error(), ErrCommandNotFound));
  // The null config is not read, because the missing command returns first.
  EXPECT_EQ(ClusterWork(core::Context::Background(), nullptr, nullptr, {}).Text(), "command not found");
}

}  // namespace
}  // namespace vvz::cmd
