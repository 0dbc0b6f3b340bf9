/*
 * Checks the logger from the outside, by the lines it writes and the counter it keeps. The back
 * end is shared by the whole process, so a level, format or count set in one test would reach the
 * next; the Capture fixture therefore installs a fresh back end before a test and puts the default
 * one back afterwards. With its fixed clock and numbered mids, whole lines can be compared as
 * literals. The concurrency test and the exit tests use the default back end and look at real
 * standard error instead.
 */
#include "internal/logger/structured/structured.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/logger/structured/stack.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::logger::structured {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Captures the back end's lines with a fixed clock and numbered mids.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override { Install(false); }
  // The installed output captures this fixture, so it must be replaced before the fixture is
  // destroyed.
  void TearDown() override { ResetBackend(DefaultBackendOptions()); }

  void Install(bool colored) {
    BackendOptions o;
    o.output = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    // 1700000000 is 2023-11-14T22:13:20 UTC. The extra 123456789 ns show as ".123" in text lines
    // and are dropped from JSON times.
    o.now = [] { return core::Time::Unix(1700000000, 123456789).In(0); };
    // The number tells how many mids were drawn so far, which lets a test see whether entries
    // share one.
    o.new_mid = [this] { return fmt::format("mid-{}", ++mids_); };
    o.colored = colored;
    ResetBackend(std::move(o));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  static std::string Caller(int line) { return fmt::format("structured/structured_test.cpp:{}", line); }

  std::mutex mu_;
  std::vector<std::string> lines_;
  int mids_ = 0;
};

TEST_F(Capture, GoldenTextAndJSONLines) {
  auto log = NewLogger();
  // The call below spans two lines, and the position logged is expected to be its first.
  int l1 = __LINE__ + 1;
  log->Infow("moved <a&b>", "count", 3, "shard", "shard-1", "wait", core::Duration(std::chrono::seconds(90)),
             "ok", true, "err", core::New("boom"), "none", core::Error(), "ratio", 0.5);
  // An empty error means success, hence ASSERT_FALSE. The first entry stays a text line; the two
  // after it are JSON.
  ASSERT_FALSE(log->SetFormat("json"));
  log->With("host", "h1")->Warnf("{} of {}", 1, 2); int l2 = __LINE__;
  int l3 = __LINE__ + 1;
  // The offset is 3 h 30 min, so 22:13:20 UTC becomes 01:43:20 on the following day. The 5 ns
  // leave no trace in the output.
  log->Errorw("t", "at", core::Time::Unix(1700000000, 5).In(3 * 3600 + 30 * 60),
              "wait", core::Duration(std::chrono::milliseconds(1500)));

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Text keeps the characters <, & and > as they are and writes 90 seconds as "1m30s", while the
  // JSON line further down writes 1500 ms as the number 1.5. In both formats mid and caller come
  // after the call's own fields.
  EXPECT_EQ(lines[0],
            "2023-11-14T22:13:20.123Z\tINFO\tmoved <a&b>\t{\"count\": 3, \"shard\": \"shard-1\", \"wait\": \"1m30s\", "
            "\"ok\": true, \"err\": \"boom\", \"none\": null, \"ratio\": 0.5, \"mid\": \"mid-1\", \"caller\": \"" +
                Caller(l1) + "\"}\n");
  EXPECT_EQ(lines[1], "{\"level\":\"WARN\",\"time\":\"2023-11-14T22:13:20Z\",\"message\":\"1 of 2\",\"host\":\"h1\","
                      "\"mid\":\"mid-2\",\"caller\":\"" + Caller(l2) + "\"}\n");
  EXPECT_EQ(lines[2], "{\"level\":\"ERROR\",\"time\":\"2023-11-14T22:13:20Z\",\"message\":\"t\","
                      "\"at\":\"2023-11-15T01:43:20+03:30\",\"wait\":1.5,\"mid\":\"mid-3\",\"caller\":\"" +
                          Caller(l3) + "\"}\n");
  EXPECT_EQ(log->LogCount(), 3u);
}

TEST_F(Capture, TextTimeOffsetAndColour) {
  BackendOptions o;
  o.output = [this](std::string_view line) { lines_.emplace_back(line); };
  // 7000000 ns must be padded to ".007", and five hours west of UTC turns 22:13 into 17:13 with
  // the suffix "-0500".
  o.now = [] { return core::Time::Unix(1700000000, 7000000).In(-(5 * 3600)); };
  o.new_mid = [] { return "m"; };
  // The options are passed as a copy, so the same object can be changed and installed again below.
  ResetBackend(o);
  auto log = NewLogger();
  log->Debugw("plain"); int l1 = __LINE__;
  ASSERT_FALSE(log->SetFormat("text"));  // a pipe stays without colours
  log->Errorw("still plain");
  o.colored = true;
  ResetBackend(o);
  // Going to JSON and back shows that the text format still remembers the colour choice made when
  // the back end was built.
  ASSERT_FALSE(log->SetFormat("json"));
  ASSERT_FALSE(log->SetFormat("text"));
  log->Errorw("red");
  log->Debugw("magenta");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "2023-11-14T17:13:20.007-0500\tDEBUG\tplain\t{\"mid\": \"m\", \"caller\": \"" + Caller(l1) +
                          "\"}\n");
  EXPECT_THAT(lines[1], HasSubstr("\tERROR\tstill plain\t"));
  // The colour codes enclose just the level name: 31 is red, 35 is magenta, and 0 resets before
  // the next tab.
  EXPECT_THAT(lines[2], HasSubstr("\t\x1b[31mERROR\x1b[0m\tred\t"));
  EXPECT_THAT(lines[3], HasSubstr("\t\x1b[35mDEBUG\x1b[0m\tmagenta\t"));
  struct Case {
    bool terminal;
    const char* no_color;
    bool want;
  };
  // An empty NO_COLOR counts as unset, and without a terminal the variable makes no difference.
  for (const auto& c : std::vector<Case>{
           {true, nullptr, true}, {true, "", true}, {true, "1", false}, {false, nullptr, false}, {false, "", false}}) {
    EXPECT_EQ(ColourWanted(c.terminal, c.no_color), c.want) << c.terminal << " " << (c.no_color ? c.no_color : "unset");
  }
}

