// A new leader's set-up on a real PostgreSQL 15: the sharding extension,
// security_exec, the cluster's roles with the administrators' grants, and
// that no password reaches the server's log.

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
