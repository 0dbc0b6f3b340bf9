// The benchmark configuration file: read leniently, entries in file order,
// and the checks of the run flags.

#include <gtest/gtest.h>

#include "cmd/vivevezazo/cmd/bench/bench.h"

namespace vvz::cmd::vivevezazo::cmd::bench {
namespace {

// Three entries show the leniency: "colour" and "other" are skipped, and the bare {} still counts
// as an entry, with empty texts.
TEST(BenchConfig, EntriesInFileOrderUnknownKeysIgnored) {
  auto seq = DecodeConfig(
      "benches:\n"
      "  - schema_type: single\n"
      "    schema_file: schema.psql\n"
      "    init_flags: \"-s 1000\"\n"
      "    run_flags: \"-P 5 -c 10 -j 2 -T 60\"\n"
      "    colour: blue\n"
      "  - schema_type: korvane\n"
      "    partitions: 50\n"
      "  - {}\n"
      "other: 1\n");
  ASSERT_TRUE(seq) << seq.error().Text();
  ASSERT_EQ(seq->Benches.size(), 3u);
  EXPECT_EQ(seq->Benches[0].SchemaType, "single");
  EXPECT_EQ(seq->Benches[0].SchemaFile, "schema.psql");
  EXPECT_EQ(seq->Benches[0].InitFlags, "-s 1000");
  EXPECT_EQ(seq->Benches[0].RunFlags, "-P 5 -c 10 -j 2 -T 60");
  EXPECT_EQ(seq->Benches[1].SchemaType, "korvane");
  EXPECT_EQ(seq->Benches[1].Partitions, 50);
  EXPECT_EQ(seq->Benches[2].SchemaType, "");
  // An empty list and an empty text both succeed with no entries. The unclosed bracket fails in
  // the parser and "many" in the integer conversion; both must come back as errors, not
  // exceptions.
  EXPECT_TRUE(DecodeConfig("benches: []\n")->Benches.empty());
  EXPECT_TRUE(DecodeConfig("")->Benches.empty());
  EXPECT_FALSE(DecodeConfig("benches: [\n"));
  EXPECT_FALSE(DecodeConfig("benches:\n  - partitions: many\n"));
}

// Checks the full text, so both the path and the system's reason for the failed open must reach
// the user.
TEST(BenchConfig, MissingFileNamesThePath) {
  Config c;
  auto r = c.Init("/nonexistent/bench.yml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open file /nonexistent/bench.yml: No such file or directory");
}

TEST(BenchConfig, RunFlagChecks) {
  struct Case {
    std::string protocol;
    int progress;
    int rate;
    std::string want;
  };
  // "<nil>" is the text of an empty error. The rows cover the edges: progress 0 and rate 0 pass,
  // -1 fails for either, and an upper-case protocol is refused.
  const Case cases[] = {
      {"simple", 5, 0, "<nil>"},
      {"extended", 0, 10, "<nil>"},
      {"prepared", 1, 0, "<nil>"},
      {"PREPARED", 5, 0, "invalid value of --protocol|-M option (use one of the values: simple, extended, prepared)"},
      {"simple", -1, 0, "invalid value of --progress|-P option"},
      {"simple", 5, -1, "invalid value of --rate|-R option"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateRunFlags(c.protocol, c.progress, c.rate).Text(), c.want) << c.protocol;
}

}  // namespace
}  // namespace vvz::cmd::vivevezazo::cmd::bench