TEST_F(Capture, ValuesFormOneEntryPerValueSharingMid) {
  auto log = NewLogger();
  // Two values make two entries from one call, so both carry mid-1 and the same caller.
  log->Info("a", 1); int l = __LINE__;
  // A vector is one value and gives one entry, printed as "[x y]". The counter counts entries
  // rather than calls, hence 3 at the end.
  log->Info(std::vector<std::string>{"x", "y"});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  std::string fields = "\t{\"mid\": \"mid-1\", \"caller\": \"" + Caller(l) + "\"}\n";
  EXPECT_EQ(lines[0], "2023-11-14T22:13:20.123Z\tINFO\ta" + fields);
  EXPECT_EQ(lines[1], "2023-11-14T22:13:20.123Z\tINFO\t1" + fields);
  EXPECT_THAT(lines[2], HasSubstr("\tINFO\t[x y]\t{\"mid\": \"mid-2\""));
  EXPECT_EQ(log->LogCount(), 3u);
}

TEST_F(Capture, PairsAndTags) {
  auto base = NewLogger();
  // The entry itself is still written and uses up mid-1, which is why the tagged call below gets
  // mid-2.
  base->Infow("m", "k");  // a lone key is dropped
  // With returns another instance; the last check proves that base did not take on the tag.
  auto tagged = base->With("k", 1, "mid", "tag");
  tagged->Infow("m", "k", 2, "k", 3);
  base->Infow("m");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], Not(HasSubstr("\"k\"")));
  // The tag k=1 is overwritten by 2 and then by 3 in its first position, so k still stands before
  // mid.
  EXPECT_THAT(lines[1], HasSubstr("{\"k\": 3, \"mid\": \"tag\", \"mid\": \"mid-2\", \"caller\""))
      << "later pairs win; a tag named mid is written beside the generated one";
  EXPECT_THAT(lines[2], Not(HasSubstr("\"k\"")));
}

TEST_F(Capture, LevelFilteringAndCount) {
  auto log = NewLogger();
  EXPECT_EQ(log->GetLevel(), "debug");
  log->SetLevel("warn");
  log->Info("hidden");
  log->Debugf("hidden {}", 1);
  // Entries below the level are not counted either.
  EXPECT_EQ(log->LogCount(), 0u);
  log->Warn("w");
  log->Errorw("e");
  EXPECT_EQ(log->LogCount(), 2u);
  // An unknown level name is ignored, and the level stays at warn.
  log->SetLevel("verbose");
  EXPECT_EQ(log->GetLevel(), "warn");
  log->Info("still hidden");
  log->SetLevel("error");
  log->Warn("hidden");
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_EQ(log->LogCount(), 2u);
  // An unknown format name gives no error and switches to JSON, as the next entry shows.
  EXPECT_FALSE(log->SetFormat("xml"));
  log->Error("as json");
  // The first 18 characters run up to the opening quote of the second key.
  EXPECT_EQ(Lines().back().substr(0, 18), "{\"level\":\"ERROR\",\"");
}

TEST_F(Capture, StackTraceOneEntryPerLine) {
  auto log = NewLogger();
  // The captured stack is split into lines, and each becomes an entry with its own mid but the
  // caller of this one call.
  log->StackTrace("warn"); int l = __LINE__;
  auto lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_THAT(lines[i], HasSubstr("\tWARN\t"));
    EXPECT_THAT(lines[i], HasSubstr(fmt::format("\"mid\": \"mid-{}\", \"caller\": \"{}\"", i + 1, Caller(l))));
  }
  EXPECT_THAT(lines.back(), HasSubstr("\tWARN\t\t{")) << "the empty piece after the last line feed";
  EXPECT_EQ(log->LogCount(), lines.size());
}

TEST(StackLines, SplitsAndTrims) {
  // Blanks, tabs and carriage returns are cut from the end of a line but not from its start, so
  // "\tc" keeps its indent. The final line feed yields one more, empty piece.
  EXPECT_EQ(StackLines("a \t\r\nb\r\n\tc\n"), (std::vector<std::string>{"a", "b", "\tc", ""}));
  EXPECT_EQ(CaptureStack(100).size() <= 100, true);
}

