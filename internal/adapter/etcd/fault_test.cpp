// The store client on a three-member etcd whose members fail the way hosts
// do: frozen (SIGSTOP), killed while a watch waits, compacted meanwhile.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "internal/adapter/etcd/test_fixture.h"
#include "internal/adapter/etcd/watch.h"
#include "internal/core/task_group.h"

namespace vvz::adapter::etcd::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Polls cond every 20 ms until it holds or the limit passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit) {
  auto until = clock::now() + limit;
  while (clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class ThreeMemberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::etcd::Server::Start(ctx_, {.members = 3});
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    ASSERT_TRUE(FindRoles());
  }

  // Which member leads and which follow, as every member reports it. One
  // probe client for the whole test: a client per look would start gRPC's
  // threads anew every few milliseconds. What was missing is kept in
  // roles_missing_.
  bool FindRoles() {
    if (!probe_) {
      ClientConfig config;
      config.Endpoints = server_->Endpoints();
      auto probe = Client::New(ctx_, config);
      if (!probe) {
        roles_missing_ = "probe client: " + probe.error().Text();
        return false;
      }
      probe_ = std::move(*probe);
    }
    std::optional<size_t> leader;
    std::vector<size_t> followers;
    for (size_t i = 0; i < server_->Members(); ++i) {
      auto st = probe_->Status(ctx_, server_->Endpoints()[i]);
      if (!st) {
        roles_missing_ = fmt::format("member {}: {}", i, st.error().Text());
        return false;
      }
      if (st->leader() == 0) {
        roles_missing_ = fmt::format("member {} knows no leader", i);
        return false;
      }
      if (st->leader() == st->header().member_id()) leader = i;
      else followers.push_back(i);
    }
    if (!leader || followers.size() != 2) {
      roles_missing_ = "the members do not name one leader of them all";
      return false;
    }
    leader_ = *leader;
    followers_ = followers;
    return true;
  }

  // A client whose calls start at the given member, failing over to the rest.
  ClientPtr ClientStartingAt(size_t first, std::vector<size_t> others, core::Duration tryTimeout = core::Second) {
    ClientConfig config;
    config.Endpoints.push_back(server_->Endpoints()[first]);
    for (size_t i : others) config.Endpoints.push_back(server_->Endpoints()[i]);
    config.TryTimeout = tryTimeout;
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto c = Client::New(ctx_, config);
      EXPECT_TRUE(c) << c.error().Text();
      if (!c) return nullptr;
      // The dial settles on the first member that is ready; a call that
      // answers moves the client there for good.
      if ((*c)->CurrentEndpoint() == config.Endpoints[0]) return *c;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the client never started at " << config.Endpoints[0];
    return nullptr;
  }

  std::shared_ptr<EtcdV3Store> StoreOn(ClientPtr client, const std::string& name) {
    return NewEtcdV3Store(std::move(client), name, NewStoreRetrier(core::Second * 5, core::Millisecond * 200, 5),
                          nullptr);
  }

  // The watches a member serves, from its metrics.
  int Watchers(size_t i) {
    static const std::regex line(R"(\netcd_debugging_mvcc_watcher_total (\d+))");
    std::smatch m;
    std::string text = "\n" + server_->Metrics(i);
    return std::regex_search(text, m, line) ? std::stoi(m[1]) : -1;
  }

  // The follower that serves the one watch of the test, once it does.
  std::optional<size_t> ServingFollower() {
    std::optional<size_t> serving;
    Eventually(
        [&] {
          for (size_t f : followers_)
            if (Watchers(f) > 0) serving = f;
          return serving.has_value();
        },
        5s);
    return serving;
  }

  core::Context ctx_ = core::Context::Background();
  std::unique_ptr<testsupport::etcd::Server> server_;
  ClientPtr probe_;
  std::string roles_missing_;
  size_t leader_ = 0;
  std::vector<size_t> followers_;
};

