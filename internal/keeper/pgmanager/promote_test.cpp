// Promotion on real PostgreSQL 15 servers with the sharding extension: the
// local instance (group 1) repoints the foreign server of its group on the
// other groups' primaries, in parallel, then leaves pre-promote mode.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "internal/keeper/pgmanager/instance_test_fixture.h"

namespace vvz::keeper::pgmanager::testing {
namespace {

// Runs KorvanePromote against live servers and judges it by what it leaves behind: the options
// stored on the remotes, the number of procedure calls there, and the mode of the local instance.
// The remotes start first because their ports go into the local catalogue; each remote's catalogue
// is then filled by hand, and the mode is switched on before the promotion. The last test needs no
// remote and checks the server list and the connection strings. ASSERT_OK evaluates its expression
// once and returns from the enclosing function on an error, so it fits void functions only.
#define ASSERT_OK(expr)                         \
  do {                                          \
    auto ok_err_ = (expr);                      \
    ASSERT_FALSE(ok_err_) << ok_err_.Text();    \
  } while (0)

// On a remote primary of group `rgid`: its own row and the server of
// group 1 with the given options, as the extension's membership makes them.
std::string RemoteCatalogue(int rgid, const std::string& options) {
  // The options argument is a whole OPTIONS clause and fills the first placeholder, the group id
  // the second. For group 2 this gives the rows (2, NULL) and (1, oid of korvane_rg_1), the second
  // being the one that kSrvOptionsCheck looks up by the local group's id.
  return fmt::format(
      "CREATE SERVER korvane_rg_1 FOREIGN DATA WRAPPER korvane_fdw {};\n"
      "INSERT INTO korvane.repgroups VALUES ({}, NULL), (1, (SELECT oid FROM pg_foreign_server "
      "WHERE srvname = 'korvane_rg_1'));",
      options, rgid);
}

// How often the extension's repointing procedure ran on a server.
constexpr const char* kProcedureCalls =
    "SELECT coalesce(sum(calls), 0)::text FROM pg_stat_user_functions WHERE funcname = 'update_foreign_server'";

// Adds further primaries to the single local instance of the base fixture. The helpers that assert
// return early on a failure without ending the test, hence the ASSERT_NO_FATAL_FAILURE around
// their calls.
class Promotion : public Instance {
 protected:
  struct Remote {
    int port = 0;
    std::shared_ptr<StaticConnectInfo> info;
    ManagerPtr m;
  };

  // A second primary: its own keeper directory and port, the same users.
  void StartRemote(Remote& r) {
    // An array and not a constant, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/keeper-pg-remote-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Recorded before anything else can fail, so TearDown removes the directory even if the server
    // never starts.
    remoteDirs_.push_back(tmpl);
    auto port = testsupport::net::FreePort();
    ASSERT_TRUE(port);
    r.port = *port;
    r.info = std::make_shared<StaticConnectInfo>(std::to_string(r.port), "postgres", suPassword_);
    auto m = Manager::New(tmpl, r.info, adapter::os::NewManager(), exec::NewFactory(), connector_,
                          DefaultUsers(suPassword_, velhaPassword_));
    ASSERT_TRUE(m);
    r.m = *m;
    started_.push_back(r.m->DataDir());
    ASSERT_OK(r.m->Init(ctx_, InitConfig{}));
    auto params = BaseParameters();
    // Must be the port given to r.info above, since the helpers and the manager connect by that.
    params["port"] = std::to_string(r.port);
    // PostgreSQL does not count function calls by default; without this setting kProcedureCalls
    // would read 0 whatever happened.
    params["track_functions"] = "all";
    r.m->SetParameters(params);
    r.m->SetHBA(BaseHBA());
    ASSERT_OK(r.m->StartTmpMerged(ctx_));
    ASSERT_OK(r.m->WaitReady(ctx_, core::Second * 60));
    ASSERT_OK(RemoteExec(r, "CREATE EXTENSION korvane CASCADE"));
  }

  // Opens a connection of its own for each call and closes it before handing back the error. The
  // text may hold several statements, as RemoteCatalogue's does.
  core::Error RemoteExec(const Remote& r, const std::string& sql) {
    auto conn = connector_->Connect(ctx_, r.info->GetLocalSUConnParams().ConnString());
    if (!conn) return conn.error();
    auto err = (*conn)->Exec(ctx_, sql);
    (void)(*conn)->Close(ctx_);
    return err;
  }
  // Reads a single value into a string, which is why kProcedureCalls casts its sum to text.
  core::Result<std::string> RemoteQuery(const Remote& r, const std::string& sql) {
    auto conn = connector_->Connect(ctx_, r.info->GetLocalSUConnParams().ConnString());
    if (!conn) return core::Fail(conn.error());
    std::string out;
    auto err = (*conn)->QueryRow(ctx_, sql).Scan(out);
    (void)(*conn)->Close(ctx_);
    if (err) return core::Fail(err);
    return out;
  }
  // Sorted, so that the result can be compared as one string: host, lumo_port, port. An error's
  // text comes back in place of the options and shows up in the failed comparison.
  std::string RemoteOptions(const Remote& r) {
    auto got = RemoteQuery(r, "SELECT string_agg(o, ' ' ORDER BY o) FROM pg_foreign_server, unnest(srvoptions) o "
                              "WHERE srvname = 'korvane_rg_1'");
    return got ? *got : got.error().Text();
  }

