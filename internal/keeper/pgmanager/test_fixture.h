/*
 * Gives each test a fresh temporary keeper directory and a Manager built over it with the real OS,
 * exec and connector objects, so what the manager writes are real files. ManagerFiles sets this up
 * before the test body and deletes the directory afterwards; its helpers take names relative to
 * the postgres subdirectory. StaticConnectInfo answers the manager's questions about connections
 * from fixed strings, and SetUp passes it the same superuser name and password that DefaultUsers
 * puts in the user list.
 */
#pragma once
// A manager over a private keeper directory, for the tests of its files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/adapter/os/manager.h"
#include "internal/keeper/pgmanager/manager.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/conn.h"

namespace vvz::keeper::pgmanager::testing {

// Connection sets of a local instance on the socket directory /tmp.
class StaticConnectInfo final : public ConnectInfo {
 public:
  StaticConnectInfo(std::string port, std::string su, std::string su_password, std::string repl = "repluser",
                    std::string repl_password = "")
      : port_(std::move(port)),
        su_(std::move(su)),
        su_password_(std::move(su_password)),
        repl_(std::move(repl)),
        repl_password_(std::move(repl_password)) {}
  ConnParams GetVelhaConnParams(const std::string& host, const std::string& port) const override {
    return {{"dbname", "velha_db"}, {"user", repl_}, {"host", host}, {"port", port}, {"password", repl_password_}};
  }
  ConnParams GetLocalVelhaConnParams() const override { return local(repl_, repl_password_, "velha_db"); }
  ConnParams GetLocalVelhaSuConnParams() const override { return local(su_, su_password_, "velha_db"); }
  ConnParams GetLocalConnParams() const override { return local(su_, su_password_, "postgres"); }
  ConnParams GetLocalSUConnParams() const override { return local(su_, su_password_, "postgres"); }

 private:
  // A host that begins with a slash makes the PostgreSQL client look for a Unix socket in that
  // directory. The port still counts, as part of the socket's name: .s.PGSQL.5432 for port 5432.
  ConnParams local(const std::string& user, const std::string& password, const std::string& db) const {
    return {{"dbname", db}, {"user", user}, {"host", "/tmp"}, {"port", port_}, {"password", password}};
  }
  std::string port_, su_, su_password_, repl_, repl_password_;
};

// Manager::Start looks up the superuser by group and velha's user by name and fails when either
// lookup does, so the list carries both.
inline std::vector<User> DefaultUsers(const std::string& su_password = "secret") {
  User su{.Name = "postgres", .Groups = std::vector<entities::cluster::UserGroup>{"su"},
          .AuthMethod = "scram-sha-256", .Password = su_password};
  User velha{.Name = "velha_replication_user", .Groups = std::vector<entities::cluster::UserGroup>{"repl"},
             .AuthMethod = "scram-sha-256", .Password = "velha-secret"};
  return {su, velha};
}

class ManagerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = adapter::os::NewManager()->MkdirTemp("", "pgmanager-test-*");
    ASSERT_TRUE(dir.has_value()) << dir.error().Text();
    keeperDir_ = *dir;
    std::filesystem::create_directory(keeperDir_ + "/postgres");
    auto m = Manager::New(keeperDir_, std::make_shared<StaticConnectInfo>("5432", "postgres", "secret"),
                          adapter::os::NewManager(), exec::NewFactory(),
                          pg::connect::NewConnector(logger::silent::New()), DefaultUsers());
    ASSERT_TRUE(m) << m.error().Text();
    m_ = *m;
  }
  void TearDown() override { std::filesystem::remove_all(keeperDir_); }

  std::string P(const std::string& name) const { return keeperDir_ + "/postgres/" + name; }
  // A missing file reads as an empty string, just like an empty one; Exists tells them apart.
  std::string Read(const std::string& name) const {
    std::ifstream in(P(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(P(name)); }
  // Parent directories are made first, so a name such as pg_velha/passfile works in an empty data
  // directory. The temporary stream closes at the end of its statement, so a following Read sees
  // the content.
  void Write(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(P(name)).parent_path());
    std::ofstream(P(name)) << content;
  }
  // A misspelt name yields an empty string, not a failure.
  static std::string Golden(const std::string& name) {
    std::ifstream in(std::string(VVZ_PGMANAGER_TESTDATA) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  core::Context ctx_ = core::Context::Background();
  std::string keeperDir_;
  ManagerPtr m_;
};

}  // namespace vvz::keeper::pgmanager::testing
