#pragma once
// The cluster store over a running test cluster: etcd plus replication
// groups of real PostgreSQL servers with the platform extensions, started
// once per test suite. Each test gets its own store and logger.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/core/context.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/cluster/cluster.h"
#include "internal/testsupport/net/free_port.h"

namespace vvz::cluster::testing {

// Keeps every message and hands each to a hook (outside its lock), so a
// test can act between two passes of a wait.
class HookLogger final : public logger::Logger {
 public:
  using Hook = std::function<void(const std::string&)>;
  bool Enabled(logger::Level) const override { return true; }
  void Write(logger::Level, std::string message, logger::Fields, const std::source_location&) override {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      messages_.push_back(message);
      hook = hook_;
    }
    if (hook) hook(message);
  }
  [[noreturn]] void Exit() override { std::abort(); }
  std::string GetLevel() const override { return "debug"; }
  void SetLevel(std::string_view) override {}
  core::Error SetFormat(std::string_view) override { return {}; }
  void StackTrace(std::string_view, std::source_location) override {}
  uint64_t LogCount() const override {
    std::lock_guard lock(mu_);
    return messages_.size();
  }
  std::shared_ptr<Logger> WithFields(logger::Fields) override { return logger::silent::New(); }

  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The messages that begin with prefix, in order.
  std::vector<std::string> MessagesWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& m : Messages()) {
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  Hook hook_;
};

class LiveClusterTest : public ::testing::Test {
 protected:
  static void StartCluster(int groups, const std::string& name) {
    auto c = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(groups).WithName(name));
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = std::move(*c);
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(cluster_) << "the test cluster did not start";
    log_ = std::make_shared<HookLogger>();
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    for (const auto& e : cluster_->StoreEndpoints()) {
      if (!info.StoreConnInfo.Endpoints.empty()) info.StoreConnInfo.Endpoints += ",";
      info.StoreConnInfo.Endpoints += e;
    }
    auto raw = adapter::etcd::NewStoreFromConnInfo(ctx_, info, logger::silent::New());
    ASSERT_TRUE(raw) << raw.error().Text();
    raw_ = *raw;
    auto cs = NewClusterStore(info, log_, raw_);
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
    auto data = cs_->GetClusterData(ctx_);
    ASSERT_TRUE(data) << data.error().Text();
    data_ = *data;
    auto groups = cs_->GetRepGroups(ctx_);
    ASSERT_TRUE(groups) << groups.error().Text();
    groups_ = *groups;
  }
  void TearDown() override {
    if (log_) log_->SetHook(nullptr);
    if (cs_) (void)cs_->Close();
  }

  // Runs SQL in a group's velha_db as the superuser.
  static void Velha(int group, const std::string& sql) {
    auto out = cluster_->GroupByID(group).server->Psql(sql, "velha_db");
    ASSERT_TRUE(out) << out.error().Text();
  }

  // Publishes group `id` ("shard-<id>") whose keeper reports an instance at
  // 127.0.0.9 on a free port, where nobody listens. Putting groups_ back
  // removes it again.
  void AddUnreachableGroup(int id) {
    auto port = testsupport::net::FreePort();
    ASSERT_TRUE(port) << port.error().Text();
    const auto& first = groups_.at(1);
    auto keeper = raw_->Get(ctx_, cs_->KeeperInfoKey(first, "keeper_1"));
    ASSERT_TRUE(keeper && *keeper);
    auto doc = nlohmann::json::parse((*keeper)->Value);
    doc["postgresState"]["listenAddress"] = "127.0.0.9";
    doc["postgresState"]["port"] = std::to_string(*port);
    RepGroup dead{.Status = 1, .MarloName = "shard-" + std::to_string(id), .StorePrefix = first.StorePrefix};
    ASSERT_FALSE(raw_->Put(ctx_, cs_->KeeperInfoKey(dead, "keeper_1"), doc.dump()));
    RepGroups withDead = groups_;
    withDead[id] = dead;
    ASSERT_FALSE(cs_->PutRepGroups(ctx_, withDead));
  }

  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<HookLogger> log_;
  std::shared_ptr<adapter::etcd::EtcdV3Store> raw_;
  ClusterStorePtr cs_;
  ClusterData data_;
  RepGroups groups_;
};

}  // namespace vvz::cluster::testing
