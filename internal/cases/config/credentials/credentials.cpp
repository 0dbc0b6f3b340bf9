/*
 * Changes the password or the certificate pair of one existing user in the stored cluster data.
 * The factory refuses bad argument combinations, so Exec can rely on a store, an updater and
 * exactly one kind of credential. Exec reads the whole user list, edits its own copy and hands the
 * complete list to the updater; nothing reaches the updater when an earlier step fails.
 */
#include "internal/cases/config/credentials/credentials.h"

#include "internal/core/format.h"
#include "internal/logger/silent/silent.h"

namespace vvz::cases::config::credentials {

Case::Case(ClusterStorePtr cs, UpdaterPtr updater, std::string user, std::string password, std::string sslCert,
           std::string sslKey)
    : cs_(std::move(cs)),
      log_(logger::silent::New()),
      user_(std::move(user)),
      sslCert_(std::move(sslCert)),
      sslKey_(std::move(sslKey)),
      password_(std::move(password)),
      updater_(std::move(updater)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  // A null logger is ignored, so log_ keeps the silent one and Exec can use it unchecked.
  if (log) log_ = std::move(log);
  return *this;
}

core::Error Case::Exec(const core::Context& ctx) const {
  auto data = cs_->GetClusterData(ctx);
  if (!data) return data.error();
  auto users = data->Spec.Users;
  auto found = entities::cluster::GetUser(users, user_);
  if (!found) return core::Errorf("user {} not found", core::Quote(user_));
  User user = *found;
  const bool byPassword = !password_.empty();
  const bool byCert = !sslCert_.empty() && !sslKey_.empty();
  // The stored fields decide, not AuthMethod: a user with certificate paths but no password is
  // refused a new password, because that would switch the way the user logs in.
  if ((byPassword && user.Password.empty()) || (byCert && user.SSLCert.empty() && user.SSLKey.empty())) {
    return core::Errorf("change auth-method for user {} with auth-method {}", core::Quote(user.Name),
                        core::Quote(user.AuthMethod.String()));
  }
  if (byPassword && password_ != user.Password) user.Password = password_;
  if (byCert) {
    user.SSLCert = sslCert_;
    user.SSLKey = sslKey_;
  }
  // user is a copy, so it has to be put back into the list; its position is kept.
  for (auto& u : users) {
    if (u.Name == user.Name) {
      u = user;
      break;
    }
  }
  log_->Infow("update user credentials", "user", user.Name);
  return updater_->Exec(ctx, users);
}

core::Result<std::unique_ptr<Case>> New(ClusterStorePtr cs, UpdaterPtr updater, std::string user,
                                        std::string password, std::string sslCert, std::string sslKey) {
  if (!cs) return core::Fail(core::New("cluster store is not set"));
  if (!updater) return core::Fail(core::New("updater is not set"));
  if (user.empty()) return core::Fail(core::New("user is not set"));
  if (password.empty() && sslCert.empty() && sslKey.empty()) return core::Fail(core::New("credentials is not set"));
  if (!password.empty() && (!sslCert.empty() || !sslKey.empty())) {
    return core::Fail(core::New("should specify either password or ssl-cert with ssl-key"));
  }
  // A password is already ruled out here, so only a lone certificate or a lone key fails.
  if (sslCert.empty() != sslKey.empty()) return core::Fail(core::New("ssl-key and ssl-cert must be both specified"));
  return std::make_unique<Case>(std::move(cs), std::move(updater), std::move(user), std::move(password),
                                std::move(sslCert), std::move(sslKey));
}

}  // namespace vvz::cases::config::credentials
