// The check of a specification file: what is refused, with which error,
// and what reaches the parameter validator.

#include "internal/cases/config/verify/verify.h"

#include <gtest/gtest.h>

#include "internal/cases/config/generate/generate.h"
#include "internal/json/json.h"

namespace vvz::cases::config::verify {
namespace {

using entities::cluster::Param;

// Offers no options at all, so the parameters seen in these tests cannot have come from an option
// template.
class NoTemplate final : public entities::cluster::ParamProvider {
 public:
  void EachFdwOptions(const core::Context&, bool, const ParamFunc&) const override {}
  void EachPgOptions(const core::Context&, bool, const ParamFunc&) const override {}
  std::vector<Param> GetFdwOptions(const core::Context&, bool) const override { return {}; }
  std::vector<Param> GetPgOptions(const core::Context&, bool) const override { return {}; }
};

class FakeValidator final : public Validator {
 public:
  // One copy of the map per call, in call order, so a test can check how often the validator ran
  // as well as what it was given.
  std::vector<std::map<std::string, std::string>> seen;
  std::string refuse;  // a parameter name the validator refuses
  core::Error ValidatePgParameters(const core::Context&, const std::map<std::string, std::string>& params) override {
    seen.push_back(params);
    if (params.contains(refuse)) return core::Errorf("unknown parameter {}", refuse);
    return {};
  }
};

// The generated default with passwords of its own.
std::string GoodSpec() {
  auto spec = generate::DefaultSpec(core::Context::Background(), NoTemplate(), false);
  // The generated default carries a placeholder password that the check refuses, so each user gets
  // a distinct one built from the name: a user "u1" would get "pw-u1".
  for (auto& u : spec.Users) u.Password = "pw-" + u.Name;
  return *generate::Render(spec);
}

// Runs one check with a new validator that refuses bogus_param. The validator is copied out after
// the run whether or not the check failed, and the null logger makes Exec fall back to the silent
// one.
core::Error Verify(const std::string& text, FakeValidator* seen = nullptr) {
  auto v = std::make_shared<FakeValidator>();
  v->refuse = "bogus_param";
  Case c{.validator = v, .spec = text, .log = nullptr, .provider = std::make_shared<NoTemplate>()};
  auto err = c.Exec(core::Context::Background());
  if (seen) *seen = *v;
  return err;
}

// Changes the first occurrence only. If `from` is not found, the expectation prints it and
// std::string::replace then throws out_of_range, so a row whose fragment has left the generated
// text cannot pass as an unchanged file.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(VerifyTest, GoodSpecPassesAndItsOwnParametersAreValidated) {
  FakeValidator seen;
  EXPECT_FALSE(Verify(GoodSpec(), &seen));
  // Checked with ASSERT because the next expectation reads element 0.
  ASSERT_EQ(seen.seen.size(), 1u);
  const std::map<std::string, std::string> want = {{"enable_csn_wal", "true"}, {"max_connections", "600"}};
  EXPECT_EQ(seen.seen[0], want);
  // Only the first value is read.
  EXPECT_FALSE(Verify(GoodSpec() + "{\"not\": \"looked at\"} trailing"));
  // One synchronous standby equals the generated Repfactor of 1 and is accepted; the limit is
  // passed only when the standby count is greater, as in the "no repfactor" row below.
  EXPECT_FALSE(Verify(Replace(GoodSpec(), "\"minSynchronousStandbys\": 0", "\"minSynchronousStandbys\": 1")));
}

TEST(VerifyTest, BadFilesAreRefused) {
  const std::string good = GoodSpec();
  struct Row {
    std::string name, text, err;
  };
  // Each row but the first two and the placeholder one is the good text with a small edit, so the
  // edit alone explains the refusal. Extra keys are inserted in front of an existing key, which
  // keeps the JSON well formed. With Repfactor null the factor counts as 0, and a standby minimum
  // of 1 is then greater than it.
  const std::vector<Row> rows = {
      {"empty input", "", "failed to decode spec: "},
      {"malformed", "{\"ConfigVersion\": ", "failed to decode spec: "},
      {"unknown key", Replace(good, "\"ConfigVersion\"", "\"NoSuchKey\": 1, \"ConfigVersion\""),
       "failed to decode spec: "},
      {"unknown nested key", Replace(good, "\"usePgrewind\"", "\"noSuchShardKey\": 1, \"usePgrewind\""),
       "failed to decode spec: "},
      {"wrong type", Replace(good, "\"Repfactor\": 1", "\"Repfactor\": \"one\""), "failed to decode spec: "},
      {"negative repfactor", Replace(good, "\"Repfactor\": 1", "\"Repfactor\": -1"), "invalid repfactor: -1"},
      {"placeholder password", generate::Render(generate::DefaultSpec(core::Context::Background(), NoTemplate(), false))
                                   .value(),
       "placeholder password"},
      {"no repfactor counts as 0",
       Replace(Replace(good, "\"Repfactor\": 1,", "\"Repfactor\": null,"), "\"minSynchronousStandbys\": 0",
               "\"minSynchronousStandbys\": 1"),
       "minSynchronousStandbys greater repfactor"},
      {"refused parameter", Replace(good, "\"max_connections\"", "\"bogus_param\": \"1\", \"max_connections\""),
       "failed to validate PgParameters: unknown parameter bogus_param"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto err = Verify(row.text);
    ASSERT_TRUE(err);
    // Matched as a part of the text, because the decoding rows give only the prefix and leave the
    // codec's own wording open.
    EXPECT_NE(err.Text().find(row.err), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace vvz::cases::config::verify
