// pgbench's real output against a throw-away PostgreSQL server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <glob.h>

#include "internal/entities/bench/collector.h"
#include "internal/entities/bench/result.h"
#include "internal/exec/command.h"

namespace vvz::entities::bench {
namespace {

namespace fs = std::filesystem;

std::string ServerBin() {
  glob_t g{};
  std::string dir;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    dir = fs::path(g.gl_pathv[g.gl_pathc - 1]).parent_path().string();
  }
  globfree(&g);
  return dir;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A small server listening on a socket in its own directory only, run as
// the unprivileged "postgres" account when the tests run as root.
class PgbenchOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = ServerBin();
    if (bin_.empty()) GTEST_SKIP() << "no PostgreSQL server programs";
    char tmpl[] = "/tmp/vvz-pgbench-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (geteuid() == 0) {
      passwd* pw = getpwnam("postgres");
      ASSERT_NE(pw, nullptr);
      ASSERT_EQ(chown(dir_.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    port_ = std::to_string(FreePort());
    Run(bin_ + "/initdb", {"-D", dir_ + "/data", "-A", "trust", "-U", "postgres", "--no-sync"});
    Run(bin_ + "/pg_ctl", {"-D", dir_ + "/data", "-w", "-l", dir_ + "/log", "-o",
                           "-p " + port_ + " -k " + dir_ + " -c listen_addresses='' -c fsync=off", "start"});
    Run(bin_ + "/pgbench", {"-i", "-q", "-s", "1", "-h", dir_, "-p", port_, "-U", "postgres", "postgres"});
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) {
      if (auto stop = Prepare(bin_ + "/pg_ctl", {"-D", dir_ + "/data", "-m", "immediate", "-w", "stop"})) {
        stop->WithDir(dir_).CombinedOutput();
      }
      fs::remove_all(dir_);
    }
  }

  // As the server account when we are root.
  static std::vector<std::string> AsServerAccount(const std::string& prog, std::vector<std::string> args) {
    if (geteuid() != 0) {
      args.insert(args.begin(), prog);
      return args;
    }
    std::vector<std::string> out = {"--reuid=postgres", "--regid=postgres", "--clear-groups", prog};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  static exec::CommandPtr Prepare(const std::string& prog, std::vector<std::string> args) {
    auto all = AsServerAccount(prog, std::move(args));
    std::string first = geteuid() == 0 ? "setpriv" : all.front();
    if (geteuid() != 0) all.erase(all.begin());
    auto cmd = exec::NewFactory()->NewCommand(core::Context::Background(), first, all);
    EXPECT_TRUE(cmd.has_value());
    return cmd ? std::move(*cmd) : nullptr;
  }
  static void Run(const std::string& prog, std::vector<std::string> args) {
    auto cmd = Prepare(prog, std::move(args));
    ASSERT_TRUE(cmd);
    auto [out, err] = cmd->WithDir(dir_).CombinedOutput();
    ASSERT_FALSE(err) << prog << ": " << err.Text() << "\n" << out;
  }

  static std::string bin_, dir_, port_;
};

std::string PgbenchOutput::bin_, PgbenchOutput::dir_, PgbenchOutput::port_;

TEST_F(PgbenchOutput, ProgressLinesMergeAndReportsParse) {
  // Two "nodes" run at once against the same server.
  exec::BufferWriter merged;
  Collector collector(2, &merged);
  std::vector<exec::CommandPtr> runs;
  std::vector<std::unique_ptr<exec::BufferWriter>> reports;
  for (int i = 0; i < 2; ++i) {
    auto cmd = Prepare(bin_ + "/pgbench", {"-T", "2", "-P", "1", "-c", "2", "-h", dir_, "-p", port_, "-U", "postgres", "postgres"});
    ASSERT_TRUE(cmd);
    reports.push_back(std::make_unique<exec::BufferWriter>());
    cmd->WithDir(dir_).WithStdout(*reports.back()).WithStderr(collector);
    runs.push_back(std::move(cmd));
  }
  std::vector<std::thread> threads;
  std::vector<core::Error> errs(2);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { errs[i] = runs[i]->Run(); });
  for (auto& t : threads) t.join();
  collector.Close();
  for (auto& e : errs) ASSERT_FALSE(e) << e.Text();

  // At least one merged round, in the combined form.
  auto text = merged.String();
  ASSERT_FALSE(text.empty());
  Log first;
  ASSERT_TRUE(ParseProgress(text.substr(0, text.find('\n')), first)) << text;
  EXPECT_GT(first.tps, 0);
  EXPECT_GT(first.lat, 0);

  PGBenchResult all;
  for (int i = 0; i < 2; ++i) {
    auto r = NewResult(reports[i]->String());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Duration, 2) << reports[i]->String();
    EXPECT_GT(r->Transactions, 0);
    EXPECT_GT(r->AverageLatency, 0);
    EXPECT_GT(r->StdDevLatency, 0);  // printed with progress reports
    EXPECT_GT(r->TPS, 0);
    r->Node = "node" + std::to_string(i + 1);
    all.Results().push_back(*r);
  }
  auto report = all.Output();
  EXPECT_NE(report.find("Node node1: TPS "), std::string::npos) << report;
  EXPECT_NE(report.find("Duration: 2\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace vvz::entities::bench
