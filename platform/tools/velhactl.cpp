// velhactl: control tool of the velha high-availability extension.
//
//   init --convert  makes a stopped, set-up instance the first node (and the
//                   leader) of a new group: the replication user, database
//                   velha_db with the extension, and the node's files.
//   add             builds a follower's data directory from the group's
//                   leader: joins it to the group there, copies the leader
//                   with pg_basebackup over the node's own slot (or, with
//                   --backup-method pg_tidekeep, restores the group's newest
//                   backup, which recovers from the group's WAL archive and
//                   then streams from the leader), and writes the node's
//                   files. The directory is left stopped.
//
// Credentials never come from the command line: the replication user's
// password is taken from VELHA_REPLICATION_PASSWORD or the password file.
// Any failure prints one line on standard error and exits with status 1.
#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nodefile.h"
#include "tool_main.h"
#include "velhactl_tidekeep.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "velha_replication_user";
constexpr const char* kDatabase = "velha_db";

struct Failure {
  std::string message;
};

[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }

std::string ErrnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

// ---- arguments ----

struct Args {
  std::map<std::string, std::string> values;
  bool convert = false;

  bool Has(const std::string& k) const { return values.count(k) > 0; }
  const std::string& Need(const std::string& k) const {
    auto it = values.find(k);
    if (it == values.end() || it->second.empty()) Fail("missing " + k);
    return it->second;
  }
};

Args ParseArgs(int argc, char** argv, const std::vector<std::string>& known, bool allow_convert) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    if (allow_convert && word == "--convert") {
      a.convert = true;
      continue;
    }
    std::string key = word, value;
    bool inline_value = false;
    if (auto eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
      key = word.substr(0, eq);
      value = word.substr(eq + 1);
      inline_value = true;
    }
    bool ok = false;
    for (const auto& k : known) ok = ok || k == key;
    if (!ok) Fail("unknown argument " + word);
    if (!inline_value) {
      if (i + 1 >= argc) Fail("missing value after " + key);
      value = argv[++i];
    }
    if (a.values.count(key)) Fail(key + " given twice");
    a.values[key] = value;
  }
  return a;
}

int64_t Number(const Args& a, const std::string& key, int64_t min, int64_t max) {
  const std::string& s = a.Need(key);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < min || v > max) {
    Fail("invalid " + key + " \"" + s + "\": want a number from " + std::to_string(min) + " to " +
         std::to_string(max));
  }
  return v;
}

// A host goes into configuration files and connection strings: a name or
// an address, nothing that could end or quote a value.
std::string Host(const std::string& what, const std::string& h) {
  if (h.empty() || h.size() > 255) Fail("invalid " + what + " \"" + h + "\"");
  for (unsigned char c : h) {
    if (c <= ' ' || c == '\'' || c == '"' || c == '\\' || c == '=' || c == 0x7f) {
      Fail("invalid " + what + " \"" + h + "\"");
    }
  }
  return h;
}

// ---- files ----

// A node file or state file as the extension writes it (nodefile.c).
std::string Signed(const std::string& text) {
  std::string out(velha_signed_length(text.data(), text.size()), '\0');
  if (velha_sign(text.data(), text.size(), out.data(), out.size()) != out.size()) Fail("cannot sign a node file");
  return out;
}

std::string ConfigFileText(const VelhaConfig& cfg) {
  std::string out(VELHA_CONFIG_TEXT_LEN, '\0');
  size_t n = velha_format_config(&cfg, true, out.data(), out.size());
  if (n == 0) Fail("the node file does not fit " + std::to_string(VELHA_CONFIG_TEXT_LEN) + " bytes");
  out.resize(n);
  return out;
}

void WriteAtomic(const std::string& path, const std::string& data, mode_t mode = 0600) {
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Fail("create " + tmp + ": " + ErrnoText(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      Fail("write " + tmp + ": " + ErrnoText(e));
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    Fail("write " + tmp + ": " + ErrnoText(e));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    Fail("rename " + tmp + ": " + ErrnoText(e));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A configuration-file string literal.
std::string ConfQuote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}

// Sets name = value in a settings file text: the line that sets it is
// replaced (the first one; later ones dropped), or one is added.
std::string SetSetting(const std::string& text, const std::string& name, const std::string& value) {
  std::string out;
  bool found = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t p = line.find_first_not_of(" \t");
    if (p != std::string::npos && line.compare(p, name.size(), name) == 0) {
      size_t q = line.find_first_not_of(" \t", p + name.size());
      if (q != std::string::npos && line[q] == '=') {
        if (!found) out += name + " = " + value + "\n";
        found = true;
        continue;
      }
    }
    out += line + "\n";
  }
  if (!found) out += name + " = " + value + "\n";
  return out;
}

// The data directory's postgresql.conf includes postgresql.velha.conf (the
// keeper writes the same line whenever it rewrites the file).
void EnsureInclude(const std::string& dir) {
  const std::string conf = dir + "/postgresql.conf";
  std::string text = ReadFile(conf);
  if (text.find("'postgresql.velha.conf'") != std::string::npos) return;
  if (!text.empty() && text.back() != '\n') text += "\n";
  text += "include 'postgresql.velha.conf'\n";
  WriteAtomic(conf, text);
}

void MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) Fail("create " + path + ": " + ErrnoText(errno));
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

// Fields of a password-file line, split at unescaped colons.
std::vector<std::string> PassFields(const std::string& line) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      out.back() += line.substr(i, 2);
      ++i;
    } else if (line[i] == ':' && out.size() < 5) {
      out.emplace_back();
    } else {
      out.back().push_back(line[i]);
    }
  }
  for (auto& f : out) f = Unescape(f);
  return out;
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res) return res->pw_dir;
  return "";
}

