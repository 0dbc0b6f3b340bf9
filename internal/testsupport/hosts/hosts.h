#pragma once
// What the tests that run our daemons on simulated hosts share: a fabric
// with one node daemon a host, the control tool and psql run on a host,
// loopback relays to the hosts' ports, and waiting on a condition with a
// deadline.
//
//   auto h = hosts::Hosts::UpWithDaemons(ctx, {.fabric = {.hosts = 3}, .cluster = "c1"});
//   ASSERT_TRUE(h) << h.error().Text();
//   auto r = (*h)->Tool({"status"});
//   auto v = (*h)->Psql(1, hosts::SampleConn(1, 5432), "select 1");
//
// When the Hosts goes, the daemons still running are stopped (their
// output shown first when the current test has failed), then the fabric.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/testsupport/fabric/fabric.h"

namespace vvz::testsupport::hosts {

// Asks pred every 200 ms until it holds or the limit has passed (then once
// more); what it last said is left in why.
bool Eventually(const std::function<bool(std::string&)>& pred, std::chrono::seconds limit, std::string& why);
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit);

// The last n characters of s.
std::string Tail(const std::string& s, size_t n = 12000);
// A file of this machine, "" when it cannot be read.
std::string ReadFile(const std::string& path);
// The first line of a program's output, without trailing blanks.
std::string FirstLine(const std::string& out);

// The tests' cluster specification (two shards, a leader and a follower
// each, on h1..h3).
std::string SampleSpec();

// The specification the local cluster of scripts/run.sh is built from
// (two shards, a leader, a follower and a referee each, on h1..h3).
std::string ExampleSpec();

// The sections of a status report that are not OK, by the title of their
// table ("== VELHA STATUS =="); "the report" when it has fewer than nine
// sections, a STATUS line of another shape, or did not end with 0.
std::set<std::string> SectionsNotOK(const fabric::RunResult& status);

// Every line of a status report that has a STATUS says OK, and there are
// at least nine of them; the report ended with 0.
bool IsGreen(const fabric::RunResult& status);
void ExpectGreen(const fabric::RunResult& status);

// What Hosts::GreenStatus saw: its last report and the one before it.
struct GreenReports {
  bool green = false;
  fabric::RunResult last, before;
};
void ExpectGreen(const GreenReports& reports);

// A connection string of an instance of the sample cluster, as its
// superuser, for psql on a host.
std::string SampleConn(int host, int port);

// The key list the daemons and the tool share for their bearer tokens
// (64 bytes, standard base64), the tests' own.
constexpr const char* kTokenKey =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

// One test cluster on simulated hosts.
struct Setup {
  fabric::Options fabric = {};
  std::string cluster = {};           // VRK_CLUSTER_NAME of the daemons and the tool
  std::string token_key = kTokenKey;  // VRK_TOKEN_KEYS of the daemons and the tool
  // The daemons' environment file, "/etc/korvane/rezaradi-<cluster>.env"
  // on every host, names the cluster and the store as the hosts reach it,
  // and asks for debug output unless told otherwise.
  bool debug_log = true;
  // The daemon's program and arguments; empty: the node daemon of this
  // build.
  std::vector<std::string> daemon = {};
  // Each daemon runs under the supervisor of this build, which starts it
  // again whenever it ends (as systemd does on a real host), so a daemon
  // asked to restart comes back. Daemon(h)->Signal reaches supervisor and
  // daemon both; StopDaemon stops both and gives the daemon's exit code.
  bool supervise = true;
  fabric::Account daemon_account = fabric::Account::Postgres;
  int tool_host = 1;  // where the tool runs
  // The store and the cluster handed to the tool as flags rather than in
  // its environment.
  bool tool_flags = false;
};

