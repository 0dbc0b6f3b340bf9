/*
 * Implements the cluster store on an etcd client: reads and writes of keys, a watch, member
 * queries and locks. Key operations run inside the retrier, so their lambdas may run more than
 * once and rebuild the request each time; member queries go to the client directly. A lock is a
 * session, a mutex and a watchdog thread held together by one handle, which also keeps the store
 * alive. The metadata lock adds a record of its holder, tied to the handle by the revision of its
 * write.
 */
#include "internal/adapter/etcd/etcd_v3_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits.h>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/adapter/etcd/client.h"
#include "internal/adapter/etcd/command_line.h"
#include "internal/adapter/etcd/metalock_info.h"
#include "internal/adapter/etcd/mutex.h"
#include "internal/adapter/etcd/session.h"
#include "internal/adapter/etcd/watch.h"
#include "internal/core/errno_text.h"
#include "internal/core/waiter.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::adapter::etcd {
namespace {

// Lock clean-up runs even when the caller's context has already ended.
std::pair<core::Context, core::CancelFunc> CleanupContext(const core::Context& ctx, core::Duration timeout) {
  return core::Detached(ctx, timeout);
}

// LastIndex is the revision of the key's last change; AtomicPutWithTTL compares against it when
// the pair is passed back as previous.
KVPair ToPair(const ::mvccpb::KeyValue& kv) {
  return KVPair{.Key = kv.key(), .Value = kv.value(), .LastIndex = static_cast<uint64_t>(kv.mod_revision())};
}

Member ToMember(const pb::Member& m) {
  Member out;
  out.ID = m.id();
  out.Name = m.name();
  out.PeerURLs.assign(m.peerurls().begin(), m.peerurls().end());
  out.ClientURLs.assign(m.clienturls().begin(), m.clienturls().end());
  out.IsLearner = m.islearner();
  return out;
}

// True for the server's refusals that leave the store unchanged; every
// other failure of a write may come after it was applied.
bool RefusedBeforeApplying(const core::Error& err) {
  switch (RPCCode(err)) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return true;
    // An error that is no RPC failure has the code OK and also lands here, so it counts as
    // possibly applied.
    default:
      return false;
  }
}