// The replication user's password: the environment first, then the
// password file. Empty when neither has one (password-less setups).
std::string ReplicationPassword() {
  if (const char* pw = std::getenv("VELHA_REPLICATION_PASSWORD"); pw && *pw) return pw;
  std::string path;
  if (const char* p = std::getenv("PGPASSFILE"); p && *p) path = p;
  else if (auto home = HomeDir(); !home.empty()) path = home + "/.pgpass";
  if (path.empty()) return "";
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = PassFields(line);
    if (f.size() == 5 && f[3] == kUser) return f[4];
  }
  return "";
}

std::string PassFileLine(const std::string& pw) {
  std::string out = std::string("*:*:*:") + kUser + ":";
  for (char c : pw) {
    if (c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\n";
}

// ---- processes ----

std::string ToolDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) Fail("find own program: " + ec.message());
  return self.parent_path().string();
}

std::string Program(const std::string& name) {
  std::string p = ToolDir() + "/" + name;
  if (access(p.c_str(), X_OK) != 0) Fail(name + " not found beside velhactl (" + p + ")");
  return p;
}

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs argv with the given environment changes, stdin fed from input and
// stdout and stderr collected.
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set,
              const std::string& input) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && env_set.count(kv.substr(0, eq))) continue;
    env.push_back(kv);
  }
  for (const auto& [k, v] : env_set) env.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  char in_tmpl[] = "/tmp/velhactl-in-XXXXXX";
  char out_tmpl[] = "/tmp/velhactl-out-XXXXXX";
  int in_fd = mkstemp(in_tmpl);
  int out_fd = mkstemp(out_tmpl);
  if (in_fd < 0 || out_fd < 0) Fail("create temporary file: " + ErrnoText(errno));
  unlink(in_tmpl);
  unlink(out_tmpl);
  if (write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    Fail("write temporary file: " + ErrnoText(errno));
  }
  lseek(in_fd, 0, SEEK_SET);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in_fd);
  if (rc != 0) {
    close(out_fd);
    Fail("run " + argv[0] + ": " + ErrnoText(rc));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  lseek(out_fd, 0, SEEK_SET);
  char buf[8192];
  ssize_t n;
  while ((n = read(out_fd, buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  close(out_fd);
  return r;
}

std::string FirstError(const std::string& output) {
  for (const char* marker : {"FATAL:", "ERROR:", "PANIC:"}) {
    auto p = output.find(marker);
    if (p != std::string::npos) {
      auto end = output.find('\n', p);
      return output.substr(p, end == std::string::npos ? std::string::npos : end - p);
    }
  }
  return "";
}

// Runs statements, one per line, in a single-user server on the stopped
// directory, without the preloaded libraries.
void SingleUser(const std::string& dir, const std::string& db, const std::string& statements,
                const std::string& tolerated = "") {
  auto r = Run({Program("postgres"), "--single", "-D", dir, "-c", "shared_preload_libraries=", "-c",
                "log_statement=none", "-c", "log_min_error_statement=panic", "-c", "listen_addresses=", db},
               {}, statements);
  std::string err = FirstError(r.output);
  if (!tolerated.empty() && err.find(tolerated) != std::string::npos) err.clear();
  if (r.status != 0 || !err.empty()) {
    Fail("single-user server on " + dir + ": " + (err.empty() ? "exit status " + std::to_string(r.status) : err));
  }
}

bool Running(const std::string& dir) {
  std::ifstream pidfile(dir + "/postmaster.pid");
  long pid = 0;
  if (!(pidfile >> pid) || pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// ---- libpq ----

std::string ConnValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

std::string SqlLiteral(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}

class Conn {
 public:
  explicit Conn(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) Fail(std::string("connect to the leader: ") + Message());
  }
  ~Conn() { PQfinish(c_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  std::vector<std::vector<std::string>> Query(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* res = PQexecParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                 nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      std::string msg = PQresultErrorMessage(res);
      PQclear(res);
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      Fail(msg);
    }
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < PQntuples(res); ++r) {
      rows.emplace_back();
      for (int f = 0; f < PQnfields(res); ++f) rows.back().push_back(PQgetvalue(res, r, f));
    }
    PQclear(res);
    return rows;
  }
  PGconn* Raw() { return c_; }

 private:
  std::string Message() {
    std::string m = PQerrorMessage(c_);
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
  }
  PGconn* c_;
};

// A SCRAM verifier of the password, so the clear text reaches no server.
std::string Verifier(const std::string& password) {
  PGconn* dummy = PQconnectStart("host=/nonexistent-velhactl-socket-dir port=1 connect_timeout=1");
  if (!dummy) Fail("out of memory");
  char* v = PQencryptPasswordConn(dummy, password.c_str(), kUser, "scram-sha-256");
  std::string out = v ? v : "";
  if (v) PQfreemem(v);
  PQfinish(dummy);
  if (out.empty()) Fail("cannot compute the password verifier");
  return out;
}

// ---- init --convert ----

// What pg_rewind reads of its source, for a role that is no superuser.
constexpr const char* kRewindGrants =
    "GRANT EXECUTE ON FUNCTION pg_catalog.pg_ls_dir(text, boolean, boolean) TO velha_replication_user\n"
    "GRANT EXECUTE ON FUNCTION pg_catalog.pg_stat_file(text, boolean) TO velha_replication_user\n"
    "GRANT EXECUTE ON FUNCTION pg_catalog.pg_read_binary_file(text) TO velha_replication_user\n"
    "GRANT EXECUTE ON FUNCTION pg_catalog.pg_read_binary_file(text, bigint, bigint, boolean) TO "
    "velha_replication_user\n";

// The node file of a new group: this node alone, the group's settings.
std::string NodeFileText(int64_t id, const std::string& host, int64_t vport, int64_t port, int64_t nquorum,
                         int64_t minnodes, int64_t sync_min, std::optional<int64_t> sync_max) {
  VelhaConfig cfg{};
  cfg.version = 1;
  cfg.nquorum = static_cast<int>(nquorum);
  cfg.minnodes = static_cast<int>(minnodes);
  cfg.sync_min = static_cast<int>(sync_min);
  cfg.sync_max = sync_max ? static_cast<int>(*sync_max) : -1;
  cfg.nmembers = 1;
  VelhaMember& m = cfg.members[0];
  m.id = static_cast<int>(id);
  if (host.size() >= sizeof(m.host)) Fail("host too long: " + host);
  std::snprintf(m.host, sizeof(m.host), "%s", host.c_str());
  m.velha_port = static_cast<int>(vport);
  m.pg_port = static_cast<int>(port);
  m.kind = VELHA_KIND_REGULAR;
  return ConfigFileText(cfg);
}

std::string StateText(int64_t id, int64_t leader, int64_t term, VelhaState state) {
  VelhaNodeState st{};
  st.node_id = static_cast<int>(id);
  st.leader_id = static_cast<int>(leader);
  st.term = term;
  st.last_known_state = state;
  std::string out(VELHA_STATE_TEXT_LEN, '\0');
  size_t n = velha_format_state(&st, out.data(), out.size());
  if (n == 0) Fail("cannot format the state file");
  out.resize(n);
  return out;
}

std::string OwnSettings(std::string text, int64_t id, const std::string& host, int64_t vport, int64_t port,
                        int64_t nquorum, int64_t minnodes) {
  text = SetSetting(text, "velha.id", std::to_string(id));
  text = SetSetting(text, "velha.host", ConfQuote(host));
  text = SetSetting(text, "velha.port", std::to_string(vport));
  text = SetSetting(text, "velha.nquorum", std::to_string(nquorum));
  text = SetSetting(text, "velha.minnodes", std::to_string(minnodes));
  text = SetSetting(text, "port", std::to_string(port));
  text = SetSetting(text, "application_name", ConfQuote("velha_node_" + std::to_string(id)));
  return SetSetting(text, "synchronous_standby_names", "''");
}

void CheckDataDir(const std::string& dir) {
  if (access((dir + "/PG_VERSION").c_str(), F_OK) != 0) Fail(dir + " is not a data directory (no PG_VERSION)");
  if (Running(dir)) Fail("the server of " + dir + " is running; stop it first");
}

int Init(int argc, char** argv) {
  Args a = ParseArgs(argc, argv,
                     {"--velha-port", "--velha-node-id", "--nquorum", "--minnodes", "--host", "--port", "-D",
                      "--sync-standbys-min", "--sync-standbys"},
                     true);
  if (!a.convert) Fail("init needs --convert (only an existing data directory can be made a node)");
  const int64_t vport = Number(a, "--velha-port", 1, 65535);
  const int64_t id = Number(a, "--velha-node-id", 1, INT32_MAX);
  const int64_t nquorum = Number(a, "--nquorum", 1, 1000);
  const int64_t minnodes = Number(a, "--minnodes", 1, 1000);
  const std::string host = Host("--host", a.Need("--host"));
  const int64_t port = Number(a, "--port", 1, 65535);
  const std::string dir = fs::absolute(a.Need("-D")).lexically_normal().string();
  const int64_t sync_min = a.Has("--sync-standbys-min") ? Number(a, "--sync-standbys-min", 0, 65535) : 0;
  std::optional<int64_t> sync_max;
  if (a.Has("--sync-standbys")) sync_max = Number(a, "--sync-standbys", 0, 65535);
  if (sync_max && sync_min > *sync_max) Fail("--sync-standbys-min is above --sync-standbys");
  CheckDataDir(dir);
  if (access((dir + "/pg_velha/velha.conf").c_str(), F_OK) == 0) Fail(dir + " is a velha node already");
  if (geteuid() == 0) Fail("must not run as root: the server refuses to");

  const std::string password = ReplicationPassword();
  std::string roles =
      "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = 'velha_replication_user') "
      "THEN CREATE ROLE velha_replication_user LOGIN REPLICATION; "
      "ELSE ALTER ROLE velha_replication_user LOGIN REPLICATION; END IF; END$$\n";
  if (!password.empty()) roles += "ALTER ROLE velha_replication_user PASSWORD " + SqlLiteral(Verifier(password)) + "\n";
  // pg_rewind from this node as the replication user (velhactl rewind).
  roles += "GRANT pg_checkpoint TO velha_replication_user\n";
  roles += "CREATE DATABASE velha_db\n";
  SingleUser(dir, "postgres", roles, "database \"velha_db\" already exists");
  SingleUser(dir, kDatabase, "CREATE EXTENSION IF NOT EXISTS velha CASCADE\n" + std::string(kRewindGrants));

  MakeDir(dir + "/pg_velha");
  WriteAtomic(dir + "/pg_velha/velha.conf",
              Signed(NodeFileText(id, host, vport, port, nquorum, minnodes, sync_min, sync_max)));
  WriteAtomic(dir + "/pg_velha/velha.state", Signed(StateText(id, id, 1, VELHA_STATE_LEADER_RW)));
  if (!password.empty()) WriteAtomic(dir + "/pg_velha/passfile", PassFileLine(password));
  WriteAtomic(dir + "/postgresql.velha.conf",
              OwnSettings(ReadFile(dir + "/postgresql.velha.conf"), id, host, vport, port, nquorum, minnodes));
  EnsureInclude(dir);
  return 0;
}

// ---- add ----

struct Leader {
  std::string host;
  int64_t port = 0;
  int64_t velha_port = 0;
};

Leader ParseLeader(const std::string& words) {
  Args a;
  std::istringstream in(words);
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) Fail("malformed --use-leader \"" + words + "\": want host=H port=P velha-port=V");
    std::string k = word.substr(0, eq);
    if (k != "host" && k != "port" && k != "velha-port") Fail("unknown key " + k + " in --use-leader");
    if (a.values.count(k)) Fail(k + " given twice in --use-leader");
    a.values[k] = word.substr(eq + 1);
  }
  Leader l;
  try {
    l.host = Host("leader host", a.Need("host"));
    l.port = Number(a, "port", 1, 65535);
    l.velha_port = Number(a, "velha-port", 0, 65535);
  } catch (const Failure& f) {
    Fail("--use-leader: " + f.message);
  }
  return l;
}

// The keeper hands the backup options over quoted twice ("\"--threads=N\"").
std::string Unquote(std::string s) {
  for (int i = 0; i < 2; ++i) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = Unescape(s.substr(1, s.size() - 2));
  }
  return s;
}

bool EmptyOrMissing(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return true;
  return fs::is_directory(dir, ec) && fs::is_empty(dir, ec);
}


// The last lines of a tool's output, as one line.
std::string Tail(const std::string& out, size_t lines) {
  std::vector<std::string> all;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) all.push_back(line);
  }
  std::string t;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) t += (t.empty() ? "" : "; ") + all[i];
  return t;
}

