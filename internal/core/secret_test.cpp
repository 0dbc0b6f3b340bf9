/*
 * Runs the masker over whole texts and over argument vectors, comparing the complete output so
 * that both a leaked value and an over-masked neighbour fail. The text cases pair each input with
 * its masked form, and include texts that must pass unchanged. The vector test covers what depends
 * on word position: options, their values and the "--" marker.
 */
#include "internal/core/secret.h"

#include <gtest/gtest.h>

namespace vvz::core {
namespace {

// Several cases differ only in how the value ends. In password=a''b the doubled quote belongs to
// the bare value, which runs on to the blank; in password=pw') the single quote ends it. With the
// tag $p$, the inner $$ does not close the literal. "invalid token: expired" stays because a bare
// value counts only after "=", and 'password' in quotes is a name, not the keyword that may
// precede a literal.
TEST(MaskSecrets, EverySecretForm) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"role password", "ALTER ROLE bob PASSWORD 'top secret'", "ALTER ROLE bob PASSWORD '******'"},
      {"no blank before the literal", "CREATE ROLE a LOGIN PASSWORD'x1'", "CREATE ROLE a LOGIN PASSWORD'******'"},
      {"doubled quote inside", "ALTER ROLE a PASSWORD 'it''s' VALID UNTIL 'infinity'",
       "ALTER ROLE a PASSWORD '******' VALID UNTIL 'infinity'"},
      {"escape string", R"(ALTER ROLE a PASSWORD E'a\'b c')", "ALTER ROLE a PASSWORD '******'"},
      {"double quotes", R"(password "top secret" here)", R"(password "******" here)"},
      {"dollar quotes", "ALTER ROLE a PASSWORD $$top secret$$", "ALTER ROLE a PASSWORD $$******$$"},
      {"tagged dollar quotes", "ALTER ROLE a PASSWORD $p$x $$ y$p$ LOGIN", "ALTER ROLE a PASSWORD $p$******$p$ LOGIN"},
      {"user mapping option", "OPTIONS (user 'u', password 'p w')", "OPTIONS (user 'u', password '******')"},
      {"connection string", "host=h password=pw port=5", "host=h password=****** port=5"},
      {"blanks around =", "host=h password = pw port=5", "host=h password = ****** port=5"},
      {"quoted value with blanks", "host=h password='top secret' port=5", "host=h password='******' port=5"},
      {"escaped quote in value", R"(password='it\'s a secret' user=u)", "password='******' user=u"},
      {"inside an SQL literal", "SELECT f('host=h password=pw')", "SELECT f('host=h password=******')"},
      {"doubled quote in a bare value", "SELECT f('password=a''b user=u')", "SELECT f('password=****** user=u')"},
      {"quoted value inside an SQL literal", "SELECT f('host=h password=''top secret'' port=5')",
       "SELECT f('host=h password=''******'' port=5')"},
      {"array element", R"({"user=u","password=top secret"})", R"({"user=u","password=******"})"},
      {"URL", "postgresql://u:p%40ss@h:5432/db", "postgresql://u:******@h:5432/db"},
      {"URL without password", "postgresql://u@h/db", "postgresql://u@h/db"},
      {"URL query password", "postgresql://h/db?user=u&password=pw&sslmode=disable",
       "postgresql://h/db?user=u&password=******&sslmode=disable"},
      {"environment word", "PGPASSWORD=pw psql", "PGPASSWORD=****** psql"},
      {"secret key option", "--s3-secret-key=abc", "--s3-secret-key=******"},
      {"JSON", R"({"user":"u","password":"p w"})", R"({"user":"u","password":"******"})"},
      {"prose stays", "password authentication failed for user \"bob\"",
       "password authentication failed for user \"bob\""},
      {"prose after a colon stays", "invalid token: expired", "invalid token: expired"},
      {"password without a value", "ALTER ROLE a PASSWORD NULL", "ALTER ROLE a PASSWORD NULL"},
      {"nothing secret", "SELECT 'password' AS word", "SELECT 'password' AS word"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecrets(c.in), c.want) << c.name;
    // Masked text is fed in again: the mask is then itself taken as the value and must be replaced
    // by the same mask in the same delimiters. This keeps text that passes the masker more than
    // once stable.
    EXPECT_EQ(MaskSecrets(c.want), c.want) << c.name << ": masking twice changes nothing";
  }
}

TEST(MaskSecrets, ArgumentVectors) {
  // The first "--password" has no "=", so the whole next word is its value. The one after "--" is
  // a plain word and does not consume its neighbour, so "host=h password=p4" keeps its host and
  // loses only p4; treated as an option, it would turn the entire word into the mask.
  std::vector<std::string> args = {"vivevezazo",     "--password",  "pw1", "--s3-secret-key=k2",
                                   "script",         "ALTER ROLE a PASSWORD 'p3'",
                                   "--",             "--password", "host=h password=p4"};
  std::vector<std::string> want = {"vivevezazo",     "--password",  "******", "--s3-secret-key=******",
                                   "script",         "ALTER ROLE a PASSWORD '******'",
                                   "--",             "--password", "host=h password=******"};
  EXPECT_EQ(MaskSecretArgs(args), want);
}

}  // namespace
}  // namespace vvz::core