// _Exit runs no destructors and flushes no streams, so the message is flushed by hand first. The
// process must not go on: without its session another holder may take the lock.
void DefaultSessionLost() {
  std::fwrite(kSessionLostMessage.data(), 1, kSessionLostMessage.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

// A held lock: its session, its mutex and the watchdog of the session.
class StoreLock final : public Lock {
 public:
  // store_ is declared before retrier_, so the initialiser can read the retrier through the
  // member; the parameter has already been moved from. The stop context hangs on the background
  // context: the end of the context that took the lock does not stop the watchdog.
  StoreLock(SessionPtr s, std::unique_ptr<Mutex> m, std::shared_ptr<EtcdV3Store> store)
      : s_(std::move(s)), m_(std::move(m)), store_(std::move(store)), retrier_(store_->retrier_) {
    auto [stopped, stop] = core::WithCancel(core::Context::Background());
    c_ = stopped;
    stop_ = stop;
  }
  ~StoreLock() override {
    // A handle dropped without Unlock still stops its watchdog; the session
    // then ends by itself when its lease runs out.
    stop_();
    if (watchdog_.joinable()) watchdog_.join();
  }

  void StartWatchdog(std::function<void()> onLost) {
    watchdog_ = std::thread([this, onLost = std::move(onLost)] {
      core::Waiter w;
      // Subscribes to both contexts before the first check, so an end at any moment is either seen
      // by the loop's test or wakes the waiter.
      c_.Subscribe(&w);
      s_->Done().Subscribe(&w);
      while (!c_.Done() && !s_->Done().Done()) w.Wait();
      s_->Done().Unsubscribe(&w);
      c_.Unsubscribe(&w);
      // A release wins over a lost session: when both have ended, the handler does not run.
      if (c_.Done()) return;
      onLost();
    });
  }

  // Marks this handle as the holder of the metadata lock whose record was
  // written at the given revision.
  void SetMetaLockInfoRevision(int64_t rev) { info_rev_ = rev; }
  const SessionPtr& session() const { return s_; }
  const Mutex& mutex() const { return *m_; }

  void Unlock(const core::Context& ctx) override {
    // Later calls do nothing, and a concurrent call waits until the first has finished the
    // release.
    std::call_once(once_, [&] { release(ctx); });
  }

 private:
  // The order matters. The record goes before the mutex is given up, so the next holder normally
  // has not written its own yet; the watchdog is stopped and joined before the session closes, so
  // that a normal release is not reported as a lost session.
  void release(const core::Context& parent) {
    auto [ctx, cancel] = CleanupContext(parent, retrier_->GetFuncTimeout());
    if (info_rev_ > 0) {
      // Only the record this handle wrote goes: a newer holder's stays.
      auto err = retrier_->Exec(ctx, [&](const core::Context& c) -> core::Error {
        pb::TxnRequest txn;
        auto* cmp = txn.add_compare();
        cmp->set_key(store_->MetaLockInfoKey());
        cmp->set_target(pb::Compare::MOD);
        cmp->set_result(pb::Compare::EQUAL);
        cmp->set_mod_revision(info_rev_);
        txn.add_success()->mutable_request_delete_range()->set_key(store_->MetaLockInfoKey());
        // Running this twice gives the same outcome, since the second comparison fails after the
        // delete, so the client may repeat it on another member.
        auto resp = store_->c_->Txn(c, txn, true);
        if (!resp) return resp.error();
        return {};
      });
      if (err) store_->log_->Debugf("remove lock info: {}", err);
    }
    m_->Unlock(ctx);
    stop_();
    if (watchdog_.joinable()) watchdog_.join();
    s_->Close(ctx);
    cancel();
  }

  SessionPtr s_;
  std::unique_ptr<Mutex> m_;
  std::shared_ptr<EtcdV3Store> store_;
  core::Context c_ = core::Context::Background();
  core::CancelFunc stop_;
  RetrierPtr retrier_;
  std::once_flag once_;
  std::thread watchdog_;
  int64_t info_rev_ = 0;
};

EtcdV3Store::EtcdV3Store(ClientPtr client, std::string clusterName, RetrierPtr retrier, logger::LoggerPtr log)
    : c_(std::move(client)),
      cluster_name_(std::move(clusterName)),
      retrier_(std::move(retrier)),
      log_(log ? std::move(log) : logger::LoggerPtr(logger::silent::New())),
      on_session_lost_(DefaultSessionLost) {}

std::shared_ptr<EtcdV3Store> NewEtcdV3Store(ClientPtr client, std::string clusterName, RetrierPtr retrier,
                                            logger::LoggerPtr log) {
  return std::make_shared<EtcdV3Store>(std::move(client), std::move(clusterName), std::move(retrier), std::move(log));
}

std::shared_ptr<EtcdV3Store> EtcdV3Store::WithSessionTimeout(int64_t seconds) {
  // Read when a lock is taken, so it affects later locks only; zero or less falls back to 60
  // seconds. The store must already be owned by a shared_ptr.
  session_timeout_ = seconds;
  return shared_from_this();
}

std::shared_ptr<EtcdV3Store> EtcdV3Store::WithSessionLostHandler(std::function<void()> handler) {
  on_session_lost_ = std::move(handler);
  return shared_from_this();
}

std::string EtcdV3Store::MetaLockKey() const { return "korvane/" + cluster_name_ + "/data/metalock"; }
std::string EtcdV3Store::MetaLockInfoKey() const { return "korvane/" + cluster_name_ + "/data/metalock_info"; }

core::Result<int64_t> EtcdV3Store::put(const core::Context& ctx, std::string_view key, std::string_view value) {
  int64_t rev = 0;
  auto err = retrier_->Exec(ctx, [&](const core::Context& c) -> core::Error {
    pb::PutRequest req;
    req.set_key(std::string(key));
    req.set_value(std::string(value));
    auto resp = c_->Put(c, req);
    if (!resp) return resp.error();
    // The header's revision is the one this write created, hence the key's modification revision;
    // the release of the metadata lock compares its record against it.
    rev = resp->header().revision();
    return {};
  });
  if (err) return core::Fail(err);
  return rev;
}

core::Error EtcdV3Store::Put(const core::Context& parent, std::string_view key, std::string_view value) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto rev = put(ctx, key, value);
  if (!rev) return span->SetError(rev.error());
  return {};
}

core::Error EtcdV3Store::PutWithTTL(const core::Context& ctx, std::string_view key, std::string_view value,
                                    int64_t ttl) {
  return retrier_->Exec(ctx, [&](const core::Context& c) -> core::Error {
    auto lease = c_->LeaseGrant(c, ttl);
    if (!lease) return lease.error();
    pb::PutRequest req;
    req.set_key(std::string(key));
    req.set_value(std::string(value));
    req.set_lease(lease->id());
    auto resp = c_->Put(c, req);
    if (!resp) return resp.error();
    return {};
  });
}

core::Result<KVPair> EtcdV3Store::AtomicPutWithTTL(const core::Context& ctx, std::string_view key,
                                                   std::string_view value, const std::optional<KVPair>& previous,
                                                   int64_t ttl) {
  KVPair written;
  core::Error conflict;
  // Leases of tries whose transaction may have committed although no reply
  // came back; a later try recognises its own earlier write by them.
  bool ambiguous = false;
  std::set<int64_t> ambiguous_leases;
  auto err = retrier_->Exec(ctx, [&](const core::Context& c) -> core::Error {
    int64_t lease = 0;
    if (ttl > 0) {
      auto granted = c_->LeaseGrant(c, ttl);
      if (!granted) return granted.error();
      lease = granted->id();
    }
    pb::TxnRequest txn;
    auto* cmp = txn.add_compare();
    cmp->set_key(std::string(key));
    cmp->set_result(pb::Compare::EQUAL);
    // With a previous pair of LastIndex 7 the write happens only while the key's last change is
    // revision 7. Without one, a create revision of 0 stands for a key that does not exist, so the
    // call can only create.
    if (previous) {
      cmp->set_target(pb::Compare::MOD);
      cmp->set_mod_revision(static_cast<int64_t>(previous->LastIndex));
    } else {
      cmp->set_target(pb::Compare::CREATE);
      cmp->set_create_revision(0);
    }
    auto* put = txn.add_success()->mutable_request_put();
    put->set_key(std::string(key));
    put->set_value(std::string(value));
    put->set_lease(lease);
    // When the comparison fails, read the key back in the same step.
    txn.add_failure()->mutable_request_range()->set_key(std::string(key));
    // Sent without the retry flag: a try that timed out may have committed, and it has to come
    // back here to be recorded as ambiguous.
    auto resp = c_->Txn(c, txn);
    if (!resp) {
      if (RefusedBeforeApplying(resp.error())) return core::Errorw(resp.error(), "failed to commit tx: {}", resp.error());
      ambiguous = true;
      if (lease) ambiguous_leases.insert(lease);
      return core::WrapText(fmt::format("failed to commit tx: outcome unknown: {}", resp.error()), resp.error(),
                            ErrOutcomeUnknown);
    }
    if (resp->succeeded()) {
      written = KVPair{.Key = std::string(key), .Value = std::string(value),
                       .LastIndex = static_cast<uint64_t>(resp->header().revision())};
      return {};
    }
    // Example: try one commits with lease 5 but its reply is lost, so 5 is remembered. Try two,
    // with lease 6, fails its comparison and reads the key back; the value matches and the lease
    // is 5, so the write counts as done. Without a ttl the sign is an equal value with no lease.
    if (ambiguous && resp->responses_size() > 0) {
      const auto& current = resp->responses(0).response_range();
      if (current.kvs_size() > 0) {
        const auto& kv = current.kvs(0);
        bool ours = kv.value() == value && (ttl > 0 ? ambiguous_leases.contains(kv.lease()) : kv.lease() == 0);
        if (ours) {
          written = ToPair(kv);
          return {};
        }
      }
    }
    // A real conflict: trying again cannot make the comparison hold.
    conflict = ErrKeyModified;
    // Reported to the retrier as success so that it stops; the conflict reaches the caller through
    // the variable.
    return {};
  });
  // A try that may have committed, and no later answer that tells.
  if (err && ambiguous && !core::Is(err, ErrOutcomeUnknown))
    err = core::WrapText(fmt::format("failed to commit tx: outcome unknown: {}", err), err, ErrOutcomeUnknown);
  if (err) return core::Fail(err);
  if (conflict) return core::Fail(conflict);
  return written;
}

core::Result<std::optional<KVPair>> EtcdV3Store::Get(const core::Context& parent, std::string_view key) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::optional<KVPair> result;
  auto err = retrier_->Exec(ctx, [&](const core::Context& c) -> core::Error {
    pb::RangeRequest req;
    req.set_key(std::string(key));
    auto resp = c_->Range(c, req);
    if (!resp) return resp.error();
    result.reset();
    if (resp->kvs_size() > 0) result = ToPair(resp->kvs(0));
    return {};
  });
  if (err) return core::Fail(span->SetError(err));
  return result;
}

