// The attribute checks of roles and schemas across the joined groups:
// their answer names the groups lacking the object, and for each attribute
// that differs, every value with the groups that have it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/pg/quote.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::platformtest {
namespace {

using AttributesTest = KorvaneClusterTest;

// The SET goes in the same string as the statements because the fixture's Exec opens a new session
// for each call. Set in a call of its own, it would be gone before the DDL ran.
std::string Local(const std::string& sql) { return "SET korvane.broadcast_ddl = off; " + sql; }

TEST_F(AttributesTest, RolesAndSchemasComparedOnEveryGroup) {
  for (int id = 1; id <= kGroups; ++id) {
    Exec(id, Local("CREATE ROLE sv_same LOGIN; CREATE ROLE \"sv it's\"; CREATE ROLE sv_member;"
                   "CREATE SCHEMA sv_s; CREATE SCHEMA sv_p"));
    // Missing on group 3 alone, so the check has to answer with rgid [3] and no other error for
    // this role.
    if (id != 3) Exec(id, Local("CREATE ROLE sv_part"));
  }
  // Groups 1 and 3 keep the default limit of -1, so one differing group gives two errors: -1 for
  // [1, 3] and 5 for [2].
  Exec(2, Local("ALTER ROLE \"sv it's\" CONNECTION LIMIT 5"));
  // The membership shows up on the member's side: sv_member differs, while sv_same itself must
  // still come back with an empty error list.
  Exec(1, Local("GRANT sv_same TO sv_member"));
  Exec(3, Local("ALTER SCHEMA sv_s OWNER TO repluser"));
  Exec(1, Local("GRANT USAGE ON SCHEMA sv_p TO repluser"));

  struct Case {
    std::string call;
    std::string answer;
  };
  // Answers are compared as exact text, so spacing and order count too. Where an attribute has two
  // values, the one held by the lowest group comes first, as [1, 3] before [2].
  const std::vector<Case> cases = {
      {"check_user_attributes_json('sv_same')", R"([{"name": "sv_same", "type": "role", "errors": []}])"},
      {"check_user_attributes_json('sv it''s')",
       R"([{"name": "sv it's", "type": "role", "errors": [)"
       R"({"rgid": [1, 3], "message": "role sv it's: connection limit is -1"}, )"
       R"({"rgid": [2], "message": "role sv it's: connection limit is 5"}]}])"},
      {"check_user_attributes_json('sv_part')",
       R"([{"name": "sv_part", "type": "role", "errors": [{"rgid": [3], "message": "role sv_part does not exist"}]}])"},
      {"check_user_attributes_json('sv_member')",
       R"([{"name": "sv_member", "type": "role", "errors": [)"
       R"({"rgid": [1], "message": "role sv_member: member of is [\"sv_same\"]"}, )"
       R"({"rgid": [2, 3], "message": "role sv_member: member of is []"}]}])"},
      {"check_user_attributes_json('sv_nowhere')",
       R"([{"name": "sv_nowhere", "type": "role", "errors": [)"
       R"({"rgid": [1, 2, 3], "message": "role sv_nowhere does not exist"}]}])"},
      {"check_schema_attributes_json('public')", R"([{"name": "public", "type": "schema", "errors": []}])"},
      {"check_schema_attributes_json('sv_s')",
       R"([{"name": "sv_s", "type": "schema", "errors": [)"
       R"({"rgid": [1, 2], "message": "schema sv_s: owner is \"postgres\""}, )"
       R"({"rgid": [3], "message": "schema sv_s: owner is \"repluser\""}]}])"},
  };
  for (const auto& c : cases) {
    // The same answer whichever group is asked.
    for (int id = 1; id <= kGroups; ++id) EXPECT_EQ(Value(id, "select korvane." + c.call), c.answer) << c.call;
  }
  // Privileges differ: one error per privilege list, the groups of each.
  const std::string p = Value(2, "select korvane.check_schema_attributes_json('sv_p')");
  // Only the start of group 1's list and one entry in it are checked, so other entries may stand
  // beside the grant. The empty list of groups 2 and 3 is matched to its end.
  EXPECT_NE(p.find(R"({"rgid": [1], "message": "schema sv_p: privileges is [)"), std::string::npos) << p;
  EXPECT_NE(p.find("repluser=U/postgres"), std::string::npos) << p;
  EXPECT_NE(p.find(R"({"rgid": [2, 3], "message": "schema sv_p: privileges is []"})"), std::string::npos) << p;
}

}  // namespace
}  // namespace vvz::platformtest
