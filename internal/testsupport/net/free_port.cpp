#include "internal/testsupport/net/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>

#include "internal/core/errno_text.h"

namespace vvz::testsupport::net {

namespace {

// Ports are drawn below the system's ephemeral range (32768 and up on
// Linux): a port taken from that range can be handed, a moment later, to
// the source side of some outgoing connection of a parallel test, and a
// server that binds several addresses then binds only some of them. The
// band the test clusters use for their fixed velha ports stays out.
constexpr int kLow = 20000;
constexpr int kHigh = 32000;
constexpr int kReservedLow = 25400;
constexpr int kReservedHigh = 25500;

int Draw() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(kLow, kHigh - 1);
  for (;;) {
    int p = pick(rng);
    if (p < kReservedLow || p >= kReservedHigh) return p;
  }
}

// Whether nothing holds the port on any address: a bind to the wildcard
// address fails while any socket is bound to the port.
core::Result<bool> Free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(core::Errorf("find a free port: socket: {}", core::ErrnoText(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  int e = errno;
  close(fd);
  if (!ok && e != EADDRINUSE && e != EACCES)
    return core::Fail(core::Errorf("find a free port: bind: {}", core::ErrnoText(e)));
  return ok;
}

}  // namespace

core::Result<int> FreePort() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = Draw();
    auto free = Free(port);
    if (!free) return core::Fail(free.error());
    if (*free) return port;
  }
  return core::Fail(core::New("find a free port: none free after 200 tries"));
}

}  // namespace vvz::testsupport::net