class Hosts {
 public:
  // Brings the fabric up; no daemon runs yet.
  static core::Result<std::unique_ptr<Hosts>> Up(const core::Context& ctx, Setup setup);
  // Brings the fabric up and starts a daemon on every host.
  static core::Result<std::unique_ptr<Hosts>> UpWithDaemons(const core::Context& ctx, Setup setup);
  // The hosts of the sample cluster ("local", as the sample specification
  // names it), a daemon on each.
  static core::Result<std::unique_ptr<Hosts>> UpForSample(int hosts);
  ~Hosts();
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  fabric::Fabric& fabric() { return *fabric_; }
  const Setup& setup() const { return setup_; }

  // Writes the daemon's environment file on the host and starts the daemon
  // there (again, after StopDaemon or a kill); false, with the cause noted
  // as a failure of the current test, when it cannot.
  bool StartDaemon(int host);
  // The daemon of the host; null when none was started.
  fabric::Process* Daemon(int host);
  // SIGTERM, then SIGKILL after the grace time; the daemon's exit code
  // (-1 when none runs there). The daemon is forgotten.
  int StopDaemon(int host, core::Duration grace);
  // Stops every daemon the same way; their exit codes by host.
  std::map<int, int> StopDaemons(core::Duration grace);
  // The tail of every daemon's output, under a "---- daemon on hN" line.
  std::string DaemonOutputs(size_t n = 12000) const;

  // Runs the control tool on its host to its end within the limit. A tool
  // that could not be run gives exit code -1 and the cause in err.
  fabric::RunResult Tool(const std::vector<std::string>& args, core::Duration limit = std::chrono::minutes(10));
  // The same with these "NAME=value" entries in its environment, replacing
  // the ones of the same name (VRK_TOKEN_KEYS, ...).
  fabric::RunResult Tool(const std::vector<std::string>& args, core::Duration limit,
                         const std::vector<std::string>& env);
  // Starts the control tool on its host in the background.
  core::Result<std::unique_ptr<fabric::Process>> StartTool(const std::vector<std::string>& args);
  // `status` asked every 2 s until the cluster is seen green or the limit
  // has passed. Each check of status has a connection limit of a few
  // seconds, which a loaded machine can miss in one report: green is a
  // report with every section OK, or two reports in a row in which every
  // section was OK in one of them (a fault that stays shows in both). The
  // limit is for a machine where other clusters are busy at the same time.
  GreenReports GreenStatus(std::chrono::seconds limit = std::chrono::seconds(180));

  // psql on the host as postgres: its output without trailing blanks, with
  // " error: " and the error output after it when psql failed.
  std::string Psql(int host, const std::string& conn, const std::string& sql);

  // A loopback port of the test process relayed to the port of the host;
  // one relay a host and port, 0 (with a failure noted) when none can be
  // made.
  int Port(int host, int port);

 private:
  Hosts() = default;
  core::Error LaunchDaemon(int host);
  std::vector<std::string> ToolArgv(const std::vector<std::string>& args) const;
  fabric::RunOptions ToolOptions() const;

  Setup setup_;
  std::unique_ptr<fabric::Fabric> fabric_;
  std::map<int, std::unique_ptr<fabric::Process>> daemons_;
  std::map<std::pair<int, int>, int> forwards_;
};

// Writes the sample specification to /tmp/local-cluster.json on the tool's
// host, runs `init -y -f` of it there, and leaves in connstr the first line
// `getconnstr` prints then. Fails the current test (fatally) when any step
// fails: call it in ASSERT_NO_FATAL_FAILURE.
void InitSample(Hosts& h, std::string& connstr);

// For a test program's suite set-up: brings up the hosts and the sample
// cluster on them into `hosts`; what went wrong, or "" when it is up.
std::string UpSampleCluster(int host_count, std::unique_ptr<Hosts>& hosts);

// Makes a new directory of this machine that every host sees read-write at
// the same path (the hosts' /var/tmp is the machine's), owned by postgres,
// into `path`; what went wrong, or "".
std::string MakeDirectoryEveryHostSees(const std::string& name, std::string& path);

// The HTTP status a GET of the path on 127.0.0.1:port is answered with,
// -1 without an answer.
int GetStatus(int port, const std::string& path);

}  // namespace vvz::testsupport::hosts
