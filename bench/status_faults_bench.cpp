// How long `status` takes on the sample cluster (two groups on three
// simulated hosts, real daemons) when the host of a standby is cut off or
// frozen, beside the same report on the healthy cluster in the same run.
// The tool runs on h1; h3 holds shard-2's standby only. Each case asks for
// the whole report and for `--filter master` ROUNDS times and prints the
// median and the longest; the ratios are to the healthy report. Target:
// every report with a host cut off or frozen within 5 s.
// Needs root (the fabric); run with the isolation wrapper.
//
//   build/bench/status_faults_bench [ROUNDS]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "internal/testsupport/hosts/hosts.h"

namespace {

using namespace vvz;
using namespace vvz::testsupport;
using Clock = std::chrono::steady_clock;

constexpr int kCutHost = 3;

int Fail(const std::string& what) {
  std::cerr << "status_faults_bench: " << what << "\n";
  return 1;
}

struct Times {
  std::vector<double> all, master;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The wall time of one `status` run; a run that could not be made at all
// ends the benchmark.
bool Timed(hosts::Hosts& h, const std::vector<std::string>& args, std::vector<double>& into) {
  std::vector<std::string> argv{"status"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto t0 = Clock::now();
  auto r = h.Tool(argv, std::chrono::minutes(2));
  into.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  if (r.exit_code < 0) std::cerr << "status could not run: " << r.err << "\n";
  return r.exit_code >= 0;
}

bool Measure(hosts::Hosts& h, int rounds, Times& t) {
  for (int i = 0; i < rounds; ++i)
    if (!Timed(h, {"-f", "json"}, t.all) || !Timed(h, {"-f", "json", "--filter", "master"}, t.master)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto up = hosts::Hosts::UpForSample(3);
  if (!up) return Fail(up.error().Text());
  auto& h = **up;
  if (auto err = h.fabric().WriteFile(1, "/tmp/local-cluster.json", hosts::SampleSpec())) return Fail(err.Text());
  auto init = h.Tool({"init", "-y", "-f", "/tmp/local-cluster.json"}, std::chrono::minutes(15));
  if (init.exit_code != 0) return Fail("init: " + hosts::Tail(init.err, 2000));
  if (!h.GreenStatus().green) return Fail("the cluster did not become healthy");

  struct Case {
    const char* name;
    std::function<core::Error()> make, undo;
    Times times;
  };
  std::vector<Case> cases = {
      {"healthy", [] { return core::Error{}; }, [] { return core::Error{}; }, {}},
      {"h3 cut off", [&] { return h.fabric().Partition(kCutHost); }, [&] { return h.fabric().Heal(kCutHost); }, {}},
      {"h3 frozen", [&] { return h.fabric().Freeze(kCutHost); }, [&] { return h.fabric().Thaw(kCutHost); }, {}},
  };
  for (auto& c : cases) {
    if (auto err = c.make()) return Fail(fmt::format("{}: {}", c.name, err.Text()));
    const bool ok = Measure(h, rounds, c.times);
    if (auto err = c.undo()) return Fail(fmt::format("{}: undo: {}", c.name, err.Text()));
    if (!ok) return Fail(fmt::format("{}: status could not run", c.name));
    if (!h.GreenStatus().green) return Fail(fmt::format("after {}: the cluster did not become healthy", c.name));
  }

  const double base = Median(cases[0].times.all), baseMaster = Median(cases[0].times.master);
  std::cout << fmt::format("{:<12} {:>14} {:>10} {:>16} {:>10}\n", "case", "status median", "max", "master median",
                           "max");
  for (const auto& c : cases) {
    std::cout << fmt::format("{:<12} {:>12.2f} s {:>8.2f} s {:>14.2f} s {:>8.2f} s   ({:.2f}x, {:.2f}x healthy)\n",
                             c.name, Median(c.times.all), Max(c.times.all), Median(c.times.master),
                             Max(c.times.master), base > 0 ? Median(c.times.all) / base : 0,
                             baseMaster > 0 ? Median(c.times.master) / baseMaster : 0);
  }
  double worst = 0;
  for (size_t i = 1; i < cases.size(); ++i) worst = std::max({worst, Max(cases[i].times.all), Max(cases[i].times.master)});
  std::cout << fmt::format("longest report with a host cut off or frozen: {:.2f} s (target 5 s: {})\n", worst,
                           worst <= 5.0 ? "met" : "missed");
  return 0;
}
