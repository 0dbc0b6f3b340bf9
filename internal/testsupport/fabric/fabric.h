#pragma once
// Simulated hosts for end-to-end tests: a fabric of network namespaces on
// this machine, brought up and torn down by scripts/fabric.sh, and the
// harness that runs programs on them.
//
// How it is built (the script's header has the details): every fabric has
// a "router" network namespace holding a bridge with 198.18.0.1/24; host k
// is a network namespace whose eth0, 198.18.0.(10+k)/24, is a veth on that
// bridge, with its own UTS namespace (host name "hk") and mount namespace.
// Nothing is added to the machine's own network namespace and no namespace
// has a default route: traffic stays on 198.18.0.0/24 and loopback. Since
// each fabric has its own bridge in its own namespace, several fabrics
// (several test processes) use the same addresses at the same time without
// meeting; every namespace, link and directory carries the fabric's name
// ("vfab" and a per-run suffix).
//
// On each host /tmp, /run, /etc/korvane, /root (with .ssh),
// /var/lib/postgresql and the data directory (global::RezaradIataDir()) are private; /etc,
// /var/lib and /var/log are copy-on-write views of the machine's; the installed programs,
// the checkout and the build tree are shared read-only. Each host runs sshd on port 22; one user key
// (UserKeyPath()) logs in as root and postgres everywhere, and every
// known_hosts lists every host by address and name. etcd is one member on
// 198.18.0.1 or, with Etcd::Hosts, three members on h1..h3.
//
//   auto fab = fabric::Fabric::Up(ctx, {.hosts = 3});
//   auto& f = **fab;
//   f.WriteFile(2, "/etc/korvane/rezaradi-test.env", "VRK_CLUSTER_NAME=c1\n");
//   auto daemon = f.Start(2, {rezaradi_path}, {.env = {"VRK_ETCD_ENDPOINTS=" + f.EtcdEndpoints()}});
//   auto out = f.Run(ctx, 1, {"ssh", "198.18.0.12", "hostname"});    // "h2\n"
//   f.Partition(2); ... f.Heal(2);
//   int port = *f.Forward(fabric::Address(2), 15432);   // 127.0.0.1:port reaches h2:15432
//
// The fabric is removed by Down() or the destructor. A test that dies in
// any way (even SIGKILL) leaves nothing behind either: a watcher started
// with the fabric removes it once the test process is gone, and every Up
// first removes what dead runs left.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/testsupport/fabric/spawn.h"

namespace vvz::testsupport::fabric {

class Relay;

enum class Etcd { Router, Hosts, None };

struct Options {
  int hosts = 3;
  Etcd etcd = Etcd::Router;
  // Directories of this machine seen read-only on every host at their own
  // paths, also under /tmp, /run or /root (the checkout and this build's
  // tree always are).
  std::vector<std::string> share = {};
};

enum class Account { Root, Postgres };

struct RunOptions {
  Account account = Account::Root;
  // "NAME=value" entries added to the host's base environment (PATH with the
  // installation's programs first, HOME, USER, LOGNAME, LANG), replacing
  // entries of the same name.
  std::vector<std::string> env = {};
  std::string dir = {};    // working directory on the host; the account's home by default
  std::string input = {};  // standard input (Run only)
  // Start only: Signal reaches the program's whole process group (a
  // supervisor and the program it runs), not the program alone.
  bool signal_group = false;
};

struct RunResult {
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string out, err;
};

constexpr const char* kRouterAddress = "198.18.0.1";
// "198.18.0.(10+host)" and "h<host>".
std::string Address(int host);
std::string HostName(int host);

// A program started on a host: a child of the test that is killed (with
// its process group) when this handle goes, and with the fabric.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  int Host() const { return host_; }
  bool Running();
  // To the process, or to its process group when it was started so.
  core::Error Signal(int sig);
  // The exit code (128 + signal) once it has ended, or the context's error.
  core::Result<int> Wait(const core::Context& ctx);
  // SIGTERM, then SIGKILL to its process group after the grace time.
  int Stop(core::Duration grace);
  // Standard output and error so far.
  std::string Output() const;
  const std::string& LogPath() const { return log_; }

 private:
  friend class Fabric;
  Process() = default;
  pid_t pid_ = -1;
  int host_ = 0;
  std::optional<int> status_;
  std::string log_;
  bool group_ = false;
};

