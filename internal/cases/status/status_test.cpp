/*
 * Runs the status use case with a fake collector and the real printer, and checks the text, the
 * log and the returned error for the different formats. The Exec helper wires a case together and
 * gathers all three results in a Run, so a test only supplies the data, the format and the sort
 * key.
 */
#include "internal/cases/status/status.h"

#include <gtest/gtest.h>

#include "internal/entities/entitytest/recording_logger.h"

namespace vvz::cases::status {
namespace {

namespace st = vvz::status;

class FakeCollector final : public Collector {
 public:
  core::Result<st::CollectedData> result;
  core::Result<st::CollectedData> Collect(const core::Context&) override { return result; }
};

// The broken section stands between two healthy ones, so a change of order in the output shows.
// Its rows are in reverse order both by group and by status, so either sort key has to swap them.
st::CollectedData Report() {
  st::CollectedData d;
  d.Info.push_back(st::Item{"STORE STATUS", true, {}});
  d.Info.push_back(st::Item{"KEEPER STATUS",
                            false,
                            {{"OK", "Keeper keeper_1 is OK", "shard-2", "h2:5432"},
                             {"Error", "Keeper keeper_1 has errors:\nx", "shard-1", "h1:5432"}}});
  d.Info.push_back(st::Item{"VELHA STATUS", true, {}});
  return d;
}

struct Run {
  core::Error err;
  std::string out;
  std::shared_ptr<entities::entitytest::RecordingLogger> log;
};

Run Exec(core::Result<st::CollectedData> data, const std::string& format, const std::string& sort = "rg") {
  auto fake = std::make_shared<FakeCollector>();
  fake->result = std::move(data);
  auto p = printer::NewPrinter(format);
  EXPECT_TRUE(p);
  // The width callback gives a fixed value, which keeps the result independent of the terminal
  // that the tests run in.
  p->WithSort(sort).WithTerminalWidth([] { return -1; });
  Run r;
  r.log = std::make_shared<entities::entitytest::RecordingLogger>();
  // The output lambda holds a reference to r, which is valid because the case runs and ends before
  // r is returned.
  Case c{fake, PrinterOf(std::move(*p)), r.log, [&r](std::string_view text) {
           r.out += text;
           return core::Error{};
         }};
  r.err = c.Exec(core::Context::Background());
  return r;
}

TEST(StatusCaseTest, HealthySectionsAsOneLineInTableFormats) {
  auto r = Exec(Report(), "textTable");
  ASSERT_FALSE(r.err) << r.err.Text();
  // VELHA STATUS is last in the report but is printed before KEEPER STATUS: in table formats the
  // OK lines come ahead of the tables.
  EXPECT_TRUE(r.out.starts_with("STORE STATUS OK\nVELHA STATUS OK\nKEEPER STATUS\n")) << r.out;
  // Rows sorted by group name.
  EXPECT_LT(r.out.find("shard-1"), r.out.find("shard-2")) << r.out;
  EXPECT_TRUE(r.log->Messages(logger::Level::Error).empty());

  // Everything healthy: only the OK lines.
  st::CollectedData healthy;
  healthy.Info = {st::Item{"STORE STATUS", true, {}}, st::Item{"METADATA STATUS", true, {}}};
  r = Exec(healthy, "table");
  ASSERT_FALSE(r.err) << r.err.Text();
  // An exact match, so printing an empty list of items must add no text of its own, not even a
  // blank line.
  EXPECT_EQ(r.out, "STORE STATUS OK\nMETADATA STATUS OK\n");
}

TEST(StatusCaseTest, JsonGivesEverySectionInOrder) {
  auto r = Exec(Report(), "json", "status");
  ASSERT_FALSE(r.err) << r.err.Text();
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j.size(), 3u);
  // A healthy section becomes a single message of the type that has a Status field only, so no
  // empty Message, RepGroup or Node appears.
  EXPECT_EQ(j[0], nlohmann::json::parse(R"({"Title":"STORE STATUS","Messages":[{"Status":"OK"}]})"));
  EXPECT_EQ(j[1]["Title"], "KEEPER STATUS");
  // Sorted by status: "Error" before "OK".
  EXPECT_EQ(j[1]["Messages"][0],
            nlohmann::json::parse(R"({"Status":"Error","Message":"Keeper keeper_1 has errors:\nx","RepGroup":"shard-1","Node":"h1:5432"})"));
  EXPECT_EQ(j[2]["Title"], "VELHA STATUS");
  EXPECT_NE(r.out.back(), '\n');
}

// A section whose check did not complete carries its "Unknown" row in
// every format; no format shows it healthy.
TEST(StatusCaseTest, UnfinishedSectionIsNeverOKInAnyFormat) {
  st::CollectedData d;
  d.Info = {st::Item{"STORE STATUS", true, {}},
            st::Item{"RESTART REQUIRED PARAMS STATUS",
                     false,
                     {{"Unknown", "check did not complete: context deadline exceeded", "", ""}}}};
  // The error is set along with the unfinished section, so each format also goes through the
  // warning path and must still return success.
  d.Err = core::New("context deadline exceeded");
  for (const char* format : {"table", "textTable", "json", "text"}) {
    auto r = Exec(d, format);
    ASSERT_FALSE(r.err) << format << ": " << r.err.Text();
    EXPECT_EQ(r.out.find("RESTART REQUIRED PARAMS STATUS OK"), std::string::npos) << format << "\n" << r.out;
    EXPECT_NE(r.out.find("Unknown"), std::string::npos) << format << "\n" << r.out;
    EXPECT_NE(r.out.find("check did not complete: context deadline exceeded"), std::string::npos)
        << format << "\n" << r.out;
    if (std::string_view(format) == "json") {
      auto j = nlohmann::json::parse(r.out);
      // The row's empty group and node are left out of the JSON object instead of appearing as
      // empty strings.
      EXPECT_EQ(j[1], nlohmann::json::parse(R"({"Title":"RESTART REQUIRED PARAMS STATUS","Messages":[)"
                                            R"({"Status":"Unknown","Message":"check did not complete: context )"
                                            R"(deadline exceeded"}]})"));
    }
  }
}

TEST(StatusCaseTest, FirstErrorIsAWarningAndCollectFailureAnError) {
  auto data = Report();
  data.Err = core::New("failed to get keepers info: boom");
  auto r = Exec(data, "text");
  ASSERT_FALSE(r.err) << r.err.Text();
  // The warning arrives as two messages at the Error level, although Exec itself returns no error.
  EXPECT_EQ(r.log->Messages(logger::Level::Error),
            (std::vector<std::string>{"WARNING!",
                                      "Status info may be incomplete. First error to occur was: failed to get keepers "
                                      "info: boom"}));
  // Outside the table formats a healthy section is printed as an item, so its status shows as a
  // field instead of an OK line.
  EXPECT_NE(r.out.find("STATUS: OK"), std::string::npos) << r.out;

  r = Exec(core::Fail(vvz::status::ErrNoDataCollected), "table");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "failed to collect data: no data collected");
  // The added prefix must not hide the cause: the wrapped error still matches the sentinel. The
  // empty output below shows that nothing was written before the failure.
  EXPECT_TRUE(core::Is(r.err, vvz::status::ErrNoDataCollected));
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace vvz::cases::status
