// The credentials change of one user: refusals and the user list handed
// on.

#include "internal/cases/config/credentials/credentials.h"

#include <gtest/gtest.h>

namespace vvz::cases::config::credentials {
namespace {

struct Store final : ClusterStore {
  // Open to the tests, which set the users here and later derive the expected list from the same
  // data.
  entities::cluster::ClusterData data;
  core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context&) override { return data; }
  std::string GetClusterName() const override { return "c"; }
};

// Stands in for the update engine: it keeps the list it was given and reports success, and the
// call count shows whether a refused change got this far.
struct Recorder final : Updater {
  int calls = 0;
  std::vector<User> users;
  core::Error Exec(const core::Context&, const std::vector<User>& u) override {
    ++calls;
    users = u;
    return {};
  }
};

// Builds a fresh store on each call, so no row sees another's data. One user has only a password,
// one only certificate paths, and the last must come through every change untouched.
std::shared_ptr<Store> Stored() {
  auto s = std::make_shared<Store>();
  s->data.Spec.Users = {
      {.Name = "postgres", .AuthMethod = "scram-sha-256", .Password = "old"},
      {.Name = "app", .AuthMethod = "cert", .SSLCert = "/c.pem", .SSLKey = "/k.pem"},
      {.Name = "last", .AuthMethod = "scram-sha-256", .Password = "x"},
  };
  return s;
}

TEST(CredentialsTest, ConstructionRefusals) {
  auto store = Stored();
  auto up = std::make_shared<Recorder>();
  struct Row {
    ClusterStorePtr cs;
    UpdaterPtr up;
    std::string user, password, cert, key, err;
  };
  // Each row spoils one thing and leaves the checks before it satisfied. The row with a password
  // and "/c" also lacks a key, yet gets the password message because that check runs first.
  const std::vector<Row> rows = {
      {nullptr, up, "u", "p", "", "", "cluster store is not set"},
      {store, nullptr, "u", "p", "", "", "updater is not set"},
      {store, up, "", "p", "", "", "user is not set"},
      {store, up, "u", "", "", "", "credentials is not set"},
      {store, up, "u", "p", "/c", "", "should specify either password or ssl-cert with ssl-key"},
      {store, up, "u", "", "", "/k", "ssl-key and ssl-cert must be both specified"},
  };
  for (const auto& r : rows) {
    auto c = New(r.cs, r.up, r.user, r.password, r.cert, r.key);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), r.err);
  }
}

TEST(CredentialsTest, ChangesOnlyTheNamedUserAndRefusesAMethodChange) {
  struct Row {
    std::string user, password, cert, key, err;
  };
  // The second row sets the password already stored: this is no error, and the unchanged list
  // still goes to the updater.
  const std::vector<Row> rows = {
      {"postgres", "new-secret", "", "", ""},
      {"postgres", "old", "", "", ""},
      {"app", "", "/c2.pem", "/k2.pem", ""},
      {"app", "pw", "", "", "change auth-method for user \"app\" with auth-method \"cert\""},
      {"postgres", "", "/c.pem", "/k.pem", "change auth-method for user \"postgres\" with auth-method \"scram-sha-256\""},
      {"nobody", "pw", "", "", "user \"nobody\" not found"},
  };
  for (const auto& r : rows) {
    auto store = Stored();
    auto up = std::make_shared<Recorder>();
    auto c = New(store, up, r.user, r.password, r.cert, r.key);
    ASSERT_TRUE(c);
    auto err = (*c)->Exec(core::Context::Background());
    if (!r.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), r.err);
      // One of the refused passwords is "pw", so finding it in the text would mean that the error
      // leaks it.
      EXPECT_EQ(err.Text().find("pw"), std::string::npos);
      EXPECT_EQ(up->calls, 0);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    // The store still holds the old users, since Exec edits a copy. Comparing whole lists also
    // proves that the other users and the order stay as they were.
    auto want = store->data.Spec.Users;
    for (auto& u : want) {
      if (u.Name != r.user) continue;
      if (!r.password.empty()) u.Password = r.password;
      if (!r.cert.empty()) u.SSLCert = r.cert, u.SSLKey = r.key;
    }
    EXPECT_EQ(up->users, want);
  }
}

}  // namespace
}  // namespace vvz::cases::config::credentials
