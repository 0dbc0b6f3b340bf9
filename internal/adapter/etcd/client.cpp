#include "internal/adapter/etcd/client.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include <fmt/format.h>

namespace vvz::adapter::etcd {
namespace {

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// Cancels one gRPC call when the caller's context or the client's lifetime
// ends. The context may run the cancel on another thread at any time, so
// the call context is reached only under the lock, and never after the
// call has finished.
class CallCanceller {
 public:
  CallCanceller(grpc::ClientContext* cc, const core::Context& ctx, const core::Context& lifetime)
      : state_(std::make_shared<State>()) {
    state_->cc = cc;
    auto cancel = [s = state_] {
      std::lock_guard lock(s->mu);
      if (s->cc) s->cc->TryCancel();
    };
    on_ctx_ = ctx.OnDone(cancel);
    on_close_ = lifetime.OnDone(cancel);
  }
  ~CallCanceller() {
    on_ctx_.Reset();
    on_close_.Reset();
    std::lock_guard lock(state_->mu);
    state_->cc = nullptr;
  }

 private:
  struct State {
    std::mutex mu;
    grpc::ClientContext* cc = nullptr;
  };
  std::shared_ptr<State> state_;
  core::Context::Callback on_ctx_, on_close_;
};

void SetDeadline(grpc::ClientContext& cc, const core::Context& ctx) {
  if (auto remaining = ctx.Remaining()) {
    auto left = std::max(remaining->chrono(), std::chrono::nanoseconds(0));
    cc.set_deadline(std::chrono::system_clock::now() + left);
  }
}

// "http://host:port" -> ("host:port", tls?)
std::pair<std::string, bool> ParseEndpoint(std::string_view endpoint) {
  bool tls = false;
  if (endpoint.starts_with("https://")) {
    tls = true;
    endpoint.remove_prefix(8);
  } else if (endpoint.starts_with("http://")) {
    endpoint.remove_prefix(7);
  }
  while (endpoint.ends_with("/")) endpoint.remove_suffix(1);
  return {std::string(endpoint), tls};
}

}  // namespace

std::string RPCError::Text() const {
  // The server's own failures already read "etcdserver: ...".
  if (message_.starts_with("etcdserver: ") || message_.starts_with("etcdhttp: ")) return message_;
  return fmt::format("rpc error: code = {} desc = {}", CodeName(code_), message_);
}

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  for (size_t i = end.size(); i-- > 0;) {
    if (static_cast<unsigned char>(end[i]) < 0xff) {
      end[i] = static_cast<char>(static_cast<unsigned char>(end[i]) + 1);
      end.resize(i + 1);
      return end;
    }
  }
  return std::string(1, '\0');  // every key
}

grpc::StatusCode RPCCode(const core::Error& err) {
  if (auto e = core::As<RPCError>(err)) return e->Code();
  return grpc::StatusCode::OK;
}

core::Error StatusError(const grpc::Status& status, const core::Context& ctx, const core::Context& lifetime) {
  if (status.ok()) return {};
  if (auto err = ctx.Err()) return err;
  if (lifetime.Done()) return ErrClientClosed;
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return core::ErrDeadlineExceeded;
  return core::MakeError<RPCError>(status.error_code(), status.error_message());
}

struct Client::Endpoint {
  std::string address;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Cluster::Stub> cluster;
  std::unique_ptr<pb::Maintenance::Stub> maintenance;
};

Client::Client(ClientConfig config) : config_(std::move(config)) {
  endpoints_ = config_.Endpoints;
  auto [life, close] = core::WithCancel(core::Context::Background());
  lifetime_ = life;
  close_ = close;
}

Client::~Client() { Close(); }

std::shared_ptr<grpc::Channel> Client::MakeChannel(const std::string& endpoint) const {
  auto [target, tls] = ParseEndpoint(endpoint);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls) {
    grpc::SslCredentialsOptions opts;
    if (config_.TLS) {
      opts.pem_root_certs = config_.TLS->RootCerts;
      opts.pem_cert_chain = config_.TLS->CertChain;
      opts.pem_private_key = config_.TLS->PrivateKey;
    }
    creds = grpc::SslCredentials(opts);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  // A member that comes back is found again quickly. The library takes
  // the minimum back-off as the time limit of one connection attempt too:
  // kept at its usual 20 s, since with a short one a member that was
  // restarted or cut off is never reached again by this channel.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // A member that stops answering (frozen) is found by its missing pings,
  // and the streams on it (watches) end and resume elsewhere. etcd refuses
  // pings closer than 5 s.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 6000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
              static_cast<int>(std::clamp<int64_t>(config_.TryTimeout.Milliseconds(), 1000, 5000)));
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  return grpc::CreateCustomChannel(target, creds, args);
}

