// `vivevezazo bench run` beside plain pgbench, in one run on the sample
// cluster (two groups on three simulated hosts, real daemons):
//
//  1. the wrapper: `bench run` of the korvane schema, 8 clients a group,
//     30 s, on both groups at once;
//  2. its peer: two plain pgbench processes with the same transaction
//     script straight at the two primaries at once, same clients and time;
//  3. plain pgbench with the same script at one group's primary alone;
//  4. one plain PostgreSQL (no cluster) with the same script and tables.
//
// Printed: wrapper / peer TPS (the wrapper's overhead, goal at least
// 0.97), and the cluster's TPS over two groups / one plain PostgreSQL.
// Needs root (the fabric); run with the isolation wrapper.
//
//   build/bench/bench_run_bench [SECONDS] [SCALE_PER_GROUP] [ROUNDS]
//
// The wrapper and its peer run in turn, ROUNDS times each (default 3),
// and their medians are compared.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <regex>
#include <string>

#include "internal/cases/bench/schemas.h"
#include "internal/exec/command.h"
#include "internal/testsupport/hosts/hosts.h"
#include "internal/testsupport/postgres/postgres.h"

namespace {

using namespace vvz;
using namespace vvz::testsupport;

double Number(const std::string& text, const std::string& re) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(re))) return -1;
  return std::stod(m[1].str());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

