/*
 * Sends HTTP requests through libcurl and repeats those that may be repeated. CurlTransport makes
 * one exchange on handles of its own, driving curl's multi interface so that the end of the
 * context can break the wait, and turns curl's results into errors. Failures that arose before
 * anything was sent carry ErrRequestNotSent. DefaultRetryTransport wraps another transport and
 * reads that mark to decide whether a request that must not run twice may be tried again.
 */
#include "internal/adapter/rezaradi/http.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/core/errno_text.h"
#include "internal/core/format.h"

namespace vvz::adapter::rezaradi {

namespace {

// Transports may be built on several threads at once; call_once makes the others wait until curl
// is ready.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Returning anything but the size received would make curl abort the transfer.
  return size * n;
}

std::string HostPortOf(CURLU* u) {
  std::string out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) out = host;
  if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) out += std::string(":") + port;
  curl_free(host);
  curl_free(port);
  return out;
}

std::string HostOf(const std::string& url) {
  std::string out;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) out = host;
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

std::string AddrOf(const std::string& url) {
  std::string out;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) out = HostPortOf(u);
  curl_url_cleanup(u);
  return out;
}

struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  // The easy handle leaves the multi handle before either is cleaned up, and the header list goes
  // last because the easy handle points to it.
  ~Handles() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

}  // namespace

std::string MethodTitle(std::string_view method) {
  std::string out(method);
  // Starts at the second character: GET becomes Get, and an empty method stays empty.
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

CurlTransport::CurlTransport() {
  GlobalInit();
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) ca_file_ = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) ca_dir_ = d;
}

CurlTransport& CurlTransport::WithCAFile(std::string path) {
  ca_file_ = std::move(path);
  // A directory taken from SSL_CERT_DIR must not be consulted beside the given file.
  ca_dir_.clear();
  return *this;
}

core::Result<Response> CurlTransport::RoundTrip(const core::Context& ctx, const Request& req) {
  // The cause stays findable under the text. The not-sent mark is off by default, so an unclear
  // failure counts as possibly delivered.
  auto fail = [&](const core::Error& cause, bool not_sent = false) {
    std::string text = fmt::format("{} {}: {}", MethodTitle(req.Method), core::Quote(req.URL), cause);
    if (not_sent) return core::Fail(core::WrapText(std::move(text), cause, ErrRequestNotSent));
    return core::Fail(core::WrapText(std::move(text), cause));
  };
  if (auto err = ctx.Err()) return fail(err, true);

  Handles h;
  h.easy = curl_easy_init();
  h.multi = curl_multi_init();
  if (!h.easy || !h.multi) return fail(core::New("cannot create an HTTP handle"), true);

  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for time-outs, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &resp.Body);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
  if (!ca_dir_.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir_.c_str());
  if (auto remaining = ctx.Remaining()) {
    long ms = static_cast<long>(remaining->Milliseconds());
    // Curl reads zero as no time-out at all, so a remainder below one millisecond is raised to 1.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 1L);
  }
  if (req.Method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // Curl keeps only the pointer, so the request must outlive the transfer; the size on the next
    // line lets the body hold zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    // An empty value removes the Expect header, which curl may otherwise add to a large body and
    // then wait for a go-ahead.
    h.headers = curl_slist_append(h.headers, "Expect:");
  }
  for (const auto& [k, v] : req.Headers) h.headers = curl_slist_append(h.headers, (k + ": " + v).c_str());
  if (h.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl_multi_add_handle(h.multi, e);

  // Wake the poll below as soon as the context ends. The callback may still
  // be running on the cancelling task after the handle is reset, so it
  // reaches the multi handle only through a guard cleared before clean-up.
  struct WakeTarget {
    std::mutex mu;
    CURLM* multi = nullptr;
  };
  auto target = std::make_shared<WakeTarget>();
  target->multi = h.multi;
  auto wake = ctx.OnDone([target] {
    std::lock_guard lock(target->mu);
    if (target->multi) curl_multi_wakeup(target->multi);
  });
  // Declared after the handles and so destroyed before them, on every return path.
  struct Disarm {
    std::shared_ptr<WakeTarget> t;
    ~Disarm() {
      std::lock_guard lock(t->mu);
      t->multi = nullptr;
    }
  } disarm{target};

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) return fail(core::Errorf("curl: {}", curl_multi_strerror(mc)));
    if (running == 0) {
      int left = 0;
      // A count of zero running transfers tells only that the transfer ended; its result comes in
      // this message.
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    if (auto err = ctx.Err()) {
      wake.Reset();
      return fail(err);
    }
    // Returns on traffic, on a wake-up or after a second at most, and then the context is checked
    // again.
    curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
  }
  wake.Reset();

  if (result != CURLE_OK) {
    if (auto err = ctx.Err()) return fail(err);
    // Curl's timer was set from the deadline and may fire just before the context reports its end;
    // both give the same error.
    if (result == CURLE_OPERATION_TIMEDOUT && ctx.Deadline()) return fail(core::ErrDeadlineExceeded);
    if (result == CURLE_COULDNT_RESOLVE_HOST) {
      auto cause = core::WrapText(fmt::format("dial tcp: lookup {}: no such host", HostOf(req.URL)), ErrNameResolution);
      return fail(cause, true);
    }
    if (result == CURLE_COULDNT_CONNECT) {
      long os_errno = 0;
      curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
      std::string reason = os_errno ? core::ErrnoText(static_cast<int>(os_errno)) : std::string(errbuf);
      // StatusWord knows a refused connection by this text, so the wording must stay fixed.
      if (os_errno == ECONNREFUSED) reason = "connection refused";
      return fail(core::Errorf("dial tcp {}: connect: {}", AddrOf(req.URL), reason), true);
    }
    return fail(core::Errorf("{}", errbuf[0] ? errbuf : curl_easy_strerror(result)));
  }
  // Any status code is a success at this level; the callers judge it.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.StatusCode);
  return resp;
}

core::Result<Response> DefaultRetryTransport::RoundTrip(const core::Context& ctx, const Request& req) {
  // Returned only if the loop makes no try at all.
  core::Result<Response> last = core::Fail(core::New("no try made"));
  for (int i = 0; i < MaxRetries; ++i) {
    last = Proxied->RoundTrip(ctx, req);
    // Only 200 and 404 are final for every request. Another status, such as 429 or 500, is tried
    // again if the request is idempotent.
    if (last && (last->StatusCode == 200 || last->StatusCode == 404)) return last;
    // A request the daemon must not run twice is repeated only when it
    // certainly never reached it.
    if (!req.Idempotent && (last || !core::Is(last.error(), ErrRequestNotSent))) return last;
    // If the context ends during the pause, its error replaces the last outcome.
    if (auto err = ctx.Sleep(Delay)) return core::Fail(err);
  }
  return last;
}

}  // namespace vvz::adapter::rezaradi
