// The cluster-work frame against a real etcd, driven through its API with
// a small command tree whose paths sit on the frame's lists.

#include "cmd/cluster_work.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "cmd/command.h"
#include "internal/adapter/etcd/command_line.h"
#include "internal/flagutil/mask.h"
#include "internal/adapter/etcd/connect.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/etcd/server.h"

namespace vvz::cmd {
namespace {

// Fixture with one etcd server for the suite and a fresh command tree, store connection and set of
// counting follow-ups for each test. RunAs goes through ClusterWork, which opens its own
// connection, so store_ looks at the results from outside the frame.
class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::etcd::Server::Start(core::Context::Background());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // A cluster name of its own keeps each test's keys, lock and history apart on the shared
    // server; FollowUpsByList works on "fFollowUpsByList".
    cfg_.ClusterName = std::string("f") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    cfg_.StoreConnInfo.Endpoints = server_->EndpointList();
    cfg_.StoreTimeout = core::Second * 2;
    root_ = NewCommand("vivevezazo", "");
    auto nodes = NewCommand("nodes", "");
    root_->add_subcommand(nodes);
    // The three paths cover the follow-up cases: "nodes add" is on both lists, "nodes start" only
    // on the reset list and "nodes other" on neither. All three take the lock and are recorded.
    for (const char* name : {"add", "start", "other"}) {
      auto c = NewCommand(name, "");
      nodes->add_subcommand(c);
      commands_[name] = c.get();
    }
    auto adapter = adapter::etcd::NewStoreFromConnInfo(ctx_, cfg_, logger::silent::New());
    ASSERT_TRUE(adapter);
    store_ = *cluster::NewClusterStore(cfg_, logger::silent::New(), *adapter);
    dumps_ = resets_ = 0;
    // The hooks capture this fixture, which is why TearDown must unset them before it is
    // destroyed.
    SetSchemaDump([this](const core::Context&, const cluster::ClusterStorePtr&, logger::LoggerPtr) -> core::Error {
      ++dumps_;
      if (dumpThrows_) throw std::runtime_error("dump fault");
      if (dumpFailures_ > 0) {
        --dumpFailures_;
        return core::New("dump failed");
      }
      return {};
    });
    SetResetErrors([this](const core::Context&, const cluster::ClusterStorePtr&, logger::LoggerPtr) {
      ++resets_;
      return resetFails_ ? core::New("no daemon") : core::Error{};
    });
  }
  void TearDown() override {
    SetSchemaDump({});
    SetResetErrors({});
    store_->Close();
  }

  // Stores the command in the context by hand, since ClusterWork looks for it there. The name must
  // be one made in SetUp, because operator[] gives a null pointer for any other.
  core::Error RunAs(const char* name, WorkFunc work) {
    return ClusterWork(WithCommand(ctx_, commands_[name]), &cfg_, logger::silent::New(), work);
  }
  std::vector<cluster::CommandResult> History() {
    auto h = store_->GetCommandHistory(ctx_);
    return h ? h->first : std::vector<cluster::CommandResult>{};
  }

  // Static, because gtest makes a new fixture object for each test while the server has to outlive
  // them.
  static inline std::unique_ptr<testsupport::etcd::Server> server_;
  core::Context ctx_ = core::Context::Background();
  entities::store::ClusterStoreConnInfo cfg_;
  CommandPtr root_;
  std::map<std::string, Command*> commands_;
  cluster::ClusterStorePtr store_;
  int dumps_ = 0, resets_ = 0;
  bool dumpThrows_ = false;
  // Counts down with each failing call. The default is far above the three attempts of a run, so
  // the dump fails throughout unless a test lowers it.
  int dumpFailures_ = 1000;  // the dump's next attempts that fail
  bool resetFails_ = false;
};

const WorkFunc kOK = [](const core::Context&, const cluster::ClusterStorePtr&) { return core::Error{}; };

