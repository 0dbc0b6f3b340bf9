#pragma once
// A new password, or a new SSL certificate and key, for one user of the
// cluster's user list; the whole list goes to the updater, which applies
// it through the update engine.
//
//   auto c = credentials::New(store, updater, user, password, cert, key);
//   if (!c) return c.error();
//   (*c)->WithLogger(log);
//   auto err = (*c)->Exec(ctx);
//
// The password is never logged nor put into an error.

#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"

namespace vvz::cases::config::credentials {

using entities::cluster::User;

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual std::string GetClusterName() const = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// Applies the complete user list.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual core::Error Exec(const core::Context& ctx, const std::vector<User>& users) = 0;
};
using UpdaterPtr = std::shared_ptr<Updater>;

class Case {
 public:
  Case(ClusterStorePtr cs, UpdaterPtr updater, std::string user, std::string password, std::string sslCert,
       std::string sslKey);
  Case& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx) const;

 private:
  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
  std::string user_, sslCert_, sslKey_, password_;
  UpdaterPtr updater_;
};

// Refuses, in this order: no store, no updater, no user, no credentials,
// a password together with a certificate or key, only one of those two.
core::Result<std::unique_ptr<Case>> New(ClusterStorePtr cs, UpdaterPtr updater, std::string user,
                                        std::string password, std::string sslCert, std::string sslKey);

}  // namespace vvz::cases::config::credentials
