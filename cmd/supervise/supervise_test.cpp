// The supervisor as a host runs it: the program built here, supervising a
// small shell program that records each of its starts.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A process id is gone once it has ended and been reaped by whoever its
// parent is now.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

class Supervised : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/supervise-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    fs::remove_all(dir_);
  }

  // The supervisor of `sh -c script`; the script sees the file of starts
  // as $1.
  void Start(const std::string& script) {
    std::vector<std::string> args = {VVZ_SUPERVISE_PATH, "/bin/sh", "-c", script, "sh", Starts()};
    StartArgs(args);
  }
  void StartArgs(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  }
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Starts() const { return dir_ + "/starts"; }
  // The process ids of the program's starts so far.
  std::vector<pid_t> Runs() const {
    std::vector<pid_t> out;
    std::ifstream in(Starts());
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(Supervised, StartsTheProgramAgainWhateverEndedItAndStopsWithIt) {
  // The first run ends by itself at once; later runs wait for a signal and
  // answer SIGTERM with status 3.
  Start("trap 'exit 3' TERM; echo $$ >>\"$1\"; [ \"$(wc -l <\"$1\")\" -ge 2 ] || exit 0; "
        "while :; do sleep 0.05; done");
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 2; })) << "not started again after it ended";
  const pid_t second = Runs()[1];
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 3; })) << "not started again after SIGKILL";
  EXPECT_TRUE(Gone(second));
  const pid_t third = Runs()[2];
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 3) << "the supervisor ends with the program's status";
  EXPECT_TRUE(Eventually([&] { return Gone(third); }));
  EXPECT_EQ(Runs().size(), 3u) << "not started again once told to stop";
}

TEST_F(Supervised, StopsDuringThePauseAndLeavesNoProgramWhenKilled) {
  // Told to stop while the program is down: it is not started again.
  Start("echo $$ >>\"$1\"; exit 0");
  ASSERT_TRUE(Eventually([&] { return !Runs().empty() && Gone(Runs()[0]); }));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 0);
  EXPECT_LE(Runs().size(), 2u);

  // A killed supervisor takes its program along.
  fs::remove(Starts());
  Start("echo $$ >>\"$1\"; exec sleep 1000");
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 1; }));
  const pid_t program = Runs()[0];
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  EXPECT_EQ(Wait(), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return Gone(program); })) << "the program outlived its supervisor";
}

TEST_F(Supervised, RefusesWhatItCannotRun) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  for (const auto& c : std::vector<Case>{{{VVZ_SUPERVISE_PATH}, 2},
                                         {{VVZ_SUPERVISE_PATH, "--pause"}, 2},
                                         {{VVZ_SUPERVISE_PATH, "--", dir_ + "/no-such-program"}, 127}}) {
    StartArgs(c.args);
    EXPECT_EQ(Wait(), c.code) << c.args.back();
  }
}

}  // namespace
