/*
 * Brings up simulated hosts, runs a node daemon on them and drives the control tool and psql
 * there, for tests of a whole cluster. Hosts owns the fabric, the daemons by host number and the
 * loopback relays already made; its Setup decides how daemons and tool learn the cluster, the
 * store and the token key. The fabric comes first, then the daemons, then `init` through the tool,
 * and the destructor goes the other way. Status reports are reduced to a set of section names that
 * are not OK, on which both the strict check and the patient wait for green are built.
 */
#include "internal/testsupport/hosts/hosts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/adapter/os/account.h"
#include "internal/core/strings.h"

namespace vvz::testsupport::hosts {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The limit is looked at between calls, so a slow pred can overrun it. The closing call gives a
// condition that came true during the last sleep its chance, and means that even a zero limit asks
// once.
bool Eventually(const std::function<bool(std::string&)>& pred, std::chrono::seconds limit, std::string& why) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred(why)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred(why);
}

bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit) {
  std::string unused;
  return Eventually([&](std::string&) { return pred(); }, limit, unused);
}

std::string Tail(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Output without a newline is taken whole, since find then gives npos and substr runs to the end.
std::string FirstLine(const std::string& out) {
  return std::string(core::TrimRight(out.substr(0, out.find('\n')), "\n "));
}

std::string SampleSpec() { return ReadFile(VVZ_SAMPLE_SPEC); }

std::string ExampleSpec() { return ReadFile(VVZ_EXAMPLE_SPEC); }

std::string SampleConn(int host, int port) {
  return fmt::format("host={} port={} user=postgres password=change-me-su dbname=postgres", fabric::Address(host),
                     port);
}

// Reads the report line by line and looks only at lines with STATUS in them. A line ending in
// "STATUS OK" counts as a good section; a title such as "== VELHA STATUS ==" counts as a section
// too, but its name goes into the result.
std::set<std::string> SectionsNotOK(const fabric::RunResult& status) {
  std::set<std::string> out;
  int sections = 0;
  bool other = false;  // a STATUS line that is neither an OK section nor a table's title
  std::istringstream in(status.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("STATUS") == std::string::npos) continue;
    if (line.ends_with("STATUS OK")) {
      ++sections;
    } else if (auto at = line.find("== "); at != std::string::npos && line.find(" STATUS ==", at) != std::string::npos) {
      // A section that is not OK is a table under its title: "== NAME STATUS ==".
      ++sections;
      out.insert(std::string(core::Trim(line, " \u2502")));
    } else {
      other = true;  // the table's column titles, or a line of another shape
    }
  }
  // A table's column titles also land in `other`, so they matter only when no titled section
  // explains them.
  if (other && out.empty()) out.insert("the report");
  // A report cut short could otherwise pass for a good one, having no bad section in it. "the
  // report" is an entry like a section's name, so GreenStatus sees it as a fault that stays when
  // two reports in a row end with a non-zero code.
  if (status.exit_code != 0 || sections < 9) out.insert("the report");
  return out;
}

bool IsGreen(const fabric::RunResult& status) { return SectionsNotOK(status).empty(); }

void ExpectGreen(const fabric::RunResult& status) {
  EXPECT_TRUE(IsGreen(status)) << "exit code " << status.exit_code << "\n" << status.out << status.err;
}

void ExpectGreen(const GreenReports& reports) {
  EXPECT_TRUE(reports.green) << "the last two reports:\nexit code " << reports.before.exit_code << "\n"
                             << reports.before.out << reports.before.err << "\nexit code " << reports.last.exit_code
                             << "\n"
                             << reports.last.out << reports.last.err;
}

core::Result<std::unique_ptr<Hosts>> Hosts::Up(const core::Context& ctx, Setup setup) {
  auto f = fabric::Fabric::Up(ctx, setup.fabric);
  if (!f) return core::Fail(f.error());
  std::unique_ptr<Hosts> h(new Hosts());
  // The default program is filled in before setup is moved into the object, so LaunchDaemon can
  // rely on a non-empty command.
  if (setup.daemon.empty()) setup.daemon = {VVZ_REZARADI_PATH};
  h->setup_ = std::move(setup);
  h->fabric_ = std::move(*f);
  return h;
}

core::Result<std::unique_ptr<Hosts>> Hosts::UpWithDaemons(const core::Context& ctx, Setup setup) {
  auto h = Up(ctx, std::move(setup));
  if (!h) return h;
  for (int host = 1; host <= (*h)->fabric_->Hosts(); ++host) {
    // Returning here destroys the Hosts, which stops the daemons started so far and takes the
    // fabric down.
    if (auto err = (*h)->LaunchDaemon(host)) return core::Fail(err);
  }
  return h;
}

