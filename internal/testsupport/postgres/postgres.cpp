#include "internal/core/strings.h"
#include "internal/testsupport/postgres/postgres.h"
#include "internal/testsupport/net/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "internal/adapter/os/account.h"
#include "internal/core/errno_text.h"
#include "internal/testsupport/postgres/process.h"
#include "internal/testsupport/postgres/system_id.h"

namespace vvz::testsupport::postgres {
namespace fs = std::filesystem;
namespace {

std::string RandomHex(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(digits[rng() % 16]);
  return out;
}


// Hands path to the postgres account when we are root.
core::Error GiveToPostgres(const std::string& path) {
  if (!RunningAsRoot()) return {};
  // Servers start on several threads at once: the look-up must be reentrant.
  auto pw = adapter::os::LookupAccount("postgres");
  if (!pw) return core::New("the account \"postgres\" does not exist; install postgresql-15");
  if (chown(path.c_str(), pw->Uid, pw->Gid) != 0) {
    return core::Errorf("chown {}: {}", path, core::ErrnoText(errno));
  }
  return {};
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last lines of a log, enough to explain a failed start.
std::string Tail(const std::string& text, size_t lines = 20) {
  size_t pos = text.size();
  for (size_t n = 0; pos > 0 && n <= lines; ++n) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) { pos = 0; break; }
  }
  return text.substr(pos);
}

void WaitGone(long pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (ProcessAlive(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

constexpr const char* kDirPrefix = "vvz-pg-";
constexpr const char* kOwnerFile = "owner";

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// The start time of a process (field 22 of its stat line), which tells a
// process from a later one that got the same id; "" once it is gone.
std::string StartTime(long pid) {
  std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return "";
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  for (int i = 3; i <= 22 && (fields >> f); ++i) {
  }
  return f;
}

// "<pid> <start time>" of this process.
std::string OwnerStamp() {
  long pid = static_cast<long>(getpid());
  return std::to_string(pid) + " " + StartTime(pid);
}

// The processes whose parent is pid.
std::vector<long> Children(long pid) {
  std::vector<long> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadProcFile("/proc/" + name + "/stat");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == pid) out.push_back(std::stol(name));
  }
  return out;
}

// SIGKILLs a postmaster and the processes it started, and waits until the
// postmaster is gone.
void KillPostmaster(long pid) {
  if (pid <= 1) return;
  std::vector<long> children = Children(pid);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  for (long c : children) ::kill(static_cast<pid_t>(c), SIGKILL);
  WaitGone(pid, std::chrono::seconds(5));
  for (long c : children) WaitGone(c, std::chrono::seconds(5));
}

// The postmaster named by a data directory's pid file, when it is still
// that directory's server (a recycled id is left alone).
long LivePostmaster(const std::string& dataDir) {
  std::ifstream pidfile(dataDir + "/postmaster.pid");
  long pid = 0;
  if (!(pidfile >> pid) || !ProcessAlive(pid)) return 0;
  std::string cmdline = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  return cmdline.find(dataDir) != std::string::npos ? pid : 0;
}

// A directory of this process under the temporary root, readable by the
// server account; the reaper removes it once the process is gone.
core::Result<std::string> MakeOwnedDir() {
  static std::once_flag reaped;
  std::call_once(reaped, ReapOrphans);
  std::string path = TempRoot() + "/" + kDirPrefix + "XXXXXX";
  if (!mkdtemp(path.data())) return core::Fail(core::Errorf("create temporary directory: {}", core::ErrnoText(errno)));
  std::ofstream owner(path + "/" + kOwnerFile);
  owner << OwnerStamp() << "\n";
  owner.close();
  // The server account must reach its directory even when TMPDIR is private.
  chmod(path.c_str(), 0755);
  core::Error err = owner ? GiveToPostgres(path) : core::Errorf("write {}/{}", path, kOwnerFile);
  if (err) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return core::Fail(err);
  }
  return path;
}

// An SQL identifier (q '"') or string literal (q '\''), the quote doubled inside.
std::string SqlQuoted(const std::string& text, char q) {
  std::string out(1, q);
  for (char c : text) {
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  return out + q;
}

// initdb runs once per process and superuser name; every server starts
// from a copy of that directory (a copy takes a tenth of an initdb). The
// directories go when the process exits, or with the reaper when it died.
class Templates {
 public:
  ~Templates() {
    std::error_code ec;
    for (auto& [user, entry] : entries_) {
      if (!entry->base.empty()) fs::remove_all(entry->base, ec);
    }
  }
  core::Result<std::string> DataDir(const std::string& bin_dir, const std::string& user) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto& slot = entries_[user];
      if (!slot) slot = std::make_shared<Entry>();
      entry = slot;
    }
    std::call_once(entry->once, [&] { entry->data = Make(bin_dir, user, entry->base); });
    return entry->data;
  }

