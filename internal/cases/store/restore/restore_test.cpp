// The store restore against a real etcd: a dump taken of one cluster and
// restored under a fresh name, the refusals, the prompt and a store that
// fails in the middle of the writes.

#include "internal/cases/store/restore/restore.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/adapter/etcd/connect.h"
#include "internal/cases/store/dump/dump.h"
#include "internal/json/text.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/etcd/server.h"

namespace vvz::cases::store::restore {
namespace {

// Passes every call through and fails every write after the first n.
class Failing final : public Cluster {
 public:
  // With n = 2 the counter reads 2 and then 1 for two writes that pass, and 0 for the third, which
  // fails. With n = 0 the first write fails already.
  Failing(ClusterPtr inner, int n) : inner_(std::move(inner)), left_(n) {}
  std::string DataKey(const std::string& name) const override { return inner_->DataKey(name); }
  std::string GetClusterName() const override { return inner_->GetClusterName(); }
  core::Result<std::pair<cluster::TureenData, cluster::ClusterData>> GetTureenAndClusterData(
      const core::Context& ctx) override {
    return inner_->GetTureenAndClusterData(ctx);
  }
  core::Result<cluster::RepGroups> GetRepGroups(const core::Context& ctx) override { return inner_->GetRepGroups(ctx); }
  core::Error Put(const core::Context& ctx, std::string_view key, std::string_view value) override {
    if (left_-- <= 0) return core::New("etcdserver: request timed out");
    return inner_->Put(ctx, key, value);
  }

 private:
  ClusterPtr inner_;
  int left_;
};

// The tests share one etcd server and write under cluster names of their own, so the keys left by
// one are not seen by another.
class StoreRestoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::etcd::Server::Start(core::Context::Background());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  cluster::ClusterStorePtr Open(const std::string& name) {
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = name;
    info.StoreConnInfo.Endpoints = server_->EndpointList();
    auto store = adapter::etcd::NewStoreFromConnInfo(ctx_, info, logger::silent::New());
    EXPECT_TRUE(store) << store.error().Text();
    auto cs = cluster::NewClusterStore(info, logger::silent::New(), *store);
    EXPECT_TRUE(cs) << cs.error().Text();
    return *cs;
  }

  // A cluster with its main documents, a keeper, a velha document, a text
  // value, a lock entry and a lock record.
  void Fill(const cluster::ClusterStorePtr& cs, const std::string& uuid) {
    const std::string p = cs->CalcClusterPrefix();
    // The keeper state and the velha specification carry no pgParameters, so the restore has to
    // create those maps before it can stamp them. The metalock entry is empty and ends in
    // hexadecimal digits, the shape that a restore skips; metalock_info is skipped by its key.
    const std::vector<std::pair<std::string, std::string>> kv = {
        {p + "/data/cluster", R"({"Spec":{"MarloSpec":{"pgParameters":{"work_mem":"8MB"}}}})"},
        {p + "/data/tureen", R"({"ClusterUUID":")" + uuid + R"("})"},
        {p + "/data/repgroups", R"({"1":{"Name":"shard-1"}})"},
        {p + "/data/other", "plain text"},
        {p + "/velha/cluster/shard-1/keepers/info/keeper_1",
         R"({"clusterUID":"old","postgresState":{"healthy":true},"errors":[{"message":"x"}]})"},
        {p + "/velha/cluster/shard-1/clusterdata", R"({"formatVersion":1,"cluster":{"spec":{}}})"},
        {p + "/data/metalock/694d8b1a2c3f0e01", ""},
        {p + "/data/metalock_info", R"({"cluster":"x","command":"[]","host":"h","lock_time":"2026-01-01T00:00:00Z"})"},
    };
    for (const auto& [k, v] : kv) ASSERT_FALSE(cs->GetStore()->Put(ctx_, k, v));
  }

  std::string Dump(const cluster::ClusterStorePtr& cs) {
    std::ostringstream out;
    auto c = dump::NewCase(dump::StoreOf(cs), dump::ClusterOf(cs), &out);
    EXPECT_TRUE(c);
    auto err = (*c)->Exec(ctx_);
    EXPECT_FALSE(err) << err.Text();
    return out.str();
  }

  static std::string Renamed(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // string is not replaced again.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
  }