core::Result<std::shared_ptr<Client>> Client::New(const core::Context& ctx, ClientConfig config) {
  if (config.Endpoints.empty()) return core::Fail(core::New("etcdclient: no available endpoints"));
  std::shared_ptr<Client> c(new Client(std::move(config)));
  for (const auto& ep : c->endpoints_) {
    auto e = std::make_unique<Endpoint>();
    e->address = ep;
    e->channel = c->MakeChannel(ep);
    e->kv = pb::KV::NewStub(e->channel);
    e->lease = pb::Lease::NewStub(e->channel);
    e->watch = pb::Watch::NewStub(e->channel);
    e->cluster = pb::Cluster::NewStub(e->channel);
    e->maintenance = pb::Maintenance::NewStub(e->channel);
    c->conns_.push_back(std::move(e));
  }
  if (auto err = c->Dial(ctx)) return core::Fail(err);
  return c;
}

core::Error Client::Dial(const core::Context& parent) {
  auto [ctx, cancel] = core::WithTimeout(parent, config_.DialTimeout);
  for (auto& e : conns_) e->channel->GetState(true);
  // The endpoints are preferred in the order given: once one is ready, an
  // earlier one still connecting gets a short while to catch up.
  std::optional<std::chrono::steady_clock::time_point> grace_until;
  for (;;) {
    std::optional<size_t> ready;
    bool earlier_connecting = false;
    for (size_t i = 0; i < conns_.size() && !ready; ++i) {
      auto state = conns_[i]->channel->GetState(true);
      if (state == GRPC_CHANNEL_READY) ready = i;
      else if (state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) earlier_connecting = true;
    }
    if (ready) {
      if (!grace_until) grace_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      if (!earlier_connecting || std::chrono::steady_clock::now() >= *grace_until || ctx.Done()) {
        current_ = *ready;
        cancel();
        return {};
      }
    }
    if (auto err = ctx.Err()) {
      cancel();
      return err;
    }
    // Wait a little on each channel in turn for a change of state.
    for (auto& e : conns_) {
      auto state = e->channel->GetState(true);
      if (state == GRPC_CHANNEL_READY) continue;
      e->channel->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(20));
    }
  }
}

