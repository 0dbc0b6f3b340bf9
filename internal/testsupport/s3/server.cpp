/*
 * Runs an S3 server under Node as a child process for as long as a Server object lives. Start has
 * Prepare lay out a temporary directory with credentials, a data folder and, for TLS,
 * certificates; then Launch forks the child and learns its port from the log it writes. From then
 * on pid_ carries the state: it is above 0 only while there is a child that has not been waited
 * for, and Signal, which Stop and Kill share, sets it back to -1. The destructor ends the child
 * before it deletes the directory.
 */
#include "internal/testsupport/s3/server.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/adapter/os/account.h"
#include "internal/core/errno_text.h"

namespace vvz::testsupport::s3 {
namespace {

// A file that cannot be opened reads as an empty string, so the polling in Launch and LogTail need
// no error path.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each random byte gives two digits, high half first: 0xa7 becomes "a7", so 6 bytes return 12
// characters.
std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out += kHex[v >> 4];
    out += kHex[v & 0xf];
  }
  return out;
}

}  // namespace

std::string InstallDir() { return VVZ_S3_SERVER_DIR; }

// port_ stays 0 until Launch has read it from the log, so these settings are of use only once
// Start has returned the Server.
entities::backup::S3Config Server::Config() const {
  entities::backup::S3Config c;
  c.Host = Host();
  c.Port = std::to_string(port_);
  c.AccessKey = accessKey_;
  c.SecretKey = secretKey_;
  c.Bucket = bucket_;
  c.Region = "us-east-1";
  c.HTTPS = tls_ ? "on" : "off";
  return c;
}

core::Result<std::unique_ptr<Server>> Server::Start(const core::Context& parent, Options options) {
  const std::string launcher = InstallDir() + "/launch.js";
  // Checked before anything is created, so a missing install leaves no directory behind.
  if (access(launcher.c_str(), R_OK) != 0)
    return core::Fail(core::Errorf("S3 test server not installed ({} missing): run scripts/install-deps.sh", launcher));
  // From here on a failing return destroys s, and its destructor ends the child and removes the
  // directory as far as they exist.
  std::unique_ptr<Server> s(new Server());
  if (auto err = s->Prepare(options)) return core::Fail(err);
  // The 60 s begin after Prepare, so the time spent making certificates does not count towards
  // them.
  auto [ctx, cancel] = core::WithTimeout(parent, std::chrono::seconds(60));
  auto err = s->Launch(ctx);
  cancel();
  if (err) return core::Fail(err);
  return s;
}

core::Error Server::Prepare(const Options& options) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/vvz-s3-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  // mkdtemp replaces the six X's inside pattern itself, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) return core::Errorf("mkdtemp: {}", core::ErrnoText(errno));
  dir_ = pattern;
  bucket_ = options.bucket;
  tls_ = options.tls;
  accessKey_ = "vvz-" + RandomHex(6);
  secretKey_ = RandomHex(20);
  // Only root can switch accounts. For other users uid_ and gid_ keep their 0 and are not used.
  if (geteuid() == 0) {
    auto account = adapter::os::LookupAccount("postgres");
    if (!account) return account.error();
    uid_ = account->Uid;
    gid_ = account->Gid;
  }
  const std::string creds = dir_ + "/credentials";
  {
    int fd = open(creds.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return core::Errorf("open {}: {}", creds, core::ErrnoText(errno));
    std::string text = accessKey_ + ":" + secretKey_ + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok) return core::Errorf("write {}: {}", creds, core::ErrnoText(errno));
  }
  if (mkdir((dir_ + "/data").c_str(), 0700) != 0) return core::Errorf("mkdir: {}", core::ErrnoText(errno));
  if (tls_)
    if (auto err = MakeCertificates()) return err;
  // Root created the files above with owner-only modes, so the account could not read the
  // credentials or write to data without owning them. This has to follow MakeCertificates, since
  // the walk reaches only files that already exist.
  if (geteuid() == 0) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_, ec))
      if (chown(entry.path().c_str(), uid_, gid_) != 0)
        return core::Errorf("chown {}: {}", entry.path().string(), core::ErrnoText(errno));
    // The walk yields the entries below dir_ but not dir_ itself.
    if (chown(dir_.c_str(), uid_, gid_) != 0) return core::Errorf("chown {}: {}", dir_, core::ErrnoText(errno));
  }
  return {};
}

