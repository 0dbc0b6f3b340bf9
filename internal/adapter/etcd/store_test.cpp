// Key-value operations, compare-and-swap, TTLs and watches on a real etcd.

#include <chrono>
#include <thread>

#include "internal/adapter/etcd/test_fixture.h"

namespace vvz::adapter::etcd::testing {
namespace {

using namespace std::chrono_literals;

class StoreTest : public EtcdTest {};

std::vector<std::string> Keys(const std::vector<KVPair>& kvs) {
  std::vector<std::string> out;
  for (const auto& kv : kvs) out.push_back(kv.Key);
  return out;
}

TEST_F(StoreTest, PutGetListDelete) {
  auto store = NewStore();
  auto p = ClusterName() + "/";
  auto absent = store->Get(ctx_, p + "missing");
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_FALSE(absent->has_value());

  for (auto k : {"shard-1/a", "shard-10/a", "shard-1/b", "shard-2/a"})
    ASSERT_FALSE(store->Put(ctx_, p + k, std::string("v\0") + k));
  auto got = store->Get(ctx_, p + "shard-1/a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Key, p + "shard-1/a");
  EXPECT_EQ((*got)->Value, std::string("v\0") + "shard-1/a");
  EXPECT_GT((*got)->LastIndex, 0u);

  // A plain text prefix: shard-1 also matches shard-10; with "/" it does not.
  auto wide = store->List(ctx_, p + "shard-1", false);
  ASSERT_TRUE(wide);
  EXPECT_EQ(Keys(*wide), (std::vector<std::string>{p + "shard-1/a", p + "shard-1/b", p + "shard-10/a"}));
  auto narrow = store->List(ctx_, p + "shard-1/", true);
  ASSERT_TRUE(narrow);
  ASSERT_EQ(narrow->size(), 2u);
  EXPECT_TRUE((*narrow)[0].Value.empty());

  ASSERT_FALSE(store->Delete(ctx_, p + "shard-1/", true));
  ASSERT_FALSE(store->Delete(ctx_, p + "shard-2/a", false));
  ASSERT_FALSE(store->Delete(ctx_, p + "nothing-here", false));
  auto rest = store->List(ctx_, p, false);
  ASSERT_TRUE(rest);
  EXPECT_EQ(Keys(*rest), (std::vector<std::string>{p + "shard-10/a"}));
}

TEST_F(StoreTest, AtomicPutCreatesThenFollowsRevisions) {
  auto store = NewStore();
  auto key = ClusterName() + "/doc";
  auto first = store->AtomicPutWithTTL(ctx_, key, "one", std::nullopt, 0);
  ASSERT_TRUE(first) << first.error().Text();
  auto read = store->Get(ctx_, key);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(first->LastIndex, (*read)->LastIndex);
  EXPECT_EQ(first->Value, "one");

  auto second = store->AtomicPutWithTTL(ctx_, key, "two", *first, 0);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_GT(second->LastIndex, first->LastIndex);

  // A conflict is final at once: no retries that cannot succeed.
  struct Case {
    const char* name;
    std::optional<KVPair> previous;
  };
  for (const auto& c : {Case{"create over an existing key", std::nullopt}, Case{"stale previous pair", *first}}) {
    retrier_->tries = 0;
    auto stale = store->AtomicPutWithTTL(ctx_, key, "three", c.previous, 0);
    ASSERT_FALSE(stale) << c.name;
    EXPECT_TRUE(core::Is(stale.error(), ErrKeyModified)) << c.name << ": " << stale.error().Text();
    EXPECT_EQ(stale.error().Text(), "unable to complete atomic operation, key modified");
    EXPECT_EQ(retrier_->tries, 1) << c.name;
  }
  auto now = store->Get(ctx_, key);
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->Value, "two");
}

TEST_F(StoreTest, AtomicPutWhoseReplyWasLostIsRecognisedAsDone) {
  for (int64_t ttl : {0, 30}) {
    for (bool withPrevious : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "ttl=" << ttl << " previous=" << withPrevious);
      std::atomic<int> lose{0};
      ClientConfig config;
      config.CallHook = [&](std::string_view method, const grpc::Status& st) {
        if (method == "Txn" && st.ok() && lose.fetch_sub(1) > 0)
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection reset after commit");
        return st;
      };
      auto store = NewStore(NewClient(config));
      auto key = fmt::format("{}/doc-{}-{}", ClusterName(), ttl, withPrevious);
      std::optional<KVPair> previous;
      if (withPrevious) {
        auto p = store->AtomicPutWithTTL(ctx_, key, "before", std::nullopt, 0);
        ASSERT_TRUE(p);
        previous = *p;
      }
      lose = 1;  // the next commit goes through, its reply does not
      retrier_->tries = 0;
      auto put = store->AtomicPutWithTTL(ctx_, key, "after", previous, ttl);
      ASSERT_TRUE(put) << put.error().Text();
      EXPECT_EQ(retrier_->tries, 2);
      auto read = store->Get(ctx_, key);
      ASSERT_TRUE(read && *read);
      EXPECT_EQ((*read)->Value, "after");
      EXPECT_EQ(put->LastIndex, (*read)->LastIndex);
    }
  }
}

TEST_F(StoreTest, AtomicPutAfterLostReplyStillSeesOtherWriters) {
  std::atomic<bool> lose{false};
  ClientConfig config;
  config.CallHook = [&](std::string_view method, const grpc::Status& st) {
    if (method == "Txn" && lose.exchange(false)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "lost");
    return st;
  };
  auto store = NewStore(NewClient(config));
  auto other = NewStore();
  auto key = ClusterName() + "/doc";
  auto base = store->AtomicPutWithTTL(ctx_, key, "base", std::nullopt, 0);
  ASSERT_TRUE(base);
  ASSERT_FALSE(other->Put(ctx_, key, "someone else"));
  lose = true;  // this try fails to commit (stale) and its reply is lost too
  auto put = store->AtomicPutWithTTL(ctx_, key, "mine", *base, 0);
  ASSERT_FALSE(put);
  EXPECT_TRUE(core::Is(put.error(), ErrKeyModified)) << put.error().Text();
}

TEST_F(StoreTest, CommitFailureIsWrappedAndRetried) {
  // A lost reply leaves the outcome unknown; a refusal of the server does not.
  struct Case {
    grpc::StatusCode code;
    std::string text;
    bool unknown;
  };
  std::vector<Case> cases = {
      {grpc::StatusCode::UNAVAILABLE, "failed to commit tx: outcome unknown: rpc error: code = Unavailable desc = member down",
       true},
      {grpc::StatusCode::INVALID_ARGUMENT, "failed to commit tx: rpc error: code = InvalidArgument desc = member down",
       false},
  };
  for (const auto& c : cases) {
    ClientConfig config;
    config.CallHook = [&](std::string_view method, const grpc::Status& st) {
      if (method == "Txn") return grpc::Status(c.code, "member down");
      return st;
    };
    auto store = NewStore(NewClient(config), core::Second, 3, core::Millisecond * 10);
    auto put = store->AtomicPutWithTTL(ctx_, ClusterName() + "/doc", "x", std::nullopt, 0);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Text(), c.text);
    EXPECT_EQ(core::Is(put.error(), ErrOutcomeUnknown), c.unknown) << c.text;
    EXPECT_EQ(retrier_->tries, 3) << c.text;
  }
}

