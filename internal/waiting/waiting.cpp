/*
 * Runs tasks in repeated passes and shows their progress until the wait ends. Start drives
 * everything: it runs a pass through a TaskGroup, copies the answers into statuses_, and hands
 * them to Output or OutputSilent, which print through ShowLine to the terminal or the logger. The
 * tasks of a pass run concurrently but write only to their own slots in local vectors, so
 * statuses_, line_width_ and spin_ are touched by the thread in Start alone. The With methods
 * belong before Start, because statuses_ is sized from tasks_ once at its beginning.
 */
#include "internal/waiting/waiting.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "internal/core/task_group.h"
#include "internal/logger/silent/silent.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"

namespace vvz::waiting {

namespace {

// Start wraps spin_ at 4, so that number must follow the length of this array. It also advances
// spin_ before drawing, so a new object shows the backslash first, not the bar.
constexpr const char* kSpinner[] = {"|", "\\", "-", "/"};

class FuncTask final : public Task {
 public:
  FuncTask(NameFunc name, TactFunc tact) : name_(std::move(name)), tact_(std::move(tact)) {}
  std::string Name() const override { return name_ ? name_() : std::string(); }
  // An error is recorded on the span even when the task is not done and will be polled again.
  TactResult Tact(const core::Context& ctx) override {
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    // A task without a function counts as done at once, so it cannot hold up the wait.
    TactResult r = tact_ ? tact_(sctx) : TactResult{.done = true, .message = {}, .err = {}};
    if (r.err) span->SetError(r.err);
    return r;
  }

