/*
 * Runs the system's sshd as a child process on a loopback port, with keys and files made for one
 * Server object. Prepare runs once and makes what does not depend on the port: the account, the
 * directory, the key pairs and the authorized keys. Launch picks a port, writes the files that
 * name it, starts sshd and waits until it answers; Start repeats Launch alone when it fails. The
 * destructor ends sshd first and then removes the directory.
 */
#include "internal/testsupport/sshd/sshd.h"
#include "internal/adapter/os/account.h"
#include "internal/core/errno_text.h"
#include "internal/testsupport/net/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vvz::testsupport::sshd {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kServiceAccount = "postgres";

// Runs a program by its full path, without a shell, and discards its standard output; error output
// still shows. The number in the error is the raw wait status, so a program that could not be
// executed (exit code 127) is reported as 127 * 256 = 32512.
core::Error RunQuiet(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid < 0) return core::Errorf("fork: {}", core::ErrnoText(errno));
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // A signal handled during the wait interrupts it without the child having ended, so the wait is
  // repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return core::Errorf("{} failed ({})", argv[0], status);
  return {};
}

core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return core::Fail(core::Errorf("read {}: {}", path, core::ErrnoText(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

core::Error WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  // Closing before the check flushes the buffer, so an error that shows up only at the final
  // write, such as a full disk, is reported too.
  out.close();
  if (!out) return core::Errorf("write {}", path);
  return {};
}


// True once the server greets with its version line.
bool Answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The read gives up after 2 s, so a listener that accepts but stays silent cannot block the
    // caller's loop for good.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4] = {};
    // An SSH server sends its version line first, without waiting for the client. MSG_WAITALL asks
    // for all 4 bytes even if they arrive in pieces.
    ok = recv(fd, buf, 4, MSG_WAITALL) == 4 && std::string_view(buf, 4) == "SSH-";
  }
  close(fd);
  return ok;
}

}  // namespace

core::Result<std::unique_ptr<Server>> Server::Start() {
  std::unique_ptr<Server> server(new Server());
  if (auto err = server->Prepare()) return core::Fail(err);
  core::Error last;
  // Another process can take the port between FreePort and sshd's own bind. Each attempt therefore
  // goes through Launch again, which picks a new port and rewrites the files that contain it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    last = server->Launch();
    if (!last) return server;
  }
  return core::Fail(last);
}

core::Error Server::Prepare() {
  // Run as root, the server runs as and accepts the unprivileged server
  // account, the way the system's hosts are reached (root sessions are
  // not allowed to be signalled, and root's login files are not ours).
  auto pw = geteuid() == 0 ? adapter::os::LookupAccount(kServiceAccount) : adapter::os::CurrentAccount();
  if (!pw) return core::New("cannot find the account to log in as");
  user_ = pw->Name;
  uid_ = pw->Uid;
  gid_ = pw->Gid;
  char tmpl[] = "/tmp/vvz-sshd-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return core::Errorf("mkdtemp: {}", core::ErrnoText(errno));
  dir_ = tmpl;
  // Writes the private key to name and the public key to name.pub, both in dir_.
  auto keygen = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> argv = {kKeygen, "-q", "-N", "", "-C", "vvz-test", "-f", dir_ + "/" + name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunQuiet(argv);
  };
  // In order: the server's host key, a second host key that sshd is not given and that fills the
  // wrong known-hosts file, the two accepted user keys, and a user key that is left out of
  // authorized_keys.
  for (auto& [name, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"host_ed25519", {"-t", "ed25519"}},
           {"other_host_ed25519", {"-t", "ed25519"}},
           {"id_ed25519", {"-t", "ed25519"}},
           {"id_rsa", {"-t", "rsa", "-b", "2048", "-m", "PEM"}},
           {"stranger", {"-t", "ed25519"}}}) {
    if (auto err = keygen(name, extra)) return err;
  }
  auto user_key = ReadFile(dir_ + "/id_ed25519.pub");
  auto rsa_key = ReadFile(dir_ + "/id_rsa.pub");
  if (!user_key || !rsa_key) return core::New("cannot read the user keys");
  // Each .pub file is one line ending in a line break, so joining the two gives one accepted key
  // per line.
  if (auto err = WriteFile(dir_ + "/authorized_keys", *user_key + *rsa_key)) return err;
  if (auto err = WriteFile(dir_ + "/known_hosts_empty", "")) return err;
  return GiveToAccount();
}

