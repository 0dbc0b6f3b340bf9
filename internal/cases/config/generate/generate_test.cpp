// The default specification file, byte for byte, and how the option
// template shapes it.

#include "internal/cases/config/generate/generate.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

namespace vvz::cases::config::generate {
namespace {

using entities::cluster::Param;

// Replays its two lists in order through the callbacks, so a test sets the template by filling the
// vectors. Both walks also check that the generator passes true for the flag.
class TemplateProvider final : public entities::cluster::ParamProvider {
 public:
  std::vector<Param> fdw, pg;
  void EachFdwOptions(const core::Context& ctx, bool lumo, const ParamFunc& fn) const override {
    EXPECT_TRUE(lumo);
    for (const auto& p : fdw) fn(ctx, p);
  }
  void EachPgOptions(const core::Context& ctx, bool lumo, const ParamFunc& fn) const override {
    EXPECT_TRUE(lumo);
    for (const auto& p : pg) fn(ctx, p);
  }
  std::vector<Param> GetFdwOptions(const core::Context&, bool) const override { return fdw; }
  std::vector<Param> GetPgOptions(const core::Context&, bool) const override { return pg; }
};

std::string Generate(std::shared_ptr<TemplateProvider> provider, bool withTopology) {
  std::ostringstream out;
  // The null logger is deliberate: Exec has to manage without one.
  Case c{.log = nullptr, .out = &out, .withTopology = withTopology, .provider = provider};
  EXPECT_FALSE(c.Exec(core::Context::Background()));
  return out.str();
}

TEST(GenerateTest, DocumentIsExactlyTheDefaultWithTheTemplatesValues) {
  auto provider = std::make_shared<TemplateProvider>();
  // Of the five options only three may appear: the hidden one and the one without a value are
  // skipped, while Forced makes no difference. The last value shows how the encoder escapes angle
  // brackets and the ampersand.
  provider->fdw = {{.Name = "batch_size", .Value = "100"},
                   {.Name = "fetch_size", .Value = "5", .Forced = true},
                   {.Name = "secret_opt", .Value = "x", .Hidden = true},
                   {.Name = "no_value"},
                   {.Name = "quoted", .Value = "a<b&c>"}};
  // The entry without a value removes the starting enable_csn_wal, and the configuration id is
  // dropped although it has a value. That leaves max_connections from the defaults and work_mem
  // from the template.
  provider->pg = {{.Name = "work_mem", .Value = "8MB"},
                  {.Name = "enable_csn_wal"},
                  {.Name = "korvane.config_uuid", .Value = "abc"}};
  // Compared as text, not as parsed JSON, so key order, the indent of one blank and the single
  // newline at the end are all fixed. Any change to the defaults has to be made here too.
  const std::string want = R"({
 "ConfigVersion": "1",
 "Repfactor": 1,
 "Users": [
  {
   "Name": "postgres",
   "Groups": [
    "su"
   ],
   "AuthMethod": "scram-sha-256",
   "Password": "###SWAP_THIS###"
  },
  {
   "Name": "velha_replication_user",
   "Groups": [
    "repl"
   ],
   "AuthMethod": "scram-sha-256",
   "Password": "###SWAP_THIS###"
  }
 ],
 "ShardSpec": {
  "minSynchronousStandbys": 0,
  "maxSynchronousStandbys": 4,
  "usePgrewind": true,
  "certVersion": false,
  "pgParameters": {
   "max_connections": "600",
   "work_mem": "8MB"
  },
  "pgHBA": [
   "host replication postgres 0.0.0.0/0 scram-sha-256",
   "host replication postgres ::0/0 scram-sha-256"
  ],
  "automaticPgRestart": true
 },
 "FDWOptions": {
  "batch_size": "100",
  "fetch_size": "5",
  "quoted": "a\u003cb\u0026c\u003e"
 }
}
)";
  EXPECT_EQ(Generate(provider, false), want);
}