TEST_F(Frame, FollowUpsByList) {
  // On both lists: only the schema dump. A follow-up is tried three
  // times; failing each, it fails the command, which says that its work
  // was done, and the history keeps the work's success.
  EXPECT_EQ(RunAs("add", kOK).Text(), "nodes add succeeded, but dumping the korvane schema failed: dump failed");
  EXPECT_EQ(dumps_, 3);
  EXPECT_EQ(resets_, 0);
  EXPECT_EQ(History().back().Error, "");
  dumpFailures_ = 2;
  EXPECT_FALSE(RunAs("add", kOK)) << "the third attempt succeeded";
  // 3 from the first run, then two failures and a success.
  EXPECT_EQ(dumps_, 6);
  EXPECT_FALSE(RunAs("start", kOK));
  EXPECT_EQ(resets_, 1);
  resetFails_ = true;
  EXPECT_EQ(RunAs("start", kOK).Text(), "nodes start succeeded, but resetting the keepers' errors failed: no daemon");
  // 1 from the run before, then three failed attempts.
  EXPECT_EQ(resets_, 4);
  resetFails_ = false;
  EXPECT_FALSE(RunAs("other", kOK));
  // Still 6 dumps and 4 resets, as "nodes other" is on neither list.
  EXPECT_EQ(dumps_ + resets_, 10);
  // No follow-up after a failed work.
  EXPECT_EQ(RunAs("add", [](const core::Context&, const cluster::ClusterStorePtr&) { return core::New("x"); }).Text(),
            "x");
  EXPECT_EQ(dumps_, 6);
  // One entry for each of the six runs, whether the work, only its follow-up or nothing failed.
  EXPECT_EQ(History().size(), 6u);
}

TEST_F(Frame, FaultInTheFollowUpAfterSuccess) {
  dumpThrows_ = true;
  auto err = RunAs("add", kOK);
  // An exception leaves the retry loop at once, so the dump is not tried again.
  EXPECT_EQ(err.Text(), "panic=dump fault");
  auto h = History();
  ASSERT_EQ(h.size(), 2u);  // the work's success, then the fault
  EXPECT_EQ(h[0].Error, "");
  EXPECT_EQ(h[1].Error, "ERROR");
  // The lock was released: the next command gets it at once.
  auto lock = store_->GetStore()->TryMetaLock(ctx_);
  // TryMetaLock does not wait for a holder, so getting the lock here shows that the frame let go
  // of it.
  ASSERT_TRUE(lock) << lock.error().Text();
  (*lock)->Unlock(ctx_);
}

TEST_F(Frame, WorkRunsUnderTheLockAndSeesItsCommand) {
  // Starts false, so the test also fails if the work does not run.
  bool sawLock = false;
  EXPECT_FALSE(RunAs("other", [&](const core::Context& ctx, const cluster::ClusterStorePtr& s) {
    auto info = s->GetStore()->GetMetaLockInfo(ctx);
    sawLock = info.has_value() && info->Cluster == cfg_.ClusterName;
    auto c = CommandFromContext(ctx);
    EXPECT_TRUE(c && *c == commands_["other"]);
    return core::Error{};
  }));
  EXPECT_TRUE(sawLock);
  EXPECT_FALSE(store_->GetStore()->GetMetaLockInfo(ctx_).has_value());  // removed on unlock
}

TEST_F(Frame, CancelledWaitForTheLock) {
  // Holding the lock here makes the frame's first try fail, so it goes on to the blocking
  // MetaLock.
  auto held = store_->GetStore()->MetaLock(ctx_);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = core::WithCancel(ctx_);
  // Long enough for the frame to reach the lock even on a loaded machine.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cancel();
  });
  bool ran = false;
  auto err = ClusterWork(WithCommand(ctx, commands_["other"]), &cfg_, logger::silent::New(),
                         [&](const core::Context&, const cluster::ClusterStorePtr&) {
                           ran = true;
                           return core::Error{};
                         });
  // The lock is given back only after ClusterWork has returned, so the wait did not end by getting
  // it.
  canceller.join();
  (*held)->Unlock(ctx_);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(err.Text().starts_with("failed to get metadata lock: ")) << err.Text();
  // The cause must survive the wrapping, so that a caller can tell a cancellation from a store
  // failure.
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
  // The frame returns at the lock, before the part that records.
  EXPECT_TRUE(History().empty());
}

