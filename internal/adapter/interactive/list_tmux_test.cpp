// The chooser on a real terminal: the test program runs in a detached
// tmux session on a server of this test's own (its own socket), keys go
// in through send-keys, the screen comes back through capture-pane and
// the choice through the program's result file.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct Run {
  bool ok = false;
  std::string output;  // standard output and error
  explicit operator bool() const { return ok; }
};

// Runs a shell command line.
Run Shell(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {};
  Run run;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) run.output.append(buf, n);
  run.ok = ::pclose(p) == 0;
  return run;
}

// Polls until check passes or ten seconds are over.
template <class F>
bool Eventually(F check) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return check();
}

class ChooserUnderTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Shell("command -v tmux")) GTEST_SKIP() << "tmux is not installed";
    dir_ = fs::temp_directory_path() / ("vvz-chooser-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // One server for the whole test, kept even while it has no session:
    // a server that exits as the last program ends races the next start.
    auto started = Shell(Tmux("start-server \\; set-option -g exit-empty off"));
    ASSERT_TRUE(started) << started.output;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    Shell(Tmux("kill-server"));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The server listens on a socket inside the test's directory, so that
  // nothing is left behind once the directory is gone.
  std::string Tmux(const std::string& args) const {
    return "tmux -S " + Quote((dir_ / "tmux.sock").string()) + " -f /dev/null " + args;
  }

  // Starts the program in a new session (80x24 unless said otherwise) and
  // waits for its screen.
  void Start(const std::string& session, const std::vector<std::string>& args, int width = 80, int height = 24,
             const std::string& ready = "Press q to quit.") {
    std::string command = Quote(LIST_TESTPROG) + " " + Quote(Result(session));
    for (const auto& a : args) command += " " + Quote(a);
    auto run = Shell(Tmux("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " -s " +
                          session + " " + Quote(command)));
    ASSERT_TRUE(run) << run.output;
    ASSERT_TRUE(Eventually([&] { return Screen(session).find(ready) != std::string::npos; }))
        << Screen(session);
  }
  void Keys(const std::string& session, const std::string& keys) {
    auto run = Shell(Tmux("send-keys -t " + session + " " + keys));
    ASSERT_TRUE(run) << run.output;
  }
  std::string Screen(const std::string& session) const {
    return Shell(Tmux("capture-pane -p -t " + session)).output;
  }
  // The screen with wrapped lines joined, one line of text per line.
  std::string JoinedScreen(const std::string& session) const {
    return Shell(Tmux("capture-pane -p -J -t " + session)).output;
  }
  std::string Result(const std::string& session) const { return (dir_ / (session + ".result")).string(); }
  // The result file once the program has written it.
  std::string Outcome(const std::string& session) const {
    std::string path = Result(session);
    if (!Eventually([&] { return fs::exists(path); })) return "no result";
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(ChooserUnderTmux, KeysChooseOrQuit) {
  struct Case {
    std::string name, keys, outcome;
  };
  const std::vector<Case> cases{
      {"enter on the third element", "Down Down Enter", "choice=rev-3\nerror=\n"},
      {"up on the first does nothing", "Up Enter", "choice=rev-1\nerror=\n"},
      {"down on the last does nothing", "Down Down Down Down Enter", "choice=rev-3\nerror=\n"},
      {"q quits without a choice", "Down q", "choice=\nerror=\n"},
      {"ctrl+c quits without a choice", "Down C-c", "choice=\nerror=\n"},
      {"other keys are ignored", "x Right Down j Escape Tab BSpace Enter", "choice=rev-2\nerror=\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string session = "s" + std::to_string(i);
    Start(session, {"rev-1", "rev-2", "rev-3"});
    Keys(session, cases[i].keys);
    EXPECT_EQ(Outcome(session), cases[i].outcome) << cases[i].name;
  }
}

TEST_F(ChooserUnderTmux, ScreenRedrawnInPlace) {
  Start("view", {"ID: 1 | HOST: h1", "ID: 2 | HOST: h2", "ID: 3 | HOST: h3"});
  Keys("view", "Down Down Up");
  ASSERT_TRUE(Eventually([&] { return Screen("view").find("> ID: 2") != std::string::npos; })) << Screen("view");
  std::string screen = Screen("view");
  // One copy of the view at the top of the screen, whatever was drawn
  // before; the rest of the screen blank.
  std::string want =
      "Choose the config revision:\n"
      "\n"
      "  ID: 1 | HOST: h1\n"
      "> ID: 2 | HOST: h2\n"
      "  ID: 3 | HOST: h3\n"
      "\n"
      "Press q to quit.\n";
  EXPECT_EQ(screen.substr(0, want.size()), want) << screen;
  EXPECT_EQ(screen.find_first_not_of('\n', want.size()), std::string::npos) << screen;
  Keys("view", "Enter");
  EXPECT_EQ(Outcome("view"), "choice=ID: 2 | HOST: h2\nerror=\n");
}

// Elements wider than the terminal and a list taller than it: every
// redraw shows one copy of the part around the cursor, nothing left over
// from earlier views.
TEST_F(ChooserUnderTmux, LongElementsAndListTallerThanTheTerminal) {
  std::vector<std::string> items;
  for (int i = 0; i < 30; ++i) {
    items.push_back((i < 10 ? "rev-0" : "rev-") + std::to_string(i) + " " + std::string(60, 'x'));
  }
  Start("tall", items, 50, 20, "> rev-00");
  struct Step {
    std::string keys;
    int cursor;
  } steps[] = {{"Down Down", 2}, {"Down Down Down Down Down Down Down Down Down Down", 12},
               {"Down Down Down Down Down Down Down Down Down Down Down Down Down Down Down Down Down Down Down Down", 29},
               {"Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up", 3}};
  for (const auto& step : steps) {
    Keys("tall", step.keys);
    const std::string mark = "> " + items[static_cast<std::size_t>(step.cursor)];
    ASSERT_TRUE(Eventually([&] { return JoinedScreen("tall").find(mark) != std::string::npos; }))
        << step.cursor << "\n" << JoinedScreen("tall");
    std::string screen = JoinedScreen("tall");
    std::istringstream lines(screen);
    std::map<std::string, int> seen;
    int marks = 0, shown = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      ++seen[line];
      marks += line.starts_with(">");
      shown += line.find("rev-") != std::string::npos;
      EXPECT_TRUE(line.starts_with("> rev-") || line.starts_with("  rev-") || line == "Choose the config revision:" ||
                  line == "Press q to quit.")
          << "a line left over: " << line << "\n" << screen;
    }
    EXPECT_EQ(marks, 1) << screen;
    EXPECT_GE(shown, 8) << screen;  // nine rows of two lines each fit beside the cursor
    for (const auto& [line, n] : seen) EXPECT_EQ(n, 1) << line << "\n" << screen;
  }
  Keys("tall", "Enter");
  EXPECT_EQ(Outcome("tall"), "choice=" + items[3] + "\nerror=\n");
}

TEST_F(ChooserUnderTmux, EndOfContextEndsTheChooser) {
  Start("deadline", {"--timeout", "300ms", "a", "b"});
  EXPECT_EQ(Outcome("deadline"), "choice=\nerror=context deadline exceeded\n");
}

}  // namespace
