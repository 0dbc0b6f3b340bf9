/*
 * Pins the JSON text of the cluster documents: layout, replication groups, history, daemon records
 * and specifications. Most checks go through one helper that encodes a value, compares the exact
 * text and decodes it back, so both field names and field order are fixed. The remaining ones
 * cover encodings that are checked one way, small lookups over the same records, and strict
 * decoding of the specification file, where an unknown key must be refused by name.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/entities/cluster/spec.h"
#include "internal/json/json.h"

namespace vvz::entities::cluster {
namespace {

using keeper::RoleFollower;
using keeper::RoleLeader;

// Encodes, checks the text, decodes it back and checks the value.
template <class T>
void RoundTrip(const T& value, const std::string& want, const std::string& what) {
  // Compares text, not parsed JSON, so reordering the entries of a JsonFields tuple fails here
  // even though the data is the same.
  EXPECT_EQ(json::Encode(value), want) << what;
  auto back = json::Decode<T>(want);
  // Stops the helper before the failed result is dereferenced; the calling test still goes on to
  // its next check.
  ASSERT_TRUE(back) << what << ": " << back.error().Text();
  EXPECT_EQ(*back, value) << what;
}

TEST(LayoutJSON, Document) {
  TureenData t;
  t.FormatVersion = 1;
  t.Spec = TureenSpec{.Repfactor = 1, .DataDir = "/data", .PGsInitialPort = 5432, .LumoInitialPort = 8000,
                      .VelhaInitialPort = 25432};
  t.ClusterUUID = "0b6c8f8e-1d2a-4c47-9a53-0e6f1a2b3c4d";
  // The first entry of shard-1, so it gets Uid 1, and host b is empty, so it gets the initial
  // ports 5432, 8000 and 25432.
  t.AddKeeper("shard-1", NewDefaultNode("b", RoleLeader));
  Node with_priority = NewDefaultNode("a", RoleFollower);
  // Priority is optional, so a set 0 must appear in the text, while the other entries, which have
  // none, omit the key.
  with_priority.Priority = 0;
  t.AddKeeper("shard-1", with_priority);
  // Uids count per group but ports per host: this entry is Uid 1 of shard-2, yet takes 5433, 8001
  // and 25433 because the shard-1 entry on host a holds the initial ports.
  t.AddKeeper("shard-2", NewDefaultNode("a", ""));
  // Entries keep the order they were added in, so index 0 is the shard-1 follower. Its "Stopped"
  // key is the only one expected, since false is omitted.
  t.Layout.at("a").Keepers[0].Stopped = true;
  RoundTrip(t,
            R"({"FormatVersion":1,"Spec":{"Repfactor":1,"DataDir":"/data","PGsInitialPort":5432,"LumoInitialPort":8000,)"
            R"("VelhaInitialPort":25432},"Layout":{)"
            R"("a":{"Keepers":[{"Id":{"RepGroup":"shard-1","Uid":2},"Priority":0,"PgPort":5432,"LumoPort":8000,)"
            R"("VelhaPort":25432,"Stopped":true,"InitialRole":"follower"},)"
            R"({"Id":{"RepGroup":"shard-2","Uid":1},"PgPort":5433,"LumoPort":8001,"VelhaPort":25433,"InitialRole":""}]},)"
            R"("b":{"Keepers":[{"Id":{"RepGroup":"shard-1","Uid":1},"PgPort":5432,"LumoPort":8000,"VelhaPort":25432,)"
            R"("InitialRole":"leader"}]}},"ClusterUUID":"0b6c8f8e-1d2a-4c47-9a53-0e6f1a2b3c4d"})",
            "layout");
  RoundTrip(TureenData{}, R"({"FormatVersion":0,"Spec":{},"Layout":{},"ClusterUUID":""})", "empty layout");
  // Separates the two kinds of zero: Repfactor is optional and written once set, even to 0, while
  // a plain port of 0 or an empty directory is omitted.
  RoundTrip(TureenSpec{.Repfactor = 0, .DataDir = "", .PGsInitialPort = 0, .LumoInitialPort = 0, .VelhaInitialPort = 0},
            R"({"Repfactor":0})", "repfactor 0 is written");

  // Has to come after the round trip of the layout, because building the topology changes the
  // stored roles. The shard-2 entry had role "" and no leader beside it, so it comes out as
  // leader; shard-1 already has one on host b and keeps its roles.
  Topology topology = t.MakeTopology();
  EXPECT_EQ(json::Encode(topology),
            R"({"shard-1":[{"host":"a","role":"follower","pgPort":5432,"lumoPort":8000,"velhaPort":25432,"priority":0},)"
            R"({"host":"b","role":"leader","pgPort":5432,"lumoPort":8000,"velhaPort":25432}],)"
            R"("shard-2":[{"host":"a","role":"leader","pgPort":5433,"lumoPort":8001,"velhaPort":25433}]})");
}

TEST(RecordsJSON, Documents) {
  // Key 10 is there to tell text order from number order: as text the keys sort 1, 10, 2, while by
  // number 2 would come before 10.
  RepGroups groups{{1, {1, "shard-1", "korvane/c/ha"}}, {2, {0, "shard-2", "korvane/c/ha"}}, {10, {1, "shard-10", "p"}}};
  RoundTrip(groups,
            R"({"1":{"Status":1,"MarloName":"shard-1","StorePrefix":"korvane/c/ha"},)"
            R"("10":{"Status":1,"MarloName":"shard-10","StorePrefix":"p"},)"
            R"("2":{"Status":0,"MarloName":"shard-2","StorePrefix":"korvane/c/ha"}})",
            "repgroups in text order of their keys");
  EXPECT_EQ(RepGroupByName(groups, "shard-10")->StorePrefix, "p");
  // A name no group has gives an empty result, and so does a lookup in an empty set of groups.
  EXPECT_FALSE(RepGroupByName(groups, "shard-3"));
  EXPECT_FALSE(ExtractRepGroupInfo({}, "shard-1"));

  // The time carries microseconds and a +03:00 offset, and both must survive instead of being
  // turned into UTC. The LSNs keys again sort as text, 12 before 3.
  Syncpoint sp{.Time = *core::Time::ParseRFC3339("2026-12-15T04:00:00.123456+03:00"), .CSN = 42,
               .LSNs = {{1, "0/3000060"}, {12, "0/5000000"}, {3, "1/0"}}};
  RoundTrip(sp, R"({"time":"2026-12-15T04:00:00.123456+03:00","CSN":42,"LSNs":{"1":"0/3000060","12":"0/5000000","3":"1/0"}})",
            "syncpoint");

  ConfigRevision rev{.ID = "2026-12-15T04:00:00", .Operation = "init", .Command = "vivevezazo init -f spec.json",
                     .Host = "h1", .User = "root"};
  RoundTrip(rev,
            R"({"id":"2026-12-15T04:00:00","operation":"init","command":"vivevezazo init -f spec.json","host":"h1","user":"root"})",
            "revision");
  // The one-line form leaves out the operation, which the JSON form keeps.
  EXPECT_EQ(rev.String(), "ID: 2026-12-15T04:00:00 | HOST: h1 | USER: root | COMMAND: vivevezazo init -f spec.json");
  RoundTrip(ConfigHistory{.Limit = 10, .Revisions = {rev}},
            R"({"limit":10,"revisions":[{"id":"2026-12-15T04:00:00","operation":"init",)"
            R"("command":"vivevezazo init -f spec.json","host":"h1","user":"root"}]})",
            "history");

  // An empty error drops its key, while the other empty strings are still written.
  RoundTrip(CommandResult{}, R"({"command":"","time":"","host":"","user":""})", "command without error");
  RoundTrip(CommandResult{.Command = "nodes add", .Time = "t", .Host = "h", .User = "u", .Error = "x > y"},
            R"({"command":"nodes add","time":"t","host":"h","user":"u","error":"x \u003e y"})", "command with error");

  RoundTrip(DaemonInfo{.Status = "OK", .Cluster = "c", .Uptime = 5, .NetInterfaces = {"10.0.0.1"},
                       .ClusterStore = {}, .LogLevel = "info", .RunServices = 2, .ClusterUUID = "u", .BootUUID = "b"},
            R"({"status":"OK","cluster":"c","uptime":5,"net_interfaces":["10.0.0.1"],"cluster_store":null,)"
            R"("log_level":"info","run_services":2,"cluster_uuid":"u","boot_uuid":"b"})",
            "daemon info");

  // Lists written as null when empty, as documents show an absent one.
  EXPECT_EQ(json::Encode(DaemonInfo{.Status = "UNAVAILABLE"}),
            R"({"status":"UNAVAILABLE","cluster":"","uptime":0,"net_interfaces":null,"cluster_store":null,)"
            R"("log_level":"","run_services":0,"cluster_uuid":"","boot_uuid":""})");
  // An unset time is written as the first instant of year 1, not as null or an empty string.
  EXPECT_EQ(json::Encode(Syncpoint{}), R"({"time":"0001-01-01T00:00:00Z","CSN":0,"LSNs":null})");
  EXPECT_EQ(json::Encode(NodeLayout{}), R"({"Keepers":null})");
  // The reverse of the check above: null is accepted for a list and reads back as an empty one.
  EXPECT_TRUE(json::Decode<NodeLayout>(R"({"Keepers":null})")->Keepers.empty());

  // The part after the dot is a counter, not a decimal fraction: .10 must sort after .2, and an
  // identifier without a suffix comes before .1 of the same second. Plain string order would put
  // .10 between .1 and .2.
  std::vector<std::string> ids = {"2026-12-15T04:00:00.10", "2026-12-15T04:00:01", "2026-12-15T04:00:00.2",
                                  "2026-12-15T04:00:00", "2026-12-15T04:00:00.1", "2025-12-31T23:59:59.3"};
  std::sort(ids.begin(), ids.end(), RevisionIDLess);
  EXPECT_EQ(ids, (std::vector<std::string>{"2025-12-31T23:59:59.3", "2026-12-15T04:00:00", "2026-12-15T04:00:00.1",
                                           "2026-12-15T04:00:00.2", "2026-12-15T04:00:00.10", "2026-12-15T04:00:01"}));

  // A parameter without a value keeps its key with null, so it can be told from one whose value is
  // an empty string.
  RoundTrip(Param{.Name = "fetch_size", .Value = std::nullopt, .Forced = true, .Hidden = false},
            R"({"Name":"fetch_size","Value":null,"Forced":true,"Hidden":false})", "param");

  ExtensionDictionary dict{.ShardedTables = {{"public", "t", 4, {1, 2, 1, 2}, "", ""}}, .GlobalTables = {{"public", "g"}}};
  EXPECT_EQ(GetShardedTables(&dict).size(), 1u);
  EXPECT_EQ(GetGlobalTables(&dict)[0].Relname, "g");
  // A null dictionary counts as one without tables, so callers need no check of their own.
  EXPECT_TRUE(GetShardedTables(nullptr).empty());
  EXPECT_TRUE(GetGlobalTables(nullptr).empty());
}

TEST(SpecJSON, StoredAndFileForms) {
  ClusterData data;
  data.FormatVersion = 1;
  data.Spec.PgSSLMode = "verify-ca";
  data.Spec.Users = {User{.Name = "postgres", .Groups = std::vector<UserGroup>{UserGroupSU}, .AuthMethod = "md5",
                          .Password = "p", .SSLCert = "", .SSLKey = ""}};
  data.Spec.HTTP = DefaultHTTP();
  // A list that is set but empty must be written as [], apart from an unset one, whose key is
  // missing, as in the next document.
  data.Spec.MarloSpec.PGHBA = std::vector<std::string>{};
  RoundTrip(data,
            R"({"FormatVersion":1,"Spec":{"PgSSLMode":"verify-ca","Users":[{"Name":"postgres","Groups":["su"],)"
            R"("AuthMethod":"md5","Password":"p"}],"HTTP":{"Port":15432,"PortMetrics":15432},)"
            R"("MarloSpec":{"certVersion":false,"pgHBA":[],"automaticPgRestart":false}}})",
            "cluster document");
  ClusterSpec flagged;
  flagged.NeedCleanDataOnInit = true;
  // Given out of order on purpose: the options are written sorted by name.
  flagged.FDWOptions = {{"b", "2"}, {"a", "1"}};
  RoundTrip(flagged,
            R"({"MarloSpec":{"certVersion":false,"automaticPgRestart":false},"NeedCleanDataOnInit":true,)"
            R"("FDWOptions":{"a":"1","b":"2"}})",
            "clean flag and options");

  // Both halves of a revision are optional. An absent half leaves no key at all, while a present
  // but empty one, as below, still writes its object.
  RoundTrip(FullSpec{}, "{}", "empty revision");
  FullSpec full{.TureenSpec = TureenSpec{}, .ClusterSpec = ClusterSpec{}};
  RoundTrip(full, R"({"TureenSpec":{},"ClusterSpec":{"MarloSpec":{"certVersion":false,"automaticPgRestart":false}}})",
            "revision with both parts");

  // Unlike the stored form, the file form writes an unset Repfactor and unset FDWOptions as null
  // instead of omitting them.
  RoundTrip(ClusterSpecNew{},
            R"({"ConfigVersion":"","Repfactor":null,"ShardSpec":{"certVersion":false,"automaticPgRestart":false},)"
            R"("FDWOptions":null})",
            "empty file");
  ClusterSpecNew file;
  file.ConfigVersion = "1";
  file.Repfactor = 2;
  file.PgSuPassword = "pw";
  file.PgReplUsername = "rep";
  file.Topology = {{"shard-1", {Node{.Host = "a", .Role = RoleLeader, .PGPort = 5432, .LumoPort = 8000,
                                     .VelhaPort = 25432, .Priority = 1}}}};
  // Set but empty options are written as {}, which keeps them apart from the null of the empty
  // file above.
  file.FDWOptions = FDWOptions{};
  RoundTrip(file,
            R"({"ConfigVersion":"1","Repfactor":2,"PgSuPassword":"pw","PgReplUsername":"rep",)"
            R"("ShardSpec":{"certVersion":false,"automaticPgRestart":false},"Topology":{"shard-1":[{"host":"a",)"
            R"("role":"leader","pgPort":5432,"lumoPort":8000,"velhaPort":25432,"priority":1}]},"FDWOptions":{}})",
            "file");
}

TEST(SpecJSON, FileIsDecodedStrictly) {
  const json::DecodeOptions strict{.strict = true};
  // Uses known keys at each depth, so that the refusals below can be put down to the unknown key
  // alone and not to strict mode itself.
  const std::string good =
      R"({"ConfigVersion":"1","Repfactor":1,"Users":[{"Name":"u","Groups":["su"],"AuthMethod":"trust"}],)"
      R"("HTTP":{"Port":15432,"PortMetrics":15433},"ShardSpec":{"pgHBA":[],"syncTimeout":"5s"},)"
      R"("Topology":{"shard-1":[{"host":"a","role":"leader","pgPort":1,"lumoPort":2,"velhaPort":3}]}})";
  auto decoded = json::Decode<ClusterSpecNew>(good, strict);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_FALSE(decoded->FDWOptions) << "absent in the file, absent in memory";
  // Durations in the file are strings with a unit: "5s" becomes five seconds.
  EXPECT_EQ(decoded->ShardSpec.SyncTimeout, core::Second * 5);

  struct Case {
    std::string name;
    std::string text;
    std::string key;
  };
  // Each text holds one key that its object does not know, at a different depth, to show that
  // strictness reaches nested objects, lists and maps. The "maxStandby" case sits beside the valid
  // "maxStandbys", so a near miss must be told apart.
  const std::vector<Case> cases = {
      {"top level", R"({"ConfigVersion":"1","Bogus":1})", "Bogus"},
      {"store-only flag", R"({"NeedCleanDataOnInit":true})", "NeedCleanDataOnInit"},
      {"in the shard specification", R"({"ShardSpec":{"maxStandbys":2,"maxStandby":3}})", "maxStandby"},
      {"two levels down", R"({"ShardSpec":{"pitrConfig":{"archiveRecoverySettings":{"restore":"x"}}}})", "restore"},
      {"in a user", R"({"Users":[{"Name":"u","Role":"x"}]})", "Role"},
      {"in a topology node", R"({"Topology":{"shard-1":[{"host":"a","port":1}]}})", "port"},
      {"in the HTTP settings", R"({"HTTP":{"Port":1,"TLS":true}})", "TLS"},
  };
  for (const auto& c : cases) {
    auto bad = json::Decode<ClusterSpecNew>(c.text, strict);
    // Ends the whole test on an accepted text, since the next line reads the error.
    ASSERT_FALSE(bad) << c.name;
    // Searches for the key with its quotes, so an error that named "maxStandbys" would not pass
    // for "maxStandby".
    EXPECT_NE(bad.error().Text().find(json::Quote(c.key)), std::string::npos) << c.name << ": " << bad.error().Text();
    // The same text must decode without the strict option, which shows that the unknown key was
    // the sole reason for the refusal.
    EXPECT_TRUE(json::Decode<ClusterSpecNew>(c.text)) << c.name << ": ignored when not strict";
  }
  // The key is known here but the value is a number without a unit, which is refused.
  EXPECT_FALSE(json::Decode<ClusterSpecNew>(R"({"ShardSpec":{"syncTimeout":5}})", strict)) << "bare duration";
}

}  // namespace
}  // namespace vvz::entities::cluster