// The node file from the leader, the node's own state and settings files.
void WriteNodeFiles(const std::string& dir, int64_t id, const std::string& host, int64_t vport, int64_t port,
                    const std::string& cfgtext, int64_t leader, int64_t term, VelhaState state,
                    const std::string& password) {
  // The leader's configuration, checked and written as every node writes it.
  VelhaConfig cfg{};
  cfg.version = 1;
  cfg.nquorum = 1;
  cfg.minnodes = 1;
  cfg.sync_max = -1;
  char err[256];
  if (!velha_parse_config(cfgtext.c_str(), &cfg, err, sizeof err)) Fail(std::string("the leader's ") + err);
  MakeDir(dir + "/pg_velha");
  WriteAtomic(dir + "/pg_velha/velha.conf", Signed(ConfigFileText(cfg)));
  WriteAtomic(dir + "/pg_velha/velha.state", Signed(StateText(id, leader, term, state)));
  if (!password.empty()) WriteAtomic(dir + "/pg_velha/passfile", PassFileLine(password));
  std::string settings = OwnSettings(ReadFile(dir + "/postgresql.velha.conf"), id, host, vport, port, 1, 1);
  settings = SetSetting(settings, "velha.nquorum", std::to_string(cfg.nquorum));
  settings = SetSetting(settings, "velha.minnodes", std::to_string(cfg.minnodes));
  WriteAtomic(dir + "/postgresql.velha.conf", settings);
  EnsureInclude(dir);
}