  std::string Get(const cluster::ClusterStorePtr& cs, const std::string& key) {
    auto kv = cs->GetStore()->Get(ctx_, key);
    EXPECT_TRUE(kv) << kv.error().Text();
    // A missing key gives a marker text instead of a null dereference, and the tests compare
    // against that marker.
    return kv && *kv ? (*kv)->Value : "<absent>";
  }

  static inline std::unique_ptr<testsupport::etcd::Server> server_;
  core::Context ctx_ = core::Context::Background();
};

TEST_F(StoreRestoreTest, RoundTripUnderAFreshName) {
  auto src = Open("rsrc");
  Fill(src, "uuid-src");
  const std::string dumped = Dump(src);
  auto dst = Open("rdst");
  // The keys must be renamed first, because a dump whose keys lie outside the target cluster's
  // prefix is refused.
  auto c = NewCase(ClusterOf(dst), Renamed(dumped, "korvane/rsrc/", "korvane/rdst/"));
  ASSERT_TRUE(c) << c.error().Text();
  bool asked = false;
  // The prompt answers no, so a question asked by mistake would show twice: in the flag and in a
  // store left empty.
  auto err = (*c)->WithPrompt([&](std::string_view) -> core::Result<bool> {
                   asked = true;
                   return false;
                 }).Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(asked) << "an empty store needs no confirmation";
  const std::string config = (*c)->ConfigUUID();
  // The usual text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  ASSERT_EQ(config.size(), 36u);

  // Dumped again, every member but the restamped ones is byte-equal, and
  // the lock entry and lock record were not written back.
  auto before = json::Parse(Renamed(dumped, "korvane/rsrc/", "korvane/rdst/"));
  auto after = json::Parse(Dump(dst));
  ASSERT_TRUE(before && after);
  for (const auto& [key, value] : before->items()) {
    const bool lock = key.find("metalock") != std::string::npos;
    const bool restamped = key.ends_with("/data/cluster") || key.ends_with("/data/tureen") || key.ends_with("keeper_1") || key.ends_with("clusterdata");
    if (lock) {
      EXPECT_FALSE(after->contains(key)) << key;
    } else if (!restamped) {
      // The plain text value matches as well: the first dump turned it into a base64 string, which
      // was stored with its quotes and is therefore a JSON text that the second dump writes as it
      // is.
      EXPECT_EQ(json::Dump((*after)[key]), json::Dump(value)) << key;
    }
  }
  EXPECT_EQ((*after)["korvane/rdst/data/cluster"]["Spec"]["MarloSpec"]["pgParameters"]["korvane.config_uuid"], config);
  EXPECT_EQ((*after)["korvane/rdst/data/cluster"]["Spec"]["MarloSpec"]["pgParameters"]["work_mem"], "8MB");
  const auto& keeper = (*after)["korvane/rdst/velha/cluster/shard-1/keepers/info/keeper_1"];
  EXPECT_EQ(keeper["clusterUID"], "old") << "no cluster in the store: its UUID stays";
  EXPECT_EQ(keeper["postgresState"]["pgParameters"]["korvane.config_uuid"], config);
  EXPECT_FALSE(keeper.contains("errors"));
  EXPECT_EQ((*after)["korvane/rdst/velha/cluster/shard-1/clusterdata"]["cluster"]["spec"]["pgParameters"]
                    ["korvane.config_uuid"],
            config);
  // The target had no cluster of its own, so the UUID from the dump is kept.
  EXPECT_EQ((*after)["korvane/rdst/data/tureen"]["ClusterUUID"], "uuid-src");
}

TEST_F(StoreRestoreTest, AStoredClusterIsAskedForAndKeepsItsUUID) {
  auto cs = Open("rask");
  Fill(cs, "uuid-now");
  // Giving the dump another UUID than the store makes it visible below which of the two ends up in
  // the restored documents.
  const std::string dump = Renamed(Dump(cs), "uuid-now", "uuid-dumped");
  // Changed after the dump was taken, so a write by the declined run would put the dumped value
  // back and be noticed.
  ASSERT_FALSE(cs->GetStore()->Put(ctx_, "korvane/rask/data/other", "changed"));

  auto declined = NewCase(ClusterOf(cs), dump);
  ASSERT_TRUE(declined);
  int asked = 0;
  // Declining counts as success, so the absence of a write is checked through the stored value and
  // not through the error.
  ASSERT_FALSE((*declined)->WithPrompt([&](std::string_view) -> core::Result<bool> {
                             ++asked;
                             return false;
                           }).Exec(ctx_));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Get(cs, "korvane/rask/data/other"), "changed") << "a declined restore wrote";