// Hands the directory and its direct entries to the account sshd will run as. It needs to read the
// private host key, which ssh-keygen makes readable by its owner only, and to create its pid file
// in the directory. Without root the files already have the right owner.
core::Error Server::GiveToAccount() {
  if (geteuid() != 0) return {};
  std::error_code ec;
  if (chown(dir_.c_str(), uid_, gid_) != 0) return core::Errorf("chown {}: {}", dir_, core::ErrnoText(errno));
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    if (chown(entry.path().c_str(), uid_, gid_) != 0) {
      return core::Errorf("chown {}: {}", entry.path().string(), core::ErrnoText(errno));
    }
  }
  return {};
}

core::Error Server::Launch() {
  auto port = net::FreePort();
  if (!port) return port.error();
  port_ = *port;
  // StrictModes is off so that sshd does not refuse authorized_keys over the ownership or modes of
  // the path leading to it. Public keys are the only login method left on, and only user_ may log
  // in.
  std::string config = fmt::format(
      "Port {}\n"
      "ListenAddress 127.0.0.1\n"
      "HostKey {}/host_ed25519\n"
      "PidFile {}/sshd.pid\n"
      "AuthorizedKeysFile {}/authorized_keys\n"
      "UsePAM no\n"
      "StrictModes no\n"
      "PermitRootLogin prohibit-password\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "AllowUsers {}\n"
      "PrintMotd no\n"
      "LogLevel ERROR\n",
      port_, dir_, dir_, dir_, user_);
  if (auto err = WriteFile(dir_ + "/sshd_config", config)) return err;

  auto host_pub = ReadFile(dir_ + "/host_ed25519.pub");
  auto other_pub = ReadFile(dir_ + "/other_host_ed25519.pub");
  if (!host_pub || !other_pub) return core::New("cannot read the host keys");
  auto entry = [&](const std::string& pub) {
    std::istringstream in(pub);
    std::string type, key;
    in >> type >> key;
    return fmt::format("[127.0.0.1]:{} {} {}\n", port_, type, key);
  };
  if (auto err = WriteFile(dir_ + "/known_hosts", entry(*host_pub))) return err;
  if (auto err = WriteFile(dir_ + "/known_hosts_wrong", entry(*other_pub))) return err;
  // Prepare has already done this once, but the config and known-hosts files were written after
  // that.
  if (auto err = GiveToAccount()) return err;

  std::string config_path = dir_ + "/sshd_config";
  std::string log_path = dir_ + "/sshd.log";
  pid_t pid = fork();
  if (pid < 0) return core::Errorf("fork: {}", core::ErrnoText(errno));
  if (pid == 0) {
    // Opened before the ids change; the open stream stays usable afterwards. Append mode keeps the
    // output of earlier attempts.
    freopen(log_path.c_str(), "a", stderr);
    freopen("/dev/null", "w", stdout);
    if (geteuid() == 0) {
      // Groups go first, because after setuid the process may no longer change them.
      if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(126);
    }
    // -D keeps sshd in the foreground, so pid_ remains the server's own pid, and -e sends its log
    // to stderr, which is the log file here. sshd insists on being started by an absolute path.
    execl(kSshd, kSshd, "-D", "-e", "-f", config_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped, so neither a later attempt nor the destructor may signal this pid.
      pid_ = -1;
      auto log = ReadFile(log_path);
      return core::Errorf("sshd exited at start: {}", log ? *log : "");
    }
    // sshd writes its pid file once it listens: only then is the port
    // known to be ours and not another server's.
    if (auto pid_text = ReadFile(dir_ + "/sshd.pid"); pid_text && std::atoi(pid_text->c_str()) == pid_ &&
                                                      Answers(port_)) {
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ends the silent child before returning, so a further attempt does not leave two servers
  // running.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return core::New("sshd did not answer within 10s");
}

Server::~Server() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waits for sshd to be gone, so that it no longer writes into the directory while it is being
    // removed.
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace vvz::testsupport::sshd
