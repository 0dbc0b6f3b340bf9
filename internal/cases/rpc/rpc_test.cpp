// The remote-call case over scripted daemons (which hosts are called, how
// results and failures count) and over the real client against a stand-in
// daemon on loopback (the daemons' configured port, a queue that stays
// full, a command that never finishes).

#include "internal/cases/rpc/rpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <mutex>

#include "internal/adapter/rezaradi/testdaemon/stub_daemon.h"
#include "internal/cases/rpc/views.h"
#include "internal/logger/structured/structured.h"

namespace vvz::cases::rpc {
namespace {

using namespace std::chrono_literals;

core::Context Bg() { return core::Context::Background(); }

class Layout final : public ClusterStore {
 public:
  // Only the host names matter to these tests, so every host gets an empty layout entry.
  explicit Layout(std::vector<std::string> hosts) {
    for (auto& h : hosts) data.Layout[h] = {};
  }
  core::Result<TureenData> GetTureenData(const core::Context&) override {
    // A test makes the layout read fail by setting the public err field; the data is then not
    // looked at.
    if (err) return core::Fail(err);
    return data;
  }
  TureenData data;
  core::Error err;
};

// These two errors belong to the script alone. The case can tell them from other failures only
// through IsPending and IsQueueFull, so the tests don't rest on the real client's errors.
inline const core::Error ErrPending = core::Sentinel("not found");
inline const core::Error ErrFull = core::Sentinel("queue full");

// Daemons that answer from a script per address.
class Script final : public Client {
 public:
  // An untouched Host takes the command on the first try and answers the first poll with success.
  struct Host {
    int pending = 0;  // "not found" answers before the result
    bool success = true;
    core::Error refuse;  // of the command itself
    int full = 0;        // queue-full answers before the command is taken
  };
  core::Result<std::string> MethodCall(const core::Context&, std::string_view node, std::string_view method,
                                       const json::ordered_json& params) override {
    // The case calls several hosts at once, so every access to the script's records during a run
    // goes through this lock.
    std::lock_guard lock(mu);
    // The key is the whole address as the case sends it, port included. An address without a
    // script gets a default entry here and so behaves as a healthy daemon.
    auto& h = hosts[std::string(node)];
    // Recorded before any refusal: sent counts attempts, accepted counts commands taken. With full
    // = 2 a host appears three times in sent and once in accepted.
    sent.push_back(std::string(node));
    lastMethod = std::string(method);
    lastParams = params;
    // The queue-full answers run out before refuse is looked at, so a host with both set is busy
    // first and refuses afterwards.
    if (h.full > 0) {
      --h.full;
      return core::Fail(ErrFull);
    }
    if (h.refuse) return core::Fail(h.refuse);
    // The counter is shared by all hosts, which keeps IDs distinct even when one host is called
    // twice. The address in front lets a test pick out one host's polls.
    std::string id = fmt::format("{}-{}", node, ++ids);
    accepted.push_back(id);
    return id;
  }
  core::Result<DataRPC> MethodCallStatus(const core::Context&, std::string_view node, std::string_view id) override {
    std::lock_guard lock(mu);
    auto& h = hosts[std::string(node)];
    // Counted before the comparison, so pending = 3 gives "not found" on polls 1 to 3 and the
    // result on poll 4. The count belongs to the command ID, not the host, so a repeated call
    // starts again from zero.
    ++polls[std::string(id)];
    if (polls[std::string(id)] <= h.pending) return core::Fail(ErrPending);
    DataRPC r;
    r.IsSuccess = h.success;
    if (!h.success) r.Error = "broken on " + std::string(node);
    return r;
  }
  bool IsPending(const core::Error& err) const override { return core::Is(err, ErrPending); }
  bool IsQueueFull(const core::Error& err) const override { return core::Is(err, ErrFull); }

