#pragma once
// Real PostgreSQL 15 servers for tests: each one in its own temporary
// directory, listening on a free loopback port, and stopped and removed (no
// process left behind) when its owner goes away. When the test runs as
// root the servers run as the unprivileged "postgres" account. initdb runs
// once per process (and superuser name): each server's directory is a copy
// with a system identifier and a superuser password of its own.
//
// Every directory names the test process that made it. A test process that
// died without cleaning up (killed at its time limit, crashed) leaves its
// servers behind; the next process that starts a server kills them and
// removes their directories, so no postmaster outlives its test for long.
//
//   auto servers = postgres::Start(postgres::NewOptions().WithCount(2)
//                                      .WithSetting("max_connections", "50"));
//   if (!servers) FAIL() << servers.error();
//   const postgres::Server& pg = (*servers)->At(0);
//   pg.ConnString("postgres");   // host=127.0.0.1 port=... user=... password=...
//   pg.Psql("select 1");

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/error.h"

namespace vvz::testsupport::postgres {

struct Options {
  int count = 1;
  std::string superuser = "postgres";
  std::string password;  // empty: a random one
  // Extra postgresql.conf lines, written after the harness's own, so they win.
  std::vector<std::pair<std::string, std::string>> settings;
  // Libraries for shared_preload_libraries (names or absolute paths).
  std::vector<std::string> preload;

  Options& WithCount(int n) { count = n; return *this; }
  Options& WithSuperuser(std::string name) { superuser = std::move(name); return *this; }
  Options& WithPassword(std::string pw) { password = std::move(pw); return *this; }
  Options& WithSetting(std::string name, std::string value) {
    settings.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Options& WithPreload(std::string library) { preload.push_back(std::move(library)); return *this; }
};

// Defaults: one server, superuser "postgres" with a random password.
Options NewOptions();

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& DataDir() const { return data_dir_; }
  // Directory of the server's Unix socket.
  const std::string& SocketDir() const { return socket_dir_; }
  // The server's log file (useful in a failure message).
  std::string LogText() const;

  // key=value connection string to dbname as the superuser over TCP.
  std::string ConnString(const std::string& dbname = "postgres") const;
  // postgresql:// form of the same.
  std::string URL(const std::string& dbname = "postgres") const;

  // Runs psql -X -A -t -q -v ON_ERROR_STOP=1 -c sql against dbname; returns
  // its standard output, or an error carrying its standard error.
  core::Result<std::string> Psql(const std::string& sql, const std::string& dbname = "postgres") const;
  // psql with further arguments of the caller's choosing (e.g. -f file).
  core::Result<std::string> PsqlArgs(const std::vector<std::string>& args,
                                     const std::string& dbname = "postgres") const;
  // Environment for a PostgreSQL client tool (PGHOST, PGPORT, PGUSER, PGPASSWORD).
  std::vector<std::pair<std::string, std::string>> ClientEnv() const;

  // Stops the server (fast shutdown); the data directory is kept.
  core::Error Stop();
  // Starts it again with the same settings and port.
  core::Error Start();
  core::Error Restart();
  // SIGKILLs the postmaster and every process it started, as a machine
  // failure would; Start brings the server back (with crash recovery).
  void Crash();
  // Appends a postgresql.conf line; takes effect on Restart (or reload).
  core::Error AppendSetting(const std::string& name, const std::string& value);
  bool Running() const { return running_; }
  // The postmaster's process id while it runs (0 when unknown).
  long PostmasterPid() const;

 private:
  friend core::Result<std::unique_ptr<Server>> StartOne(const Options& opts);
  Server() = default;
  core::Error Init(const Options& opts);
  core::Error StartOnFreePort();
  core::Error SetPassword();
  core::Error WriteConf(const Options& opts);
  void Kill();

  std::string base_dir_, data_dir_, socket_dir_, log_path_, bin_dir_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string user_, password_;
  bool running_ = false;
};

class Servers {
 public:
  explicit Servers(std::vector<std::unique_ptr<Server>> servers) : servers_(std::move(servers)) {}
  size_t Size() const { return servers_.size(); }
  Server& At(size_t i) const { return *servers_.at(i); }
  const std::vector<std::unique_ptr<Server>>& All() const { return servers_; }

 private:
  std::vector<std::unique_ptr<Server>> servers_;
};

// Starts opts.count servers in parallel; on any failure every one already
// started is stopped and removed.
core::Result<std::unique_ptr<Servers>> Start(const Options& opts = NewOptions());

// Kills the servers of test processes that are gone and removes their
// directories; directories of live owners, and ones without an owner
// record, are not touched. The first start of a server in a process runs it.
void ReapOrphans();

// Directory of PostgreSQL 15's server programs (pg_config --bindir).
core::Result<std::string> BinDir();

// Quotes a postgresql.conf value.
std::string ConfValue(const std::string& value);

}  // namespace vvz::testsupport::postgres
