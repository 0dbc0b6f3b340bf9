/*
 * Looks users up in a plain list by group or by name, and saves changed ones back into it. Lookups
 * return copies, so an edit takes effect only when the caller passes the copy to SaveUser and
 * keeps the list it returns.
 */
#include "internal/entities/cluster/user.h"

#include <algorithm>

#include "internal/entities/cluster/records.h"

namespace vvz::entities::cluster {

// The comparison is exact, so "trust" and an empty method are both false.
bool IsPasswordMethod(const AuthMethod& method) {
  return method == "scram-sha-256" || method == "md5" || method == "password";
}

bool User::HasGroup(const UserGroup& group) const {
  // An absent group list and an empty one both mean no membership.
  return Groups && std::ranges::find(*Groups, group) != Groups->end();
}

bool IsSU(const User* user) { return user && user->IsSU(); }
bool IsAdmin(const User* user) { return user && user->IsAdmin(); }
bool IsRepl(const User* user) { return user && user->IsRepl(); }
bool IsVelha(const User* user) { return user && user->IsVelha(); }

core::Result<User> GetUserByGroup(const std::vector<User>& users, const UserGroup& group) {
  for (const auto& u : users) {
    if (u.HasGroup(group)) return u.DeepCopy();
  }
  // This recurses at most once, because the superuser group has no fallback of its own.
  if (group == UserGroupAdmin || group == UserGroupClient) return GetUserByGroup(users, UserGroupSU);
  return core::Fail(ErrNoData);
}

core::Result<User> GetUser(const std::vector<User>& users, std::string_view name) {
  for (const auto& u : users) {
    if (u.Name == name) return u.DeepCopy();
  }
  return core::Fail(ErrNoData);
}

// The list is taken by value, so the caller's list changes only if the result is assigned back to
// it. A replaced user keeps its position.
std::vector<User> SaveUser(std::vector<User> users, const User& user) {
  auto it = std::ranges::find(users, user.Name, &User::Name);
  if (it != users.end()) {
    *it = user;
  } else {
    users.push_back(user);
  }
  return users;
}

}  // namespace vvz::entities::cluster
