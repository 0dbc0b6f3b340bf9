/*
 * Gives a test two handles on the same etcd data: cs_, the store under test, and raw_, which it is
 * built on and which can plant malformed text or show the stored bytes.
 */
#pragma once
// The cluster store over a real etcd: one server per test binary, a store
// per test on its own cluster name.

#include <gtest/gtest.h>

#include "internal/adapter/etcd/test_fixture.h"
#include "internal/cluster/store.h"
#include "internal/entities/entitytest/recording_logger.h"

namespace vvz::cluster::testing {

class ClusterStoreTest : public adapter::etcd::testing::EtcdTest {
 protected:
  void SetUp() override {
    raw_ = NewStore();
    log_ = std::make_shared<entities::entitytest::RecordingLogger>();
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = ClusterName();
    info.StoreConnInfo.Endpoints = server_->EndpointList();
    auto cs = NewClusterStore(info, log_, raw_);
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
  }
  void TearDown() override {
    // TearDown also runs when SetUp fails, so raw_ may be null.
    if (raw_) (void)raw_->Delete(ctx_, "korvane/" + ClusterName(), true);
  }

  // A failed assertion leaves only this helper; the calling test goes on.
  void Put(const std::string& key, const std::string& value) {
    ASSERT_FALSE(raw_->Put(ctx_, key, value));
  }
  // The marker tells a missing key from an empty value; a failed read returns it too, after
  // recording a failure.
  std::string Value(const std::string& key) {
    auto p = raw_->Get(ctx_, key);
    EXPECT_TRUE(p) << p.error().Text();
    return p && *p ? (*p)->Value : std::string("<absent>");
  }

  std::shared_ptr<adapter::etcd::EtcdV3Store> raw_;
  std::shared_ptr<entities::entitytest::RecordingLogger> log_;
  ClusterStorePtr cs_;
};

}  // namespace vvz::cluster::testing
