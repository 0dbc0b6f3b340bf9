#pragma once
// Nodes of a velha group on one machine for the extension's tests: each
// node a real PostgreSQL 15 instance on its own loopback port, built the
// way the keeper builds it (initdb and `velhactl init --convert` for the
// leader, `velhactl add` for a follower), started with the keeper's
// environment and stopped and removed when the node goes away.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/error.h"
#include "platform/tests/pq_session.h"

namespace vvz::platformtest {

struct GroupSecrets {
  std::string superuser = "postgres";
  std::string su_password;
  std::string repl_password;  // of velha_replication_user
};

class VelhaNode {
 public:
  // A node with a fresh scratch directory and a free port; nothing runs yet.
  static core::Result<std::unique_ptr<VelhaNode>> Make(int id, const GroupSecrets& secrets);
  ~VelhaNode();
  VelhaNode(const VelhaNode&) = delete;
  VelhaNode& operator=(const VelhaNode&) = delete;

  int Id() const { return id_; }
  int Port() const { return port_; }
  const std::string& DataDir() const { return data_dir_; }
  std::string LogText() const;

  // A fresh data directory as the keeper has it before velhactl init:
  // initdb, the server settings and the access rules the keeper writes.
  core::Error Prepare();
  // Prepare, then velhactl init --convert with these arguments (the
  // node's own values and -D are added).
  core::Error InitLeader(const std::vector<std::string>& extra_args = {"--nquorum", "2", "--minnodes", "1"});
  // velhactl add from the leader, with extra arguments.
  core::Error AddFrom(const VelhaNode& leader, const std::vector<std::string>& extra_args = {});
  // velhactl with exactly these arguments; its exit status and output.
  struct Ctl {
    int exit_code = -1;
    std::string err;
  };
  core::Result<Ctl> Velhactl(const std::vector<std::string>& args) const;

  core::Error Start();
  core::Error Stop();
  // pg_ctl stop in the given mode, waiting up to timeout_secs.
  core::Error Stop(const std::string& mode, int timeout_secs);
  // Appends settings to postgresql.conf (read at the next start).
  core::Error AppendConf(const std::string& lines);
  // SIGKILL of the postmaster; waits until it is gone.
  core::Error Kill();
  bool Running() const { return running_; }
  // Starts the server again when it should run but its postmaster is gone
  // (the keeper's restart); true when it did.
  bool RestartIfDown();
  // SIGSTOP, then SIGCONT, of the postmaster and every process it started:
  // the node's host freezes and goes on.
  core::Error Freeze();
  // SIGCONT to every process of the server but except (0: none), which
  // stays stopped until the test lets it go.
  core::Error Thaw(long except = 0);
  // Lets standbys stream from this node, or refuses their replication
  // connections (access rules reloaded; heartbeats still pass), and ends
  // the walsenders that run.
  core::Error AllowReplication(bool allow);
  // Whether the node's postmaster is alive now.
  bool ServerAlive() const;
  // Whether the server's whole log holds the text.
  bool LogContains(const std::string& text) const;
  // The process id of the extension's worker (0 when not found).
  long WorkerPid() const;
  // The postmaster's process id (0 when none).
  long PostmasterPid() const;

  // A session to db as the superuser, or as another role, over TCP.
  core::Result<std::unique_ptr<Session>> Connect(const std::string& db = "velha_db") const;
  core::Result<std::unique_ptr<Session>> ConnectAs(const std::string& user, const std::string& password,
                                                   const std::string& db = "velha_db") const;

 private:
  VelhaNode() = default;
  std::vector<long> ServerPids() const;

  int id_ = 0;
  int port_ = 0;
  GroupSecrets secrets_;
  std::string base_dir_, data_dir_, log_path_, passfile_;
  std::atomic<bool> running_{false};
  std::mutex life_mu_;  // a kill and a keeper's restart do not cross
};

// Starts a node's server again when it has stopped, within a fraction of
// a second, as the keeper does (within one step).
class KeeperEmulator {
 public:
  explicit KeeperEmulator(std::vector<VelhaNode*> nodes);
  ~KeeperEmulator();
  KeeperEmulator(const KeeperEmulator&) = delete;
  KeeperEmulator& operator=(const KeeperEmulator&) = delete;
  int Restarts() const { return restarts_.load(); }

 private:
  std::vector<VelhaNode*> nodes_;
  std::atomic<bool> stop_{false};
  std::atomic<int> restarts_{0};
  std::thread thread_;
};

// The write probe: one writer per node commits numbered rows into
// probe(n, node) in database postgres whenever the node takes writes, and
// records every acknowledged commit with the moments it was sent and
// answered. No statement timeout: a cancelled synchronous commit would be
// answered as a success.
class WriteProbe {
 public:
  struct Ack {
    long n;
    int node;
    std::chrono::steady_clock::time_point sent, answered;
    int64_t server_us;  // the server's clock when the row was written
  };
  explicit WriteProbe(std::vector<const VelhaNode*> nodes);
  ~WriteProbe();
  WriteProbe(const WriteProbe&) = delete;
  WriteProbe& operator=(const WriteProbe&) = delete;
  void Stop();
  std::vector<Ack> Acks() const;
  size_t AckCount(int node) const;
  // "" when no two nodes answered commits in overlapping intervals, else
  // the first such pair.
  std::string TwoWritable() const;
  // "" when old_node acknowledged no row written (by the servers' clock,
  // one machine's) after new_node's first acknowledged row, else the first.
  std::string AckedAfter(int old_node, int new_node) const;

 private:
  void Run(const VelhaNode* node);
  std::atomic<bool> stop_{false};
  std::atomic<long> next_{1};
  mutable std::mutex mu_;
  std::vector<Ack> acks_;
  std::vector<std::thread> threads_;
};

// Gives a file made by the test (as root) to the servers' account.
core::Error GiveToServerAccount(const std::string& path);

// Every status row the node reports, by id, with its nodes_v state:
// "1|LEADER_RW|true|ACTIVE,2|FOLLOWER|true|ACTIVE".
core::Result<std::string> StatusSummary(const VelhaNode& node);

}  // namespace vvz::platformtest
