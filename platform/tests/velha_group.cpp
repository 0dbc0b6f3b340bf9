/*
 * Runs real PostgreSQL servers as nodes of one velha group, breaks them on purpose, and records
 * which commits each acknowledged. A node is made first, then filled by InitLeader or AddFrom,
 * then started; its postmaster.pid tells the later calls which process to signal. The flag
 * running_ means the server is meant to be up, and life_mu_ keeps a stop or a kill from crossing
 * the restarts that KeeperEmulator makes from its own thread. WriteProbe runs a writer thread for
 * each node, and its checks compare the collected acknowledgements afterwards.
 */
#include "platform/tests/velha_group.h"

#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/global/global.h"
#include "internal/testsupport/net/free_port.h"
#include "internal/testsupport/postgres/postgres.h"
#include "internal/testsupport/postgres/process.h"

namespace vvz::platformtest {
namespace {

namespace fs = std::filesystem;
namespace pg = testsupport::postgres;

}  // namespace

core::Error GiveToServerAccount(const std::string& path) {
  // Only root can give files away; under another account the path keeps its owner and the call
  // succeeds.
  if (geteuid() != 0) return {};
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns 0 with a null result when the account does not exist, so both have to be
  // tested.
  if (getpwnam_r("postgres", &pw, buf.data(), buf.size(), &res) != 0 || !res) {
    return core::New("no account \"postgres\" to run the servers");
  }
  if (chown(path.c_str(), pw.pw_uid, pw.pw_gid) != 0) return core::Errorf("chown {}", path);
  return {};
}

namespace {

core::Error WriteText(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test below also catches a write that fails only at that
  // point, such as on a full disk.
  out.close();
  if (!out) return core::Errorf("write {}", path);
  return GiveToServerAccount(path);
}

// Quotes a value for a libpq connection string, where a backslash escapes a quote or another
// backslash: a'b\c becomes 'a\'b\\c'. Without it a space or a quote in a password would end the
// value early.
std::string ConnQuote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// PostgreSQL takes the first rule that matches, and the database name "all" does not cover
// physical replication connections. The last line therefore decides replication alone, and
// ordinary sessions over loopback pass in both variants.
std::string HbaRules(bool replication) {
  return std::string("local all all trust\n"
                     "host all all 127.0.0.1/32 scram-sha-256\n") +
         (replication ? "host replication velha_replication_user 127.0.0.1/32 scram-sha-256\n"
                      : "host replication all 127.0.0.1/32 reject\n");
}

}  // namespace

core::Result<std::unique_ptr<VelhaNode>> VelhaNode::Make(int id, const GroupSecrets& secrets) {
  std::unique_ptr<VelhaNode> n(new VelhaNode());
  n->id_ = id;
  n->secrets_ = secrets;
  std::string tmpl = (fs::temp_directory_path() / "velha-node-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards. Once base_dir_ is
  // set, each early return below lets the destructor remove the directory.
  if (!mkdtemp(tmpl.data())) return core::Fail(core::New("create scratch directory"));
  n->base_dir_ = tmpl;
  chmod(n->base_dir_.c_str(), 0755);
  if (auto err = GiveToServerAccount(n->base_dir_)) return core::Fail(err);
  n->data_dir_ = n->base_dir_ + "/data";
  n->log_path_ = n->base_dir_ + "/server.log";
  // The keeper's password file: both users' lines.
  n->passfile_ = n->base_dir_ + "/pgpass";
  if (auto err = WriteText(n->passfile_, fmt::format("*:*:*:{}:{}\n*:*:*:velha_replication_user:{}\n",
                                                     secrets.superuser, secrets.su_password, secrets.repl_password)))
    return core::Fail(err);
  // libpq ignores a password file that the group or others can read.
  chmod(n->passfile_.c_str(), 0600);
  auto port = testsupport::net::FreePort();
  if (!port) return core::Fail(port.error());
  n->port_ = *port;
  return n;
}

VelhaNode::~VelhaNode() {
  // Whatever the test believed, no server outlives its node.
  if (running_ || ServerAlive()) {
    // Stop returns at once when running_ is false, so the flag is forced on for a server found
    // alive without it. Kill is the fallback when pg_ctl cannot stop the server.
    running_ = true;
    if (Stop()) (void)Kill();
  }
  std::error_code ec;
  if (!base_dir_.empty()) fs::remove_all(base_dir_, ec);
}

std::string VelhaNode::LogText() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // Keeps the tail, since Start puts this text into its error message: of a log of 10000 bytes,
  // the last 6000 are returned. A log that does not exist yet gives an empty string.
  return s.size() > 6000 ? s.substr(s.size() - 6000) : s;
}

// A non-zero exit of velhactl is not an error here but comes back in Ctl, so callers have to test
// exit_code themselves, as InitLeader and AddFrom do.
core::Result<VelhaNode::Ctl> VelhaNode::Velhactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {std::string(global::KorvaneBinPath()) + "/velhactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  pg::RunOptions ro;
  ro.as_postgres = true;
  ro.dir = base_dir_;
  // Like the keeper: no credentials on the command line nor in the
  // environment, only the password file.
  ro.env["PGPASSFILE"] = passfile_;
  ro.env["VELHA_REPLICATION_PASSWORD"] = "";
  auto r = pg::Run(argv, ro);
  if (!r) return core::Fail(r.error());
  return Ctl{r->exit_code, r->err};
}

core::Error VelhaNode::Prepare() {
  auto bin = pg::BinDir();
  if (!bin) return bin.error();
  const std::string pwfile = base_dir_ + "/pwfile";
  if (auto err = WriteText(pwfile, secrets_.su_password + "\n")) return err;
  pg::RunOptions ro;
  ro.as_postgres = true;
  ro.dir = base_dir_;
  auto init = pg::RunChecked({*bin + "/initdb", "-D", data_dir_, "-U", secrets_.superuser, "--pwfile=" + pwfile,
                              "--auth-host=scram-sha-256", "--auth-local=trust", "-E", "UTF8", "--locale=C",
                              "--no-sync", "--no-instructions"},
                             ro);
  if (!init) return core::Wrap(init.error(), "initdb");
  // Appended to the file initdb wrote: when a setting occurs twice, PostgreSQL uses the last one,
  // so these values win, and lines from AppendConf win over these. The preload library and
  // wal_log_hints take effect only at a server start.
  if (auto err = WriteText(data_dir_ + "/postgresql.conf",
                           "\nlisten_addresses = '127.0.0.1'\n"
                           "fsync = off\nshared_buffers = '16MB'\n"
                           "max_connections = 60\nwal_keep_size = '64MB'\n"
                           // As the keeper prepares instances for rewinding.
                           "wal_log_hints = on\n"
                           "shared_preload_libraries = 'velha'\n",
                           true))
    return err;
  // The keeper's access rules for its users, over loopback.
  return WriteText(data_dir_ + "/pg_hba.conf", HbaRules(true));
}

core::Error VelhaNode::InitLeader(const std::vector<std::string>& extra_args) {
  if (auto err = Prepare()) return err;
  // The velha port follows from the id, so that nodes on one machine do not collide and AddFrom
  // can work out the leader's: node 3 gets 20003.
  std::vector<std::string> args = {"init",   "--convert", "--velha-port", std::to_string(20000 + id_),
                                   "--velha-node-id", std::to_string(id_)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  for (const auto& a : std::vector<std::string>{"--host", "127.0.0.1", "--port", std::to_string(port_), "-D",
                                                data_dir_})
    args.push_back(a);
  auto ctl = Velhactl(args);
  if (!ctl) return ctl.error();
  if (ctl->exit_code != 0) return core::Errorf("velhactl init: exit {}: {}", ctl->exit_code, ctl->err);
  return {};
}

// Unlike InitLeader, this does not call Prepare: data_dir_ is only named to velhactl. In both
// cases running_ stays false until Start succeeds, so a KeeperEmulator leaves the node alone
// meanwhile.
core::Error VelhaNode::AddFrom(const VelhaNode& leader, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {"add",
                                   "--velha-port",
                                   std::to_string(20000 + id_),
                                   "--velha-node-id",
                                   std::to_string(id_),
                                   "--use-leader",
                                   fmt::format("host=127.0.0.1 port={} velha-port={}", leader.Port(),
                                               20000 + leader.Id()),
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(port_),
                                   "-D",
                                   data_dir_};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto ctl = Velhactl(args);
  if (!ctl) return ctl.error();
  if (ctl->exit_code != 0) return core::Errorf("velhactl add: exit {}: {}", ctl->exit_code, ctl->err);
  return {};
}

// The first line of postmaster.pid is the process id. The file outlives a SIGKILL, so a number
// here does not prove that the server lives; ServerAlive checks the process as well.
long VelhaNode::PostmasterPid() const {
  std::ifstream in(data_dir_ + "/postmaster.pid");
  long pid = 0;
  if (in >> pid) return pid;
  return 0;
}

// Takes no lock, because RestartIfDown calls it while holding life_mu_, which is not recursive.
core::Error VelhaNode::Start() {
  auto bin = pg::BinDir();
  if (!bin) return bin.error();
  pg::RunOptions ro;
  ro.as_postgres = true;
  ro.dir = base_dir_;
  // The keeper starts the server with exactly these two secrets.
  ro.env["VELHA_REPLICATION_PASSWORD"] = secrets_.repl_password;
  ro.env["PGPASSWORD"] = secrets_.su_password;
  // After a SIGKILL the old server's children may still hold its shared
  // memory for a moment.
  core::Error last;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // At least one attempt is made. The 20 s limit is tested only between attempts, so a slow pg_ctl
  // can add up to its own 60 s.
  do {
    auto res = pg::RunChecked({*bin + "/pg_ctl", "-D", data_dir_, "-l", log_path_, "-w", "-t", "60", "-o",
                               fmt::format("-p {} -c unix_socket_directories={}", port_, base_dir_), "start"},
                              ro);
    if (res) {
      running_ = true;
      return {};
    }
    last = core::Errorf("start node {}: {}\n{}", id_, res.error(), LogText());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } while (std::chrono::steady_clock::now() < deadline);
  return last;
}

core::Error VelhaNode::Stop() { return Stop("fast", 30); }

core::Error VelhaNode::AppendConf(const std::string& lines) {
  return WriteText(data_dir_ + "/postgresql.conf", "\n" + lines + "\n", true);
}

core::Error VelhaNode::Stop(const std::string& mode, int timeout_secs) {
  if (!running_) return {};
  auto bin = pg::BinDir();
  if (!bin) return bin.error();
  pg::RunOptions ro;
  ro.as_postgres = true;
  ro.dir = base_dir_;
  // RestartIfDown waits on this lock and then finds running_ false, so it does not bring back a
  // server that was stopped on purpose.
  std::lock_guard lock(life_mu_);
  running_ = false;
  auto res = pg::RunChecked(
      {*bin + "/pg_ctl", "-D", data_dir_, "-m", mode, "-w", "-t", std::to_string(timeout_secs), "stop"}, ro);
  if (!res) {
    // The server may still be up, so the flag goes back on: a later Stop tries again instead of
    // returning early.
    running_ = true;
    return core::Wrap(res.error(), "stop");
  }
  return {};
}

core::Error VelhaNode::Kill() {
  long pid = PostmasterPid();
  // Signalling process 0 would hit the test's own process group and 1 is init, so neither may
  // reach kill.
  if (pid <= 1) return core::New("no postmaster pid");
  // Down for good: a keeper emulator leaves it alone.
  std::lock_guard lock(life_mu_);
  running_ = false;
  kill(static_cast<pid_t>(pid), SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pg::ProcessAlive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return core::New("postmaster survived SIGKILL");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  running_ = false;
  return {};
}

core::Error VelhaNode::AllowReplication(bool allow) {
  // Access rules are consulted only when a connection is made, so walsenders already running
  // survive the reload. They are ended last, once the new rules can refuse their reconnects. If
  // the server is down, Connect fails, but the rewritten file stays and applies at the next start.
  if (auto err = WriteText(data_dir_ + "/pg_hba.conf", HbaRules(allow))) return err;
  auto s = Connect("postgres");
  if (!s) return s.error();
  if (auto err = (*s)->Exec("SELECT pg_reload_conf()")) return err;
  if (allow) return {};
  // Reloaded by the postmaster before the walsenders end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return (*s)->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_replication");
}

bool VelhaNode::RestartIfDown() {
  std::lock_guard lock(life_mu_);
  if (!running_ || ServerAlive()) return false;
  // Start returns an error object that tests true on failure, hence the negation. After a failed
  // start running_ is still set, so the next pass of KeeperEmulator tries again.
  return !Start();
}

bool VelhaNode::ServerAlive() const {
  long pid = PostmasterPid();
  return pid > 1 && pg::ProcessAlive(pid);
}

bool VelhaNode::LogContains(const std::string& text) const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find(text) != std::string::npos;
}

// The nodes are held as plain pointers and used from the thread, so they must outlive this object.
KeeperEmulator::KeeperEmulator(std::vector<VelhaNode*> nodes) : nodes_(std::move(nodes)) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      for (VelhaNode* n : nodes_) {
        if (stop_.load()) break;
        if (n->RestartIfDown()) restarts_++;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

KeeperEmulator::~KeeperEmulator() {
  stop_ = true;
  // Waits for a restart in progress, which can take as long as Start does.
  thread_.join();
}

WriteProbe::WriteProbe(std::vector<const VelhaNode*> nodes) {
  for (const VelhaNode* n : nodes) threads_.emplace_back([this, n] { Run(n); });
}

WriteProbe::~WriteProbe() { Stop(); }

void WriteProbe::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    // The test lets Stop be called again, as the destructor does after an explicit Stop. The
    // statement under way has no timeout, so join waits until the server answers or the session
    // breaks.
    if (t.joinable()) t.join();
  }
}

void WriteProbe::Run(const VelhaNode* node) {
  std::unique_ptr<Session> s;
  while (!stop_.load()) {
    if (!s) {
      // Connect sets a statement timeout of 20 s, which the probe has to switch off again before
      // its first INSERT.
      auto c = node->Connect("postgres");
      // Its refused attempts stay out of the server's log.
      if (!c || (*c)->Exec("SET statement_timeout = 0; SET log_min_messages = fatal")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      s = std::move(*c);
    }
    // One counter serves all writers, so no number is used twice. A failed INSERT uses its number
    // up, so gaps are normal and do not mean lost rows.
    const long n = next_++;
    // Taken before the statement goes out, and answered after it returns, so the commit lies
    // between the two. The server's own time is read while the row is built, before the commit,
    // and can be well ahead of the answer.
    const auto sent = std::chrono::steady_clock::now();
    // The server's clock as the row is written, with the answer.
    auto at = s->Value(fmt::format("INSERT INTO probe (n, node) VALUES ({}, {}) "
                                   "RETURNING (extract(epoch from clock_timestamp()) * 1000000)::bigint",
                                   n, node->Id()));
    const auto answered = std::chrono::steady_clock::now();
    if (at) {
      std::lock_guard lock(mu_);
      acks_.push_back({n, node->Id(), sent, answered, std::stoll(*at)});
    } else {
      // Read-only, in recovery, or the session ended: try again shortly.
      if (s->LastState() != "25006") s.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<WriteProbe::Ack> WriteProbe::Acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

size_t WriteProbe::AckCount(int node) const {
  std::lock_guard lock(mu_);
  size_t c = 0;
  for (const auto& a : acks_) c += a.node == node;
  return c;
}

std::string WriteProbe::TwoWritable() const {
  auto acks = Acks();
  std::sort(acks.begin(), acks.end(), [](const Ack& a, const Ack& b) { return a.sent < b.sent; });
  // The latest answer seen so far per node; an ack of another node sent
  // before it was answered overlaps it.
  // A commit sent before another node had acknowledged anything was sent
  // to the only primary there was; its answer may come late (its server
  // was stopped after the commit and before the answer left). When the
  // commit itself ran is what AckedAfter checks, by the servers' clock.
  std::map<int, std::chrono::steady_clock::time_point> first_sent;
  // The acks are sorted by sending time and emplace keeps the first entry, so this is each node's
  // earliest acknowledged send.
  for (const auto& a : acks) first_sent.emplace(a.node, a.sent);
  std::map<int, const Ack*> latest;
  for (const auto& a : acks) {
    for (const auto& [node, b] : latest) {
      // Say node 2 first sends at 200. A row of node 1 sent at 100 and answered at 300 is passed
      // over, since 100 is before 200. One sent at 210 and answered at 300 is reported against a
      // row node 2 sends at 220.
      if (node != a.node && b->answered > a.sent && b->sent >= first_sent[a.node])
        return fmt::format("row {} acknowledged by node {} while row {} was being acknowledged by node {}", a.n,
                           a.node, b->n, b->node);
    }
    auto& cur = latest[a.node];
    if (!cur || cur->answered < a.answered) cur = &a;
  }
  return "";
}

std::string WriteProbe::AckedAfter(int old_node, int new_node) const {
  const auto acks = Acks();
  // Stays at the maximum when new_node acknowledged nothing, so no row can be later and the result
  // is empty. With a first row at 5000000, an old row at 5000250 is reported as 250 us late.
  int64_t first = INT64_MAX;
  for (const auto& a : acks) {
    if (a.node == new_node) first = std::min(first, a.server_us);
  }
  for (const auto& a : acks) {
    if (a.node == old_node && a.server_us > first)
      return fmt::format("row {} of node {} written {} us after node {} acknowledged its first row", a.n, old_node,
                         a.server_us - first, new_node);
  }
  return "";
}

std::vector<long> VelhaNode::ServerPids() const {
  const long postmaster = PostmasterPid();
  std::vector<long> pids;
  if (postmaster <= 1) return pids;
  // The postmaster stays at the front: Freeze stops it first by this order, and Thaw walks the
  // list backwards to wake it last.
  pids.push_back(postmaster);
  const std::string parent = std::to_string(postmaster);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = pg::ReadProcFile("/proc/" + pid + "/stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. In "42 (a) b) S 7", the state is S and the parent 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == parent) pids.push_back(std::atol(pid.c_str()));
  }
  return pids;
}

// running_ is left alone, since a frozen server is still meant to be up. The process list comes
// from /proc and not from the server, so Thaw can build it while everything is stopped.
core::Error VelhaNode::Freeze() {
  auto pids = ServerPids();
  if (pids.empty()) return core::New("no postmaster pid");
  // The postmaster first, so that it starts nothing new meanwhile.
  for (long pid : pids) kill(static_cast<pid_t>(pid), SIGSTOP);
  // Children it started between the listing and its stop.
  for (long pid : ServerPids()) kill(static_cast<pid_t>(pid), SIGSTOP);
  return {};
}

core::Error VelhaNode::Thaw(long except) {
  auto pids = ServerPids();
  if (pids.empty()) return core::New("no postmaster pid");
  // With processes 100 (the postmaster), 101 and 102 and except 101, the signal goes to 102 and
  // then 100, while 101 stays stopped.
  for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
    if (*it != except) kill(static_cast<pid_t>(*it), SIGCONT);
  }
  return {};
}

long VelhaNode::WorkerPid() const {
  const std::string parent = std::to_string(PostmasterPid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = pg::ReadProcFile("/proc/" + pid + "/stat");
    // pid (comm) state ppid ...
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    // PostgreSQL shows a background worker's name in its process title, which tells this child
    // from the postmaster's others; the first match is returned.
    if (pg::ReadProcFile("/proc/" + pid + "/cmdline").find("velha worker") != std::string::npos)
      return std::atol(pid.c_str());
  }
  return 0;
}

core::Result<std::unique_ptr<Session>> VelhaNode::Connect(const std::string& db) const {
  return ConnectAs(secrets_.superuser, secrets_.su_password, db);
}

core::Result<std::unique_ptr<Session>> VelhaNode::ConnectAs(const std::string& user, const std::string& password,
                                                            const std::string& db) const {
  auto s = Session::Open(fmt::format("host=127.0.0.1 port={} dbname={} user={} password={} connect_timeout=5",
                                     port_, db, ConnQuote(user), ConnQuote(password)));
  if (!s) return s;
  // Bounds each later statement of the session, so a server that stops making progress fails a
  // test instead of hanging it; a caller that needs longer has to set its own value.
  if (auto err = (*s)->Exec("SET statement_timeout = '20s'")) return core::Fail(err);
  return s;
}

core::Result<std::string> StatusSummary(const VelhaNode& node) {
  auto s = node.Connect();
  if (!s) return core::Fail(s.error());
  // string_agg gives NULL over no rows, which coalesce turns into an empty string. The join leaves
  // out a status row whose id has no entry in nodes_v, and ordering by id keeps the text
  // comparable between calls.
  return (*s)->Value(
      "SELECT coalesce(string_agg(s.id || '|' || s.state || '|' || s.online || '|' || n.state, ',' ORDER BY s.id), '')"
      " FROM velha.status_v s JOIN velha.nodes_v n ON n.id = s.id");
}

}  // namespace vvz::platformtest
