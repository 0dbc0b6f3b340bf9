// A new leader's set-up on a real PostgreSQL 15: the sharding extension,
// security_exec, the cluster's roles with the administrators' grants, and
// that no password reaches the server's log.

#include "internal/entities/cluster/spec.h"
#include "internal/keeper/pgmanager/instance_test_fixture.h"

namespace vvz::keeper::pgmanager::testing {
namespace {

#define ASSERT_OK(expr)                         \
  do {                                          \
    auto ok_err_ = (expr);                      \
    ASSERT_FALSE(ok_err_) << ok_err_.Text();    \
  } while (0)

using entities::cluster::UserGroup;

// What the grants name and the installed extension may not hold yet.
constexpr const char* kGrantTargets =
    "DO $$ BEGIN\n"
    "  IF to_regprocedure('korvane.attach_node_to_cluster(text,text[],text)') IS NULL THEN\n"
    "    CREATE FUNCTION korvane.attach_node_to_cluster(text, text[], text) RETURNS void\n"
    "      LANGUAGE sql AS 'SELECT NULL::void';\n"
    "  END IF;\n"
    "  IF to_regprocedure('korvane.dictionary_check()') IS NULL THEN\n"
    "    CREATE FUNCTION korvane.dictionary_check() RETURNS void LANGUAGE sql AS 'SELECT NULL::void';\n"
    "  END IF;\n"
    "  IF to_regclass('public.pg_profile') IS NULL THEN\n"
    "    CREATE VIEW public.pg_profile AS SELECT rolname FROM pg_catalog.pg_roles;\n"
    "  END IF;\n"
    "  IF to_regclass('public.pg_role_password') IS NULL THEN\n"
    "    CREATE VIEW public.pg_role_password AS SELECT rolname, rolpassword FROM pg_catalog.pg_authid;\n"
    "  END IF;\n"
    "END $$";

User MakeUser(std::string name, std::vector<UserGroup> groups, std::string password, std::string cert = "") {
  return User{.Name = std::move(name),
              .Groups = std::move(groups),
              .AuthMethod = "scram-sha-256",
              .Password = std::move(password),
              .SSLCert = std::move(cert)};
}

class Setup : public Instance {
 protected:
  // A manager of the same instance with the given cluster users.
  ManagerPtr WithUsers(std::vector<User> users) {
    auto m = Manager::New(keeperDir_, info_, adapter::os::NewManager(), exec::NewFactory(),
                          pg::connect::NewConnector(logger::silent::New()), std::move(users));
    EXPECT_TRUE(m) << m.error().Text();
    return m ? *m : nullptr;
  }

  void Prepare() {
    InitAndStart();
    ASSERT_OK(m_->CreateExtensionKorvane(ctx_, info_->GetLocalSUConnParams().ConnString()));
    ASSERT_OK(m_->CreateSecurityDefiner(ctx_));
    ASSERT_OK(Exec(kGrantTargets));
    // Every statement goes to the log unless a session says otherwise.
    ASSERT_OK(Exec("ALTER SYSTEM SET log_statement = 'all'"));
    ASSERT_OK(Exec("SELECT pg_reload_conf()"));
  }

  core::Error ConnectAs(const std::string& user, const std::string& password) {
    ConnParams p{{"dbname", "postgres"}, {"user", user}, {"host", "/tmp"}, {"port", std::to_string(port_)},
                 {"password", password}};
    auto conn = connector_->Connect(ctx_, p.ConnString());
    if (!conn) return conn.error();
    (void)(*conn)->Close(ctx_);
    return {};
  }
};

TEST_F(Setup, RolesGrantsAndQuietPasswords) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const std::string admin = "Ad Min\"x";
  const std::string admin_password = "p'w d\\" + RandomText(8);
  const std::string client_password = RandomText(12);
  const std::string repl_password = RandomText(12);
  auto m = WithUsers({
      MakeUser("postgres", {"su"}, suPassword_),
      MakeUser("velha_replication_user", {"repl"}, "never-set"),
      MakeUser(admin, {"admin"}, admin_password),
      MakeUser("admin2", {"admin"}, RandomText(10)),
      MakeUser("app", {"client"}, client_password),
      MakeUser("repluser", {"repl"}, repl_password),
      MakeUser("certuser", {"client"}, "ignored-password", "/nonexistent/cert.pem"),
  });
  ASSERT_TRUE(m);
  auto err = m->SetupRoles(ctx_);
  ASSERT_FALSE(err) << err.Text() << "\n" << ServerLog();

