// Drives a Waiting on the real standard output, for the terminal tests.
//   waiting_demo redraw      three tasks at level debug
//   waiting_demo logged      the same; the first task logs an error on its second pass
//   waiting_demo info        logger at level info, default display levels
//   waiting_demo info-shown  logger at level info, display levels debug and info
#include <memory>
#include <string>

#include "internal/waiting/test_logger.h"
#include "internal/waiting/waiting.h"

using namespace vvz;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "redraw";
  bool info = mode == "info" || mode == "info-shown";
  auto log = std::make_shared<waiting::testing::RecordingLogger>(info ? "info" : "debug", true);
  auto w = waiting::New().WithCheckInterval(std::chrono::milliseconds(50)).WithLogger(log);
  if (mode == "info-shown") w.WithIndicatorLevels({"debug", "info"});
  for (int t = 0; t < 3; ++t) {
    auto passes = std::make_shared<int>(0);
    w.WithTask(waiting::NewTask([t] { return "task-" + std::to_string(t); },
                                [t, passes, log, mode](const core::Context&) {
                                  int n = ++*passes;
                                  if (mode == "logged" && t == 0 && n == 2) log->Errorf("something failed");
                                  bool done = n >= t + 3;
                                  return waiting::TactResult{
                                      .done = done, .message = done ? "finished" : "pass " + std::to_string(n), .err = {}};
                                }));
  }
  auto err = w.Start(core::Context::Background());
  return err ? 1 : 0;
}
