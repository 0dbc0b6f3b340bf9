#pragma once
// The cluster store over a running three-group test cluster: one cluster
// per test binary, started and stopped on the main thread by a gtest
// environment (groups_test_fixture.cpp).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/etcd/client.h"
#include "internal/adapter/etcd/etcd_v3_store.h"
#include "internal/adapter/etcd/retrier.h"
#include "internal/cluster/store.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/pg/connect/conn.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz::cluster::testing {

namespace tc = testsupport::cluster;

// The binary's test cluster, or null when it did not start.
tc::Cluster* TestCluster();

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = TestCluster();
    ASSERT_TRUE(cluster_) << "the test cluster did not start";
    log_ = std::make_shared<entities::entitytest::RecordingLogger>();
    auto cs = NewStoreFor(cluster_->Name());
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
    auto data = cs_->GetClusterData(ctx_);
    ASSERT_TRUE(data) << data.error().Text();
    data_ = *data;
    auto groups = cs_->GetRepGroups(ctx_);
    ASSERT_TRUE(groups) << groups.error().Text();
    ASSERT_EQ(groups->size(), 3u);
    groups_ = *groups;
  }

  // A cluster store on the test cluster's etcd for the cluster name.
  core::Result<ClusterStorePtr> NewStoreFor(const std::string& name) {
    adapter::etcd::ClientConfig config;
    config.Endpoints = cluster_->StoreEndpoints();
    auto client = adapter::etcd::Client::New(ctx_, config);
    if (!client) return core::Fail(client.error());
    auto retrier = adapter::etcd::NewStoreRetrier(core::Second * 2, core::Millisecond * 100, 3);
    auto store = adapter::etcd::NewEtcdV3Store(*client, name, retrier, nullptr);
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = name;
    return NewClusterStore(info, log_, store);
  }

  const RepGroup& Group(int id) const { return groups_.at(id); }
  const tc::Group& Server(int id) const { return cluster_->GroupByID(id); }

  // One value (or the command's success) from the group's server as its
  // superuser, on a connection of the test's own kept for the test.
  std::string PsqlValue(int id, const std::string& sql, const std::string& db = "postgres") {
    auto& conn = direct_[{id, db}];
    if (!conn) {
      auto opened = pg::connect::NewConnector(nullptr)->Connect(ctx_, Server(id).server->ConnString(db));
      EXPECT_TRUE(opened) << "group " << id << ": " << opened.error().Text();
      if (!opened) return "<error>";
      conn = *opened;
    }
    auto rows = conn->Query(ctx_, sql);
    EXPECT_TRUE(rows) << "group " << id << ": " << rows.error().Text();
    if (!rows) return "<error>";
    std::string out;
    if ((*rows)->Next()) {
      auto values = (*rows)->Values();
      if (values && !values->empty()) out = values->front().value_or("");
    }
    EXPECT_FALSE((*rows)->Err()) << (*rows)->Err().Text();
    (*rows)->Close();
    return out;
  }
  void TearDown() override {
    for (auto& [key, conn] : direct_) (void)conn->Close(ctx_);
  }
  void PsqlAll(const std::string& sql) {
    for (const auto& g : cluster_->Groups()) (void)PsqlValue(g.id, sql);
  }

  // What a connection answers to a single-value query.
  static std::string Ask(const core::Context& ctx, pg::connect::Connect& conn, const std::string& sql) {
    std::string out;
    if (auto err = conn.QueryRow(ctx, sql).Scan(out)) return "<" + err.Text() + ">";
    return out;
  }

  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<entities::entitytest::RecordingLogger> log_;
  ClusterStorePtr cs_;
  ClusterData data_;
  RepGroups groups_;
  tc::Cluster* cluster_ = nullptr;
  std::map<std::pair<int, std::string>, pg::connect::ConnectPtr> direct_;
};

}  // namespace vvz::cluster::testing
