/*
 * Starts child processes and collects their exit status. Spawn prepares arguments, descriptors and
 * a close-on-exec pipe, then forks; the child sets up its session, streams, signals, namespaces,
 * directory and credentials, in that order, before execve. A step that fails is written to the
 * pipe as a ChildFailure, which the parent turns into an error; an end of file without one counts
 * as started. The returned pid must still be reaped, through WaitChild or ReapIfDone.
 */
#include "internal/testsupport/fabric/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "internal/adapter/os/errors.h"

namespace vvz::testsupport::fabric {
namespace {

// Steps of the child, reported back through the error pipe.
enum Step : int {
  kStepSession = 1,
  kStepStreams,
  kStepNet,
  kStepUts,
  kStepMnt,
  kStepDir,
  kStepGroups,
  kStepGid,
  kStepUid,
  kStepExec,
  kStepParent,
};

const char* StepText(int step) {
  switch (step) {
    case kStepSession: return "start a new session";
    case kStepStreams: return "set up the standard streams";
    case kStepNet: return "enter the network namespace";
    case kStepUts: return "enter the UTS namespace";
    case kStepMnt: return "enter the mount namespace";
    case kStepDir: return "change to the working directory";
    case kStepGroups: return "set the supplementary groups";
    case kStepGid: return "set the group";
    case kStepUid: return "set the user";
    case kStepExec: return "execute";
    case kStepParent: return "watch the parent";
    default: return "start";
  }
}

struct ChildFailure {
  int step;
  int err;
};

// Runs in the forked child, so it uses only write and _exit: exit would run the handlers and flush
// the stdio buffers copied from the parent.
[[noreturn]] void Fail(int pipe_fd, int step) {
  ChildFailure failure{step, errno};
  ssize_t ignored = write(pipe_fd, &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

// A descriptor at 3 or above, so that dup2 onto 0..2 never clobbers a
// source that is still needed.
int HighCopy(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

core::Result<Credentials> LookUpAccount(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return core::Fail(core::Errorf("look up account {}: {}", name, adapter::os::ErrnoText(rc)));
  // A missing account is not an error to getpwnam_r: it returns 0 and leaves found null.
  if (found == nullptr) return core::Fail(core::Errorf("look up account {}: no such account", name));
  Credentials creds{pw.pw_uid, pw.pw_gid, {}};
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // On a short buffer getgrouplist returns -1 and sets count to the number needed: with 70 groups
  // the first call fails and the second fits. On success count is the number found, so 3 groups
  // shrink the vector to 3.
  while (getgrouplist(name.c_str(), pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  creds.groups = std::move(groups);
  return creds;
}

std::optional<std::string> FindProgram(const std::string& name, const std::string& path_dirs) {
  if (name.empty()) return std::nullopt;
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return name;
  std::string_view rest = path_dirs;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // Cuts off the first entry: "/bin::/usr/bin" yields /bin, an empty entry that is skipped, then
    // /usr/bin.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

core::Result<pid_t> Spawn(const SpawnSpec& spec) {
  // Everything the child touches is made here, before the fork.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return core::Fail(core::Errorf("open /dev/null: {}", adapter::os::ErrnoText(errno)));
  int in = HighCopy(spec.stdin_fd >= 0 ? spec.stdin_fd : null_fd);
  int out = HighCopy(spec.stdout_fd >= 0 ? spec.stdout_fd : null_fd);
  int err = HighCopy(spec.stderr_fd >= 0 ? spec.stderr_fd : null_fd);
  close(null_fd);
  auto close_streams = [&] {
    for (int fd : {in, out, err})
      if (fd >= 0) close(fd);
  };
  if (in < 0 || out < 0 || err < 0) {
    int e = errno;
    close_streams();
    return core::Fail(core::Errorf("duplicate the standard streams: {}", adapter::os::ErrnoText(e)));
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_streams();
    return core::Fail(core::Errorf("pipe: {}", adapter::os::ErrnoText(e)));
  }
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  const Credentials* creds = spec.credentials ? &*spec.credentials : nullptr;
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close_streams();
    close(report[0]);
    close(report[1]);
    return core::Fail(core::Errorf("fork: {}", adapter::os::ErrnoText(e)));
  }
  if (pid == 0) {
    int fd = report[1];
    if (spec.die_with_parent) {
      // A parent that ended before prctl took effect would trigger no signal, so its pid is
      // compared with the one read before the fork.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) Fail(fd, kStepParent);
    }
    if (spec.new_session ? setsid() < 0 : setpgid(0, 0) != 0) Fail(fd, kStepSession);
    // dup2 leaves close-on-exec unset on 0 to 2, which survive the exec, while the high copies
    // close by themselves.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) Fail(fd, kStepStreams);
    // Signals as a fresh program expects them, whatever the test set up.
    sigset_t none;
    // execve resets handlers but keeps the signal mask and ignored signals, so both are cleared by
    // hand.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) signal(sig, SIG_DFL);
    if (spec.net_ns >= 0 && setns(spec.net_ns, CLONE_NEWNET) != 0) Fail(fd, kStepNet);
    if (spec.uts_ns >= 0 && setns(spec.uts_ns, CLONE_NEWUTS) != 0) Fail(fd, kStepUts);
    if (spec.mnt_ns >= 0 && setns(spec.mnt_ns, CLONE_NEWNS) != 0) Fail(fd, kStepMnt);
    // Comes after the mount namespace, since entering one moves the working directory to its root
    // and dir must be resolved inside it.
    if (dir != nullptr && chdir(dir) != 0) Fail(fd, kStepDir);
    if (creds != nullptr) {
      // Groups and gid come before the uid: once the process has given up root it may no longer
      // change them.
      if (setgroups(creds->groups.size(), creds->groups.data()) != 0) Fail(fd, kStepGroups);
      if (setresgid(creds->gid, creds->gid, creds->gid) != 0) Fail(fd, kStepGid);
      if (setresuid(creds->uid, creds->uid, creds->uid) != 0) Fail(fd, kStepUid);
    }
    execve(spec.path.c_str(), argv.data(), envp.data());
    Fail(fd, kStepExec);
  }
  close_streams();
  // The parent's own write end must go first, or the read below would never see the end of file.
  close(report[1]);
  ChildFailure failure{};
  ssize_t n;
  do {
    n = read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    // The caller gets no pid for a child that failed, so it is reaped here and leaves no zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::string what = StepText(failure.step);
    if (failure.step == kStepExec) what += " " + spec.path;
    if (failure.step == kStepDir) what += " " + spec.dir;
    return core::Fail(core::Errorf("{}: {}", what, adapter::os::ErrnoText(failure.err)));
  }
  return pid;
}

std::optional<int> ReapIfDone(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) return -1;  // not our child (any more)
  // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

core::Result<int> WaitChild(const core::Context& ctx, pid_t pid) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto code = ReapIfDone(pid)) return *code;
    if (ctx.Done()) {
      // Spawn made the child the leader of its own group, so -pid reaches its descendants in that
      // group too. The pid cannot have been reused, because the child is not yet reaped.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return core::Fail(ctx.Err());
    }
    // Short at first for quick commands, then at most every 20 ms.
    if (ctx.Sleep(pause)) continue;
    // The pauses grow as 1, 2, 4, 8, 16 and then 20 ms, since 32 is cut to the limit.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace vvz::testsupport::fabric