TEST(Caller, LastDirectoryFileAndLine) {
  auto loc = std::source_location::current();
  EXPECT_EQ(CallerOf(loc), fmt::format("structured/structured_test.cpp:{}", loc.line()));
}

// Real standard error, many tasks: every line is whole and well formed.
TEST(StructuredStderr, ConcurrentLinesNeverInterleave) {
  // mkstemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/vvz-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Keeps a second handle to the real standard error, needed to undo the redirection below.
  int saved = dup(STDERR_FILENO);
  ResetBackend(DefaultBackendOptions());
  auto log = NewLogger();
  ASSERT_FALSE(log->SetFormat("json"));
  // Just the descriptor is switched. The back end was built earlier, yet its lines are expected in
  // the file.
  dup2(fd, STDERR_FILENO);
  constexpr int kThreads = 8, kLines = 200;
  {
    // The jthreads join when this block closes, so the writers are done before standard error is
    // restored.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      // t is copied because the loop goes on changing it while the thread runs; log outlives the
      // threads and can be captured by reference.
      threads.emplace_back([&, t] {
        auto tagged = log->With("task", t);
        for (int i = 0; i < kLines; i++) tagged->Infow(std::string(200, 'x'), "i", i);
      });
    }
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  EXPECT_EQ(log->LogCount(), static_cast<uint64_t>(kThreads * kLines));
  std::ifstream in(path);
  std::string line;
  std::set<std::string> mids;
  int count = 0;
  while (std::getline(in, line)) {
    // With exceptions off, a torn or mixed line comes back as a discarded value and fails the
    // check with its text shown.
    auto doc = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << line;
    auto mid = util::uuid::ParseBytes(doc["mid"].get<std::string>());
    ASSERT_TRUE(mid.has_value());
    EXPECT_EQ(mid->Version(), 7);
    mids.insert(doc["mid"].get<std::string>());
    count++;
  }
  unlink(path);
  EXPECT_EQ(count, kThreads * kLines);
  // A mid handed out twice would make the set smaller than the 8 * 200 = 1600 lines.
  EXPECT_EQ(mids.size(), static_cast<size_t>(count)) << "a fresh mid per call";
  ResetBackend(DefaultBackendOptions());
}

TEST(StructuredDeathTest, FatalWritesFirstValueAndExits) {
  // The statement runs in a child process, so its exit does not end the test program. One
  // EXPECT_EXIT takes one matcher, so the absence of the second value and the presence of the
  // first need a run each.
  EXPECT_EXIT(
      {
        ResetBackend(DefaultBackendOptions());
        NewLogger()->Fatal("first-value", "second-value");
      },
      ::testing::ExitedWithCode(1), Not(HasSubstr("second-value")));
  EXPECT_EXIT(
      {
        ResetBackend(DefaultBackendOptions());
        NewLogger()->Fatal("first-value", "second-value");
      },
      ::testing::ExitedWithCode(1), HasSubstr("\tFATAL\tfirst-value\t"));
  EXPECT_EXIT(
      {
        ResetBackend(DefaultBackendOptions());
        auto log = NewLogger();
        log->SetLevel("error");
        log->Fatalw("bye", "code", 7);
      },
      ::testing::ExitedWithCode(1), HasSubstr("\"code\": 7"));
  EXPECT_EXIT(NewLogger()->Fatal(), ::testing::ExitedWithCode(1), "") << "no values still ends the process";
  // What the program wrote to its standard output before is not lost.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        std::cout << "report-line-1\n" << "report-line-2";
        std::printf("%s", " printf-text");
        NewLogger()->Fatal("bye");
      },
      ::testing::ExitedWithCode(1), HasSubstr("report-line-2 printf-text"));
}

// No secret reaches a log line, whether it is in the message, a text
// field or an error field, in either format.
TEST_F(Capture, SecretsAreMaskedInEveryLine) {
  auto log = NewLogger();
  // Each secret sits in a different surrounding: a quoted SQL literal, a quoted key=value pair,
  // URL credentials, an environment assignment and a raw JSON document. Two hold a space, so
  // masking that stopped at the first blank would leave their tails in the line.
  const std::string secrets[] = {"sec-1", "sec 2", "sec-3", "sec-4", "sec 5"};
  for (const char* format : {"text", "json"}) {
    ASSERT_FALSE(log->SetFormat(format));
    log->Errorw("query failed: ALTER ROLE a PASSWORD 'sec-1'", "query", "host=h password='sec 2'", "error",
                core::New("connect postgresql://u:sec-3@h/db: failed"), "env", "PGPASSWORD=sec-4",
                "doc", Raw{R"({"password":"sec 5"})"});
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    for (const auto& s : secrets) EXPECT_THAT(line, Not(HasSubstr(s))) << line;
    // Also proves that the message survived with a mask in it, and that the entry was not simply
    // dropped.
    EXPECT_THAT(line, HasSubstr("PASSWORD '******'"));
  }
}

}  // namespace
}  // namespace vvz::logger::structured