  std::mutex mu;
  std::map<std::string, Host> hosts;
  std::vector<std::string> sent, accepted;
  std::map<std::string, int> polls;
  std::string lastMethod;
  json::ordered_json lastParams;
  int ids = 0;
};

// Every line the process's logger writes while the test runs.
class Lines {
 public:
  // Swaps the process-wide logging backend for one that appends to text_. Two of these alive at
  // once would take the output from each other.
  Lines() {
    auto o = logger::structured::DefaultBackendOptions();
    // The sink keeps a pointer to this object and may be called from the threads of several host
    // calls, hence the lock.
    o.output = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += std::string(line) + "\n";
    };
    logger::structured::ResetBackend(o);
  }
  // Puts the default backend back before the members are destroyed; a sink left in place would
  // write into a dead object.
  ~Lines() { logger::structured::ResetBackend(logger::structured::DefaultBackendOptions()); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Polls every 10 ms instead of every second, so a host with pending answers costs a test only a
// few hundredths of a second.
CasePtr Make(std::shared_ptr<Layout> layout, std::shared_ptr<Script> daemons, logger::LoggerPtr log = nullptr) {
  auto c = NewCase(layout, daemons, "set.log.params", json::ordered_json{{"LogLevel", "debug"}});
  EXPECT_TRUE(c);
  (*c)->WithPollInterval(10ms).WithLogger(log);
  return *c;
}

TEST(RemoteCallTest, RefusesMissingPartsAndKeepsPortsOutOfRange) {
  auto layout = std::make_shared<Layout>(std::vector<std::string>{});
  auto daemons = std::make_shared<Script>();
  // Each of the three calls supplies one more part, which pins the order of the checks: store,
  // then client, then method.
  EXPECT_EQ(NewCase(nullptr, nullptr, "", {}).error(), ErrInvalidClusterStore);
  EXPECT_EQ(NewCase(layout, nullptr, "", {}).error(), ErrInvalidClient);
  EXPECT_EQ(NewCase(layout, daemons, "", {}).error(), ErrInvalidMethod);

  auto c = Make(layout, daemons);
  // No port of its own: the client adds the cluster's daemon port.
  EXPECT_EQ(c->Port(), 0);
  // 65535 is the first value above the accepted range. The port is still 0 at this point, so a
  // refused value must leave it at 0.
  for (int port : {0, -1, 65535, 70000}) EXPECT_EQ(c->WithPort(port).Port(), 0) << port;
  EXPECT_EQ(c->WithPort(65534).Port(), 65534);
  EXPECT_EQ(c->WithPort(1).Port(), 1);
  // Zero does not bring back the state without a port: the 1 set just before stays.
  EXPECT_EQ(c->WithPort(0).Port(), 1);
}

TEST(RemoteCallTest, CallsTheChosenLayoutHostsInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    std::vector<std::string> want;  // addresses called, in order
  };
  // The last row's "h1:9999" shows that given names are compared with the layout whole; a port is
  // not stripped to find h1.
  const std::vector<Case> cases = {
      {"every host of the layout, sorted", {}, {"h1", "h2", "h3"}},
      {"the given layout hosts, sorted, repetitions kept", {"h3", "elsewhere", "h1", "h3"}, {"h1", "h3", "h3"}},
      {"none of the given in the layout", {"elsewhere", "h1:9999"}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto layout = std::make_shared<Layout>(std::vector<std::string>{"h2", "h3", "h1"});
    auto daemons = std::make_shared<Script>();
    auto c = Make(layout, daemons);
    c->WithHosts(tc.hosts);
    // The order can be checked only on this list, because Exec sends to the hosts at the same
    // time.
    auto targets = c->TargetHosts(Bg());
    ASSERT_TRUE(targets);
    EXPECT_EQ(*targets, tc.want);
    // A run without targets also succeeds: the last row expects no error and nothing sent.
    EXPECT_FALSE(c->Exec(Bg()));
    // All at once: in any order.
    std::sort(daemons->sent.begin(), daemons->sent.end());
    EXPECT_EQ(daemons->sent, tc.want);
    EXPECT_EQ(daemons->accepted.size(), tc.want.size());
    // With no host called, the script's lastMethod and lastParams keep their empty start values,
    // so there is nothing to compare.
    if (!tc.want.empty()) {
      EXPECT_EQ(daemons->lastMethod, "set.log.params");
      EXPECT_EQ(daemons->lastParams.dump(), R"({"LogLevel":"debug"})");
    }
  }
  // A port of the case's own is added to each host.
  auto daemons = std::make_shared<Script>();
  auto c = Make(std::make_shared<Layout>(std::vector<std::string>{"h1"}), daemons);
  c->WithPort(8081);
  EXPECT_FALSE(c->Exec(Bg()));
  EXPECT_EQ(daemons->sent, (std::vector<std::string>{"h1:8081"}));
}

TEST(RemoteCallTest, ALayoutThatCannotBeReadIsTheError) {
  auto layout = std::make_shared<Layout>(std::vector<std::string>{"h1"});
  layout->err = core::New("get tureen data: no data");
  auto daemons = std::make_shared<Script>();
  auto err = Make(layout, daemons)->Exec(Bg());
  // A layout failure comes back as the store's own error and not as ErrRemoteCallFailed, which
  // stands for failed hosts. It also ends the run before any command is sent.
  EXPECT_EQ(err, layout->err);
  EXPECT_TRUE(daemons->sent.empty());
}

TEST(RemoteCallTest, EveryHostIsReportedAndAnyFailureFailsTheRun) {
  Lines lines;
  auto log = logger::structured::NewLogger();
  auto layout = std::make_shared<Layout>(std::vector<std::string>{"ok", "late", "broken", "refused", "busy"});
  auto daemons = std::make_shared<Script>();
  daemons->hosts["late"].pending = 3;
  daemons->hosts["broken"].success = false;
  // A refused command never produces a result, so this host is expected in the log but not in the
  // callback's map.
  daemons->hosts["refused"].refuse = core::New("RPC request error: connection refused");
  daemons->hosts["busy"].full = 2;
  std::mutex mu;
  std::map<std::string, bool> reported;
  auto c = Make(layout, daemons, log);
  c->WithCallback([&](const std::string& host, const DataRPC& r) {
    std::lock_guard lock(mu);
    reported[host] = r.IsSuccess;
  });
  EXPECT_EQ(c->Exec(Bg()), ErrRemoteCallFailed);
  // "broken" is present with false because a result that reports failure is still a result;
  // "refused" is missing because none was read.
  EXPECT_EQ(reported, (std::map<std::string, bool>{{"broken", false}, {"busy", true}, {"late", true}, {"ok", true}}));
  // Three "not found" answers, then the result.
  int latePolls = 0;
  for (const auto& [id, n] : daemons->polls)
    if (id.starts_with("late-")) latePolls += n;
  EXPECT_EQ(latePolls, 4);
  // The busy daemon got the command again until it took it.
  EXPECT_EQ(std::count(daemons->sent.begin(), daemons->sent.end(), "busy"), 3);
  EXPECT_NE(lines.Text().find("node refused call set.log.params status: failed RPC request error: connection refused"),
            std::string::npos)
      << lines.Text();

  // The default report: one error line for the failed host.
  daemons = std::make_shared<Script>();
  daemons->hosts["broken"].success = false;
  EXPECT_EQ(Make(layout, daemons, log)->Exec(Bg()), ErrRemoteCallFailed);
  // The first run had its own callback in place of the default report, so although the lines of
  // both runs are collected together, this one can only come from the second.
  EXPECT_NE(lines.Text().find("node broken call set.log.params status: failed broken on broken"), std::string::npos)
      << lines.Text();
}

// The real client against a stand-in daemon on loopback; the layout host
// is the stand-in's address.
class RemoteCallWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = std::make_shared<token::KeyRing>(std::vector<std::string>{std::string(token::kKeySize, 'r')});
    adapter::rezaradi::testdaemon::StubOptions options;
    options.keys = keys_;
    daemon_ = std::make_unique<adapter::rezaradi::testdaemon::StubDaemon>(options);
    ASSERT_TRUE(daemon_->Running());
  }
  class Config final : public adapter::rezaradi::ConfigGetter {
   public:
    explicit Config(int port) : port_(port) {}
    core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context&) override {
      entities::cluster::ClusterData d;
      entities::cluster::HTTP http;
      http.Port = port_;
      d.Spec.HTTP = http;
      return d;
    }

