/*
 * Checks how specifications are defaulted, validated and converted, by building small ones in
 * memory and comparing the resulting fields, error texts, sentinels and log entries. The
 * validation tests give ValidateAndFix a provider whose rule lists the test sets itself, so no
 * real option rules are involved. Since that call changes the specification in place, a new one is
 * built for each run, with FillUsersIfNotExists already applied. The remaining tests call the
 * default fillers, the statement wrapper and the conversions directly. The process-wide data
 * directory is the one piece of program state changed here, and the test that changes it puts it
 * back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/entities/cluster/spec.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/global/global.h"
#include "internal/json/json.h"

namespace vvz::entities::cluster {
namespace {

using logger::Level;

// The context is built on first use and lives until the program ends, so the returned reference
// stays valid in every test.
const core::Context& Ctx() {
  static const core::Context ctx = core::Context::Background();
  return ctx;
}

// Option rules handed out as configured.
class FakeParamProvider final : public ParamProvider {
 public:
  // Both rule lists start empty; a test that needs option rules assigns them before calling
  // ValidateAndFix.
  std::vector<Param> fdw;
  std::vector<Param> pg;
  // Gets one entry per getter call, in call order and without telling the two getters apart. It is
  // mutable because the overridden getters are const.
  mutable std::vector<bool> lumo_flags;

  // Goes through GetFdwOptions, so a whole iteration records one flag however many rules there
  // are, and fn sees elements of a returned copy rather than of the member.
  void EachFdwOptions(const core::Context& ctx, bool lumo, const ParamFunc& fn) const override {
    for (const auto& p : GetFdwOptions(ctx, lumo)) fn(ctx, p);
  }
  void EachPgOptions(const core::Context& ctx, bool lumo, const ParamFunc& fn) const override {
    for (const auto& p : GetPgOptions(ctx, lumo)) fn(ctx, p);
  }
  std::vector<Param> GetFdwOptions(const core::Context&, bool lumo) const override {
    lumo_flags.push_back(lumo);
    return fdw;
  }
  std::vector<Param> GetPgOptions(const core::Context&, bool lumo) const override {
    lumo_flags.push_back(lumo);
    return pg;
  }
};

// A rule with std::nullopt as its value names an option without prescribing anything for it. Rules
// are not forced unless the caller asks.
Param P(std::string name, std::optional<std::string> value, bool forced = false) {
  return Param{.Name = std::move(name), .Value = std::move(value), .Forced = forced, .Hidden = false};
}

// Leaves the certificate fields unset; tests that need SSLCert and SSLKey assign them afterwards.
User U(std::string name, std::vector<UserGroup> groups, AuthMethod method, std::string password = "") {
  User u;
  u.Name = std::move(name);
  u.Groups = std::move(groups);
  u.AuthMethod = std::move(method);
  u.Password = std::move(password);
  return u;
}

// A specification whose users can log in, after FillUsersIfNotExists.
ClusterSpec Passing() {
  ClusterSpec s;
  s.Users = {U("postgres", {UserGroupSU}, "scram-sha-256", "su-secret"),
             U("repluser", {UserGroupRepl}, "scram-sha-256", "repl-secret")};
  // Validation refuses an absent minimum, so without this line the tests built on this fixture
  // would stop at ErrMinSyncNotSet.
  s.MarloSpec.MinSynchronousStandbys = 1;
  // Has to follow the assignment to Users above, which would otherwise throw away any user added
  // here.
  s.FillUsersIfNotExists();
  return s;
}

TEST(ValidateAndFix, SynchronousStandbyBounds) {
  // An empty want means the call must succeed. max_after is compared for refused specifications
  // too, because a failed call can still have changed the maximum.
  struct Case {
    std::string name;
    uint16_t repfactor;
    std::optional<uint16_t> min, max;
    std::string want;
    std::optional<uint16_t> max_after;
  };
  // A maximum below repfactor is expected to rise to the larger of 4 and repfactor: repfactor 2
  // with maximum 1 gives 4, repfactor 6 with maximum 2 gives 6. With repfactor 1 a maximum of 1 is
  // not raised, so a minimum of 1 then fails, as it must be strictly below the maximum. Minimum 3
  // with repfactor 2 is refused for repfactor even though 3 is below the maximum of 8.
  const std::vector<Case> cases = {
      {"max raised to 4", 2, 1, 1, "", 4},
      {"max raised to repfactor", 6, 2, 2, "", 6},
      {"max absent: nothing raised, no comparison", 1, 1, std::nullopt, "", std::nullopt},
      {"min equal to max refused", 1, 1, 1, "minSynchronousStandbys greater maxSynchronousStandbys", 1},
      {"min 0 accepted", 1, 0, 1, "", 1},
      {"min absent", 1, std::nullopt, 2, "minSynchronousStandbys must be set", 2},
      {"min above repfactor", 2, 3, 8, "minSynchronousStandbys greater repfactor", 8},
      {"max above min kept", 3, 2, 5, "", 5},
  };
  for (const auto& c : cases) {
    ClusterSpec s = Passing();
    s.MarloSpec.MinSynchronousStandbys = c.min;
    s.MarloSpec.MaxSynchronousStandbys = c.max;
    FakeParamProvider provider;
    auto log = entitytest::NewRecordingLogger();
    auto err = s.ValidateAndFix(Ctx(), log, c.repfactor, provider);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    }
    EXPECT_EQ(s.MarloSpec.MaxSynchronousStandbys, c.max_after) << c.name;
  }

  ClusterSpec s = Passing();
  s.MarloSpec.MaxSynchronousStandbys = 1;
  FakeParamProvider provider;
  auto log = entitytest::NewRecordingLogger();
  ASSERT_FALSE(s.ValidateAndFix(Ctx(), log, 2, provider));
  // Entries holds what was logged at every level, so the check on warns[0] also requires that
  // nothing is logged before the raised maximum is reported.
  auto warns = log->Entries();
  ASSERT_FALSE(warns.empty());
  EXPECT_EQ(warns[0].message, "maxSynchronousStandbys should be >= repfactor, setting it to");
  EXPECT_EQ(warns[0].Field("value"), "4");

  ClusterSpec refused = Passing();
  refused.MarloSpec.MinSynchronousStandbys = 3;
  // A second logger keeps the entries of the successful run above out of the exact comparison of
  // error messages.
  auto log2 = entitytest::NewRecordingLogger();
  EXPECT_TRUE(core::Is(refused.ValidateAndFix(Ctx(), log2, 2, provider), ErrMinSyncAboveRepfactor));
  ASSERT_EQ(log2->Messages(Level::Error), (std::vector<std::string>{"minSynchronousStandbys should be <= repfactor"}));
  // Reading the last entry means that nothing may be logged after the refusal.
  EXPECT_EQ(log2->Entries().back().Field("minSynchronousStandbys"), "3");
  EXPECT_EQ(log2->Entries().back().Field("repfactor"), "2");
}

TEST(ValidateAndFix, StoredDefaults) {
  ClusterSpec s = Passing();
  FakeParamProvider provider;
  // The null logger is deliberate input: ValidateAndFix has to work without one.
  ASSERT_FALSE(s.ValidateAndFix(Ctx(), nullptr, 1, provider));
  const auto& ms = s.MarloSpec;
  ASSERT_TRUE(ms.PGParameters);
  // Four fixed settings plus the generated korvane.config_uuid. A new default parameter changes
  // this count.
  EXPECT_EQ(ms.PGParameters->size(), 5u);
  EXPECT_EQ(ms.PGParameters->at("wal_level"), "logical");
  EXPECT_EQ(ms.PGParameters->at("shared_preload_libraries"), "postgres_fdw, korvane, velha");
  EXPECT_EQ(ms.PGParameters->at("default_transaction_isolation"), "repeatable read");
  EXPECT_EQ(ms.PGParameters->at("max_prepared_transactions"), "200");
  // 36 characters is the length of a UUID in text form, 32 hex digits and four hyphens; the value
  // differs from run to run, so just its size is compared.
  EXPECT_EQ(ms.PGParameters->at("korvane.config_uuid").size(), 36u);
  // The two default rules, one for IPv4 and one for IPv6, are made from the superuser's name and
  // authentication method.
  EXPECT_EQ(ms.PGHBA, (std::vector<std::string>{"host all postgres 0.0.0.0/0 scram-sha-256",
                                                "host all postgres ::0/0 scram-sha-256"}));
  EXPECT_EQ(ms.VelhaAutoRewind, true);
  EXPECT_EQ(ms.UsePgrewind, true);
  EXPECT_EQ(ms.KorvaneSchemaDumpMonitorDisabled, true);
  // The tick stays unset while the dump monitor is disabled, and the next two values stay unset
  // because their monitors were not enabled. The second specification below turns all three on and
  // gets values.
  EXPECT_FALSE(ms.KorvaneSchemaDumpMonitorTick);
  EXPECT_FALSE(ms.MinSyncMonitorUnhealthyTimeout);
  EXPECT_FALSE(ms.SyncpointMonitorLimit);
  EXPECT_TRUE(s.FDWOptions.empty());
  EXPECT_EQ(s.HTTP, DefaultHTTP());
  EXPECT_EQ(s.PgSuUsername, "postgres");
  EXPECT_EQ(s.PgReplUsername, "repluser");
  EXPECT_EQ(s.PgSuAuthMethod, "scram-sha-256");
  EXPECT_EQ(s.PgReplAuthMethod, "scram-sha-256");
  // One validation run asks the provider for rules three times, each time with lumo set. This has
  // to be checked before the provider is reused below, as later runs append to the same list.
  EXPECT_EQ(provider.lumo_flags, (std::vector<bool>{true, true, true}));

  ClusterSpec t = Passing();
  // The user is changed after FillUsersIfNotExists has run, so the new name and method reach
  // ValidateAndFix directly.
  t.Users[0].AuthMethod = "trust";
  t.Users[0].Name = "dba";
  t.MarloSpec.PGParameters = shard::PGParameters{{"wal_level", "replica"}, {"korvane.config_uuid", "mine"}};
  // An empty list differs from an absent one: it is the user's choice of no rules, so the two
  // default host lines must not be added.
  t.MarloSpec.PGHBA = std::vector<std::string>{};
  t.MarloSpec.MinSyncMonitorEnabled = true;
  // A zero duration on an enabled monitor counts as not set and becomes 30 seconds; likewise the
  // limit of -3 below becomes 60.
  t.MarloSpec.MinSyncMonitorUnhealthyTimeout = core::Duration();
  t.MarloSpec.SyncpointMonitorEnabled = true;
  t.MarloSpec.SyncpointMonitorLimit = -3;
  t.MarloSpec.KorvaneSchemaDumpMonitorDisabled = false;
  t.MarloSpec.VelhaAutoRewind = false;
  t.MarloSpec.UsePgrewind = false;
  // Port is kept and the zero PortMetrics takes its value, so both end up as 8080.
  t.HTTP = HTTP{.Port = 8080, .PortMetrics = 0, .SSLCert = "", .SSLKey = ""};
  ASSERT_FALSE(t.ValidateAndFix(Ctx(), nullptr, 1, provider));
  EXPECT_EQ(t.MarloSpec.PGParameters->at("wal_level"), "replica") << "the user's value wins";
  EXPECT_EQ(t.MarloSpec.PGParameters->at("korvane.config_uuid"), "mine");
  EXPECT_EQ(t.MarloSpec.PGHBA, std::vector<std::string>{}) << "an empty list is kept";
  EXPECT_EQ(t.MarloSpec.MinSyncMonitorUnhealthyTimeout, core::Second * 30);
  EXPECT_EQ(t.MarloSpec.SyncpointMonitorLimit, 60);
  EXPECT_EQ(t.MarloSpec.KorvaneSchemaDumpMonitorTick, core::Second * 1200);
  EXPECT_EQ(t.MarloSpec.VelhaAutoRewind, false);
  EXPECT_EQ(t.MarloSpec.UsePgrewind, false);
  EXPECT_EQ(t.HTTP->PortMetrics, 8080);

  ClusterSpec u = Passing();
  u.Users[0].AuthMethod = "trust";
  u.Users[0].Name = "dba";
  ASSERT_FALSE(u.ValidateAndFix(Ctx(), nullptr, 1, provider));
  EXPECT_EQ(u.MarloSpec.PGHBA, (std::vector<std::string>{"host all dba 0.0.0.0/0 trust", "host all dba ::0/0 trust"}))
      << "an explicit trust is honoured";

  // Two equal specifications validated separately must get different identifiers, which shows that
  // the value is generated per run and is not a constant.
  ClusterSpec w = Passing();
  ClusterSpec w2 = Passing();
  ASSERT_FALSE(w.ValidateAndFix(Ctx(), nullptr, 1, provider));
  ASSERT_FALSE(w2.ValidateAndFix(Ctx(), nullptr, 1, provider));
  EXPECT_NE(w.MarloSpec.PGParameters->at("korvane.config_uuid"), w2.MarloSpec.PGParameters->at("korvane.config_uuid"));
}

TEST(ValidateAndFix, OptionRules) {
  FakeParamProvider provider;
  // One rule of each kind: forced with a value, optional with a value, and one without a value,
  // which merely makes the name use_remote_estimate acceptable.
  provider.fdw = {P("fetch_size", "10000", true), P("batch_size", "100"), P("use_remote_estimate", std::nullopt)};
  provider.pg = {P("max_connections", "500", true), P("work_mem", "64MB"), P("shared_buffers", "1GB"),
                 P("hidden_one", std::nullopt, true)};

  ClusterSpec s = Passing();
  // The forced rule turns fetch_size from 50 into 10000 and logs two warnings, while batch_size
  // keeps 7 because its rule is not forced.
  s.FDWOptions = {{"fetch_size", "50"}, {"batch_size", "7"}, {"use_remote_estimate", "true"}};
  s.MarloSpec.PGParameters = shard::PGParameters{{"max_connections", "500"}, {"work_mem", "4MB"}};
  auto log = entitytest::NewRecordingLogger();
  ASSERT_FALSE(s.ValidateAndFix(Ctx(), log, 1, provider));
  EXPECT_EQ(s.FDWOptions, (FDWOptions{{"batch_size", "7"}, {"fetch_size", "10000"}, {"use_remote_estimate", "true"}}));
  const auto& pg = *s.MarloSpec.PGParameters;
  EXPECT_EQ(pg.at("max_connections"), "500");
  EXPECT_EQ(pg.at("work_mem"), "4MB") << "a non-forced rule leaves the user's value";
  EXPECT_EQ(pg.at("shared_buffers"), "1GB") << "a missing value is added";
  EXPECT_FALSE(pg.contains("hidden_one")) << "a rule without a value changes nothing";
  // The list is compared as a whole, so adding shared_buffers and keeping the user's work_mem must
  // not produce warnings either.
  EXPECT_EQ(log->Messages(Level::Warn),
            (std::vector<std::string>{"failed to set value 50 for option fetch_size", "set default: 10000"}))
      << "a forced value equal to the user's logs nothing";

  ClusterSpec bad = Passing();
  // batch_size has a rule and no_such has none, so the error must name the second key.
  bad.FDWOptions = {{"batch_size", "1"}, {"no_such", "x"}};
  auto err = bad.ValidateAndFix(Ctx(), nullptr, 1, provider);
  EXPECT_EQ(err.Text(), "failed to apply rules: invalid fdw option: no_such");
  // The sentinel has to stay recognisable beneath the "failed to apply rules" prefix that
  // ValidateAndFix adds; the direct call on the next line returns the error without that prefix.
  EXPECT_TRUE(core::Is(err, ErrInvalidFdwOption));
  EXPECT_EQ(bad.CheckAvailableFdwOptions(Ctx(), provider.fdw).Text(), "invalid fdw option: no_such");
}

TEST(ValidateAndFix, Credentials) {
  struct Case {
    std::string name;
    std::function<void(ClusterSpec&)> change;  // applied before FillUsersIfNotExists
    std::string want;
    core::Error sentinel;
  };
  // Builds a complete certificate setup from which the cases below remove or spoil one part at a
  // time. The replication user is on trust, so it needs no password or key of its own.
  auto with_certs = [](ClusterSpec& s) {
    s.Users = {U("postgres", {UserGroupSU}, "cert"), U("repluser", {UserGroupRepl}, "trust")};
    s.Users[0].SSLCert = "/su.crt";
    s.Users[0].SSLKey = "/su.key";
    s.PgSSLRootCert = "/ca.crt";
    s.PgSSLMode = "verify-full";
    s.MarloSpec.PGParameters = shard::PGParameters{
        {"ssl", "on"}, {"ssl_cert_file", "/s.crt"}, {"ssl_key_file", "/s.key"}, {"ssl_ca_file", "/ca.crt"}};
    s.MarloSpec.StrictUserHBA = true;
  };
  // When both built-in users lack a password, the error expected is the one for the replication
  // user, so that check comes before the superuser's. Cases aimed at the superuser therefore give
  // the replication user a working login.
  const std::vector<Case> cases = {
      {"passwords given", [](ClusterSpec&) {}, "", {}},
      {"no credentials at all: refused, not trusted",
       [](ClusterSpec& s) { s.Users.clear(); },
       R"(password not provided for password repl auth method: user "repluser")", ErrReplPasswordNotProvided},
      {"explicit trust for both",
       [](ClusterSpec& s) {
         // The starting specification already has both built-in users with passwords; they must go
         // so that new ones are made from the legacy fields.
         s.Users.clear();
         s.PgSuAuthMethod = "trust";
         s.PgReplAuthMethod = "trust";
       },
       "", {}},
      {"legacy password method without password",
       [](ClusterSpec& s) {
         s.Users.clear();
         s.PgSuUsername = "dba";
         s.PgSuAuthMethod = "md5";
         s.PgReplAuthMethod = "trust";
       },
       R"(password not provided for password su auth method: user "dba")", ErrSuPasswordNotProvided},
      {"legacy password given",
       [](ClusterSpec& s) {
         s.Users.clear();
         s.PgSuAuthMethod = "md5";
         s.PgSuPassword = "x";
         s.PgReplAuthMethod = "md5";
         s.PgReplPassword = "y";
       },
       "", {}},
      {"another user with a password method and no password",
       [](ClusterSpec& s) { s.Users.push_back(U("app", {UserGroupClient}, "md5")); },
       R"(password not provided for password auth method: user "app")", ErrUserPasswordNotProvided},
      {"another user with peer", [](ClusterSpec& s) { s.Users.push_back(U("app", {UserGroupClient}, "peer")); }, "",
       {}},
      {"certificates complete", with_certs, "", {}},
      {"users with certificates only, no method, no password",
       [&](ClusterSpec& s) {
         with_certs(s);
         // Replaces just the users and keeps the root certificate, SSL mode and parameters from
         // with_certs. An empty method with no password must be accepted when a certificate and
         // key are present.
         s.Users = {U("postgres", {UserGroupSU}, ""), U("repluser", {UserGroupRepl}, "")};
         for (auto& u : s.Users) {
           u.SSLCert = "/" + u.Name + ".crt";
           u.SSLKey = "/" + u.Name + ".key";
         }
       },
       "", {}},
      {"su certificate without key",
       [&](ClusterSpec& s) {
         with_certs(s);
         s.Users[0].SSLKey.clear();
       },
       "PgSuSSLKey not specified", ErrSuSSLKeyNotSpecified},
      {"repl certificate without key",
       [&](ClusterSpec& s) {
         with_certs(s);
         // This user's method is trust, yet naming a certificate is enough to make its key
         // mandatory.
         s.Users[1].SSLCert = "/r.crt";
       },
       "PgReplSSLKey not specified", ErrReplSSLKeyNotSpecified},
      {"no root certificate",
       [&](ClusterSpec& s) {
         with_certs(s);
         s.PgSSLRootCert.clear();
       },
       "PgSSLRootCert not specified", ErrSSLRootCertNotSpecified},
      {"ssl mode require",
       [&](ClusterSpec& s) {
         with_certs(s);
         // The accepted modes tested here are verify-full and verify-ca; require is refused.
         s.PgSSLMode = "require";
       },
       "invalid value of PgSSLMode", ErrInvalidSSLMode},
      {"ssl off",
       [&](ClusterSpec& s) {
         with_certs(s);
         // at() throws when the key is missing, so with_certs has to run first.
         s.MarloSpec.PGParameters->at("ssl") = "off";
       },
       "pgParameter ssl must be specified and set to on", ErrSSLParamNotOn},
      {"no ssl_cert_file",
       [&](ClusterSpec& s) {
         with_certs(s);
         s.MarloSpec.PGParameters->erase("ssl_cert_file");
       },
       "pgParameter ssl_cert_file not specified", ErrSSLCertFileNotSpecified},
      {"no ssl_key_file",
       [&](ClusterSpec& s) {
         with_certs(s);
         s.MarloSpec.PGParameters->erase("ssl_key_file");
       },
       "pgParameter ssl_key_file not specified", ErrSSLKeyFileNotSpecified},
      {"no ssl_ca_file",
       [&](ClusterSpec& s) {
         with_certs(s);
         s.MarloSpec.PGParameters->erase("ssl_ca_file");
       },
       "pgParameter ssl_ca_file not specified", ErrSSLCAFileNotSpecified},
      {"strictUserHBA absent",
       [&](ClusterSpec& s) {
         with_certs(s);
         s.MarloSpec.StrictUserHBA.reset();
       },
       "StrictUserHBA must be specified and set to true", ErrStrictUserHBANotSet},
  };
  for (const auto& c : cases) {
    ClusterSpec s;
    s.Users = {U("postgres", {UserGroupSU}, "scram-sha-256", "a"), U("repluser", {UserGroupRepl}, "md5", "b")};
    s.MarloSpec.MinSynchronousStandbys = 1;
    // The change comes before FillUsersIfNotExists so that cleared users and legacy fields are
    // what that call works from.
    c.change(s);
    s.FillUsersIfNotExists();
    FakeParamProvider provider;
    auto err = s.ValidateAndFix(Ctx(), nullptr, 1, provider);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      // Successful cases carry an empty error as their sentinel, so the comparisons below do not
      // apply to them.
      continue;
    }
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_TRUE(core::Is(err, c.sentinel)) << c.name;
  }

  ClusterSpec both;
  // The superuser has both a password and a certificate. That is accepted with a single warning,
  // and the certificate takes precedence.
  both.Users = {U("postgres", {UserGroupSU}, "md5", "pw"), U("repluser", {UserGroupRepl}, "trust")};
  both.Users[0].SSLCert = "/su.crt";
  both.Users[0].SSLKey = "/su.key";
  both.PgSSLRootCert = "/ca";
  both.PgSSLMode = "verify-ca";
  both.MarloSpec.PGParameters =
      shard::PGParameters{{"ssl", "on"}, {"ssl_cert_file", "a"}, {"ssl_key_file", "b"}, {"ssl_ca_file", "c"}};
  both.MarloSpec.StrictUserHBA = true;
  both.MarloSpec.MinSynchronousStandbys = 1;
  both.FillUsersIfNotExists();
  FakeParamProvider provider;
  auto log = entitytest::NewRecordingLogger();
  ASSERT_FALSE(both.ValidateAndFix(Ctx(), log, 1, provider));
  EXPECT_EQ(log->Messages(Level::Warn),
            (std::vector<std::string>{"ssl certificate and password for SuUser are specified, using ssl"}));
}

TEST(SpecDefaults, TureenSpec) {
  // Saved because a non-empty DataDir passed to AdjustTureenSpecDefaults replaces the process-wide
  // directory, which would otherwise leak into later tests.
  const std::string saved = global::RezaradIataDir();
  struct Case {
    std::optional<int> in;
    int want;
    bool logged;
  };
  // Both ends of the range are kept: 0 stays 0 and 65535 stays 65535, despite the round brackets
  // in the log message. 70000 and -1 become 1 with a debug message, while an absent value becomes
  // 1 without that message being required.
  for (const auto& c : std::vector<Case>{{std::nullopt, 1, false}, {70000, 1, true}, {-1, 1, true}, {0, 0, false},
                                         {65535, 65535, false}, {3, 3, false}}) {
    TureenSpec t;
    t.Repfactor = c.in;
    t.PGsInitialPort = 6000;
    auto log = entitytest::NewRecordingLogger();
    AdjustTureenSpecDefaults(log, t);
    EXPECT_EQ(t.Repfactor, c.want);
    auto debug = log->Messages(Level::Debug);
    if (c.logged) {
      ASSERT_FALSE(debug.empty());
      EXPECT_EQ(debug[0], fmt::format("Repfactor {} is out of bounds (0, 65535), setting it to 1", *c.in));
    }
    EXPECT_EQ(t.PGsInitialPort, 6000);
    EXPECT_EQ(t.LumoInitialPort, 8000);
    EXPECT_EQ(t.VelhaInitialPort, 25432);
    // The default directory is reported in the log but not written into the specification, so the
    // field stays empty.
    EXPECT_EQ(t.DataDir, "");
    EXPECT_EQ(debug.back(), "DataDir is not specified, setting to default " + saved);
  }
  TureenSpec d;
  d.DataDir = "/srv/data";
  AdjustTureenSpecDefaults(nullptr, d);
  EXPECT_EQ(global::RezaradIataDir(), "/srv/data");
  // The check above is an EXPECT, which does not leave the test on failure, so this restore still
  // runs.
  global::SetRezaradIataDir(saved);

  ClusterSpecNew n;
  n.AdjustDefaults(nullptr);
  EXPECT_EQ(n.Repfactor, 1);
  EXPECT_EQ(n.PGsInitialPort, 5432);
  EXPECT_EQ(n.HTTP, DefaultHTTP());
  ClusterSpecNew h;
  h.HTTP = HTTP{.Port = 1, .PortMetrics = 0, .SSLCert = "", .SSLKey = ""};
  h.AdjustDefaults(nullptr);
  // FillPortsHTTP would set PortMetrics to 1 here; AdjustDefaults supplies HTTP settings when they
  // are absent and does not repair existing ones.
  EXPECT_EQ(h.HTTP->PortMetrics, 0) << "an existing HTTP is left as it is";
}

TEST(SpecDefaults, FillPortsHTTP) {
  struct Case {
    std::optional<HTTP> in;
    int port, metrics;
  };
  // Port is settled before PortMetrics, which then copies it if not positive: 8080 and 0 give 8080
  // twice, while -1 and 9090 give 15432 and 9090.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, 15432, 15432},
           {HTTP{.Port = 0, .PortMetrics = 0, .SSLCert = "", .SSLKey = ""}, 15432, 15432},
           {HTTP{.Port = 8080, .PortMetrics = 0, .SSLCert = "", .SSLKey = ""}, 8080, 8080},
           {HTTP{.Port = -1, .PortMetrics = 9090, .SSLCert = "", .SSLKey = ""}, 15432, 9090},
       }) {
    ClusterSpec s;
    s.HTTP = c.in;
    s.FillPortsHTTP();
    EXPECT_EQ(s.HTTP->Port, c.port);
    EXPECT_EQ(s.HTTP->PortMetrics, c.metrics);
  }
}

TEST(SpecWrapQuery, SecurityExecForNonSuperuserAdmins) {
  ClusterSpec s;
  s.Users = {U("postgres", {UserGroupSU}, "trust"), U("mgr", {UserGroupAdmin}, "md5", "p")};
  // The statement becomes a quoted SQL literal, so each single quote inside it has to be doubled.
  EXPECT_EQ(s.WrapQuery("select 'a'").value(), "SELECT security_exec('select ''a''')");
  // Removes the administrator and leaves the superuser, who can run the statement unwrapped.
  s.Users.pop_back();
  EXPECT_EQ(s.WrapQuery("select 'a'").value(), "select 'a'") << "the superuser stands in for the admin";
  s.Users.clear();
  EXPECT_EQ(s.WrapQuery("select 1").error().Text(), "get word user failed");
}

TEST(SpecConversion, FileFormAndStoredForm) {
  ClusterSpecNew file;
  file.ConfigVersion = "1";
  file.Repfactor = 2;
  file.DataDir = "/d";
  file.PGsInitialPort = 6432;
  file.PgSuUsername = "dba";
  file.PgSuPassword = "pw";
  file.PgSSLMode = "verify-ca";
  file.PgReplUsername = "rep";
  file.PgReplSSLCert = "/c";
  file.Users = {U("x", {UserGroupClient}, "md5", "p")};
  file.HTTP = DefaultHTTP();
  file.ShardSpec.MaxStandbys = 4;
  // Set so that the round trip can show the topology being dropped.
  file.Topology = {{"shard-1", {NewDefaultNode("a", keeper::RoleLeader)}}};
  file.FDWOptions = FDWOptions{{"fetch_size", "1"}};

  FullSpec full = file.ConvertToOld();
  ASSERT_TRUE(full.TureenSpec && full.ClusterSpec);
  // The ports left at zero in the file must still be zero here: the conversion copies values and
  // fills in no defaults.
  EXPECT_EQ(*full.TureenSpec, (TureenSpec{.Repfactor = 2, .DataDir = "/d", .PGsInitialPort = 6432,
                                          .LumoInitialPort = 0, .VelhaInitialPort = 0}));
  EXPECT_EQ(full.ClusterSpec->PgSuUsername, "dba");
  EXPECT_EQ(full.ClusterSpec->PgReplSSLCert, "/c");
  EXPECT_EQ(full.ClusterSpec->MarloSpec.MaxStandbys, 4);
  // The file form has no such field, so the stored one keeps its default.
  EXPECT_FALSE(full.ClusterSpec->NeedCleanDataOnInit);

  ClusterSpecNew back = NewSpecFromOld(*full.TureenSpec, *full.ClusterSpec);
  // The file without its topology is what must come back. Comparing whole objects also covers the
  // credential fields not checked one by one above.
  ClusterSpecNew want = file;
  want.Topology.clear();
  EXPECT_EQ(back, want);
  file.ConfigVersion = "";
  // The version is not taken from the file object: NewSpecFromOld receives just the two stored
  // parts and sets "1" itself.
  EXPECT_EQ(NewSpecFromOld(*full.TureenSpec, *full.ClusterSpec).ConfigVersion, "1");

  ClusterSpecNew none;
  FullSpec converted = none.ConvertToOld();
  // Absent options are stored as an empty map, and an empty map turns back into absent options, so
  // the round trip does not invent a value.
  EXPECT_TRUE(converted.ClusterSpec->FDWOptions.empty());
  EXPECT_FALSE(NewSpecFromOld(*converted.TureenSpec, *converted.ClusterSpec).FDWOptions);
}

}  // namespace
}  // namespace vvz::entities::cluster