  // Attributes: login for all, replication only for the replication user.
  struct RoleCase {
    std::string name;
    std::string want;  // "login,replication" as t/f
  };
  for (const auto& c : std::vector<RoleCase>{{admin, "t,f"}, {"admin2", "t,f"}, {"app", "t,f"},
                                             {"repluser", "t,t"}, {"certuser", "t,f"}}) {
    auto got = Query("SELECT rolcanlogin::text || ',' || rolreplication::text FROM pg_roles WHERE rolname = " +
                     pg::QL(c.name));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got == "true,false" ? "t,f" : *got == "true,true" ? "t,t" : *got, c.want) << c.name;
  }
  EXPECT_EQ(*Query("SELECT count(*)::text FROM pg_roles WHERE rolname = 'velha_replication_user'"), "0")
      << "the velha user is left alone";
  EXPECT_EQ(*Query("SELECT coalesce(rolpassword, 'none') FROM pg_authid WHERE rolname = 'certuser'"), "none");

  // The passwords are exactly the configured ones.
  EXPECT_FALSE(ConnectAs(admin, admin_password));
  EXPECT_FALSE(ConnectAs("app", client_password));
  EXPECT_FALSE(ConnectAs("repluser", repl_password));
  EXPECT_TRUE(ConnectAs("app", client_password + "x"));

  // Administrators: grants and one row each, in list order; nobody else.
  EXPECT_EQ(*Query("SELECT string_agg(usename || ':' || system::text || ':' || (passwd = " + pg::QL(admin_password) +
                   ")::text, ',' ORDER BY usename) FROM korvane.users WHERE usename IN (" + pg::QL(admin) +
                   ", 'admin2', 'app')"),
            admin + ":true:true,admin2:true:false");
  EXPECT_EQ(*Query("SELECT has_function_privilege(" + pg::QL(admin) + ", 'security_exec(text)', 'execute')::text"),
            "true");
  EXPECT_EQ(*Query("SELECT has_function_privilege('app', 'security_exec(text)', 'execute')::text"), "false");
  EXPECT_EQ(*Query("SELECT has_table_privilege(" + pg::QL(admin) + ", 'korvane.repgroups', 'delete')::text"),
            "true");
  EXPECT_EQ(*Query("SELECT pg_has_role(" + pg::QL(admin) + ", 'pg_monitor', 'usage')::text"), "true");

  // No password of any role reached the log, though every statement is logged.
  const std::string log = ServerLog();
  for (const auto& secret : {admin_password, client_password, repl_password, suPassword_}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a password in the server log";
  }
}