template <class Resp, class Fn>
core::Result<Resp> Client::Call(std::string_view method, const core::Context& ctx, bool retry, Fn&& fn) {
  if (lifetime_.Done()) return core::Fail(ErrClientClosed);
  size_t n = conns_.size();
  size_t start = current_.load();
  core::Error last;
  for (size_t i = 0; i < n; ++i) {
    size_t idx = (start + i) % n;
    // Every try but the last has its own time limit, so that a member that
    // hangs does not use up the caller's whole time: at most half of what
    // is left, so that the next member gets its turn within the call.
    bool bounded = i + 1 < n;
    core::Duration limit = config_.TryTimeout;
    if (auto left = ctx.Remaining(); left && *left / 2 < limit) limit = *left / 2;
    auto [tctx, tcancel] = bounded ? core::WithTimeout(ctx, limit) : core::WithCancel(ctx);
    grpc::ClientContext cc;
    SetDeadline(cc, tctx);
    Resp resp;
    grpc::Status status;
    {
      CallCanceller canceller(&cc, ctx, lifetime_);
      status = fn(*conns_[idx], &cc, &resp);
    }
    bool try_expired = bounded && status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && tctx.Done();
    tcancel();
    if (config_.CallHook) status = config_.CallHook(method, status);
    if (status.ok()) {
      current_ = idx;
      return resp;
    }
    last = StatusError(status, ctx, lifetime_);
    if (try_expired) {
      // The member did not answer in time: later calls start at the next,
      // also when the caller's time ran out with this try.
      size_t expected = idx;
      current_.compare_exchange_strong(expected, (idx + 1) % n);
    }
    if (ctx.Done() || lifetime_.Done()) break;
    if (try_expired) {
      if (!retry) break;
      continue;
    }
    // An unreachable member sends the request on to the next one.
    if (status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
  }
  return core::Fail(last);
}

core::Result<pb::RangeResponse> Client::Range(const core::Context& ctx, const pb::RangeRequest& req) {
  return Call<pb::RangeResponse>(
      "Range", ctx, true, [&](Endpoint& e, grpc::ClientContext* cc, pb::RangeResponse* r) { return e.kv->Range(cc, req, r); });
}

core::Result<pb::PutResponse> Client::Put(const core::Context& ctx, const pb::PutRequest& req) {
  return Call<pb::PutResponse>(
      "Put", ctx, true, [&](Endpoint& e, grpc::ClientContext* cc, pb::PutResponse* r) { return e.kv->Put(cc, req, r); });
}

core::Result<pb::DeleteRangeResponse> Client::DeleteRange(const core::Context& ctx,
                                                          const pb::DeleteRangeRequest& req) {
  return Call<pb::DeleteRangeResponse>("DeleteRange", ctx, true, [&](Endpoint& e, grpc::ClientContext* cc, pb::DeleteRangeResponse* r) {
    return e.kv->DeleteRange(cc, req, r);
  });
}

core::Result<pb::TxnResponse> Client::Txn(const core::Context& ctx, const pb::TxnRequest& req, bool retry) {
  return Call<pb::TxnResponse>(
      "Txn", ctx, retry, [&](Endpoint& e, grpc::ClientContext* cc, pb::TxnResponse* r) { return e.kv->Txn(cc, req, r); });
}

core::Result<pb::LeaseGrantResponse> Client::LeaseGrant(const core::Context& ctx, int64_t ttl) {
  pb::LeaseGrantRequest req;
  req.set_ttl(ttl);
  auto resp = Call<pb::LeaseGrantResponse>("LeaseGrant", ctx, true, [&](Endpoint& e, grpc::ClientContext* cc, pb::LeaseGrantResponse* r) {
    return e.lease->LeaseGrant(cc, req, r);
  });
  if (resp && !resp->error().empty()) return core::Fail(core::New(resp->error()));
  return resp;
}

core::Result<pb::LeaseRevokeResponse> Client::LeaseRevoke(const core::Context& ctx, int64_t id) {
  pb::LeaseRevokeRequest req;
  req.set_id(id);
  return Call<pb::LeaseRevokeResponse>("LeaseRevoke", ctx, true, [&](Endpoint& e, grpc::ClientContext* cc, pb::LeaseRevokeResponse* r) {
    return e.lease->LeaseRevoke(cc, req, r);
  });
}

core::Result<pb::LeaseKeepAliveResponse> Client::LeaseKeepAliveOnce(const core::Context& ctx, int64_t id) {
  return Call<pb::LeaseKeepAliveResponse>(
      "LeaseKeepAlive", ctx, true, [&](Endpoint& e, grpc::ClientContext* cc, pb::LeaseKeepAliveResponse* r) {
        auto stream = e.lease->LeaseKeepAlive(cc);
        pb::LeaseKeepAliveRequest req;
        req.set_id(id);
        bool got = stream->Write(req) && stream->WritesDone() && stream->Read(r);
        grpc::Status status = stream->Finish();
        if (!status.ok()) return status;
        if (!got) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "lease keep-alive stream ended without a reply");
        return status;
      });
}

core::Result<pb::MemberListResponse> Client::MemberList(const core::Context& ctx) {
  pb::MemberListRequest req;
  return Call<pb::MemberListResponse>("MemberList", ctx, true, [&](Endpoint& e, grpc::ClientContext* cc, pb::MemberListResponse* r) {
    return e.cluster->MemberList(cc, req, r);
  });
}

core::Result<pb::StatusResponse> Client::Status(const core::Context& ctx, const std::string& endpoint) {
  if (lifetime_.Done()) return core::Fail(ErrClientClosed);
  std::shared_ptr<grpc::Channel> channel;
  for (auto& e : conns_)
    if (e->address == endpoint) channel = e->channel;
  if (!channel) channel = MakeChannel(endpoint);
  auto stub = pb::Maintenance::NewStub(channel);
  grpc::ClientContext cc;
  // Like a dial of its own: wait for the member's connection, for at most
  // the dial time-out.
  cc.set_wait_for_ready(true);
  auto [bounded, cancel] = core::WithTimeout(ctx, config_.DialTimeout);
  SetDeadline(cc, bounded);
  cancel();
  pb::StatusRequest req;
  pb::StatusResponse resp;
  grpc::Status status;
  {
    CallCanceller canceller(&cc, ctx, lifetime_);
    status = stub->Status(&cc, req, &resp);
  }
  if (!status.ok()) return core::Fail(StatusError(status, ctx, lifetime_));
  return resp;
}