core::Result<std::vector<KVPair>> EtcdV3Store::List(const core::Context& parent, std::string_view prefix,
                                                    bool keysOnly) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::vector<KVPair> result;
  auto err = retrier_->Exec(ctx, [&](const core::Context& c) -> core::Error {
    pb::RangeRequest req;
    // etcd takes no empty key, so an empty prefix starts at the one-byte NUL key, the smallest
    // there is, and the range covers the whole store.
    req.set_key(prefix.empty() ? std::string(1, '\0') : std::string(prefix));
    req.set_range_end(PrefixRangeEnd(prefix));
    req.set_keys_only(keysOnly);
    auto resp = c_->Range(c, req);
    if (!resp) return resp.error();
    result.clear();
    result.reserve(resp->kvs_size());
    for (const auto& kv : resp->kvs()) result.push_back(ToPair(kv));
    return {};
  });
  if (err) return core::Fail(span->SetError(err));
  return result;
}

// Deleting a key that does not exist also succeeds, as the number of deleted keys is not looked
// at. With prefix set and an empty key the whole store is cleared.
core::Error EtcdV3Store::Delete(const core::Context& ctx, std::string_view key, bool prefix) {
  return retrier_->Exec(ctx, [&](const core::Context& c) -> core::Error {
    pb::DeleteRangeRequest req;
    req.set_key(prefix && key.empty() ? std::string(1, '\0') : std::string(key));
    if (prefix) req.set_range_end(PrefixRangeEnd(key));
    auto resp = c_->DeleteRange(c, req);
    if (!resp) return resp.error();
    return {};
  });
}

