#include "internal/adapter/etcd/session.h"

#include <algorithm>
#include <chrono>

namespace vvz::adapter::etcd {

core::Result<std::shared_ptr<Session>> Session::New(const core::Context& ctx, ClientPtr client, int64_t ttl) {
  auto granted = client->LeaseGrant(ctx, ttl);
  if (!granted) return core::Fail(granted.error());
  std::shared_ptr<Session> s(new Session(std::move(client), granted->id(), granted->ttl()));
  s->keeper_ = std::thread([raw = s.get()] { raw->KeepAlive(); });
  return s;
}

Session::Session(ClientPtr client, int64_t lease, int64_t ttl) : client_(std::move(client)), lease_(lease), ttl_(ttl) {
  auto [done, lose] = core::WithCancel(core::Context::Background());
  done_ = done;
  lose_ = lose;
  auto [stopped, stop] = core::WithCancel(core::Context::Background());
  stopped_ = stopped;
  stop_ = stop;
}

Session::~Session() { Stop(); }

void Session::Stop() {
  stop_();
  if (keeper_.joinable()) keeper_.join();
}

void Session::KeepAlive() {
  using clock = std::chrono::steady_clock;
  auto ttl = std::chrono::seconds(std::max<int64_t>(ttl_, 1));
  auto expires = clock::now() + ttl;
  // Closing the client ends every session at once.
  auto on_close = client_->Lifetime().OnDone([lose = lose_] { lose(); });
  while (!stopped_.Done() && !done_.Done()) {
    auto [round, cancel] = core::WithDeadline(stopped_, expires);
    auto resp = client_->LeaseKeepAliveOnce(round, lease_);
    cancel();
    if (stopped_.Done()) break;
    if (resp) {
      if (resp->ttl() <= 0) break;  // expired or revoked
      expires = clock::now() + std::chrono::seconds(resp->ttl());
      auto pause = std::chrono::milliseconds(std::max<int64_t>(resp->ttl() * 1000 / 3, 100));
      stopped_.Sleep(pause);
      continue;
    }
    if (clock::now() >= expires || client_->Lifetime().Done()) break;
    stopped_.Sleep(std::chrono::milliseconds(200));
  }
  on_close.Reset();
  if (!stopped_.Done()) lose_();
}

core::Error Session::Close(const core::Context& ctx) {
  Stop();
  auto resp = client_->LeaseRevoke(ctx, lease_);
  if (!resp) return resp.error();
  return {};
}

}  // namespace vvz::adapter::etcd
