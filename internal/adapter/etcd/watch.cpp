#include "internal/adapter/etcd/watch.h"

#include <chrono>

namespace vvz::adapter::etcd {

core::Error WatchLoop(const core::Context& ctx, Client& client, pb::WatchCreateRequest req, bool requireLeader,
                      const std::function<bool(const pb::WatchResponse&)>& onReply) {
  for (;;) {
    if (auto err = ctx.Err()) return err;
    if (client.Lifetime().Done()) return ErrClientClosed;
    auto stream = client.Watch(ctx, req, requireLeader);
    if (stream) {
      pb::WatchResponse resp;
      while ((*stream)->Read(&resp)) {
        bool compacted = resp.compact_revision() != 0;
        // A watch that has seen no event yet resumes after the revision it
        // was created at, so nothing written while it resumes is missed.
        if (resp.created() && req.start_revision() == 0 && resp.header().revision() > 0)
          req.set_start_revision(resp.header().revision() + 1);
        if (resp.events_size() > 0) req.set_start_revision(resp.events(resp.events_size() - 1).kv().mod_revision() + 1);
        if (resp.events_size() == 0 && !resp.canceled() && !compacted) continue;  // created or progress
        if (!onReply(resp)) return {};
        if (resp.canceled() || compacted) return {};
      }
      (*stream)->Finish();
    }
    // The stream broke: wait a little and resume where it stopped.
    if (auto err = ctx.Sleep(std::chrono::milliseconds(200))) return err;
  }
}

}  // namespace vvz::adapter::etcd
