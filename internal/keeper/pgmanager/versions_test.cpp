/*
 * Checks the version, placeholder, settings and parameter helpers, mostly with tables of inputs
 * and expected results that run through one loop per test. The functions are called directly on
 * literal texts, so no file or server is involved. Error texts are compared in full, which makes
 * their wording part of what is fixed here.
 */
#include "internal/keeper/pgmanager/versions.h"

#include <gtest/gtest.h>

namespace vvz::keeper::pgmanager {
namespace {

TEST(Versions, ParseVersion) {
  struct Case {
    const char* text;
    int major, minor;
    const char* error;
  };
  const Case cases[] = {
      {"17.5", 17, 5, nullptr},
      {"17", 17, 0, nullptr},
      {"17.5.1", 17, 5, nullptr},
      {"15", 15, 0, nullptr},
      {"17beta1", 0, 0, R"(failed to parse major "17beta1": strconv.Atoi: parsing "17beta1": invalid syntax)"},
      {"", 0, 0, R"(failed to parse major "": strconv.Atoi: parsing "": invalid syntax)"},
      {"17.x", 0, 0, R"(failed to parse minor "x": strconv.Atoi: parsing "x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    // A null error marks a case that must parse; for the others the numbers in the table are not
    // looked at.
    if (c.error) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().Text(), c.error);
    } else {
      ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
      EXPECT_EQ(*v, std::pair(c.major, c.minor)) << c.text;
    }
  }
}

TEST(Versions, ParseBinaryVersion) {
  auto v = ParseBinaryVersion("postgres (PostgreSQL) 17.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::pair(17, 5));
  // What PostgreSQL 15 of this platform prints, line end included.
  v = ParseBinaryVersion("postgres (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)\n");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, std::pair(15, 18));
  v = ParseBinaryVersion("pg_ctl 15.18");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), R"(failed to parse postgres binary version: "pg_ctl 15.18")");
}

TEST(Versions, ExpandMakesOnePass) {
  struct Case {
    const char* command;
    const char* want;
  };
  // "echo %%d" must not become the directory: the "%" made from the pair is output and does not
  // join the "d" after it.
  const Case cases[] = {
      {"cp -r /backup %d", "cp -r /backup /data/postgres"},
      {"echo %%d", "echo %d"},
      {"echo %p %d%", "echo %p /data/postgres%"},
      {"%%%d", "%/data/postgres"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.command, "/data/postgres"), c.want) << c.command;
}

TEST(Versions, SettingsSyntaxAndUnquoting) {
  auto settings = ParseSettings({
      "# comment",
      "",
      "   # indented comment",
      "velha.id = 1",
      "  application_name='node_1'  ",
      "no equals sign here",
      "primary_conninfo = 'host=a port=5 options=''-c x=y'''",
      "velha.id = 2",
  });
  // The second "velha.id" wins, and the connection string keeps its inner equals signs and all its
  // quotes.
  std::map<std::string, std::string> want = {
      {"velha.id", "2"},
      {"application_name", "'node_1'"},
      {"primary_conninfo", "'host=a port=5 options=''-c x=y'''"},
  };
  EXPECT_EQ(settings, want);

  struct Case {
    const char* text;
    const char* want;
  };
  // "''''" consists of outer quotes only and becomes empty, while in "'a''''b'" the four inner
  // quotes are two pairs and leave two.
  const Case cases[] = {
      {" 'on' ", "on"}, {"on", "on"}, {"'it''s'", "it's"}, {"''''", ""}, {"'a''''b'", "a''b"},
  };
  for (const auto& c : cases) EXPECT_EQ(unquoteString(c.text), c.want) << c.text;
}

TEST(Versions, ParameterNamesAndValues) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  };
  // The refused cases with a line feed would each add a second setting line, once through the name
  // and once through the value; quotes and percent signs in a value are allowed.
  const Case cases[] = {
      {"work_mem", "4MB", true},
      {"korvane.pre_promote_mode", "on", true},
      {"_x1", "", true},
      {"work_mem\nlisten_addresses", "*", false},
      {"a.b.c", "1", false},
      {"1abc", "1", false},
      {"", "1", false},
      {"work mem", "1", false},
      {"work_mem", "4MB'\nlisten_addresses = '*", false},
      {"work_mem", "a\rb", false},
      {"restore_command", "cp '/arch/%f' %p", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!CheckParameter(c.name, c.value), c.ok) << c.name << " = " << c.value;
  }
  // A NUL cannot travel through the table's C strings, so this value is passed with its length.
  EXPECT_TRUE(CheckParameter("work_mem", std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace vvz::keeper::pgmanager
