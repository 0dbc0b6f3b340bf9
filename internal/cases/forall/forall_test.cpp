#include "internal/cases/forall/forall.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/entities/entitytest/recording_logger.h"

namespace vvz::cases::forall {
namespace {

// Records the calls and answers the queries from a script.
class ScriptedBroadcaster final : public Broadcaster {
 public:
  std::vector<std::string> calls;
  std::vector<Results> answers;
  core::Error query_error, commit_error;

  void Begin(const core::Context&) override { calls.push_back("begin"); }
  core::Result<Results> Query(const core::Context&, std::string_view sql) override {
    calls.push_back("query " + std::string(sql));
    if (query_error) return core::Fail(query_error);
    auto r = answers.empty() ? Results{} : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return r;
  }
  core::Error Status(const core::Context&) override { return {}; }
  core::Error Commit(const core::Context&, bool twophase) override {
    calls.push_back(twophase ? "commit 2pc" : "commit");
    return commit_error;
  }
  void Close() override { calls.push_back("close"); }
};

class ScriptedBuilder final : public Builder {
 public:
  std::shared_ptr<ScriptedBroadcaster> bc = std::make_shared<ScriptedBroadcaster>();
  core::Error build_error;
  core::Result<BroadcasterPtr> Build(const core::Context&) override {
    if (build_error) return core::Fail(build_error);
    return bc;
  }
};

TEST(FormatRow, ValuesInBrackets) {
  EXPECT_EQ(FormatRow({}), "[]");
  EXPECT_EQ(FormatRow({"1", "2"}), "[1 2]");
  EXPECT_EQ(FormatRow({"a b", std::nullopt, ""}), "[a b <nil> ]");
}

TEST(ForallCase, StatementsRowsAndCommit) {
  auto builder = std::make_shared<ScriptedBuilder>();
  builder->bc->answers = {
      {{10, {{"1", "2"}}}, {2, {{"1", "2"}}}},
      {{2, {{"repgroup 2: query error: ERROR: boom"}}}, {10, {}}},
  };
  std::ostringstream out;
  auto c = NewCase(builder);
  ASSERT_TRUE(c);
  (*c)->WithOutput(out);
  ASSERT_FALSE((*c)->Exec(core::Context::Background(), {"select 1, 2", "", "delete from t"}, true));
  EXPECT_EQ(builder->bc->calls, (std::vector<std::string>{"begin", "query select 1, 2", "query delete from t",
                                                          "commit 2pc", "close"}));
  EXPECT_EQ(out.str(),
            "SQL: select 1, 2\n"
            "Node 2 says:\n[1 2]\n"
            "Node 10 says:\n[1 2]\n"
            "SQL: delete from t\n"
            "Node 2 says:\n[repgroup 2: query error: ERROR: boom]\n"
            "No data returned from node 10\n");
}

TEST(ForallCase, Failures) {
  const auto cause = core::New("cause");
  struct TestCase {
    std::string name;
    core::Error build, query, commit;
    std::string want;
    std::vector<std::string> calls;
    std::string logged;
  };
  const std::vector<TestCase> cases = {
      {"build", cause, {}, {}, "failed to create broadcaster: cause", {}, ""},
      {"query", {}, cause, {}, "broadcaster query failed: cause", {"begin", "query select 1", "close"},
       "broadcaster query failed"},
      {"commit", {}, {}, cause, "broadcaster commit failed: cause", {"begin", "query select 1", "commit", "close"},
       "broadcaster commit failed"},
  };
  for (const auto& tc : cases) {
    auto builder = std::make_shared<ScriptedBuilder>();
    builder->build_error = tc.build;
    builder->bc->query_error = tc.query;
    builder->bc->commit_error = tc.commit;
    auto log = entities::entitytest::NewRecordingLogger();
    std::ostringstream out;
    auto c = NewCase(builder);
    ASSERT_TRUE(c);
    (*c)->WithOutput(out).WithLogger(log);
    auto err = (*c)->Exec(core::Context::Background(), {"select 1"}, false);
    ASSERT_TRUE(err) << tc.name;
    EXPECT_EQ(err.Text(), tc.want) << tc.name;
    EXPECT_TRUE(core::Is(err, cause)) << tc.name;
    EXPECT_EQ(builder->bc->calls, tc.calls) << tc.name;
    auto errors = log->Messages(logger::Level::Error);
    if (tc.logged.empty()) {
      EXPECT_TRUE(errors.empty()) << tc.name;
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{tc.logged}) << tc.name;
    }
  }
  auto none = NewCase(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "broadcaster builder is not set");
}

}  // namespace
}  // namespace vvz::cases::forall
