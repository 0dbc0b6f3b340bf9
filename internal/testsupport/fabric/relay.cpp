/*
 * Relays TCP connections from a loopback port to a target reached from another network namespace.
 * Start opens the listening socket on the calling thread, then starts an acceptor thread that
 * enters the namespace and runs Accept. Accept gives each client a pump thread, where Serve
 * connects to the target and copies bytes both ways with Move. Acceptor and pumps poll stop_fd_,
 * which the destructor makes readable before it joins them.
 */
#include "internal/testsupport/fabric/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "internal/adapter/os/errors.h"
#include "internal/testsupport/fabric/netns.h"

namespace vvz::testsupport::fabric {
namespace {

constexpr int kConnectTimeoutMs = 5000;

// Connects to address:port within the time-out; -1 when it cannot.
int ConnectWithin(const sockaddr_in& to, int stop_fd) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The socket is non-blocking, so connect normally gives EINPROGRESS and the outcome is awaited
  // with poll, which also lets stop_fd_ cut the wait short.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  if (errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
  int n;
  do {
    n = poll(fds, 2, kConnectTimeoutMs);
  } while (n < 0 && errno == EINTR);
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // A refused connection makes the socket writable too, so only an SO_ERROR of 0 proves success; n
  // of 0 is the time-out.
  if (n <= 0 || (fds[1].revents & POLLIN) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 ||
      soerr != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Moves what is readable on from to to; false at the end of from or on an
// error.
bool Move(int from, int to) {
  char buf[16384];
  ssize_t n = read(from, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  // write may take only part: of 16384 bytes read with 10000 written, the next round sends the
  // 6384 left from offset 10000.
  for (ssize_t off = 0; off < n;) {
    pollfd out{to, POLLOUT, 0};
    ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
      poll(&out, 1, 1000);
      continue;
    }
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

core::Result<std::unique_ptr<Relay>> Relay::Start(const std::string& ns_file, const std::string& address,
                                                   int port) {
  std::unique_ptr<Relay> relay(new Relay());
  relay->address_ = address;
  relay->port_ = port;
  in_addr probe{};
  if (inet_pton(AF_INET, address.c_str(), &probe) != 1) {
    return core::Fail(core::Errorf("relay to {}: not an IPv4 address", address));
  }
  relay->stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // A socket stays in the namespace where it was created, so the listener remains on the caller's
  // loopback although Accept runs in another namespace.
  relay->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (relay->stop_fd_ < 0 || relay->listen_fd_ < 0) {
    return core::Fail(core::Errorf("relay to {}:{}: {}", address, port, adapter::os::ErrnoText(errno)));
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof local;
  if (bind(relay->listen_fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(relay->listen_fd_, 64) != 0 ||
      getsockname(relay->listen_fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return core::Fail(core::Errorf("relay to {}:{}: listen: {}", address, port, adapter::os::ErrnoText(errno)));
  }
  // The bind asked for port 0, so the kernel chose a free one, which getsockname has written into
  // local.
  relay->local_port_ = ntohs(local.sin_port);
  std::promise<core::Error> entered;
  auto entered_result = entered.get_future();
  relay->acceptor_ = std::thread([r = relay.get(), &entered, ns_file] {
    core::Error err = EnterNetwork(ns_file);
    entered.set_value(err);
    if (!err) r->Accept();
  });
  // Waits until the thread has entered the namespace or failed; on failure the thread ends without
  // accepting, and dropping relay joins it and closes both descriptors.
  if (auto err = entered_result.get()) return core::Fail(core::Wrap(err, "relay"));
  return relay;
}

void Relay::Accept() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    // Finished pumps are reaped only when a new client arrives. pumps_ is a list, so erasing one
    // leaves the Pump pointers held by other threads valid.
    for (auto it = pumps_.begin(); it != pumps_.end();) {
      if (it->done) {
        it->thread.join();
        it = pumps_.erase(it);
      } else {
        ++it;
      }
    }
    // Threads made here inherit this thread's network namespace.
    Pump& pump = pumps_.emplace_back();
    pump.thread = std::thread([this, client, p = &pump] { Serve(client, p); });
  }
}

void Relay::Serve(int client, Pump* self) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  inet_pton(AF_INET, address_.c_str(), &to.sin_addr);
  int target = ConnectWithin(to, stop_fd_);
  if (target >= 0) {
    int one = 1;
    setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool client_open = true, target_open = true;
    while (client_open || target_open) {
      // poll skips a negative descriptor; a side that has ended would otherwise report its end on
      // every call and make the loop spin.
      pollfd fds[3] = {{client_open ? client : -1, POLLIN, 0},
                       {target_open ? target : -1, POLLIN, 0},
                       {stop_fd_, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents & POLLIN) break;
      // One side's end is passed on as a half close of the other.
      if (client_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !Move(client, target)) {
        client_open = false;
        shutdown(target, SHUT_WR);
        if (fds[0].revents & POLLERR) break;
      }
      if (target_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !Move(target, client)) {
        target_open = false;
        shutdown(client, SHUT_WR);
        if (fds[1].revents & POLLERR) break;
      }
    }
    close(target);
  }
  close(client);
  // Set last, so that the join in Accept, made once done is seen, waits for no more traffic.
  self->done = true;
}

Relay::~Relay() {
  // Nothing reads the eventfd, so one write keeps it readable for every thread that polls it.
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(stop_fd_, &one, sizeof one);
    (void)ignored;
  }
  // The acceptor goes first: after it has ended no pump can be added, and the list can be walked
  // without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& pump : pumps_) {
    if (pump.thread.joinable()) pump.thread.join();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

}  // namespace vvz::testsupport::fabric