class Fabric {
 public:
  // Needs root; fails at once, saying so, without it.
  static core::Result<std::unique_ptr<Fabric>> Up(const core::Context& ctx, Options options = {});
  ~Fabric();
  Fabric(const Fabric&) = delete;
  Fabric& operator=(const Fabric&) = delete;

  // Kills every process of the fabric and removes namespaces, links,
  // mounts and files. Idempotent.
  core::Error Down();

  const std::string& Name() const { return name_; }
  int Hosts() const { return hosts_; }
  // The fabric's directory on this machine (private files of the hosts,
  // logs); gone after Down.
  const std::string& Dir() const { return dir_; }
  // Store endpoints as the hosts reach them ("http://198.18.0.1:2379"),
  // empty without etcd.
  const std::string& EtcdEndpoints() const { return etcd_endpoints_; }
  // The same members relayed to loopback ports of the test process.
  const std::string& LocalEtcdEndpoints() const { return local_etcd_endpoints_; }
  // The private key accepted by every host for root and postgres, and a
  // known-hosts file listing every host (files of this machine).
  std::string UserKeyPath() const { return dir_ + "/keys/id_ed25519"; }
  std::string KnownHostsPath() const { return dir_ + "/keys/known_hosts"; }

  // Where a path inside one of the host's private directories lies on this
  // machine ("/tmp/x" on h2 -> ".../h2/tmp/x"); empty for other paths.
  std::string HostPath(int host, std::string_view path) const;
  // Writes a file on the host (through HostPath), owned by the account.
  core::Error WriteFile(int host, std::string_view path, std::string_view content, Account owner = Account::Root,
                        mode_t mode = 0644) const;

  // Runs a program on the host to its end, with its output captured. Fails
  // only when it cannot be started; the exit code is in the result. When
  // the context ends first the program is killed and the context's error
  // returned. argv[0] is searched in the host's PATH unless it has a slash.
  core::Result<RunResult> Run(const core::Context& ctx, int host, const std::vector<std::string>& argv,
                              const RunOptions& opts = {}) const;
  // Starts a program on the host; its output goes to a log file of the
  // fabric.
  core::Result<std::unique_ptr<Process>> Start(int host, const std::vector<std::string>& argv,
                                               const RunOptions& opts = {});

  // Faults. Partition takes the host's link to the bridge down, Heal brings
  // it up again.
  core::Error Partition(int host);
  core::Error Heal(int host);
  // Every process of the host (its network namespace).
  core::Result<std::vector<pid_t>> Processes(int host) const;
  // SIGSTOP every process of the host until all are stopped; Thaw sends
  // SIGCONT to all.
  core::Error Freeze(int host);
  core::Error Thaw(int host);
  // SIGKILL every process of the host (its sshd too) and waits until none
  // is left; StartSshd starts the host's sshd again.
  core::Error Crash(int host);
  core::Error StartSshd(int host);

  // A loopback port of the test process relayed to address:port inside the
  // fabric (see relay.h); the relay lives as long as the fabric.
  core::Result<int> Forward(const std::string& address, int port);
  // Runs fn on a thread inside the network namespace of the router (where
  // 198.18.0.1 is) or of a host; sockets it opens belong there.
  core::Error InRouterNetwork(const std::function<void()>& fn) const;
  core::Error InHostNetwork(int host, const std::function<void()>& fn) const;

  // Files of the host's namespaces on this machine.
  std::string NetNamespaceFile(int host) const;
  std::string RouterNamespaceFile() const;

 private:
  Fabric() = default;
  core::Error CheckHost(int host) const;
  core::Result<RunResult> Script(const core::Context& ctx, const std::vector<std::string>& args) const;
  std::string share_;  // VVZ_FABRIC_SHARE of the script
  core::Result<pid_t> SpawnOnHost(int host, const std::vector<std::string>& argv, const RunOptions& opts,
                                  int in, int out, int err) const;
  core::Error SignalAll(int host, int sig, bool until_gone);

  std::string name_, dir_;
  int hosts_ = 0;
  std::string etcd_endpoints_, local_etcd_endpoints_;
  Credentials root_, postgres_;
  std::vector<std::string> passed_env_;  // sanitizer settings handed to host programs
  pid_t watcher_ = -1;
  int watcher_pipe_ = -1;
  bool down_ = false;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Relay>> relays_;
  int started_ = 0;
};

}  // namespace vvz::testsupport::fabric
