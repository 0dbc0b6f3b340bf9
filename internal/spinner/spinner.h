#pragma once
// A turning mark with a status line, shown while a long operation runs.
//
//   auto spin = spinner::New([&] { return stats.Text(); }, core::Duration::Seconds(1));
//   ... the operation ...
//   spin->Stop();  // draws the status once more with "✓ " and a line break
//                  // (Fail: with "✗ ")
//
// Only a terminal sees it: when the output is no terminal nothing at all
// is written, not even the closing line.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"

namespace vvz::spinner {

// The current status text; called from the spinner's own thread.
using GetStatusFunc = std::function<std::string()>;

// Where a spinner draws and what moves it.
class Options {
 public:
  // The file descriptor written to (standard output by default); whether
  // it is a terminal decides whether anything is drawn.
  Options& WithOutput(int fd) {
    fd_ = fd;
    return *this;
  }
  // The clock of the ticks (the real one by default).
  Options& WithClock(core::Clock& clock) {
    clock_ = &clock;
    return *this;
  }
  int Output() const { return fd_; }
  core::Clock& Clock() const { return *clock_; }

 private:
  int fd_ = 1;
  core::Clock* clock_ = &core::RealClock();
};

inline Options NewOptions() { return Options(); }

class Spinner {
 public:
  Spinner(GetStatusFunc getStatus, core::Duration timeout, Options options);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Ends the worker after it has drawn the closing line; only the first
  // call of Stop or Fail does anything, and it may come from any thread.
  void Stop();
  // The same, the closing line marked "✗ " for an operation that failed.
  void Fail();
  // Redraws at once, unless stopped.
  void Update();

 private:
  void Run();
  void Draw(std::string_view mark);
  void finish(bool failed);

  core::Duration timeout_;
  GetStatusFunc getStatus_;
  Options options_;
  std::size_t maxRunes_ = 0;  // the worker's alone

  std::mutex mtx_;
  bool stopped_ = false;
  bool failed_ = false;
  bool update_ = false;
  core::CancelFunc wake_;  // ends the worker's current wait
  std::once_flag once_;
  std::thread worker_;
};

// A running spinner that ticks every `timeout` (zero means one second).
std::unique_ptr<Spinner> New(GetStatusFunc getStatus, core::Duration timeout = {}, Options options = NewOptions());

// The number of characters (UTF-8 code points) of the text.
std::size_t RuneCount(std::string_view text);

}  // namespace vvz::spinner