core::Result<std::unique_ptr<Hosts>> Hosts::UpForSample(int hosts) {
  return UpWithDaemons(core::Context::Background(), {.fabric = {.hosts = hosts}, .cluster = "local"});
}

Hosts::~Hosts() {
  // The outputs have to be read before StopDaemons, which empties the map they come from. The
  // fabric goes last because the daemons run on its hosts.
  if (::testing::Test::HasFailure()) std::cerr << DaemonOutputs();
  (void)StopDaemons(core::Second * 30);
  if (fabric_) (void)fabric_->Down();
}

bool Hosts::StartDaemon(int host) {
  auto err = LaunchDaemon(host);
  if (err) ADD_FAILURE() << "the daemon on h" << host << ": " << err.Text();
  return !err;
}

// The environment file is written before the start so that the daemon finds it, and anew at each
// launch. The token key is not in the file; it travels in the process's own environment.
core::Error Hosts::LaunchDaemon(int host) {
  std::string env =
      fmt::format("VRK_CLUSTER_NAME={}\nVRK_STORE_ENDPOINTS={}\n", setup_.cluster, fabric_->EtcdEndpoints());
  if (setup_.debug_log) env += "VRK_LOG_LEVEL=debug\n";
  if (auto err = fabric_->WriteFile(host, fmt::format("/etc/korvane/rezaradi-{}.env", setup_.cluster), env)) {
    return err;
  }
  std::vector<std::string> argv = setup_.daemon;
  // The supervisor goes in front and takes what follows "--" as its command. signal_group is set
  // along with it, so that a signal reaches the daemon as well as the supervisor.
  if (setup_.supervise) argv.insert(argv.begin(), {VVZ_SUPERVISE_PATH, "--"});
  auto p = fabric_->Start(host, argv,
                          {.account = setup_.daemon_account,
                           .env = {"VRK_TOKEN_KEYS=" + setup_.token_key},
                           .signal_group = setup_.supervise});
  if (!p) return p.error();
  daemons_[host] = std::move(*p);
  return {};
}

fabric::Process* Hosts::Daemon(int host) {
  auto it = daemons_.find(host);
  return it == daemons_.end() ? nullptr : it->second.get();
}

int Hosts::StopDaemon(int host, core::Duration grace) {
  auto it = daemons_.find(host);
  if (it == daemons_.end()) return -1;
  // The exit code is taken before the erase, which destroys the process object.
  const int code = it->second->Stop(grace);
  daemons_.erase(it);
  return code;
}

std::map<int, int> Hosts::StopDaemons(core::Duration grace) {
  std::map<int, int> codes;
  for (auto& [host, d] : daemons_) codes[host] = d->Stop(grace);
  daemons_.clear();
  return codes;
}

std::string Hosts::DaemonOutputs(size_t n) const {
  std::string out;
  for (const auto& [host, d] : daemons_) out += fmt::format("---- daemon on h{}\n{}\n", host, Tail(d->Output(), n));
  return out;
}

// With tool_flags the store and the cluster are passed here, without it by ToolOptions in the
// environment. The two must test the flag in opposite ways, or the tool would get the settings
// twice or not at all.
std::vector<std::string> Hosts::ToolArgv(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{VIVEVEZAZO_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  if (setup_.tool_flags) {
    argv.push_back("--store-endpoints=" + fabric_->EtcdEndpoints());
    argv.push_back("--cluster-name=" + setup_.cluster);
  }
  return argv;
}

fabric::RunOptions Hosts::ToolOptions() const {
  std::vector<std::string> env;
  if (!setup_.tool_flags) {
    env.push_back("VRK_STORE_ENDPOINTS=" + fabric_->EtcdEndpoints());
    env.push_back("VRK_CLUSTER_NAME=" + setup_.cluster);
  }
  env.push_back("VRK_TOKEN_KEYS=" + setup_.token_key);
  return {.env = std::move(env)};
}

fabric::RunResult Hosts::Tool(const std::vector<std::string>& args, core::Duration limit) {
  return Tool(args, limit, {});
}

fabric::RunResult Hosts::Tool(const std::vector<std::string>& args, core::Duration limit,
                              const std::vector<std::string>& env) {
  auto options = ToolOptions();
  // The caller's entries are appended after the standard ones, so replacing one of the same name
  // rests on the later entry winning.
  options.env.insert(options.env.end(), env.begin(), env.end());
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), limit);
  auto r = fabric_->Run(ctx, setup_.tool_host, ToolArgv(args), options);
  cancel();
  if (!r) return {.exit_code = -1, .out = "", .err = r.error().Text()};
  return *r;
}

