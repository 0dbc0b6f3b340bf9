/*
 * Runs real etcd processes on loopback ports and takes them down again. Start makes a temporary
 * directory, picks ports, launches the members and waits until all are healthy, in up to five
 * attempts; the destructor kills the members and removes the directory. The methods share each
 * member's pid, which is above zero only from the fork until the child is reaped, and which
 * decides whether signals and restarts act. Health and metrics come from a separate plain HTTP
 * listener.
 */
#include "internal/testsupport/etcd/server.h"
#include "internal/core/errno_text.h"
#include "internal/testsupport/net/free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vvz::testsupport::etcd {
namespace {

// The body of GET path on the member's metrics listener; empty on failure.
std::string HTTPGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  // A frozen member's kernel still accepts connections, so one-second limits on sending and
  // receiving keep the caller from blocking for good.
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string resp;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // With HTTP/1.0 the server closes the connection after its reply, so the read loop ends at end
    // of file and needs no length.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  auto body = resp.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : resp.substr(body + 4);
}

// True when GET /health on the port answers {"health":"true"}.
bool Healthy(int port) { return HTTPGet(port, "/health").find("\"health\":\"true\"") != std::string::npos; }

}  // namespace

core::Result<std::unique_ptr<Server>> Server::Start(const core::Context& parent, Options options) {
  if (options.members < 1) return core::Fail(core::New("etcd test server: at least one member"));
  std::unique_ptr<Server> s(new Server());
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/vvz-etcd-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  // mkdtemp fills in the X characters in place. dir_ is set right after, so each later return
  // leaves the directory to the destructor.
  if (!mkdtemp(pattern.data())) return core::Fail(core::Errorf("mkdtemp: {}", core::ErrnoText(errno)));
  s->dir_ = pattern;
  s->tls_ = options.tls;
  if (s->tls_)
    if (auto err = s->MakeCertificates()) return core::Fail(err);
  // A port found free may be taken by another test before etcd binds it:
  // then every member is stopped and the start tried again on new ports.
  core::Error last;
  // Each attempt has its own data and log names, m0-0 and then m0-1, so a retry never reads the
  // state of the attempt before.
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (size_t i = 0; i < s->members_.size(); ++i) s->Signal(i, SIGKILL, 1000);
    s->members_.clear();
    std::vector<std::string> peers;
    for (int i = 0; i < options.members; ++i) {
      Member m;
      m.name = fmt::format("m{}", i);
      m.data_dir = fmt::format("{}/{}-{}", s->dir_, m.name, attempt);
      m.log_file = fmt::format("{}/{}-{}.log", s->dir_, m.name, attempt);
      auto cp = net::FreePort();
      if (!cp) return core::Fail(cp.error());
      auto pp = net::FreePort();
      if (!pp) return core::Fail(pp.error());
      auto mp = net::FreePort();
      if (!mp) return core::Fail(mp.error());
      m.client_port = *cp;
      m.peer_port = *pp;
      m.metrics_port = *mp;
      peers.push_back(fmt::format("{}=http://127.0.0.1:{}", m.name, m.peer_port));
      s->members_.push_back(m);
    }
    s->initial_cluster_ = fmt::format("{}", fmt::join(peers, ","));
    last = {};
    // All members are launched before any is waited for: a cluster of three needs two running to
    // elect a leader, so the first alone would never become healthy.
    for (size_t i = 0; i < s->members_.size() && !last; ++i) last = s->Launch(i, true);
    if (last) return core::Fail(last);
    auto [ctx, cancel] = core::WithTimeout(parent, std::chrono::seconds(30));
    for (size_t i = 0; i < s->members_.size() && !last; ++i) last = s->WaitHealthy(ctx, i);
    cancel();
    if (!last) return s;
    // A port taken meanwhile, or a member that died before it could say
    // why (seen on a loaded machine): both are worth another start.
    if (last.Text().find("address already in use") == std::string::npos &&
        last.Text().find("exited during start-up") == std::string::npos)
      break;
  }
  return core::Fail(last);
}

