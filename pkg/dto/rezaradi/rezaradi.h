/*
 * Maps plain structs to the JSON exchanged over the API. Each record lists its key and member
 * pairs in JsonFields, and the json helpers use that list to encode and decode, so the wire names
 * and their order come from there and not from the member declarations. Replies share one shape: a
 * version filled in by default, next to either data or an error text. Body turns such a record
 * into the final reply text.
 */
#pragma once
// Transfer records of the node daemon's HTTP API under "/rezaradi/v1",
// shared by the daemon and the control tool's client. Every reply body is
// one JSON value followed by a line end (Body).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/json/json.h"

namespace vvz::dto::rezaradi {

using json::ordered_json;

inline constexpr std::string_view kVersion = "v1";
// Spells the version out again instead of deriving it from kVersion, so a change of version has to
// touch both.
inline constexpr std::string_view kPrefix = "/rezaradi/v1";
inline constexpr std::string_view kUserAgent = "vivevezazo";

// Routes below the prefix.
inline constexpr std::string_view kRouteStatus = "/status";
inline constexpr std::string_view kRouteRestart = "/restart";
inline constexpr std::string_view kRouteCommands = "/commands";
inline constexpr std::string_view kRouteMaster = "/master";
inline constexpr std::string_view kRouteReplica = "/replica";
inline constexpr std::string_view kRouteReferee = "/referee";
inline constexpr std::string_view kRouteClusterTopology = "/cluster/topology";
inline constexpr std::string_view kRouteClusterStatus = "/cluster/status";
inline constexpr std::string_view kRouteResetErrors = "/reset-errors";
// Monitoring routes, without the prefix.
inline constexpr std::string_view kRouteHealthz = "/healthz";
inline constexpr std::string_view kRouteDiscover = "/prometheus/discover";
inline constexpr std::string_view kRouteMetrics = "/metrics";

// Remote command methods.
inline constexpr std::string_view kMethodReplicaReinit = "replica.reinit";
inline constexpr std::string_view kMethodSetLogParams = "set.log.params";
inline constexpr std::string_view kMethodFixityAudit = "pg_fixity_audit";

// No field here is omitted when empty: an unknown ClusterUUID is still sent as "cluster_uuid":"",
// so a reader finds every key present.
struct StatusResponseData {
  std::string Cluster;
  int64_t Uptime = 0;
  std::vector<std::string> ClusterStore;
  std::vector<std::string> NetInterfaces;
  std::string LogLevel;
  int RunServices = 0;
  std::string ClusterUUID;
  std::string BootUUID;
  // A member takes part in the JSON only if it is listed here. A new one that is left out still
  // compiles but is neither sent nor read.
  static constexpr auto JsonFields() {
    using S = StatusResponseData;
    return std::make_tuple(json::Field("cluster", &S::Cluster), json::Field("uptime", &S::Uptime),
                           json::Field("cluster_store", &S::ClusterStore),
                           json::Field("net_interfaces", &S::NetInterfaces), json::Field("log_level", &S::LogLevel),
                           json::Field("run_services", &S::RunServices), json::Field("cluster_uuid", &S::ClusterUUID),
                           json::Field("boot_uuid", &S::BootUUID));
  }
  bool operator==(const StatusResponseData&) const = default;
};

// Reply of GET "/status".
struct StatusResponse {
  // The braces are needed because a string is built from a string_view only explicitly; "=
  // kVersion" would not compile. An initializer that leaves Version out gets this value.
  std::string Version{kVersion};
  StatusResponseData Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &StatusResponse::Version),
                           json::Field("data", &StatusResponse::Data));
  }
};

// Differs from StatusResponse in that data is a plain string instead of an object.
struct StatusResponseOK {
  std::string Version{kVersion};
  std::string Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &StatusResponseOK::Version),
                           json::Field("data", &StatusResponseOK::Data));
  }
};

// Carries "error" where the other replies carry "data", so a client can tell the two apart by the
// key.
struct ErrorResponse {
  std::string Version{kVersion};
  std::string Error;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &ErrorResponse::Version),
                           json::Field("error", &ErrorResponse::Error));
  }
};