// security_exec runs any statement as the superuser: from its creation on
// only the administrators may call it, and its search path is fixed, with
// the sample specification's users (no administrator) as with an
// administrator added later.
TEST_F(Setup, OnlyAdministratorsMayRunSecurityExec) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  entities::cluster::ClusterSpec sample;
  sample.PgSuAuthMethod = sample.PgReplAuthMethod = "scram-sha-256";
  sample.PgSuPassword = suPassword_;
  sample.PgReplPassword = RandomText(12);
  sample.FillUsersIfNotExists(entities::cluster::AuthMethodTrust);
  auto m = WithUsers(sample.Users);
  ASSERT_TRUE(m);
  ASSERT_OK(m->SetupRoles(ctx_));
  // velhactl makes velha's user; a plain role comes later, with nothing.
  ASSERT_OK(Exec("CREATE ROLE velha_replication_user LOGIN REPLICATION; CREATE ROLE fresh LOGIN"));
  auto may_run = [&](const std::string& role) {
    auto got = Query("SELECT has_function_privilege(" + pg::QL(role) + ", 'security_exec(text)', 'execute')::text");
    EXPECT_TRUE(got) << role << ": " << got.error().Text();
    return got ? *got : "";
  };
  for (const std::string& role : {std::string(entities::cluster::DefaultReplUsername),
                                  std::string("velha_replication_user"), std::string("fresh")}) {
    EXPECT_EQ(may_run(role), "false") << role << " without an administrator in the cluster";
  }
  EXPECT_EQ(Query("SELECT array_to_string(proconfig, ';') FROM pg_proc WHERE proname = 'security_exec'").value_or("?"),
            "search_path=pg_catalog, pg_temp");

  auto with_admin = WithUsers({MakeUser("postgres", {"su"}, suPassword_), MakeUser("boss", {"admin"}, "b")});
  ASSERT_TRUE(with_admin);
  ASSERT_OK(with_admin->SetupRoles(ctx_));
  EXPECT_EQ(may_run("boss"), "true");
  for (const std::string& role : {std::string(entities::cluster::DefaultReplUsername),
                                  std::string("velha_replication_user"), std::string("fresh")}) {
    EXPECT_EQ(may_run(role), "false") << role << " beside an administrator";
  }
  // The administrator reaches the statement's result through it; a plain
  // role is refused by the server.
  ConnParams boss{{"dbname", "postgres"}, {"user", "boss"}, {"host", "/tmp"}, {"port", std::to_string(port_)},
                  {"password", "b"}};
  auto conn = connector_->Connect(ctx_, boss.ConnString());
  ASSERT_TRUE(conn) << conn.error().Text();
  // (Its search path holds no schema a caller could plant objects in:
  // the statements name their schemas.)
  auto run = (*conn)->Exec(ctx_, "SELECT security_exec('CREATE TABLE public.made_by_boss(n int)')");
  EXPECT_FALSE(run) << run.Text();
  (void)(*conn)->Close(ctx_);
  EXPECT_EQ(Query("SELECT pg_get_userbyid(relowner)::text FROM pg_class WHERE relname = 'made_by_boss'").value_or("?"),
            "postgres");
  ASSERT_OK(Exec("ALTER ROLE fresh PASSWORD 'f'"));
  ConnParams fresh{{"dbname", "postgres"}, {"user", "fresh"}, {"host", "/tmp"}, {"port", std::to_string(port_)},
                   {"password", "f"}};
  conn = connector_->Connect(ctx_, fresh.ConnString());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto refused = (*conn)->Exec(ctx_, "SELECT security_exec('CREATE TABLE public.made_by_fresh(n int)')");
  (void)(*conn)->Close(ctx_);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Text().find("permission denied for function security_exec"), std::string::npos) << refused.Text();
}

TEST_F(Setup, AFailedGrantLeavesNoTraceOfThatAdministrator) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_OK(Exec("ALTER TABLE korvane.repgroups RENAME TO repgroups_gone"));
  auto m = WithUsers({MakeUser("postgres", {"su"}, suPassword_), MakeUser("app", {"client"}, "a"),
                      MakeUser("boss", {"admin"}, "b"), MakeUser("late", {"client"}, "c")});
  ASSERT_TRUE(m);
  auto err = m->SetupRoles(ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("korvane.repgroups"), std::string::npos) << err.Text();
  EXPECT_EQ(*Query("SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE rolname IN "
                   "('app', 'boss', 'late')"),
            "app,boss")
      << "the roles before the failure stay, the ones after it are not made";
  EXPECT_EQ(*Query("SELECT count(*)::text FROM korvane.users WHERE usename = 'boss'"), "0");
  EXPECT_EQ(*Query("SELECT has_database_privilege('boss', 'postgres', 'create')::text"), "false")
      << "the grants before the failing one are rolled back too";
  // The extension exists now, so a second creation fails with the server's error.
  EXPECT_TRUE(m->CreateExtensionKorvane(ctx_, info_->GetLocalSUConnParams().ConnString()));
  EXPECT_FALSE(m->CreateSecurityDefiner(ctx_)) << "the function is replaced";
}

}  // namespace
}  // namespace vvz::keeper::pgmanager::testing
