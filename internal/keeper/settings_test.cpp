// The configuration check, the placeholders of the shard's parameters and
// the complete parameter set.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/entities/entitytest/recording_logger.h"
#include "internal/keeper/keeper.h"

namespace vvz::keeper {
namespace {

using entities::cluster::User;
using entities::cluster::UserGroup;
using entities::entitytest::RecordingLogger;

User MakeUser(std::string name, std::vector<UserGroup> groups, std::string method, std::string password) {
  User u;
  u.Name = std::move(name);
  u.Groups = std::move(groups);
  u.AuthMethod = entities::cluster::AuthMethod(method);
  u.Password = std::move(password);
  return u;
}

// A configuration that passes the check. The cases change users by position, so the superuser has
// to stay first and the replication user second. The advertised loopback address already draws a
// warning, which the last case relies on without changing anything.
Config BaseConfig() {
  Config c;
  c.PgListenAddress = "*";
  c.PgAdvertiseAddress = "127.0.0.1";
  c.PgPort = "5432";
  c.UID = "keeper_1";
  c.Users = {MakeUser("postgres", {"su"}, "scram-sha-256", "su-secret"),
             MakeUser("repluser", {"repl"}, "scram-sha-256", "repl-secret")};
  return c;
}

TEST(PreprocessParams, RefusesAndWarns) {
  struct Case {
    const char* name;
    // Applied to a fresh copy of the base configuration, so a case states only how it differs.
    std::function<void(Config&)> change;
    std::string error;    // empty: the check passes
    std::string warning;  // a warning that must be logged
  };
  const std::vector<Case> cases = {
      {"a good configuration", [](Config&) {}, "", ""},
      {"no listen address", [](Config& c) { c.PgListenAddress.clear(); }, "PgListenAddress not specified", ""},
      {"replication by password method", [](Config& c) { c.Users[1].AuthMethod = "password"; },
       "PgReplAuthMethod must be one of: scram-sha-256, md5, trust", ""},
      {"the superuser may use the password method", [](Config& c) { c.Users[0].AuthMethod = "password"; }, "", ""},
      {"no replication user", [](Config& c) { c.Users.pop_back(); }, "no data", ""},
      {"trusted replication with a password",
       [](Config& c) { c.Users[1].AuthMethod = "trust"; },
       "can not utilize PgReplAuthMethod trust together with PgReplPassword or PgReplPasswordfile",
       "not utilizing a password or ssl options for replication between hosts is extremely dangerous"},
      {"superuser without password or certificate", [](Config& c) { c.Users[0].Password.clear(); },
       "one of PgSuPassword, PgSuPasswordfile or PgSuSSLCert is required", ""},
      {"a trailing line feed is cut for the checks", [](Config& c) { c.Users[0].Password = "su-secret\n"; }, "",
       "superuser password contain trailing new line, removing"},
      {"a password of line ends only", [](Config& c) { c.Users[0].Password = "\r\n\n"; },
       "superuser password is empty after removing trailing new line", ""},
      {"the same user for both with other passwords",
       [](Config& c) { c.Users[1].Name = "postgres"; },
       "provided superuser name and replication user name are the same but provided passwords are different",
       "superuser name and replication user name are the same. Different users are suggested."},
      {"the same user, passwords equal once cut",
       [](Config& c) {
         // One user for both roles needs one password. The base passwords differ; here
         // "su-secret\r\n" loses its line end for the comparison and equals the superuser's
         // "su-secret".
         c.Users[1].Name = "postgres";
         c.Users[1].Password = "su-secret\r\n";
       },
       "", ""},
      {"uid with a capital", [](Config& c) { c.UID = "Keeper_1"; },
       "keeper uid \"Keeper_1\" not valid. It can contain only lower-case letters, numbers and the underscore "
       "character",
       ""},
      {"uid with a hyphen", [](Config& c) { c.UID = "keeper-1"; }, "not valid", ""},
      {"a host name is advertised", [](Config& c) { c.PgAdvertiseAddress = "localhost"; }, "",
       "\"localhost\" is not an ip address but a hostname"},
      {"a loopback address is advertised", [](Config&) {}, "", "\"127.0.0.1\" is a loopback ip"},
  };
  for (const auto& c : cases) {
    Config cfg = BaseConfig();
    c.change(cfg);
    // A log for each case, so that a warning from an earlier one cannot satisfy this one.
    RecordingLogger log;
    auto err = PreprocessParams(cfg, log);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.name;
      // Matches part of the text, which is why "not valid" is enough for the uid with a hyphen.
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
    }
    // Looked at for refused configurations too: trust together with a password must both warn and
    // fail.
    if (!c.warning.empty()) {
      bool found = false;
      // Further warnings are allowed; one that contains the text is enough.
      for (const auto& m : log.Messages(logger::Level::Warn)) found |= m.find(c.warning) != std::string::npos;
      EXPECT_TRUE(found) << c.name;
    }
  }
  // The advertised address and port default to the listen ones; the
  // passwords stay as given.
  Config cfg = BaseConfig();
  // The base configuration sets no advertised port, so clearing the address leaves both to be
  // filled in, from "*" and "5432".
  cfg.PgAdvertiseAddress.clear();
  cfg.Users[0].Password = "su-secret\n";
  RecordingLogger log;
  EXPECT_FALSE(PreprocessParams(cfg, log));
  EXPECT_EQ(cfg.PgAdvertiseAddress, "*");
  EXPECT_EQ(cfg.PgAdvertisePort, "5432");
  // The check compares passwords without their line end but must not write the cut text back.
  EXPECT_EQ(cfg.Users[0].Password, "su-secret\n");
}

// Keepers for these tests share one scratch directory per test and have no store, since parameters
// are made from the configuration, the local state and a document passed in directly.
class KeeperSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = adapter::os::NewManager()->MkdirTemp("", "keeper-settings-*");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Keeper> Make(const std::function<void(Config&)>& change = {}) {
    Config c = BaseConfig();
    c.DataDir = dir_;
    c.RepGroup = "shard-7";
    c.ClusterName = "c1";
    c.Name = "keeper-c1-shard-7-1";
    c.NQuorum = 2;
    // Applied last, so a case can override the values set above. An empty function, written {} in
    // the tables, has to be skipped because calling it would throw.
    if (change) change(c);
    return std::make_unique<Keeper>(c, nullptr, exec::NewFactory(), log_, adapter::os::NewManager());
  }

