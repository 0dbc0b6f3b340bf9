// A follower or referee whose group's leader no longer counts it (its group
// was restored between two of its steps) starts over as after a restore it
// saw; in every other case nothing changes. Against a real etcd; the
// leader's answers come from a recording velha view.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "internal/cluster/errors.h"
#include "internal/cluster/test_fixture.h"
#include "internal/keeper/keeper.h"
#include "internal/keeper/test_config.h"

namespace vvz::keeper {
namespace {

namespace fs = std::filesystem;
using entities::cluster::User;
using entities::cluster::UserGroup;
using entities::keeper::KeeperState;

// Answers the membership question as told, and records who was asked.
class AskedVelha final : public VelhaGroup {
 public:
  // Only the membership question has a real answer in this fake. The other calls fail, so a check
  // that came to depend on one of them would get an error instead of a plausible value.
  core::Result<InstantStatus> GetVelhaStatus(const core::Context&, int64_t) override {
    return core::Fail(core::New("not asked here"));
  }
  core::Result<StatusConfig> GetVelhaStatusConfig(const core::Context&, const std::string&,
                                                  const std::string&) override {
    return core::Fail(core::New("not asked here"));
  }
  core::Result<Membership> GetVelhaMembership(const core::Context& ctx, const std::string& host,
                                              const std::string& port, int64_t id) override {
    // Recorded before any answer is chosen, so a question that hangs or is refused shows up in the
    // list too.
    asked.push_back(fmt::format("{}:{} about {}", host, port, id));
    // A host cut off: no answer until the caller gives up.
    if (hang) return core::Fail(ctx.Sleep(core::Second * 120));
    if (!answer) return core::Fail(core::New("connection refused"));
    return *answer;
  }
  core::Result<std::vector<InstantStatus>> GetVelhaFollowersStatuses(const core::Context&) override {
    return core::Fail(core::New("not asked here"));
  }
  core::Error SetNQuorumAndMinNodes(const core::Context&, int64_t, int64_t) override { return core::New("no"); }
  core::Error SetVelhaSyncStandbysMin(const core::Context&, int64_t) override { return core::New("no"); }
  core::Result<ParameterMap> CurrentVelhaConfig(const core::Context&) override {
    return core::Fail(core::New("not asked here"));
  }

  // Left empty, the question fails as a refused connection does, which the check has to treat as
  // no decision.
  std::optional<Membership> answer;
  // Takes precedence over answer. The fake then sleeps for up to 120 s on the context it was
  // given, so the five-second limit that the check puts on its question is what ends the wait.
  bool hang = false;
  std::vector<std::string> asked;
};

// Sets up keeper 2 of shard-1 on the store fixture, with a scratch directory for the local state.
// The base SetUp has to run first, because the store prefix is built from its cluster name.
class NotAMember : public cluster::testing::ClusterStoreTest {
 protected:
  void SetUp() override {
    ClusterStoreTest::SetUp();
    // mkdtemp writes the chosen name into its argument, so this has to be a modifiable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/keeper-rejoin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    rg_.MarloName = "shard-1";
    rg_.StorePrefix = "korvane/" + ClusterName() + "/velha/cluster";
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, so the base TearDown
    // below still runs.
    std::error_code ec;
    fs::remove_all(root_, ec);
    ClusterStoreTest::TearDown();
  }

  // Gives null after a failed expectation when the keeper cannot be built, so a caller must assert
  // on the result before using it.
  std::shared_ptr<Keeper> NewKeeper(const std::string& role, const std::string& dir) {
    Config c = TestConfig(ClusterName(), rg_, 2, root_ + "/" + dir, role);
    c.NQuorum = 1;
    c.PgPort = "6432";
    c.VelhaPort = "26432";
    c.Address = "127.0.0.2";
    auto k = Keeper::NewKeeper(c, std::make_shared<ClusterStoreView>(cs_), exec::NewFactory(), log_,
                               adapter::os::NewManager());
    EXPECT_TRUE(k) << k.error().Text();
    return k ? *k : nullptr;
  }
  // A status document of keeper_N: a fresh leader or a follower.
  KeeperInfo PutDoc(int n, const char* instance_state, KeeperState state = entities::keeper::KeeperStateNormal) {
    KeeperInfo info;
    info.ID = n;
    info.UID = fmt::format("keeper_{}", n);
    info.State = state;
    entities::keeper::PostgresState ps;
    ps.ListenAddress = fmt::format("127.0.0.{}", n);
    ps.Port = std::to_string(6430 + n);
    ps.Healthy = true;
    ps.State = entities::keeper::InstantState(instance_state);
    info.PostgresState = ps;
    EXPECT_FALSE(cs_->PutKeeperInfo(ctx_, rg_, info.UID, info));
    return info;
  }
  bool HasDoc(const std::string& uid) {
    auto got = cs_->GetKeeperInfo(ctx_, rg_, uid);
    // A missing document is a plain false. Any other read error fails the test, so that trouble
    // with the store cannot pass for a deleted document.
    EXPECT_TRUE(got || core::Is(got.error(), cluster::ErrNoData));
    return static_cast<bool>(got);
  }

