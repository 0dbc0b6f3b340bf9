/*
 * Records the latest answer of each watched task and reports on them during and after a wait.
 * Watch returns a wrapper that writes into the task's entry, so the wait must be given the
 * wrapper, not the original task. Summary and Unfinished read the same entries under the same
 * mutex; Run uses the first for the spinner and the second for the error of an ended context.
 */
#include "internal/waiting/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "internal/spinner/spinner.h"
#include "internal/terminal/terminal.h"

namespace vvz::waiting {

// Shared with the wrappers, which keep it alive even after the Progress is gone. Entries are added
// but not removed, so an index stays valid.
struct Progress::State {
  struct Entry {
    TaskPtr task;
    bool done = false;
    std::string status;
  };
  mutable std::mutex mu;
  std::vector<Entry> entries;
};

namespace {

// Passes the inner task's answer on unchanged after noting it. The inner Tact runs before note
// takes the lock, so a slow task does not hold up Summary.
class Watched final : public Task {
 public:
  Watched(TaskPtr inner, std::function<void(const TactResult&)> note) : inner_(std::move(inner)), note_(std::move(note)) {}
  std::string Name() const override { return inner_->Name(); }
  TactResult Tact(const core::Context& ctx) override {
    TactResult r = inner_->Tact(ctx);
    note_(r);
    return r;
  }

 private:
  TaskPtr inner_;
  std::function<void(const TactResult&)> note_;
};

}  // namespace

Progress::Progress() : state_(std::make_shared<State>()) {}

TaskPtr Progress::Watch(TaskPtr task) {
  std::lock_guard lock(state_->mu);
  // An index and not a pointer, since a later push_back may move the entries.
  const size_t at = state_->entries.size();
  state_->entries.push_back({task, false, {}});
  return std::make_shared<Watched>(std::move(task), [state = state_, at](const TactResult& r) {
    std::lock_guard lock(state->mu);
    auto& e = state->entries[at];
    e.done = r.done;
    // An error hides the message, and each answer replaces the one before.
    e.status = r.err ? r.err.Text() : r.message;
  });
}

std::string Progress::Summary() const {
  std::lock_guard lock(state_->mu);
  const auto& entries = state_->entries;
  size_t done = 0;
  std::string first;
  for (const auto& e : entries) {
    if (e.done) {
      ++done;
    } else if (first.empty()) {
      // Name() runs under the lock, so it must not call back into this Progress.
      first = fmt::format("{}: {}", e.task->Name(), e.status.empty() ? "waiting" : e.status);
    }
  }
  if (first.empty()) {
    // A single finished task shows its own status; several give "3/3 done", and no tasks "0/0
    // done".
    if (entries.size() == 1) return fmt::format("{}: {}", entries[0].task->Name(), entries[0].status);
    return fmt::format("{}/{} done", done, entries.size());
  }
  if (entries.size() < 2) return first;
  return fmt::format("{}/{} done, {}", done, entries.size(), first);
}

std::string Progress::Unfinished() const {
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const auto& e : state_->entries) {
    if (e.done) continue;
    if (!out.empty()) out += "; ";
    out += e.status.empty() ? e.task->Name() : fmt::format("{}: {}", e.task->Name(), e.status);
  }
  return out;
}

core::Error Progress::Run(const core::Context& ctx, Waiting& w, const logger::LoggerPtr& log,
                          const std::vector<std::string>& indicatorLevels) {
  std::unique_ptr<spinner::Spinner> spin;
  // A null logger counts as drawing nothing.
  const bool drawn = log && std::ranges::find(indicatorLevels, log->GetLevel()) != indicatorLevels.end();
  if (!drawn && terminal::IsTerminal()) {
    const auto started = std::chrono::steady_clock::now();
    spin = spinner::New([this, started] {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      return fmt::format("{} {:.0f}s", Summary(), seconds);
    });
  }
  core::Error err = w.Start(ctx);
  if (spin) {
    if (err) spin->Fail();
    else spin->Stop();
  }
  // A task's failure while the context is still live goes back untouched.
  if (!err || !ctx.Err()) return err;
  const std::string unfinished = Unfinished();
  if (unfinished.empty()) return err;
  return core::Errorw(err, "{}: {}", unfinished, err);
}

}  // namespace vvz::waiting
