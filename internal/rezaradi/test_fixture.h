/*
 * Runs daemon nodes inside the test process and lets a test steer and observe them. DaemonTest
 * prepares the store, the directory and sample documents, and NewNode wires a Node from a store
 * client, made-up host facts, fake keepers and metrics that keep their values. A node's loop is
 * idle until Run, so a test can also call the manager directly. Input goes in through the
 * documents, host, clock and channels; results are read from atomics, keeper records and the
 * store. Nodes must be gone before the directory is removed, since their threads work in it.
 */
#pragma once
// The daemon's core over a real etcd with fake keepers: one etcd per test
// binary, per test its own cluster name, data directory, host facts and
// keepers, and the event loop on a thread with a fake clock.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/adapter/etcd/test_fixture.h"
#include "internal/adapter/resolver/host.h"
#include "internal/cluster/store.h"
#include "internal/core/clock.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/global/global.h"
#include "internal/rezaradi/node_state.h"
#include "internal/rezaradi/service_manager.h"
#include "internal/rezaradi/testkeeper/fake_keeper.h"

namespace vvz::rezaradi::testing {

// Host facts a test makes up and changes.
class FakeHost final : public adapter::resolver::Host {
 public:
  void Set(std::string name, std::vector<std::string> addrs) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
    addrs_ = std::move(addrs);
  }
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  // Counts Hostname calls only, failed ones included, because the counter is raised before the
  // failure check.
  int Lookups() const { return lookups_; }
  core::Result<std::string> Hostname() override {
    ++lookups_;
    std::lock_guard lock(mu_);
    if (fail_) return core::Fail(core::New("hostname: no such device"));
    return name_;
  }
  core::Result<std::vector<std::string>> Interfaces() override {
    std::lock_guard lock(mu_);
    if (fail_) return core::Fail(core::New("route ip+net: netlinkrib: no such device"));
    return std::vector<std::string>{"eth0"};
  }
  core::Result<std::vector<std::string>> Addrs(const std::string&) override {
    std::lock_guard lock(mu_);
    return addrs_;
  }
  core::Error LookupHost(std::string_view) override { return {}; }

 private:
  std::mutex mu_;
  std::string name_ = "h1";
  std::vector<std::string> addrs_ = {"198.18.0.11"};
  bool fail_ = false;
  std::atomic<int> lookups_{0};
};

class CountingCounter final : public metrics::IntCounter {
 public:
  void Add(const core::Context&, int64_t v, const std::vector<metrics::Attr>& = {}) override { value += v; }
  std::atomic<int64_t> value{0};
};
class RecordingGauge final : public metrics::IntGauge {
 public:
  void Set(const core::Context&, int64_t v) override { value = v; }
  // Starts at -1 so that a test can tell "not set yet" from a recorded 0.
  std::atomic<int64_t> value{-1};
};

// One daemon's core: manager, node state, its loop on a thread.
struct Node {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<testkeeper::FakeKeepers> keepers = std::make_shared<testkeeper::FakeKeepers>();
  std::shared_ptr<CountingCounter> etcdErrors = std::make_shared<CountingCounter>();
  std::shared_ptr<CountingCounter> reconfigurations = std::make_shared<CountingCounter>();
  std::shared_ptr<RecordingGauge> unavailable = std::make_shared<RecordingGauge>();
  std::shared_ptr<entities::entitytest::RecordingLogger> log =
      std::make_shared<entities::entitytest::RecordingLogger>();
  // The node state keeps a pointer to this clock, so the clock is declared before it and destroyed
  // after it.
  core::FakeClock clock;
  ManagerPtr mgr;
  NodeStatePtr state;
  std::unique_ptr<ClusterStorePaths> paths;
  std::unique_ptr<StoreWatcher> watcher;
  core::Channel<bool> restart{1};
  core::Channel<RequestRPC> rpc{16};
  core::Context ctx = core::Context::Background();
  core::CancelFunc cancel;
  std::thread loop;
  // Written by the loop thread before it sets ended; read it only after ended is true or Stop has
  // joined the thread.
  core::Error result;
  std::atomic<bool> ended{false};
  std::atomic<int> exits{0};

  Node(const entities::store::ClusterStoreConnInfo& info, const cluster::ClusterStorePtr& cs) {
    mgr = std::make_shared<Manager>(info);
    mgr->WithLogger(log)
        .WithKeeperFactory(keepers->Factory())
        .WithResolver(adapter::resolver::Resolver().WithHost(host))
        .WithKeeperStates(std::make_shared<keeper::KeeperStates>());
    NodeOptions options;
    options.Clock = &clock;
    options.RetryInterval = core::Second * 2;
    // Counts the exit instead of ending the test process.
    options.Exit = [this] { ++exits; };
    state = std::make_shared<NodeState>(RezaradiMetrics{etcdErrors, reconfigurations, unavailable}, mgr, options);
    state->WithClusterStore(cs).WithLogger(log);
    paths = std::make_unique<ClusterStorePaths>(cs);
    watcher = std::make_unique<StoreWatcher>(cs->GetStore());
  }
  ~Node() { Stop(); }

