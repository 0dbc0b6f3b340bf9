#pragma once
// Client: a connection to the members of one etcd cluster over etcd's own
// gRPC API. One channel per endpoint; a request that finds its endpoint
// unavailable moves on to the next one, and later requests start from the
// endpoint that answered last. Every call honours the context's deadline
// and cancellation, and Close cancels whatever is still running.

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "internal/adapter/etcd/client_ptr.h"
#include "internal/adapter/etcd/tls_material.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"

namespace vvz::adapter::etcd {

namespace pb = ::etcdserverpb;

// The client was closed.
inline const core::Error ErrClientClosed = core::Sentinel("grpc: the client connection is closing");

// A failure reported by gRPC or by the etcd server.
class RPCError final : public core::ErrorNode {
 public:
  RPCError(grpc::StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override;
  grpc::StatusCode Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
};

// The status code of an RPC failure, or OK when err is not one.
grpc::StatusCode RPCCode(const core::Error& err);

struct ClientConfig {
  std::vector<std::string> Endpoints;  // "http://host:port", "https://host:port" or "host:port"
  std::optional<TLSMaterial> TLS;      // used for the https endpoints
  core::Duration DialTimeout = core::Second * 5;
  // The time limit of one try on one member while other members remain to
  // be tried (and never more than half of what the call has left, so that
  // another member gets its turn within the call): a member that hangs
  // (frozen, its disk stalled) costs a call this long at most, and later
  // calls start at the next member.
  core::Duration TryTimeout = core::Second * 2;
  // Sees every finished unary call by method name ("Txn", "Put", ...) and
  // may replace its status; tests use it to lose replies the server sent.
  std::function<grpc::Status(std::string_view method, const grpc::Status& status)> CallHook;
};

class Client {
 public:
  // Connects and waits until at least one endpoint is reachable, for at
  // most the dial time-out.
  static core::Result<std::shared_ptr<Client>> New(const core::Context& ctx, ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  core::Result<pb::RangeResponse> Range(const core::Context& ctx, const pb::RangeRequest& req);
  core::Result<pb::PutResponse> Put(const core::Context& ctx, const pb::PutRequest& req);
  core::Result<pb::DeleteRangeResponse> DeleteRange(const core::Context& ctx, const pb::DeleteRangeRequest& req);
  // A try that ran out of its time limit may still have committed: unless
  // retry is true (the transaction gives the same outcome when run twice)
  // such a try fails the call instead of going on to the next member; the
  // next call starts there.
  core::Result<pb::TxnResponse> Txn(const core::Context& ctx, const pb::TxnRequest& req, bool retry = false);
  core::Result<pb::LeaseGrantResponse> LeaseGrant(const core::Context& ctx, int64_t ttl);
  core::Result<pb::LeaseRevokeResponse> LeaseRevoke(const core::Context& ctx, int64_t id);
  // One keep-alive round of a lease; a reply with TTL <= 0 means the lease
  // is gone.
  core::Result<pb::LeaseKeepAliveResponse> LeaseKeepAliveOnce(const core::Context& ctx, int64_t id);
  core::Result<pb::MemberListResponse> MemberList(const core::Context& ctx);
  // The status of one endpoint, whether or not it is one of the client's.
  core::Result<pb::StatusResponse> Status(const core::Context& ctx, const std::string& endpoint);

  // A watch stream on the current endpoint. Read blocks for the next reply
  // and returns false when the stream has ended (its context is done, the
  // client closed, the connection broke); Finish then tells why.
  class WatchStream {
   public:
    virtual ~WatchStream() = default;
    virtual bool Read(pb::WatchResponse* out) = 0;
    virtual core::Error Finish() = 0;
  };
  core::Result<std::unique_ptr<WatchStream>> Watch(const core::Context& ctx, const pb::WatchCreateRequest& req,
                                                   bool requireLeader);

  std::vector<std::string> Endpoints() const { return endpoints_; }
  // The endpoint the next call starts at.
  std::string CurrentEndpoint() const { return endpoints_[current_.load() % endpoints_.size()]; }
  // Done once the client is closed; long-lived tasks of the client (lease
  // keep-alives, watches) end with it.
  const core::Context& Lifetime() const { return lifetime_; }
  core::Error Close();

 private:
  struct Endpoint;
  explicit Client(ClientConfig config);
  core::Error Dial(const core::Context& ctx);
  std::shared_ptr<grpc::Channel> MakeChannel(const std::string& endpoint) const;
  template <class Resp, class Fn>
  core::Result<Resp> Call(std::string_view method, const core::Context& ctx, bool retry, Fn&& fn);

  ClientConfig config_;
  std::vector<std::string> endpoints_;
  std::vector<std::unique_ptr<Endpoint>> conns_;
  std::atomic<size_t> current_{0};
  core::Context lifetime_ = core::Context::Background();
  core::CancelFunc close_;
};

// The end of the key range of every key that begins with prefix.
std::string PrefixRangeEnd(std::string_view prefix);

// Converts a finished call's status into an error: the context's own error
// when it is done, otherwise an RPCError.
core::Error StatusError(const grpc::Status& status, const core::Context& ctx, const core::Context& lifetime);

}  // namespace vvz::adapter::etcd
