/*
 * Posts a batch of spans as JSON with a fresh libcurl handle per Export, blocking until the
 * collector answers. The context bounds the transfer twice: its remaining time becomes the curl
 * timeout, and the progress callback polls it for cancellation. Success needs both a completed
 * transfer and a 2xx status; otherwise the start of the response body goes into the error text.
 */
#include <curl/curl.h>

#include <mutex>

#include "internal/core/format.h"
#include "internal/tracing/otlp/exporters.h"
#include "internal/tracing/otlp/otlp.h"
#include "internal/tracing/otlp/request.h"

namespace vvz::tracing::otlp {
namespace {

// curl_global_init has to come before other curl use. call_once makes exporters built at the same
// time on several threads wait for the first one to finish it.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Keeps the first 1024 bytes for the error text and drops the rest. With 1000 bytes held, a chunk
// of 100 adds 24 but still returns 100, since curl fails the transfer when the count differs from
// what it passed in.
size_t KeepBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  if (body->size() < 1024) body->append(data, std::min(len, 1024 - body->size()));
  return len;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const core::Context*>(user)->Done() ? 1 : 0;  // non-zero aborts the transfer
}

}  // namespace

HTTPExporter::HTTPExporter(std::string endpoint, bool insecure)
    : url_((insecure ? "http://" : "https://") + endpoint + "/v1/traces") {
  InitCurl();
}

core::Error HTTPExporter::Export(const core::Context& ctx, const sdk::Resource& resource, const sdk::Scope& scope,
                                 const std::vector<sdk::SpanData>& spans) {
  if (auto err = ctx.Err()) return err;
  std::string payload = EncodeJSON(resource, scope, spans);
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::New("traces export: cannot create an HTTP request");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_guard(headers, curl_slist_free_all);
  std::string body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // curl keeps only this pointer, so payload must stay alive and unchanged until curl_easy_perform
  // returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "vivevezazo");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // Progress is not called unless NOPROGRESS is turned off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  if (auto left = ctx.Remaining()) {
    // Curl reads a timeout of 0 as no limit, so a remainder under one millisecond is raised to 1.
    long ms = std::max<long>(1, static_cast<long>(left->Milliseconds()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // An abort through Progress gives only a generic curl message; the context's own error says
    // why.
    if (auto err = ctx.Err()) return core::Errorw(err, "traces export: {}", err);
    return core::Errorf("traces export: Post {}: {}", core::Quote(url_), curl_easy_strerror(rc));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // Curl does not follow redirects by default, so a 302 is reported as a failure too.
  if (code < 200 || code > 299)
    return core::Errorf("traces export: {}: HTTP status {}{}", url_, code, body.empty() ? "" : ": " + body);
  return {};
}

sdk::Option WithOTLPHTTP(const core::Context&, std::string endpoint, bool insecure) {
  return [endpoint = std::move(endpoint), insecure](sdk::Settings& s) -> core::Error {
    if (auto err = ValidateEndpoint(endpoint)) return core::Errorw(err, "failed to create exporter: {}", err);
    s.exporter = std::make_shared<HTTPExporter>(endpoint, insecure);
    return {};
  };
}

}  // namespace vvz::tracing::otlp
