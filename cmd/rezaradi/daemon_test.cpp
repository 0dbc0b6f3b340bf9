// The daemon's command module: settings sources, metric names, the store
// probe against a real etcd, the stack dump, and the program's start-up
// refusals.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/rezaradi/daemon.h"
#include "cmd/rezaradi/signals.h"
#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/testsupport/etcd/server.h"

namespace vvz::cmd::rezaradi {
namespace {

using ::testing::HasSubstr;

// These tests drive the command module from outside and judge it by what it hands back: loaded
// settings, metrics text, values passed to instruments, dump text and exit statuses. No test
// leaves state for another. The settings cases each get a temporary directory that goes away with
// its object. The store probe test is one ordered sequence in which every step builds on the gauge
// and error count left by the step before, with time moved by hand on a fake clock. The last test
// runs the built program through a shell.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/rezaradi-cmd-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }
  // The temporary stream is closed at the end of the statement, so the text is on disk when Write
  // returns.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(path_ + "/" + name) << text; }

 private:
  std::string path_;
};

TEST(DaemonSettings, EnvironmentThenDefaultsFileClusterNameIncluded) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string file;
    std::string cluster, endpoints, level;
    int64_t timeoutSeconds;
  };
  // Each value is resolved on its own. In "environment first" the timeout is 3s over the file's 7s
  // and the level debug over error, while the endpoints, named in neither source, fall to the
  // default.
  const std::vector<Case> cases = {
      {"nothing set", {}, "", "", "http://127.0.0.1:2379", "info", 5},
      {"file only, cluster name included",
       {},
       "VRK_CLUSTER_NAME=fromfile\nVRK_STORE_ENDPOINTS=http://198.18.0.1:2379\nVRK_STORE_TIMEOUT=7s\n",
       "fromfile", "http://198.18.0.1:2379", "info", 7},
      {"environment first",
       {{"VRK_CLUSTER_NAME", "fromenv"}, {"VRK_LOG_LEVEL", "debug"}, {"VRK_STORE_TIMEOUT", "3s"}},
       "VRK_CLUSTER_NAME=fromfile\nVRK_STORE_TIMEOUT=7s\nVRK_LOG_LEVEL=error\n",
       "fromenv", "http://127.0.0.1:2379", "debug", 3},
      {"empty variable leaves the file's value", {{"VRK_CLUSTER_NAME", ""}}, "VRK_CLUSTER_NAME=f2\n", "f2",
       "http://127.0.0.1:2379", "info", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A case without text leaves the directory empty, so a missing file has to load as plain
    // defaults and not as an error.
    if (!c.file.empty()) dir.Write("rezaradi-node.env", c.file);
    // The lookup keeps "unset" (nullopt) apart from "set to empty"; the last case relies on this
    // to show that an empty variable does not hide the file's value.
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto s = LoadSettings(dir.Path(), env);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Store.ClusterName, c.cluster);
    EXPECT_EQ(s->Store.StoreConnInfo.Endpoints, c.endpoints);
    EXPECT_EQ(s->LogLevel, c.level);
    EXPECT_EQ(s->Store.StoreTimeout, core::Second * c.timeoutSeconds);
  }
  // The directory does not exist either, yet the error has to name the variable whose value is not
  // a number.
  auto bad = LoadSettings("/nonexistent", [](const std::string& n) -> std::optional<std::string> {
    if (n == "VRK_RETRIES") return "many";
    return std::nullopt;
  });
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("VRK_RETRIES"));
}

class StringWriter final : public port::http::ResponseWriter {
 public:
  port::http::HeaderMap& Header() override { return h_; }
  void WriteHeader(int) override {}
  core::Result<size_t> Write(std::string_view d) override {
    body += d;
    return d.size();
  }
  std::string body;

 private:
  port::http::HeaderMap h_;
};

TEST(DaemonMetrics, PublishedUnderTheirNames) {
  auto meter = metrics::New({metrics::WithServiceName("rezaradi"), metrics::WithPrometheus()});
  ASSERT_TRUE(meter);
  auto mgr = std::make_shared<::vvz::rezaradi::Manager>(entities::store::ClusterStoreConnInfo{});
  // A start time 90 seconds back lets the uptime read 90 without waiting.
  auto m = RegisterMetrics(**meter, core::Time::Now().Add(-core::Second * 90), mgr);
  ASSERT_TRUE(m) << m.error().Text();
  m->EtcdErrorsCounter->Add(core::Context::Background(), 2);
  m->ReconfigureCounter->Add(core::Context::Background(), 1);
  m->EtcdUnavailableTime->Set(core::Context::Background(), 4);
  StringWriter w;
  port::http::Request req;
  (*meter)->MetricsHandler()(w, req);
  for (const char* line : {"rezaradi_uptime 90", "rezaradi_keepers 0", "rezaradi_etcd_errors_total 2",
                           "rezaradi_etcd_unavailable_time_seconds 4", "rezaradi_reconfigurations_number_total 1"}) {
    // The newline pins the end of the value: without it "rezaradi_uptime 90" would also match 900.
    EXPECT_THAT(w.body, HasSubstr(std::string(line) + "\n")) << w.body;
  }
}

