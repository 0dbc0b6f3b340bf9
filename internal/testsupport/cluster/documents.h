#pragma once
// The store documents that describe a test cluster, as JSON text: the
// cluster document, the layout, the replication-group list, each group's
// shard document and its keeper's status. Only the members that readers
// of these documents need are written.

#include <map>
#include <string>
#include <vector>

namespace vvz::testsupport::cluster {

struct UserDoc {
  std::string name;
  std::vector<std::string> groups;
  std::string auth_method;
  std::string password;
};

struct GroupDoc {
  int id = 0;             // replication-group id
  std::string name;       // "shard-<id>"
  std::string host;       // the group's host (a loopback address)
  int pg_port = 0;
  int lumo_port = 0;
  int velha_port = 0;
  int keeper_uid = 1;     // keeper number within the group
  std::string shard_uid;  // 8 hexadecimal digits
};

struct KeeperStatus {
  std::string state = "LEADER_RW";       // postgresState.state
  std::string last_known_state = "LEADER_RW";
  bool healthy = true;
};

// Key paths of a cluster named name.
std::string ClusterPrefix(const std::string& name);               // korvane/{name}
std::string GroupsStorePrefix(const std::string& name);           // korvane/{name}/velha/cluster
std::string ShardDataKey(const std::string& cluster, const GroupDoc& g);
std::string KeeperInfoKey(const std::string& cluster, const GroupDoc& g);

std::string ClusterDataJSON(const std::vector<UserDoc>& users,
                            const std::map<std::string, std::string>& pg_parameters,
                            const std::vector<std::string>& pg_hba);
std::string TureenDataJSON(const std::vector<GroupDoc>& groups, const std::string& cluster_uuid);
std::string RepGroupsJSON(const std::string& cluster, const std::vector<GroupDoc>& groups);
std::string ShardDataJSON(const GroupDoc& g, const std::map<std::string, std::string>& pg_parameters,
                          const std::vector<std::string>& pg_hba);
// updated: the document's time stamp (RFC 3339, to the second).
std::string KeeperInfoJSON(const GroupDoc& g, const std::string& cluster_uuid, int pg_major, int pg_minor,
                           const std::map<std::string, std::string>& pg_parameters, const KeeperStatus& status,
                           const std::string& updated);

}  // namespace vvz::testsupport::cluster
