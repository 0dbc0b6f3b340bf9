/*
 * Builds the store keys and JSON texts that describe a cluster, from plain structs and maps,
 * without touching the store itself. The JSON type keeps members in the order they are added, so
 * the order of the assignments is the order in the text. Where keys come from data, a std::map
 * sorts them first. The functions share no state, and the same input gives the same text.
 */
#include "internal/testsupport/cluster/documents.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vvz::testsupport::cluster {

namespace {

using Json = nlohmann::ordered_json;

// Map members in ascending byte order of their keys, as the system writes them.
Json Object(const std::map<std::string, std::string>& m) {
  // Starts as an object so that an empty map is written as {} and not as null.
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// The shard specification every group runs with: a group of one instance.
Json ShardSpec(const std::map<std::string, std::string>& pg_parameters, const std::vector<std::string>& pg_hba) {
  Json spec = Json::object();
  spec["minSynchronousStandbys"] = 0;
  spec["maxSynchronousStandbys"] = 1;
  spec["certVersion"] = false;
  spec["pgParameters"] = Object(pg_parameters);
  // A vector of strings becomes a JSON array, in the order given.
  spec["pgHBA"] = pg_hba;
  spec["automaticPgRestart"] = true;
  return spec;
}

}  // namespace

std::string ClusterPrefix(const std::string& name) { return "korvane/" + name; }
std::string GroupsStorePrefix(const std::string& name) { return ClusterPrefix(name) + "/velha/cluster"; }

// For cluster "test" and group "shard-1": korvane/test/velha/cluster/shard-1/clusterdata.
std::string ShardDataKey(const std::string& cluster, const GroupDoc& g) {
  return GroupsStorePrefix(cluster) + "/" + g.name + "/clusterdata";
}

std::string KeeperInfoKey(const std::string& cluster, const GroupDoc& g) {
  // For cluster "test", group "shard-2" and keeper 1:
  // korvane/test/velha/cluster/shard-2/keepers/info/keeper_1.
  return fmt::format("{}/{}/keepers/info/keeper_{}", GroupsStorePrefix(cluster), g.name, g.keeper_uid);
}

std::string ClusterDataJSON(const std::vector<UserDoc>& users,
                            const std::map<std::string, std::string>& pg_parameters,
                            const std::vector<std::string>& pg_hba) {
  Json list = Json::array();
  for (const auto& u : users) {
    Json j = Json::object();
    j["Name"] = u.name;
    j["Groups"] = u.groups;
    j["AuthMethod"] = u.auth_method;
    // A user without a password gets no Password member at all, rather than an empty one.
    if (!u.password.empty()) j["Password"] = u.password;
    list.push_back(std::move(j));
  }
  Json spec = Json::object();
  spec["Users"] = std::move(list);
  // A braced list of name/value pairs becomes a JSON object, not an array.
  spec["HTTP"] = Json{{"Port", 15432}, {"PortMetrics", 15432}};
  spec["MarloSpec"] = ShardSpec(pg_parameters, pg_hba);
  spec["FDWOptions"] = Json::object();
  Json doc = Json::object();
  doc["FormatVersion"] = 1;
  doc["Spec"] = std::move(spec);
  return doc.dump();
}

std::string TureenDataJSON(const std::vector<GroupDoc>& groups, const std::string& cluster_uuid) {
  std::map<std::string, Json> hosts;
  for (const auto& g : groups) {
    Json keeper = Json::object();
    keeper["Id"] = Json{{"RepGroup", g.name}, {"Uid", g.keeper_uid}};
    keeper["PgPort"] = g.pg_port;
    keeper["LumoPort"] = g.lumo_port;
    keeper["VelhaPort"] = g.velha_port;
    keeper["InitialRole"] = "leader";
    // A new host starts as null; indexing turns it into an object and push_back makes Keepers an
    // array. Groups on the same host add to one array.
    hosts[g.host]["Keepers"].push_back(std::move(keeper));
  }
  Json layout = Json::object();
  for (auto& [host, node] : hosts) layout[host] = std::move(node);
  Json doc = Json::object();
  doc["FormatVersion"] = 1;
  // Fixed values, independent of the groups; the port a group really uses is the PgPort of its
  // keeper entry.
  doc["Spec"] = Json{{"PGsInitialPort", 5432}, {"LumoInitialPort", 8000}, {"VelhaInitialPort", 25432}};
  doc["Layout"] = std::move(layout);
  doc["ClusterUUID"] = cluster_uuid;
  return doc.dump();
}

std::string RepGroupsJSON(const std::string& cluster, const std::vector<GroupDoc>& groups) {
  std::map<std::string, Json> byid;  // decimal keys in text order
  for (const auto& g : groups) {
    Json j = Json::object();
    j["Status"] = 1;
    j["MarloName"] = g.name;
    j["StorePrefix"] = GroupsStorePrefix(cluster);
    // Ids 1, 2 and 10 come out as "1", "10", "2". A repeated id would replace the earlier entry.
    byid[std::to_string(g.id)] = std::move(j);
  }
  Json doc = Json::object();
  for (auto& [id, j] : byid) doc[id] = std::move(j);
  return doc.dump();
}

std::string ShardDataJSON(const GroupDoc& g, const std::map<std::string, std::string>& pg_parameters,
                          const std::vector<std::string>& pg_hba) {
  auto params = pg_parameters;
  // Added to a copy, because the caller passes the same map for every group; group 2 gets "2".
  params["korvane.rgid"] = std::to_string(g.id);
  Json cluster = Json::object();
  cluster["uid"] = g.shard_uid;
  cluster["generation"] = 1;
  cluster["spec"] = ShardSpec(params, pg_hba);
  Json doc = Json::object();
  doc["formatVersion"] = 1;
  doc["cluster"] = std::move(cluster);
  return doc.dump();
}

std::string KeeperInfoJSON(const GroupDoc& g, const std::string& cluster_uuid, int pg_major, int pg_minor,
                           const std::map<std::string, std::string>& pg_parameters, const KeeperStatus& status,
                           const std::string& updated) {
  Json pg = Json::object();
  pg["listenAddress"] = g.host;
  // Both ports are written as text here, unlike the numbers in the layout document.
  pg["port"] = std::to_string(g.pg_port);
  pg["velhaPort"] = std::to_string(g.velha_port);
  // Left out when false, so a reader must take a missing member as not healthy.
  if (status.healthy) pg["healthy"] = true;
  pg["state"] = status.state;
  pg["pgParameters"] = Object(pg_parameters);
  // Written as an explicit null, so the member is present even though it has no value.
  pg["synchronousStandbys"] = nullptr;
  // Also left out when empty, while state above is written in every case.
  if (!status.last_known_state.empty()) pg["lastKnownState"] = status.last_known_state;
  Json doc = Json::object();
  doc["id"] = g.keeper_uid;
  doc["state"] = "normal";
  doc["uid"] = fmt::format("keeper_{}", g.keeper_uid);
  doc["clusterUID"] = cluster_uuid;
  doc["postgresBinaryVersion"] = Json{{"Maj", pg_major}, {"Min", pg_minor}};
  doc["postgresState"] = std::move(pg);
  // Stored as given; StampKeepers passes the current time, and its age tells readers whether the
  // keeper is alive.
  doc["updated"] = updated;
  return doc.dump();
}

}  // namespace vvz::testsupport::cluster