struct Response {
  std::string Version{kVersion};
  // Takes a JSON value of any shape. Left unset it is null and is still written, as "data":null.
  ordered_json Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &Response::Version), json::Field("data", &Response::Data));
  }
};

// What the client sends with POST "/commands".
struct RequestClientRPC {
  std::string ID;
  std::string Method;
  ordered_json Params;  // null when none
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &RequestClientRPC::ID), json::Field("method", &RequestClientRPC::Method),
                           json::Field("params", &RequestClientRPC::Params));
  }
};

// How the daemon reads it: the parameters stay a JSON value for the
// command's handler to decode.
struct RequestRPC {
  std::string ID;
  std::string Method;
  ordered_json Params;
  // The keys must stay equal to those of RequestClientRPC, since one side encodes that record and
  // the other decodes this one.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &RequestRPC::ID), json::Field("method", &RequestRPC::Method),
                           json::Field("params", &RequestRPC::Params));
  }
};

// The result of one remote command.
struct DataRPC {
  // Written under the key "success", not under the member's name.
  bool IsSuccess = false;
  ordered_json Data;
  ordered_json Error;
  // Null values are left out, so a plain success is {"success":true} and a failure with a text is
  // {"success":false,"error":"boom"}. The success key is written in both cases.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("success", &DataRPC::IsSuccess),
                           json::Field("data", &DataRPC::Data, json::OmitEmpty),
                           json::Field("error", &DataRPC::Error, json::OmitEmpty));
  }
  bool operator==(const DataRPC&) const = default;
};

struct Instance {
  std::string Host;
  int Port = 0;
  std::string Keeper;
  std::string Status;
  // Without a value the "priority" key is missing altogether, unlike ClusterTopology::Instances,
  // which is then written as null.
  std::optional<int> Priority;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("host", &Instance::Host), json::Field("port", &Instance::Port),
                           json::Field("keeper", &Instance::Keeper), json::Field("status", &Instance::Status),
                           json::Field("priority", &Instance::Priority, json::OmitEmpty));
  }
  bool operator==(const Instance&) const = default;
};

struct ClusterTopology {
  std::string Shard;
  // An empty list is a different value from no list: the two compare unequal, so code that fills
  // this in has to choose deliberately.
  std::optional<std::vector<Instance>> Instances;  // null when the layout holds none
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("shard", &ClusterTopology::Shard),
                           json::Field("instances", &ClusterTopology::Instances));
  }
  bool operator==(const ClusterTopology&) const = default;
};

struct ClusterTopologyResponse {
  std::string Version{kVersion};
  // One element per shard, each with its own list of instances.
  std::vector<ClusterTopology> Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &ClusterTopologyResponse::Version),
                           json::Field("data", &ClusterTopologyResponse::Data));
  }
};

struct StatusItem {
  std::string Title;
  // As it is not in JsonFields, a decoded item has false here whatever the sender had set; a
  // client has to judge by the messages.
  bool Correct = false;  // for the daemon's own use; never written
  // Each message is a JSON value of its own, for example {"Status":"OK"}, so items can report
  // different details without a new record type.
  std::vector<ordered_json> Messages;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("title", &StatusItem::Title), json::Field("messages", &StatusItem::Messages));
  }
};

struct ClusterStatusResponse {
  std::string Version{kVersion};
  std::vector<StatusItem> Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &ClusterStatusResponse::Version),
                           json::Field("data", &ClusterStatusResponse::Data));
  }
};

// Empty labels are left out, giving {"targets":["h:1"]}, while targets are written even when there
// are none.
struct ServiceDiscoveryData {
  std::vector<std::string> Targets;
  std::map<std::string, std::string> Labels;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("targets", &ServiceDiscoveryData::Targets),
                           json::Field("labels", &ServiceDiscoveryData::Labels, json::OmitEmpty));
  }
};

// A reply body: the encoding followed by a line end.
template <class T>
std::string Body(const T& value) {
  // The encoder adds no line end itself, so a reply built with json::Encode alone would lack the
  // one that readers of the API are promised.
  return json::Encode(value) + "\n";
}

}  // namespace vvz::dto::rezaradi
