/*
 * Tests the revisions case against the fixture's cluster store, reached through ViewOf. The
 * fixture seeds a history with matching documents, runs the case with a fake clock and fixed host,
 * user and command, then reads both the list and the documents back. Checking both matters,
 * because the case stores them separately and has to keep them in step.
 */
#include "internal/cases/config/revisions/case.h"

#include <gtest/gtest.h>

#include "internal/cases/config/revisions/store_view.h"
#include "internal/cluster/test_fixture.h"
#include "internal/core/clock.h"

namespace vvz::cases::config::revisions {
namespace {

using entities::cluster::ConfigRevision;

class RevisionsTest : public cluster::testing::ClusterStoreTest {
 protected:
  // The case holds a pointer to the fixture's clock, so the expected id of a new revision can be
  // computed from clock_.Now() in the test.
  std::shared_ptr<Case> NewTestCase() {
    auto c = NewCase(ViewOf(cs_));
    EXPECT_TRUE(c);
    (*c)->WithHostname("h").WithUser("u").WithCommand("vivevezazo config update").WithClock(&clock_);
    return *c;
  }
  // The directory is the only thing that differs between specifications, which is enough to tell
  // whose document was read.
  FullSpec Spec(const std::string& dir) {
    FullSpec s;
    s.TureenSpec.emplace();
    s.TureenSpec->DataDir = dir;
    return s;
  }
  ConfigHistory History() {
    auto h = cs_->GetConfigHistory(ctx_);
    EXPECT_TRUE(h) << h.error().Text();
    // A failed read is reported by the EXPECT above; the empty history lets the helper return a
    // value all the same.
    return h ? *h : ConfigHistory{};
  }
  std::vector<std::string> IDs() {
    std::vector<std::string> out;
    for (const auto& r : History().Revisions) out.push_back(r.ID);
    return out;
  }
  bool HasDocument(const std::string& id) { return bool(cs_->GetSpecRevision(ctx_, id)); }
  // A stored history of n revisions one minute apart, each with its document.
  void Seed(int limit, int n) {
    ConfigHistory h{.Limit = limit, .Revisions = {}};
    for (int i = 0; i < n; ++i) {
      // The minute is the index, so revision 3 is "2020-01-01T00:03:00" and the list runs from
      // oldest to newest. Two digits suffice for up to 60 revisions.
      auto id = fmt::format("2020-01-01T00:{:02}:00", i);
      h.Revisions.push_back(ConfigRevision{.ID = id, .Operation = "update", .Command = {}, .Host = {}, .User = {}});
      ASSERT_FALSE(cs_->PutSpecRevision(ctx_, id, Spec(id)));
    }
    ASSERT_FALSE(cs_->PutConfigHistory(ctx_, h));
  }
  core::FakeClock clock_{core::Time::Now()};
};

TEST(RevisionsCase, Construction) {
  auto none = NewCase(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no cluster store provided");
  EXPECT_EQ(RevisionID(core::Time::Unix(0).In(0)).size(), 19u);
}

TEST_F(RevisionsTest, InitStartsAfresh) {
  // The case keeps the default limit of 20, so the stored 8 is the one to be adopted.
  Seed(8, 7);
  auto c = NewTestCase();
  ASSERT_FALSE(c->PutSpecRevision(ctx_, OperationInit, Spec("/new")));
  auto h = History();
  EXPECT_EQ(h.Limit, 8);  // the stored limit is adopted
  ASSERT_EQ(h.Revisions.size(), 1u);
  EXPECT_EQ(h.Revisions[0].ID, RevisionID(clock_.Now()));
  EXPECT_EQ(h.Revisions[0].Operation, "init");
  EXPECT_EQ(h.Revisions[0].Command, "vivevezazo config update");
  EXPECT_EQ(h.Revisions[0].Host, "h");
  EXPECT_EQ(h.Revisions[0].User, "u");
  // The documents of all seven seeded revisions must be gone, not just their entries.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(HasDocument(fmt::format("2020-01-01T00:{:02}:00", i)));
  EXPECT_EQ(*cs_->GetSpecRevision(ctx_, h.Revisions[0].ID), Spec("/new"));

  // Unknown operations record nothing.
  ASSERT_FALSE(c->PutSpecRevision(ctx_, "other", Spec("/x")));
  EXPECT_EQ(History(), h);
}

TEST_F(RevisionsTest, UpdateTrimsToTheLimit) {
  // The list is full, so the sixth entry pushes out the one for minute 00 together with its
  // document.
  Seed(5, 5);
  auto c = NewTestCase();
  ASSERT_FALSE(c->PutSpecRevision(ctx_, OperationUpdate, Spec("/new")));
  auto ids = IDs();
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids.front(), "2020-01-01T00:01:00");
  EXPECT_EQ(ids.back(), RevisionID(clock_.Now()));
  EXPECT_FALSE(HasDocument("2020-01-01T00:00:00"));
  for (const auto& id : ids) EXPECT_TRUE(HasDocument(id)) << id;
}

TEST_F(RevisionsTest, LimitRules) {
  struct Case {
    int caseLimit, stored, want;
  };
  // In turn: 3 is raised to the minimum of 5 and beats the stored 8; the default 20 gives way to a
  // stored 8; a stored 2 is below the minimum, so 20 stands; 7 is an explicit choice and wins.
  for (const auto& c : std::vector<Case>{{3, 8, 5}, {20, 8, 8}, {20, 2, 20}, {7, 8, 7}}) {
    // Each row starts from an empty list, so only the two limits matter.
    ASSERT_FALSE(cs_->PutConfigHistory(ctx_, ConfigHistory{.Limit = c.stored, .Revisions = {}}));
    auto rc = NewTestCase();
    rc->WithHistoryLimit(c.caseLimit);
    ASSERT_FALSE(rc->PutSpecRevision(ctx_, OperationRepfactorSet, Spec("/r")));
    EXPECT_EQ(History().Limit, c.want) << c.caseLimit << " " << c.stored;
  }
  // UpdateHistoryLimit applies the case's own limit, even on an absent history.
  ASSERT_FALSE(raw_->Delete(ctx_, cs_->ConfigHistoryPath(), true));
  auto rc = NewTestCase();
  rc->WithHistoryLimit(6);
  ASSERT_FALSE(rc->UpdateHistoryLimit(ctx_));
  EXPECT_EQ(History().Limit, 6);
  EXPECT_TRUE(History().Revisions.empty());
  // Nine entries against a limit of 6 lose the first three, minutes 00 to 02. Minute 02 is
  // therefore the last one deleted and 03 the first one kept.
  Seed(20, 9);
  ASSERT_FALSE(rc->UpdateHistoryLimit(ctx_));
  EXPECT_EQ(IDs().size(), 6u);
  EXPECT_FALSE(HasDocument("2020-01-01T00:02:00"));
  EXPECT_TRUE(HasDocument("2020-01-01T00:03:00"));
}

// Revisions within one second get their own ids and documents, and
// trimming never removes a document the list still names.
TEST_F(RevisionsTest, SameSecondRevisions) {
  // The clock is not advanced in this test, so every new revision starts from the same id and only
  // the suffix can tell them apart.
  auto c = NewTestCase();
  c->WithHistoryLimit(5);
  ASSERT_FALSE(c->PutSpecRevision(ctx_, OperationUpdate, Spec("/a")));
  ASSERT_FALSE(c->PutSpecRevision(ctx_, OperationUpdate, Spec("/b")));
  ASSERT_FALSE(c->PutSpecRevision(ctx_, OperationUpdate, Spec("/c")));
  const auto id = RevisionID(clock_.Now());
  EXPECT_EQ(IDs(), (std::vector<std::string>{id, id + ".1", id + ".2"}));
  EXPECT_EQ(*cs_->GetSpecRevision(ctx_, id), Spec("/a"));
  EXPECT_EQ(*cs_->GetSpecRevision(ctx_, id + ".2"), Spec("/c"));

  // A history written with shared ids: five entries, all "X".
  ConfigHistory legacy{.Limit = 5, .Revisions = {}};
  for (int i = 0; i < 5; ++i) {
    legacy.Revisions.push_back(ConfigRevision{.ID = "X", .Operation = "update", .Command = {}, .Host = {}, .User = {}});
  }
  ASSERT_FALSE(cs_->PutConfigHistory(ctx_, legacy));
  ASSERT_FALSE(cs_->PutSpecRevision(ctx_, "X", Spec("/x")));
  // The sixth entry drops one "X" while four others remain, so the shared document has to stay.
  // The new id carries no suffix, because the list just stored no longer names the earlier
  // revisions.
  ASSERT_FALSE(c->PutSpecRevision(ctx_, OperationUpdate, Spec("/d")));
  EXPECT_EQ(IDs(), (std::vector<std::string>{"X", "X", "X", "X", id}));
  EXPECT_TRUE(HasDocument("X"));
}

}  // namespace
}  // namespace vvz::cases::config::revisions
