#pragma once
// How a replication group's instance becomes connection parameters: the
// one builder every connection variant of ClusterStore goes through.

#include <string_view>

#include "internal/core/error.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/cluster/user.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/pg/connstr.h"

namespace vvz::cluster {

using ConnParams = pg::ConnParams;

inline constexpr std::string_view kDefaultDatabase = "postgres";
// The high-availability extension's database.
inline constexpr std::string_view kVelhaDatabase = "velha_db";
// The application name of every connection the store opens.
inline constexpr std::string_view kApplicationName = "korvane_management";

inline const core::Error ErrNoAvailableConnections = core::Sentinel("no available connections");
inline const core::Error ErrNoRepgroupsFound = core::Sentinel("no repgroups found");

// The parameters of endpoint for the user of the group: dbname postgres,
// application_name, user, host, port; the certificate files (and the
// cluster's sslrootcert and sslmode) for a certificate user, else the
// password unless the user authenticates by "trust"; lumo_port when the
// endpoint has one. The users are completed on a private copy, so data is
// never changed. A group without a user gives ErrNoData.
core::Result<ConnParams> FillConnectionParameters(const entities::cluster::ClusterData& data,
                                                  const entities::keeper::Endpoint& endpoint,
                                                  const entities::cluster::UserGroup& group);

// Copies the cluster's foreign-server options over the parameters.
void AddFDWOptions(ConnParams& params, const entities::cluster::ClusterData& data);

}  // namespace vvz::cluster
