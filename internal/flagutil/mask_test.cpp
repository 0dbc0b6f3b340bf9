/*
 * Compares the masking functions' output word for word with expected command lines and connection
 * strings. The argument test declares a small command tree, parses each line with it and passes
 * the subcommand the parser chose to MaskArguments, since the same short flag can be secret under
 * one subcommand and harmless under another. The root is shared between the cases, so it is
 * cleared before each parse.
 */
#include "internal/flagutil/mask.h"

#include <gtest/gtest.h>

namespace vvz::flagutil {
namespace {

// The password goes together with the blank beside it, a quoted value counts as one word though it
// holds a blank, and a string without a password comes back unchanged.
TEST(CredentialFreeConnString, DropsPasswords) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"host=h password=secret user=u", "host=h user=u"},
      {"host=h password='with blank' port=5432", "host=h port=5432"},
      {"postgresql://u:secret@h:5432/db?sslmode=require&password=x", "postgresql://u@h:5432/db?sslmode=require"},
      {"postgres://h/db", "postgres://h/db"},
      {"dbname=a", "dbname=a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CredentialFreeConnString(c.in), c.want) << c.in;
}

TEST(MaskArguments, EverySpellingOfTheParsedCommandsSecrets) {
  cli::Command root{"vivevezazo", "root"};
  std::string pw, conn, spec, plain, patch;
  bool flag = false;
  auto* creds = root.add_subcommand("credentials");
  creds->add_option("-p,--password", pw);
  creds->add_option("--source-connstr", conn);
  creds->add_option("-n,--name", plain);
  creds->add_option("spec", spec);
  auto* update = root.add_subcommand("update");
  update->add_flag("-p,--patch", flag);  // "-p" is no secret here
  update->add_option("-n,--name", patch);

  struct Case {
    std::vector<std::string> args, want;
  } cases[] = {
      {{"vvz", "credentials", "--password", "a", "-n", "x"}, {"vvz", "credentials", "--password", "******", "-n", "x"}},
      {{"vvz", "credentials", "--password=a"}, {"vvz", "credentials", "--password=******"}},
      {{"vvz", "credentials", "-p", "a"}, {"vvz", "credentials", "-p", "******"}},
      {{"vvz", "credentials", "-pa"}, {"vvz", "credentials", "-p******"}},
      {{"vvz", "credentials", "--source-connstr", "host=h password=s"}, {"vvz", "credentials", "--source-connstr", "host=h"}},
      {{"vvz", "credentials", "{\"pw\":1}"}, {"vvz", "credentials", "******"}},
      {{"vvz", "update", "-p", "-n", "keep"}, {"vvz", "update", "-p", "-n", "keep"}},
      // Statements given on the command line keep their text, not their passwords.
      {{"vvz", "update", "-n", "ALTER ROLE a PASSWORD 'x y'"}, {"vvz", "update", "-n", "ALTER ROLE a PASSWORD '******'"}},
      {{"vvz", "update", "-n", "SELECT dblink('host=h password=''a b''')"},
       {"vvz", "update", "-n", "SELECT dblink('host=h password=''******''')"}},
  };
  for (const auto& c : cases) {
    // The parser gets the words after the program name, whereas MaskArguments needs the whole list
    // with the program first.
    std::vector<std::string> words(c.args.begin() + 1, c.args.end());
    root.clear();
    EXPECT_TRUE(root.parse(words)) << c.args[2];
    cli::Command* chosen = root.get_subcommands().front();
    // The third argument labels a failure, so a case needs at least three.
    EXPECT_EQ(MaskArguments(c.args, chosen), c.want) << c.args[2];
  }
  // Without a parsed command, long secret names are still masked.
  EXPECT_EQ(MaskArguments({"vvz", "--s3-secret-key", "k", "--x-password=y"}, nullptr),
            (std::vector<std::string>{"vvz", "--s3-secret-key", "******", "--x-password=******"}));
}

}  // namespace
}  // namespace vvz::flagutil