  // The local group 1 with its servers of groups 2 and 3 (the extension's wrapper).
  void PrepareLocal(int port2, int port3) {
    InitAndStart();
    ASSERT_OK(m_->CreateExtensionKorvane(ctx_, info_->GetLocalSUConnParams().ConnString()));
    // The row (1, NULL) is what makes GetLocalReplGroupId answer 1. Both servers name the socket
    // directory /tmp as host, so a test whose masters map says the same leaves the record as it
    // is, and one that names another host exercises the override.
    ASSERT_OK(Exec(fmt::format(
        "CREATE EXTENSION IF NOT EXISTS postgres_fdw;\n"
        "CREATE SERVER korvane_rg_2 FOREIGN DATA WRAPPER korvane_fdw OPTIONS (dbname 'postgres', host '/tmp', "
        "port '{}');\n"
        "CREATE SERVER korvane_rg_3 FOREIGN DATA WRAPPER korvane_fdw OPTIONS (dbname 'postgres', host '/tmp', "
        "port '{}');\n"
        "INSERT INTO korvane.repgroups VALUES (1, NULL),\n"
        " (2, (SELECT oid FROM pg_foreign_server WHERE srvname = 'korvane_rg_2')),\n"
        " (3, (SELECT oid FROM pg_foreign_server WHERE srvname = 'korvane_rg_3'));",
        port2, port3)));
  }

  void TearDown() override {
    // The base teardown goes first, while the remotes' directories still exist. The error_code
    // overload below keeps a failed removal from throwing.
    Instance::TearDown();
    for (const auto& d : remoteDirs_) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }

  std::vector<std::string> remoteDirs_;
};

// Covers both outcomes of the option check in one promotion: group 2 matches none of the three
// options and gets one procedure call, group 3 matches all three and gets none.
TEST_F(Promotion, RepointsEveryOtherGroupThenLeavesPrePromoteMode) {
  Remote r2, r3;
  ASSERT_NO_FATAL_FAILURE(StartRemote(r2));
  ASSERT_NO_FATAL_FAILURE(StartRemote(r3));
  ASSERT_NO_FATAL_FAILURE(PrepareLocal(r2.port, r3.port));
  // The local server's port, which KorvanePromote takes from the local connection parameters and
  // not from an argument.
  const std::string here = std::to_string(port_);
  // Group 2 points elsewhere; group 3 already points here.
  ASSERT_OK(RemoteExec(r2, RemoteCatalogue(2, "OPTIONS (host '198.18.0.99', port '1', lumo_port '7')")));
  // These three values must equal what the promotion below passes, down to the text: a different
  // lumo_port would make the count 2 and not 3, and the procedure would run.
  ASSERT_OK(RemoteExec(r3, RemoteCatalogue(3, "OPTIONS (host '127.0.0.1', port '" + here + "', lumo_port '6432')")));
  ASSERT_OK(m_->setPrePromoteFlagPostgresqlAutoConf(true));
  ASSERT_OK(m_->Reload(ctx_));
  // A reload takes effect a little after it is requested. Waiting for the mode to be on first
  // makes the later change to off a real observation.
  ASSERT_TRUE(Eventually([&] { auto on = m_->GetPrePromoteMode(); return on && *on; }));

  // The primaries as the store reports them (host, port of the socket).
  const std::map<int64_t, KorvaneMasters> masters = {{2, {"/tmp", std::to_string(r2.port)}},
                                                     {3, {"/tmp", std::to_string(r3.port)}}};
  auto err = m_->KorvanePromote(ctx_, "6432", "127.0.0.1", masters);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(RemoteOptions(r2), "host=127.0.0.1 lumo_port=6432 port=" + here);
  // Call counts reach the statistics view with a delay, unlike the catalogue change, which is
  // visible once the call has returned.
  EXPECT_TRUE(Eventually([&] { auto n = RemoteQuery(r2, kProcedureCalls); return n && *n == "1"; }));
  EXPECT_EQ(*RemoteQuery(r3, kProcedureCalls), "0") << "a server that already points here is left alone";
  EXPECT_TRUE(Eventually([&] { auto on = m_->GetPrePromoteMode(); return on && !*on; }));
  // The line is rewritten, not removed: the file states the value off explicitly.
  EXPECT_NE(ReadFile(m_->DataDir() + "/postgresql.auto.conf").find("korvane.pre_promote_mode = 'off'"),
            std::string::npos);
}

TEST_F(Promotion, AnUnreachableGroupKeepsThePrePromoteMode) {
  Remote r2;
  ASSERT_NO_FATAL_FAILURE(StartRemote(r2));
  // A port that was free a moment ago and that nothing is started on, so connecting to it fails.
  auto dead = testsupport::net::FreePort();
  ASSERT_TRUE(dead);
  ASSERT_NO_FATAL_FAILURE(PrepareLocal(r2.port, *dead));
  ASSERT_OK(RemoteExec(r2, RemoteCatalogue(2, "OPTIONS (host 'old', port '1', lumo_port '7')")));
  ASSERT_OK(m_->setPrePromoteFlagPostgresqlAutoConf(true));
  ASSERT_OK(m_->Reload(ctx_));
  ASSERT_TRUE(Eventually([&] { auto on = m_->GetPrePromoteMode(); return on && *on; }));

  // Group 3's primary does not answer.
  auto err = m_->KorvanePromote(ctx_, "6432", "127.0.0.1",
                                {{2, {"/tmp", std::to_string(r2.port)}}, {3, {"/tmp", std::to_string(*dead)}}});
  ASSERT_TRUE(err);
  // The returned error is a summary; the cause for each group goes to the log.
  EXPECT_EQ(err.Text(), "update foreign server errors");
  // The tasks do not cancel one another, so group 2 is done although group 3 fails.
  EXPECT_EQ(RemoteOptions(r2), "host=127.0.0.1 lumo_port=6432 port=" + std::to_string(port_))
      << "the reachable group is repointed";
  // Read once, without waiting: a failed promotion neither writes the file nor reloads, so no
  // change is on its way.
  auto on = m_->GetPrePromoteMode();
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on) << "the instance stays in pre-promote mode";

