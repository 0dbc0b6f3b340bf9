#include <sys/stat.h>
#include <unistd.h>

#include "internal/keeper/pgmanager/test_fixture.h"

namespace vvz::keeper::pgmanager {
namespace {

using testing::ManagerFiles;

TEST(ManagerNew, RefusesMissingCollaboratorsInOrder) {
  auto info = std::make_shared<testing::StaticConnectInfo>("5432", "postgres", "");
  auto osm = adapter::os::NewManager();
  auto factory = exec::NewFactory();
  auto connector = pg::connect::NewConnector(logger::silent::New());
  struct Case {
    const char* name;
    std::string dir;
    ConnectInfoPtr info;
    pg::connect::ConnectorPtr connector;
    adapter::os::ManagerPtr osm;
    exec::CommandFactoryPtr factory;
    core::Error want;
  };
  const Case cases[] = {
      {"no datadir, nothing else", "", nullptr, nullptr, nullptr, nullptr, ErrInvalidDataDir},
      {"no connect info", "d", nullptr, nullptr, nullptr, nullptr, ErrInvalidConnectInfo},
      {"no connector", "d", info, nullptr, nullptr, nullptr, ErrInvalidConnector},
      {"no os manager", "d", info, connector, nullptr, nullptr, ErrInvalidOSManager},
      {"no exec factory", "d", info, connector, osm, nullptr, ErrInvalidExecFactory},
  };
  for (const auto& c : cases) {
    auto m = Manager::New(c.dir, c.info, c.osm, c.factory, c.connector, {});
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error(), c.want) << c.name << ": " << m.error().Text();
  }
  auto m = Manager::New("data/", info, osm, factory, connector, {});
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->DataDir(), (std::filesystem::current_path() / "data").string() + "/postgres");
}