// Polls until the key is gone; leases expire on the server's own schedule.
bool GoneWithin(EtcdV3Store& store, const std::string& key, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto kv = store.Get(core::Context::Background(), key);
    if (kv && !*kv) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(StoreTest, TTLWritesExpireAndZeroTTLWritesStay) {
  auto client = NewClient();
  auto store = NewStore(client);
  auto p = ClusterName() + "/";
  ASSERT_FALSE(store->PutWithTTL(ctx_, p + "ttl", "x", 1));
  auto cas = store->AtomicPutWithTTL(ctx_, p + "cas-ttl", "x", std::nullopt, 1);
  ASSERT_TRUE(cas);
  auto plain = store->AtomicPutWithTTL(ctx_, p + "cas-plain", "x", std::nullopt, 0);
  ASSERT_TRUE(plain);

  pb::RangeRequest req;
  req.set_key(p + "cas-plain");
  auto raw = client->Range(ctx_, req);
  ASSERT_TRUE(raw && raw->kvs_size() == 1);
  EXPECT_EQ(raw->kvs(0).lease(), 0);

  EXPECT_TRUE(GoneWithin(*store, p + "ttl", 5s));
  EXPECT_TRUE(GoneWithin(*store, p + "cas-ttl", 5s));
  auto kept = store->Get(ctx_, p + "cas-plain");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_value());
}

