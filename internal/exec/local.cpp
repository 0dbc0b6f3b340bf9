#include "internal/exec/local.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/core/errno_text.h"
#include "internal/exec/quote.h"

extern char** environ;

namespace vvz::exec {
namespace {

std::string Errno(int err) { return core::ErrnoText(err); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts path with the three descriptors as its standard streams, in dir
// when set, with no signal blocked and every signal at its default. The
// child is spawned without copying this process's memory map (a fork of a
// large process costs a copy of its page tables and a fault on every page
// it writes next). Returns 0 or the errno of the failed step.
int Spawn(const std::string& path, const std::string& dir, std::array<int, 3> fds, char* const* argv,
          char* const* envp, pid_t* pid) {
  // Copies above the standard descriptors first, so that moving one into
  // place never overwrites another still to be moved.
  std::array<int, 3> high{-1, -1, -1};
  int err = 0;
  for (size_t i = 0; i < fds.size() && err == 0; ++i) {
    high[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (high[i] < 0) err = errno;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (err == 0) err = posix_spawn_file_actions_init(&actions);
  if (err == 0) {
    for (int i = 0; i < 3 && err == 0; ++i) err = posix_spawn_file_actions_adddup2(&actions, high[i], i);
    if (err == 0 && !dir.empty()) err = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    if (err == 0) err = posix_spawnattr_init(&attr);
    if (err == 0) {
      sigset_t none, all;
      sigemptyset(&none);
      sigfillset(&all);
      err = posix_spawnattr_setsigmask(&attr, &none);
      if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
      if (err == 0) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      if (err == 0) err = ::posix_spawn(pid, path.c_str(), &actions, &attr, argv, envp);
      posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  for (int fd : high) {
    if (fd >= 0) ::close(fd);
  }
  return err;
}

// Writes to a pipe without letting a closed reader raise SIGPIPE in the
// tool: the signal is blocked on this thread for the call and a pending one
// is consumed.
ssize_t WritePipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

std::string SignalName(int sig) { return core::SignalText(sig); }

// Where a child stream goes: an inherited descriptor or a pipe pumped by
// the tool.
struct Stream {
  int child_fd = -1;   // the descriptor the child gets
  int parent_fd = -1;  // our end of the pipe, when there is one
  bool own_child_fd = false;
};


}  // namespace

std::string ExitError::Text() const {
  if (signal_ != 0) return "signal: " + SignalName(signal_);
  return "exit status " + std::to_string(code_);
}

LocalCommand::LocalCommand(core::Context ctx, std::string name, std::string path, std::vector<std::string> args)
    : ctx_(std::move(ctx)),
      name_(std::move(name)),
      path_(std::move(path)),
      args_(std::move(args)),
      stdout_(&Stdout()),
      stderr_(&Stderr()) {}

std::string LocalCommand::String() const {
  std::string out = path_;
  for (const auto& a : args_) {
    out += ' ';
    out += a;
  }
  return MaskSecrets(out);
}

Command& LocalCommand::WithDir(std::string dir) {
  dir_ = std::move(dir);
  return *this;
}

Command& LocalCommand::WithEnvs(std::vector<std::string> envs) {
  for (auto& e : envs) envs_.push_back(std::move(e));
  return *this;
}

Command& LocalCommand::WithStderr(Writer& w) {
  stderr_ = &w;
  return *this;
}

Command& LocalCommand::WithStdin(Reader& r) {
  stdin_ = &r;
  return *this;
}

Command& LocalCommand::WithStdout(Writer& w) {
  stdout_ = &w;
  return *this;
}

std::vector<std::string> LocalCommand::Environment() const {
  if (envs_.empty()) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
  }
  // Keep the last entry of each name, in the order of those last entries.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < envs_.size(); ++i) last[envs_[i].substr(0, envs_[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < envs_.size(); ++i) {
    if (last[envs_[i].substr(0, envs_[i].find('='))] == i) out.push_back(envs_[i]);
  }
  return out;
}

std::pair<std::string, core::Error> LocalCommand::Output() {
  BufferWriter buf;
  stdout_ = &buf;
  auto err = Run();
  return {buf.String(), err};
}

std::pair<std::string, core::Error> LocalCommand::CombinedOutput() {
  BufferWriter buf;
  stdout_ = &buf;
  stderr_ = &buf;
  auto err = Run();
  return {buf.String(), err};
}

std::pair<int, core::Error> LocalCommand::ExitStatus() const {
  if (!wait_status_) return {-1, ErrNoProcessState};
  if (WIFSIGNALED(*wait_status_)) return {-1, {}};
  return {WEXITSTATUS(*wait_status_), {}};
}

core::Error LocalCommand::Run() {
  if (started_) return ErrAlreadyStarted;
  started_ = true;
  if (auto err = ctx_.Err()) return err;

  // Streams: the tool's own descriptors are handed down as they are, any
  // other writer or reader is fed through a pipe. One writer set for both
  // output streams gets one pipe, so their bytes keep their order.
  Stream out, err_stream, in;
  std::vector<int> to_close;
  auto fail = [&](const std::string& what) {
    for (Stream* s : {&out, &err_stream, &in}) {
      if (s->own_child_fd) CloseFd(s->child_fd);
      CloseFd(s->parent_fd);
    }
    return core::New(what);
  };
  auto make_out = [&](Writer* w, Stream& s) -> bool {
    if (auto fw = dynamic_cast<FdWriter*>(w)) {
      s.child_fd = fw->fd();
      return true;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    s.parent_fd = fds[0];
    s.child_fd = fds[1];
    s.own_child_fd = true;
    return true;
  };
  if (!make_out(stdout_, out)) return fail("pipe: " + Errno(errno));
  bool shared_out = stderr_ == stdout_;
  if (shared_out) {
    err_stream.child_fd = out.child_fd;
  } else if (!make_out(stderr_, err_stream)) {
    return fail("pipe: " + Errno(errno));
  }
  if (stdin_ == nullptr) {
    in.child_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in.child_fd < 0) return fail("open /dev/null: " + Errno(errno));
    in.own_child_fd = true;
  } else if (auto fr = dynamic_cast<FdReader*>(stdin_)) {
    in.child_fd = fr->fd();
  } else {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + Errno(errno));
    in.child_fd = fds[0];
    in.parent_fd = fds[1];
    in.own_child_fd = true;
  }
  // Everything the child needs is built before it is spawned.
  std::vector<std::string> env = Environment();
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = name_;
  argv.push_back(argv0.data());
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawn_err = Spawn(path_, dir_, {in.child_fd, out.child_fd, err_stream.child_fd}, argv.data(), envp.data(), &pid);
  for (Stream* s : {&out, &err_stream, &in}) {
    if (s->own_child_fd) CloseFd(s->child_fd);
  }
  if (spawn_err != 0) {
    CloseFd(out.parent_fd);
    CloseFd(err_stream.parent_fd);
    CloseFd(in.parent_fd);
    // The spawn does not say which step failed: a directory that cannot
    // be entered is the chdir's fault.
    if (!dir_.empty() && ::access(dir_.c_str(), X_OK) != 0) return core::Errorf("chdir {}: {}", dir_, Errno(errno));
    if (spawn_err == ENOENT) return ErrNotFound;
    return core::Errorf("fork/exec {}: {}", path_, Errno(spawn_err));
  }

  // Kill the child when the context ends, but never after it was reaped
  // (its pid may belong to someone else by then).
  std::mutex reap_mu;
  bool reaped = false;
  auto on_done = ctx_.OnDone([&] {
    std::lock_guard lock(reap_mu);
    if (!reaped) ::kill(pid, SIGKILL);
  });

  core::Error write_err;
  auto deliver = [&](Writer* w, std::string_view data) {
    if (write_err) return;  // keep draining so the child never blocks
    write_err = w->Write(data);
  };
  if (in.parent_fd >= 0) fcntl(in.parent_fd, F_SETFL, O_NONBLOCK);
  std::string pending;
  size_t pending_off = 0;
  bool input_done = in.parent_fd < 0;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    if (!input_done && pending_off == pending.size()) {
      pending.resize(buf.size());
      auto n = stdin_->Read(std::span<char>(pending.data(), pending.size()));
      if (!n || *n == 0) {
        if (!n && !write_err) write_err = n.error();
        CloseFd(in.parent_fd);
        input_done = true;
        pending.clear();
      } else {
        pending.resize(*n);
      }
      pending_off = 0;
    }
    std::vector<pollfd> pfds;
    if (out.parent_fd >= 0) pfds.push_back({out.parent_fd, POLLIN, 0});
    if (err_stream.parent_fd >= 0) pfds.push_back({err_stream.parent_fd, POLLIN, 0});
    if (in.parent_fd >= 0) pfds.push_back({in.parent_fd, POLLOUT, 0});
    if (pfds.empty()) break;
    int rc = ::poll(pfds.data(), pfds.size(), 200);
    if (rc < 0 && errno != EINTR) break;
    for (auto& p : pfds) {
      if (p.revents == 0) continue;
      if (p.fd == in.parent_fd) {
        ssize_t n = WritePipe(p.fd, pending.data() + pending_off, pending.size() - pending_off);
        if (n > 0) {
          pending_off += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          // The child stopped reading its input: that is its business.
          CloseFd(in.parent_fd);
          input_done = true;
        }
        continue;
      }
      ssize_t n = ::read(p.fd, buf.data(), buf.size());
      if (n > 0) {
        deliver(p.fd == out.parent_fd ? stdout_ : stderr_, std::string_view(buf.data(), static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (p.fd == out.parent_fd) CloseFd(out.parent_fd);
        else CloseFd(err_stream.parent_fd);
      }
    }
    // After a cancellation a grandchild may still hold the pipes open;
    // stop waiting for them once the child itself is gone.
    if (ctx_.Done()) {
      siginfo_t info{};
      if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    }
  }
  CloseFd(out.parent_fd);
  CloseFd(err_stream.parent_fd);
  CloseFd(in.parent_fd);

  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(reap_mu);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  on_done.Reset();
  wait_status_ = status;

  if (WIFSIGNALED(status)) {
    auto exit_err = core::MakeError<ExitError>(-1, WTERMSIG(status));
    if (auto ctx_err = ctx_.Err()) return core::WrapText(exit_err.Text(), exit_err, ctx_err);
    return exit_err;
  }
  if (WEXITSTATUS(status) != 0) return core::MakeError<ExitError>(WEXITSTATUS(status), 0);
  return write_err;
}

}  // namespace vvz::exec
