/*
 * Runs one program as a child process and starts it again, after a growing pause, when it ends.
 * The Supervisor constructor blocks the watched signals; Run collects them with sigwaitinfo,
 * forwards those other than SIGCHLD, and on SIGCHLD reaps the child. restartAfter then pauses and
 * calls startProgram until a start succeeds or a stop signal arrives. The mask from before the
 * block is handed to the child and restored at the end.
 */
#include "cmd/supervise/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "internal/core/errno_text.h"
#include "internal/core/error.h"

namespace vvz::supervise {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWatched[] = {SIGCHLD, SIGTERM, SIGINT, SIGQUIT, SIGHUP};

bool IsStop(int sig) { return sig == SIGTERM || sig == SIGINT || sig == SIGQUIT; }

// As a shell reports it: a program killed by SIGKILL (9) gives 137.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

std::string Describe(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  return fmt::format("signal {}", WTERMSIG(status));
}

// Starts the program with the signal mask the supervisor had; an exec
// failure comes back through a close-on-exec pipe as the child's errno.
core::Result<pid_t> Start(const std::vector<std::string>& argv, const sigset_t& mask) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  // A successful exec closes the child's write end, so the parent's read returns 0; a failed one
  // delivers the errno.
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::Errorf("pipe: {}", core::ErrnoText(errno)));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return core::Fail(core::Errorf("fork: {}", core::ErrnoText(e)));
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Gone with the supervisor; one that died before the request took
    // effect shows in the parent's pid.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // Ignored signals stay ignored across exec, so without this the program could inherit that
    // state.
    for (int sig : kWatched) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::execvp(args[0], args.data());
    const int e = errno;
    [[maybe_unused]] auto n = ::write(fds[1], &e, sizeof(e));
    ::_exit(127);
  }
  ::close(fds[1]);
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &child_errno, sizeof(child_errno))) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof(child_errno))) {
    // Reaps the failed child here, so reap() does not find it later.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return core::Fail(core::Errorf("execute {}: {}", argv[0], core::ErrnoText(child_errno)));
  }
  return pid;
}

class Supervisor {
 public:
  Supervisor(const Options& o, logger::Logger& log) : o_(o), log_(log), pause_(o.pause) {
    ::sigemptyset(&watched_);
    for (int sig : kWatched) ::sigaddset(&watched_, sig);
    ::sigprocmask(SIG_BLOCK, &watched_, &before_);
  }
  ~Supervisor() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }

  int Run() {
    if (o_.argv.empty()) {
      log_.Error("no program to supervise");
      return 2;
    }
    // A failure of the first start is final; restartAfter retries later ones.
    if (auto err = startProgram()) {
      log_.Errorw("cannot start the program", "error", err);
      return 127;
    }
    for (;;) {
      siginfo_t info;
      const int sig = ::sigwaitinfo(&watched_, &info);
      if (sig < 0) continue;  // EINTR
      if (sig != SIGCHLD) {
        // child_ is -1 while no program runs, and kill(-1) would signal every process it may
        // reach.
        if (child_ > 0) ::kill(child_, sig);
        // Only noted here: Run returns once the program has ended, with its exit code.
        if (IsStop(sig)) stopping_ = true;
        continue;
      }
      auto status = reap();
      if (!status) continue;
      if (stopping_) return ExitCode(*status);
      if (!restartAfter(*status)) return 0;
    }
  }

 private:
  // The exit status of the program once it has ended.
  std::optional<int> reap() {
    int status = 0;
    pid_t got;
    std::optional<int> ended;
    // Pending SIGCHLDs merge, so one may stand for several ended children; loop until none is
    // left. Only the end of child_ sets the result.
    while ((got = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (got == child_) {
        ended = status;
        child_ = -1;
      }
    }
    return ended;
  }

  // The pause, then a new start; false when a stop signal came meanwhile.
  bool restartAfter(int status) {
    // A run of at least o_.steady resets the pause; after a shorter one the grown value stays.
    const bool steady = Clock::now() - started_ >= o_.steady.chrono();
    if (steady) pause_ = o_.pause;
    for (;;) {
      log_.Warnw("the program ended; starting it again", "program", o_.argv[0], "how", Describe(status), "pause",
                 pause_);
      if (!sleep(pause_)) return false;
      const core::Duration used = pause_;
      // With a pause of 1 s and a maximum of 5 s the waits are 1, 2, 4, 5, 5. The log line below
      // needs the value just slept, hence used.
      pause_ = std::min(pause_ * 2, o_.maxPause);
      auto err = startProgram();
      if (!err) return true;
      log_.Errorw("cannot start the program", "error", err, "pause", used);
      // The wait status of an exit with 127, which Describe turns into "exit status 127" on the
      // next turn.
      status = 127 << 8;
    }
  }

  core::Error startProgram() {
    auto pid = Start(o_.argv, before_);
    if (!pid) return pid.error();
    child_ = *pid;
    started_ = Clock::now();
    return {};
  }

  // Waits the pause out; false when a stop signal ends it. SIGCHLD of
  // other children and SIGHUP are dropped meanwhile.
  bool sleep(core::Duration d) {
    const auto until = Clock::now() + d.chrono();
    for (;;) {
      // Measured against a fixed end, so dropped signals don't lengthen the pause.
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return true;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      siginfo_t info;
      const int sig = ::sigtimedwait(&watched_, &info, &ts);
      if (sig > 0 && IsStop(sig)) return false;
      // No program runs during the pause, so this only clears away other children.
      if (sig == SIGCHLD) (void)reap();
    }
  }

  const Options& o_;
  logger::Logger& log_;
  sigset_t watched_{}, before_{};
  core::Duration pause_;
  pid_t child_ = -1;
  Clock::time_point started_{};
  bool stopping_ = false;
};

}  // namespace

int Run(const Options& options, logger::Logger& log) { return Supervisor(options, log).Run(); }

}  // namespace vvz::supervise