  // Wraps a spec holding only what the caller sets, so the rest of a result comes from the
  // keeper's configuration and defaults.
  static ShardData Data(const std::function<void(entities::shard::ShardSpec&)>& change) {
    entities::shard::ShardSpec spec;
    change(spec);
    return entities::shard::NewShardData(entities::shard::NewCluster("uid", spec));
  }

  std::string dir_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
};

TEST_F(KeeperSettings, PlaceholdersAreFilledOnce) {
  auto k = Make();
  // The machine's own name is part of an expected value, so it is read at run time instead of
  // being written into the test.
  auto host = adapter::os::NewManager()->Hostname();
  ASSERT_TRUE(host);
  // The group id is the number at the end of the shard name: "shard-7" gives 7. Sequences such as
  // %p and %f are not placeholders and must come through unchanged.
  ParameterMap in = {{"archive_command", "cp %p /backup/{{cluster}}/{{shard}}/{{shardID}}/%f"},
                     {"log_directory", "{{keeperDir}}/log"},
                     {"cluster_name", "{{keeperName}}@{{host}}:{{keeperID}}"},
                     {"x.loop", "{{{{cluster}}}}"},
                     {"{{shard}}", "keys stay"}};
  auto out = k->PreprocessPgParams(core::Context::Background(), in);
  EXPECT_EQ(out["archive_command"], "cp %p /backup/c1/shard-7/7/%f");
  EXPECT_EQ(out["log_directory"], dir_ + "/log");
  EXPECT_EQ(out["cluster_name"], "keeper-c1-shard-7-1@" + *host + ":keeper_1");
  // Only the inner {{cluster}} is replaced, by c1. The braces left around it then look like a
  // placeholder but must stay as text.
  EXPECT_EQ(out["x.loop"], "{{c1}}") << "a replaced text is not scanned again";
  // Only values are filled in; a placeholder in a parameter's name is kept.
  EXPECT_EQ(out["{{shard}}"], "keys stay");

  // A shard name of another form leaves the group id placeholder alone.
  Config other = BaseConfig();
  other.DataDir = dir_;
  // This name has no number to take a group id from. The other placeholder in the same value is
  // still filled, so the unknown id does not stop the rest.
  other.RepGroup = "main";
  Keeper k2(other, nullptr, exec::NewFactory(), log_, adapter::os::NewManager());
  auto out2 = k2.PreprocessPgParams(core::Context::Background(), {{"a", "{{shardID}}-{{shard}}"}});
  EXPECT_EQ(out2["a"], "{{shardID}}-main");
}

