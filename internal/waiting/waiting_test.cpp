/*
 * Checks the wait from outside, with the real clock and mostly short intervals. The first group
 * redirects standard output to a file, which selects the path without a terminal, and compares the
 * recorded log entries and the captured text. The second group runs the demo program inside tmux
 * and reads the resulting screen, because redrawing in place can only be judged on a real
 * terminal. Counters shared with the task functions show how many passes took place.
 */
#include "internal/waiting/waiting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/terminal/terminal.h"
#include "internal/waiting/test_logger.h"

namespace vvz::waiting {
namespace {

using testing::RecordingLogger;
using namespace std::chrono_literals;

// Sends standard output to a file for the life of the object.
class CapturedStdout {
 public:
  // Works on the file descriptor rather than on a stream, so it catches output however it is
  // written, and descriptor 1 is then a regular file, not a terminal.
  CapturedStdout() {
    char path[] = "/tmp/waiting_stdout_XXXXXX";
    fd_ = ::mkstemp(path);
    // Copied after mkstemp, which replaces the X characters in the array with the name it chose.
    path_ = path;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~CapturedStdout() {
    Restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Tests call this before their assertions so that failure messages reach the real output. The
  // captured file stays readable until the destructor removes it.
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      // Marks the descriptor as given back, so the destructor's second call does nothing.
      saved_ = -1;
    }
  }
  std::string Text() const {
    // Opens the file anew by its path, so reading begins at the start whatever the write position
    // of fd_ is.
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// A task that reports done after `passes` passes.
TaskPtr Counting(std::string name, int passes, std::shared_ptr<std::atomic<int>> seen = nullptr) {
  // The counter is on the heap because std::function may copy the lambda; all copies then share
  // one count. A caller that passes its own counter can read the number of passes afterwards. With
  // passes = 2 the task answers "pass 1" unfinished, then "pass 2" done.
  if (!seen) seen = std::make_shared<std::atomic<int>>(0);
  return NewTask([name] { return name; },
                 [passes, seen](const core::Context&) {
                   int n = ++*seen;
                   return TactResult{.done = n >= passes, .message = "pass " + std::to_string(n), .err = {}};
                 });
}

// Keeps the order in which the entries were recorded, which the expected lists depend on.
std::vector<std::string> Messages(const RecordingLogger& log, logger::Level level) {
  std::vector<std::string> out;
  for (const auto& e : log.Entries())
    if (e.level == level) out.push_back(e.message);
  return out;
}

TEST(WaitingTest, WithoutTasksEndsInTheFirstCycle) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(New().WithCheckInterval(20s).Start(core::Context::Background()));
  // Well before the first pause would have ended, on however busy a machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(WaitingTest, WithoutTerminalEveryCycleLogsOneLinePerTask) {
  CapturedStdout out;
  auto log = std::make_shared<RecordingLogger>("debug");
  auto err = New()
                 .WithCheckInterval(5ms)
                 .WithLogger(log)
                 .WithTask(Counting("alpha", 2))
                 .WithTask(NewTask([] { return "beta"; },
                                   [n = 0](const core::Context&) mutable {
                                     ++n;
                                     // An error without done must not end the wait; its text is
                                     // shown in place of the message, hence "beta: not yet" and no
                                     // "ignored" below.
                                     if (n == 1) return TactResult{.done = false, .message = "ignored", .err = core::New("not yet")};
                                     return TactResult{.done = n >= 3, .message = "ok " + std::to_string(n), .err = {}};
                                   }))
                 .Start(core::Context::Background());
  out.Restore();
  ASSERT_FALSE(err) << err.Text();
  // Three cycles of two lines, in the order the tasks were added. Alpha is done in the second
  // cycle and is not run again, so the third repeats its "pass 2".
  EXPECT_EQ(Messages(*log, logger::Level::Debug),
            (std::vector<std::string>{"alpha: pass 1", "beta: not yet", "alpha: pass 2", "beta: ok 2", "alpha: pass 2",
                                      "beta: ok 3"}));
  EXPECT_EQ(out.Text(), "");  // no escape sequences, nothing drawn
}

TEST(WaitingTest, TaskDoneWithErrorEndsTheWaitWithThatError) {
  CapturedStdout out;
  auto failure = core::New("broken");
  auto log = std::make_shared<RecordingLogger>("debug");
  auto other = std::make_shared<std::atomic<int>>(0);
  auto err = New()
                 .WithCheckInterval(5ms)
                 .WithLogger(log)
                 .WithTask(Counting("slow", 100, other))
                 .WithTask(NewTask([] { return "bad"; },
                                   [failure, n = 0](const core::Context&) mutable {
                                     // Passes 1 and 2 return the default result, unfinished and
                                     // without error; pass 3 is done with the error.
                                     return ++n < 3 ? TactResult{} : TactResult{.done = true, .message = {}, .err = failure};
                                   }))
                 .Start(core::Context::Background());
  EXPECT_EQ(err, failure);
  // The other task also ran in the failing pass, and no fourth pass followed.
  EXPECT_EQ(other->load(), 3);
  // The error goes to the caller only; Start leaves a failing pass before any line is shown.
  EXPECT_TRUE(Messages(*log, logger::Level::Error).empty());
}

TEST(WaitingTest, ContextDeadlineGivesOneErrorLineAndTheDeadlineError) {
  CapturedStdout out;
  auto log = std::make_shared<RecordingLogger>("debug");
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60ms);
  // The task cannot reach its count in 60 ms, so only the deadline can end the wait. How many
  // cycles fit in varies, so the debug lines are not compared.
  auto err = New().WithCheckInterval(10ms).WithLogger(log).WithTask(Counting("never", 1 << 30)).Start(ctx);
  cancel();
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(Messages(*log, logger::Level::Error), (std::vector<std::string>{"ERROR: context deadline exceeded"}));
}

TEST(WaitingTest, StepsOfOnePassRunConcurrently) {
  // Each step waits until both steps of the pass have started.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  auto rendezvous = [&](const core::Context&) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    // Waiting releases the mutex, which lets the other step enter. If the steps ran one after the
    // other, the first would give up after 5 s and answer "alone", so the test fails instead of
    // hanging.
    bool both = cv.wait_for(lock, 5s, [&] { return started >= 2; });
    return TactResult{.done = true, .message = both ? "together" : "alone", .err = {}};
  };
  CapturedStdout out;
  auto log = std::make_shared<RecordingLogger>("debug");
  // The default interval does no harm here, as both tasks are done in the first pass and no pause
  // follows.
  ASSERT_FALSE(New()
                   .WithLogger(log)
                   .WithTask(NewTask([] { return "a"; }, rendezvous))
                   .WithTask(NewTask([] { return "b"; }, rendezvous))
                   .Start(core::Context::Background()));
  EXPECT_EQ(Messages(*log, logger::Level::Debug), (std::vector<std::string>{"a: together", "b: together"}));
}

TEST(WaitingTest, SilentModeAnnouncesEachTaskOnceOnStandardOutput) {
  CapturedStdout out;
  // Completion lines go to the logger because standard output is a file, so only announcements can
  // appear in the captured text. Task "two" is unfinished in passes 1 and 2 but is announced once.
  auto log = std::make_shared<RecordingLogger>("error");  // the announcement ignores the level
  auto err = New()
                 .WithCheckInterval(5ms)
                 .WithLogger(log)
                 .WithSilentMode(true)
                 .WithTask(Counting("one", 1))
                 .WithTask(Counting("two", 3))
                 .Start(core::Context::Background());
  out.Restore();
  ASSERT_FALSE(err);
  // "one" is done in the first pass and never announced.
  EXPECT_EQ(out.Text(), "Waiting for two to complete...\n");
}

// The terminal path, driven through tmux on a private server socket.
class TerminalDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    // The process id keeps test processes running at the same time on separate tmux servers.
    socket_ = "waiting_test_" + std::to_string(::getpid());
  }
  void TearDown() override {
    // The name is empty when SetUp skipped the test, and then there is no server to stop.
    if (!socket_.empty()) Run("tmux -L " + socket_ + " kill-server 2>/dev/null");
  }
  static int Run(const std::string& cmd) { return std::system(cmd.c_str()); }
  static std::string Output(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    // A command that cannot be started yields an empty text, which Screen treats like a screen
    // without the end mark.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  // Runs the demo in a fresh pane and returns the screen once it ended.
  std::string Screen(const std::string& mode) {
    std::string session = "s" + mode;
    // The end mark is printed once the demo has exited, and the sleep keeps the pane open long
    // enough to be read. The fixed size of 120 by 40 leaves room for the status lines without
    // wrapping.
    std::string cmd = "tmux -L " + socket_ + " new-session -d -s " + session + " -x 120 -y 40 \"" + DEMO_PATH + " " +
                      mode + "; echo __END__; sleep 30\"";
    EXPECT_EQ(Run(cmd), 0);
    std::string screen;
    // Polls for about 10 s at most (200 times 50 ms). After that the last screen is returned as it
    // is, and the caller's assertions fail on it.
    for (int i = 0; i < 200; ++i) {
      screen = Output("tmux -L " + socket_ + " capture-pane -p -t " + session);
      if (screen.find("__END__") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    Run("tmux -L " + socket_ + " kill-session -t " + session);
    return screen;
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // Continues after each match, so overlapping ones are not counted; the searched text must not
    // be empty, or the position would never advance.
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    // Drops blank rows, since a captured pane includes the unused part of the screen.
    for (std::string line; std::getline(ss, line);)
      if (line.find_first_not_of(' ') != std::string::npos) out.push_back(line);
    return out;
  }
  std::string socket_;
};

TEST_F(TerminalDisplayTest, RedrawsTheBlockInPlace) {
  auto lines = Lines(Screen("redraw"));
  // Three task lines and the end mark. The demo's tasks finish in passes 3, 4 and 5, so any pass
  // not drawn over the previous one would leave extra lines.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  for (int t = 0; t < 3; ++t) {
    EXPECT_TRUE(lines[t].starts_with("✓ task-" + std::to_string(t) + ": finished ")) << lines[t];
    EXPECT_NE(lines[t].find("s"), std::string::npos);
  }
  EXPECT_EQ(lines[3], "__END__");
}

TEST_F(TerminalDisplayTest, AfterALogEntryTheBlockIsWrittenBelowIt) {
  std::string screen = Screen("logged");
  auto lines = Lines(screen);
  // The block of pass 1 (3 lines), the log entry, the block begun in pass 2 and redrawn from then
  // on (3 lines), and the end mark.
  ASSERT_EQ(lines.size(), 8u) << screen;
  // The old block stays frozen at pass 1, with the spinner's second symbol because the index
  // advances before the first drawing.
  EXPECT_TRUE(lines[0].starts_with("\\ task-0: pass 1")) << lines[0];
  EXPECT_EQ(lines[3], "error: something failed");
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(Count(screen, "task-" + std::to_string(t) + ":"), 2) << screen;
    EXPECT_TRUE(lines[4 + t].starts_with("✓ task-" + std::to_string(t))) << lines[4 + t];
  }
}

TEST_F(TerminalDisplayTest, DrawsOnlyAtTheDisplayLevels) {
  // The default display levels hold only "debug", so a logger at "info" leaves nothing but the end
  // mark.
  EXPECT_EQ(Lines(Screen("info")), (std::vector<std::string>{"__END__"}));
  auto shown = Lines(Screen("info-shown"));
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_TRUE(shown[2].starts_with("✓ task-2: finished"));
}

}  // namespace
}  // namespace vvz::waiting