 private:
  NameFunc name_;
  TactFunc tact_;
};

// Characters of UTF-8 text: every byte that does not continue a sequence.
int64_t RuneCount(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

TaskPtr NewTask(NameFunc name, TactFunc tact) { return std::make_shared<FuncTask>(std::move(name), std::move(tact)); }

Waiting::Waiting() : interval_(std::chrono::seconds(1)), display_levels_{"debug"}, log_(logger::silent::New()) {}

Waiting New() { return Waiting(); }

Waiting& Waiting::WithCheckInterval(core::Duration interval) {
  interval_ = interval;
  return *this;
}

Waiting& Waiting::WithIndicatorLevels(std::vector<std::string> levels) {
  // The set drops duplicates; an empty list hides every status line on a terminal.
  display_levels_ = std::set<std::string>(levels.begin(), levels.end());
  return *this;
}

Waiting& Waiting::WithLogger(logger::LoggerPtr log) {
  // A null logger leaves the present one in place, since log_ is used without a null check.
  if (log) log_ = std::move(log);
  return *this;
}

Waiting& Waiting::WithTask(TaskPtr task) {
  tasks_.push_back(std::move(task));
  return *this;
}

Waiting& Waiting::WithSilentMode(bool silent) {
  silent_ = silent;
  return *this;
}

Waiting& Waiting::WithClock(core::Clock* clock) {
  // The clock is not owned and has to outlive Start; null selects the real clock.
  clock_ = clock;
  return *this;
}

bool Waiting::LevelShown() const { return display_levels_.contains(log_->GetLevel()); }

std::string Waiting::StatusText(const std::string& name, const std::string& message, double seconds) {
  std::string text = fmt::format("{}: {} {:.3f}s", name, message, seconds);
  int64_t width = RuneCount(text);
  // Pads the text so that it covers what an earlier, longer line left on the screen. The width is
  // shared by all tasks and only grows: after "a: pass 10 1.000s" (17 characters), "a: ok 2.000s"
  // (12) gets 5 spaces.
  if (width < line_width_) text.append(static_cast<size_t>(line_width_ - width), ' ');
  else line_width_ = width;
  return text;
}

void Waiting::ShowLine(Mark mark, const std::string& name, const std::string& message, const core::Error& err,
                       double seconds) {
  if (terminal::IsTerminal()) {
    if (!LevelShown()) return;
    std::string symbol = mark == Mark::OK      ? terminal::SimbolOK()
                         : mark == Mark::Error ? terminal::SimbolError()
                                               : std::string(kSpinner[spin_]);
    std::string shown = mark == Mark::Error ? err.Text() : message;
    // The closing line end leaves the cursor one row below the text; Output relies on exactly one
    // row per task when it moves up.
    terminal::Write(fmt::format("\r{} {}\n", symbol, StatusText(name, shown, seconds)));
    return;
  }
  if (mark == Mark::Error) log_->Errorf("{}: {}", name, err);
  else log_->Debugf("{}: {}", name, message);
}

void Waiting::Output(bool redraw) {
  if (redraw) terminal::LineUp(static_cast<int>(tasks_.size()));
  for (size_t i = 0; i < tasks_.size(); ++i) {
    const auto& st = statuses_[i];
    std::string name = tasks_[i]->Name();
    if (st.end) ShowLine(Mark::OK, name, st.message, {}, st.duration);
    else ShowLine(Mark::Running, name, st.err ? st.err.Text() : st.message, {}, st.duration);
  }
}

void Waiting::OutputSilent() {
  for (size_t i = 0; i < tasks_.size(); ++i) {
    auto& st = statuses_[i];
    std::string name = tasks_[i]->Name();
    // The printed flag limits the announcement to one per task and run, whatever the number of
    // passes.
    if (!st.end && !st.printed) {
      terminal::Write(fmt::format("Waiting for {} to complete...\n", name));
      st.printed = true;
    }
    if (st.end) {
      if (st.err) ShowLine(Mark::Error, name, st.message, st.err, st.duration);
      else ShowLine(Mark::OK, name, st.message, {}, st.duration);
    }
  }
}

core::Error Waiting::Start(const core::Context& ctx) {
  auto [wctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  core::Clock& clock = clock_ ? *clock_ : core::RealClock();
  const core::Time started = clock.Now();
  auto elapsed = [&] { return clock.Now().Sub(started).Seconds(); };
  statuses_.assign(tasks_.size(), TaskStatus{});
  auto ticker = clock.NewTicker(interval_);
  uint64_t log_count = log_->LogCount();
  bool first = true;

  for (;;) {
    spin_ = (spin_ + 1) % 4;
    bool first_cycle = first;
    core::Error waited = wctx.Err();
    // The first pass starts without a pause, but a context that has already ended stops the wait
    // before any task runs.
    if (!waited && !first) waited = ticker->Wait(wctx);
    first = false;
    if (waited) {
      ShowLine(Mark::Error, "ERROR", {}, waited, elapsed());
      return span->SetError(waited);
    }

    // One pass: every unfinished task at once; a task that is done with an
    // error ends the pass (and the wait) for all.
    std::vector<TactResult> results(tasks_.size());
    std::vector<double> answered(tasks_.size(), 0);
    // Written only by this thread: vector<bool> packs its elements into shared words, so tasks
    // could not set neighbouring ones without a lock.
    std::vector<bool> ran(tasks_.size(), false);
    core::Error failed;
    {
      core::TaskGroup group(wctx);
      for (size_t i = 0; i < tasks_.size(); ++i) {
        if (statuses_[i].end) continue;
        ran[i] = true;
        group.Go([this, i, &results, &answered, &elapsed](const core::Context& tctx) -> core::Error {
          results[i] = tasks_[i]->Tact(tctx);
          answered[i] = elapsed();
          // Only an error together with done stops the wait. An error without done is kept as the
          // status text, and the task is asked again in the next pass.
          if (results[i].done && results[i].err) return results[i].err;
          return {};
        });
      }
      failed = group.Wait();
    }
    // Returns before the results are copied, so the failing pass draws and logs nothing here; the
    // caller gets the error instead.
    if (failed) return span->SetError(failed);
    for (size_t i = 0; i < tasks_.size(); ++i) {
      // A task that finished earlier keeps the message and duration of its last pass.
      if (!ran[i]) continue;
      auto& st = statuses_[i];
      st.end = results[i].done;
      st.message = std::move(results[i].message);
      st.err = results[i].err;
      st.duration = answered[i];
    }

    // Redraw over the previous block only when nothing was logged since it
    // was drawn, neither during the pause nor by the tasks themselves:
    // otherwise the block is no longer right above the cursor and moving
    // up would overwrite the log entries.
    uint64_t count = log_->LogCount();
    bool redraw = !first_cycle && terminal::IsTerminal() && count == log_count && LevelShown();
    if (silent_) OutputSilent();
    else Output(redraw);
    log_count = log_->LogCount();
    // Without tasks this stays true, and the wait ends after the first pass.
    bool all_done = true;
    for (const auto& st : statuses_) all_done = all_done && st.end;
    if (all_done) return {};
  }
}

}  // namespace vvz::waiting