  // The next attempt, the group still unreachable, calls nothing on the
  // group already repointed.
  EXPECT_TRUE(m_->KorvanePromote(ctx_, "6432", "127.0.0.1",
                                 {{2, {"/tmp", std::to_string(r2.port)}}, {3, {"/tmp", std::to_string(*dead)}}}));
  // The wait is for the first attempt's call to appear in the statistics. The second attempt finds
  // the three options in place and returns before the CALL, so the count stays at 1.
  EXPECT_TRUE(Eventually([&] { auto n = RemoteQuery(r2, kProcedureCalls); return n && *n == "1"; }));
  EXPECT_EQ(*RemoteQuery(r2, kProcedureCalls), "1");
}

// A group whose old primary's host is cut off: the connection is never
// answered. The attempt gives up after a few seconds, not after the whole
// exchange's time, so the next one soon finds the group's new primary.
TEST_F(Promotion, AHostThatNeverAnswersEndsTheAttemptSoon) {
  Remote r2;
  ASSERT_NO_FATAL_FAILURE(StartRemote(r2));
  // Takes connections into its backlog and never answers them.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  // Zeroed, so bind sees port 0 and the kernel picks a free one; getsockname then reads back
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening without accepting is enough: the kernel completes the TCP handshake for queued
  // connections, so the client gets through and then waits for a PostgreSQL reply that does not
  // come. The connect deadline has to cover that wait too.
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent_port = std::to_string(ntohs(addr.sin_port));
  ASSERT_NO_FATAL_FAILURE(PrepareLocal(r2.port, std::stoi(silent_port)));
  ASSERT_OK(RemoteExec(r2, RemoteCatalogue(2, "OPTIONS (host 'old', port '1', lumo_port '7')")));
  ASSERT_OK(m_->setPrePromoteFlagPostgresqlAutoConf(true));
  ASSERT_OK(m_->Reload(ctx_));

  const auto began = std::chrono::steady_clock::now();
  // Group 3's host differs from the /tmp in the local catalogue, so the connection goes to the
  // silent socket through the host taken from masters.
  auto err = m_->KorvanePromote(ctx_, "6432", "127.0.0.1",
                                {{2, {"/tmp", std::to_string(r2.port)}}, {3, {"127.0.0.1", silent_port}}});
  const auto took = std::chrono::steady_clock::now() - began;
  ::close(silent);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "update foreign server errors");
  // The exchange itself may take a minute; the connection does not.
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_EQ(RemoteOptions(r2), "host=127.0.0.1 lumo_port=6432 port=" + std::to_string(port_));
}