TEST_F(ThreeMemberTest, AFrozenMemberIsFailedOverLikeADownOne) {
  const core::Duration tryTimeout = core::Second;
  size_t frozen = followers_[0];
  std::vector<size_t> rest = {leader_, followers_[1]};
  auto writer = StoreOn(ClientStartingAt(leader_, {}), "frozen");

  // Every operation on its own client whose calls start at the member that
  // is about to freeze; and a lock holder whose session keeps alive there.
  struct Case {
    std::string name;
    std::function<core::Error(EtcdV3Store&)> op;
  };
  std::vector<Case> cases = {
      {"put", [&](EtcdV3Store& s) { return s.Put(ctx_, "frozen/put", "v"); }},
      {"get",
       [&](EtcdV3Store& s) {
         auto r = s.Get(ctx_, "frozen/base");
         return r ? core::Error() : r.error();
       }},
      {"list",
       [&](EtcdV3Store& s) {
         auto r = s.List(ctx_, "frozen/", false);
         return r ? core::Error() : r.error();
       }},
      {"atomic put",
       [&](EtcdV3Store& s) {
         auto r = s.AtomicPutWithTTL(ctx_, "frozen/atomic", "v", std::nullopt, 0);
         return r ? core::Error() : r.error();
       }},
      {"delete", [&](EtcdV3Store& s) { return s.Delete(ctx_, "frozen/base", false); }},
      {"lock",
       [&](EtcdV3Store& s) {
         auto l = s.Lock(ctx_, "frozen/lock");
         if (!l) return l.error();
         (*l)->Unlock(ctx_);
         return core::Error();
       }},
      {"watch",
       [&](EtcdV3Store& s) {
         auto [wctx, stop] = core::WithCancel(ctx_);
         auto ch = s.Watch(wctx, "frozen/watched");
         // Writes until the watch, wherever it went, reports one.
         core::Error err = core::New("no note from the watch");
         for (int i = 0; i < 40; ++i) {
           if (auto werr = writer->Put(ctx_, "frozen/watched", std::to_string(i))) return werr;
           auto [rctx, rcancel] = core::WithTimeout(ctx_, core::Millisecond * 100);
           auto note = ch.Recv(rctx);
           rcancel();
           if (note) {
             err = note->Err;
             break;
           }
         }
         stop();
         return err;
       }},
  };
  ASSERT_FALSE(writer->Put(ctx_, "frozen/base", "v"));
  std::vector<std::shared_ptr<EtcdV3Store>> stores;
  for (size_t i = 0; i < cases.size(); ++i) stores.push_back(StoreOn(ClientStartingAt(frozen, rest), "frozen"));
  std::atomic<bool> lost{false};
  auto holder_store = StoreOn(ClientStartingAt(frozen, rest), "frozen")->WithSessionTimeout(3)->WithSessionLostHandler(
      [&] { lost = true; });
  auto held = holder_store->MetaLock(ctx_);
  ASSERT_TRUE(held) << held.error().Text();

  server_->FreezeMember(frozen);
  auto frozen_at = clock::now();
  std::vector<clock::duration> took(cases.size());
  std::vector<core::Error> errs(cases.size());
  {
    core::TaskGroup group(ctx_);
    for (size_t i = 0; i < cases.size(); ++i) {
      group.Go([&, i](const core::Context&) {
        auto start = clock::now();
        errs[i] = cases[i].op(*stores[i]);
        took[i] = clock::now() - start;
        return core::Error();
      });
    }
    group.Wait();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(errs[i]) << cases[i].name << ": " << errs[i].Text();
    EXPECT_LT(took[i], 2 * tryTimeout.chrono() + 1s) << cases[i].name;
  }
  // The lock holder's session (3 s) outlives twice its length of freeze.
  std::this_thread::sleep_until(frozen_at + 6s);
  EXPECT_FALSE(lost) << "the lock holder's session was lost";
  auto info = writer->GetMetaLockInfo(ctx_);
  EXPECT_TRUE(info) << info.error().Text();
  (*held)->Unlock(ctx_);
  server_->ThawMember(frozen);
}

// A frozen member, the leader or a follower, at the head of a store
// client's endpoints, with the store's usual time limits (a try of 2 s,
// five of them): the one operation that meets it leaves it after one try's
// time-out and succeeds on another member; the operations after it go
// there at once and keep succeeding while the member stays frozen.
TEST_F(ThreeMemberTest, AFrozenLeaderOrFollowerCostsOneTry) {
  for (const char* role : {"leader", "follower"}) {
    SCOPED_TRACE(role);
    // The roles as they are now (the leader may have changed).
    // A member thawed a moment ago catches up by itself: the wait is long
    // for a loaded machine, and ends as soon as every member agrees.
    ASSERT_TRUE(Eventually([&] { return FindRoles(); }, 60s)) << "no leader: " << roles_missing_;
    const size_t frozen = std::string(role) == "leader" ? leader_ : followers_[0];
    std::vector<size_t> rest;
    for (size_t i = 0; i < server_->Members(); ++i)
      if (i != frozen) rest.push_back(i);
    auto store = NewEtcdV3Store(ClientStartingAt(frozen, rest, core::Second * 2), "frozen2",
                                NewStoreRetrier(core::Second * 2, core::Second, 5), nullptr);

    struct Op {
      clock::time_point start, end;
      core::Error err;
    };
    std::vector<Op> ops;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; !stop; ++i) {
        Op op{clock::now(), {}, {}};
        if (i % 2 == 0) {
          op.err = store->Put(ctx_, "frozen2/key", std::to_string(i));
        } else if (auto got = store->Get(ctx_, "frozen2/key"); !got) {
          op.err = got.error();
        }
        op.end = clock::now();
        ops.push_back(op);
        std::this_thread::sleep_for(50ms);
      }
    });
    std::this_thread::sleep_for(1s);
    server_->FreezeMember(frozen);
    const auto frozen_at = clock::now();
    std::this_thread::sleep_for(8s);
    const auto thawed_at = clock::now();
    server_->ThawMember(frozen);
    std::this_thread::sleep_for(1s);
    stop = true;
    writer.join();

    size_t failed = 0, done_while_frozen = 0;
    for (const auto& op : ops) {
      if (op.err) {
        ++failed;
        ADD_FAILURE() << "an operation failed: " << op.err.Text();
      } else if (op.end > frozen_at && op.end < thawed_at) {
        ++done_while_frozen;
      }
    }
    EXPECT_EQ(failed, 0u);
    EXPECT_GE(done_while_frozen, 10u) << "the operations did not leave the frozen member";
  }
}

