// A parameter that needs only a reload, changed on the sample cluster (two
// groups on three simulated hosts, real daemons and keepers): `config
// update` from the command to every server showing the new value, beside
// the same change made by hand (ALTER SYSTEM and pg_reload_conf on each of
// the four instances through psql, from the tool's host) in the same run.
// `config update -w 0` (no wait for the groups to load the new
// configuration) is shown as well. Each way runs ROUNDS times with a new
// value each time; the medians and their ratio to the change by hand are
// printed. Needs root (the fabric).
//
//   build/bench/config_update_bench [ROUNDS]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/strings.h"
#include "internal/testsupport/hosts/hosts.h"

namespace {

using namespace vvz;
using namespace vvz::testsupport;
using Clock = std::chrono::steady_clock;

constexpr const char* kParam = "checkpoint_completion_target";
constexpr int kToolHost = 1;

struct Instance {
  int host, port;
};
constexpr Instance kInstances[] = {{1, 5432}, {2, 5432}, {2, 5433}, {3, 5433}};

int Fail(const std::string& what) {
  std::cerr << "config_update_bench: " << what << "\n";
  return 1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// psql on the tool's host against the instance, one statement per -c.
bool Psql(hosts::Hosts& h, const Instance& i, const std::vector<std::string>& statements, std::string* out = nullptr) {
  std::vector<std::string> argv{"psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-d", hosts::SampleConn(i.host, i.port)};
  for (const auto& s : statements) {
    argv.push_back("-c");
    argv.push_back(s);
  }
  auto r = h.fabric().Run(core::Context::Background(), kToolHost, argv, {.account = fabric::Account::Postgres});
  if (!r || r->exit_code != 0) {
    std::cerr << "psql on h" << i.host << ":" << i.port << ": " << (r ? r->err : r.error().Text()) << "\n";
    return false;
  }
  if (out) *out = std::string(core::TrimRight(r->out, "\n "));
  return true;
}

// Until every instance shows the value (within five minutes).
bool EveryServerShows(hosts::Hosts& h, const std::string& value) {
  const auto until = Clock::now() + std::chrono::minutes(5);
  for (const auto& i : kInstances) {
    for (;;) {
      std::string shown;
      if (Psql(h, i, {fmt::format("show {}", kParam)}, &shown) && shown == value) break;
      if (Clock::now() > until) {
        std::cerr << "h" << i.host << ":" << i.port << " shows " << shown << ", not " << value << "\n";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return true;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

bool ByTool(hosts::Hosts& h, const std::string& value, bool wait, std::vector<double>& into) {
  std::vector<std::string> args{"config", "update", "-p",
                                fmt::format(R"({{"pgParameters": {{"{}": "{}"}}}})", kParam, value)};
  if (!wait) args.insert(args.end(), {"-w", "0"});
  const auto t0 = Clock::now();
  auto r = h.Tool(args, std::chrono::minutes(10));
  if (r.exit_code != 0) {
    std::cerr << "config update: " << hosts::Tail(r.err, 2000) << "\n";
    return false;
  }
  if (!EveryServerShows(h, value)) return false;
  into.push_back(Seconds(t0));
  return true;
}

bool ByHand(hosts::Hosts& h, const std::string& value, std::vector<double>& into) {
  const auto t0 = Clock::now();
  for (const auto& i : kInstances) {
    if (!Psql(h, i, {fmt::format("ALTER SYSTEM SET {} = '{}'", kParam, value), "SELECT pg_reload_conf()"})) {
      return false;
    }
  }
  if (!EveryServerShows(h, value)) return false;
  into.push_back(Seconds(t0));
  // Untimed: the file ALTER SYSTEM wrote would override the configuration
  // the keepers write.
  for (const auto& i : kInstances) {
    if (!Psql(h, i, {fmt::format("ALTER SYSTEM RESET {}", kParam), "SELECT pg_reload_conf()"})) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto up = hosts::Hosts::UpForSample(3);
  if (!up) return Fail(up.error().Text());
  auto& h = **up;
  if (auto err = h.fabric().WriteFile(kToolHost, "/tmp/local-cluster.json", hosts::SampleSpec())) {
    return Fail(err.Text());
  }
  auto init = h.Tool({"init", "-y", "-f", "/tmp/local-cluster.json"}, std::chrono::minutes(15));
  if (init.exit_code != 0) return Fail("init: " + hosts::Tail(init.err, 2000));
  if (!h.GreenStatus().green) return Fail("the cluster did not become healthy");

  std::vector<double> tool, toolNoWait, hand;
  for (int round = 0; round < rounds; ++round) {
    // Three values no earlier round used, one per way, ending in 1 (the
    // server shows 0.5 for 0.50).
    const auto value = [&](int way) { return fmt::format("0.{}1", 50 + round * 3 + way); };
    if (!ByTool(h, value(0), true, tool)) return Fail("config update failed");
    if (!ByTool(h, value(1), false, toolNoWait)) return Fail("config update -w 0 failed");
    if (!ByHand(h, value(2), hand)) return Fail("the change by hand failed");
  }

  const double base = Median(hand);
  auto row = [&](const char* name, const std::vector<double>& v) {
    std::cout << fmt::format("{:<32} {:>8.2f} s   {:>6.2f}x by hand\n", name, Median(v),
                             base > 0 ? Median(v) / base : 0);
  };
  std::cout << fmt::format("{} on 4 instances, median of {} runs, until every server shows it\n", kParam, rounds);
  row("config update", tool);
  row("config update -w 0", toolNoWait);
  row("ALTER SYSTEM + pg_reload_conf", hand);
  return 0;
}