std::string QuoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += "\"\"";
    else out.push_back(c);
  }
  return out + "\"";
}

// A referee: its own cluster (initdb as the group's bootstrap superuser),
// the group's login roles with their verifiers, the leader's server and
// access settings, database velha_db with the extension. No user data.
void BuildReferee(const std::string& dir, const std::vector<std::vector<std::string>>& items, bool with_wal) {
  std::string su;
  std::string roles;
  std::map<std::string, std::string> files;
  for (const auto& row : items) {
    if (row.size() != 3) Fail("malformed referee description from the leader");
    const std::string &item = row[0], &name = row[1], &value = row[2];
    // Single-user mode reads one statement per line.
    if (item != "file" && (name.find_first_of("\r\n") != std::string::npos ||
                           value.find_first_of("\r\n") != std::string::npos))
      Fail("malformed role from the leader");
    if (item == "superuser") {
      su = name;
      if (!value.empty()) roles += "ALTER ROLE " + QuoteIdent(name) + " PASSWORD " + SqlLiteral(value) + "\n";
    } else if (item == "role") {
      auto bar = value.find('|');
      if (bar == std::string::npos) Fail("malformed role " + name + " from the leader");
      const std::string flags = value.substr(0, bar), verifier = value.substr(bar + 1);
      for (char c : flags) {
        if (!(std::isupper(static_cast<unsigned char>(c)) || c == ' ')) Fail("malformed role " + name + " from the leader");
      }
      roles += "CREATE ROLE " + QuoteIdent(name) + " " + flags;
      if (!verifier.empty()) roles += " PASSWORD " + SqlLiteral(verifier);
      roles += "\n";
    } else if (item == "file" && (name == "postgresql.conf" || name == "pg_hba.conf")) {
      files[name] = value;
    }
  }
  if (su.empty()) Fail("the leader named no bootstrap superuser");
  auto r = Run({Program("initdb"), "-D", dir, "-U", su, "-A", "trust", "-E", "UTF8"}, {}, "");
  if (r.status != 0) Fail("initdb: " + Tail(r.output, 2));
  for (const auto& [name, text] : files) WriteAtomic(dir + "/" + name, text);
  // The leader's settings include the node's own file, written below.
  WriteAtomic(dir + "/postgresql.velha.conf", "");
  SingleUser(dir, "postgres", roles + "CREATE DATABASE velha_db\n");
  SingleUser(dir, kDatabase, "CREATE EXTENSION IF NOT EXISTS velha CASCADE\n");
  if (with_wal) {
    MakeDir(dir + "/pg_velha");
    MakeDir(dir + "/pg_velha/wal");
  }
}

// ---- a follower from the group's backup ----

struct TidekeepBackup {
  velhactl::TidekeepCatalog catalog;
  std::string id;
};

std::vector<std::string> TidekeepArgs(const std::string& command, const velhactl::TidekeepCatalog& catalog) {
  std::vector<std::string> argv = {Program("pg_tidekeep"), command};
  for (const auto& w : catalog.Words()) argv.push_back(w);
  return argv;
}

// The newest backup with status OK in the catalog the leader archives into.
TidekeepBackup GroupBackup(Conn& leader) {
  auto rows = leader.Query("SELECT current_setting('archive_mode'), current_setting('archive_command')", {});
  const std::string mode = rows.at(0).at(0), command = rows.at(0).at(1);
  if (mode == "off") Fail("backup method pg_tidekeep: the leader does not archive its WAL (archive_mode is off)");
  TidekeepBackup b;
  if (auto why = velhactl::CatalogOfArchiveCommand(command, &b.catalog); !why.empty())
    Fail("backup method pg_tidekeep: the leader's " + why);
  const std::string where = "instance " + b.catalog.instance + " of catalog " + b.catalog.path;
  auto r = Run(TidekeepArgs("show", b.catalog), {}, "");
  if (r.status != 0) Fail("pg_tidekeep show of " + where + ": " + Tail(r.output, 2));
  b.id = velhactl::NewestOkBackup(r.output, b.catalog.instance);
  if (b.id.empty()) Fail("backup method pg_tidekeep: " + where + " has no backup with status OK");
  return b;
}