TEST_F(StoreTest, WatchNotifiesChangesOfTheExactKeyInOrder) {
  auto store = NewStore();
  auto key = ClusterName() + "/data/cluster";
  auto [wctx, stop] = core::WithCancel(ctx_);
  auto ch = store->Watch(wctx, key);
  // The watch is set up asynchronously: write until the first note arrives.
  std::optional<WatchResponse> first;
  for (int i = 0; i < 50 && !first; ++i) {
    ASSERT_FALSE(store->Put(ctx_, key, "v0"));
    auto [rctx, rcancel] = core::WithTimeout(ctx_, 100ms);
    auto r = ch.Recv(rctx);
    rcancel();
    if (r) first = *r;
  }
  ASSERT_TRUE(first);
  while (ch.TryRecv()) {
  }
  // Keys beneath the watched one do not wake it.
  ASSERT_FALSE(store->Put(ctx_, key + "/revisions/1", "r"));
  for (std::string v : {"v1", "v2", "v3"}) {
    ASSERT_FALSE(store->Put(ctx_, key, v));
    auto [rctx, rcancel] = core::WithTimeout(ctx_, 5s);
    auto note = ch.Recv(rctx);
    rcancel();
    ASSERT_TRUE(note) << v;
    EXPECT_FALSE(note->Cancelled);
    EXPECT_FALSE(note->Err);
    auto now = store->Get(ctx_, key);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((*now)->Value, v);
  }
  stop();
  auto [rctx, rcancel] = core::WithTimeout(ctx_, 5s);
  for (;;) {
    auto r = ch.Recv(rctx);
    if (!r) {
      EXPECT_TRUE(core::Is(r.error(), core::ErrChannelClosed)) << r.error().Text();
      break;
    }
  }
  rcancel();
}

TEST_F(StoreTest, UnreachableStoreFailsClearly) {
  // Nobody listens on this port.
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = ClusterName();
  info.StoreConnInfo.Endpoints = "http://127.0.0.1:1";
  info.StoreTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto store = NewStoreFromConnInfo(ctx_, info, nullptr);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Text(), "failed to create etcd client: endpoints http://127.0.0.1:1: context deadline exceeded");
  EXPECT_TRUE(core::Is(store.error(), core::ErrDeadlineExceeded));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(StoreTest, OperationsOnALostStoreAreRetriedThenFail) {
  auto own = testsupport::etcd::Server::Start(ctx_);
  ASSERT_TRUE(own) << own.error().Text();
  ClientConfig config;
  config.Endpoints = (*own)->Endpoints();
  auto store = NewStore(NewClient(config), core::Millisecond * 500, 3, core::Millisecond * 50);
  ASSERT_FALSE(store->Put(ctx_, "k", "v"));
  (*own)->Kill();
  retrier_->tries = 0;
  auto got = store->Get(ctx_, "k");
  ASSERT_FALSE(got);
  EXPECT_EQ(retrier_->tries, 3);
  EXPECT_NE(got.error().Text().find("Unavailable"), std::string::npos) << got.error().Text();

  // A cancelled caller ends the retrying with its own error.
  auto [cctx, cancel] = core::WithCancel(ctx_);
  cancel();
  auto cancelled = store->Get(cctx, "k");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(core::Is(cancelled.error(), core::ErrCanceled)) << cancelled.error().Text();
}

TEST(TLSMaterial, ReportsUnreadableMalformedAndEmptyFiles) {
  auto missing = LoadTLSMaterial("", "", "/nonexistent/ca.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/ca.pem: no such file or directory");

  // A CA file that holds no certificate trusts no server; it never falls
  // back to the system's roots.
  struct Case {
    std::string name, text;
  };
  std::vector<Case> cases = {
      {"private key block", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"no block at all", "not a certificate\n"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    char path[] = "/tmp/vvz-ca-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.text.data(), c.text.size()), static_cast<ssize_t>(c.text.size()));
    close(fd);
    auto got = LoadTLSMaterial("", "", path);
    unlink(path);
    EXPECT_FALSE(got) << c.name;
  }

  entities::store::ClusterStoreConnInfo info;
  info.StoreConnInfo.Endpoints = "https://127.0.0.1:1";
  info.StoreConnInfo.CAFile = "/nonexistent/ca.pem";
  auto store = NewStoreFromConnInfo(core::Context::Background(), info, nullptr);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Text(), "failed to create store tls config: open /nonexistent/ca.pem: no such file or directory");
}

}  // namespace
}  // namespace vvz::adapter::etcd::testing
