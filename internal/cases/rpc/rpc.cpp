/*
 * Calls one remote method on a set of hosts and collects the outcomes. TargetHosts picks the hosts
 * from the stored layout, and Exec gives each a HostCall and a polled task, which first sends the
 * command and then asks for its result by the returned id. All tasks share one time limit and one
 * failure counter. A failing host does not stop the others; the run ends with a single common
 * error if at least one of them failed.
 */
#include "internal/cases/rpc/rpc.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "internal/logger/silent/silent.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"
#include "internal/waiting/waiting.h"

namespace vvz::cases::rpc {

Case::Case(ClusterStorePtr store, ClientPtr client, std::string method, json::ordered_json params)
    : store_(std::move(store)),
      client_(std::move(client)),
      method_(std::move(method)),
      params_(std::move(params)),
      log_(logger::silent::New()) {}

core::Result<CasePtr> NewCase(ClusterStorePtr store, ClientPtr client, std::string method,
                              json::ordered_json params) {
  if (!store) return core::Fail(ErrInvalidClusterStore);
  if (!client) return core::Fail(ErrInvalidClient);
  if (method.empty()) return core::Fail(ErrInvalidMethod);
  return std::make_shared<Case>(std::move(store), std::move(client), std::move(method), std::move(params));
}

// An empty list means all hosts of the layout, not none.
Case& Case::WithHosts(std::vector<std::string> hosts) {
  hosts_ = std::move(hosts);
  return *this;
}

Case& Case::WithCallback(Callback callback) {
  // An empty callback is ignored here, and Exec falls back to defaultCallback as long as none is
  // set.
  if (callback) callback_ = std::move(callback);
  return *this;
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Case& Case::WithPort(int port) {
  if (port > 0 && port < 65535) port_ = port;
  return *this;
}

Case& Case::WithCallLimit(core::Duration limit) {
  if (limit > core::Duration()) limit_ = limit;
  return *this;
}

Case& Case::WithPollInterval(core::Duration interval) {
  if (interval > core::Duration()) interval_ = interval;
  return *this;
}

std::string Failed(std::string_view cause) { return terminal::ColorRed(fmt::format("failed {}", cause)); }

void Case::defaultCallback(const std::string& host, const DataRPC& result) const {
  if (result.IsSuccess) {
    log_->Debugf("node {} call {} status: {}", host, method_, terminal::ColorGreen("success"));
    return;
  }
  // A JSON string is taken as plain text, because dump() would log it with quotes and escapes; an
  // object or number is dumped.
  const std::string cause = result.Error.is_string() ? result.Error.get<std::string>() : result.Error.dump();
  log_->Errorf("node {} call {} status: {}", host, method_, Failed(cause));
}

// Port 0 means that none was set and the host is used as it stands. An IPv6 address needs brackets
// to keep its colons apart from the port: fd00::1 with 8080 gives [fd00::1]:8080, while h1 gives
// h1:8080.
std::string Case::address(const std::string& host) const {
  if (port_ == 0) return host;
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port_);
  return fmt::format("{}:{}", host, port_);
}

// Asked-for hosts that are not in the layout are dropped without an error, and repeated ones stay:
// with h1 and h2 in the layout, the list h2, h9, h1, h1 becomes h1, h1, h2.
core::Result<std::vector<std::string>> Case::TargetHosts(const core::Context& ctx) {
  auto layout = store_->GetTureenData(ctx);
  if (!layout) {
    log_->Errorf("get tureen data error: {}", layout.error());
    return core::Fail(layout.error());
  }
  std::vector<std::string> hosts;
  if (hosts_.empty()) {
    for (const auto& [host, _] : layout->Layout) hosts.push_back(host);
  } else {
    for (const auto& host : hosts_)
      if (layout->Layout.contains(host)) hosts.push_back(host);
  }
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

namespace {

// One host's call: the command is sent (again while the daemon's queue is
// full), then its result is asked for until there is one.
struct HostCall {
  std::string host;
  std::string address;
  std::string id;  // set once the daemon took the command
  bool ended = false;
};

}  // namespace

core::Error Case::Exec(const core::Context& parent) {
  auto [sctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"method", method_}});
  Callback callback = callback_;
  if (!callback) callback = [this](const std::string& host, const DataRPC& r) { defaultCallback(host, r); };

