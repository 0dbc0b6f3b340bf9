// set and unset: how the arguments are read, what is refused before the
// updater runs, and what the updater receives.

#include <gtest/gtest.h>

#include "internal/cases/config/set/set.h"
#include "internal/cases/config/unset/unset.h"
#include "internal/cluster/errors.h"
#include "internal/json/json.h"
#include "internal/waiting/test_logger.h"

namespace vvz::cases::config {
namespace {

using Recording = waiting::testing::RecordingLogger;

// Keeps only the Error entries, in the order they were logged, so a test can compare the full list
// of complaints while entries of other levels leave the comparison alone.
std::vector<std::string> Errors(const Recording& log) {
  std::vector<std::string> out;
  for (const auto& e : log.Entries()) {
    if (e.level == logger::Level::Error) out.push_back(e.message);
  }
  return out;
}

// Answers each read with whatever `data` holds at that moment. It starts as a successful, empty
// ClusterData, so a test either edits the value through the Result or assigns a failure before
// running the case.
struct Store final : set::ClusterStore {
  core::Result<entities::cluster::ClusterData> data = entities::cluster::ClusterData{};
  core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context&) override { return data; }
};

// Records the last call instead of applying anything. The patch arrives as a view, so it is copied
// into a string that can still be read after the call has returned; `calls` lets a test show that
// nothing arrived.
struct SetUpdater final : set::Updater {
  int calls = 0;
  std::string patch;
  entities::shard::ShardSpec tmpl;
  core::Error Exec(const core::Context&, std::string_view p, const entities::shard::ShardSpec& t,
                   set::ValidatorPtr) override {
    ++calls;
    patch = std::string(p);
    tmpl = t;
    return {};
  }
};

// Refuses by name alone: a map holding the key "bogus" fails whatever its value, and other maps
// pass.
struct Refuser final : set::Validator {
  core::Error ValidatePgParameters(const core::Context&, const set::PgParameters& params) override {
    if (params.contains("bogus")) return core::New("unknown parameter bogus");
    return {};
  }
};

TEST(SetTest, ArgumentsAreSplitAtTheFirstEqualsSign) {
  struct Row {
    std::vector<std::string> args;
    set::PgParameters want;
    std::vector<std::string> logged;  // empty: accepted
  };
  // "x=a=b" is cut at its first sign into x and "a=b", and "x=" yields an empty value, not a
  // fault. The last row shows that decoding goes on after a fault: noeq, the second b and other
  // are each logged in argument order, while the valid ok=1 does not rescue the result.
  const std::vector<Row> rows = {
      {{"x=a=b"}, {{"x", "a=b"}}, {}},
      {{"x="}, {{"x", ""}}, {}},
      {{"work_mem=4MB", "search_path=a,b"}, {{"search_path", "a,b"}, {"work_mem", "4MB"}}, {}},
      {{"a=1", "a=2"}, {}, {"dublicate parameter: a"}},
      {{"noeq", "ok=1", "b=1", "b=2", "other"}, {},
       {"invalid parameter definition: noeq", "dublicate parameter: b", "invalid parameter definition: other"}},
  };
  for (const auto& row : rows) {
    auto log = std::make_shared<Recording>();
    auto got = set::DecodeParamsPairs(row.args, log);
    if (row.logged.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got);
      // However many arguments are at fault, the caller gets the single ErrFoundErrors; the
      // details are found only in the log, which is why the two are checked separately.
      EXPECT_TRUE(core::Is(got.error(), set::ErrFoundErrors));
      EXPECT_EQ(got.error().Text(), "found errors");
      EXPECT_EQ(Errors(*log), row.logged);
    }
  }
}