// Every form of secret a command line can carry (options, and SQL given to
// script or forall) stays out of what a run records: the metadata-lock
// record while the work runs and the history entry after it, as etcd
// holds their bytes.
TEST_F(Frame, SecretsStayOutOfTheRecordedCommandLine) {
  struct Form {
    std::string word, secret;
  } forms[] = {
      {"--password", ""},  // its value follows
      {"sec-opt-1", "sec-opt-1"},
      {"--s3-secret-key=sec-opt-2", "sec-opt-2"},
      {"ALTER ROLE a PASSWORD 'sec sql 3'", "sec sql 3"},
      {"ALTER ROLE a PASSWORD'sec-sql-4'", "sec-sql-4"},
      {"OPTIONS (user 'u', password \"sec sql 5\")", "sec sql 5"},
      {"ALTER ROLE a PASSWORD $$sec sql 6$$", "sec sql 6"},
      {"ALTER ROLE a PASSWORD $t$sec sql 7$t$", "sec sql 7"},
      {"SELECT dblink('host=h password=sec-conn-8')", "sec-conn-8"},
      {"host=h password = sec-conn-9 port=5", "sec-conn-9"},
      {"host=h password='top sec-conn-10'", "sec-conn-10"},
      {"SELECT dblink('host=h password=''sec conn 11''')", "sec conn 11"},
      {"SELECT dblink('host=h password=it''s-sec-12')", "s-sec-12"},
      {"postgresql://u:sec-url-13@h/db", "sec-url-13"},
  };
  std::vector<std::string> args = {"vivevezazo", "script"};
  for (const auto& f : forms) args.push_back(f.word);
  // The recorded line is set for the whole process and does not depend on the command being run,
  // so "nodes other" can carry the words of a script call.
  adapter::etcd::SetRecordedCommandLine(flagutil::MaskArguments(args, nullptr));

  // Listing by the cluster's prefix covers the lock record and the history alike, so one search
  // checks both.
  const std::string prefix = "korvane/" + cfg_.ClusterName + "/";
  auto dump = [&](const core::Context& ctx, const cluster::ClusterStorePtr& s) {
    std::string out;
    auto all = s->GetStore()->List(ctx, prefix, false);
    EXPECT_TRUE(all) << all.error().Text();
    if (all) {
      for (const auto& kv : *all) out += kv.Key + "=" + kv.Value + "\n";
    }
    return out;
  };
  std::string duringWork;
  EXPECT_FALSE(RunAs("other", [&](const core::Context& ctx, const cluster::ClusterStorePtr& s) {
    // Taken while the frame holds the lock, since the lock record is removed on unlock.
    duringWork = dump(ctx, s);
    return core::Error{};
  }));
  std::string afterWork = dump(ctx_, store_);
  // Puts back a line built from the process's own arguments for the tests that follow.
  adapter::etcd::SetRecordedCommandLine(adapter::etcd::MaskSecretArguments(adapter::etcd::ProcessArguments()));

  // These checks come first because a missing record would let the searches below pass without
  // proving anything.
  ASSERT_NE(duringWork.find("metalock_info"), std::string::npos) << duringWork;
  ASSERT_NE(duringWork.find("ALTER ROLE a PASSWORD"), std::string::npos) << "the statements are recorded\n"
                                                                         << duringWork;
  ASSERT_NE(afterWork.find("history"), std::string::npos) << afterWork;
  for (const auto& f : forms) {
    if (f.secret.empty()) continue;
    EXPECT_EQ(duringWork.find(f.secret), std::string::npos) << f.secret << " in the lock record:\n" << duringWork;
    EXPECT_EQ(afterWork.find(f.secret), std::string::npos) << f.secret << " in the history:\n" << afterWork;
  }
}

}  // namespace
}  // namespace vvz::cmd
