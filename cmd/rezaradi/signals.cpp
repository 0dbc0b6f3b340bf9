/*
 * Takes the daemon's signals synchronously and can print the stacks of running threads. DumpStacks
 * walks its own stack directly; for another thread it publishes a Capture in g_capture, signals
 * that thread and waits for OnCapture to fill it in. BlockSignals has to run before HandleSignals,
 * whose sigtimedwait relies on the signals staying pending.
 */
#include "cmd/rezaradi/signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vvz::cmd::rezaradi {
namespace {

constexpr int kMaxFrames = 64;

// The one capture in progress: the target thread's handler fills it.
struct Capture {
  void* frames[kMaxFrames];
  // Stays -1 until the handler answers. It is stored after the frames are written, so a reader
  // that sees 0 or more can read that many frames.
  std::atomic<int> count{-1};
};
std::atomic<Capture*> g_capture{nullptr};

int CaptureSignal() { return SIGRTMIN + 4; }

extern "C" void OnCapture(int) {
  // The interrupted code may be about to read errno, which backtrace could change.
  int saved = errno;
  Capture* c = g_capture.load();
  if (c) c->count.store(::backtrace(c->frames, kMaxFrames));
  errno = saved;
}

void InstallCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads what it needs; never inside a handler.
    void* warm[4];
    (void)::backtrace(warm, 4);
    struct sigaction sa {};
    sa.sa_handler = OnCapture;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(CaptureSignal(), &sa, nullptr);
  });
}

std::string ThreadName(pid_t tid) {
  std::string path = fmt::format("/proc/self/task/{}/comm", tid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "";
  std::string name(buf, static_cast<size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

std::vector<pid_t> Threads() {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    tids.push_back(static_cast<pid_t>(std::atoi(it->path().filename().c_str())));
  }
  return tids;
}

void AppendFrames(std::string& out, void* const* frames, int n) {
  // One malloc'd block holds all the strings, hence the single free; if it is null, raw addresses
  // are printed instead.
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "\t";
    out += symbols ? symbols[i] : fmt::format("{}", frames[i]);
    out += "\n";
  }
  std::free(symbols);
}

}  // namespace

void BlockSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string DumpStacks(size_t limit) {
  // g_capture has room for one capture, so dumps run one at a time.
  static std::mutex mu;
  std::lock_guard lock(mu);
  InstallCapture();
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::string out;
  for (pid_t tid : Threads()) {
    out += fmt::format("thread {} [{}]{}:\n", tid, ThreadName(tid), tid == self ? " (dumping)" : "");
    if (tid == self) {
      void* frames[kMaxFrames];
      AppendFrames(out, frames, ::backtrace(frames, kMaxFrames));
    } else {
      Capture c;
      // Published before the signal goes out, because the handler does nothing on a null pointer.
      g_capture.store(&c);
      // Fails for a thread that has ended since the listing; that one, like a thread silent for
      // 200 ms, is reported as no answer.
      if (::syscall(SYS_tgkill, ::getpid(), tid, CaptureSignal()) == 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (c.count.load() < 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      }
      g_capture.store(nullptr);
      if (c.count.load() >= 0) AppendFrames(out, c.frames, c.count.load());
      else out += "\t(no answer)\n";
    }
    out += "\n";
    // Checked after a whole block: at a limit of 40960, a block that takes out from 40000 to 43000
    // bytes ends the loop and the excess is cut below.
    if (out.size() >= limit) break;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

void HandleSignals(const core::Context& ctx, const std::function<void()>& stop, const logger::LoggerPtr& log) {
  log->Debug("setup terminate signal handler");
  log->Debug("setup USR1 signal handler");
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, sig);
  bool stopped = false;
  while (!ctx.Done()) {
    timespec wait{0, 200 * 1000 * 1000};
    siginfo_t info{};
    int sig = ::sigtimedwait(&set, &info, &wait);
    if (sig < 0) continue;  // timeout or interruption
    log->Debugf("got signal {}", ::sigabbrev_np(sig) ? ::sigabbrev_np(sig) : "?");
    if (sig == SIGUSR1) {
      std::string dump = DumpStacks();
      std::fwrite(dump.data(), 1, dump.size(), stdout);
      std::fflush(stdout);
      continue;
    }
    // The loop goes on after stop, so stack dumps still work while the daemon shuts down.
    if (!stopped) {
      stopped = true;
      stop();
    }
  }
}

}  // namespace vvz::cmd::rezaradi