// The leader's system identifier, from a replication connection.
std::string LeaderSystemId(const std::string& conninfo) {
  Conn c(conninfo + " replication=true");
  PGresult* res = PQexec(c.Raw(), "IDENTIFY_SYSTEM");
  std::string id;
  if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1) id = PQgetvalue(res, 0, 0);
  std::string msg = PQresultErrorMessage(res);
  PQclear(res);
  if (id.empty()) Fail("identify the leader's system: " + msg);
  return id;
}

// The system identifier of a data directory: the first field of its
// control file.
std::string DataDirSystemId(const std::string& dir) {
  const std::string control = ReadFile(dir + "/global/pg_control");
  uint64_t id = 0;
  if (control.size() < sizeof id) Fail("the restored directory has no control file");
  std::memcpy(&id, control.data(), sizeof id);
  return std::to_string(id);
}

// Settings of the backup's own recovery that a new follower must not
// inherit (a point-in-time restore the source once made, its archive).
void DropInheritedRecovery(const std::string& dir) {
  const std::string auto_conf = dir + "/postgresql.auto.conf";
  std::istringstream in(ReadFile(auto_conf));
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    size_t p = line.find_first_not_of(" \t");
    if (p != std::string::npos && (line.compare(p, 15, "recovery_target") == 0 || line.compare(p, 15, "restore_command") == 0))
      continue;
    kept += line + "\n";
  }
  if (fs::exists(auto_conf)) WriteAtomic(auto_conf, kept);
  std::error_code ec;
  fs::remove(dir + "/recovery.signal", ec);
}

// Restores the backup into dir, the restored copy being the leader's own
// system; dir is removed on failure.
void RestoreBackup(const TidekeepBackup& b, const std::vector<std::string>& options, const std::string& dir,
                   const std::string& conninfo) {
  try {
    auto argv = TidekeepArgs("restore", b.catalog);
    argv.insert(argv.end(), {"-i", b.id, "-D", dir});
    argv.insert(argv.end(), options.begin(), options.end());
    auto r = Run(argv, {}, "");
    if (r.status != 0) Fail("pg_tidekeep restore of backup " + b.id + " of instance " + b.catalog.instance + ": " + Tail(r.output, 2));
    const std::string restored = DataDirSystemId(dir), leader = LeaderSystemId(conninfo);
    if (restored != leader)
      Fail("backup " + b.id + " of instance " + b.catalog.instance + " is of system " + restored +
           ", the leader's is " + leader);
    DropInheritedRecovery(dir);
  } catch (const Failure&) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
}

int Add(int argc, char** argv) {
  Args a = ParseArgs(argc, argv,
                     {"--velha-port", "--velha-node-id", "--use-leader", "--host", "--port", "-D", "--mode",
                      "--backup-method", "--backup-options"},
                     false);
  const int64_t vport = Number(a, "--velha-port", 1, 65535);
  const int64_t id = Number(a, "--velha-node-id", 1, INT32_MAX);
  const Leader leader = ParseLeader(a.Need("--use-leader"));
  const std::string host = Host("--host", a.Need("--host"));
  const int64_t port = Number(a, "--port", 1, 65535);
  const std::string dir = fs::absolute(a.Need("-D")).lexically_normal().string();
  std::string mode = "regular";
  if (a.Has("--mode")) {
    mode = a.Need("--mode");
    if (mode != "referee" && mode != "referee_with_wal")
      Fail("unknown --mode \"" + mode + "\": want referee or referee_with_wal");
    if (a.Has("--backup-method") || a.Has("--backup-options")) Fail("a referee is not copied: no --backup-method");
  }
  const bool from_backup = a.Has("--backup-method");
  std::vector<std::string> restore_options;
  if (from_backup) {
    if (a.Need("--backup-method") != "pg_tidekeep") Fail("unknown --backup-method \"" + a.Need("--backup-method") + "\"");
    if (a.Has("--backup-options"))
      if (auto why = velhactl::RestoreOptions(Unquote(a.values["--backup-options"]), &restore_options); !why.empty())
        Fail(why);
  } else if (a.Has("--backup-options")) {
    Fail("--backup-options needs --backup-method");
  }
  if (!EmptyOrMissing(dir)) Fail(dir + " is not empty");
  if (geteuid() == 0) Fail("must not run as root: the server refuses to");

  const std::string password = ReplicationPassword();
  std::string conninfo = "host=" + ConnValue(leader.host) + " port=" + std::to_string(leader.port) +
                         " dbname=" + kDatabase + " user=" + kUser +
                         " application_name=velhactl connect_timeout=10";
  if (!password.empty()) conninfo += " password=" + ConnValue(password);
  std::string cfg;
  std::string leader_id, term;
  std::vector<std::vector<std::string>> bootstrap;
  TidekeepBackup backup;
  {
    Conn c(conninfo);
    // The backup is chosen before the node joins: a group without one
    // refuses the node and keeps its membership as it was.
    if (from_backup) backup = GroupBackup(c);
    auto rows = c.Query("SELECT velha.add_node($1::int, $2, $3::int, $4::int, $5)",
                        {std::to_string(id), host, std::to_string(vport), std::to_string(port), mode});
    cfg = rows.at(0).at(0);
    rows = c.Query("SELECT id, term FROM velha.config()", {});
    leader_id = rows.at(0).at(0);
    term = rows.at(0).at(1);
    if (mode != "regular") bootstrap = c.Query("SELECT item, name, value FROM velha.referee_bootstrap()", {});
  }
  if (mode != "regular") {
    try {
      BuildReferee(dir, bootstrap, mode == "referee_with_wal");
      WriteNodeFiles(dir, id, host, vport, port, cfg, std::stoll(leader_id), std::stoll(term), VELHA_STATE_REFEREE, password);
    } catch (const Failure&) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      throw;
    }
    return 0;
  }

  const std::string slot = "velha_node_" + std::to_string(id);
  if (from_backup) {
    RestoreBackup(backup, restore_options, dir, conninfo);
  } else {
    std::map<std::string, std::string> env;
    if (!password.empty()) env["PGPASSWORD"] = password;
    auto r = Run({Program("pg_basebackup"), "-D", dir, "-h", leader.host, "-p", std::to_string(leader.port), "-U",
                  kUser, "-X", "stream", "-S", slot, "-c", "fast", "-w"},
                 env, "");
    if (r.status != 0) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      std::string out = r.output;
      while (!out.empty() && out.back() == '\n') out.pop_back();
      Fail("pg_basebackup from " + leader.host + ":" + std::to_string(leader.port) + ": " + out);
    }
  }
  try {
    WriteNodeFiles(dir, id, host, vport, port, cfg, std::stoll(leader_id), std::stoll(term), VELHA_STATE_FOLLOWER, password);
    // The walreceiver reads the password from the node's password file; the
    // empty password keeps a PGPASSWORD of the server's environment away.
    const std::string primary = "host=" + leader.host + " port=" + std::to_string(leader.port) + " user=" + kUser +
                                " application_name=" + slot + " passfile=" + ConnValue(dir + "/pg_velha/passfile") +
                                " password=''";
    std::string settings = ReadFile(dir + "/postgresql.velha.conf");
    settings = SetSetting(settings, "primary_conninfo", ConfQuote(primary));
    settings = SetSetting(settings, "primary_slot_name", ConfQuote(slot));
    if (from_backup) {
      settings = SetSetting(settings, "restore_command",
                            ConfQuote(velhactl::ArchiveGetCommand(Program("pg_tidekeep"), backup.catalog)));
    }
    WriteAtomic(dir + "/postgresql.velha.conf", settings);
    WriteAtomic(dir + "/standby.signal", "");
  } catch (const Failure&) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
  return 0;
}


