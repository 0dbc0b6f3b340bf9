#pragma once
// Shared pieces of the store tests: one real etcd per test binary, a store
// per test on its own cluster name, and a retrier that counts tries.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "internal/adapter/etcd/client.h"
#include "internal/adapter/etcd/connect.h"
#include "internal/adapter/etcd/etcd_v3_store.h"
#include "internal/testsupport/etcd/server.h"

namespace vvz::adapter::etcd::testing {

// Counts the tries of the operations run through it.
class CountingRetrier final : public Retrier {
 public:
  CountingRetrier(core::Duration tryTimeout, core::Duration pause, int tries)
      : inner_(NewStoreRetrier(tryTimeout, pause, tries)), timeout_(tryTimeout) {}
  core::Error Exec(const core::Context& ctx, const retrier::Operation& op) const override {
    return inner_->Exec(ctx, [&](const core::Context& c) {
      ++tries;
      return op(c);
    });
  }
  core::Duration GetFuncTimeout() const override { return timeout_; }
  mutable std::atomic<int> tries{0};

 private:
  RetrierPtr inner_;
  core::Duration timeout_;
};

class EtcdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::etcd::Server::Start(core::Context::Background());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  // The test's own cluster name, so that tests never see each other's keys.
  static std::string ClusterName() {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "-" + info->name();
  }

  ClientPtr NewClient(ClientConfig config = {}) {
    if (config.Endpoints.empty()) config.Endpoints = server_->Endpoints();
    auto c = Client::New(ctx_, std::move(config));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  std::shared_ptr<EtcdV3Store> NewStore(ClientPtr client = nullptr, core::Duration tryTimeout = core::Second * 2,
                                        int tries = 3, core::Duration pause = core::Millisecond * 100) {
    if (!client) client = NewClient();
    retrier_ = std::make_shared<CountingRetrier>(tryTimeout, pause, tries);
    return NewEtcdV3Store(client, ClusterName(), retrier_, nullptr)->WithSessionTimeout(5);
  }

  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<CountingRetrier> retrier_;
  static inline std::unique_ptr<testsupport::etcd::Server> server_;
};

}  // namespace vvz::adapter::etcd::testing
