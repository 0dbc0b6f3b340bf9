#pragma once
// Database users and their access groups.

#include <optional>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/entities/text.h"
#include "internal/json/json.h"

namespace vvz::entities::cluster {

struct UserGroupTag {};
struct AuthMethodTag {};
using UserGroup = Text<UserGroupTag>;
// A client-authentication method as written in pg_hba lines.
using AuthMethod = Text<AuthMethodTag>;

inline const UserGroup UserGroupSU = "su";
inline const UserGroup UserGroupAdmin = "admin";
inline const UserGroup UserGroupClient = "client";
inline const UserGroup UserGroupRepl = "repl";

inline const AuthMethod AuthMethodTrust = "trust";
inline const AuthMethod AuthMethodScramSHA256 = "scram-sha-256";
// The method a built-in user gets when none is given.
inline const AuthMethod DefaultAuthMethod = AuthMethodScramSHA256;

inline constexpr std::string_view DefaultSuUsername = "postgres";
inline constexpr std::string_view DefaultReplUsername = "repluser";
inline constexpr std::string_view VelhaReplicationUser = "velha_replication_user";

// True for the methods that authenticate with a password.
bool IsPasswordMethod(const AuthMethod& method);

struct User {
  std::string Name{};
  std::optional<std::vector<UserGroup>> Groups{};
  cluster::AuthMethod AuthMethod{};
  std::string Password{};
  std::string SSLCert{};
  std::string SSLKey{};

  bool HasGroup(const UserGroup& group) const;
  bool IsSU() const { return HasGroup(UserGroupSU); }
  bool IsAdmin() const { return HasGroup(UserGroupAdmin); }
  bool IsRepl() const { return HasGroup(UserGroupRepl); }
  bool IsVelha() const { return Name == VelhaReplicationUser; }
  User DeepCopy() const { return *this; }

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Name", &User::Name),
                           json::Field("Groups", &User::Groups),
                           json::Field("AuthMethod", &User::AuthMethod),
                           json::Field("Password", &User::Password, json::OmitEmpty),
                           json::Field("SSLCert", &User::SSLCert, json::OmitEmpty),
                           json::Field("SSLKey", &User::SSLKey, json::OmitEmpty));
  }
  bool operator==(const User&) const = default;
};

// The tests of an absent user are false.
bool IsSU(const User* user);
bool IsAdmin(const User* user);
bool IsRepl(const User* user);
bool IsVelha(const User* user);

// A copy of the first user with the group; for "admin" and "client" the
// superuser when no user has the group; else ErrNoData.
core::Result<User> GetUserByGroup(const std::vector<User>& users, const UserGroup& group);
// A copy of the first user of that name, else ErrNoData.
core::Result<User> GetUser(const std::vector<User>& users, std::string_view name);
// Replaces the first user of the same name, or appends the user.
std::vector<User> SaveUser(std::vector<User> users, const User& user);

}  // namespace vvz::entities::cluster