  auto yes = NewCase(ClusterOf(cs), dump);
  ASSERT_TRUE(yes);
  ASSERT_FALSE((*yes)->WithConfirmation(true).Exec(ctx_));
  // What is put is the member's JSON text, so the stored value is the base64 string with its
  // quotes.
  EXPECT_EQ(Get(cs, "korvane/rask/data/other"), R"("cGxhaW4gdGV4dA==")");
  // The pattern has no blank after the colon because a rewritten document is encoded compactly,
  // unlike the indented dump.
  EXPECT_NE(Get(cs, "korvane/rask/data/tureen").find("\"ClusterUUID\":\"uuid-now\""), std::string::npos);
  EXPECT_NE(Get(cs, "korvane/rask/velha/cluster/shard-1/keepers/info/keeper_1").find("\"clusterUID\":\"uuid-now\""),
            std::string::npos);
}

TEST_F(StoreRestoreTest, RefusedDumpsWriteNothing) {
  auto cs = Open("c1");
  // The three main documents are all present, so the row that uses them can fail only on the
  // foreign key added to it.
  const std::string main = R"("korvane/c1/data/cluster": {}, "korvane/c1/data/tureen": {}, "korvane/c1/data/repgroups": {})";
  struct Case {
    std::string name, data, error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "invalid value of dump data"},
      {"one byte", "{", "invalid value of dump data"},
      {"a backup's array", R"([{"key":"a","value":"b"}])", "dump file error: "},
      {"another cluster's key", "{" + main + R"(, "korvane/c10/data/x": 1})", "invalid key: \"korvane/c10/data/x\""},
      {"no group list", R"({"korvane/c1/data/cluster": {}, "korvane/c1/data/tureen": {}})",
       "key \"korvane/c1/data/repgroups\" not found"},
  };
  for (const auto& c : cases) {
    auto made = NewCase(ClusterOf(cs), c.data);
    // The first three rows are refused by NewCase and the last two by Exec; both paths end in one
    // error value. Confirmation is given in advance, so no prompt could be what held back a write.
    core::Error err = made ? (*made)->WithConfirmation(true).Exec(ctx_) : made.error();
    ASSERT_TRUE(err) << c.name;
    // Only the beginning is compared, since the parse error's own wording follows "dump file
    // error: ".
    EXPECT_EQ(err.Text().substr(0, c.error.size()), c.error) << c.name << ": " << err.Text();
  }
  // This test puts nothing under c1 itself, so any key found here would come from a refused
  // restore.
  auto keys = cs->GetStore()->List(ctx_, "korvane/c1/", true);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
}

TEST_F(StoreRestoreTest, AFailureMidwayLeavesEveryKeyReadable) {
  auto cs = Open("rfail");
  Fill(cs, "uuid-f");
  // Listed before the first run, lock entries included, to check later that the failed runs
  // removed none of the keys.
  auto listed = cs->GetStore()->List(ctx_, "korvane/rfail/", false);
  ASSERT_TRUE(listed);
  const std::string dump = Dump(cs);
  // Of the eight keys two are lock records, which leaves six writes in key order: cluster, other,
  // repgroups, tureen, clusterdata, keeper_1. A limit of 0 fails on cluster, 2 on repgroups and 4
  // on clusterdata. Each round starts from what the failed one before it left in the store.
  for (int n : {0, 2, 4}) {
    auto c = NewCase(std::make_shared<Failing>(ClusterOf(cs), n), dump);
    ASSERT_TRUE(c);
    auto err = (*c)->WithConfirmation(true).Exec(ctx_);
    ASSERT_TRUE(err) << n;
    EXPECT_EQ(err.Text(), "etcdserver: request timed out");
    for (const auto& kv : *listed) EXPECT_NE(Get(cs, kv.Key), "<absent>") << n << ": " << kv.Key;
  }
}

}  // namespace
}  // namespace vvz::cases::store::restore
