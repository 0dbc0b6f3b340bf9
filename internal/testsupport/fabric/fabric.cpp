/*
 * Gives tests a set of hosts, each with its own network, UTS and mount namespaces, and runs
 * programs in them. Up starts a watcher process, has the fabric script build the hosts, then
 * relays each etcd endpoint to a loopback port. Run and Start go through SpawnOnHost, while
 * partitions, sshd and teardown go through Script. Down closes the relays, has the script remove
 * the hosts and lets the watcher end; after it, methods that check the host fail. A mutex guards
 * the relays and the start counter, and each Process reaps its own child.
 */
#include "internal/testsupport/fabric/fabric.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/adapter/os/errors.h"
#include "internal/core/strings.h"
#include "internal/global/global.h"
#include "internal/testsupport/fabric/netns.h"
#include "internal/testsupport/fabric/relay.h"

namespace vvz::testsupport::fabric {
namespace {

constexpr const char* kScript = VVZ_FABRIC_SCRIPT;
constexpr const char* kBase = "/var/tmp/vvz-fabric";
constexpr const char* kToolPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Host 1 has the address ending in 11, so host 200 ends in 210 and still fits the last octet.
constexpr int kMaxHosts = 200;

std::atomic<int> fabrics_made{0};

// Takes digits from the lowest up and puts each in front: 100 is 2 * 36 + 28 and gives "2s". The
// do loop makes 0 give "0" and not an empty text.
std::string Base36(unsigned long v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  do {
    s.insert(s.begin(), digits[v % 36]);
    v /= 36;
  } while (v != 0);
  return s;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary file that is removed when it goes.
struct Scratch {
  std::string path;
  int fd = -1;
  explicit Scratch(const std::string& dir) {
    // mkstemp replaces the X characters in path. On failure fd is -1, which users must check
    // before they hand it to a child.
    path = dir + "/run-XXXXXX";
    fd = mkstemp(path.data());
  }
  ~Scratch() {
    if (fd < 0) return;
    close(fd);
    unlink(path.c_str());
  }
  // Reads by path and not through fd, whose offset the child has moved by writing.
  std::string Read() const { return ReadWhole(path); }
};

const char* EtcdMode(Etcd e) {
  switch (e) {
    case Etcd::Router: return "router";
    case Etcd::Hosts: return "hosts";
    case Etcd::None: return "none";
  }
  return "router";
}

std::string HostToolPath() {
  // The search goes in order, so programs in the configured directory and in PostgreSQL 15's win
  // over those of the same name in the system directories.
  return std::string(global::KorvaneBinPath()) + ":/usr/lib/postgresql/15/bin:" + kToolPath;
}

// The process state letter from /proc/PID/stat, or 0 when it is gone.
char ProcessState(pid_t pid) {
  std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ')' counts: in "42 (a) b) S 1" the state is S, two characters after it.
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::string Address(int host) { return "198.18.0." + std::to_string(10 + host); }
std::string HostName(int host) { return "h" + std::to_string(host); }

// --- Process ----------------------------------------------------------------

Process::~Process() {
  // A Process that goes out of scope while its program runs ends it with almost no delay and reaps
  // it, so no zombie stays behind.
  if (pid_ > 0 && !status_) Stop(core::Duration::FromNanos(0));
}

bool Process::Running() {
  // The child is reaped only once. After that its pid may belong to another process, so the stored
  // status answers and Signal and Stop send nothing more.
  if (status_) return false;
  if (auto code = ReapIfDone(pid_)) status_ = *code;
  return !status_;
}

core::Error Process::Signal(int sig) {
  if (!Running()) return core::Errorf("process {} on {} has ended", pid_, HostName(host_));
  // A negative pid addresses the whole process group with that id.
  if (kill(group_ ? -pid_ : pid_, sig) != 0) {
    return core::Errorf("signal {}: {}", pid_, adapter::os::ErrnoText(errno));
  }
  return {};
}

core::Result<int> Process::Wait(const core::Context& ctx) {
  while (Running()) {
    if (auto err = ctx.Sleep(std::chrono::milliseconds(5))) return core::Fail(err);
  }
  return *status_;
}

int Process::Stop(core::Duration grace) {
  if (!Running()) return *status_;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace.chrono();
  while (Running() && std::chrono::steady_clock::now() < deadline) Pause(5);
  // Only a program that outlasts the grace gets here. SIGKILL goes to its group as well, to take
  // along children it started.
  if (Running()) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The form a shell uses: death by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return *status_;
}

std::string Process::Output() const { return ReadWhole(log_); }

// --- Fabric -----------------------------------------------------------------

core::Result<std::unique_ptr<Fabric>> Fabric::Up(const core::Context& ctx, Options options) {
  if (geteuid() != 0) {
    return core::Fail(core::New("fabric: needs root (network, UTS and mount namespaces); run the tests as root"));
  }
  if (options.hosts < 1 || options.hosts > kMaxHosts) {
    return core::Fail(core::Errorf("fabric: host count must be 1 to {}", kMaxHosts));
  }
  if (options.etcd == Etcd::Hosts && options.hosts < 3) {
    return core::Fail(core::New("fabric: etcd on the hosts needs at least 3 hosts"));
  }
  // From here on a failed return destroys f, and its destructor runs Down, which undoes what was
  // made so far, the watcher included.
  std::unique_ptr<Fabric> f(new Fabric());
  // For pid 100 the first fabric is vfab2s0: the pid part sets test processes apart, the last
  // digit the fabrics within one process.
  f->name_ = "vfab" + Base36(static_cast<unsigned long>(getpid())) + Base36(fabrics_made++ % 36);
  f->dir_ = std::string(kBase) + "/" + f->name_;
  f->hosts_ = options.hosts;
  f->share_ = VVZ_FABRIC_SHARE_DIRS;
  for (const auto& d : options.share) f->share_ += ":" + d;
  auto root = LookUpAccount("root");
  if (!root) return core::Fail(root.error());
  auto postgres = LookUpAccount("postgres");
  if (!postgres) return core::Fail(postgres.error());
  f->root_ = *root;
  f->postgres_ = *postgres;
  // Programs on the hosts get a newly built environment and not this process's own, so the
  // sanitizer settings have to be carried over by name.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) f->passed_env_.push_back(std::string(name) + "=" + v);
  }

  // The watcher: its input is a pipe whose writing end only this process
  // holds, so it sees the end of input when the test ends, however.
  int pipe_fds[2];
  // Close-on-exec keeps programs started later from holding a copy of the writing end; with one
  // still open, the watcher would not see the end of input.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return core::Fail(core::Errorf("fabric: pipe: {}", adapter::os::ErrnoText(errno)));
  }
  SpawnSpec watcher;
  watcher.path = "/bin/bash";
  watcher.argv = {"bash", kScript, "reap", "--name", f->name_};
  watcher.env = {std::string("PATH=") + kToolPath, "LANG=C"};
  watcher.stdin_fd = pipe_fds[0];
  watcher.new_session = true;
  auto watcher_pid = Spawn(watcher);
  close(pipe_fds[0]);
  if (!watcher_pid) {
    close(pipe_fds[1]);
    return core::Fail(core::Wrap(watcher_pid.error(), "fabric: start the watcher"));
  }
  f->watcher_ = *watcher_pid;
  f->watcher_pipe_ = pipe_fds[1];

  // The watcher is already running at this point, so a test killed while the hosts are being built
  // is still cleaned up after.
  auto up = f->Script(ctx, {"up", std::to_string(options.hosts), "--name", f->name_, "--etcd",
                            EtcdMode(options.etcd), "--owner", std::to_string(getpid())});
  if (!up) return core::Fail(core::Wrap(up.error(), "fabric up"));
  if (up->exit_code != 0) return core::Fail(core::Errorf("fabric up: {}", core::TrimRight(up->err + up->out, "\n ")));

  // An absent or empty file leaves both endpoint lists empty and starts no relay.
  f->etcd_endpoints_ = core::TrimRight(ReadWhole(f->dir_ + "/etcd-endpoints"), "\n ");
  std::string_view rest = f->etcd_endpoints_;
  // Takes one endpoint per pass, up to the next comma, and appends its local relay in the same
  // order, so the two lists match position by position.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string endpoint(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // "http://ADDRESS:PORT"
    auto host_start = endpoint.find("//") + 2;
    auto colon = endpoint.rfind(':');
    auto port = f->Forward(endpoint.substr(host_start, colon - host_start), std::atoi(endpoint.c_str() + colon + 1));
    if (!port) return core::Fail(core::Wrap(port.error(), "fabric: relay etcd"));
    if (!f->local_etcd_endpoints_.empty()) f->local_etcd_endpoints_ += ",";
    f->local_etcd_endpoints_ += "http://127.0.0.1:" + std::to_string(*port);
  }
  return f;
}

Fabric::~Fabric() { Down(); }

core::Error Fabric::Down() {
  {
    // The flag and the relays change under the lock, so a Forward on another thread either adds
    // its relay before the clear or is refused. The lock is released before the slow script run.
    std::lock_guard lock(mu_);
    if (down_) return {};
    // Set before the script runs, so a second call returns at once without an error, even if the
    // first one failed.
    down_ = true;
    relays_.clear();
  }
  core::Error result;
  // Built on the background context, so teardown still runs when the test's own context has ended.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
  auto down = Script(ctx, {"down", "--name", name_});
  cancel();
  if (!down) {
    result = core::Wrap(down.error(), "fabric down");
  } else if (down->exit_code != 0) {
    result = core::Errorf("fabric down: {}", core::TrimRight(down->err + down->out, "\n "));
  }
  if (watcher_pipe_ >= 0) {
    // The end of input is what tells the watcher to finish, so the pipe must be closed before the
    // wait below.
    close(watcher_pipe_);
    watcher_pipe_ = -1;
  }
  if (watcher_ > 0) {
    // With the fabric gone, the watcher's own clean-up finds nothing.
    auto [wctx, wcancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
    (void)WaitChild(wctx, watcher_);
    wcancel();
    watcher_ = -1;
  }
  return result;
}

core::Result<RunResult> Fabric::Script(const core::Context& ctx, const std::vector<std::string>& args) const {
  // Output goes to files and not pipes: nothing reads while WaitChild waits, and a full pipe would
  // block the script.
  Scratch out("/tmp"), err("/tmp");
  if (out.fd < 0 || err.fd < 0) {
    return core::Fail(core::Errorf("temporary file: {}", adapter::os::ErrnoText(errno)));
  }
  SpawnSpec spec;
  spec.path = "/bin/bash";
  spec.argv = {"bash", kScript};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {std::string("PATH=") + kToolPath, "LANG=C", "VVZ_FABRIC_DATA_DIR=" + global::RezaradIataDir(),
              "VVZ_FABRIC_SHARE=" + share_};
  if (const char* trace = std::getenv("VVZ_FABRIC_TRACE")) spec.env.push_back(std::string("VVZ_FABRIC_TRACE=") + trace);
  spec.stdout_fd = out.fd;
  spec.stderr_fd = err.fd;
  // Should the test die while the script works, the script goes too and
  // the watcher clears up.
  spec.die_with_parent = true;
  auto pid = Spawn(spec);
  if (!pid) return core::Fail(pid.error());
  auto code = WaitChild(ctx, *pid);
  if (!code) return core::Fail(code.error());
  return RunResult{*code, out.Read(), err.Read()};
}

core::Error Fabric::CheckHost(int host) const {
  if (host < 1 || host > hosts_) return core::Errorf("fabric {} has no host {}", name_, HostName(host));
  if (down_) return core::Errorf("fabric {} is down", name_);
  return {};
}

std::string Fabric::NetNamespaceFile(int host) const { return "/run/netns/" + name_ + "-h" + std::to_string(host); }
std::string Fabric::RouterNamespaceFile() const { return "/run/netns/" + name_ + "-r"; }

std::string Fabric::HostPath(int host, std::string_view path) const {
  // Maps a path as the host sees it to its backing directory on this machine: for host 2,
  // /etc/korvane/a becomes h2/korvane/a under dir_. The result is empty for an unknown host, a
  // relative path, a path outside the listed directories, or one with a ".." part after a slash,
  // which could lead out of them.
  if (host < 1 || host > hosts_ || path.empty() || path[0] != '/') return "";
  if (path.find("/../") != std::string_view::npos || path.ends_with("/..")) return "";
  std::string data = global::RezaradIataDir();
  const std::pair<std::string_view, const char*> dirs[] = {
      {"/tmp", "tmp"},           {"/run", "run"},          {"/etc/korvane", "korvane"},
      {"/root", "roothome"}, {"/var/lib/postgresql", "pghome"}, {data, "data"},
  };
  std::string host_dir = dir_ + "/h" + std::to_string(host) + "/";
  for (const auto& [inside, backing] : dirs) {
    if (path == inside) return host_dir + backing;
    // The slash test keeps /tmpfile from matching /tmp.
    if (path.starts_with(inside) && path[inside.size()] == '/') {
      return host_dir + backing + std::string(path.substr(inside.size()));
    }
  }
  return "";
}

core::Error Fabric::WriteFile(int host, std::string_view path, std::string_view content, Account owner,
                              mode_t mode) const {
  if (auto err = CheckHost(host)) return err;
  std::string target = HostPath(host, path);
  if (target.empty()) return core::Errorf("write {} on {}: not in a private directory of the host", path, HostName(host));
  // The temporary file sits beside the target, so rename stays within one file system and readers
  // see either the old file or the whole new one. The directory must already exist.
  std::string temp = target + ".tmp-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return adapter::os::PathError("create", temp, errno);
  const Credentials& creds = owner == Account::Root ? root_ : postgres_;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            fchown(fd, creds.uid, creds.gid) == 0 && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  // close may change errno, so it is saved first; a failed rename replaces it below.
  int e = errno;
  close(fd);
  if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
    if (ok) e = errno;
    unlink(temp.c_str());
    return adapter::os::PathError("write", target, e);
  }
  return {};
}

core::Result<pid_t> Fabric::SpawnOnHost(int host, const std::vector<std::string>& argv, const RunOptions& opts,
                                        int in, int out, int err) const {
  if (auto e = CheckHost(host)) return core::Fail(e);
  if (argv.empty()) return core::Fail(core::New("no program given"));
  bool as_postgres = opts.account == Account::Postgres;
  std::string home = as_postgres ? "/var/lib/postgresql" : "/root";
  std::string user = as_postgres ? "postgres" : "root";
  std::string path_dirs = HostToolPath();
  std::vector<std::string> env = {"PATH=" + path_dirs, "HOME=" + home, "USER=" + user, "LOGNAME=" + user,
                                  "LANG=C.UTF-8"};
  env.insert(env.end(), passed_env_.begin(), passed_env_.end());
  for (const auto& entry : opts.env) {
    auto eq = entry.find('=');
    // The key keeps its '=', so HOME=/x replaces the HOME entry and leaves a variable such as
    // HOMEDIR alone.
    std::string key = entry.substr(0, eq == std::string::npos ? entry.size() : eq + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
    env.push_back(entry);
  }
  for (const auto& e : env) {
    // A PATH given in opts.env must also steer the program search, so the directories are taken
    // from the finished list.
    if (e.starts_with("PATH=")) path_dirs = e.substr(5);
  }
  // Programs are the same on every host and on this machine (one image),
  // so the search can happen here.
  auto program = FindProgram(argv[0], path_dirs);
  if (!program) return core::Fail(core::Errorf("{}: executable file not found in $PATH", argv[0]));

  std::string files[] = {NetNamespaceFile(host), dir_ + "/ns/h" + std::to_string(host) + ".uts",
                         dir_ + "/ns/h" + std::to_string(host) + ".mnt"};
  int fds[3] = {-1, -1, -1};
  auto close_all = [&] {
    for (int& fd : fds)
      if (fd >= 0) close(fd), fd = -1;
  };
  for (int i = 0; i < 3; ++i) {
    fds[i] = open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fds[i] < 0) {
      auto e = adapter::os::PathError("open", files[i], errno);
      close_all();
      return core::Fail(e);
    }
  }
  SpawnSpec spec;
  spec.path = *program;
  spec.argv = argv;
  spec.env = std::move(env);
  spec.stdin_fd = in;
  spec.stdout_fd = out;
  spec.stderr_fd = err;
  spec.dir = opts.dir.empty() ? home : opts.dir;
  spec.net_ns = fds[0];
  spec.uts_ns = fds[1];
  spec.mnt_ns = fds[2];
  spec.credentials = as_postgres ? postgres_ : root_;
  auto pid = Spawn(spec);
  // The namespace files are needed only for the spawn, so they are closed whether or not it
  // worked.
  close_all();
  if (!pid) return core::Fail(core::Errorf("start {} on {}: {}", argv[0], HostName(host), pid.error().Text()));
  return *pid;
}

core::Result<RunResult> Fabric::Run(const core::Context& ctx, int host, const std::vector<std::string>& argv,
                                    const RunOptions& opts) const {
  if (auto e = CheckHost(host)) return core::Fail(e);
  std::string log_dir = dir_ + "/log";
  Scratch in(log_dir), out(log_dir), err(log_dir);
  if (in.fd < 0 || out.fd < 0 || err.fd < 0) {
    return core::Fail(core::Errorf("temporary file in {}: {}", log_dir, adapter::os::ErrnoText(errno)));
  }
  if (!opts.input.empty()) {
    if (write(in.fd, opts.input.data(), opts.input.size()) != static_cast<ssize_t>(opts.input.size())) {
      return core::Fail(core::Errorf("write the input: {}", adapter::os::ErrnoText(errno)));
    }
    // The child shares this file offset and without the rewind would start reading at the end.
    // With no input the file is empty, and the child meets end of input at once.
    lseek(in.fd, 0, SEEK_SET);
  }
  auto pid = SpawnOnHost(host, argv, opts, in.fd, out.fd, err.fd);
  if (!pid) return core::Fail(pid.error());
  auto code = WaitChild(ctx, *pid);
  if (!code) return core::Fail(code.error());
  return RunResult{*code, out.Read(), err.Read()};
}

core::Result<std::unique_ptr<Process>> Fabric::Start(int host, const std::vector<std::string>& argv,
                                                     const RunOptions& opts) {
  if (auto e = CheckHost(host)) return core::Fail(e);
  if (argv.empty()) return core::Fail(core::New("no program given"));
  // /bin/sleep gives sleep. Without a slash rfind returns npos, and npos + 1 wraps to 0, so the
  // whole name is kept.
  std::string base = argv[0].substr(argv[0].rfind('/') + 1);
  int n;
  {
    std::lock_guard lock(mu_);
    // The number keeps the logs apart when the same program is started twice on one host.
    n = ++started_;
  }
  std::string log = dir_ + "/log/" + HostName(host) + "-" + base + "-" + std::to_string(n) + ".log";
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(adapter::os::PathError("open", log, errno));
  auto pid = SpawnOnHost(host, argv, opts, -1, fd, fd);
  close(fd);
  if (!pid) return core::Fail(pid.error());
  std::unique_ptr<Process> p(new Process());
  p->pid_ = *pid;
  p->host_ = host;
  p->log_ = log;
  p->group_ = opts.signal_group;
  return p;
}

core::Error Fabric::Partition(int host) {
  if (auto e = CheckHost(host)) return e;
  auto r = Script(core::Context::Background(), {"partition", HostName(host), "--name", name_});
  if (!r) return r.error();
  if (r->exit_code != 0) return core::Errorf("partition {}: {}", HostName(host), core::TrimRight(r->err, "\n "));
  return {};
}

core::Error Fabric::Heal(int host) {
  if (auto e = CheckHost(host)) return e;
  auto r = Script(core::Context::Background(), {"heal", HostName(host), "--name", name_});
  if (!r) return r.error();
  if (r->exit_code != 0) return core::Errorf("heal {}: {}", HostName(host), core::TrimRight(r->err, "\n "));
  return {};
}

core::Error Fabric::StartSshd(int host) {
  if (auto e = CheckHost(host)) return e;
  auto r = Script(core::Context::Background(), {"sshd", HostName(host), "--name", name_});
  if (!r) return r.error();
  if (r->exit_code != 0) return core::Errorf("start sshd on {}: {}", HostName(host), core::TrimRight(r->err, "\n "));
  return {};
}

core::Result<std::vector<pid_t>> Fabric::Processes(int host) const {
  if (auto e = CheckHost(host)) return core::Fail(e);
  return ProcessesIn(NetNamespaceFile(host));
}

core::Error Fabric::Freeze(int host) {
  // A process can start another between the listing and the signal, so passes repeat until one
  // finds only stopped, traced or ended processes. After 10 seconds without such a pass this gives
  // up with an error, leaving stopped what it has stopped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto pids = Processes(host);
    if (!pids) return pids.error();
    bool all_stopped = true;
    for (pid_t pid : *pids) {
      char state = ProcessState(pid);
      if (state == 0 || state == 'T' || state == 't') continue;
      all_stopped = false;
      kill(pid, SIGSTOP);
    }
    // Every process seen in one pass was already stopped: none can have
    // been started since.
    if (all_stopped) return {};
    if (std::chrono::steady_clock::now() > deadline) return core::Errorf("freeze {}: processes keep running", HostName(host));
    Pause(2);
  }
}

