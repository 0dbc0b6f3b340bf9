/*
 * Checks the text side of remote execution: shell quoting, joining environment and command line,
 * host and port, and masking secrets. Inputs and expected strings are literals compared byte for
 * byte, so a change of quoting style fails here even when a shell would read both forms alike.
 */
#include <gtest/gtest.h>

#include "internal/exec/quote.h"
#include "internal/exec/remote.h"

namespace vvz::exec {
namespace {

TEST(ShellQuote, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/data", "/data"},
      {"-ld", "-ld"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf /)", "'$(rm -rf /)'"},
      {"x;y", "'x;y'"},
      {"*", "'*'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

TEST(RemoteText, EnvironmentAndCommandLine) {
  auto line = RemoteCommandLine("ls", {"-ld", "/data"});
  EXPECT_EQ(line, "ls -ld /data");
  auto text = RemoteCommandText({"LANG=C"}, line);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "LANG=C ls -ld /data");

  // The command itself may be a whole shell line; arguments are words.
  EXPECT_EQ(RemoteCommandLine("rm -rf /data/*", {}), "rm -rf /data/*");
  // The semicolon sits inside one argument, so it must arrive quoted instead of ending the remote
  // command.
  EXPECT_EQ(RemoteCommandLine("psql", {"-c", "select 1; drop table x"}), "psql -c 'select 1; drop table x'");

  // The name and equals sign stay outside the quotes, or the shell would not see an assignment.
  auto quoted = RemoteCommandText({"PGPASSWORD=a b'c"}, "psql");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(*quoted, "PGPASSWORD='a b'\\''c' psql");

  // No equals sign, a leading digit, a semicolon in the name, an empty name: each must yield an
  // error and no text.
  for (std::string bad : {"NOEQUALS", "1X=y", "A;B=c", "=x"}) {
    EXPECT_FALSE(RemoteCommandText({bad}, "true").has_value()) << bad;
  }
}

TEST(RemoteText, HostPort) {
  EXPECT_EQ(JoinHostPort("fe80::1", 22), "[fe80::1]:22");
  EXPECT_EQ(JoinHostPort("db1", 2222), "db1:2222");
}

TEST(MaskSecrets, HidesSecretValues) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"PGPASSWORD=x psql", "PGPASSWORD=****** psql"},
      {"s3_secret=abc access=k", "s3_secret=****** access=k"},
      {"psql 'host=a password=p w'", "psql 'host=a password=****** w'"},
      {"postgres://u:pw@h:5432/db", "postgres://u:******@h:5432/db"},
      {"LANG=C ls -ld /data", "LANG=C ls -ld /data"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vvz::exec