TEST(SetTest, RefusalsNeverReachTheUpdater) {
  struct Row {
    std::vector<std::string> args;
    core::Result<entities::cluster::ClusterData> data;
    std::string err;
  };
  // Each row fails for a different reason: no arguments, a repeated name, a validator refusal, and
  // two store failures. ErrNoData comes back as the "not initialized" text, whereas another store
  // error such as "etcd down" keeps its own text.
  const std::vector<Row> rows = {
      {{}, entities::cluster::ClusterData{}, "cluster parameters must be specified"},
      {{"a=1", "a=2"}, entities::cluster::ClusterData{}, "found errors"},
      {{"bogus=1"}, entities::cluster::ClusterData{}, "unknown parameter bogus"},
      {{"work_mem=1MB"}, core::Fail(cluster::ErrNoData), "The database cluster is not initialized"},
      {{"work_mem=1MB"}, core::Fail(core::New("etcd down")), "etcd down"},
  };
  for (const auto& row : rows) {
    auto store = std::make_shared<Store>();
    store->data = row.data;
    auto updater = std::make_shared<SetUpdater>();
    auto c = set::NewCase(store, updater, std::make_shared<Refuser>());
    c->WithParams(row.args);
    auto err = c->Exec(core::Context::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), row.err);
    // The updater is created anew for each row, so a count of 0 speaks for this row alone.
    EXPECT_EQ(updater->calls, 0);
  }
}

TEST(SetTest, PatchHoldsOnlyTheNewParametersOverTheStoredTemplate) {
  auto store = std::make_shared<Store>();
  // This stored parameter must turn up in the template handed to the updater but not in the patch,
  // which tells the two arguments apart.
  store->data->Spec.MarloSpec.PGParameters = entities::shard::PGParameters{{"max_connections", "600"}};
  auto updater = std::make_shared<SetUpdater>();
  auto c = set::NewCase(store, updater, std::make_shared<Refuser>());
  c->WithParams({"work_mem=8MB", "x=a=b"});
  ASSERT_FALSE(c->Exec(core::Context::Background()));
  // Compared as raw text, so key order and the lack of spaces count as well as the content. The
  // value "a=b" also shows that the split at the first sign holds through the whole run.
  EXPECT_EQ(updater->patch, R"({"pgParameters":{"work_mem":"8MB","x":"a=b"}})");
  EXPECT_EQ(updater->tmpl, store->data->Spec.MarloSpec);
}

// Keeps the encoded template and the names for later checks; the force flag and the wait are
// ignored, so these tests say nothing about them.
struct UnsetUpdater final : unset::Updater {
  int calls = 0;
  std::string spec;
  std::vector<std::string> names;
  core::Error Exec(const core::Context&, std::string_view s, bool, core::Duration,
                   const std::vector<std::string>& n) override {
    ++calls;
    spec = std::string(s);
    names = n;
    return {};
  }
};

TEST(UnsetTest, CriticalParametersAreKeptAndOthersRemoved) {
  struct Row {
    std::vector<std::string> names;
    std::string err;                      // empty: accepted
    entities::shard::PGParameters left;  // what the template keeps
  };
  const entities::shard::PGParameters stored{{"max_connections", "600"}, {"work_mem", "8MB"}, {"x", "1"}};
  // In the second row x is taken out of the working table before max_connections is refused, yet
  // nothing is sent, so the removal has no effect. In the third row shared_preload_libraries is
  // critical but not stored, so it is skipped like any unknown name and the table goes out
  // unchanged.
  const std::vector<Row> rows = {
      {{"work_mem"}, "", {{"max_connections", "600"}, {"x", "1"}}},
      {{"x", "max_connections"}, "Cannot unset critical parameter: max_connections", {}},
      {{"shared_preload_libraries", "not_set_anywhere"}, "", stored},
      {{}, "cluster parameters must be specified", {}},
  };
  for (const auto& row : rows) {
    auto store = std::make_shared<Store>();
    store->data->Spec.MarloSpec.PGParameters = stored;
    auto updater = std::make_shared<UnsetUpdater>();
    auto log = std::make_shared<Recording>();
    auto c = unset::NewCase(store, updater);
    c->WithParams(row.names).WithLogger(log);
    auto err = c->Exec(core::Context::Background());
    if (!row.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), row.err);
      EXPECT_EQ(updater->calls, 0);
      // `left` means nothing for a refused row, since no template was sent that could be compared.
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    // The names go out as they were given, including those the stored table did not hold.
    EXPECT_EQ(updater->names, row.names);
    // Decoding the sent text first keeps the check to the parameter table, whatever other fields
    // the template encodes.
    auto sent = json::Decode<entities::shard::ShardSpec>(updater->spec);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->PGParameters, row.left);
  }
}

}  // namespace
}  // namespace vvz::cases::config
