#pragma once
// A watch of one key (or range) that survives broken streams: it resumes
// from the revision after the last one seen (or after the one it was
// created at) until its context ends, the client closes or the server
// cancels the watch.

#include <functional>

#include "internal/adapter/etcd/client.h"

namespace vvz::adapter::etcd {

// Calls onReply for every reply that carries events, reports a compaction
// or a cancellation; onReply returns false to end the watch. Returns no
// error when onReply ended it or the server cancelled the watch, else why
// the watch ended (the context's error, ErrClientClosed).
core::Error WatchLoop(const core::Context& ctx, Client& client, pb::WatchCreateRequest req, bool requireLeader,
                      const std::function<bool(const pb::WatchResponse&)>& onReply);

}  // namespace vvz::adapter::etcd
