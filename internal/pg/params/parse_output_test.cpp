// Reading the catalogue out of the single-user server's printed output.

#include <gtest/gtest.h>

#include <string>

#include "internal/logger/silent/silent.h"
#include "internal/pg/params/loader.h"

#include <ostream>

namespace vvz::core {
// Failure messages show the error's text.
inline std::ostream& operator<<(std::ostream& out, const Error& err) { return out << err.Text(); }
}  // namespace vvz::core

namespace vvz::pg::params {
namespace {

// Runs the parser with a background context and the silent logger, so a case supplies no more than
// the output text.
core::Result<std::vector<ConfigParameter>> Parse(const std::string& out) {
  return ParseYAMLConfig(core::Context::Background(), out, logger::silent::New());
}

// The value holds quotes of its own, around maxval's number, so its end has to be the last quote
// of the output; the first quote after the marker would cut the YAML off at maxval.
TEST(ParseYAMLConfig, ReadsTheValueBetweenTheMarkerAndTheLastQuote) {
  const std::string out =
      "PostgreSQL stand-alone backend 15\n"
      "backend> backend> backend> backend> \t 1: describe_config_yaml\t(typeid = 25, len = -1, typmod = -1, byval = f)\n"
      "\t----\n"
      "\t 1: describe_config_yaml = \"- name: wal_level\n"
      "  vartype: enum\n"
      "  enumvals: [minimal, replica, logical]\n"
      "- name: work_mem\n"
      "  vartype: integer\n"
      "  minval: 64\n"
      "  maxval: \"2147483647\"\n"
      "  unit: kB\n"
      "  extra: ignored\n"
      "- name: application_name\n"
      "  vartype: string\n"
      "  minval: null\n"
      "\"\t(typeid = 25, len = -1, typmod = -1, byval = f)\n"
      "\t----\n"
      "backend> \n";
  auto params = Parse(out);
  // A failed parse ends the test here, because the lines below dereference the result.
  ASSERT_TRUE(params) << params.error();
  ASSERT_EQ(params->size(), 3u);
  EXPECT_EQ((*params)[0], (ConfigParameter{.Name = "wal_level", .Vartype = "enum",
                                           .Enumvals = std::vector<std::string>{"minimal", "replica", "logical"}}));
  // The unquoted 64 and the quoted 2147483647 both arrive as text, and the unknown key extra is
  // skipped without an error.
  EXPECT_EQ((*params)[1], (ConfigParameter{.Name = "work_mem", .Vartype = "integer", .MinVal = "64",
                                           .MaxVal = "2147483647", .Unit = "kB"}));
  EXPECT_EQ((*params)[2], (ConfigParameter{.Name = "application_name", .Vartype = "string"}))
      << "absent and null keys leave the fields absent";
}

// Each case breaks one stage: finding the value, parsing the YAML or decoding its shape. The
// opening words of the error tell which stage failed.
TEST(ParseYAMLConfig, FailsWhenTheValueCannotBeFoundOrRead) {
  struct Case {
    const char* name;
    std::string out;
    std::string want;  // prefix
  } cases[] = {
      {"no marker", "backend> ERROR:  extension \"korvane\" is not available\n", "failed parse command output"},
      {"no closing quote", "\t 1: describe_config_yaml = \"- name: a\n", "failed parse command output"},
      {"a quote only before the marker", "\"x\" 1: describe_config_yaml = \"- name: a", "failed parse command output"},
      {"not a sequence", "describe_config_yaml = \"name: a\"",
       "invalid describe config yaml settings: line 1: cannot decode !!map into a list of parameters"},
      {"an item not a mapping", "describe_config_yaml = \"- a\n- b\"",
       "invalid describe config yaml settings: line 1: cannot decode !!str into a parameter"},
      {"enumvals not a list", "describe_config_yaml = \"- name: a\n  enumvals: x\"",
       "invalid describe config yaml settings: line 2: cannot decode !!str into a list of texts"},
      {"malformed", "describe_config_yaml = \"- [a\"", "invalid describe config yaml settings: yaml-cpp: error"},
  };
  for (const auto& c : cases) {
    auto params = Parse(c.out);
    // An unexpected success ends the whole test, not just this case, since error() is read next.
    ASSERT_FALSE(params) << c.name;
    // rfind from position 0 can match at the start alone, so this is a prefix test that leaves the
    // rest of the message open, such as the position yaml-cpp reports.
    EXPECT_EQ(params.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << params.error();
  }
}

}  // namespace
}  // namespace vvz::pg::params
