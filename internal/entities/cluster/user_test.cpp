/*
 * Tests how ClusterSpec::FillUsersIfNotExists turns the old single-user credential fields into
 * entries of Users, and how users are then looked up, saved and written as JSON. The fill cases
 * also fix where the velha user gets its credentials: from the replication user, unless it already
 * exists. The lookup cases rely on list order and on results being independent copies.
 */
#include <gtest/gtest.h>

#include "internal/entities/cluster/spec.h"
#include "internal/json/json.h"

namespace vvz::entities::cluster {
namespace {

// Groups is set even when the argument is {}, giving a present but empty list. Only a default-made
// User has absent groups.
User U(std::string name, std::vector<UserGroup> groups, AuthMethod method, std::string password = "") {
  User u;
  u.Name = std::move(name);
  u.Groups = std::move(groups);
  u.AuthMethod = std::move(method);
  u.Password = std::move(password);
  return u;
}

// Once the users are filled in, the old fields must be blank, so that the credentials live in one
// place only.
void ExpectLegacyFieldsEmpty(const ClusterSpec& s) {
  for (const auto* f : {&s.PgSuAuthMethod, &s.PgSuPassword, &s.PgSuUsername, &s.PgSuSSLKey, &s.PgSuSSLCert,
                        &s.PgReplAuthMethod, &s.PgReplPassword, &s.PgReplUsername, &s.PgReplSSLKey,
                        &s.PgReplSSLCert}) {
    EXPECT_EQ(*f, "");
  }
}

TEST(FillUsers, NoUsersNoLegacyFields) {
  ClusterSpec s;
  s.FillUsersIfNotExists();
  ASSERT_EQ(s.Users.size(), 3u);
  // Without a method the built-in users get scram-sha-256, never trust.
  EXPECT_EQ(s.Users[0], U("postgres", {UserGroupSU}, DefaultAuthMethod));
  // The tests below address users by index: superuser first, then replication user, then the velha
  // user.
  EXPECT_EQ(s.Users[1], U("repluser", {UserGroupRepl}, DefaultAuthMethod));
  EXPECT_EQ(s.Users[2], U("velha_replication_user", {UserGroupRepl}, DefaultAuthMethod));
  ExpectLegacyFieldsEmpty(s);

  // The second run finds all three users present and the old fields blank, so it must change
  // nothing.
  ClusterSpec again = s;
  again.FillUsersIfNotExists();
  EXPECT_EQ(again, s) << "idempotent";
}

TEST(FillUsers, LegacyFieldsBecomeUsers) {
  ClusterSpec s;
  // Both roles use the name dba, so one user with both groups is expected instead of two entries
  // of the same name.
  s.PgSuUsername = "dba";
  s.PgReplUsername = "dba";
  s.PgSuAuthMethod = "md5";
  s.PgSuPassword = "secret";
  s.PgSSLRootCert = "/ca.pem";
  s.PgSSLMode = "verify-ca";
  s.FillUsersIfNotExists();
  ASSERT_EQ(s.Users.size(), 2u);
  EXPECT_EQ(s.Users[0], U("dba", {UserGroupSU, UserGroupRepl}, "md5", "secret"));
  // The velha user takes md5 and the password from dba, which is also the replication user here.
  EXPECT_EQ(s.Users[1], U("velha_replication_user", {UserGroupRepl}, "md5", "secret"));
  ExpectLegacyFieldsEmpty(s);
  // The root certificate and SSL mode are settings of the whole cluster and not of one user, so
  // they survive the clearing.
  EXPECT_EQ(s.PgSSLRootCert, "/ca.pem");
  EXPECT_EQ(s.PgSSLMode, "verify-ca");

  // With separate names, each user must take its method and password from its own fields, so the
  // superuser's trust does not spread to the others.
  ClusterSpec t;
  t.PgSuAuthMethod = "trust";
  t.PgReplAuthMethod = "scram-sha-256";
  t.PgReplPassword = "r";
  t.PgReplSSLCert = "/r.crt";
  t.PgReplSSLKey = "/r.key";
  t.FillUsersIfNotExists();
  ASSERT_EQ(t.Users.size(), 3u);
  EXPECT_EQ(t.Users[0], U("postgres", {UserGroupSU}, "trust")) << "an explicit trust is kept";
  User repl = U("repluser", {UserGroupRepl}, "scram-sha-256", "r");
  repl.SSLCert = "/r.crt";
  repl.SSLKey = "/r.key";
  EXPECT_EQ(t.Users[1], repl);
  // The replication user has a password, so the velha user gets the method and password but not
  // the certificate or key.
  EXPECT_EQ(t.Users[2], U("velha_replication_user", {UserGroupRepl}, "scram-sha-256", "r"));
}

TEST(FillUsers, ExistingUsersAreKept) {
  ClusterSpec s;
  // Users are already there, so the old fields are dropped without being merged. Only the velha
  // user is added, with the password b of the replication user rep.
  s.Users = {U("admin", {UserGroupSU}, "md5", "a"), U("rep", {UserGroupRepl}, "md5", "b")};
  s.PgSuUsername = "ignored";
  s.PgReplPassword = "ignored";
  s.FillUsersIfNotExists();
  ASSERT_EQ(s.Users.size(), 3u);
  EXPECT_EQ(s.Users[2], U("velha_replication_user", {UserGroupRepl}, "md5", "b"));
  ExpectLegacyFieldsEmpty(s);

  ClusterSpec v;
  // The velha user has its own password, which must not be overwritten by the replication user's.
  v.Users = {U("postgres", {UserGroupSU}, "md5", "p"), U("rep", {UserGroupRepl}, "md5", "r"),
             U("velha_replication_user", {UserGroupRepl}, "md5", "own")};
  ClusterSpec v_before = v;
  v.FillUsersIfNotExists();
  EXPECT_EQ(v.Users, v_before.Users) << "an existing velha user keeps its password";

  ClusterSpec m;
  m.Users = {U("postgres", {UserGroupSU}, "")};
  m.FillUsersIfNotExists();
  EXPECT_EQ(m.Users[0].AuthMethod, DefaultAuthMethod) << "a superuser without a method gets the default";

  FillUsersIfNotExists(nullptr);  // nothing to do for an absent specification

  // A stored document is read under the rule it was written with: its
  // users without a method are trusted, as before the default changed.
  ClusterSpec stored;
  // The argument replaces the default only where a method is empty: the superuser gets trust,
  // while rep and the velha user made from it stay on md5.
  stored.Users = {U("postgres", {UserGroupSU}, ""), U("rep", {UserGroupRepl}, "md5", "r")};
  stored.FillUsersIfNotExists(AuthMethodTrust);
  EXPECT_EQ(stored.Users[0].AuthMethod, AuthMethodTrust);
  EXPECT_EQ(stored.Users[2], U("velha_replication_user", {UserGroupRepl}, "md5", "r"));
}

TEST(FillUsers, CertificateOnlyReplicationUserHandsItOnToVelha) {
  ClusterSpec s;
  // This user has neither a method nor a password. The velha user must then receive the
  // certificate and key, or it would have nothing to log in with.
  User repl = U("rep", {UserGroupRepl}, "");
  repl.SSLCert = "/rep.crt";
  repl.SSLKey = "/rep.key";
  s.Users = {U("postgres", {UserGroupSU}, "trust"), repl};
  s.FillUsersIfNotExists();
  ASSERT_EQ(s.Users.size(), 3u);
  User velha = U("velha_replication_user", {UserGroupRepl}, DefaultAuthMethod);
  velha.SSLCert = "/rep.crt";
  velha.SSLKey = "/rep.key";
  EXPECT_EQ(s.Users[2], velha);
}

TEST(UserLookups, FallBacksAndCopies) {
  // The client and admin groups fall back to the superuser. The replication group does not, so
  // looking it up in the same list fails.
  std::vector<User> only_su = {U("root", {UserGroupSU}, "trust")};
  EXPECT_EQ(GetUserByGroup(only_su, UserGroupClient)->Name, "root");
  EXPECT_EQ(GetUserByGroup(only_su, UserGroupAdmin)->Name, "root");
  auto repl = GetUserByGroup(only_su, UserGroupRepl);
  ASSERT_FALSE(repl);
  EXPECT_TRUE(core::Is(repl.error(), ErrNoData));
  EXPECT_EQ(repl.error().Text(), "no data");
  EXPECT_TRUE(core::Is(GetUserByGroup({}, UserGroupSU).error(), ErrNoData));
  // The fallback also finds nobody in an empty list, and the error is the same as for a direct
  // miss.
  EXPECT_TRUE(core::Is(GetUserByGroup({}, UserGroupAdmin).error(), ErrNoData));

  std::vector<User> users = {U("a", {UserGroupClient}, "md5", "1"), U("b", {UserGroupAdmin, UserGroupClient}, "md5")};
  EXPECT_EQ(GetUserByGroup(users, UserGroupClient)->Name, "a") << "first in list order";
  // The copy is changed, including its nested group list, and the original must stay as it was.
  // This would fail if a lookup shared storage with the list.
  auto copy = GetUser(users, "b");
  ASSERT_TRUE(copy);
  copy->Password = "changed";
  copy->Groups->push_back(UserGroupSU);
  EXPECT_EQ(users[1].Password, "");
  EXPECT_EQ(users[1].Groups->size(), 2u);
  EXPECT_TRUE(core::Is(GetUser(users, "B").error(), ErrNoData)) << "names match exactly";

  // The name b exists, so the entry at index 1 is replaced in place. The name c is new and goes to
  // the end, making three.
  users = SaveUser(users, *copy);
  EXPECT_EQ(users[1].Password, "changed");
  users = SaveUser(users, U("c", {}, "trust"));
  EXPECT_EQ(users.size(), 3u);

  EXPECT_TRUE(users[1].IsSU());
  EXPECT_TRUE(users[1].IsAdmin());
  EXPECT_FALSE(users[1].IsRepl());
  EXPECT_FALSE(IsSU(nullptr));
  EXPECT_FALSE(IsVelha(nullptr));
  // The velha test goes by name alone, without any group.
  EXPECT_TRUE(U("velha_replication_user", {}, "").IsVelha());
  EXPECT_FALSE(User{}.IsSU()) << "absent groups";
}

TEST(UserJSON, GroupsNullWhenAbsent) {
  User u = U("x", {UserGroupSU, UserGroupRepl}, "md5", "p");
  EXPECT_EQ(json::Encode(u), R"({"Name":"x","Groups":["su","repl"],"AuthMethod":"md5","Password":"p"})");
  // Absent groups are written as null and an empty list as [], so the two states stay distinct. An
  // empty password or certificate is left out, while an empty name or method is written.
  EXPECT_EQ(json::Encode(User{}), R"({"Name":"","Groups":null,"AuthMethod":""})");
  User e = U("y", {}, "trust");
  e.SSLCert = "/c";
  e.SSLKey = "/k";
  EXPECT_EQ(json::Encode(e), R"({"Name":"y","Groups":[],"AuthMethod":"trust","SSLCert":"/c","SSLKey":"/k"})");
  // Comparing the text after decoding and encoding again shows that null, [] and left-out fields
  // all survive a round trip.
  for (const auto& text : {json::Encode(u), json::Encode(User{}), json::Encode(e)}) {
    auto back = json::Decode<User>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(json::Encode(*back), text);
  }
}

}  // namespace
}  // namespace vvz::entities::cluster