 private:
  struct Entry {
    std::once_flag once;
    std::string base;
    core::Result<std::string> data = core::Fail(core::New("not made"));
  };

  static core::Result<std::string> Make(const std::string& bin_dir, const std::string& user, std::string& base_out) {
    auto base = MakeOwnedDir();
    if (!base) return base;
    base_out = *base;
    // The copies set their own passwords.
    const std::string pwfile = *base + "/pwfile";
    {
      std::ofstream out(pwfile);
      out << RandomHex(24) << "\n";
    }
    chmod(pwfile.c_str(), 0600);
    if (auto err = GiveToPostgres(pwfile)) return core::Fail(err);
    RunOptions ro;
    ro.dir = *base;
    ro.as_postgres = true;
    const std::string data = *base + "/data";
    auto init = RunChecked({bin_dir + "/initdb", "-D", data, "-U", user, "--pwfile=" + pwfile,
                            "--auth-host=scram-sha-256", "--auth-local=trust", "-E", "UTF8", "--locale=C",
                            "--no-sync", "--no-instructions"},
                           ro);
    std::error_code ec;
    fs::remove(pwfile, ec);
    if (!init) return core::Fail(init.error());
    return data;
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

core::Result<std::string> TemplateDataDir(const std::string& bin_dir, const std::string& user) {
  static Templates templates;
  return templates.DataDir(bin_dir, user);
}

}  // namespace

void ReapOrphans() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(TempRoot(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kDirPrefix)) continue;
    std::ifstream owner(entry.path() / kOwnerFile);
    long pid = 0;
    std::string started;
    if (!(owner >> pid >> started)) continue;
    if (ProcessAlive(pid) && StartTime(pid) == started) continue;
    const std::string base = entry.path().string();
    KillPostmaster(LivePostmaster(base + "/data"));
    std::error_code rmErr;
    fs::remove_all(base, rmErr);
  }
}


Options NewOptions() { return Options{}; }

