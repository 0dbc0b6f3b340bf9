// The syncpoint command against a real etcd and two PostgreSQL 15 groups
// with the sharding extension. The extension's syncpoint procedure is
// stood in for by one that answers what each case needs.

#include "internal/cases/syncpoint/syncpoint.h"

#include <gtest/gtest.h>

#include "internal/adapter/etcd/connect.h"
#include "internal/cases/syncpoint/cluster_store.h"
#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz::cases::syncpoint {
namespace {

core::Context Ctx() { return core::Context::Background(); }

// Covers one pair, several pairs, a repeated group id where the later LSN wins, an id that is no
// number, and a pair without an LSN.
TEST(ParseSyncPointLSNs, TheServersArrayTextOfPairs) {
  struct Case {
    const char* text;
    std::map<int, std::string> want;
    const char* error;  // part of the error, or nullptr
  };
  // The raw strings need the x delimiter because the text itself holds a parenthesis followed by a
  // quote, which would end a plain raw string.
  const std::vector<Case> cases = {
      {R"x({"(1,0/3000060)"})x", {{1, "0/3000060"}}, nullptr},
      {R"x({"(1,0/3000060)","(2,1/A0)","(12,0/0)"})x", {{1, "0/3000060"}, {2, "1/A0"}, {12, "0/0"}}, nullptr},
      {R"x({"(1,0/1)","(1,0/2)"})x", {{1, "0/2"}}, nullptr},
      {R"x({"(x,0/1)"})x", {}, "failed to convert LSN string to int"},
      {R"x({"(1,0/1)","(2)"})x", {}, "no LSN for replication group 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseSyncPointLSNs(Ctx(), c.text, logger::silent::New());
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Runs the command against a cluster and a store shared by the whole suite. Answer sets what the
// procedure returns, Limit sets the list's limit, Run executes the command and Stored reads the
// result. Procedure, limit and list all outlive a single test, so each test sets what it depends
// on.
class SyncpointCommand : public ::testing::Test {
 protected:
  // Keeps the first failure in error_ and stops there; SetUp then fails each test with that text
  // instead of letting it use a null store_.
  static void SetUpTestSuite() {
    auto started = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(2).WithName("syncp"));
    if (!started) {
      error_ = started.error().Text();
      return;
    }
    cluster_ = std::move(*started);
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    // Joins the endpoints with commas, with none before the first.
    for (const auto& e : cluster_->StoreEndpoints())
      info.StoreConnInfo.Endpoints += (info.StoreConnInfo.Endpoints.empty() ? "" : ",") + e;
    auto log = logger::silent::New();
    auto raw = adapter::etcd::NewStoreFromConnInfo(Ctx(), info, log);
    if (!raw) {
      error_ = "store: " + raw.error().Text();
      return;
    }
    auto cs = cluster::NewClusterStore(info, log, *raw);
    if (!cs) {
      error_ = "cluster store: " + cs.error().Text();
      return;
    }
    store_ = *cs;
  }
  static void TearDownTestSuite() {
    // The store is closed while the cluster that serves it still runs.
    if (store_) (void)store_->Close();
    store_.reset();
    cluster_.reset();
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  // What group 1's procedure answers.
  static void Answer(int64_t csn, const std::string& lsns) {
    // Both values are pasted into the procedure's body as literals, so lsns must not hold a single
    // quote. An ASSERT in a helper only leaves the helper, which is why callers wrap Answer and
    // Limit in ASSERT_NO_FATAL_FAILURE.
    auto out = cluster_->GroupByID(1).server->Psql(fmt::format(
        "CREATE OR REPLACE PROCEDURE korvane.create_syncpoint(INOUT csn bigint, INOUT lsns text) "
        "LANGUAGE plpgsql AS $$BEGIN csn := {}; lsns := {}; END$$",
        csn, lsns.empty() ? "''" : "'" + lsns + "'"));
    ASSERT_TRUE(out) << out.error().Text();
  }
  // Reads the cluster data, changes one field and writes it back, so the rest of the spec stays;
  // nullopt brings back kDefaultLimit.
  static void Limit(std::optional<int> limit) {
    auto cd = store_->GetClusterData(Ctx());
    ASSERT_TRUE(cd) << cd.error().Text();
    cd->Spec.MarloSpec.SyncpointMonitorLimit = limit;
    ASSERT_FALSE(store_->PutClusterData(Ctx(), *cd));
  }
  static std::vector<entities::cluster::Syncpoint> Stored() {
    auto s = store_->GetSyncpoints(Ctx());
    // A read error also gives an empty list, so a caller that must tell "no list" from "empty
    // list" has to ask store_ itself.
    if (!s) return {};
    return *s;
  }
  static core::Error Run() { return Command{FromClusterStore(store_), logger::silent::New()}.Exec(Ctx()); }

  static inline std::string error_;
  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline cluster::ClusterStorePtr store_;
};

// The steps build on each other: the first needs a store without a list, and the later ones start
// from what the step before them stored.
TEST_F(SyncpointCommand, TheNewSyncpointGoesFirstAndTheListKeepsItsLimit) {
  const std::string lsns = R"x({"(1,0/3000060)","(2,0/3000110)"})x";
  ASSERT_NO_FATAL_FAILURE(Answer(41, lsns));
  ASSERT_NO_FATAL_FAILURE(Limit(std::nullopt));

  // No list yet: the new one alone.
  const core::Time before = core::Time::Now();
  auto err = Run();
  ASSERT_FALSE(err) << err.Text();
  auto list = Stored();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].CSN, 41);
  EXPECT_EQ(list[0].LSNs, (std::map<int, std::string>{{1, "0/3000060"}, {2, "0/3000110"}}));
  // The recorded time may lie up to one second before the time taken ahead of the run.
  EXPECT_FALSE(list[0].Time.Before(before.Add(-core::Second)));

  // Sixty stored and no limit set: sixty again, the oldest gone.
  std::vector<entities::cluster::Syncpoint> sixty;
  // CSNs 100 to 159, with index 0 as the newest. After the run 42 is at index 0 and 100 at index
  // 1, so index 59 holds 158 and 159 has been cut.
  for (int i = 0; i < 60; ++i) sixty.push_back({before, 100 + i, {{1, "0/1"}}});
  ASSERT_FALSE(store_->PutSyncpoints(Ctx(), sixty));
  ASSERT_NO_FATAL_FAILURE(Answer(42, lsns));
  ASSERT_FALSE(Run());
  list = Stored();
  ASSERT_EQ(list.size(), 60u);
  EXPECT_EQ(list[0].CSN, 42);
  EXPECT_EQ(list[1].CSN, 100);
  EXPECT_EQ(list[59].CSN, 158);

  // A limit of one keeps the newest only; zero stores an empty list.
  ASSERT_NO_FATAL_FAILURE(Limit(1));
  ASSERT_NO_FATAL_FAILURE(Answer(43, lsns));
  ASSERT_FALSE(Run());
  list = Stored();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].CSN, 43);
  ASSERT_NO_FATAL_FAILURE(Limit(0));
  ASSERT_FALSE(Run());
  // Read directly, because Stored would also return an empty list if the read failed; the run must
  // have written a real, empty list.
  auto empty = store_->GetSyncpoints(Ctx());
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
}