int Fail(const std::string& what) {
  std::cerr << "bench_run_bench: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int scale = argc > 2 ? std::atoi(argv[2]) : 5;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string bindir = "/opt/zelto/vrk-17/bin";
  auto up = hosts::Hosts::UpForSample(3);
  if (!up) return Fail(up.error().Text());
  auto& h = **up;
  {
    const std::string spec = hosts::SampleSpec();
    if (auto err = h.fabric().WriteFile(1, "/tmp/local-cluster.json", spec)) return Fail(err.Text());
    auto init = h.Tool({"init", "-y", "-f", "/tmp/local-cluster.json"}, std::chrono::minutes(15));
    if (init.exit_code != 0) return Fail("init: " + hosts::Tail(init.err, 2000));
  }
  auto init = h.Tool({"bench", "init", "-s", std::to_string(scale)}, std::chrono::minutes(20));
  if (init.exit_code != 0) return Fail("bench init: " + hosts::Tail(init.err, 2000));

  const std::string clients = "8", jobs = "2", secs = std::to_string(seconds);
  // The same script as the wrapper's, for the plain runs.
  const std::string script = cases::bench::KorvaneScript(scale * 2);
  if (auto err = h.fabric().WriteFile(1, "/tmp/bench_peer.psql", script)) return Fail(err.Text());
  auto pgbench = [&](const std::string& host, int port) {
    return std::vector<std::string>{bindir + "/pgbench", "-h", host, "-p", std::to_string(port), "-U", "postgres",
                                    "-n", "-c", clients, "-j", jobs, "-T", secs, "-f", "/tmp/bench_peer.psql",
                                    "postgres"};
  };
  fabric::RunOptions opts{.env = {"PGPASSWORD=change-me-su"}};
  // 1. the wrapper
  auto wrapperRun = [&]() -> double {
    auto run = h.Tool({"bench", "run", "-c", clients, "-j", jobs, "-T", secs, "-P", "10"}, std::chrono::minutes(10));
    if (run.exit_code != 0) {
      std::cerr << "bench run: " << hosts::Tail(run.err, 2000) << "\n";
      return -1;
    }
    return Number(run.out, R"(Overall TPS: ([0-9.]+))");
  };
  // 2. its peer: two plain processes at once
  auto peerRun = [&]() -> double {
    double sum = 0;
    auto a = h.fabric().Start(1, pgbench(fabric::Address(1), 5432), opts);
    auto b = h.fabric().Start(1, pgbench(fabric::Address(2), 5433), opts);
    if (!a || !b) return -1;
    for (auto* p : {a->get(), b->get()}) {
      auto code = p->Wait(core::Context::Background());
      if (!code || *code != 0) {
        std::cerr << "plain pgbench: " << hosts::Tail(p->Output(), 2000) << "\n";
        return -1;
      }
      sum += Number(p->Output(), R"(tps = ([0-9.]+))");
    }
    return sum;
  };
  // Rounds in turn, the order swapped each round, so that a change of the
  // machine's load falls on both sides alike.
  std::vector<double> wrappers, peers;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool wrapperFirst = round % 2 == 0;
      const bool wrapperNow = (side == 0) == wrapperFirst;
      const double tps = wrapperNow ? wrapperRun() : peerRun();
      if (tps < 0) return Fail(wrapperNow ? "the wrapper's run failed" : "the plain run failed");
      (wrapperNow ? wrappers : peers).push_back(tps);
      std::cerr << fmt::format("round {}: {} {:.1f} tps\n", round + 1, wrapperNow ? "wrapper" : "plain", tps);
    }
  }
  const double wrapper = Median(wrappers), peer = Median(peers);

  // 3. one group's primary alone
  auto one = h.fabric().Run(core::Context::Background(), 1, pgbench(fabric::Address(1), 5432), opts);
  if (!one || one->exit_code != 0) return Fail("plain pgbench on one primary");
  const double single = Number(one->out, R"(tps = ([0-9.]+))");

  // 4. one plain PostgreSQL with the same tables (pgbench's own, as many
  // rows as the cluster holds) and the same script.
  double plain = -1, plainAll = -1;  // with 8 clients, and with the 16 of both groups together
  {
    auto servers = postgres::Start(postgres::NewOptions().WithSetting("max_connections", "60"));
    if (!servers) return Fail(servers.error().Text());
    const auto& pg = (*servers)->At(0);
    auto path = exec::LookPath("pgbench");
    if (!path) return Fail("pgbench not found");
    std::vector<std::string> env{"PGPASSWORD=" + pg.Password()};
    std::vector<std::string> conn{"-h", pg.Host(), "-p", std::to_string(pg.Port()), "-U", pg.User()};
    auto initArgs = conn;
    initArgs.insert(initArgs.end(), {"-i", "-I", "dtgvp", "-s", std::to_string(scale * 2), "postgres"});
    auto i = exec::NewFactory()->NewCommand(core::Context::Background(), *path, initArgs);
    if (!i) return Fail(i.error().Text());
    (*i)->WithEnvs(env);
    if (auto [out, err] = (*i)->CombinedOutput(); err) return Fail("plain init: " + out);
    const std::string file = pg.DataDir() + "/../bench_peer.psql";
    if (FILE* f = std::fopen(file.c_str(), "w")) {
      std::fputs(script.c_str(), f);
      std::fclose(f);
    }
    auto plainRun = [&](const std::string& n) -> double {
      auto runArgs = conn;
      runArgs.insert(runArgs.end(), {"-n", "-c", n, "-j", jobs, "-T", secs, "-f", file, "postgres"});
      auto r = exec::NewFactory()->NewCommand(core::Context::Background(), *path, runArgs);
      if (!r) return -1;
      (*r)->WithEnvs(env);
      auto [out, err] = (*r)->Output();
      if (err) return -1;
      return Number(out, R"(tps = ([0-9.]+))");
    };
    plain = plainRun(clients);
    plainAll = plainRun("16");
    if (plain < 0 || plainAll < 0) return Fail("plain run");
  }

  std::cout << fmt::format("== {} clients a group, {} jobs, {} s, scale {} a group, the korvane script, medians of {} "
                           "rounds\n",
                           clients, jobs, seconds, scale, rounds);
  std::cout << fmt::format("{:<62} {:>10.1f} tps\n", "vivevezazo bench run (2 groups at once)", wrapper);
  std::cout << fmt::format("{:<62} {:>10.1f} tps\n", "plain pgbench x2 straight at both primaries at once", peer);
  std::cout << fmt::format("{:<62} {:>10.1f} tps\n", "plain pgbench straight at shard-1's primary alone", single);
  std::cout << fmt::format("{:<62} {:>10.1f} tps\n", "plain pgbench at one plain PostgreSQL, 8 clients", plain);
  std::cout << fmt::format("{:<62} {:>10.1f} tps\n", "plain pgbench at one plain PostgreSQL, 16 clients", plainAll);
  std::cout << fmt::format("ratio wrapper / plain pgbench (same load): {:.3f} (goal >= 0.97)\n", wrapper / peer);
  std::cout << fmt::format("ratio cluster over 2 groups / one plain PostgreSQL (8 clients): {:.3f}\n", wrapper / plain);
  std::cout << fmt::format("ratio cluster over 2 groups / one plain PostgreSQL (16 clients): {:.3f}\n",
                           wrapper / plainAll);
  return 0;
}