  auto hosts = TargetHosts(sctx);
  if (!hosts) return span->SetError(hosts.error());
  // No matching host counts as success, and no call is made.
  if (hosts->empty()) return {};

  std::atomic<int> failures{0};
  // Ends a host for a cause found on this side, such as a failed request or the limit. Setting
  // ended keeps the loop after the wait from reporting the host a second time.
  auto fail = [&](HostCall& call, const std::string& cause) {
    log_->Errorf("node {} call {} status: {}", call.host, method_, Failed(cause));
    call.ended = true;
    failures.fetch_add(1);
  };

  std::vector<HostCall> calls;
  calls.reserve(hosts->size());
  for (const auto& host : *hosts) calls.push_back({.host = host, .address = address(host), .id = {}, .ended = false});

  // One limit for the whole run, not one for each host. It derives from sctx, so a cancellation by
  // the caller ends the wait as well.
  auto [ctx, cancel] = core::WithTimeout(sctx, limit_);
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};

  auto wait = waiting::New()
                  .WithCheckInterval(interval_)
                  .WithLogger(log_)
                  .WithIndicatorLevels({log_->GetLevel()});
  for (auto& call : calls) {
    // The tasks keep this pointer, so calls must not grow or move once this loop has begun.
    HostCall* c = &call;
    wait.WithTask(waiting::NewTask(
        [this, c] { return fmt::format("node {} call {}", c->host, method_); },
        [&, c](const core::Context& tctx) {
          waiting::TactResult r;
          // A request cut short by the end of the wait is not the daemon's
          // answer: the wait's end is reported instead.
          auto cut = [&] { return tctx.Err() ? true : false; };
          // An empty id marks the sending phase. Each round makes one request and returns; leaving
          // done false asks for another round.
          if (c->id.empty()) {
            auto id = client_->MethodCall(tctx, c->address, method_, params_);
            if (!id && client_->IsQueueFull(id.error())) {
              // Not taken: the daemon runs one command at a time and
              // queues a few; room comes as they end.
              r.message = "the daemon's command queue is full, sending again";
              return r;
            }
            if (!id && cut()) return r;
            if (!id) {
              fail(*c, id.error().Text());
              r.done = true;
              r.message = "not sent";
              return r;
            }
            // From the next round on the stored id leads to the status request, so a command that
            // was taken is not sent twice.
            c->id = *id;
            r.message = "sent, waiting for the result";
            return r;
          }
          auto result = client_->MethodCallStatus(tctx, c->address, c->id);
          // Tested before cut and before the failure branch, as a pending result arrives as an
          // error but only means asking again.
          if (!result && client_->IsPending(result.error())) {
            r.message = "waiting for the result";
            return r;
          }
          if (!result && cut()) return r;
          r.done = true;
          if (!result) {
            fail(*c, result.error().Text());
            r.message = "failed";
            return r;
          }
          c->ended = true;
          callback(c->host, *result);
          // Counted here and not through fail, because the callback has already reported this
          // result and fail would log it again.
          if (!result->IsSuccess) failures.fetch_add(1);
          r.message = result->IsSuccess ? "success" : "failed";
          return r;
        }));
  }
  if (auto err = wait.Start(ctx)) {
    // The hosts still waiting: the command's end, or the limit.
    for (auto& call : calls) {
      if (call.ended) continue;
      // Asks sctx and not ctx: ctx also ends when the limit runs out, while an error in sctx means
      // that the caller's own context ended.
      if (auto perr = sctx.Err()) {
        fail(call, perr.Text());
      } else if (call.id.empty()) {
        fail(call, fmt::format("the daemon's command queue stayed full for {}", limit_));
      } else {
        fail(call, fmt::format("no result of command {} within {}", call.id, limit_));
      }
    }
  }
  // One failed host among ten is enough for this error. It does not name the host; the log or the
  // callback does.
  if (failures.load() > 0) return span->SetError(ErrRemoteCallFailed);
  return {};
}

}  // namespace vvz::cases::rpc