core::Result<MemberResponse> EtcdV3Store::MemberList(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto resp = c_->MemberList(ctx);
  if (!resp) return core::Fail(span->SetError(resp.error()));
  MemberResponse out;
  for (const auto& m : resp->members()) out.Members.push_back(ToMember(m));
  const auto& h = resp->header();
  out.Header = ResponseHeader{.ClusterId = h.cluster_id(), .MemberId = h.member_id(), .Revision = h.revision(),
                              .RaftTerm = h.raft_term()};
  return out;
}

core::Result<StatusResponse> EtcdV3Store::Status(const core::Context& parent, std::string_view endpoint) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto resp = c_->Status(ctx, std::string(endpoint));
  if (!resp) {
    log_->Errorw("status error", "error", resp.error());
    return core::Fail(span->SetError(resp.error()));
  }
  StatusResponse out;
  const auto& h = resp->header();
  out.Header.ClusterId = h.cluster_id();
  out.Header.MemberId = h.member_id();
  out.Header.Revision = h.revision();
  out.Header.RaftTerm = h.raft_term();
  return out;
}

std::vector<std::string> EtcdV3Store::Endpoints() { return c_->Endpoints(); }

core::Error EtcdV3Store::Close() { return c_->Close(); }

WatchChan EtcdV3Store::Watch(const core::Context& ctx, std::string_view key) {
  WatchChan out;  // unbuffered
  pb::WatchCreateRequest req;
  req.set_key(std::string(key));
  // The detached thread owns copies of the context, the client handle, the request and the
  // channel, so it needs neither the store nor the caller's stack. It ends after WatchLoop
  // returns, and closing the channel then tells the reader.
  std::thread([ctx, client = c_, req, out]() mutable {
    WatchLoop(ctx, *client, req, /*requireLeader=*/true, [&](const pb::WatchResponse& resp) {
      WatchResponse note;
      note.Cancelled = resp.canceled();
      // Tested before the cancel flag, because a compacted watch is cancelled as well and would
      // otherwise lose its specific error.
      if (resp.compact_revision() != 0) {
        note.Err = core::New("etcdserver: mvcc: required revision has been compacted");
      } else if (resp.canceled()) {
        note.Err = core::New(resp.cancel_reason().empty() ? "etcdclient: watch canceled" : resp.cancel_reason());
      }
      return !out.Send(ctx, std::move(note));
    });
    out.Close();
  }).detach();
  return out;
}

