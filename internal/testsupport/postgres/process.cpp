/*
 * Starts a program with its standard streams bound to three temporary files, waits for it, then
 * reads the output files back into the result. With files instead of pipes, large output cannot
 * block the child, and a daemon it leaves behind cannot hold up the caller by keeping a pipe open.
 * The checked variant turns a non-zero exit into an error on top of that. The liveness test is
 * separate and relies on signal 0 plus the state letter in /proc.
 */
#include "internal/testsupport/postgres/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/core/errno_text.h"

extern char** environ;

namespace vvz::testsupport::postgres {
namespace {

// Opens the file anew by path, so reading starts at byte 0 wherever the child's shared offset
// stands. A file that cannot be opened reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary file removed when it goes out of scope.
struct TempFile {
  std::string path;
  int fd = -1;
  TempFile() {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vvz-run-XXXXXX";
    // mkstemp replaces the X's in place, so path names the real file afterwards.
    fd = mkstemp(path.data());
  }
  ~TempFile() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
};

}  // namespace

bool RunningAsRoot() { return geteuid() == 0; }

core::Result<RunResult> Run(const std::vector<std::string>& argv_in, const RunOptions& opts) {
  std::vector<std::string> argv;
  // The "--" keeps setpriv from taking the program's own options. With this prefix argv[0] is
  // setpriv, so a missing program shows up as a non-zero exit, not as a failed start.
  if (opts.as_postgres && RunningAsRoot()) {
    argv = {"setpriv", "--reuid=postgres", "--regid=postgres", "--clear-groups", "--"};
  }
  argv.insert(argv.end(), argv_in.begin(), argv_in.end());

  TempFile in, out, err;
  if (in.fd < 0 || out.fd < 0 || err.fd < 0) {
    return core::Fail(core::Errorf("create temporary file: {}", core::ErrnoText(errno)));
  }
  if (!opts.input.empty()) {
    if (write(in.fd, opts.input.data(), opts.input.size()) != static_cast<ssize_t>(opts.input.size())) {
      return core::Fail(core::Errorf("write input: {}", core::ErrnoText(errno)));
    }
    // The child's descriptor 0 shares this offset; without the rewind it would start at the end
    // and read nothing.
    lseek(in.fd, 0, SEEK_SET);
  }

  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : opts.env) env[k] = v;
  // Sanitizer runtimes of the test binary must not leak into the tools.
  env.erase("LD_PRELOAD");
  // All strings are in place before any pointer is taken: a growing vector moves its strings,
  // which would leave earlier pointers dangling.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd, 2);
  // The directory changes in the child only, so servers started in parallel do not disturb each
  // other.
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Our own process group, so a test's Ctrl-C does not hit the servers
  // before the harness stops them.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, which is why rc and not errno is reported below.
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::Fail(core::Errorf("start {}: {}", argv[0], core::ErrnoText(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::Fail(core::Errorf("wait for {}: {}", argv[0], core::ErrnoText(errno)));
  }
  RunResult res;
  // A death by signal is reported as a shell does: SIGKILL (9) gives 137.
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  res.out = ReadFile(out.path);
  res.err = ReadFile(err.path);
  return res;
}

core::Result<std::string> RunChecked(const std::vector<std::string>& argv, const RunOptions& opts) {
  auto res = Run(argv, opts);
  if (!res) return core::Fail(res.error());
  if (res->exit_code != 0) {
    std::string name = argv.empty() ? "" : argv[0];
    auto slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    return core::Fail(core::Errorf("{} exited with status {}: {}", name, res->exit_code, res->err + res->out));
  }
  return std::move(res->out);
}

std::string ReadProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool ProcessAlive(long pid) {
  if (pid <= 1 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces or parentheses, so the last ')' ends it. In "42
  // (postgres) Z 1" it is at index 12 and the state letter at 14.
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return false;  // gone while we looked
  return !(paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

}  // namespace vvz::testsupport::postgres