namespace {

class GrpcWatchStream final : public Client::WatchStream {
 public:
  GrpcWatchStream(const core::Context& ctx, const core::Context& lifetime) : ctx_(ctx), lifetime_(lifetime) {}
  ~GrpcWatchStream() override {
    if (!finished_) {
      cc_.TryCancel();
      Finish();
    }
  }

  // Opens the stream and waits for the member to confirm the watch, for at
  // most tryTimeout (none when zero); *late tells that it did not in time.
  core::Error Open(pb::Watch::Stub& stub, const pb::WatchCreateRequest& create, bool requireLeader,
                   core::Duration tryTimeout, bool* late) {
    // Leader checks are asked for through metadata, as etcd expects it.
    if (requireLeader) cc_.AddMetadata("hasleader", "true");
    canceller_ = std::make_unique<CallCanceller>(&cc_, ctx_, lifetime_);
    stream_ = stub.Watch(&cc_);
    pb::WatchRequest req;
    *req.mutable_create_request() = create;
    bool confirmed = false;
    auto [tctx, tcancel] =
        tryTimeout > core::Duration() ? core::WithTimeout(ctx_, tryTimeout) : core::WithCancel(ctx_);
    {
      CallCanceller bound(&cc_, tctx, lifetime_);
      confirmed = stream_->Write(req) && stream_->Read(&first_);
      *late = !confirmed && tctx.Done() && !ctx_.Done();
    }
    tcancel();  // the stream no longer depends on it
    if (!confirmed) {
      auto err = Finish();
      if (*late) return core::ErrDeadlineExceeded;
      return err ? err : core::New("watch stream closed");
    }
    has_first_ = true;
    return {};
  }

  bool Read(pb::WatchResponse* out) override {
    if (finished_) return false;
    if (has_first_) {
      has_first_ = false;
      *out = std::move(first_);
      return true;
    }
    return stream_->Read(out);
  }

  core::Error Finish() override {
    if (finished_) return finish_err_;
    finished_ = true;
    cc_.TryCancel();
    grpc::Status status = stream_->Finish();
    canceller_.reset();
    finish_err_ = StatusError(status, ctx_, lifetime_);
    if (!finish_err_ && (ctx_.Done() || lifetime_.Done())) finish_err_ = ctx_.Err() ? ctx_.Err() : ErrClientClosed;
    return finish_err_;
  }

 private:
  core::Context ctx_, lifetime_;
  grpc::ClientContext cc_;
  std::unique_ptr<CallCanceller> canceller_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>> stream_;
  pb::WatchResponse first_;
  bool has_first_ = false;
  bool finished_ = false;
  core::Error finish_err_;
};

}  // namespace

core::Result<std::unique_ptr<Client::WatchStream>> Client::Watch(const core::Context& ctx,
                                                                 const pb::WatchCreateRequest& req,
                                                                 bool requireLeader) {
  if (lifetime_.Done()) return core::Fail(ErrClientClosed);
  if (auto err = ctx.Err()) return core::Fail(err);
  // Start from the endpoint in use, passing over members known to be down
  // and members that do not confirm the watch in time.
  size_t n = conns_.size(), start = current_.load() % n;
  std::vector<size_t> order;
  for (size_t i = 0; i < n; ++i) {
    size_t idx = (start + i) % n;
    auto state = conns_[idx]->channel->GetState(true);
    if (state != GRPC_CHANNEL_TRANSIENT_FAILURE && state != GRPC_CHANNEL_SHUTDOWN) order.push_back(idx);
  }
  if (order.empty()) order.push_back(start);
  core::Error last;
  for (size_t i = 0; i < order.size(); ++i) {
    size_t idx = order[i];
    bool bounded = i + 1 < order.size();
    auto stream = std::make_unique<GrpcWatchStream>(ctx, lifetime_);
    bool late = false;
    last = stream->Open(*conns_[idx]->watch, req, requireLeader, bounded ? config_.TryTimeout : core::Duration(),
                        &late);
    if (!last) return std::unique_ptr<WatchStream>(std::move(stream));
    if (!late) break;
    size_t expected = idx;
    current_.compare_exchange_strong(expected, (idx + 1) % n);
  }
  return core::Fail(last);
}

core::Error Client::Close() {
  if (close_) close_();
  return {};
}

}  // namespace vvz::adapter::etcd
