// The verification frame over checks of its own: order, filter, failures.

#include <gtest/gtest.h>

#include "internal/cases/schema/verify/registry/checks/checkresult/checkresult.h"
#include "internal/cases/schema/verify/registry/checks/index/index.h"
#include "internal/cases/schema/verify/registry/registry.h"
#include "internal/cases/schema/verify/verify.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/json/json.h"

namespace vvz::cases::schema::verify {
namespace {

// A check that records its runs and fails with a given error.
class FakeCheck final : public Check {
 public:
  // runs is borrowed, not owned: it points into the FakeRegistry that built the check, so that
  // registry must outlive every Exec.
  FakeCheck(std::string type, core::Error err, std::vector<std::string>* runs)
      : type_(std::move(type)), err_(std::move(err)), runs_(runs) {}
  // The type is recorded before the error is returned, so a failing check shows up in the list of
  // runs as well.
  core::Error Exec(const core::Context&) override {
    runs_->push_back(type_);
    return err_;
  }
  // The name differs from the type, so the expected results, keyed by name, would not match if the
  // type were used as the key.
  std::string Name() const override { return "check " + type_; }
  std::string Type() const override { return type_; }

 private:
  std::string type_;
  core::Error err_;
  std::vector<std::string>* runs_;
};

class FakeRegistry final : public Registry {
 public:
  std::map<std::string, core::Error> fails;  // type -> its error (empty: passes)
  // Filled when a check runs, not when GetCheck builds it, so an empty list means that no check
  // was executed.
  std::vector<std::string> runs;
  core::Result<CheckPtr> GetCheck(std::string_view type) override {
    // Looked up with find because operator[] would add the missing type with an empty error and
    // turn an unknown type into a check that passes.
    auto it = fails.find(std::string(type));
    if (it == fails.end()) return core::Fail(core::Errorf("unknown verifier {}", core::Quote(type)));
    return std::make_shared<FakeCheck>(it->first, it->second, &runs);
  }
  std::vector<std::string> ListChecksTypes() override {
    std::vector<std::string> out;
    // A map iterates in ascending key order, so walking it backwards gives tables, roles, indexes,
    // extensions. The sorted runs expected by the test therefore cannot come from the registry.
    for (auto it = fails.rbegin(); it != fails.rend(); ++it) out.push_back(it->first);  // not sorted
    return out;
  }
};

TEST(VerifyCase, OrderFilterAndFailures) {
  const auto connErr = core::New("unable to connect to database: refused");
  struct TestCase {
    std::string name;
    std::vector<std::string> filter;
    std::vector<std::string> runs;
    Results results;
    std::string error;  // of the Case
  };
  // With an empty filter all four registered types run. The failing indexes check stays in the
  // results as false, and roles and tables still run after it.
  const std::vector<TestCase> cases = {
      {"every type, sorted", {}, {"extensions", "indexes", "roles", "tables"},
       {{"check extensions", true}, {"check indexes", false}, {"check roles", true}, {"check tables", true}}, ""},
      {"repeated filter counts once", {"tables", "tables", "roles"}, {"roles", "tables"},
       {{"check roles", true}, {"check tables", true}}, ""},
      {"filter sorted", {"tables", "indexes"}, {"indexes", "tables"},
       {{"check indexes", false}, {"check tables", true}}, ""},
      {"unknown type runs nothing", {"tables", "nosuch", "roles"}, {}, {}, "unknown verifier \"nosuch\""},
  };
  for (const auto& tc : cases) {
    auto reg = std::make_shared<FakeRegistry>();
    // Only indexes fails; the empty braces are errors that hold nothing, which a check returns to
    // say that it passed.
    reg->fails = {{"extensions", {}}, {"indexes", connErr}, {"roles", {}}, {"tables", {}}};
    auto log = entities::entitytest::NewRecordingLogger();
    auto c = New(reg);
    c->WithFilter(tc.filter).WithLogger(log);
    auto res = c->Exec(core::Context::Background());
    // Compared before the branch on the error, so the row with the unknown type also proves that
    // nothing ran.
    EXPECT_EQ(reg->runs, tc.runs) << tc.name;
    if (!tc.error.empty()) {
      ASSERT_FALSE(res.has_value()) << tc.name;
      EXPECT_EQ(res.error().Text(), tc.error) << tc.name;
      continue;
    }
    ASSERT_TRUE(res.has_value()) << tc.name << ": " << res.error().Text();
    EXPECT_EQ(*res, tc.results) << tc.name;
    // A failed check is logged with its type and error.
    for (const auto& e : log->Entries()) {
      if (e.message != "check failed") continue;
      EXPECT_EQ(e.Field("type"), "indexes") << tc.name;
      EXPECT_EQ(e.Field("error"), connErr.Text()) << tc.name;
    }
  }
}

// A registry made with a null store can still list its types; the refusal comes from GetCheck when
// the check is to be built.
TEST(VerifyRegistry, BuildsRegisteredChecksAndRefusesNoStore) {
  auto reg = registry::New(nullptr);
  (void)checks::index::Registered();
  auto types = reg->ListChecksTypes();
  // The list is searched, not compared as a whole, so other registered types do not disturb the
  // test.
  EXPECT_NE(std::find(types.begin(), types.end(), "indexes"), types.end());
  auto check = reg->GetCheck("indexes");
  ASSERT_FALSE(check.has_value());
  EXPECT_TRUE(core::Is(check.error(), ErrInvalidClusterStore));
  auto unknown = reg->GetCheck("bogus\n");
  ASSERT_FALSE(unknown.has_value());
  // The line break in the requested type must come out escaped inside the quotes, which keeps the
  // message on one line.
  EXPECT_EQ(unknown.error().Text(), "unknown verifier \"bogus\\n\"");
}

TEST(VerifyCheckResult, ConvertAndEncode) {
  using checks::checkresult::CheckResult;
  entities::cluster::RepGroups groups;
  // Only the ids 1 and 2 get a name, so the 5 in the parsed rgid list belongs to no group.
  groups[1].MarloName = "shard-1";
  groups[2].MarloName = "shard-2";
  auto parsed = checks::checkresult::Parse(
      R"([{"name":"app","type":"schema","extra":1,"errors":[{"message":"owner differs","rgid":[1,5,2]}]},)"
      R"({"name":"ok","type":"schema","errors":[]}])");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  ASSERT_EQ(parsed->size(), 2u);
  auto converted = checks::checkresult::ConvertRgidToShardName(*parsed, groups);
  // From rgid [1,5,2] the ids 1 and 2 become shard-1 and shard-2, and 5 is dropped. The key extra
  // of the input was accepted by Parse and does not come back.
  EXPECT_EQ(json::Encode(converted[0]),
            R"({"name":"app","type":"schema","errors":[{"message":"owner differs","shard_names":["shard-1","shard-2"]}]})");
  // A check without errors is encoded with null, not with an empty list.
  EXPECT_EQ(json::Encode(converted[1]), R"({"name":"ok","type":"schema","errors":null})");
  EXPECT_EQ((*parsed)[0].Errors[0].RgID, (std::vector<int>{1, 5, 2}));  // the input is left alone
  auto kept = checks::checkresult::WithErrors(*parsed);
  // Of app and ok only app has errors, so one entry is left.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Name, "app");
  EXPECT_FALSE(checks::checkresult::Parse("{not json").has_value());
}

// Lists that differ only in the order of their columns must end up as the same text: "b,a" and
// "a,b" both give "a,b".
TEST(VerifyIndex, NormalisedColumnLists) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"b,a", "a,b"}, {"a,b", "a,b"}, {"id", "id"}, {"c,a,b", "a,b,c"}}) {
    EXPECT_EQ(checks::index::NormaliseColumns(in), out) << in;
  }
}

}  // namespace
}  // namespace vvz::cases::schema::verify