  std::string root_;
  RepGroup rg_;
};

TEST_F(NotAMember, OnlyAFollowerOrRefereeTheLeaderDoesNotCountStartsOver) {
  // Whose status document shows a leader: nobody's, keeper_1's, or that of keeper_2, the keeper
  // under test.
  enum class Master { None, Other, Self };
  struct Case {
    const char* name;
    const char* role;
    KeeperState state;
    Master master;
    std::optional<Membership> answer;  // none: the leader cannot be asked
    bool starts_over;
    bool asked;
    bool hang = false;
  };
  // Of the four combinations of the two fields, this is the only one that makes a keeper start
  // over: the node asked leads and does not count the instance.
  const Membership restored{.Leads = true, .Member = false};
  const std::vector<Case> cases = {
      {"a follower the restored leader does not count", "follower", entities::keeper::KeeperStateNormal,
       Master::Other, restored, true, true},
      {"a referee the restored leader does not count", "referee", entities::keeper::KeeperStateNormal,
       Master::Other, restored, true, true},
      {"a counted follower", "follower", entities::keeper::KeeperStateNormal, Master::Other,
       Membership{.Leads = true, .Member = true}, false, true},
      {"the node asked does not lead", "follower", entities::keeper::KeeperStateNormal, Master::Other,
       Membership{.Leads = false, .Member = false}, false, true},
      {"the leader cannot be asked", "follower", entities::keeper::KeeperStateNormal, Master::Other, std::nullopt,
       false, true},
      {"no leader in the store", "follower", entities::keeper::KeeperStateNormal, Master::None, restored, false,
       false},
      {"this keeper's instance is the leader", "follower", entities::keeper::KeeperStateNormal, Master::Self,
       restored, false, false},
      {"the keeper that restores", "leader", entities::keeper::KeeperStateNormal, Master::Other, restored, false,
       false},
      {"a follower still initialising", "follower", entities::keeper::KeeperStateInitFollower, Master::Other,
       restored, false, false},
      {"the leader does not answer", "follower", entities::keeper::KeeperStateNormal, Master::Other, std::nullopt,
       false, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the documents of the case before. A leader left over from it would otherwise be
    // found in the case that wants no leader in the store.
    ASSERT_FALSE(raw_->Delete(ctx_, rg_.StorePrefix, true));
    // A directory of its own (k1, k2 and so on) keeps the initialising mark saved by a case that
    // starts over out of the cases after it.
    auto k = NewKeeper(c.role, fmt::format("k{}", ++n));
    ASSERT_TRUE(k);
    if (c.master == Master::Other) PutDoc(1, "LEADER_RW");
    // Serves twice: it is the document in the store that may get deleted, and the info argument
    // whose State the check looks at.
    auto own = PutDoc(2, c.master == Master::Self ? "LEADER_RW" : "FOLLOWER", c.state);
    AskedVelha velha;
    velha.answer = c.answer;
    velha.hang = c.hang;
    const auto began = std::chrono::steady_clock::now();
    auto [stop, err] = k->joinAnewWhenNotAMember(ctx_, own, velha);
    // The bound lies between the five seconds allowed for the question and the fake's 120 s sleep,
    // so the hanging case passes only if the check gives up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << "the step waited for the leader";
    // Holds for the refused and the hanging leader as well: being unable to ask is no error, the
    // step simply goes on.
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(stop, c.starts_over);
    // The question must go to the leader's address and name this keeper's id, 2. Where nothing
    // should be asked the list must be empty, as role, state and a missing or own leader are
    // settled before the question.
    EXPECT_EQ(velha.asked, c.asked ? std::vector<std::string>{"127.0.0.1:6431 about 2"} : std::vector<std::string>{});
    // Starting over: the local state says initialising and the status
    // document is gone, so the next step wipes the directory and joins
    // anew; otherwise both stay as they were.
    EXPECT_EQ(k->dbLocalStateCopy().Initializing, c.starts_over);
    EXPECT_EQ(HasDoc("keeper_2"), !c.starts_over);
    // Starting over may delete only the keeper's own document; the leader's has to survive in the
    // cases that put one.
    EXPECT_TRUE(HasDoc("keeper_1") || c.master != Master::Other);
  }
}

}  // namespace
}  // namespace vvz::keeper
