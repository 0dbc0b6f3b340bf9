#pragma once
// Who may connect to the instance: the lines of pg_hba.conf generated from
// the cluster's users and the shard specification.

#include <string>
#include <utility>
#include <vector>

#include "internal/entities/cluster/user.h"
#include "internal/entities/shard/shard_data.h"

namespace vvz::keeper {

// The configured lines first split: those whose last blank-separated field
// is "trust", and all others, each in the given order.
std::pair<std::vector<std::string>, std::vector<std::string>> filterHBA(const std::vector<std::string>& lines);

// The access rules: the specification's own lines when strictUserHBA is
// on; otherwise the configured "trust" lines, the users' local lines, the
// users' network lines (access mode "all" only), then the other configured
// lines, or, without configured lines, network lines for the superusers.
// skip_configured leaves out the last step.
std::vector<std::string> GenerateHBA(const std::vector<entities::cluster::User>& users,
                                     const entities::shard::ShardData& data, bool skip_configured);

// The high-availability extension's own rules: every replication user may
// reach its database "velha_db", over the socket and the network, with the
// user's method. The keeper queries the extension as its first replication
// user and the extension's nodes ask each other as theirs; the server has
// no include directive for pg_hba.conf, so these lines go into the file
// itself, after the others.
std::vector<std::string> VelhaHBA(const std::vector<entities::cluster::User>& users);

}  // namespace vvz::keeper
