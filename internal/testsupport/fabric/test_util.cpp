/*
 * Probes a fabric from the outside: TCP connections tried from inside a host's or the router's
 * network, an exchange with a loopback port, a run of the fabric script as a child process, and a
 * search of the machine for traces of a fabric by name. The helpers share no state and report
 * trouble through their return values, leaving assertions to the calling test.
 */
#include "internal/testsupport/fabric/test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vvz::testsupport::fabric {
namespace {

// The socket is non-blocking so that timeout_ms bounds the wait for the handshake. No name is
// looked up, so the address has to be a numeric IPv4 one.
bool ConnectHere(const std::string& address, int port, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int soerr = 1;
    socklen_t len = sizeof soerr;
    // A refused connection makes the socket ready as well, so poll alone proves nothing; SO_ERROR
    // is 0 only when the handshake succeeded.
    ok = poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

bool Connects(const Fabric& f, int from, const std::string& address, int port, int timeout_ms) {
  bool ok = false;
  auto body = [&] { ok = ConnectHere(address, port, timeout_ms); };
  // The body stores its answer through a reference, so an error from the fabric and a failed
  // connection both end as false.
  core::Error err = from == 0 ? f.InRouterNetwork(body) : f.InHostNetwork(from, body);
  return !err && ok;
}

std::string Exchange(int port, const std::string& send, size_t n) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      write(fd, send.data(), send.size()) == static_cast<ssize_t>(send.size())) {
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      // The two seconds start anew for each wait. A peer that sends fewer than n bytes and keeps
      // the connection open costs one such wait before the bytes so far are returned.
      if (poll(&p, 1, 2000) != 1) break;
      char buf[4096];
      // Asks for no more than is still missing: with n = 5000 the first read takes at most 4096
      // bytes and, if it got them all, the second at most 904.
      ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
  }
  close(fd);
  return got;
}

ScriptResult RunScript(const std::vector<std::string>& args, const std::optional<Credentials>& as) {
  char path[] = "/tmp/vvz-fabric-script-XXXXXX";
  int fd = mkstemp(path);
  ScriptResult result;
  if (fd < 0) return result;
  SpawnSpec spec;
  spec.path = "/bin/bash";
  spec.argv = {"bash", VVZ_FABRIC_SCRIPT_FOR_TESTS};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // Both streams go to one file rather than a pipe, so a script with much output cannot block
  // while WaitChild waits for it.
  spec.stdout_fd = fd;
  spec.stderr_fd = fd;
  spec.credentials = as;
  spec.dir = "/";
  auto pid = Spawn(spec);
  if (pid) {
    auto code = WaitChild(core::Context::Background(), *pid);
    if (code) result.code = *code;
  } else {
    result.output = pid.error().Text();
  }
  // Opening the file by its path gives a read position of its own at the start; the position of fd
  // is shared with the child and has moved with its writes.
  std::ifstream in(path);
  result.output += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  close(fd);
  unlink(path);
  return result;
}

std::string Leftovers(const std::string& name) {
  std::string found;
  if (DIR* d = opendir("/run/netns")) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.starts_with(name + "-")) found += "namespace " + n + "\n";
    }
    closedir(d);
  }
  // The fabric's links live in its own namespaces, never in the machine's.
  if (DIR* d = opendir("/sys/class/net")) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.starts_with(name)) found += "link " + n + "\n";
    }
    closedir(d);
  }
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // Matches the name as a whole path component, in the middle of a path or at its end: "t1" is
    // found in "/run/t1/x" and in "/run/t1 ", but not in "/run/t10/x".
    if (line.find("/" + name + "/") != std::string::npos || line.find("/" + name + " ") != std::string::npos) {
      found += "mount " + line + "\n";
    }
  }
  if (access(("/var/tmp/vvz-fabric/" + name).c_str(), F_OK) == 0) found += "directory /var/tmp/vvz-fabric/" + name + "\n";
  return found;
}

}  // namespace vvz::testsupport::fabric