TEST_F(ThreeMemberTest, AWatchWithoutEventsMissesNothingWrittenDuringItsFailOver) {
  auto client = ClientStartingAt(followers_[0], {followers_[1]});
  auto writer = StoreOn(ClientStartingAt(leader_, {}), "gap");
  pb::WatchCreateRequest req;
  req.set_key("gap/key");
  std::mutex mu;
  std::vector<std::string> seen;
  auto [wctx, stop] = core::WithCancel(ctx_);
  std::thread watcher([&, wctx = wctx] {
    WatchLoop(wctx, *client, req, false, [&](const pb::WatchResponse& resp) {
      std::lock_guard lock(mu);
      for (const auto& ev : resp.events()) seen.push_back(ev.kv().value());
      return true;
    });
  });
  // The member that serves the watch goes away; the write lands before
  // the watch is set up again on the other one.
  auto serving = ServingFollower();
  ASSERT_TRUE(serving) << "no member reports the watch";
  server_->KillMember(*serving);
  ASSERT_FALSE(writer->Put(ctx_, "gap/key", "written during the fail-over"));
  bool delivered = Eventually(
      [&] {
        std::lock_guard lock(mu);
        return !seen.empty();
      },
      10s);
  stop();
  watcher.join();
  ASSERT_TRUE(delivered) << "the write made while the watch resumed never arrived";
  EXPECT_EQ(seen, std::vector<std::string>{"written during the fail-over"});
}

TEST_F(ThreeMemberTest, ALockWaiterRechecksAfterACompactionOutranItsWatch) {
  auto holder = StoreOn(ClientStartingAt(leader_, {}), "compact")->WithSessionTimeout(10);
  auto waiter = StoreOn(ClientStartingAt(followers_[0], {followers_[1]}), "compact")->WithSessionTimeout(10);
  auto held = holder->Lock(ctx_, "compact/lock");
  ASSERT_TRUE(held) << held.error().Text();
  std::atomic<bool> done{false};
  core::Result<LockPtr> got = core::Fail(core::New("not yet"));
  std::thread waiting([&] {
    auto [lctx, cancel] = core::WithTimeout(ctx_, core::Second * 30);
    got = waiter->Lock(lctx, "compact/lock");
    done = true;
  });
  // Once the waiter watches the holder's key, its member goes away and the
  // store is compacted past the revision the watch would resume from.
  auto serving = ServingFollower();
  ASSERT_TRUE(serving) << "no member reports the watch";
  server_->KillMember(*serving);
  auto kv = ClientStartingAt(leader_, {});
  pb::PutRequest put;
  put.set_key("compact/other");
  put.set_value("x");
  auto written = kv->Put(ctx_, put);
  ASSERT_TRUE(written) << written.error().Text();
  {
    std::string target = server_->Endpoints()[leader_].substr(std::string("http://").size());
    auto stub = pb::KV::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 5s);
    pb::CompactionRequest req;
    req.set_revision(written->header().revision());
    req.set_physical(true);
    pb::CompactionResponse resp;
    auto status = stub->Compact(&cc, req, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  // The waiter watches again on the other member (or gave up), still waits,
  // and gets the lock when the holder lets go.
  size_t other = *serving == followers_[0] ? followers_[1] : followers_[0];
  Eventually([&] { return done || Watchers(other) > 0; }, 5s);
  EXPECT_FALSE(done) << (got ? "locked" : got.error().Text());
  (*held)->Unlock(ctx_);
  waiting.join();
  ASSERT_TRUE(got) << got.error().Text();
  (*got)->Unlock(ctx_);
}

}  // namespace
}  // namespace vvz::adapter::etcd::testing