// ---- rewind ----

std::string Now() {
  char buf[64];
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// What rewind said since it saved the node's files: pg_rewind removes the
// log it writes to (pg_velha/rewind.log is no file of the source), so it is
// written again after the files are back.
std::string said_since_save;

void Say(const std::string& line) {
  const std::string text = Now() + " velhactl rewind: " + line + "\n";
  said_since_save += text;
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The server's own lock files, taken by velhactl: the data directory's
// postmaster.pid and the lock of each of its sockets. A server started
// meanwhile finds them held by a live process and refuses to start; the
// socket locks hold while pg_rewind removes postmaster.pid (it removes every
// such file of the target). The second line of such a file tells the
// keeper whose lock it is.
enum class Lock { kTaken, kServerBack };

constexpr const char* kLockMarker = "velhactl rewind";

std::string LockText() { return std::to_string(getpid()) + "\n" + kLockMarker + "\n"; }

// Creates a lock file naming this process; false when a live process
// other than the stopping server holds it.
bool TakeLockFile(const std::string& path, pid_t postmaster, time_t deadline) {
  while (time(nullptr) < deadline) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string text = LockText();
      bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      close(fd);
      if (!ok) Fail("write " + path + ": " + ErrnoText(errno));
      return true;
    }
    if (errno != EEXIST) Fail("create " + path + ": " + ErrnoText(errno));
    long pid = 0;
    std::ifstream in(path);
    in >> pid;
    if (pid > 0 && pid != postmaster && pid != getpid() && Alive(static_cast<pid_t>(pid))) return false;
    // The stopping server's, until it is gone; or left by one that died.
    if (pid > 0 && !Alive(static_cast<pid_t>(pid))) unlink(path.c_str());
    usleep(10000);
  }
  Fail("the server did not release " + path);
}

void DropLockFile(const std::string& path) {
  long pid = 0;
  std::ifstream in(path);
  if (in >> pid && pid == getpid()) unlink(path.c_str());
}

std::vector<std::string> LockFiles(const std::string& dir, const std::vector<std::string>& socket_dirs, int64_t port) {
  std::vector<std::string> files = {dir + "/postmaster.pid"};
  for (const auto& s : socket_dirs) files.push_back(s + "/.s.PGSQL." + std::to_string(port) + ".lock");
  return files;
}

Lock TakeDirLock(const std::vector<std::string>& files, pid_t postmaster) {
  const time_t deadline = time(nullptr) + 120;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!TakeLockFile(files[i], postmaster, deadline)) {
      for (size_t j = 0; j < i; ++j) DropLockFile(files[j]);
      return Lock::kServerBack;
    }
  }
  return Lock::kTaken;
}

void DropDirLock(const std::vector<std::string>& files) {
  for (const auto& f : files) DropLockFile(f);
}

// The node's own files, which pg_rewind would replace by the source's.
struct SavedFiles {
  std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
};

SavedFiles SaveOwnFiles(const std::string& dir) {
  SavedFiles saved;
  for (const char* f : {"postgresql.conf", "pg_hba.conf", "pg_ident.conf", "postgresql.auto.conf",
                        "postgresql.velha.conf", "pg_hba.velha.conf"}) {
    if (access((dir + "/" + f).c_str(), F_OK) == 0) saved.files.emplace_back(f, ReadFile(dir + "/" + f));
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir + "/pg_velha", ec)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.ends_with(".tmp")) continue;
    saved.files.emplace_back("pg_velha/" + name, ReadFile(e.path().string()));
  }
  if (ec) Fail("read " + dir + "/pg_velha: " + ec.message());
  return saved;
}

