#pragma once
// Client of the node daemons' HTTP API. Each daemon's address is made from
// a host of the layout and the cluster document's HTTP settings; changing
// requests carry a bearer token; every request, its retries included, is
// bounded by the client's time-out.

#include <memory>
#include <string>
#include <string_view>

#include "internal/adapter/rezaradi/config.h"
#include "internal/adapter/rezaradi/http.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/json/json.h"
#include "internal/logger/logger.h"
#include "internal/token/token.h"
#include "pkg/dto/rezaradi/rezaradi.h"

namespace vvz::adapter::rezaradi {

inline const core::Error ErrInvalidClusterName = core::Sentinel("invalid cluster name");
inline const core::Error ErrInvalidHTTPStatusCode = core::Sentinel("invalid http status code");
inline const core::Error ErrInvalidResponse = core::Sentinel("invalid response");
inline const core::Error ErrEmptyResponse = core::Sentinel("empty response");
inline const core::Error ErrCommandNotFound = core::Sentinel("not found");
// The daemon's command queue had no room (429): the command was not taken.
inline const core::Error ErrCommandQueueFull = core::Sentinel("the daemon's command queue is full");
inline const core::Error ErrNodeMismatch = core::Sentinel("korvane does not associate itself with the host");

// Status words of DaemonInfo::Status.
inline constexpr std::string_view kStatusOK = "OK";
inline constexpr std::string_view kStatusUnavailable = "UNAVAILABLE";
inline constexpr std::string_view kStatusUnknownHost = "UNKNOWN_HOST";
inline constexpr std::string_view kStatusInvalidCluster = "INVALID_CLUSTER";
inline constexpr std::string_view kStatusBadResponse = "BAD_RESPONSE";
inline constexpr std::string_view kStatusConnectRefused = "CONNECT_REFUSED";
inline constexpr std::string_view kStatusNodeMismatch = "NODE_MISMATCH";

class Client {
 public:
  Client(logger::LoggerPtr log, ConfigGetterPtr cfg_getter);

  Client& WithLogger(logger::LoggerPtr log);
  Client& WithTimeout(core::Duration timeout);
  // Replaces the whole transport (retries included).
  Client& WithTransport(TransportPtr transport);
  // Tokens from other keys than the process's (tools, tests).
  Client& WithTokenMaker(token::Maker maker);

  // Never fails: the outcome is in Status.
  DaemonInfo GetStatus(const core::Context& ctx, std::string_view node, std::string_view cluster_name);
  // Waits until the daemon answers "OK" with the expected configuration id;
  // with stop_on_failure, a status other than "OK" ends the wait too.
  core::Error WaitRezaradiApplyConfig(const core::Context& ctx, std::string_view node, std::string_view cluster_name,
                                      std::string_view expected_id, bool stop_on_failure);
  core::Error Restart(const core::Context& ctx, std::string_view node, bool all);
  core::Error ResetErrors(const core::Context& ctx, std::string_view node);
  // Queues a remote command; returns its request id. A full queue gives an
  // ErrInvalidResponse that is also ErrCommandQueueFull.
  core::Result<std::string> MethodCall(const core::Context& ctx, std::string_view node, std::string_view method,
                                       const json::ordered_json& params);
  // The command's result; ErrCommandNotFound while none is held.
  core::Result<dto::rezaradi::DataRPC> MethodCallStatus(const core::Context& ctx, std::string_view node,
                                                        std::string_view id);

  // The address of a route on the node's daemon.
  core::Result<std::string> MakeURL(const core::Context& ctx, std::string_view node, std::string_view route);

 private:
  core::Result<dto::rezaradi::StatusResponseData> getStatus(const core::Context& ctx, std::string_view node,
                                                            std::string_view cluster_name);
  core::Result<Response> secureRequest(const core::Context& ctx, std::string method, std::string url,
                                       std::string body, bool idempotent);

  core::Duration timeout_;
  TransportPtr agent_;
  logger::LoggerPtr log_;
  ConfigGetterPtr cfg_getter_;
  token::Maker maker_;
};

// Builds a client with the defaults: 5 s time-out, retrying transport,
// the given logger (a silent one when none).
Client New(logger::LoggerPtr log, ConfigGetterPtr cfg_getter);

// The host of a URL, without its port.
core::Result<std::string> ExtractNode(std::string_view url, const logger::LoggerPtr& log);

// The status word for a failure of the status request.
std::string_view StatusWord(const core::Error& err);

// The text as one path segment, escaped.
std::string PathEscape(std::string_view s);

}  // namespace vvz::adapter::rezaradi