core::Error Server::Launch(size_t i, bool fresh) {
  Member& m = members_[i];
  std::string scheme = tls_ ? "https" : "http";
  // Metrics stay on plain http even with tls, so HTTPGet can probe health without certificates.
  std::vector<std::string> args = {
      "etcd",
      "--name", m.name,
      "--data-dir", m.data_dir,
      "--listen-client-urls", fmt::format("{}://127.0.0.1:{}", scheme, m.client_port),
      "--advertise-client-urls", fmt::format("{}://127.0.0.1:{}", scheme, m.client_port),
      "--listen-metrics-urls", fmt::format("http://127.0.0.1:{}", m.metrics_port),
      "--listen-peer-urls", fmt::format("http://127.0.0.1:{}", m.peer_port),
      "--initial-advertise-peer-urls", fmt::format("http://127.0.0.1:{}", m.peer_port),
      "--initial-cluster", initial_cluster_,
      "--initial-cluster-token", fmt::format("vvz-test-{}", getpid()),
      "--initial-cluster-state", fresh ? "new" : "existing",
      "--heartbeat-interval", "50",
      "--election-timeout", "500",
      "--logger", "zap",
      "--log-level", "warn",
  };
  if (tls_) {
    for (std::string a : {"--cert-file", server_cert_.c_str(), "--key-file", server_key_.c_str(), "--trusted-ca-file",
                          tls_files_.CAFile.c_str(), "--client-cert-auth"})
      args.push_back(a);
  }
  // The pointers refer into args, which must not change from here until exec. Building the array
  // before fork keeps memory allocation out of the child.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int log = open(m.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return core::Errorf("open {}: {}", m.log_file, core::ErrnoText(errno));
  // Read before fork, so that the child can notice a parent that died before prctl took effect.
  // Linux ties the death signal to the thread that forked, so Start and RestartMember belong on a
  // thread that outlives the members.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(log);
    return core::Errorf("fork: {}", core::ErrnoText(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(log, 1);
    dup2(log, 2);
    // If etcd cannot be run, the child ends with 127, and WaitHealthy reports that status as an
    // exit during start-up.
    execvp("etcd", argv.data());
    _exit(127);
  }
  close(log);
  m.pid = pid;
  return {};
}

core::Error Server::WaitHealthy(const core::Context& ctx, size_t i) {
  Member& m = members_[i];
  for (;;) {
    if (Healthy(m.metrics_port)) return {};
    int status = 0;
    if (waitpid(m.pid, &status, WNOHANG) == m.pid) {
      // The child is reaped now and its pid may be reused, so it is cleared before anything can
      // signal it.
      m.pid = -1;
      std::string how = WIFEXITED(status) ? fmt::format("status {}", WEXITSTATUS(status))
                                          : fmt::format("signal {}", WTERMSIG(status));
      // The log tail belongs in the error: Start searches this text for a taken port to decide on
      // another attempt.
      return core::Errorf("etcd member {} exited during start-up ({}): {}", m.name, how, LogTail(i));
    }
    if (ctx.Sleep(std::chrono::milliseconds(50))) {
      return core::Errorf("etcd member {} did not become healthy: {}", m.name, LogTail(i));
    }
  }
}

std::string Server::LogTail(size_t i) const {
  std::ifstream in(members_[i].log_file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Of a 5000-byte log, the part from offset 3000 on is kept.
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
}

// Sends sig, polls every 10 ms for the child's end, and falls back to SIGKILL with a blocking wait
// once graceMs has passed. On return the pid is -1, so a second call does nothing.
void Server::Signal(size_t i, int sig, int graceMs) {
  Member& m = members_[i];
  if (m.pid <= 0) return;
  kill(m.pid, sig);
  kill(m.pid, SIGCONT);  // a frozen member acts on the signal too
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(m.pid, &status, WNOHANG);
    if (r == m.pid || r < 0) break;
    if (std::chrono::steady_clock::now() >= until) {
      kill(m.pid, SIGKILL);
      waitpid(m.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m.pid = -1;
}

void Server::FreezeMember(size_t i) {
  if (members_[i].pid > 0) kill(members_[i].pid, SIGSTOP);
}
void Server::ThawMember(size_t i) {
  if (members_[i].pid > 0) kill(members_[i].pid, SIGCONT);
}
std::string Server::Metrics(size_t i) const { return HTTPGet(members_[i].metrics_port, "/metrics"); }

void Server::StopMember(size_t i) { Signal(i, SIGTERM, 5000); }
void Server::KillMember(size_t i) { Signal(i, SIGKILL, 5000); }

void Server::Stop() {
  // All are signalled first so that they shut down side by side. StopMember then gives each up to
  // 5 s from its own turn, so three hung members take about 15 s.
  for (auto& m : members_) {
    if (m.pid <= 0) continue;
    kill(m.pid, SIGTERM);
    kill(m.pid, SIGCONT);
  }
  for (size_t i = 0; i < members_.size(); ++i) StopMember(i);
}

void Server::Kill() {
  for (auto& m : members_)
    if (m.pid > 0) kill(m.pid, SIGKILL);
  for (size_t i = 0; i < members_.size(); ++i) KillMember(i);
}

core::Error Server::RestartMember(const core::Context& parent, size_t i) {
  // A running member is left alone and counts as success. A stopped one starts as part of an
  // existing cluster on its old ports and data, so it comes back as the same member.
  if (members_[i].pid > 0) return {};
  if (auto err = Launch(i, false)) return err;
  auto [ctx, cancel] = core::WithTimeout(parent, std::chrono::seconds(30));
  auto err = WaitHealthy(ctx, i);
  cancel();
  return err;
}

core::Error Server::MakeCertificates() {
  // A throw-away authority, a server certificate for 127.0.0.1 and a client
  // certificate, all on P-256 keys (quick to make).
  std::string d = dir_;
  // set -e ends the script at the first failing command, which system then reports. The keys have
  // no pass phrase, so etcd can read them unattended, and the certificates name the IP address
  // because clients connect by it.
  std::string script = fmt::format(
      "set -e; cd '{0}'; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=vvz-test-ca -keyout ca.key -out ca.crt; "
      "for who in server client; do "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=$who "
      "-keyout $who.key -out $who.csr; "
      "printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n' > $who.ext; "
      "openssl x509 -req -in $who.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile $who.ext -out $who.crt; done",
      d);
  {
    std::ofstream out(d + "/certs.sh");
    out << script << "\n";
  }
  std::string cmd = "sh '" + d + "/certs.sh' >'" + d + "/openssl.log' 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream in(d + "/openssl.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return core::Errorf("making test certificates failed: {}", ss.str());
  }
  tls_files_ = TLSFiles{.CAFile = d + "/ca.crt", .CertFile = d + "/client.crt", .KeyFile = d + "/client.key"};
  server_cert_ = d + "/server.crt";
  server_key_ = d + "/server.key";
  return {};
}

std::vector<std::string> Server::Endpoints() const {
  std::vector<std::string> out;
  for (const auto& m : members_)
    out.push_back(fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", m.client_port));
  return out;
}

std::string Server::EndpointList() const { return fmt::format("{}", fmt::join(Endpoints(), ",")); }

Server::~Server() {
  // The members must be gone first, or they could go on writing into the directory being removed.
  // The error code form keeps remove_all from throwing out of the destructor.
  Kill();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace vvz::testsupport::etcd