   private:
    int port_;
  };
  // The limit is the caller's choice: 2s where the limit itself is tested, 5min where it must not
  // be what ends the call.
  CasePtr Make(logger::LoggerPtr log, core::Duration limit) {
    // The daemons' port is the cluster's own, not a fixed one.
    auto client = std::make_shared<adapter::rezaradi::Client>(
        adapter::rezaradi::New(nullptr, std::make_shared<Config>(daemon_->Port())));
    client->WithTokenMaker(token::NewMaker(60s).WithKeys(keys_));
    auto c = NewCase(std::make_shared<Layout>(std::vector<std::string>{"127.0.0.1"}), ClientView(client),
                     "pg_fixity_audit", json::ordered_json{{"system", true}});
    EXPECT_TRUE(c);
    (*c)->WithLogger(log).WithCallLimit(limit).WithPollInterval(100ms);
    return *c;
  }
  std::shared_ptr<const token::KeyRing> keys_;
  std::unique_ptr<adapter::rezaradi::testdaemon::StubDaemon> daemon_;
};

TEST_F(RemoteCallWireTest, ResultsComeThroughTheDaemonsConfiguredPort) {
  daemon_->SetPendingPolls(2);
  std::optional<DataRPC> got;
  auto c = Make(nullptr, 5min);
  c->WithCallback([&](const std::string&, const DataRPC& r) { got = r; });
  ASSERT_FALSE(c->Exec(Bg()));
  // The optional stays empty if the callback never ran, so this catches a run that succeeds
  // without reporting its result.
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->IsSuccess);
  EXPECT_EQ(got->Data.at("method"), "pg_fixity_audit");
  EXPECT_EQ(daemon_->Hits("commands"), 1);
  // Two "not found" answers and then the result make three status requests, against a single
  // command: polling does not send the command again.
  EXPECT_EQ(daemon_->Hits("command-status"), 3);
}