core::Error Fabric::Thaw(int host) { return SignalAll(host, SIGCONT, false); }

core::Error Fabric::Crash(int host) { return SignalAll(host, SIGKILL, true); }

core::Error Fabric::SignalAll(int host, int sig, bool until_gone) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With until_gone the list is read anew on each pass, to catch processes started since the last
  // one, until it is empty. Otherwise one pass is enough: for Thaw, stopped processes cannot have
  // started others.
  for (;;) {
    auto pids = Processes(host);
    if (!pids) return pids.error();
    if (pids->empty()) return {};
    for (pid_t pid : *pids) kill(pid, sig);
    if (!until_gone) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      return core::Errorf("{}: {} processes did not end", HostName(host), pids->size());
    }
    Pause(2);
  }
}

core::Result<int> Fabric::Forward(const std::string& address, int port) {
  // Holding the lock while the relay starts keeps Down from clearing the list between the check
  // and the push. The relay then stays in relays_ until Down.
  std::lock_guard lock(mu_);
  if (down_) return core::Fail(core::Errorf("fabric {} is down", name_));
  auto relay = Relay::Start(RouterNamespaceFile(), address, port);
  if (!relay) return core::Fail(relay.error());
  int local = (*relay)->Port();
  relays_.push_back(std::move(*relay));
  return local;
}

core::Error Fabric::InRouterNetwork(const std::function<void()>& fn) const {
  return RunInNetwork(RouterNamespaceFile(), fn);
}

core::Error Fabric::InHostNetwork(int host, const std::function<void()>& fn) const {
  // Checked first, so a fabric that is down is reported as such and not as a namespace file that
  // cannot be opened.
  if (auto e = CheckHost(host)) return e;
  return RunInNetwork(NetNamespaceFile(host), fn);
}

}  // namespace vvz::testsupport::fabric