// At least one report is taken, however small the limit, and the limit is checked only after a
// report. A single run of the tool has its own longer limit, so the wait can outlast this one.
GreenReports Hosts::GreenStatus(std::chrono::seconds limit) {
  const auto start = Clock::now();
  const auto until = start + limit;
  GreenReports r;
  std::optional<std::set<std::string>> before;  // not OK in the report before
  for (;;) {
    r.before = std::move(r.last);
    r.last = Tool({"status"});
    const auto now = SectionsNotOK(r.last);
    // The first report has nothing before it and must be fully OK. After that, two reports that
    // share no fault are enough: {A} then {B} is green, {A} then {A, B} is not, because A was
    // missing from both.
    r.green = now.empty() || (before && std::none_of(now.begin(), now.end(),
                                                     [&](const std::string& s) { return before->count(s) > 0; }));
    if (r.green || Clock::now() >= until) return r;
    // What each report missed, for the log of a wait that fails.
    std::string missed;
    for (const auto& s : now) missed += (missed.empty() ? "" : "; ") + s;
    std::cout << fmt::format("status after {} s, not OK: {}\n",
                             std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), missed);
    before = now;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

core::Result<std::unique_ptr<fabric::Process>> Hosts::StartTool(const std::vector<std::string>& args) {
  return fabric_->Start(setup_.tool_host, ToolArgv(args), ToolOptions());
}

// -X skips the user's psqlrc and -At prints bare values, so "select 1" gives "1". Text starting
// with "error: " means that psql could not be run at all.
std::string Hosts::Psql(int host, const std::string& conn, const std::string& sql) {
  auto r = fabric_->Run(core::Context::Background(), host, {"psql", "-X", "-At", "-d", conn, "-c", sql},
                        {.account = fabric::Account::Postgres});
  if (!r) return "error: " + r.error().Text();
  return std::string(core::TrimRight(r->out, "\n ")) + (r->exit_code == 0 ? "" : " error: " + r->err);
}

int Hosts::Port(int host, int port) {
  const auto key = std::make_pair(host, port);
  if (auto it = forwards_.find(key); it != forwards_.end()) return it->second;
  auto fwd = fabric_->Forward(fabric::Address(host), port);
  EXPECT_TRUE(fwd) << fwd.error().Text();
  // A failure is remembered as 0 too, so later calls for the same host and port return 0 without
  // another attempt.
  return forwards_[key] = fwd ? *fwd : 0;
}

// The ASSERT macros leave this function only, not its caller, and connstr is set in the last step.
// The 15 minutes replace the tool's usual limit for `init`.
void InitSample(Hosts& h, std::string& connstr) {
  const std::string spec = SampleSpec();
  ASSERT_FALSE(spec.empty());
  ASSERT_FALSE(h.fabric().WriteFile(h.setup().tool_host, "/tmp/local-cluster.json", spec));
  auto init = h.Tool({"init", "-y", "-f", "/tmp/local-cluster.json"}, std::chrono::minutes(15));
  ASSERT_EQ(init.exit_code, 0) << Tail(init.out) << Tail(init.err);
  auto conn = h.Tool({"getconnstr"});
  ASSERT_EQ(conn.exit_code, 0) << conn.err;
  connstr = FirstLine(conn.out);
}

std::string UpSampleCluster(int host_count, std::unique_ptr<Hosts>& hosts) {
  auto up = Hosts::UpForSample(host_count);
  if (!up) return up.error().Text();
  // Ownership passes to the caller before `init` runs, so after a failed `init` the hosts are
  // still up and in the caller's hands.
  hosts = std::move(*up);
  std::string connstr;
  InitSample(*hosts, connstr);
  // InitSample returns nothing, so its failed assertions are picked up from the state of the
  // current test.
  if (::testing::Test::HasFatalFailure()) return "the sample cluster did not come up";
  return "";
}

std::string MakeDirectoryEveryHostSees(const std::string& name, std::string& path) {
  std::string pattern = "/var/tmp/vvz-" + name + "-XXXXXX";
  if (!mkdtemp(pattern.data())) return "mkdtemp failed";
  // mkdtemp has put the real name in place of the X's. The path is handed over before the
  // remaining steps, so the caller can remove the directory even when one of them fails.
  path = pattern;
  auto pg = adapter::os::LookupAccount("postgres");
  if (!pg) return pg.error().Text();
  // mkdtemp makes the directory with access for its owner alone, so without the chown postgres
  // could not enter it.
  if (chown(path.c_str(), pg->Uid, pg->Gid) != 0) return "chown of the shared directory failed";
  return "";
}

int GetStatus(int port, const std::string& path) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(3, 0);
  cli.set_read_timeout(10, 0);
  auto res = cli.Get(path);
  // An error status such as 404 or 503 is an answer and is returned as it is.
  return res ? res->status : -1;
}

}  // namespace vvz::testsupport::hosts