void RestoreOwnFiles(const std::string& dir, const SavedFiles& saved) {
  std::error_code ec;
  fs::remove_all(dir + "/pg_velha", ec);
  MakeDir(dir + "/pg_velha");
  std::string log;
  for (const auto& [name, bytes] : saved.files) {
    if (name == "pg_velha/rewind.log") log = bytes;
    else WriteAtomic(dir + "/" + name, bytes);
  }
  const std::string path = dir + "/pg_velha/rewind.log";
  WriteAtomic(path, log + said_since_save);
  // Our own output goes on into it.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    std::fflush(stdout);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
}

// A tool's own words for why it failed, else its last lines.
std::string WhyFailed(const std::string& tool, const std::string& output) {
  std::string why;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("error:") != std::string::npos || line.find("fatal:") != std::string::npos)
      why += (why.empty() ? "" : "; ") + line;
  }
  return why.empty() ? tool + ": " + Tail(output, 2) : why;
}

// pg_rewind of dir from the source; its summary line.
std::string RunPgRewind(const std::string& dir, const std::string& source, const std::string& password) {
  std::string conninfo = source + " application_name=velhactl connect_timeout=10";
  if (!password.empty()) conninfo += " password=" + ConnValue(password);
  {
    // pg_rewind reads the source's timeline from its control file: a
    // fresh leader's first checkpoint may still be pending.
    Conn c(conninfo);
    PGresult* res = PQexec(c.Raw(), "CHECKPOINT");
    if (PQresultStatus(res) != PGRES_COMMAND_OK) Say(std::string("CHECKPOINT on the source: ") + PQresultErrorMessage(res));
    PQclear(res);
  }
  std::map<std::string, std::string> env;
  env["PGPASSWORD"] = password;
  env["PGAPPNAME"] = "velhactl";
  Say("running pg_rewind from " + source);
  auto r = Run({Program("pg_rewind"), "--target-pgdata=" + dir, "--source-server=" + source, "--progress"}, env, "");
  std::fputs(r.output.c_str(), stdout);
  if (r.status != 0) Fail(WhyFailed("pg_rewind", r.output));
  return Tail(r.output, 1);
}

// A fresh copy of the source into copy (made anew), tried a few times:
// the source may be busy or a moment away. Its summary line.
std::string CopyFromSource(const std::string& copy, const std::string& source, const std::string& password) {
  std::map<std::string, std::string> env;
  env["PGPASSWORD"] = password;
  env["PGAPPNAME"] = "velhactl";
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::error_code ec;
    fs::remove_all(copy, ec);
    Say("copying " + source + " afresh into " + copy + " (attempt " + std::to_string(attempt) + ")");
    auto r = Run({Program("pg_basebackup"), "-D", copy, "-d", source + " connect_timeout=10", "-X", "stream", "-c",
                  "fast", "-w"},
                 env, "");
    std::fputs(r.output.c_str(), stdout);
    if (r.status == 0) return "copied in full";
    last = WhyFailed("pg_basebackup", r.output);
    Say(last);
    if (attempt < 3) sleep(5);
  }
  std::error_code ec;
  fs::remove_all(copy, ec);
  Fail(last);
}

// Takes the data directory's pid file again once pg_rewind has removed it,
// waiting out a server whose start began meanwhile (it gives up at the
// socket locks, still held).
void RelockDataDir(const std::string& dir) {
  const std::string path = dir + "/postmaster.pid";
  const time_t deadline = time(nullptr) + 60;
  for (;;) {
    long pid = 0;
    {
      std::ifstream in(path);
      in >> pid;
    }
    if (pid == getpid() || TakeLockFile(path, 0, deadline)) return;
    // A server holds it and does not go: the rewound directory is its.
    if (time(nullptr) >= deadline) Fail("a server started on " + dir + " while it was rewound");
    usleep(50000);
  }
}

// A server whose start read the configuration before the node's own files
// were back meets the locks (its next step) and gives up; the locks stay
// until it has had the time to.
void SettleBeforeUnlock() { sleep(2); }

// Swaps two directories in one step: no moment without a data directory.
void Exchange(const std::string& a, const std::string& b) {
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    Fail("exchange " + a + " and " + b + ": " + ErrnoText(errno));
}

