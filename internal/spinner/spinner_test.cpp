#include "internal/spinner/spinner.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vvz::spinner {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the spinner draws on the terminal side, the test
// reads the bytes on the other.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    char name[64] = {};
    EXPECT_EQ(::ptsname_r(master_, name, sizeof name), 0);
    terminal_ = ::open(name, O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal_, 0);
    struct termios raw {};
    ::tcgetattr(terminal_, &raw);
    ::cfmakeraw(&raw);  // bytes as written, no "\r\n" for "\n"
    ::tcsetattr(terminal_, TCSANOW, &raw);
  }
  ~Pty() {
    ::close(terminal_);
    ::close(master_);
  }
  int Terminal() const { return terminal_; }

  // The next n bytes, or fewer when none come for a while.
  std::string Read(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      struct pollfd p {master_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[256];
      ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Whether anything at all arrives within a short while.
  bool Quiet() {
    struct pollfd p {master_, POLLIN, 0};
    return ::poll(&p, 1, 50) == 0;
  }

 private:
  int master_ = -1;
  int terminal_ = -1;
};

// The next bytes on the terminal are exactly `want`.
void ExpectNext(Pty& pty, const std::string& want) { EXPECT_EQ(pty.Read(want.size()), want); }

// Statuses handed out one per call, the last one repeated.
class Statuses {
 public:
  explicit Statuses(std::vector<std::string> list) : list_(std::move(list)) {}
  GetStatusFunc Func() {
    return [this] {
      std::lock_guard lock(mu_);
      std::string s = list_[std::min(next_, list_.size() - 1)];
      ++next_;
      return s;
    };
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
  std::size_t next_ = 0;
};

TEST(Spinner, DrawsEveryTickAndClosesWithTheMark) {
  Pty pty;
  core::FakeClock clock;
  // From 20 characters down to 5, then multi-byte characters, padded by
  // characters and never narrower than the widest line so far.
  Statuses statuses({std::string(18, 'x'), "abc", "żółw", "ok"});
  auto spin = New(statuses.Func(), core::Second, NewOptions().WithOutput(pty.Terminal()).WithClock(clock));
  const std::vector<std::string> want{
      "\r| " + std::string(18, 'x'),
      "\r\\ abc" + std::string(15, ' '),
      "\r- żółw" + std::string(14, ' '),
      "\r/ ok" + std::string(16, ' '),
      "\r| ok" + std::string(16, ' '),
  };
  for (const auto& line : want) {
    clock.BlockUntilSleepers(1);
    EXPECT_TRUE(pty.Quiet());  // nothing drawn between ticks
    clock.Advance(core::Second);
    EXPECT_EQ(pty.Read(line.size()), line);
  }
  spin->Stop();
  std::string closing = "\r✓ ok" + std::string(16, ' ') + "\n";
  EXPECT_EQ(pty.Read(closing.size()), closing);
  EXPECT_TRUE(pty.Quiet());
}

TEST(Spinner, StoppedBeforeTheFirstTickDrawsOnlyTheClosingLine) {
  Pty pty;
  core::FakeClock clock;
  auto spin = New([] { return std::string("loading"); }, core::Second,
                  NewOptions().WithOutput(pty.Terminal()).WithClock(clock));
  spin->Stop();
  ExpectNext(pty, "\r✓ loading\n");
  // A failed operation closes with the cross; a later Stop draws nothing.
  auto failed = New([] { return std::string("loading"); }, core::Second,
                    NewOptions().WithOutput(pty.Terminal()).WithClock(clock));
  failed->Fail();
  failed->Stop();
  ExpectNext(pty, "\r✗ loading\n");
  EXPECT_TRUE(pty.Quiet());
}

TEST(Spinner, UpdateRedrawsAtOnce) {
  Pty pty;
  core::FakeClock clock;
  Statuses statuses({"one", "two"});
  auto spin = New(statuses.Func(), core::Hour, NewOptions().WithOutput(pty.Terminal()).WithClock(clock));
  spin->Update();
  ExpectNext(pty, "\r| one");
  spin->Update();
  ExpectNext(pty, "\r\\ two");
  spin->Stop();
  ExpectNext(pty, "\r✓ two\n");
  spin->Update();  // after the stop: nothing, and no hang
  EXPECT_TRUE(pty.Quiet());
}

TEST(Spinner, WithoutStatusDrawsTheMarkAlone) {
  Pty pty;
  core::FakeClock clock;
  auto spin = New(nullptr, core::Second, NewOptions().WithOutput(pty.Terminal()).WithClock(clock));
  clock.BlockUntilSleepers(1);
  clock.Advance(core::Second);
  ExpectNext(pty, "\r| ");
  spin->Stop();
  ExpectNext(pty, "\r✓ \n");
}

TEST(Spinner, NoTerminalNothingWritten) {
  struct Case {
    std::string name;
    int fd;
  };
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  char path[] = "/tmp/spinner-test-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  for (const auto& c : std::vector<Case>{{"pipe", pipeFds[1]}, {"file", file}}) {
    std::atomic<int> calls = 0;
    auto start = std::chrono::steady_clock::now();
    // A real clock with a short tick: ticks would draw if anything did.
    auto spin = New(
        [&] {
          ++calls;
          return std::string("status");
        },
        core::Millisecond, NewOptions().WithOutput(c.fd));
    std::this_thread::sleep_for(20ms);
    spin->Update();
    spin->Stop();
    spin->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
    EXPECT_EQ(calls.load(), 0) << c.name;
  }
  ::close(pipeFds[1]);
  char buf[16];
  EXPECT_EQ(::read(pipeFds[0], buf, sizeof buf), 0);  // end of input: nothing was written
  EXPECT_EQ(::lseek(file, 0, SEEK_END), 0);
  ::close(pipeFds[0]);
  ::close(file);
}

TEST(Spinner, StopFromManyThreadsAndOnDestruction) {
  Pty pty;
  core::FakeClock clock;
  {
    auto spin = New([] { return std::string("s"); }, core::Second,
                    NewOptions().WithOutput(pty.Terminal()).WithClock(clock));
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { spin->Stop(); });
    for (auto& t : stoppers) t.join();
    ExpectNext(pty, "\r✓ s\n");
  }
  // Destroying a spinner that was never stopped stops it.
  {
    auto spin = New([] { return std::string("t"); }, core::Second,
                    NewOptions().WithOutput(pty.Terminal()).WithClock(clock));
  }
  ExpectNext(pty, "\r✓ t\n");
  EXPECT_TRUE(pty.Quiet());
}

TEST(RuneCount, CountsCodePoints) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("żółw"), 4u);
  EXPECT_EQ(RuneCount("✓ 日本"), 4u);
}

}  // namespace
}  // namespace vvz::spinner