TEST_F(RemoteCallWireTest, ADaemonThatStaysBusyOrNeverFinishesFailsAfterTheLimit) {
  Lines lines;
  auto log = logger::structured::NewLogger();
  struct Case {
    std::string name;
    bool full;
    std::string want;
  };
  for (const auto& tc : {Case{"queue full", true, "the daemon's command queue stayed full for 2s"},
                         Case{"never finishes", false, "no result of command"}}) {
    SCOPED_TRACE(tc.name);
    daemon_->SetQueueFull(tc.full);
    // At one poll per 100 ms, 1 << 30 pending answers would last more than three years, so the 2s
    // limit is certain to come first.
    daemon_->SetPendingPolls(1 << 30);
    // Both rows give the same error value; the cause appears only in the log. The lines add up
    // over the rows, but the two expected texts differ, so the first row's output cannot satisfy
    // the second.
    EXPECT_EQ(Make(log, 2s)->Exec(Bg()), ErrRemoteCallFailed);
    EXPECT_NE(lines.Text().find("node 127.0.0.1 call pg_fixity_audit status: failed " + tc.want), std::string::npos)
        << lines.Text();
  }
  // The command's own end (an interrupt) says so instead.
  daemon_->SetQueueFull(false);
  auto [ctx, cancel] = core::WithCancel(Bg());
  // Cancels after half a second, long before the 5min limit. The daemon takes the command again
  // but still has the huge pending count from the loop, so the call is in its polling phase by
  // then.
  std::thread interrupt([&] {
    std::this_thread::sleep_for(500ms);
    cancel();
  });
  EXPECT_EQ(Make(log, 5min)->Exec(ctx), ErrRemoteCallFailed);
  // The thread uses cancel by reference, so it must have ended before this scope does.
  interrupt.join();
  EXPECT_NE(lines.Text().find("node 127.0.0.1 call pg_fixity_audit status: failed context canceled"),
            std::string::npos)
      << lines.Text();
}

}  // namespace
}  // namespace vvz::cases::rpc
