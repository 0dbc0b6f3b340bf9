#include "internal/adapter/etcd/mutex.h"

#include <fmt/format.h>

#include "internal/adapter/etcd/watch.h"

namespace vvz::adapter::etcd {

Mutex::Mutex(SessionPtr session, std::string prefix) : session_(std::move(session)), prefix_(std::move(prefix)) {
  key_ = fmt::format("{}{:x}", prefix_, session_->Lease());
}

namespace {

void FirstCreated(pb::RangeRequest* r, const std::string& prefix) {
  r->set_key(prefix);
  r->set_range_end(PrefixRangeEnd(prefix));
  r->set_sort_target(pb::RangeRequest::CREATE);
  r->set_sort_order(pb::RangeRequest::ASCEND);
  r->set_limit(1);
}

}  // namespace

core::Error Mutex::Lock(const core::Context& parent) {
  auto& client = *session_->client();
  // A wait ends as soon as the session is lost.
  auto [ctx, cancel] = core::WithCancel(parent);
  auto on_lost = session_->Done().OnDone([cancel = cancel] { cancel(); });

  pb::TxnRequest txn;
  auto* cmp = txn.add_compare();
  cmp->set_key(key_);
  cmp->set_target(pb::Compare::CREATE);
  cmp->set_result(pb::Compare::EQUAL);
  cmp->set_create_revision(0);
  auto* put = txn.add_success()->mutable_request_put();
  put->set_key(key_);
  put->set_lease(session_->Lease());
  FirstCreated(txn.add_success()->mutable_request_range(), prefix_);
  txn.add_failure()->mutable_request_range()->set_key(key_);
  FirstCreated(txn.add_failure()->mutable_request_range(), prefix_);

  // Run twice it gives the same answer: the own key is written once.
  auto resp = client.Txn(ctx, txn, true);
  if (!resp) {
    cancel();
    return session_->Done().Done() ? ErrSessionExpired : resp.error();
  }
  rev_ = resp->header().revision();
  if (!resp->succeeded()) {
    const auto& own = resp->responses(0).response_range();
    if (own.kvs_size() > 0) rev_ = own.kvs(0).create_revision();
  }
  const auto& owner = resp->responses(1).response_range();
  core::Error err;
  if (owner.kvs_size() == 0 || owner.kvs(0).create_revision() == rev_) {
    cancel();
    return {};
  }
  err = WaitDeletes(ctx, rev_ - 1);
  if (!err) {
    // Make sure the own entry outlived the wait.
    pb::RangeRequest get;
    get.set_key(key_);
    auto own = client.Range(ctx, get);
    if (!own) err = own.error();
    else if (own->kvs_size() == 0) err = ErrSessionExpired;
  }
  if (err && session_->Done().Done() && !parent.Done()) err = ErrSessionExpired;
  if (err) {
    // Leave nothing behind, whatever ended the wait.
    auto [cleanup, stop] = core::Detached(parent, core::Second * 5);
    Unlock(cleanup);
    stop();
  }
  cancel();
  return err;
}

core::Error Mutex::WaitDeletes(const core::Context& ctx, int64_t maxCreateRev) {
  auto& client = *session_->client();
  for (;;) {
    pb::RangeRequest last;
    last.set_key(prefix_);
    last.set_range_end(PrefixRangeEnd(prefix_));
    last.set_sort_target(pb::RangeRequest::CREATE);
    last.set_sort_order(pb::RangeRequest::DESCEND);
    last.set_limit(1);
    last.set_max_create_revision(maxCreateRev);
    auto resp = client.Range(ctx, last);
    if (!resp) return resp.error();
    if (resp->kvs_size() == 0) return {};
    // Whatever ended the wait (a delete, a compaction that outran a broken
    // watch), the predecessors are looked at again.
    if (auto err = WaitDelete(ctx, resp->kvs(0).key(), resp->header().revision())) return err;
  }
}

core::Error Mutex::WaitDelete(const core::Context& ctx, const std::string& key, int64_t rev) {
  pb::WatchCreateRequest req;
  req.set_key(key);
  req.set_start_revision(rev);
  bool deleted = false, compacted = false;
  auto err = WatchLoop(ctx, *session_->client(), req, false, [&](const pb::WatchResponse& resp) {
    for (const auto& ev : resp.events()) {
      if (ev.type() == ::mvccpb::Event::DELETE) {
        deleted = true;
        return false;
      }
    }
    // The revision to resume from is gone: the key may have been deleted
    // meanwhile, which only a new look tells.
    if (resp.compact_revision() != 0) {
      compacted = true;
      return false;
    }
    return !resp.canceled();
  });
  if (deleted || compacted) return {};
  if (err) return err;
  return core::New("lost watcher waiting for delete");
}

core::Error Mutex::Unlock(const core::Context& ctx) {
  pb::DeleteRangeRequest del;
  del.set_key(key_);
  auto resp = session_->client()->DeleteRange(ctx, del);
  if (!resp) return resp.error();
  return {};
}

}  // namespace vvz::adapter::etcd