TEST_F(ManagerFiles, PostgresqlConfHoldsParametersVelhaIncludeAndRecoverySettings) {
  Write("postgresql.velha.conf", "port = 5433\nvelha.id = 1\n");
  m_->SetParameters(ParameterMap{{"listen_addresses", "*"},
                                 {"port", "5432"},
                                 {"shared_preload_libraries", "postgres_fdw, velha, korvane"},
                                 {"application_name", "it's"}});
  m_->SetRecoveryOptions(RecoveryOptions{
      RecoveryModeRecovery,
      ParameterMap{{"restore_command", "cp '/arch/%f' %p"}, {"recovery_target_action", "promote"}}});
  ASSERT_FALSE(m_->writeConf(ctx_));
  EXPECT_EQ(Read("postgresql.conf"), Golden("postgresql.conf.golden"));
  struct stat st {};
  ASSERT_EQ(::stat(P("postgresql.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ManagerFiles, PostgresqlConfWithoutVelhaSettingsOrRecovery) {
  m_->SetParameters(ParameterMap{{"shared_preload_libraries", "velha,korvane"}, {"port", "5432"}});
  ASSERT_FALSE(m_->writeConf(ctx_));
  EXPECT_EQ(Read("postgresql.conf"), "port = '5432'\nshared_preload_libraries = 'velha,korvane'\n");

  // An empty settings file of the extension adds no include line.
  Write("postgresql.velha.conf", "");
  m_->SetRecoveryOptions(RecoveryOptions{RecoveryModeNone, ParameterMap{{"restore_command", "x"}}});
  ASSERT_FALSE(m_->writeConf(ctx_));
  EXPECT_EQ(Read("postgresql.conf"), "port = '5432'\nshared_preload_libraries = 'velha,korvane'\n");
}

// Nothing that could add a line to the file gets there, and the file in
// place stays as it was.
TEST_F(ManagerFiles, BadParametersNeverReachTheFile) {
  Write("postgresql.conf", "port = '5432'\n");
  struct Case {
    const char* name;
    ParameterMap parameters;
    std::optional<RecoveryOptions> recovery;
    const char* error;
  };
  const Case cases[] = {
      {"name with a line break", {{"work_mem\nlisten_addresses", "4MB"}}, std::nullopt,
       R"(error writing postgresql.conf file: invalid parameter name "work_mem\nlisten_addresses")"},
      {"value with a line break", {{"work_mem", "4MB'\nlisten_addresses = '*"}}, std::nullopt,
       R"(error writing postgresql.conf file: value of parameter "work_mem" holds a line break or a NUL byte)"},
      {"recovery value with a carriage return", {{"port", "5432"}},
       RecoveryOptions{RecoveryModeRecovery, ParameterMap{{"restore_command", "cp\r%f"}}},
       R"(error writing postgresql.conf file: value of parameter "restore_command" holds a line break or a NUL byte)"},
  };
  for (const auto& c : cases) {
    m_->SetParameters(c.parameters);
    m_->SetRecoveryOptions(c.recovery);
    auto err = m_->writeConfs(ctx_);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.error) << c.name;
    EXPECT_EQ(Read("postgresql.conf"), "port = '5432'\n") << c.name;
    EXPECT_FALSE(Exists("pg_hba.conf")) << c.name;
    EXPECT_FALSE(Exists("recovery.signal")) << c.name;
  }
}

TEST_F(ManagerFiles, VelhaConfKeepsItsKeysAndUpdatesChangedValues) {
  Write("postgresql.velha.conf",
        "# written by the extension\n"
        "velha.autorewind = 'on'\n"
        "\n"
        "  port =   5433\n"
        "application_name = 'node_1'\n");
  struct Case {
    const char* name;
    ParameterMap wanted;
    const char* want;
  };
  const Case cases[] = {
      {"same value without quotes keeps the text", {{"velha.autorewind", "on"}},
       "application_name = 'node_1'\nport = 5433\nvelha.autorewind = 'on'\n"},
      {"changed values are quoted", {{"velha.autorewind", "off"}, {"port", "5434"}, {"work_mem", "4MB"}},
       "application_name = 'node_1'\nport = '5434'\nvelha.autorewind = 'off'\n"},
      {"a quote inside is doubled", {{"application_name", "'node's'"}},
       "application_name = 'node''s'\nport = '5434'\nvelha.autorewind = 'off'\n"},
  };
  for (const auto& c : cases) {
    m_->SetParameters(c.wanted);
    ASSERT_FALSE(m_->WriteVelhaConf(ctx_)) << c.name;
    EXPECT_EQ(Read("postgresql.velha.conf"), c.want) << c.name;
  }
  // The keys it sets are left out of postgresql.conf, which includes it.
  m_->SetParameters(ParameterMap{{"port", "5434"}, {"work_mem", "4MB"}});
  ASSERT_FALSE(m_->writeConf(ctx_));
  EXPECT_EQ(Read("postgresql.conf"), "work_mem = '4MB'\ninclude 'postgresql.velha.conf'\n");
}

TEST_F(ManagerFiles, VelhaConfIsCreatedEmptyWhenAbsent) {
  auto conf = m_->VelhaConfig();
  ASSERT_FALSE(conf);
  EXPECT_TRUE(adapter::os::IsNotExist(conf.error())) << conf.error().Text();
  auto node = m_->CurrentVelhaConfig(ctx_);
  ASSERT_FALSE(node);
  EXPECT_TRUE(adapter::os::IsNotExist(node.error())) << node.error().Text();

  m_->SetParameters(ParameterMap{{"port", "5432"}});
  ASSERT_FALSE(m_->WriteVelhaConf(ctx_));
  EXPECT_TRUE(Exists("postgresql.velha.conf"));
  EXPECT_EQ(Read("postgresql.velha.conf"), "");
  ASSERT_FALSE(m_->writeConf(ctx_));
  EXPECT_EQ(Read("postgresql.conf"), "port = '5432'\n");

  Write("pg_velha/velha.conf", "synchronous_standby_names = 'MIN 1 (a, b)'\nnode_count = 3\n");
  node = m_->CurrentVelhaConfig(ctx_);
  ASSERT_TRUE(node) << node.error().Text();
  EXPECT_EQ(*node, (ParameterMap{{"node_count", "3"}, {"synchronous_standby_names", "'MIN 1 (a, b)'"}}));
}

TEST_F(ManagerFiles, PgHbaWritesEachRuleOnceAndCopiesTheExtensionsRules) {
  m_->SetHBA(std::vector<std::string>{"local all postgres trust", "host all all 0.0.0.0/0 md5",
                                      "local all postgres trust"});
  ASSERT_FALSE(m_->WritePgHba());
  EXPECT_EQ(Read("pg_hba.conf"), "local all postgres trust\nhost all all 0.0.0.0/0 md5\n");

  // The server has no include directive for this file: the extension's
  // rules are copied in.
  Write("pg_hba.velha.conf", "host replication all 0.0.0.0/0 md5\n");
  ASSERT_FALSE(m_->WritePgHba());
  EXPECT_EQ(Read("pg_hba.conf"),
            "local all postgres trust\nhost all all 0.0.0.0/0 md5\nhost replication all 0.0.0.0/0 md5\n\n");

  m_->SetHBA(std::vector<std::string>{});
  ASSERT_FALSE(m_->WritePgHba());
  EXPECT_EQ(Read("pg_hba.conf"), "\nhost replication all 0.0.0.0/0 md5\n\n");

  // A rule with a line break would smuggle in a second one.
  m_->SetHBA(std::vector<std::string>{"host all alice 10.0.0.1/32 md5\nhost all all 0.0.0.0/0 trust"});
  auto err = m_->WritePgHba();
  ASSERT_TRUE(err);
  EXPECT_EQ(Read("pg_hba.conf"), "\nhost replication all 0.0.0.0/0 md5\n\n");
}

TEST_F(ManagerFiles, WriteConfsLeavesAnExistingPgHbaWhenAsked) {
  m_->SetParameters(ParameterMap{{"port", "5432"}});
  m_->SetHBA(std::vector<std::string>{"local all all peer"});
  m_->WithDisablePgHBAWrite(true);
  ASSERT_FALSE(m_->writeConfs(ctx_));
  EXPECT_EQ(Read("pg_hba.conf"), "local all all peer\n");

  m_->SetHBA(std::vector<std::string>{"local all all trust"});
  ASSERT_FALSE(m_->writeConfs(ctx_));
  EXPECT_EQ(Read("pg_hba.conf"), "local all all peer\n");

  m_->WithDisablePgHBAWrite(false);
  ASSERT_FALSE(m_->writeConfs(ctx_));
  EXPECT_EQ(Read("pg_hba.conf"), "local all all trust\n");
}

TEST_F(ManagerFiles, RecoverySignalOnlyInRecoveryModeAndNeverRemoved) {
  m_->SetParameters(ParameterMap{{"port", "5432"}});
  ASSERT_FALSE(m_->writeConfs(ctx_));
  EXPECT_FALSE(Exists("recovery.signal"));

  m_->SetRecoveryOptions(RecoveryOptions{RecoveryModeRecovery, ParameterMap{{"restore_command", "false"}}});
  ASSERT_FALSE(m_->writeConfs(ctx_));
  EXPECT_TRUE(Exists("recovery.signal"));
  EXPECT_EQ(Read("recovery.signal"), "");
  EXPECT_EQ(Read("postgresql.conf"), "port = '5432'\nrestore_command = 'false'\n");

  m_->SetRecoveryOptions(std::nullopt);
  ASSERT_FALSE(m_->writeConfs(ctx_));
  EXPECT_EQ(Read("postgresql.conf"), "port = '5432'\n");
  EXPECT_TRUE(Exists("recovery.signal"));
}

TEST_F(ManagerFiles, AutoConfLosesOnlyTheKeepersSettings) {
  struct Case {
    const char* name;
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {"settings of the server stay",
       "# Do not edit this file manually!\n"
       "primary_conninfo = 'host=a'\n"
       "primary_conninfo='host=b'\n"
       "work_mem = '4MB'\n"
       "restore_command = 'cp %f %p'\n"
       "recovery_target_lsn = '0/1'\n"
       "recovery_target_timeline = 'latest'\n"
       "recovery_target_action = 'promote'\n"
       "primary_slot_name = 's'\n",
       "# Do not edit this file manually!\nprimary_conninfo='host=b'\nwork_mem = '4MB'\n"},
      {"only dropped lines leave an empty file", "primary_conninfo = 'host=a'\n", ""},
      {"nothing to drop", "work_mem = '4MB'", "work_mem = '4MB'"},
  };
  for (const auto& c : cases) {
    Write("postgresql.auto.conf", c.content);
    ASSERT_FALSE(m_->cleanupPostgresqlAutoConf()) << c.name;
    ASSERT_TRUE(Exists("postgresql.auto.conf")) << c.name;
    EXPECT_EQ(Read("postgresql.auto.conf"), c.want) << c.name;
  }
  std::filesystem::remove(P("postgresql.auto.conf"));
  ASSERT_FALSE(m_->cleanupPostgresqlAutoConf());
  EXPECT_FALSE(Exists("postgresql.auto.conf"));
}

TEST_F(ManagerFiles, AppliedCopiesAreTakenOnlyWhenAsked) {
  m_->SetParameters(ParameterMap{{"port", "5432"}});
  m_->SetHBA(std::vector<std::string>{"local all all peer"});
  EXPECT_FALSE(m_->CurParameters());
  EXPECT_FALSE(m_->CurHBA());
  EXPECT_FALSE(m_->CurRecoveryOptions());
  m_->UpdateCurParameters();
  m_->UpdateCurHba();
  m_->UpdateCurRecoveryOptions();
  m_->SetParameters(ParameterMap{{"port", "6000"}});
  EXPECT_EQ(m_->CurParameters(), (ParameterMap{{"port", "5432"}}));
  EXPECT_EQ(m_->CurHBA(), (std::vector<std::string>{"local all all peer"}));
  EXPECT_EQ(m_->CurRecoveryOptions(), NewRecoveryOptions());
}

TEST(QueryError, WrapsOnce) {
  auto cause = core::New("ERROR: unrecognized configuration parameter \"enable_csn_visibility\"");
  auto err = makeQueryError("SET enable_csn_visibility to off", cause);
  EXPECT_EQ(err.Text(),
            "query: \"SET enable_csn_visibility to off\" error: ERROR: unrecognized configuration parameter "
            "\"enable_csn_visibility\"");
  EXPECT_TRUE(core::Is(err, cause));
  EXPECT_EQ(makeQueryError("select 1", err), err);
}

}  // namespace
}  // namespace vvz::keeper::pgmanager