core::Result<std::shared_ptr<StoreLock>> EtcdV3Store::lock(const core::Context& ctx, std::string_view key,
                                                           bool* waitTimedOut) {
  int64_t ttl = session_timeout_ > 0 ? session_timeout_ : 60;
  auto session = Session::New(ctx, c_, ttl);
  if (!session) return core::Fail(core::Errorw(session.error(), "failed to create new etcd session: {}", session.error()));
  // For cluster c1 the metadata lock's mutex works under "korvane/c1/data/metalock/"; the slash
  // keeps "korvane/c1/data/metalock_info" outside that prefix.
  auto m = std::make_unique<Mutex>(*session, std::string(key) + "/");
  if (auto err = m->Lock(ctx)) {
    // Set only when the wait for the mutex fails: a deadline that passes while the session is
    // being opened leaves the flag false.
    if (waitTimedOut) *waitTimedOut = core::Is(err, core::ErrDeadlineExceeded);
    auto [cleanup, cancel] = CleanupContext(ctx, retrier_->GetFuncTimeout());
    // Closed at once, so the unused session does not linger; the deadline that ended the wait has
    // also ended ctx, hence the clean-up context.
    if (auto cerr = (*session)->Close(cleanup)) log_->Errorw("failed to close session", "error", cerr);
    cancel();
    return core::Fail(core::Errorw(err, "failed to lock mutex: {}", err));
  }
  auto handle = std::make_shared<StoreLock>(*session, std::move(m), shared_from_this());
  // The handler is copied into the thread, so replacing it later does not change locks already
  // held.
  handle->StartWatchdog(on_session_lost_);
  return handle;
}

core::Result<LockPtr> EtcdV3Store::Lock(const core::Context& ctx, std::string_view key) {
  auto l = lock(ctx, key, nullptr);
  if (!l) return core::Fail(l.error());
  return LockPtr(*l);
}

core::Result<LockPtr> EtcdV3Store::TryLock(const core::Context& ctx, std::string_view key) {
  auto [wait, cancel] = core::WithTimeout(ctx, retrier_->GetFuncTimeout());
  bool timed_out = false;
  auto l = lock(wait, key, &timed_out);
  cancel();
  if (!l) {
    // Only our own time limit on the wait for the mutex means "taken".
    if (timed_out && !ctx.Done()) return core::Fail(ErrLockAlreadyAcquired);
    // This also covers a caller whose own context ended during the wait: it gets that error, not
    // "lock already acquired".
    return core::Fail(l.error());
  }
  return LockPtr(*l);
}

// Takes over the result of a lock call, error included. From here every failure releases the lock,
// so no caller is left holding a lock whose record could not be written. Such a release leaves the
// stored record alone, since the handle's revision is still 0.
core::Result<LockPtr> EtcdV3Store::writeMetaLockInfo(const core::Context& ctx,
                                                     core::Result<std::shared_ptr<StoreLock>> l) {
  if (!l) return core::Fail(l.error());
  auto fail = [&](core::Error err) -> core::Result<LockPtr> {
    (*l)->Unlock(ctx);
    return core::Fail(err);
  };
  // One byte more than the longest host name, all zero, so the name stays terminated.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host) != 0) {
    auto err = core::New(core::ErrnoText(errno));
    return fail(core::Errorw(err, "get hostname: {}", err));
  }
  MetaLockInfo info;
  info.Cluster = cluster_name_;
  info.Command = EncodeCommand(RecordedCommandLine());
  info.Host = host;
  info.LockTime = core::Time::Now();
  auto doc = EncodeMetaLockInfo(info);
  if (!doc) return fail(doc.error());
  auto rev = put(ctx, MetaLockInfoKey(), *doc);
  if (!rev) return fail(rev.error());
  (*l)->SetMetaLockInfoRevision(*rev);
  return LockPtr(*l);
}

core::Result<LockPtr> EtcdV3Store::MetaLock(const core::Context& ctx) {
  return writeMetaLockInfo(ctx, lock(ctx, MetaLockKey(), nullptr));
}

core::Result<LockPtr> EtcdV3Store::TryMetaLock(const core::Context& ctx) {
  auto l = TryLock(ctx, MetaLockKey());
  if (!l) return core::Fail(l.error());
  // The cast holds because TryLock returns nothing but StoreLock handles. The record is written
  // under the caller's context, not under the time limit of the wait.
  return writeMetaLockInfo(ctx, std::static_pointer_cast<StoreLock>(*l));
}

// Reads the record only, without taking the lock, so the holder may have changed by the time the
// caller sees it.
core::Result<MetaLockInfo> EtcdV3Store::GetMetaLockInfo(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto kv = Get(ctx, MetaLockInfoKey());
  if (!kv) return core::Fail(span->SetError(kv.error()));
  if (!*kv) return core::Fail(span->SetError(ErrNoMetaLockInfo));
  auto info = DecodeMetaLockInfo((*kv)->Value);
  if (!info) return core::Fail(span->SetError(info.error()));
  return *info;
}

}  // namespace vvz::adapter::etcd