TEST_F(Promotion, ServerListAndConnectionStrings) {
  InitAndStart();
  ASSERT_OK(m_->CreateExtensionKorvane(ctx_, info_->GetLocalSUConnParams().ConnString()));
  ASSERT_OK(Exec("CREATE EXTENSION IF NOT EXISTS postgres_fdw;\n"
                    "CREATE SERVER korvane_rg_2 FOREIGN DATA WRAPPER postgres_fdw OPTIONS (dbname 'postgres', "
                    "host 'h2', port '5433', sslmode 'require');\n"
                    "CREATE SERVER korvane_rg_3 FOREIGN DATA WRAPPER postgres_fdw;\n"
                    "INSERT INTO korvane.repgroups VALUES (1, NULL),\n"
                    " (2, (SELECT oid FROM pg_foreign_server WHERE srvname = 'korvane_rg_2')),\n"
                    " (3, (SELECT oid FROM pg_foreign_server WHERE srvname = 'korvane_rg_3'));"));
  auto list = m_->GetFdwServersList();
  ASSERT_TRUE(list) << list.error().Text();
  // Three rows in repgroups, two in the list: the join leaves out group 1, which has a null srvid.
  ASSERT_EQ(list->size(), 2u) << "the local group has no server";
  EXPECT_EQ((*list)[2].Srvname, "korvane_rg_2");
  EXPECT_EQ((*list)[2].Srvopts,
            (std::map<std::string, std::string>{{"dbname", "postgres"}, {"host", "h2"}, {"port", "5433"},
                                                {"sslmode", "require"}}));
  // Its srvoptions is null, which the query turns into an empty text, and decoding is skipped.
  EXPECT_TRUE((*list)[3].Srvopts.empty()) << "a server without options has none";
  auto id = m_->GetLocalReplGroupId();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);
  // The connection strings below rely on this: with SSL on, the second one would not end in
  // sslmode=disable.
  EXPECT_FALSE(m_->HasSSLEnabled());

  // The superuser's password, with a blank and a quote, reaches the remote
  // intact; without sslmode on a server the string disables SSL.
  auto with_password = [&](std::vector<User> users) {
    // Only the users differ; the directory and connection data are those of the running instance,
    // so these managers ask the same server about SSL.
    auto m = Manager::New(keeperDir_, info_, adapter::os::NewManager(), exec::NewFactory(), connector_, users);
    EXPECT_TRUE(m);
    return *m;
  };
  auto m = with_password({User{.Name = "postgres", .Groups = std::vector<entities::cluster::UserGroup>{"su"},
                               .AuthMethod = "md5", .Password = "a b'c"}});
  auto s2 = m->getFdwConnString((*list)[2]);
  ASSERT_TRUE(s2);
  // The blank and the quote each get a backslash, doubled here by the C++ literal. The server's
  // own sslmode stays and nothing is added to it.
  EXPECT_EQ(*s2, "dbname=postgres host=h2 port=5433 sslmode=require user=postgres password=a\\ b\\'c");
  auto s3 = m->getFdwConnString(FdwServerRecord{"x", {{"host", "h3"}, {"port", "1"}}});
  ASSERT_TRUE(s3);
  EXPECT_EQ(*s3, "host=h3 port=1 user=postgres password=a\\ b\\'c sslmode=disable");
  auto trusted = with_password({User{.Name = "postgres", .Groups = std::vector<entities::cluster::UserGroup>{"su"},
                                     .AuthMethod = "trust", .Password = "x"}});
  // With trust the password is left out, although one is set.
  EXPECT_EQ(*trusted->getFdwConnString(FdwServerRecord{"x", {{"host", "h"}, {"sslmode", "verify-full"}}}),
            "host=h sslmode=verify-full user=postgres");
  auto cert = with_password({User{.Name = "postgres", .Groups = std::vector<entities::cluster::UserGroup>{"su"},
                                  .AuthMethod = "cert", .Password = "x", .SSLCert = "/c.pem", .SSLKey = "/k.pem"}});
  // A certificate takes the place of the password. No sslmode or sslrootcert appears because the
  // local parameters hold none, and the branch that adds sslmode=disable is not reached.
  EXPECT_EQ(*cert->getFdwConnString(FdwServerRecord{"x", {{"host", "h"}}}),
            "host=h user=postgres sslkey=/k.pem sslcert=/c.pem");

  // Leaving the mode without postgresql.auto.conf only reloads.
  std::filesystem::remove(m_->DataDir() + "/postgresql.auto.conf");
  // The absent file ends the rewrite early with success, and the reload still has to succeed for
  // this to pass.
  EXPECT_FALSE(m_->DisablePrePromoteMode(ctx_));
  EXPECT_FALSE(std::filesystem::exists(m_->DataDir() + "/postgresql.auto.conf"));
}

}  // namespace
}  // namespace vvz::keeper::pgmanager::testing