TEST(GenerateTest, TemplateOverridesOrRemovesTheStartingParameters) {
  struct Row {
    std::vector<Param> pg;
    nlohmann::json params;
  };
  // In order: no template keeps both starting values; a value replaces 600 by 900; the same value
  // when hidden removes the parameter; two entries without values leave an empty object; and the
  // configuration id is dropped even when forced.
  const std::vector<Row> rows = {
      {{}, {{"enable_csn_wal", "true"}, {"max_connections", "600"}}},
      {{{.Name = "max_connections", .Value = "900"}}, {{"enable_csn_wal", "true"}, {"max_connections", "900"}}},
      {{{.Name = "max_connections", .Value = "900", .Hidden = true}}, {{"enable_csn_wal", "true"}}},
      {{{.Name = "enable_csn_wal"}, {.Name = "max_connections"}}, nlohmann::json::object()},
      {{{.Name = "korvane.config_uuid", .Value = "u", .Forced = true}},
       {{"enable_csn_wal", "true"}, {"max_connections", "600"}}},
  };
  for (const auto& row : rows) {
    auto provider = std::make_shared<TemplateProvider>();
    provider->pg = row.pg;
    auto doc = nlohmann::json::parse(Generate(provider, false));
    EXPECT_EQ(doc["ShardSpec"]["pgParameters"], row.params) << doc.dump();
    // With no options the key is still written, as an empty object, whereas Topology is absent.
    EXPECT_EQ(doc["FDWOptions"], nlohmann::json::object());
    EXPECT_FALSE(doc.contains("Topology"));
  }
}

TEST(GenerateTest, TopologyHasThreeShardsWithRotatingPorts) {
  auto doc = nlohmann::json::parse(Generate(std::make_shared<TemplateProvider>(), true));
  const auto& topo = doc["Topology"];
  ASSERT_EQ(topo.size(), 3u);
  // Each pair holds a role and a port offset, and its position gives the host: index 0 is node1.
  // The second pair of shard-1 thus expects node2 as referee on 5433, 8001 and 25433.
  const std::map<std::string, std::vector<std::pair<std::string, int>>> want = {
      {"shard-1", {{"leader", 0}, {"referee", 1}, {"follower", 2}}},
      {"shard-2", {{"follower", 1}, {"referee", 2}, {"leader", 0}}},
      {"shard-3", {{"referee", 2}, {"leader", 0}, {"follower", 1}}},
  };
  for (const auto& [shard, nodes] : want) {
    ASSERT_EQ(topo[shard].size(), 3u) << shard;
    for (size_t i = 0; i < 3; ++i) {
      const auto& n = topo[shard][i];
      // The whole object is compared, so an extra or missing field in a node fails as well.
      EXPECT_EQ(n, nlohmann::json({{"host", "node" + std::to_string(i + 1)},
                                   {"role", nodes[i].first},
                                   {"pgPort", 5432 + nodes[i].second},
                                   {"lumoPort", 8000 + nodes[i].second},
                                   {"velhaPort", 25432 + nodes[i].second}}))
          << shard << " " << i;
    }
  }
}

TEST(GenerateTest, PlaceholderPasswordIsRefused) {
  auto spec = DefaultSpec(core::Context::Background(), TemplateProvider(), false);
  // Both built-in users start with the placeholder. They are replaced one at a time, to show that
  // a single one left over is enough for a refusal and that the error names that user.
  EXPECT_TRUE(CheckNoPlaceholderPassword(spec));
  spec.Users[0].Password = "s3cret";
  auto err = CheckNoPlaceholderPassword(spec);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("\"velha_replication_user\""), std::string::npos) << err.Text();
  spec.Users[1].Password = "other";
  EXPECT_FALSE(CheckNoPlaceholderPassword(spec));
  // With both users in order, only the separate replication field can cause this refusal.
  spec.PgReplPassword = std::string(PlaceholderPassword);
  EXPECT_TRUE(CheckNoPlaceholderPassword(spec));
}

}  // namespace
}  // namespace vvz::cases::config::generate
