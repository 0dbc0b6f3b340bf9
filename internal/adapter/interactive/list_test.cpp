/*
 * Tests the list chooser at two levels. Model is driven directly with key events, which checks the
 * cursor, the choice and the drawn text without a terminal. RunInteractiveList is then called only
 * in ways that must fail, so no test here waits for a key press.
 */
#include "internal/adapter/interactive/list.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vvz::adapter::interactive {
namespace {

// An element with a text form of its own, as configuration revisions have.
struct Revision {
  std::string ID, Host;
  // ElementText prefers String() over the other forms, so this text is what View shows.
  std::string String() const { return "ID: " + ID + " | HOST: " + Host; }
  // Needed to compare choices, including with the empty Revision that stands for no choice.
  bool operator==(const Revision&) const = default;
};

const std::vector<Revision> kRevisions{{"r1", "h1"}, {"r2", "h2"}, {"r3", "h3"}};

// Runs the keys through the model from its start.
std::pair<Model<Revision>, bool> Drive(const std::vector<std::string>& keys) {
  Model<Revision> model("Choose:\n", kRevisions);
  for (const auto& k : keys) {
    // Update is const and returns a changed copy, so the result has to be stored back or the next
    // key would start from the old cursor.
    auto [next, cmd] = model.Update(KeyEvent{k});
    model = std::move(next);
    // Keys after a quit are not fed in; the flag tells a quit from simply running out of keys.
    if (cmd == Cmd::Quit) return {model, true};
  }
  return {model, false};
}

TEST(Model, Keys) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::size_t cursor;
    bool quit;
    Revision choice;
  };
  // With three elements the cursor stays within 0 to 2, so a third "down" leaves it at 2. Quitting
  // with "q" keeps the cursor where it was but leaves the choice empty.
  for (const auto& c : std::vector<Case>{
           {"up on the first does nothing", {"up"}, 0, false, {}},
           {"down on the last does nothing", {"down", "down", "down"}, 2, false, {}},
           {"enter on the third", {"down", "down", "enter"}, 2, true, kRevisions[2]},
           {"enter at once", {"enter"}, 0, true, kRevisions[0]},
           {"q quits without a choice", {"down", "q"}, 1, true, {}},
           {"ctrl+c quits without a choice", {"ctrl+c"}, 0, true, {}},
           {"other keys ignored", {"j", "k", "left", "Q", "esc", "down"}, 1, false, {}},
       }) {
    auto [model, quit] = Drive(c.keys);
    EXPECT_EQ(model.Cursor(), c.cursor) << c.name;
    EXPECT_EQ(quit, c.quit) << c.name;
    EXPECT_EQ(model.Choice(), c.choice) << c.name;
  }
}

TEST(Model, View) {
  Model<Revision> model("Choose the config revision:\n\n", kRevisions);
  EXPECT_EQ(model.Init(), Cmd::None);
  EXPECT_EQ(model.View(),
            "Choose the config revision:\n\n"
            "> ID: r1 | HOST: h1\n"
            "  ID: r2 | HOST: h2\n"
            "  ID: r3 | HOST: h3\n"
            "\nPress q to quit.\n");
  auto [next, cmd] = model.Update(KeyEvent{"down"});
  EXPECT_EQ(cmd, Cmd::None);
  // Only the mark moves: the question and the order of the elements stay the same.
  EXPECT_EQ(next.View(),
            "Choose the config revision:\n\n"
            "  ID: r1 | HOST: h1\n"
            "> ID: r2 | HOST: h2\n"
            "  ID: r3 | HOST: h3\n"
            "\nPress q to quit.\n");
  // Texts and numbers are shown as they are.
  EXPECT_EQ(Model<int>("", {7}).View(), "> 7\n\nPress q to quit.\n");
}

TEST(RunInteractiveList, Failures) {
  // The list is checked before the loop starts, so this case needs no terminal.
  auto empty = RunInteractiveList(core::Context::Background(), "q", std::vector<Revision>{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(core::Is(empty.error(), ErrEmptyList));
  EXPECT_EQ(empty.error().Text(), "list cannot be empty");

  // Pipe ends are valid descriptors but not terminals, which gives the same failure wherever the
  // test runs.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto notTerminal = RunInteractiveList(core::Context::Background(), "q", kRevisions, TerminalIO{fds[0], fds[1]});
  ASSERT_FALSE(notTerminal.has_value());
  EXPECT_TRUE(core::Is(notTerminal.error(), ErrNotATerminal));
  ::close(fds[0]);
  ::close(fds[1]);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the call, so the chooser must report the context's error rather than wait for
  // input.
  cancel();
  auto canceled = RunInteractiveList(ctx, "q", kRevisions);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(core::Is(canceled.error(), core::ErrCanceled));
}

}  // namespace
}  // namespace vvz::adapter::interactive
