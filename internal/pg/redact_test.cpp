/*
 * Compares what RedactStatement returns with an exact expected text, both for statements that
 * carry a secret and for ones that must come back unchanged.
 */
#include "internal/pg/redact.h"

#include <gtest/gtest.h>

namespace vvz::pg {
namespace {

TEST(RedactStatement, MasksPasswords) {
  // A doubled quote belongs to the literal, so 'se''cret' is masked whole, while
  // password_encryption and password null carry no literal and stay as they are.
  struct {
    std::string in, want;
  } cases[] = {
      {"select 1", "select 1"},
      {"alter role bob with password 'se''cret' login", "alter role bob with password '******' login"},
      {"CREATE ROLE x PASSWORD E'a\\'b' LOGIN", "CREATE ROLE x PASSWORD '******' LOGIN"},
      {"create user mapping for x server s options (user 'u', password 'p w')",
       "create user mapping for x server s options (user 'u', password '******')"},
      {"select dblink_connect('host=h password=s3cret dbname=d')",
       "select dblink_connect('host=h password=****** dbname=d')"},
      {"select f('password=a''b user=u')", "select f('password=****** user=u')"},
      {"select password_encryption", "select password_encryption"},
      {"alter role x password null", "alter role x password null"},
      {"select 'password = q'", "select 'password = ******'"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactStatement(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vvz::pg
