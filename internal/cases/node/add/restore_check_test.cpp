// The texts of the schema copy: which psql error lines stop it, and the
// tablespace section of a server dump replaced by the cluster's own.

#include "internal/cases/node/add/restore_check.h"

#include <gtest/gtest.h>

namespace vvz::cases::node::add {
namespace {

// Each case lists the lines that should remain after filtering, in output order. The allowed texts
// are compared as whole lines, so "already exists here" fails although it begins with an allowed
// text, and the same SQLSTATE is accepted for security_exec but not for another function.
TEST(ValidateRestoreTest, OnlyUnexpectedErrorLinesFailTheRestore) {
  struct Case {
    std::string name, output;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"clean", "SET\nCREATE TABLE\n", {}},
      {"expected errors",
       "ERROR:  42710: role \"postgres\" already exists\nLOCATION:  CreateRole, user.c:308\n"
       "ERROR:  42710: role \"app user\" already exists\n"
       "ERROR:  42P06: schema \"korvane\" already exists\n"
       "ERROR:  0A000: cannot change global user password to encrypted one\n",
       {}},
      {"the keeper's own function, and another function",
       "ERROR:  42723: function \"security_exec\" already exists with same argument types\n"
       "ERROR:  42723: function \"f\" already exists with same argument types\n",
       {"ERROR:  42723: function \"f\" already exists with same argument types"}},
      {"a relation that exists",
       "SET\nERROR:  42P07: relation \"t\" already exists\nERROR:  42710: role \"x\" already exists\n",
       {"ERROR:  42P07: relation \"t\" already exists"}},
      {"the last line without a line feed", "SET\nERROR:  42P06: schema \"velha\" already exists",
       {"ERROR:  42P06: schema \"velha\" already exists"}},
      {"an error of the data restore", "COPY 3\nERROR:  duplicate key value violates unique constraint \"p\"\n",
       {"ERROR:  duplicate key value violates unique constraint \"p\""}},
      {"an allowed text that is not a whole line",
       "ERROR:  42P06: schema \"korvane\" already exists here\n",
       {"ERROR:  42P06: schema \"korvane\" already exists here"}},
      {"a notice mentioning an error", "NOTICE:  ERROR may follow\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [lines, err] = ValidateRestore(c.output);
    EXPECT_EQ(lines, c.want);
    // The error has to be present exactly when some line remained, so a clean output must not
    // carry it.
    EXPECT_EQ(core::Is(err, ErrSchemaRestoreFailed), !c.want.empty());
  }
}

// Checks the rewritten text and how often the definitions were asked for. Two CREATE TABLESPACE
// lines give one block of definitions in the place of the first, with the heading and the empty
// lines around them unchanged.
TEST(RewriteTablespacesTest, StatementsOfTheSectionGiveWayToTheDefinitionsOnce) {
  const std::string roles = "--\n-- Roles\n--\n\nCREATE ROLE postgres;\n\n";
  const std::string section =
      "--\n-- Tablespaces\n--\n\nCREATE TABLESPACE ts1 OWNER postgres LOCATION '/a/ts1';\n"
      "CREATE TABLESPACE ts2 OWNER postgres LOCATION '/a/ts2';\n\n";
  // Contains a tablespace statement after the databases heading, which has to survive: it shows
  // that the heading ends the section.
  const std::string databases = "--\n-- Databases\n--\n\nCREATE TABLESPACE late LOCATION '/x';\n";
  const std::string defs = "SELECT 'CREATE TABLESPACE ts1 LOCATION ''/b''' WHERE true\n\\gexec\n";
  struct Case {
    std::string name, dump;
    std::optional<std::string> definitions;
    std::string want;
    // Zero where the section is absent, holds only comments and empty lines, or comes after the
    // databases; one where at least one statement is replaced.
    int queries;
  };
  // Without definitions the statements still go and nothing takes their place, which leaves the
  // two empty lines that surrounded them. In the last case the replaced line had no line feed, so
  // the result ends with the definitions' own.
  const std::vector<Case> cases = {
      {"a section with statements", roles + section + databases, defs,
       roles + "--\n-- Tablespaces\n--\n\n" + defs + "\n" + databases, 1},
      {"no section", roles + databases, defs, roles + databases, 0},
      {"a section of comments and empty lines", roles + "--\n-- Tablespaces\n--\n\n\n" + databases, defs,
       roles + "--\n-- Tablespaces\n--\n\n\n" + databases, 0},
      {"no definitions", roles + section + databases, std::nullopt,
       roles + "--\n-- Tablespaces\n--\n\n\n" + databases, 1},
      {"a section after the databases", roles + databases + section, defs, roles + databases + section, 0},
      {"a last line without a line feed", "-- Tablespaces\nCREATE TABLESPACE x LOCATION '/x';", defs,
       "-- Tablespaces\n" + defs, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int queries = 0;
    auto out = RewriteTablespaces(c.dump, [&]() -> core::Result<std::optional<std::string>> {
      // Counts the calls, so a query per statement would show up as 2 in the first case.
      ++queries;
      return c.definitions;
    });
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, c.want);
    EXPECT_EQ(queries, c.queries);
  }

  // An error from the definitions comes back unchanged in place of a partly rewritten dump. The
  // dump needs a section with a statement here, or the callback would not be called at all.
  const core::Error boom = core::New("failed to get korvane tablespace definitions: down");
  auto out = RewriteTablespaces(roles + section, [&]() -> core::Result<std::optional<std::string>> {
    return core::Fail(boom);
  });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), boom);
}

}  // namespace
}  // namespace vvz::cases::node::add
