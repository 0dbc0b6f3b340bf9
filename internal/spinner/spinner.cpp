/*
 * Draws an animated status line from one worker thread, which waits for a tick, an update or the
 * stop. Callers do not draw: Update, Stop and Fail set flags under the mutex and cancel the
 * worker's current wait through wake_, and the worker then reads the flags again. The closing line
 * is the worker's too, and the first Stop or Fail joins the thread after it.
 */
#include "internal/spinner/spinner.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace vvz::spinner {

namespace {

constexpr std::array<std::string_view, 4> kFrames = {"| ", "\\ ", "- ", "/ "};
constexpr std::string_view kDone = "✓ ";
constexpr std::string_view kFailed = "✗ ";

// Writes everything, ignoring failures.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::size_t RuneCount(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "ż" is C5 BC, so it counts
    // once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

Spinner::Spinner(GetStatusFunc getStatus, core::Duration timeout, Options options)
    : timeout_(timeout > core::Duration() ? timeout : core::Second),
      getStatus_(std::move(getStatus)),
      options_(options) {
  // Started in the body, when the members Run reads are already initialised.
  worker_ = std::thread([this] { Run(); });
}

Spinner::~Spinner() { Stop(); }

void Spinner::Stop() { finish(false); }

void Spinner::Fail() { finish(true); }

void Spinner::finish(bool failed) {
  std::call_once(once_, [this, failed] {
    {
      std::lock_guard lock(mtx_);
      stopped_ = true;
      failed_ = failed;
      if (wake_) wake_();
    }
    if (worker_.joinable()) worker_.join();
  });
}

void Spinner::Update() {
  std::lock_guard lock(mtx_);
  if (stopped_) return;
  update_ = true;
  if (wake_) wake_();
}

void Spinner::Draw(std::string_view mark) {
  std::string text(mark);
  if (getStatus_) text += getStatus_();
  std::size_t runes = RuneCount(text);
  if (runes > maxRunes_) maxRunes_ = runes;
  // Blanks cover what a longer earlier line left: after 20 characters, a line of 5 gets 15 spaces.
  text.append(maxRunes_ - runes, ' ');
  WriteAll(options_.Output(), "\r" + text);
}

void Spinner::Run() {
  if (::isatty(options_.Output()) != 1) return;
  auto ticker = options_.Clock().NewTicker(timeout_);
  for (std::size_t frame = 0;; frame = (frame + 1) % kFrames.size()) {
    // Wait for the first of a tick, an update or the stop.
    bool stopped = false, failed = false;
    for (;;) {
      auto [ctx, cancel] = core::WithCancel(core::Context::Background());
      {
        std::lock_guard lock(mtx_);
        if (stopped_) {
          stopped = true;
          failed = failed_;
          break;
        }
        if (update_) {
          update_ = false;
          break;
        }
        // Set under the same lock as the flag checks, so a stop or update arriving before the wait
        // still cancels it.
        wake_ = cancel;
      }
      core::Error err = ticker->Wait(ctx);
      {
        std::lock_guard lock(mtx_);
        wake_ = nullptr;
      }
      // A tick ends the wait; after a cancel the flags are read again.
      if (!err) break;
    }
    if (stopped) {
      Draw(failed ? kFailed : kDone);
      WriteAll(options_.Output(), "\n");
      return;
    }
    Draw(kFrames[frame]);
  }
}

std::unique_ptr<Spinner> New(GetStatusFunc getStatus, core::Duration timeout, Options options) {
  return std::make_unique<Spinner>(std::move(getStatus), timeout, options);
}

}  // namespace vvz::spinner