TEST(DaemonStoreProbe, CountsFailuresAndUnavailableSecondsUntilTheStoreAnswers) {
  auto server = testsupport::etcd::Server::Start(core::Context::Background());
  ASSERT_TRUE(server) << server.error().Text();
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = "probe";
  info.StoreConnInfo.Endpoints = (*server)->EndpointList();
  info.StoreTimeout = core::Second * 3;
  info.Retries = 1;
  auto log = std::make_shared<entities::entitytest::RecordingLogger>();
  auto store = adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), info, log);
  ASSERT_TRUE(store) << store.error().Text();
  auto cs = cluster::NewClusterStore(info, log, *store);
  ASSERT_TRUE(cs);

  struct Counter final : metrics::IntCounter {
    void Add(const core::Context&, int64_t v, const std::vector<metrics::Attr>&) override { value += v; }
    int64_t value = 0;
  };
  struct Gauge final : metrics::IntGauge {
    void Set(const core::Context&, int64_t v) override { value = v; }
    // Starts at -1 so that "never set" differs from a reported 0.
    int64_t value = -1;
  };
  auto errors = std::make_shared<Counter>();
  auto gauge = std::make_shared<Gauge>();
  core::FakeClock clock;
  ::vvz::rezaradi::NodeState state({errors, nullptr, gauge},
                                   std::make_shared<::vvz::rezaradi::Manager>(info));
  StoreProbe probe(state, clock, log);

  probe.Tack(core::Context::Background());  // no store yet: nothing moves
  EXPECT_EQ(gauge->value, -1);
  state.WithClusterStore(*cs);
  probe.Tack(core::Context::Background());  // no layout document counts as available
  EXPECT_EQ(gauge->value, 0);
  EXPECT_EQ(errors->value, 0);

  (*server)->KillMember(0);
  // The two steps add up to 4.5 seconds since the last success, reported as 4, and each failed
  // probe adds one error.
  clock.Advance(core::Second * 2);
  probe.Tack(core::Context::Background());
  clock.Advance(core::Millisecond * 2500);
  probe.Tack(core::Context::Background());
  EXPECT_EQ(errors->value, 2);
  EXPECT_EQ(gauge->value, 4);  // whole seconds since the last success

  ASSERT_FALSE((*server)->RestartMember(core::Context::Background(), 0));
  // The fake clock stands still here, so only a successful probe can bring the gauge from 4 to 0.
  // The bound of 50 ends the loop if the store stays away, and the check below then fails.
  for (int i = 0; i < 50 && gauge->value != 0; ++i) probe.Tack(core::Context::Background());
  EXPECT_EQ(gauge->value, 0);
}

TEST(DaemonStacks, EveryThreadIsDumpedAndTheDumpIsCut) {
  std::atomic<bool> stop{false};
  // Spins until told to stop, so a second thread is sure to be alive during the dump.
  std::thread other([&] {
    while (!stop) std::this_thread::yield();
  });
  auto dump = DumpStacks();
  stop = true;
  other.join();
  EXPECT_GE(std::count(dump.begin(), dump.end(), '\n'), 4);
  EXPECT_THAT(dump, HasSubstr("(dumping)"));
  size_t threads = 0;
  // After the first match only a "thread " at the start of a line counts, so the word inside a
  // frame adds nothing. Searching from p + 1 steps past the newline just matched.
  for (size_t p = dump.find("thread "); p != std::string::npos; p = dump.find("\nthread ", p + 1)) ++threads;
  EXPECT_GE(threads, 2u);
  EXPECT_EQ(DumpStacks(100).size(), 100u);
}

// The pieces are joined unquoted into a shell command, with env as assignments before the program,
// so arguments must hold no spaces or shell characters.
int RunDaemon(const std::vector<std::string>& args, const std::string& env) {
  std::string line = env + " " VVZ_REZARADI_PATH;
  for (const auto& a : args) line += " " + a;
  int status = std::system((line + " >/dev/null 2>&1").c_str());
  // Anything but a normal exit becomes -1, which no caller expects, so a crash cannot pass for a
  // refusal with status 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DaemonProgram, HelpVersionAndStartUpRefusals) {
  TempDir empty;
  EXPECT_EQ(RunDaemon({"--help"}, ""), 0);
  EXPECT_EQ(RunDaemon({"--version"}, ""), 0);
  // No cluster name anywhere: status 1 before anything starts.
  EXPECT_EQ(RunDaemon({"ignored", "words"}, "VRK_CLUSTER_NAME="), 1);
  // A store that cannot be reached at start: the start-up fails.
  EXPECT_EQ(RunDaemon({}, "VRK_CLUSTER_NAME=c1 VRK_STORE_ENDPOINTS=http://127.0.0.1:1 VRK_STORE_TIMEOUT=1s"), 1);
}

}  // namespace
}  // namespace vvz::cmd::rezaradi
