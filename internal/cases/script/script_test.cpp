/*
 * Tests the script case without a database. Comment removal and splitting are checked together
 * over a table of texts. The Case then runs on a fake broadcaster that records each statement and
 * hands out prepared answers, so the tests can compare the statements sent, the text printed and
 * the error returned. The fake fails the test if a transaction is begun or committed.
 */
#include "internal/cases/script/script.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/entities/entitytest/recording_logger.h"

namespace vvz::cases::script {
namespace {

using Strings = std::vector<std::string>;

// The two functions are chained just as execFile chains them, so each expected list is what a file
// with that text would hand to execQueries.
TEST(SplitFileText, CommentsAndStatements) {
  struct TestCase {
    std::string name;
    std::string text;
    Strings want;
  };
  const std::vector<TestCase> cases = {
      {"semicolon inside a literal stays", "insert into t values ('a;b');\nselect 1;", {"insert into t values ('a;b')", "select 1"}},
      {"dollar-quoted body is cut at its semicolons",
       "create function f() returns int as $$ begin return 1; end $$ language plpgsql;",
       {"create function f() returns int as $$ begin return 1", "end $$ language plpgsql"}},
      {"only semicolons give empty statements", ";;;", {"", "", ""}},
      {"text after the last semicolon is a statement", "select 1; select 2", {"select 1", "select 2"}},
      {"blank tail is one empty statement", "select 1;\n  \n", {"select 1", ""}},
      {"line comments removed, line breaks kept", "select 1; -- first\nselect 2; -- second\n", {"select 1", "select 2", ""}},
      {"block comment across lines", "/* a;\n b; */select 1;", {"select 1"}},
      {"block comments do not nest", "/* a /* b */ c */ select 1;", {"c */ select 1"}},
      {"unclosed block comment stays", "select 1; /* open", {"select 1", "/* open"}},
      {"comment on the last line without a line break", "select 1; -- done", {"select 1", ""}},
      {"doubled quote inside a literal", "select 'it''s;ok';", {"select 'it''s;ok'"}},
      {"comment markers inside literals are data", "select '--x', '/*y*/';\nselect 2;", {"select '--x', '/*y*/'", "select 2"}},
      {"quote inside a comment is not a literal", "-- it's\nselect 1;\n/* don't */select 2;", {"select 1", "select 2"}},
      {"double quotes are not protected", "select \"a;b\";", {"select \"a", "b\""}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(SplitSQLQueries(RemoveComments(tc.text)), tc.want) << tc.name;
  }
}

// Answers every statement with the rows queued for it, in order.
class ScriptedBroadcaster final : public Broadcaster {
 public:
  // One entry is taken from the front by each successful Query. Once the list is empty Query gives
  // an empty result, so a test that does not look at rows need not fill it.
  std::vector<forall::Results> answers;
  // Returned as it is, whatever the answers hold, so a test of a group failure has to set both.
  core::Error status;
  // While this is set every Query fails with it, but the statement has been recorded by then.
  core::Error query_error;
  Strings queries;
  int closed = 0;

  void Begin(const core::Context&) override { ADD_FAILURE() << "script must not begin a transaction"; }
  core::Result<forall::Results> Query(const core::Context&, std::string_view sql) override {
    queries.emplace_back(sql);
    if (query_error) return core::Fail(query_error);
    if (answers.empty()) return forall::Results{};
    auto r = answers.front();
    answers.erase(answers.begin());
    return r;
  }
  core::Error Status(const core::Context&) override { return status; }
  core::Error Commit(const core::Context&, bool) override {
    ADD_FAILURE() << "script must not commit";
    return {};
  }
  void Close() override { ++closed; }
};

TEST(ScriptCase, PrintsEveryGroupInIdOrder) {
  auto bc = std::make_shared<ScriptedBroadcaster>();
  // The ids are given as 10, 2, 3 and must be printed as 2, 3, 10, the order of numbers; as text
  // 10 would come first. The groups with no rows get a line of their own, and a null value has its
  // own mark in the printed row.
  bc->answers = {
      {{10, {{"1", "x"}}}, {2, {{"1", std::nullopt}, {"2", "y"}}}, {3, {}}},
      {{2, {}}, {3, {}}, {10, {}}},
  };
  std::ostringstream out;
  auto c = NewCase(bc);
  ASSERT_TRUE(c);
  (*c)->WithOutput(out).WithQueries({"  select 1  ", "", "   ", "insert into t values (1)"});
  // An error that holds nothing converts to false, so this asserts success.
  ASSERT_FALSE((*c)->Exec(core::Context::Background()));
  // The two blank entries are neither sent nor printed, and the first statement is sent without
  // its surrounding blanks.
  EXPECT_EQ(bc->queries, (Strings{"select 1", "insert into t values (1)"}));
  EXPECT_EQ(out.str(),
            "select 1\n"
            "Shard 2:\n[1 <nil>]\n[2 y]\n"
            "No data returned from node 3\n"
            "Shard 10:\n[1 x]\n"
            "insert into t values (1)\n"
            "No data returned from node 2\nNo data returned from node 3\nNo data returned from node 10\n");
}

TEST(ScriptCase, GroupFailureIsPrintedAndFailsTheRun) {
  auto bc = std::make_shared<ScriptedBroadcaster>();
  auto failure = core::New("repgroup 2: query error: ERROR: boom");
  bc->answers = {
      {{1, {{"1"}}}, {2, {{failure.Text()}}}},
      {{1, {{"2"}}}, {2, {{failure.Text()}}}},
  };
  // A group failure shows in two places: as the text of the group's row in each answer, and here
  // as the error that Status gives after the last statement. Query itself succeeds, so the run is
  // not cut short.
  bc->status = failure;
  std::ostringstream out;
  auto c = NewCase(bc);
  ASSERT_TRUE(c);
  (*c)->WithOutput(out).WithQueries({"select 1", "select 2"});
  auto err = (*c)->Exec(core::Context::Background());
  ASSERT_TRUE(err);
  // The prefix must wrap the failure and not replace it, so that callers can still recognise the
  // original error.
  EXPECT_TRUE(core::Is(err, failure));
  EXPECT_EQ(err.Text(), "script failed: repgroup 2: query error: ERROR: boom");
  // Both statements ran and printed before the failure was reported.
  EXPECT_EQ(out.str(),
            "select 1\nShard 1:\n[1]\nShard 2:\n[repgroup 2: query error: ERROR: boom]\n"
            "select 2\nShard 1:\n[2]\nShard 2:\n[repgroup 2: query error: ERROR: boom]\n");
}

// An error from Query itself ends the run at once and is returned without the "script failed: "
// prefix. The context passed in is not cancelled; the fake supplies the error.
TEST(ScriptCase, EndedContextStopsTheRun) {
  auto bc = std::make_shared<ScriptedBroadcaster>();
  bc->query_error = core::ErrCanceled;
  auto log = entities::entitytest::NewRecordingLogger();
  std::ostringstream out;
  auto c = NewCase(bc);
  ASSERT_TRUE(c);
  (*c)->WithOutput(out).WithLogger(log).WithQueries({"select 1", "select 2"});
  auto err = (*c)->Exec(core::Context::Background());
  EXPECT_EQ(err, core::ErrCanceled);
  // The second statement must not be sent after the first one failed.
  EXPECT_EQ(bc->queries, Strings{"select 1"});
  auto entries = log->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Failed to execute statement");
  EXPECT_EQ(entries[0].Field("statement"), "select 1");
  EXPECT_EQ(entries[0].Field("error"), "context canceled");
}

TEST(ScriptCase, FileSourceAndErrors) {
  auto dir = ::testing::TempDir();
  auto path = dir + "/script_case_test.sql";
  {
    // The stream is closed at the end of this block, before the Case opens the file.
    std::ofstream f(path);
    f << "-- set up\ninsert into t values ('a;b');\n/* then */ select 1;\n";
  }
  auto bc = std::make_shared<ScriptedBroadcaster>();
  std::ostringstream out;
  auto c = NewCase(bc);
  ASSERT_TRUE(c);
  (*c)->WithOutput(out).WithFile(path).WithQueries({"ignored when a file is set"});
  ASSERT_FALSE((*c)->Exec(core::Context::Background()));
  // Comments are gone before the split, the ";" in the literal has not cut the insert, and nothing
  // from the list was sent.
  EXPECT_EQ(bc->queries, (Strings{"insert into t values ('a;b')", "select 1"}));

  // A file that cannot be read gives back the file manager's error unchanged.
  auto missing = NewCase(bc);
  (*missing)->WithFile(dir + "/no-such-file.sql");
  auto err = (*missing)->Exec(core::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + dir + "/no-such-file.sql: no such file or directory");

  // With neither a file nor a list Exec fails; it does not count as an empty run that succeeded.
  auto nothing = NewCase(bc);
  EXPECT_EQ((*nothing)->Exec(core::Context::Background()).Text(), "must set either filename or query");

  auto none = NewCase(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "broadcaster is not set");
}

}  // namespace
}  // namespace vvz::cases::script
