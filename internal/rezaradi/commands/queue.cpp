/*
 * Takes remote commands over HTTP and hands their replies back later. Submit decodes the body and
 * puts it on the queue, Process runs it through the table and stores the reply, and status reads
 * that reply by id. A 200 from submit therefore means queued, not executed. The routes and the
 * Processor must share one Results cache, or status finds nothing.
 */
#include "internal/rezaradi/commands/queue.h"

#include "internal/tracing/span.h"

namespace vvz::rezaradi::commands {
namespace {

namespace http = vvz::port::http;
namespace dto = vvz::dto::rezaradi;

void writeBody(http::ResponseWriter& w, const dto::Response& resp) { (void)w.Write(dto::Body(resp)); }

}  // namespace

Results NewResults() {
  return std::make_shared<adapter::cache::Cache>(adapter::cache::kCommandResultsLimit,
                                                 adapter::cache::kCommandResultsAlloc);
}

httpapi::CommandRoutes Routes(QueueSource queue, Results results) {
  httpapi::CommandRoutes routes;
  routes.submit = [queue](http::ResponseWriter& w, http::Request& r) {
    auto [ctx, span] = tracing::Start(r.Context());
    tracing::SpanEnd end(span);
    (void)ctx;
    httpapi::writeDefaultHeaders(w);
    RequestRPC request;
    const auto& body = r.Body();
    if (!body) {
      span->SetError(body.error());
      httpapi::sendError(w, 400);
      return;
    }
    if (auto err = json::Decode(*body, request)) {
      span->SetError(err);
      httpapi::sendError(w, 400);
      return;
    }
    // The source is asked anew on each request; an unset function and an empty answer both end in
    // 500.
    auto q = queue ? queue() : std::nullopt;
    if (!q) {
      span->SetError(core::New("rpcQueue is nil"));
      httpapi::sendError(w, 500);
      return;
    }
    if (!q->TrySend(std::move(request))) {
      span->SetError(core::New("unable to send data, channel is currently unavailable"));
      httpapi::sendError(w, 429);
      return;
    }
    w.WriteHeader(200);
    dto::Response resp;
    resp.Data = "OK";
    writeBody(w, resp);
  };
  routes.status = [results](http::ResponseWriter& w, http::Request& r) {
    auto [ctx, span] = tracing::Start(r.Context());
    tracing::SpanEnd end(span);
    (void)ctx;
    httpapi::writeDefaultHeaders(w);
    const std::string id = r.PathValue("id");
    auto [value, found] = results->Get(id);
    // The pointer form of any_cast gives null instead of throwing, so an entry of another type is
    // answered with 404 like a missing one.
    const DataRPC* stored = found ? std::any_cast<DataRPC>(&value) : nullptr;
    if (!stored) {
      span->SetError(core::Errorf("command with ID {} not found", id));
      httpapi::sendError(w, 404);
      return;
    }
    w.WriteHeader(200);
    dto::Response resp;
    resp.Data = json::ToJSON(*stored);
    writeBody(w, resp);
  };
  return routes;
}

// The reply is stored only after Exec returns, so a command still running has no new entry under
// its id.
void Processor::Process(const core::Context& ctx, const RequestRPC& request) {
  results_->Set(request.ID, table_->Exec(ctx, request.Method, request.Params));
}

}  // namespace vvz::rezaradi::commands