std::string ConfValue(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back(c == '\'' ? '\'' : '\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

core::Result<std::string> BinDir() {
  static std::once_flag once;
  static core::Result<std::string> result = core::Fail(core::New("unset"));
  std::call_once(once, [] {
    std::vector<std::string> candidates;
    if (const char* env = std::getenv("VVZ_PG_BINDIR"); env && *env) candidates.emplace_back(env);
    if (auto out = RunChecked({"pg_config", "--bindir"})) candidates.emplace_back(core::TrimRight(*out, "\n\r "));
    candidates.emplace_back("/usr/lib/postgresql/15/bin");
    for (const auto& dir : candidates) {
      if (access((dir + "/initdb").c_str(), X_OK) == 0 && access((dir + "/pg_ctl").c_str(), X_OK) == 0) {
        result = dir;
        return;
      }
    }
    result = core::Fail(core::New("PostgreSQL 15 server programs not found (initdb, pg_ctl); install postgresql-15"));
  });
  return result;
}

core::Result<std::unique_ptr<Server>> StartOne(const Options& opts) {
  std::unique_ptr<Server> s(new Server());
  if (auto err = s->Init(opts)) return core::Fail(err);
  if (auto err = s->StartOnFreePort()) return core::Fail(err);
  if (auto err = s->SetPassword()) return core::Fail(err);
  return s;
}

core::Error Server::Init(const Options& opts) {
  auto bin = BinDir();
  if (!bin) return bin.error();
  bin_dir_ = *bin;
  user_ = opts.superuser;
  password_ = opts.password.empty() ? RandomHex(24) : opts.password;

  auto base = MakeOwnedDir();
  if (!base) return base.error();
  base_dir_ = *base;
  data_dir_ = base_dir_ + "/data";
  socket_dir_ = base_dir_ + "/sock";
  log_path_ = base_dir_ + "/server.log";
  std::error_code ec;
  fs::create_directory(socket_dir_, ec);
  if (ec) return core::Errorf("create {}: {}", socket_dir_, ec.message());
  if (auto err = GiveToPostgres(socket_dir_)) return err;

  // A copy of the process's initialised directory, made another database
  // system; the superuser's password is set once it runs.
  auto source = TemplateDataDir(bin_dir_, user_);
  if (!source) return core::Wrap(source.error(), "initdb");
  if (auto copied = RunChecked({"cp", "-a", *source, data_dir_}); !copied) return core::Wrap(copied.error(), "copy");
  if (auto err = SetSystemIdentifier(data_dir_, NewSystemIdentifier())) return err;
  return WriteConf(opts);
}

core::Error Server::SetPassword() {
  RunOptions ro;
  ro.env["PGCONNECT_TIMEOUT"] = "10";
  // On standard input: a password on a command line is seen by every user.
  ro.input = "SET password_encryption = 'scram-sha-256';\nALTER ROLE " + SqlQuoted(user_, '"') + " PASSWORD " +
             SqlQuoted(password_, '\'') + ";\n";
  auto out = RunChecked({bin_dir_ + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", socket_dir_, "-p",
                         std::to_string(port_), "-U", user_, "-d", "postgres"},
                        ro);
  if (!out) return core::Wrap(out.error(), "set the superuser's password");
  return {};
}

core::Error Server::WriteConf(const Options& opts) {
  std::ofstream conf(data_dir_ + "/postgresql.conf", std::ios::app);
  if (!conf) return core::Errorf("open {}/postgresql.conf", data_dir_);
  conf << "\n# test harness\n"
       << "listen_addresses = '127.0.0.1'\n"
       << "unix_socket_directories = " << ConfValue(socket_dir_) << "\n"
       << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
       << "shared_buffers = '16MB'\nmax_connections = 100\nmax_prepared_transactions = 20\n"
       << "logging_collector = off\nlog_min_messages = warning\n";
  if (!opts.preload.empty()) {
    std::string libs;
    for (const auto& l : opts.preload) libs += (libs.empty() ? "" : ",") + l;
    conf << "shared_preload_libraries = " << ConfValue(libs) << "\n";
  }
  for (const auto& [k, v] : opts.settings) conf << k << " = " << ConfValue(v) << "\n";
  conf.close();
  if (!conf) return core::New("write postgresql.conf");
  return {};
}

core::Error Server::AppendSetting(const std::string& name, const std::string& value) {
  std::ofstream conf(data_dir_ + "/postgresql.conf", std::ios::app);
  conf << name << " = " << ConfValue(value) << "\n";
  conf.close();
  if (!conf) return core::New("write postgresql.conf");
  return {};
}

core::Error Server::StartOnFreePort() {
  core::Error last;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto port = net::FreePort();
    if (!port) return port.error();
    port_ = *port;
    last = Start();
    // Another test may have taken the port between our probe and the bind.
    // With several listen addresses the server starts when any one binds,
    // so a start that bound only some of them is tried again as well.
    const std::string log = LogText();
    const bool taken = log.find("could not bind") != std::string::npos ||
                       log.find("already in use") != std::string::npos ||
                       log.find("could not create listen socket") != std::string::npos;
    if (!taken) return last;
    if (!last) {
      (void)Stop();
      last = core::Errorf("start PostgreSQL in {}: port {} is taken on some listen address\n{}", data_dir_, port_,
                          Tail(log));
    }
  }
  return last;
}

core::Error Server::Start() {
  if (running_) return {};
  std::error_code ec;
  fs::remove(log_path_, ec);
  RunOptions ro;
  ro.dir = base_dir_;
  ro.as_postgres = true;
  auto res = RunChecked({bin_dir_ + "/pg_ctl", "-D", data_dir_, "-l", log_path_, "-w", "-t", "60",
                         "-o", "-p " + std::to_string(port_), "start"},
                        ro);
  if (!res) {
    Kill();
    return core::Errorf("start PostgreSQL in {}: {}\n{}", data_dir_, res.error(), Tail(LogText()));
  }
  running_ = true;
  return {};
}

core::Error Server::Stop() {
  if (!running_) return {};
  long pid = PostmasterPid();
  RunOptions ro;
  ro.dir = base_dir_;
  ro.as_postgres = true;
  auto res = RunChecked({bin_dir_ + "/pg_ctl", "-D", data_dir_, "-m", "fast", "-w", "-t", "30", "stop"}, ro);
  if (!res) {
    res = RunChecked({bin_dir_ + "/pg_ctl", "-D", data_dir_, "-m", "immediate", "-w", "-t", "10", "stop"}, ro);
  }
  if (!res) Kill();
  WaitGone(pid, std::chrono::seconds(5));
  if (ProcessAlive(pid)) KillPostmaster(pid);
  running_ = false;
  return res ? core::Error{} : core::Wrap(res.error(), "stop PostgreSQL");
}

core::Error Server::Restart() {
  if (auto err = Stop()) return err;
  return Start();
}

// Last resort: the postmaster's pid from its pid file, killed outright with
// every process it started.
void Server::Kill() {
  long pid = LivePostmaster(data_dir_);
  if (pid <= 1) return;
  KillPostmaster(pid);
  // A killed postmaster can linger as a zombie until its reaper gets to
  // it, and a new one takes a live pid in a lock file for a running
  // server: the lock files (data directory, socket) go with the process.
  if (!ProcessAlive(pid)) {
    std::error_code ec;
    fs::remove(data_dir_ + "/postmaster.pid", ec);
    for (const auto& entry : fs::directory_iterator(socket_dir_, ec)) {
      if (entry.path().filename().string().starts_with(".s.PGSQL.")) fs::remove(entry.path(), ec);
    }
  }
}

void Server::Crash() {
  Kill();
  running_ = false;
}

long Server::PostmasterPid() const {
  std::ifstream pidfile(data_dir_ + "/postmaster.pid");
  long pid = 0;
  if (pidfile >> pid) return pid;
  return 0;
}

Server::~Server() {
  if (running_) (void)Stop();
  if (!base_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(base_dir_, ec);
  }
}

std::string Server::LogText() const { return ReadAll(log_path_); }

std::string Server::ConnString(const std::string& dbname) const {
  return "host=" + host_ + " port=" + std::to_string(port_) + " user=" + user_ + " password=" + password_ +
         " dbname=" + dbname + " sslmode=disable";
}

std::string Server::URL(const std::string& dbname) const {
  return "postgresql://" + user_ + ":" + password_ + "@" + host_ + ":" + std::to_string(port_) + "/" + dbname +
         "?sslmode=disable";
}

std::vector<std::pair<std::string, std::string>> Server::ClientEnv() const {
  return {{"PGHOST", host_}, {"PGPORT", std::to_string(port_)}, {"PGUSER", user_},
          {"PGPASSWORD", password_}, {"PGSSLMODE", "disable"}};
}

core::Result<std::string> Server::PsqlArgs(const std::vector<std::string>& args, const std::string& dbname) const {
  std::vector<std::string> argv = {bin_dir_ + "/psql", "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1",
                                   "-h", host_, "-p", std::to_string(port_), "-U", user_, "-d", dbname};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions ro;
  for (const auto& [k, v] : ClientEnv()) ro.env[k] = v;
  ro.env["PGCONNECT_TIMEOUT"] = "10";
  auto out = RunChecked(argv, ro);
  if (!out) return out;
  return std::string(core::TrimRight(*out, "\n\r "));
}

core::Result<std::string> Server::Psql(const std::string& sql, const std::string& dbname) const {
  return PsqlArgs({"-c", sql}, dbname);
}

core::Result<std::unique_ptr<Servers>> Start(const Options& opts) {
  int n = opts.count < 1 ? 1 : opts.count;
  std::vector<core::Result<std::unique_ptr<Server>>> results;
  for (int i = 0; i < n; ++i) results.emplace_back(core::Fail(core::New("not started")));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { results[i] = StartOne(opts); });
  for (auto& t : threads) t.join();
  std::vector<std::unique_ptr<Server>> servers;
  std::vector<core::Error> errs;
  for (auto& r : results) {
    if (r) servers.push_back(std::move(*r));
    else errs.push_back(r.error());
  }
  if (!errs.empty()) return core::Fail(core::Join(errs));  // started ones are stopped as they go
  return std::make_unique<Servers>(std::move(servers));
}

}  // namespace vvz::testsupport::postgres
