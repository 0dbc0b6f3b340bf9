// A cluster-wide FULL backup (`tidekeep backup`, the repository on a
// directory every host sees) of the sample cluster (two groups on three
// simulated hosts) with about SIZE_MB of table data per group, beside
// pg_basebackup of each group's primary run on its host, both at once,
// into the same directory: seconds of each and their ratio. Target: at
// most 1.2. The backup's own log times tell where the difference goes
// (locks and preconditions, dumps, the utility's runs, the syncpoint and
// the WAL push).
//
//   cluster_backup_bench [SIZE_MB per group, default 1024] [ROUNDS, default 2]
//
// Needs root (the simulated hosts). Each round runs the backup, then the
// peer; the medians are printed with their ratio.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/os/account.h"
#include "internal/core/strings.h"
#include "internal/testsupport/hosts/hosts.h"

using namespace vvz;
using namespace std::chrono_literals;
namespace hosts = testsupport::hosts;
namespace fabric = testsupport::fabric;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTidekeep = "/opt/zelto/vrk-17/bin/pg_tidekeep";
constexpr int kPorts[] = {5432, 5433};  // shard-1 on h1, shard-2 on h2

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "cluster_backup_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

fabric::RunOptions AsPostgres(hosts::Hosts& h) {
  return {.account = fabric::Account::Postgres,
          .env = {"VRK_STORE_ENDPOINTS=" + h.fabric().EtcdEndpoints(), "VRK_CLUSTER_NAME=local",
                  std::string("VRK_TOKEN_KEYS=") + hosts::kTokenKey, "PGPASSWORD=change-me-su"}};
}

fabric::RunResult Run(hosts::Hosts& h, int host, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60min);
  auto options = AsPostgres(h);
  options.env.insert(options.env.end(), env.begin(), env.end());
  auto r = h.fabric().Run(ctx, host, argv, options);
  cancel();
  if (!r) Die(r.error().Text());
  return *r;
}

void MustRun(hosts::Hosts& h, int host, const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  auto r = Run(h, host, argv, env);
  if (r.exit_code != 0) Die(fmt::format("{}: {}{}", fmt::join(argv, " "), hosts::Tail(r.out, 4000), hosts::Tail(r.err, 4000)));
}

std::string Psql(hosts::Hosts& h, int group, const std::string& sql) {
  auto r = Run(h, group, {"psql", "-X", "-At", "-d", hosts::SampleConn(group, kPorts[group - 1]), "-c", sql});
  if (r.exit_code != 0) Die(sql + ": " + r.err);
  return std::string(core::TrimRight(r.out, "\n "));
}

// The same on both groups at once.
void OnBoth(const std::function<void(int)>& fn) {
  std::thread t([&] { fn(2); });
  fn(1);
  t.join();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long size_mb = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (size_mb <= 0 || rounds <= 0) Die("usage: cluster_backup_bench [SIZE_MB] [ROUNDS]");

  auto up = hosts::Hosts::UpForSample(3);
  if (!up) Die(up.error().Text());
  auto& h = **up;
  if (auto err = h.fabric().WriteFile(1, "/tmp/local-cluster.json", hosts::SampleSpec())) Die(err.Text());
  if (auto init = h.Tool({"init", "-y", "-f", "/tmp/local-cluster.json"}, 15min); init.exit_code != 0)
    Die("init: " + hosts::Tail(init.out, 4000) + hosts::Tail(init.err, 4000));

  // The shared directory: the hosts' /var/tmp is this machine's.
  std::string shared = "/var/tmp/vvz-backup-bench-XXXXXX";
  if (!mkdtemp(shared.data())) Die("mkdtemp");
  auto pg = adapter::os::LookupAccount("postgres");
  if (!pg || chown(shared.c_str(), pg->Uid, pg->Gid) != 0) Die("chown " + shared);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{shared};

  // About size_mb of rows in each group (a row of 200 characters takes
  // about 240 bytes of heap).
  const long rows = size_mb * 1024 * 1024 / 240;
  std::printf("loading %ld rows (about %ld MB) into each group\n", rows, size_mb);
  OnBoth([&](int g) {
    Psql(h, g, fmt::format("CREATE TABLE bench_g{0} AS SELECT i, repeat(md5(i::text), 6) || 'abcdefgh' AS v "
                           "FROM generate_series(1, {1}) i; CHECKPOINT",
                           g, rows));
  });
  for (int g = 1; g <= 2; ++g)
    std::printf("group %d: database size %s\n", g,
                Psql(h, g, "select pg_size_pretty(pg_database_size(current_database()))").c_str());

  const std::string repo = shared + "/backup", dumps = shared + "/etcd-dumps";
  MustRun(h, 1, {kTidekeep, "init", "-B", repo});
  for (int g = 1; g <= 2; ++g) {
    MustRun(h, 1, {kTidekeep, "add-instance", "-B", repo, "--instance", fmt::format("shard-{}", g), "-D",
                   Psql(h, g, "select setting from pg_settings where name = 'data_directory'")});
  }
  MustRun(h, 1, {VIVEVEZAZO_PATH, "tidekeep", "archive-command", "add", "-B", repo, "--storage-type", "mount", "-y"});

  std::vector<double> ours, peer;
  for (int round = 1; round <= rounds; ++round) {
    auto start = Clock::now();
    auto r = Run(h, 1, {VIVEVEZAZO_PATH, "--log-level", "debug", "tidekeep", "backup", "-B", repo, "-E", dumps,
                        "--storage-type", "mount", "-b", "FULL", "--ssh-key", "/var/lib/postgresql/.ssh/id_ed25519",
                        "--retry-timeout", "1s", "-y"});
    ours.push_back(Seconds(Clock::now() - start));
    if (r.exit_code != 0) Die("backup: " + hosts::Tail(r.out, 4000) + hosts::Tail(r.err, 4000));
    if (round == 1) {
      // Where the time goes: the log lines of the phases, with their times.
      std::printf("--- the backup's log (first round)\n");
      std::istringstream lines(r.out + r.err);
      for (std::string line; std::getline(lines, line);) {
        for (const char* mark : {"waiting for applying", "ready for backup", "CSN snapshots", "backup command",
                                 "waiting tasks", "backup id", "syncpoint", "push", "created successfully"}) {
          if (line.find(mark) != std::string::npos) {
            std::printf("%s\n", line.substr(0, 220).c_str());
            break;
          }
        }
      }
      std::printf("---\n");
    }

    std::filesystem::remove_all(shared + "/basebackup");
    MustRun(h, 1, {"mkdir", "-p", shared + "/basebackup"});
    start = Clock::now();
    OnBoth([&](int g) {
      MustRun(h, g,
              {"pg_basebackup", "-h", fabric::Address(g), "-p", std::to_string(kPorts[g - 1]), "-U", "repluser", "-D",
               fmt::format("{}/basebackup/shard-{}", shared, g), "-X", "stream", "-c", "fast"},
              {"PGPASSWORD=change-me-repl"});
    });
    peer.push_back(Seconds(Clock::now() - start));
    std::printf("round %d: tidekeep backup FULL %.1f s, pg_basebackup of both primaries in parallel %.1f s\n", round,
                ours.back(), peer.back());
    std::fflush(stdout);
  }
  const double a = Median(ours), b = Median(peer);
  std::printf("cluster FULL backup: %.1f s; pg_basebackup x2 in parallel: %.1f s; ratio %.2f (target <= 1.20)\n", a, b,
              a / b);
  return 0;
}