// A row gives changes to the configuration and to the shard's spec, then the parameters that must
// come out with a value and those that must not appear. Parameters named in neither list are not
// checked.
TEST_F(KeeperSettings, TheParameterSet) {
  struct Case {
    const char* name;
    std::function<void(Config&)> cfg;
    std::function<void(entities::shard::ShardSpec&)> spec;
    ParameterMap want;      // entries that must hold
    // Needed because a parameter set without cause would go unnoticed if only the wanted values
    // were compared.
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"defaults",
       {},
       [](auto&) {},
       {{"unix_socket_directories", "/tmp"}, {"hot_standby", "on"}, {"wal_level", "replica"},
        {"wal_keep_size", "128"}, {"listen_addresses", "*"}, {"port", "5432"}, {"max_wal_senders", "10"},
        {"korvane.keeper_priority", "0"}},
       {"velha.node_priority", "max_replication_slots", "wal_log_hints", "velha.autorewind", "korvane.lumo_use_port",
        "korvane.cluster_uuid"}},
      {"minimal wal level is raised",
       {},
       [](auto& s) { s.PGParameters = entities::shard::PGParameters{{"wal_level", "minimal"}}; },
       {{"wal_level", "replica"}},
       {}},
      {"logical wal level stays, own wal_keep_size",
       {},
       [](auto& s) {
         // The shard's own values win over the defaults here, as wal_keep_size shows with 1GB in
         // place of 128. The port does not: "1" gives way to the keeper's configured 5432.
         s.PGParameters = entities::shard::PGParameters{{"wal_level", "logical"}, {"wal_keep_size", "1GB"},
                                                        {"work_mem", "8MB"}, {"port", "1"}};
       },
       {{"wal_level", "logical"}, {"wal_keep_size", "1GB"}, {"work_mem", "8MB"}, {"port", "5432"}},
       {}},
      {"quorum 2 with 5 more senders",
       {},
       [](auto& s) {
         // The additional senders come on top of the default for a quorum of 2: 10 + 5 = 15. The
         // slots take MaxStandbys as it is, and like wal_log_hints they are absent from the
         // default set.
         s.AdditionalWalSenders = 5;
         s.MaxStandbys = 7;
         s.UsePgrewind = true;
       },
       {{"max_wal_senders", "15"}, {"max_replication_slots", "7"}, {"wal_log_hints", "on"}},
       {}},
      {"quorum 4 without more senders",
       [](Config& c) { c.NQuorum = 4; },
       [](auto&) {},
       {{"max_wal_senders", "11"}},
       {}},
      {"priority, ports, cluster identity, rewind",
       [](Config& c) {
         // One setting feeds two parameters. Without it the korvane one is still written, as "0",
         // while velha.node_priority is left out.
         c.Priority = 3;
         c.LumoPort = "6432";
         c.KorvaneClusterUUID = "u-1";
         c.AutoRewind = true;
       },
       [](auto&) {},
       {{"korvane.keeper_priority", "3"}, {"velha.node_priority", "3"}, {"korvane.lumo_use_port", "6432"},
        {"korvane.cluster_uuid", "u-1"}, {"velha.autorewind", "true"}},
       {}},
  };
  for (const auto& c : cases) {
    // A new keeper for each row, since the configuration is fixed when the keeper is made.
    auto k = Make(c.cfg);
    auto got = k->CreatePGParameters(Data(c.spec));
    for (const auto& [name, value] : c.want) EXPECT_EQ(got[name], value) << c.name << ": " << name;
    for (const auto& name : c.absent) EXPECT_FALSE(got.contains(name)) << c.name << ": " << name;
  }
}

// The parameters saved in the local state are used only when the shard's spec asks for merging,
// and even then the keeper's own values are laid over them.
TEST_F(KeeperSettings, InitialParametersAreTheBaseOnlyWhenMerged) {
  auto k = Make();
  DBLocalState state;
  state.InitPGParameters = ParameterMap{{"max_connections", "77"}, {"port", "1"}};
  // Saved through the same keeper that builds the sets below, so both calls see the same local
  // state and differ only in the merge flag.
  ASSERT_FALSE(k->saveDBLocalState(state));
  auto merged = k->CreatePGParameters(Data([](auto& s) { s.MergePgParameters = true; }));
  EXPECT_EQ(merged["max_connections"], "77");
  // The saved port of 1 loses to the configured one, just as a port in the shard's spec does.
  EXPECT_EQ(merged["port"], "5432");
  auto plain = k->CreatePGParameters(Data([](auto&) {}));
  // The saved value is still in the local state here; with the flag unset it must not show.
  EXPECT_FALSE(plain.contains("max_connections"));
}

}  // namespace
}  // namespace vvz::keeper
