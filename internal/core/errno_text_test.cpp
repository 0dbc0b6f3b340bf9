/*
 * Checks the wording for known and unknown error and signal numbers, then repeats such lookups
 * from eight threads at once to show that no caller receives another's text.
 */
#include "internal/core/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <set>
#include <thread>
#include <vector>

namespace vvz::core {
namespace {

TEST(ErrnoText, TextsOfNumbersAndSignals) {
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {ErrnoText(ENOENT), "no such file or directory"},
      {ErrnoText(EACCES), "permission denied"},
      {SignalText(SIGKILL), "killed"},
      {SignalText(SIGTERM), "terminated"},
      {SignalText(100000), "signal 100000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Only the presence of the number is checked here; the threaded test below pins the full
  // wording.
  EXPECT_NE(ErrnoText(999999).find("999999"), std::string::npos);
}

// Many threads asking for different texts at once each get their own.
TEST(ErrnoText, ThreadsDoNotShareABuffer) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is never resized, so no lock is needed.
  // The counts are read after the joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      const int err = t % 2 ? ENOENT : EACCES;
      const std::string want = t % 2 ? "no such file or directory" : "permission denied";
      const int sig = t % 2 ? SIGKILL : SIGTERM;
      const std::string want_sig = t % 2 ? "killed" : "terminated";
      for (int i = 0; i < 2000; ++i) {
        // Neighbouring threads expect different texts, and each has its own unknown number, such
        // as 999993 for thread 3, so a mixed-up buffer shows as a mismatch.
        if (ErrnoText(err) != want || ErrnoText(999990 + t) != "unknown error " + std::to_string(999990 + t) ||
            SignalText(sig) != want_sig) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vvz::core
