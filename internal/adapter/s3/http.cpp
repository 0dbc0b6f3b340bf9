#include "internal/adapter/s3/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "internal/core/errno_text.h"

namespace vvz::adapter::s3 {
namespace {

constexpr size_t kIdleHandles = 8;
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kSendBuffer = 1024 * 1024;
// A streamed body waits in memory up to this much before the transfer is
// paused until the reader catches up.
constexpr size_t kStreamWindow = 4 * 1024 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool configured = false;  // the options every request shares are set
  Handle() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (k == name) return v;
  return {};
}

// One request on one pooled handle, driven on the caller's thread.
class Exchange {
 public:
  Exchange(Transport* t, const core::Context& ctx, const HTTPRequest& req, size_t window)
      : t_(t), ctx_(ctx), req_(req), window_(window) {}

  ~Exchange() {
    wake_.Reset();
    if (target_) {
      std::lock_guard lock(target_->mu);
      target_->multi = nullptr;
    }
    if (!h_) return;
    if (added_) curl_multi_remove_handle(h_->multi, h_->easy);
    // The handle outlives this exchange: it keeps no pointer into it.
    curl_easy_setopt(h_->easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h_->easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers_);
    // Only a handle whose exchange ended cleanly goes back: its connection
    // is known to be at a message boundary.
    if (finished_ && result_ == CURLE_OK) t_->Release(std::move(h_));
  }

  core::Error Start() {
    if (auto err = ctx_.Err()) return Fail(err);
    h_ = t_->Acquire();
    if (!h_->easy || !h_->multi) return Fail(core::New("cannot create an HTTP handle"));
    CURL* e = h_->easy;
    // A handle keeps its options, its buffers and its connection between
    // requests: only what differs per request is set anew (a reset would
    // free the transfer buffers, made again for every request).
    if (!h_->configured) {
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::OnRead);
      // A kept connection the service closed meanwhile is found dead only
      // once the request is on its way; curl sends it again on a new one,
      // from the body's start.
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Exchange::OnSeek);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!t_->caPEM_.empty()) {
        curl_blob blob{const_cast<char*>(t_->caPEM_.data()), t_->caPEM_.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
      }
      h_->configured = true;
    }
    curl_easy_setopt(e, CURLOPT_URL, req_.URL.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    // The method of the last request is undone first.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    const auto size = static_cast<curl_off_t>(req_.Body.size());
    if (req_.Method == "GET") {
      // set above
    } else if (req_.Method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req_.Method == "PUT") {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
    } else if (req_.Method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req_.Method.c_str());
    }
    headers_ = curl_slist_append(headers_, "Expect:");
    for (const auto& [k, v] : req_.Headers) headers_ = curl_slist_append(headers_, (k + ": " + v).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

    if (curl_multi_add_handle(h_->multi, e) != CURLM_OK) return Fail(core::New("cannot start the HTTP request"));
    added_ = true;
    // Wake the poll as soon as the context ends. The callback may still run
    // on the cancelling task after it is reset, so it reaches the multi
    // handle only through a guard cleared before clean-up.
    target_ = std::make_shared<WakeTarget>();
    target_->multi = h_->multi;
    wake_ = ctx_.OnDone([t = target_] {
      std::lock_guard lock(t->mu);
      if (t->multi) curl_multi_wakeup(t->multi);
    });
    return {};
  }

  core::Error PumpUntilHeaders() {
    return Pump([this] { return headersDone_; });
  }
  core::Error PumpToEnd() {
    return Pump([] { return false; });
  }

  core::Result<size_t> Read(std::span<char> buf) {
    if (buf.empty()) return 0;
    // The transfer is driven until the caller's buffer can be filled (or
    // the body ends), not only until a first piece came: otherwise the
    // connection would idle while the caller works through each piece.
    const size_t want = std::min(buf.size(), window_ / 2);
    if (Available() < want && !finished_ && !paused_) {
      if (auto err = Pump([this, want] { return Available() >= want; })) return core::Fail(err);
    }
    if (Available() == 0) {
      if (auto err = Finished()) return core::Fail(err);
      return 0;
    }
    size_t n = std::min(buf.size(), Available());
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    if (pos_ == body_.size()) {
      body_.clear();
      pos_ = 0;
    } else if (pos_ > kStreamWindow) {
      body_.erase(0, pos_);
      pos_ = 0;
    }
    if (paused_ && Available() < window_ / 2) {
      paused_ = false;
      curl_easy_pause(h_->easy, CURLPAUSE_CONT);
    }
    return n;
  }