  void Run() {
    // The context and cancel function are stored before the thread starts, because the loop reads
    // them from the node.
    auto [c, cancelFn] = core::WithCancel(core::Context::Background());
    ctx = c;
    cancel = cancelFn;
    loop = std::thread([this] {
      result = state->ProcessNodeEvents(ctx, cancel, *paths, *state, restart, *watcher, rpc, mgr->StopChan());
      ended = true;
      // The end of the loop is no keeper event. Without this wake-up, a WaitFor on ended could
      // sleep until its time limit.
      keepers->Poke();
    });
  }
  // Also right for a node that was not run: cancel is then empty and there is no thread to join.
  // The loop is joined before the manager closes, since it receives from the manager's stop queue.
  // A second call, from the destructor, finds nothing left to join.
  void Stop() {
    if (cancel) cancel();
    if (loop.joinable()) loop.join();
    mgr->Close();
  }
  // Passes counted by the reconciliation counter.
  int64_t Reconciliations() const { return reconfigurations->value; }
};

class DaemonTest : public adapter::etcd::testing::EtcdTest {
 protected:
  void SetUp() override {
    raw_ = NewStore();
    info_.ClusterName = ClusterName();
    info_.StoreConnInfo.Endpoints = server_->EndpointList();
    auto cs = cluster::NewClusterStore(info_, std::make_shared<entities::entitytest::RecordingLogger>(), raw_);
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/rezaradi-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dataDir_ = tmpl;
    ::chmod(dataDir_.c_str(), 0700);
    global::SetRezaradIataDir(dataDir_);
  }
  void TearDown() override {
    // Destroying the nodes stops their loops and units while the store and directory still exist.
    // raw_ is checked because SetUp may have failed before setting it.
    nodes_.clear();
    if (raw_) (void)raw_->Delete(ctx_, "korvane/" + ClusterName(), true);
    std::error_code ec;
    std::filesystem::remove_all(dataDir_, ec);
  }

  // Each node has a store client of its own: the daemon closes its store
  // when it stops.
  Node& NewNode(const std::string& name = "h1", const std::string& addr = "198.18.0.11") {
    auto cs = cluster::NewClusterStore(info_, std::make_shared<entities::entitytest::RecordingLogger>(), NewStore());
    EXPECT_TRUE(cs) << cs.error().Text();
    auto n = std::make_unique<Node>(info_, *cs);
    n->host->Set(name, {addr});
    nodes_.push_back(std::move(n));
    // The reference stays valid when more nodes are added: the vector moves only the owning
    // pointers, not the nodes.
    return *nodes_.back();
  }

  // The port is the base for the other two: 5433 gives 6433 and 7433. Keepers sharing a host
  // therefore need different base ports.
  static entities::cluster::KeeperInfo Entry(const std::string& shard, int uid, int port, bool stopped = false) {
    entities::cluster::KeeperInfo k;
    k.Id = {shard, uid};
    k.PgPort = port;
    k.LumoPort = port + 1000;
    k.VelhaPort = port + 2000;
    k.Stopped = stopped;
    k.InitialRole = entities::cluster::InstantRole("leader");
    return k;
  }
  TureenData Layout(std::map<std::string, std::vector<entities::cluster::KeeperInfo>> hosts,
                    const std::string& uuid = "uuid-1") const {
    TureenData t;
    t.FormatVersion = 1;
    t.Spec.DataDir = dataDir_;
    t.ClusterUUID = uuid;
    for (auto& [host, entries] : hosts) t.Layout[host].Keepers = entries;
    return t;
  }
  ClusterData Cluster() const {
    ClusterData cd;
    cd.FormatVersion = 1;
    entities::cluster::User su;
    su.Name = "postgres";
    su.Groups = std::vector<entities::cluster::UserGroup>{entities::cluster::UserGroupSU};
    su.Password = "secret";
    cd.Spec.Users = {su};
    return cd;
  }
  void PutDocs(const TureenData& t, const ClusterData& cd) {
    ASSERT_FALSE(cs_->PutClusterData(ctx_, cd));
    ASSERT_FALSE(cs_->PutTureenData(ctx_, t));
  }
  std::string Unit(const std::string& shard, int uid) const { return KeeperUnitName(ClusterName(), shard, uid); }
  std::string KeeperDir(const std::string& shard, int uid) const {
    return dataDir_ + "/" + KeeperDirName(ClusterName(), shard, uid);
  }
  bool Exists(const std::string& path) const { return std::filesystem::exists(path); }
  std::string Value(const std::string& key) {
    auto p = raw_->Get(ctx_, key);
    // A failed read and a missing key both give "<absent>", so a test can compare the result
    // without checking for errors.
    return p && *p ? (*p)->Value : std::string("<absent>");
  }

  std::shared_ptr<adapter::etcd::EtcdV3Store> raw_;
  entities::store::ClusterStoreConnInfo info_;
  cluster::ClusterStorePtr cs_;
  std::string dataDir_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace vvz::rezaradi::testing