// Rewinds the data directory of a diverged former leader from the group's
// leader and makes it a standby of it; when pg_rewind cannot do it, the
// directory is replaced by a fresh copy of the leader (the old one kept
// until the copy is complete, and after that with --keep-replaced-data).
// Started by the node's own worker, which shuts the server down; the
// outcome goes to pg_velha/rewind.done or pg_velha/rewind.failed, which the
// worker reads at the next start.
int Rewind(int argc, char** argv) {
  // Inherited descriptors stay with the server that started us.
  close_range(3, ~0U, 0);
  // --socket-dir may be given once per socket directory of the server.
  std::vector<std::string> socket_dirs;
  bool keep_replaced = false;
  std::vector<char*> rest = {argv[0], argv[1]};
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--socket-dir") {
      if (i + 1 >= argc || !*argv[i + 1]) Fail("missing value after --socket-dir");
      socket_dirs.push_back(argv[++i]);
    } else if (std::string(argv[i]) == "--keep-replaced-data") {
      keep_replaced = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  Args a = ParseArgs(static_cast<int>(rest.size()), rest.data(),
                     {"-D", "--source-server", "--velha-node-id", "--postmaster-pid", "--port"}, false);
  const int64_t port = a.Has("--port") ? Number(a, "--port", 1, 65535) : 5432;
  const std::string dir = fs::absolute(a.Need("-D")).lexically_normal().string();
  const std::string source = a.Need("--source-server");
  const int64_t id = Number(a, "--velha-node-id", 1, INT32_MAX);
  const pid_t postmaster =
      a.Has("--postmaster-pid") ? static_cast<pid_t>(Number(a, "--postmaster-pid", 1, INT32_MAX)) : 0;
  if (access((dir + "/PG_VERSION").c_str(), F_OK) != 0) Fail(dir + " is not a data directory (no PG_VERSION)");
  if (access((dir + "/pg_velha/velha.conf").c_str(), F_OK) != 0) Fail(dir + " is not a velha node");
  {
    PQconninfoOption* opts = PQconninfoParse(source.c_str(), nullptr);
    if (!opts) Fail("malformed --source-server");
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (std::string(o->keyword) == "password" && o->val && *o->val) {
        PQconninfoFree(opts);
        Fail("--source-server must not carry a password");
      }
    }
    PQconninfoFree(opts);
  }
  // Signals of the server's shutdown are not ours.
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);

  Say("waiting for the server of " + dir + " to stop");
  const auto locks = LockFiles(dir, socket_dirs, port);
  if (TakeDirLock(locks, postmaster) == Lock::kServerBack) {
    Say("the server was started again before the rewind; it will ask for one again");
    return 0;
  }
  Say("data directory locked");
  const std::string password = ReplicationPassword();
  const std::string copy = dir + ".velha-copy";
  std::string failure;
  SavedFiles saved;
  bool have_saved = false;
  bool copied = false;
  std::string summary;
  try {
    saved = SaveOwnFiles(dir);
    have_saved = true;
    said_since_save.clear();
    try {
      summary = RunPgRewind(dir, source, password);
    } catch (const Failure& f) {
      Say("the rewind failed (" + f.message + "); copying the leader afresh");
      try {
        summary = CopyFromSource(copy, source, password);
        copied = true;
      } catch (const Failure& g) {
        Fail(f.message + "; a fresh copy failed too: " + g.message);
      }
    }
  } catch (const Failure& f) {
    failure = f.message;
  }
  // The directory made ready: the rewound one, or the copy, put in place.
  const std::string ready = copied ? copy : dir;
  bool exchanged = false;
  try {
    // pg_rewind removed the pid file: the directory is locked again before
    // its own files are back (a server started meanwhile gave up at the
    // socket locks, which stayed held).
    if (!copied && have_saved) RelockDataDir(dir);
    if (have_saved) RestoreOwnFiles(failure.empty() ? ready : dir, saved);
    if (failure.empty()) {
      for (const char* f : {"recovery.signal", "promote"}) unlink((ready + "/" + f).c_str());
      WriteAtomic(ready + "/standby.signal", "");
      WriteAtomic(ready + "/pg_velha/rewind.done",
                  std::string(copied ? "copied afresh" : "rewound") + " at " + Now() + " from " + source + " (" +
                      summary + "); node " + std::to_string(id) + " rejoins as a standby\n");
      if (copied) {
        // Locked like the old one, then swapped in; the old one goes after.
        WriteAtomic(copy + "/postmaster.pid", LockText());
        Exchange(copy, dir);
        exchanged = true;
      }
    }
  } catch (const Failure& f) {
    if (failure.empty()) failure = f.message;
  }
  if (exchanged) {
    // What the copy replaced, now at the copy's path.
    if (keep_replaced) {
      const std::string kept = dir + ".velha-replaced-" + std::to_string(time(nullptr));
      unlink((copy + "/postmaster.pid").c_str());
      if (rename(copy.c_str(), kept.c_str()) == 0) Say("the replaced data directory is kept as " + kept);
      else Say("could not keep the replaced data directory as " + kept + ": " + ErrnoText(errno));
    } else {
      std::error_code ec;
      fs::remove_all(copy, ec);
      if (ec) Say("could not remove the replaced data directory " + copy + ": " + ec.message());
    }
  }
  if (!failure.empty()) {
    std::error_code ec;
    if (copied && !exchanged) fs::remove_all(copy, ec);
    // One line; the node stays in NODE_ERROR with it.
    std::string line;
    for (char c : failure) line.push_back(c == '\n' ? ' ' : c);
    try {
      MakeDir(dir + "/pg_velha");
      WriteAtomic(dir + "/pg_velha/rewind.failed", line + "\n");
    } catch (const Failure&) {
    }
    SettleBeforeUnlock();
    DropDirLock(locks);
    Fail(line);
  }
  SettleBeforeUnlock();
  DropDirLock(locks);
  Say(std::string(copied ? "done, copied afresh; " : "done; ") + summary);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const tool::Info info{
      "velhactl", "velhactl 1.0.0",
      "velhactl: control tool of the velha high-availability extension\n"
      "\n"
      "Usage:\n"
      "  velhactl init --convert -D DATADIR --velha-port PORT --velha-node-id ID\n"
      "                --nquorum N --minnodes N --host HOST --port PORT\n"
      "                [--sync-standbys-min N] [--sync-standbys N]\n"
      "  velhactl add --velha-port PORT --velha-node-id ID\n"
      "               --use-leader \"host=H port=P velha-port=V\" -D DATADIR\n"
      "               --host HOST --port PORT [--mode referee|referee_with_wal]\n"
      "               [--backup-method=pg_tidekeep --backup-options OPTS]\n"
      "  velhactl rewind -D DATADIR --source-server CONNINFO --velha-node-id ID\n"
      "                  [--postmaster-pid PID] [--port PORT] [--socket-dir DIR]...\n"
      "                  [--keep-replaced-data]\n"
      "  velhactl --version\n"
      "\n"
      "The replication user's password comes from VELHA_REPLICATION_PASSWORD or the password file.\n"};
  int rc = tool::HandleCommon(info, argc, argv);
  if (rc >= 0) return rc;
  const std::string cmd = argv[1];
  try {
    if (cmd == "init") return Init(argc, argv);
    if (cmd == "add") return Add(argc, argv);
    if (cmd == "rewind") return Rewind(argc, argv);
    Fail("unknown command " + cmd);
  } catch (const Failure& f) {
    // One line: a server's message may span several.
    std::string line;
    for (char c : f.message) {
      if (c == '\n') line += "; ";
      else if (c != '\t') line.push_back(c);
    }
    while (line.size() >= 2 && line.compare(line.size() - 2, 2, "; ") == 0) line.resize(line.size() - 2);
    std::fprintf(stderr, "velhactl %s: %s\n", cmd.c_str(), line.c_str());
    return 1;
  }
}
