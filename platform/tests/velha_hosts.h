#pragma once
// One velha group of three data instances on simulated hosts, with real
// node daemons and keepers (the group "shard-1": h1 leads at first, h2 and
// h3 follow), and the writers the fault tests run on it: for every
// instance one session that keeps inserting rows, one that holds its
// connection idle until the test lets it go, and a writability watcher.
// Each holds one connection to its own instance, reconnects only when the
// connection is lost, and records every acknowledgement with the server's
// clock at the write (the hosts share this machine's clock).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/hosts/store.h"

namespace vvz::platformtest::ha {

using Clock = std::chrono::steady_clock;

constexpr const char* kShard = "shard-1";
constexpr int kHosts = 3;

class Group {
 public:
  // Brings the hosts, the store and the daemons up, and waits for the
  // group: a writable leader on h1, both followers streaming. Fails the
  // current test fatally when it cannot (call in ASSERT_NO_FATAL_FAILURE).
  static void Up(std::unique_ptr<Group>& out);
  ~Group();

  testsupport::hosts::StoreHosts& c() { return c_; }
  testsupport::fabric::Fabric& fabric() { return c_.hosts->fabric(); }
  // A connection string of the host's instance as the superuser, for a
  // session inside the fabric's router network.
  std::string DirectConn(int host) const;
  // One value from the host's instance, or "error: ...".
  std::string Value(int host, const std::string& sql, const std::string& db = "postgres");

  // The host whose instance takes writes as the group's leader now (0: none).
  int Primary();
  // Waits until one instance leads and the other two stream from it, their
  // keepers saying so; the leader's host, 0 after the limit (why says why).
  int Healthy(std::chrono::seconds limit, std::string& why);
  // Whether the host's instance streams from the leader on host leader.
  bool Follows(int host, int leader, std::string& why);
  // The shard's minimum of synchronous standbys, carried into velha by the
  // leader's keeper; waits until the leader applies it.
  void SetSyncMin(int n);
  // The data directory of the host's instance on this machine.
  std::string DataDir(int host);
  // The last lines of each instance's server log that tell of velha and of
  // the servers' starts and promotions.
  std::string Events(size_t lines = 60);
  // The postmaster's pid and the id of its System V shared memory segment,
  // from its pid file; 0 when it cannot be read.
  std::pair<long, long> ServerIds(int host);

 private:
  Group() = default;
  testsupport::hosts::StoreHosts c_;
};

class Writers {
 public:
  enum Kind { kSteady, kHeld, kWatch };
  struct Ack {
    long n;  // the row (0 for a watcher's)
    int host;
    Kind kind;
    Clock::time_point sent, answered;
    int64_t server_us;  // the server's clock when the row was written
    long tli;           // the server's timeline: one for every term a leader took writes in
  };
  explicit Writers(Group& g);
  ~Writers();
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  // The held sessions begin to write.
  void Release() { released_ = true; }
  void Stop();
  std::vector<Ack> Acks() const;
  // Whether host acknowledged a write sent after t.
  bool WroteSince(int host, Clock::time_point t) const;
  // The latest timeline written on so far (0: none).
  long Timeline() const;
  // The host of the first write acknowledged on a timeline after tli, a
  // leader's that took over (0: none yet), and when it was answered.
  int FirstAfter(long tli, Clock::time_point* answered = nullptr) const;
  // The rows acknowledged, for a check of what the group holds.
  std::vector<long> Rows() const;

 private:
  void Run(int host, Kind kind);
  Group& g_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::atomic<long> next_;
  mutable std::mutex mu_;
  std::vector<Ack> acks_;
  std::vector<std::thread> threads_;
};

// The oracle of the leaders' succession: every promotion starts a new
// timeline, so "" when no write on a timeline was made (by the servers'
// clock) after the first write acknowledged on a later one, else the first
// such write.
std::string LateWrites(const std::vector<Writers::Ack>& acks);
// The acknowledged rows missing on the host's instance. Without
// synchronous standbys (lossy) rows written on a timeline a later one
// replaced may be missing: acknowledged before the failover (LateWrites
// says so) and never streamed.
std::vector<long> Missing(Group& g, int host, const std::vector<Writers::Ack>& acks, bool lossy);

}  // namespace vvz::platformtest::ha
