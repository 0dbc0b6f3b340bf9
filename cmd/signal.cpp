#include "cmd/signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vvz::cmd {
namespace {

int g_pipe[2] = {-1, -1};

extern "C" void OnWatchedSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: once nobody reads, further signals are simply dropped.
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void SignalHandler::Start() {
  if (g_pipe[0] < 0) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The reader blocks; only the writer in the handler must not.
    ::fcntl(g_pipe[0], F_SETFL, ::fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = OnWatchedSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
  }
  int fd = g_pipe[0];
  std::thread([fd, callback = callback_] {
    unsigned char b = 0;
    for (;;) {
      ssize_t n = ::read(fd, &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    if (callback) callback();
  }).detach();
}

}  // namespace vvz::cmd
