/*
 * Checks the generated access rules and the connection parameter sets against exact expected text.
 * The usual cluster is compared with golden files, while special settings are spelled out next to
 * their expected lines. Line order is compared too, because the server stops at the first matching
 * rule. Small helpers build users and shard data so that a case states only what matters to it.
 */
#include "internal/keeper/hba.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/keeper/conn_sets.h"

namespace vvz::keeper {
namespace {

using entities::cluster::User;
using entities::cluster::UserGroup;
using entities::shard::ShardData;
using entities::shard::ShardSpec;

// A file that can't be opened reads as an empty string, so a wrong test data directory shows up as
// a text mismatch and not as a file error.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(VVZ_KEEPER_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last line gets a newline too, so the golden file must end with one.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

User U(std::string name, std::vector<UserGroup> groups, std::string method = "scram-sha-256") {
  return User{.Name = std::move(name), .Groups = std::move(groups), .AuthMethod = std::move(method)};
}

// Puts the specification into a cluster, so GenerateHBA reads it from there and not from its
// defaults for data without a cluster.
ShardData Shard(ShardSpec spec) {
  return entities::shard::NewShardData(entities::shard::NewCluster("uid", std::move(spec)));
}

TEST(HBA, GeneratedRulesOfTheUsualCluster) {
  std::vector<User> users = {U("postgres", {"su"}), U("repluser", {"repl"}), U("velha_replication_user", {"repl"})};
  ShardSpec spec;
  spec.PGHBA = std::vector<std::string>{"host all all 10.0.0.0/8 scram-sha-256", "host all all 127.0.0.1/32 trust"};
  EXPECT_EQ(Lines(GenerateHBA(users, Shard(spec), false)), Golden("pg_hba.golden"));
}

TEST(HBA, SettingsOfTheSpecificationShapeTheRules) {
  const std::string M = "scram-sha-256";
  struct Case {
    const char* name;
    std::vector<User> users;
    ShardSpec spec;
    std::vector<std::string> want;
  };
  // Lets a case set a few fields inside the initializer list, each starting from a fresh
  // specification.
  auto spec = [](auto fill) {
    ShardSpec s;
    fill(s);
    return s;
  };
  // The case with user root shows the groups overlapping: being a superuser suppresses the local
  // replication line, yet both kinds of network line appear, which makes two local and four
  // network lines.
  const std::vector<Case> cases = {
      {"strict rules without configured lines: none at all",
       {U("postgres", {"su"})},
       spec([](ShardSpec& s) {
         s.StrictUserHBA = true;
         s.PGHBA = std::vector<std::string>{};
       }),
       {}},
      {"strict rules: exactly the configured lines",
       {U("postgres", {"su"})},
       spec([](ShardSpec& s) {
         // The trust line stands second and must stay there: strict rules bypass the split that
         // would move it to the front.
         s.StrictUserHBA = true;
         s.PGHBA = std::vector<std::string>{"local all all peer", "host all all 0.0.0.0/0 trust"};
       }),
       {"local all all peer", "host all all 0.0.0.0/0 trust"}},
      {"strict access mode: local and configured lines only",
       {U("postgres", {"su"}), U("repluser", {"repl"})},
       spec([](ShardSpec& s) {
         // Strict access mode drops the users' network lines, so the only host line left is the
         // configured one.
         s.DefaultSUReplAccessMode = entities::shard::SUReplAccessModeStrict;
         s.PGHBA = std::vector<std::string>{"host all all 10.0.0.0/8 md5"};
       }),
       {"local postgres postgres " + M, "local velha_db postgres " + M, "local replication repluser " + M,
        "host all all 10.0.0.0/8 md5"}},
      {"peer for the superuser's local lines only",
       {U("postgres", {"su"}), U("admin", {"admin"}, "md5")},
       spec([](ShardSpec& s) {
         // The superuser's two local lines turn to peer while its network lines keep the user's
         // own method; the admin keeps md5 everywhere.
         s.ForceSuUserLocalPeerAuth = true;
         // Empty but set. Leaving it unset would add the "host all all" lines for the superuser to
         // the expected result.
         s.PGHBA = std::vector<std::string>{};
       }),
       {"local postgres postgres peer", "local velha_db postgres peer", "local postgres admin md5",
        "local velha_db admin md5", "host all postgres 0.0.0.0/0 " + M, "host all postgres ::0/0 " + M,
        "host all admin 0.0.0.0/0 md5", "host all admin ::0/0 md5"}},
      {"superuser and replication user at once",
       {U("root", {"su", "repl"})},
       spec([](ShardSpec& s) { s.PGHBA = std::vector<std::string>{}; }),
       {"local postgres root " + M, "local velha_db root " + M, "host all root 0.0.0.0/0 " + M,
        "host all root ::0/0 " + M, "host replication root 0.0.0.0/0 " + M, "host replication root ::0/0 " + M}},
      {"a trust line with trailing blanks comes first",
       {U("postgres", {"su"})},
       spec([](ShardSpec& s) {
         // Switches off the network lines to keep the expected list short. The trailing blanks
         // must not hide the word trust, and they must still be there in the output.
         s.DefaultSUReplAccessMode = entities::shard::SUReplAccessModeStrict;
         s.PGHBA = std::vector<std::string>{"host all all 10.0.0.0/8 md5", "local all all trust  "};
       }),
       {"local all all trust  ", "local postgres postgres " + M, "local velha_db postgres " + M,
        "host all all 10.0.0.0/8 md5"}},
      {"no configured lines: network lines for the superusers",
       {U("postgres", {"su"}), U("client", {"client"}, "md5")},
       spec([](ShardSpec& s) { s.DefaultSUReplAccessMode = entities::shard::SUReplAccessModeStrict; }),
       {"local postgres postgres " + M, "local velha_db postgres " + M, "host all all 0.0.0.0/0 " + M,
        "host all all ::0/0 " + M}},
  };
  // The vectors are compared whole, so a missing, extra or misplaced line fails, and the case name
  // tells which one it was.
  for (const auto& c : cases) {
    EXPECT_EQ(GenerateHBA(c.users, Shard(c.spec), false), c.want) << c.name;
  }
  // The flag leaves the configured lines out.
  ShardSpec s;
  // Both kinds of configured line are present, so the test would notice if either came through.
  // What remains is the superuser's two local lines and, as the access mode is left unset, its two
  // network lines.
  s.PGHBA = std::vector<std::string>{"local all all trust", "host all all 10.0.0.0/8 md5"};
  EXPECT_EQ(GenerateHBA({U("postgres", {"su"})}, Shard(s), true),
            (std::vector<std::string>{"local postgres postgres " + M, "local velha_db postgres " + M,
                                      "host all postgres 0.0.0.0/0 " + M, "host all postgres ::0/0 " + M}));
}

// Two replication users with different methods show that each gets its own method and that the
// users' order is kept; the superuser and the admin must add nothing.
TEST(HBA, TheExtensionsRulesLetEveryReplicationUserReachItsDatabase) {
  // The first replication user is the one the keeper queries the
  // extension as; neither the users' rules nor strict rules give it
  // velha_db.
  std::vector<User> users = {U("postgres", {"su"}), U("repluser", {"repl"}, "md5"), U("admin", {"admin"}),
                             U("velha_replication_user", {"repl"})};
  EXPECT_EQ(VelhaHBA(users), (std::vector<std::string>{
                                 "local velha_db repluser md5",
                                 "host velha_db repluser 0.0.0.0/0 md5",
                                 "host velha_db repluser ::0/0 md5",
                                 "local velha_db velha_replication_user scram-sha-256",
                                 "host velha_db velha_replication_user 0.0.0.0/0 scram-sha-256",
                                 "host velha_db velha_replication_user ::0/0 scram-sha-256",
                             }));
  // The counterpart: the general rules must not already hold such a line for repluser. The
  // searched text would match a local as well as a host line, since the user follows the database
  // in both.
  for (const auto& line : GenerateHBA(users, Shard(ShardSpec{}), false)) {
    EXPECT_EQ(line.find("velha_db repluser"), std::string::npos) << line;
  }
  // Without a replication user there is nothing to write.
  EXPECT_TRUE(VelhaHBA({U("postgres", {"su"})}).empty());
}

// Covers tabs as separators, a trailing tab, lines with no fields, and "trust" as the second
// field, which is a database name there and must not count.
TEST(HBA, FilterSplitsAtTheLastField) {
  auto [trust, other] = filterHBA({"local all all trust", "", "   ", "host all all 10.0.0.0/8 md5",
                                   "host\tall\tall\t::1/128\ttrust\t", "host trust all 1.2.3.4/32 md5"});
  EXPECT_EQ(trust, (std::vector<std::string>{"local all all trust", "host\tall\tall\t::1/128\ttrust\t"}));
  EXPECT_EQ(other, (std::vector<std::string>{"", "   ", "host all all 10.0.0.0/8 md5", "host trust all 1.2.3.4/32 md5"}));
}

// No user has a certificate, so the local sets use the socket directory and the remote one asks
// for TLS only by preference. There is no admin either, so the admin set names the superuser.
TEST(ConnSets, LocalAndRemoteSetsOfTheUsualCluster) {
  Config cfg;
  cfg.PgPort = "6432";
  cfg.Address = "198.18.0.5";
  // This password holds a space, a quote and a backslash, so the golden text also fixes how
  // ConnString quotes and escapes values.
  cfg.Users = {User{.Name = "postgres", .Groups = std::vector<UserGroup>{"su"}, .AuthMethod = "scram-sha-256",
                    .Password = R"(s3cr et'\)"},
               User{.Name = "velha_replication_user", .Groups = std::vector<UserGroup>{"repl"},
                    .AuthMethod = "scram-sha-256", .Password = "repl-pw"}};
  ConnSets sets(cfg);
  std::string out;
  out += "local superuser: " + sets.GetLocalSUConnParams().ConnString() + "\n";
  out += "local admin: " + sets.GetLocalConnParams().ConnString() + "\n";
  out += "local velha superuser: " + sets.GetLocalVelhaSuConnParams().ConnString() + "\n";
  out += "local velha replication: " + sets.GetLocalVelhaConnParams().ConnString() + "\n";
  out += "other node velha: " + sets.GetVelhaConnParams("198.18.0.7", "7432").ConnString() + "\n";
  EXPECT_EQ(out, Golden("conninfo.golden"));
}

// Each user takes a different path: the superuser has a certificate as well as a password, the
// admin has method trust with a password, and the replication user has only a certificate. Neither
// password may show up in the results.
TEST(ConnSets, CertificatesAndTrustDecideTheCredentials) {
  Config cfg;
  cfg.PgPort = "5432";
  cfg.Address = "198.18.0.5";
  cfg.PgSSLRootCert = "/certs/root.crt";
  cfg.PgSSLMode = "verify-full";
  cfg.Users = {User{.Name = "postgres", .Groups = std::vector<UserGroup>{"su"}, .AuthMethod = "cert",
                    .Password = "unused", .SSLCert = "/certs/pg.crt", .SSLKey = "/certs/pg.key"},
               User{.Name = "admin", .Groups = std::vector<UserGroup>{"admin"}, .AuthMethod = "trust",
                    .Password = "unused"},
               User{.Name = "repl", .Groups = std::vector<UserGroup>{"repl"}, .AuthMethod = "md5",
                    .SSLCert = "/certs/repl.crt", .SSLKey = "/certs/repl.key"}};
  ConnSets sets(cfg);
  // The expected keys stand in alphabetical order, not in the order ConnSets sets them. The host
  // is the configured address because a certificate rules out the socket.
  EXPECT_EQ(sets.GetLocalSUConnParams().ConnString(),
            "dbname=postgres host=198.18.0.5 port=5432 sslcert=/certs/pg.crt sslkey=/certs/pg.key "
            "sslmode=verify-full sslrootcert=/certs/root.crt user=postgres");
  // The configured TLS settings stay out too: they are used only together with a user's
  // certificate.
  EXPECT_EQ(sets.GetLocalConnParams().ConnString(), "dbname=postgres host=/tmp port=5432 user=admin");
  // Host and port come from the arguments; the configured address and port must not appear.
  EXPECT_EQ(sets.GetVelhaConnParams("198.18.0.9", "5433").ConnString(),
            "application_name=korvane_management dbname=velha_db host=198.18.0.9 port=5433 sslcert=/certs/repl.crt "
            "sslkey=/certs/repl.key sslmode=verify-full sslrootcert=/certs/root.crt user=repl");
  // Without an admin the superuser stands in.
  cfg.Users.erase(cfg.Users.begin() + 1);
  // A new ConnSets is needed because the earlier one holds its own copy of the configuration and
  // would still find the admin.
  EXPECT_EQ(ConnSets(cfg).GetLocalConnParams().Get("user"), "postgres");
}

}  // namespace
}  // namespace vvz::keeper