  // The whole body (after PumpToEnd).
  std::string TakeBody() {
    if (pos_) body_.erase(0, pos_);
    pos_ = 0;
    return std::move(body_);
  }
  // The outcome of the finished transfer.
  core::Error Finished() {
    if (result_ == CURLE_OK) return {};
    if (auto err = ctx_.Err()) return Fail(err);
    if (result_ == CURLE_OPERATION_TIMEDOUT && ctx_.Deadline()) return Fail(core::ErrDeadlineExceeded);
    std::string reason = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    if (result_ == CURLE_COULDNT_CONNECT) {
      long osErrno = 0;
      curl_easy_getinfo(h_->easy, CURLINFO_OS_ERRNO, &osErrno);
      if (osErrno == ECONNREFUSED) reason = "connection refused";
      else if (osErrno) reason = core::ErrnoText(static_cast<int>(osErrno));
      reason = "connect: " + reason;
    }
    return Fail(core::New(reason));
  }

  long status_ = 0;
  Pairs respHeaders_;

 private:
  struct WakeTarget {
    std::mutex mu;
    CURLM* multi = nullptr;
  };

  size_t Available() const { return body_.size() - pos_; }

  core::Error Fail(const core::Error& cause) const {
    return core::WrapText(fmt::format("{} {}: {}", req_.Method, req_.URL, cause), cause);
  }

  core::Error Pump(const std::function<bool()>& ready) {
    for (;;) {
      if (ready()) return {};
      if (finished_) return Finished();
      if (auto err = ctx_.Err()) return Fail(err);
      int running = 0;
      CURLMcode mc = curl_multi_perform(h_->multi, &running);
      if (mc != CURLM_OK) return Fail(core::Errorf("curl: {}", curl_multi_strerror(mc)));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || finished_ || paused_) continue;
      int timeout = 1000;
      if (auto left = ctx_.Remaining()) timeout = static_cast<int>(std::clamp<int64_t>(left->Milliseconds() + 1, 1, 1000));
      curl_multi_poll(h_->multi, nullptr, 0, timeout, nullptr);
    }
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Exchange*>(user);
    if (self->window_ && self->Available() >= self->window_) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->body_.append(data, size * n);
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      self->respHeaders_.clear();
      size_t sp = line.find(' ');
      self->status_ = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (Trim(line).empty()) {
      if (self->status_ >= 200) self->headersDone_ = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      self->respHeaders_.emplace_back(Lower(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    }
    return size * n;
  }

  static int OnSeek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<Exchange*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > self->req_.Body.size())
      return CURL_SEEKFUNC_CANTSEEK;
    self->sent_ = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* user) {
    auto* self = static_cast<Exchange*>(user);
    size_t len = std::min(size * n, self->req_.Body.size() - self->sent_);
    std::memcpy(buf, self->req_.Body.data() + self->sent_, len);
    self->sent_ += len;
    return len;
  }

  Transport* t_;
  core::Context ctx_;
  HTTPRequest req_;  // a copy: a stream outlives its caller's request
  size_t window_;  // 0: no limit (the whole body is wanted)
  std::unique_ptr<Handle> h_;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  bool headersDone_ = false;
  bool finished_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string body_;
  size_t pos_ = 0;
  size_t sent_ = 0;
  std::shared_ptr<WakeTarget> target_;
  core::Context::Callback wake_;
};

ResponseStream::ResponseStream(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)) {}
ResponseStream::~ResponseStream() = default;
long ResponseStream::Status() const { return ex_->status_; }
const Pairs& ResponseStream::Headers() const { return ex_->respHeaders_; }
core::Result<size_t> ResponseStream::Read(std::span<char> buf) { return ex_->Read(buf); }

Transport::Transport(std::string caPEM) : caPEM_(std::move(caPEM)) { GlobalInit(); }
Transport::~Transport() = default;

std::unique_ptr<Handle> Transport::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void Transport::Release(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kIdleHandles) idle_.push_back(std::move(h));
}

core::Result<HTTPResponse> Transport::Do(const core::Context& ctx, const HTTPRequest& req) {
  Exchange ex(this, ctx, req, 0);
  if (auto err = ex.Start()) return core::Fail(err);
  if (auto err = ex.PumpToEnd()) return core::Fail(err);
  HTTPResponse resp;
  resp.Status = ex.status_;
  resp.Headers = std::move(ex.respHeaders_);
  resp.Body = ex.TakeBody();
  return resp;
}

core::Result<std::unique_ptr<ResponseStream>> Transport::Open(const core::Context& ctx, const HTTPRequest& req) {
  auto ex = std::make_unique<Exchange>(this, ctx, req, kStreamWindow);
  if (auto err = ex->Start()) return core::Fail(err);
  if (auto err = ex->PumpUntilHeaders()) return core::Fail(err);
  return std::unique_ptr<ResponseStream>(new ResponseStream(std::move(ex)));
}

}  // namespace vvz::adapter::s3