core::Error Server::MakeCertificates() {
  // Makes a throw-away authority, then a server key and request, then signs the request. The
  // address goes into subjectAltName because clients that connect by IP match it there; set -e
  // ends the script at the first command that fails.
  std::string script = fmt::format(
      "set -e; cd '{0}'; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=vvz-s3-test-ca -keyout ca.key -out ca.crt; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout server.key -out server.csr; "
      "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext; "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile server.ext -out server.crt",
      dir_);
  pid_t pid = fork();
  if (pid < 0) return core::Errorf("fork: {}", core::ErrnoText(errno));
  if (pid == 0) {
    int log = open((dir_ + "/openssl.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return core::Errorf("making test certificates failed: {}", ReadFile(dir_ + "/openssl.log"));
  return {};
}

core::Error Server::Launch(const core::Context& ctx) {
  const std::string logFile = dir_ + "/server.log";
  // The server makes its listings' continuation tokens with a cipher that
  // OpenSSL 3 keeps in its legacy provider.
  std::vector<std::string> args = {"node", "--openssl-legacy-provider", InstallDir() + "/launch.js", "--directory", dir_ + "/data",
                                   "--address", Host(), "--port", "0", "--bucket", bucket_,
                                   "--credentials", dir_ + "/credentials"};
  if (tls_) {
    for (const std::string& a : {std::string("--key"), dir_ + "/server.key", std::string("--cert"), dir_ + "/server.crt"})
      args.push_back(a);
  }
  // argv holds pointers into the strings of args, so args must not change or go away before exec.
  // Both are built before the fork because the child must not allocate memory.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return core::Errorf("open {}: {}", logFile, core::ErrnoText(errno));
  const bool drop = geteuid() == 0;
  const uid_t uid = uid_;
  const gid_t gid = gid_;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(log);
    return core::Errorf("fork: {}", core::ErrnoText(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl ran would trigger no signal later; a changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // dup2 does not copy the close-on-exec flag, so descriptors 1 and 2 survive exec while log
    // itself closes.
    dup2(log, 1);
    dup2(log, 2);
    // The order matters: after setuid the process no longer has the right to change its groups.
    if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    execvp("node", argv.data());
    _exit(127);
  }
  close(log);
  pid_ = pid;
  for (;;) {
    std::string text = ReadFile(logFile);
    // Waits for the line break as well, since a half-written line could give a cut-off port, such
    // as 41 for 41873.
    if (auto at = text.find("listening "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      // "listening " is 10 characters long, so atoi starts at the first digit. Port 0 was
      // requested, which lets the system choose a free one.
      port_ = std::atoi(text.c_str() + at + 10);
      if (port_ > 0) return {};
    }
    int status = 0;
    // The child is reaped by this call, so pid_ is cleared to keep the destructor from signalling
    // a pid that may be reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return core::Errorf("S3 test server exited during start-up: {}", LogTail());
    }
    if (ctx.Sleep(std::chrono::milliseconds(50))) {
      Signal(SIGKILL, 1000);
      return core::Errorf("S3 test server did not start: {}", LogTail());
    }
  }
}

std::string Server::LogTail() const {
  std::string text = ReadFile(dir_ + "/server.log");
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
}

// Sends sig, then polls every 10 ms until the child is reaped or graceMs has passed, and falls
// back to SIGKILL. Calling it without a child does nothing, so Stop, Kill and the destructor can
// follow each other in any order.
void Server::Signal(int sig, int graceMs) {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  kill(pid_, SIGCONT);  // a frozen server acts on the signal too
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) break;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void Server::Stop() { Signal(SIGTERM, 5000); }
void Server::Kill() { Signal(SIGKILL, 5000); }
void Server::Freeze() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}
void Server::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

Server::~Server() {
  Kill();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace vvz::testsupport::s3