TEST_F(SyncpointCommand, FailuresLeaveTheListAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Limit(std::nullopt));
  // CSN 7 is answered by none of the cases, so a list equal to kept shows that nothing was
  // written.
  const std::vector<entities::cluster::Syncpoint> kept = {{core::Time::Now(), 7, {{1, "0/7"}}}};
  ASSERT_FALSE(store_->PutSyncpoints(Ctx(), kept));
  struct Case {
    int64_t csn;
    std::string lsns;
    const char* error;
  };
  // The first two cases stop at Exec's check for a zero CSN or empty LSN text. The third passes it
  // and fails in the parser, so its error carries the step name in front.
  const std::vector<Case> cases = {
      {0, R"x({"(1,0/1)"})x", "got null syncpoint lsn or csn"},
      {9, "", "got null syncpoint lsn or csn"},
      {9, R"x({"(one,0/1)"})x", "parse syncpoints: failed to convert LSN string to int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_NO_FATAL_FAILURE(Answer(c.csn, c.lsns));
    auto err = Run();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    EXPECT_EQ(Stored(), kept);
  }
  // A procedure that fails fails the call itself.
  auto out = cluster_->GroupByID(1).server->Psql(
      "CREATE OR REPLACE PROCEDURE korvane.create_syncpoint(INOUT csn bigint, INOUT lsns text) "
      "LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'no syncpoint today'; END$$");
  ASSERT_TRUE(out) << out.error().Text();
  auto err = Run();
  ASSERT_TRUE(err);
  // Only the step name is checked, not the server's own message.
  EXPECT_NE(err.Text().find("call create_syncpoint"), std::string::npos) << err.Text();
  EXPECT_EQ(Stored(), kept);
}

}  // namespace
}  // namespace vvz::cases::syncpoint
