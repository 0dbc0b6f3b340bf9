#pragma once
// How the keeper and its instance manager reach the local instance and the
// other nodes' high-availability databases: the five connection parameter
// sets, made from one keeper configuration.

#include <string>

#include "internal/keeper/config.h"
#include "internal/keeper/pgmanager/manager.h"

namespace vvz::keeper {

using pgmanager::ConnParams;

class ConnSets final : public pgmanager::ConnectInfo {
 public:
  explicit ConnSets(Config cfg) : cfg_(std::move(cfg)) {}

  // "velha_db" on the node at host and port as the replication user, with
  // application_name "korvane_management".
  ConnParams GetVelhaConnParams(const std::string& host, const std::string& port) const override;
  ConnParams GetLocalVelhaConnParams() const override;
  ConnParams GetLocalVelhaSuConnParams() const override;
  ConnParams GetLocalConnParams() const override;
  ConnParams GetLocalSUConnParams() const override;

 private:
  ConnParams local(const entities::cluster::UserGroup& group, const std::string& dbname) const;
  Config cfg_;
};

}  // namespace vvz::keeper
