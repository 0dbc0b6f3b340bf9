/*
 * Serves HTTP/1.1 over plain or TLS sockets, with cpp-httplib doing the parsing and response
 * framing and this code owning sockets, deadlines and bodies. Serve accepts connections and gives
 * each a detached thread running ServeConn, which feeds one ConnStream to the library request
 * after request. The library's hooks find that connection through a thread-local pointer, check
 * the body framing, run the handler and copy its collected answer into the library's response.
 * Listen must succeed before Serve; Shutdown raises a flag and an eventfd that wake the waiting
 * threads, then waits for the connection count to reach zero.
 */
#include "internal/port/http/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include "internal/core/context.h"
#include "internal/core/errno_text.h"

namespace vvz::port::http {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Two names are equal when neither sorts before the other, so this agrees with the ordering
// CaseLess gives.
bool EqualFold(std::string_view a, std::string_view b) { return !CaseLess{}(a, b) && !CaseLess{}(b, a); }

std::string OpenSSLErrors() {
  std::string out;
  // ERR_get_error removes what it returns, so this empties the thread's queue, oldest error first.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// Milliseconds until deadline for poll: -1 without deadline, 0 when passed.
int PollTimeout(std::optional<TimePoint> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cast above drops the fraction, so one is added to keep poll from waking early: 12.7 ms
  // left counts as 12 and waits 13.
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left) + 1;
}

// Waits for events on fd; false at the deadline or on a poll failure.
bool WaitFd(int fd, short events, std::optional<TimePoint> deadline) {
  while (true) {
    if (deadline && Clock::now() >= *deadline) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, PollTimeout(deadline));
    if (r > 0) return true;
    // A signal only restarts the wait, and the time left is worked out afresh from the fixed
    // deadline, so repeated signals cannot stretch it.
    if (r < 0 && errno != EINTR) return false;
  }
}

std::string AddrText(const sockaddr_storage& ss, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
    std::string text = buf;
    if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos) return text.substr(7);
    return text;
  }
  return buf;
}

// One connection's byte stream, plain or TLS, with an optional read deadline.
class ConnStream final : public httplib::Stream {
 public:
  // Neither handle is owned: ServeConn frees the SSL and closes the descriptor after its last use
  // of the stream. A null ssl selects plain socket calls.
  ConnStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  void SetReadDeadline(std::optional<TimePoint> d) { deadline_ = d; }
  // A read failed (time-out, reset) or the request was refused here: the
  // connection is not reused.
  bool Broken() const { return broken_; }

  // Until HeaderDone, reads hand out at most budget bytes (the request
  // line and the header fields); the next read answers 431 and fails.
  void LimitHeader(size_t budget) {
    header_phase_ = true;
    header_budget_ = budget;
  }
  void HeaderDone() { header_phase_ = false; }

  // Answers the request here with a plain-text error and closes: every
  // later read fails and every later write (the library's own answer to
  // the failed read) goes nowhere.
  void Reject(int code) {
    if (rejected_) return;
    std::string text = std::string(StatusText(code)) + "\n";
    std::string answer = "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                         "Connection: close\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    (void)write(answer.data(), answer.size());
    // Set only after the answer is written, because write discards everything once this flag is
    // up.
    rejected_ = true;
    broken_ = true;
  }

  // Bytes already taken off the socket wait either in buf_ or inside OpenSSL, where poll cannot
  // see them. Waiting on the socket alone could stall although a request is at hand.
  bool HasBuffered() const { return off_ < len_ || (ssl_ && SSL_pending(ssl_) > 0); }

  // Keep-alive wait for the next request: true when bytes arrived, false
  // on the idle time-out, when stop_fd fires or the peer went away.
  bool WaitNextRequest(TimePoint idle_deadline, int stop_fd) {
    if (HasBuffered()) return true;
    while (true) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int r = ::poll(p, 2, PollTimeout(idle_deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      // The stop signal is looked at before the data, so a request arriving together with a
      // shutdown is not started.
      if (p[1].revents) return false;
      return (p[0].revents & POLLIN) != 0;
    }
  }

  bool is_readable() const override { return HasBuffered() || WaitFd(fd_, POLLIN, deadline_); }
  // Always true, since RawWrite itself waits for room in the socket.
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (rejected_) return -1;
    if (header_phase_) {
      // Zero means the whole allowance was handed out and the header still has not ended.
      if (header_budget_ == 0) {
        Reject(431);
        return -1;
      }
      // Clamping the request keeps the subtraction below from wrapping under zero.
      size = std::min(size, header_budget_);
    }
    ssize_t n = buffered_read(ptr, size);
    if (n > 0 && header_phase_) header_budget_ -= static_cast<size_t>(n);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (rejected_) return static_cast<ssize_t>(size);
    size_t done = 0;
    while (done < size) {
      // One call may take only part of the data, so the loop advances until all of it is out. The
      // caller sees either the full size or -1.
      ssize_t n = RawWrite(ptr + done, size - done);
      if (n < 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

 private:
  // A refill may take in bytes beyond the current request. They stay in buf_ for the next request
  // on this connection, which is why the buffer belongs to the stream and not to a request.
  ssize_t buffered_read(char* ptr, size_t size) {
    if (off_ >= len_) {
      ssize_t n = RawRead(buf_, sizeof buf_);
      if (n < 0) broken_ = true;
      // Zero is the peer's orderly end and is passed on without marking the stream broken; a
      // time-out or a reset marks it.
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

 public:
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    port = 0;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ip = AddrText(ss, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    port = 0;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ip = AddrText(ss, port);
  }
  socket_t socket() const override { return fd_; }

  // The TLS handshake, bounded by deadline.
  bool Handshake(TimePoint deadline) {
    while (true) {
      // The socket is non-blocking, so SSL_accept returns whenever it needs the peer. Each round
      // waits for the direction it asked for, against the same fixed deadline.
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        if (!WaitFd(fd_, POLLIN, deadline)) return false;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        if (!WaitFd(fd_, POLLOUT, deadline)) return false;
      } else {
        // SSL_get_error also consults the thread's error queue, so entries left behind could
        // distort the verdict on a later call.
        ERR_clear_error();
        return false;
      }
    }
  }

 private:
  ssize_t RawRead(char* p, size_t n) {
    while (true) {
      if (ssl_) {
        int r = SSL_read(ssl_, p, static_cast<int>(n));
        if (r > 0) return r;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ) {
          if (!WaitFd(fd_, POLLIN, deadline_)) return -1;
          continue;
        }
        // A TLS read can need to send protocol data first, hence the wait for writing inside a
        // read.
        if (e == SSL_ERROR_WANT_WRITE) {
          if (!WaitFd(fd_, POLLOUT, deadline_)) return -1;
          continue;
        }
        ERR_clear_error();
        // Only a TLS close notice counts as a clean end; other failures give -1, which
        // buffered_read records as broken.
        return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
      }
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFd(fd_, POLLIN, deadline_)) return -1;
        continue;
      }
      return -1;
    }
  }

  // Writes have no time-out: a peer that stops reading holds its own
  // connection only.
  ssize_t RawWrite(const char* p, size_t n) {
    while (true) {
      if (ssl_) {
        // The cap of 1 MiB keeps the length within int; write loops over the rest. After a wait
        // the call is repeated with the same pointer and length, as OpenSSL expects of a retried
        // write.
        int r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
        if (r > 0) return r;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_WRITE) {
          if (!WaitFd(fd_, POLLOUT, std::nullopt)) return -1;
          continue;
        }
        if (e == SSL_ERROR_WANT_READ) {
          if (!WaitFd(fd_, POLLIN, std::nullopt)) return -1;
          continue;
        }
        ERR_clear_error();
        return -1;
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an error return in place of SIGPIPE.
      ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFd(fd_, POLLOUT, std::nullopt)) return -1;
        continue;
      }
      return -1;
    }
  }

  int fd_;
  SSL* ssl_;
  std::optional<TimePoint> deadline_;
  bool broken_ = false;
  bool rejected_ = false;
  bool header_phase_ = false;
  size_t header_budget_ = 0;
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
};

// The connection being served on this thread, for the request hooks.
struct ConnState {
  ConnStream* stream = nullptr;
  // Both the header deadline and the whole-request deadline are counted from here.
  TimePoint request_start;
  HeaderMap withheld;  // request fields hidden from the library's response shaping
  bool close_after = false;  // the request's body was left unread: no next request
};
// The library's hooks receive no stream, so they reach the connection through this pointer. It
// works because one thread serves one connection and the hooks run on that thread; it is null
// outside ServeConn's request loop, and the hooks check for that.
thread_local ConnState* current_conn = nullptr;

// The writer over the library's response: status and header fields are
// fixed by the first WriteHeader (or the first Write), the body collects.
class ConnWriter final : public ResponseWriter {
 public:
  explicit ConnWriter(const std::string& method) : head_(method == "HEAD") {}

  HeaderMap& Header() override { return header_; }

  void WriteHeader(int code) override {
    // The first status wins; later calls change nothing.
    if (wrote_) return;
    wrote_ = true;
    // A code outside three digits, such as 99 or 1000, goes out as 500.
    status_ = (code < 100 || code > 999) ? 500 : code;
    // A copy is taken, so fields changed through Header() after this point do not reach the
    // answer.
    sent_ = header_;
  }

  core::Result<size_t> Write(std::string_view data) override {
    if (!wrote_) {
      // The type is guessed from the first non-empty write only, and only when the handler set
      // none. It has to happen before WriteHeader copies the fields.
      if (!header_.Has("Content-Type") && !data.empty()) header_.Set("Content-Type", SniffType(data));
      WriteHeader(200);
    }
    if (data.empty()) return 0;
    if ((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304) return core::Fail(ErrBodyNotAllowed);
    // For HEAD the bytes are dropped but still reported as written, so a handler need not treat
    // that method apart.
    if (!head_) body_.append(data);
    return data.size();
  }

  // Call once, at the end, as the collected body is moved out. Repeated fields survive because the
  // library keeps its headers in a multimap.
  void Finish(httplib::Response& res) {
    if (!wrote_) WriteHeader(200);
    res.status = status_;
    // The library frames the body itself.
    for (const auto& [k, v] : sent_.All())
      if (!EqualFold(k, "Content-Length") && !EqualFold(k, "Transfer-Encoding")) res.headers.emplace(k, v);
    res.body = std::move(body_);
  }

 private:
  static std::string SniffType(std::string_view data) {
    // Looks at no more than 512 bytes. Those from 0x20 up, UTF-8 included, pass as text, while a
    // NUL or another control byte not listed here makes the content binary.
    for (unsigned char c : data.substr(0, 512))
      if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != 0x0c && c != 0x1b) return "application/octet-stream";
    return "text/plain; charset=utf-8";
  }

  bool head_;
  HeaderMap header_;
  HeaderMap sent_;
  bool wrote_ = false;
  int status_ = 200;
  std::string body_;
};

// An IPv6 address gets brackets so that the port can follow: ::1 with port 80 becomes [::1]:80.
std::string Host(const std::string& h) { return h.find(':') != std::string::npos ? "[" + h + "]" : h; }

// cpp-httplib puts the socket addresses among the request headers under these names; they are
// filtered out so that handlers do not take them for fields sent by the client.
bool IsLibraryField(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

Request MakeRequest(const httplib::Request& h, ConnState* conn) {
  Request r;
  r.method = h.method;
  r.target = h.target;
  r.path = h.path;
  auto q = h.target.find('?');
  if (q != std::string::npos) r.raw_query = h.target.substr(q + 1);
  r.version = h.version;
  for (const auto& [k, v] : h.headers)
    if (!IsLibraryField(k)) r.header.Add(k, v);
  // Puts back the fields that Process hid from the library, so the handler sees them as sent.
  if (conn)
    for (const auto& [k, v] : conn->withheld.All()) r.header.Add(k, v);
  r.remote_addr = Host(h.remote_addr) + ":" + std::to_string(h.remote_port);
  r.host = r.header.Get("Host");
  std::multimap<std::string, std::string> params(h.params.begin(), h.params.end());
  r.SetQuery(std::move(params));
  return r;
}

// How a request's body is framed, from its header fields.
struct Framing {
  enum Kind { None, Length, Chunked } kind = None;
  // Meaningful for Length only; it stays 0 for the other kinds.
  uint64_t length = 0;
  int refuse = 0;  // the status that refuses the request, 0 when it is acceptable
};

std::string Lower(std::string_view v) {
  std::string out(v);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

Framing FramingOf(const httplib::Request& h, size_t max_body) {
  Framing f;
  const bool has_te = h.has_header("Transfer-Encoding");
  const size_t lengths = h.get_header_value_count("Content-Length");
  if (has_te) {
    // A length beside a transfer coding is how requests are smuggled.
    if (lengths > 0 || h.get_header_value_count("Transfer-Encoding") > 1) return {Framing::None, 0, 400};
    // Only a lone chunked coding is understood, in either case; "gzip, chunked" is refused with
    // 501.
    if (Lower(Trimmed(h.get_header_value("Transfer-Encoding"))) != "chunked") return {Framing::None, 0, 501};
    f.kind = Framing::Chunked;
    return f;
  }
  if (lengths == 0) return f;
  std::string first;
  for (size_t i = 0; i < lengths; ++i) {
    const std::string value = h.get_header_value("Content-Length", i);
    std::string_view v = Trimmed(value);
    if (i == 0) first = v;
    // Repeated lengths must match as text: 5 and 5 pass, 5 and 6 fail, and so do 5 and 05. Signs,
    // inner spaces and empty values are refused here as well.
    if (v != first || v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
      return {Framing::None, 0, 400};
    }
  }
  f.kind = Framing::Length;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), f.length);
  // Only digits get this far, so a number too big for 64 bits, such as 99999999999999999999, is a
  // body over the limit and not a malformed one.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && f.length > max_body)) {
    return {Framing::Length, 0, 413};
  }
  if (ec != std::errc() || end != first.data() + first.size()) return {Framing::None, 0, 400};
  return f;
}

const core::Error ErrBodyEnded = core::Sentinel("http: unexpected end of request body");
const core::Error ErrBadChunk = core::Sentinel("http: malformed chunked encoding");

// A request's body, read from the connection when the handler asks for
// it and never beyond the limit.
class RequestBody {
 public:
  // Holds the stream without owning it; a null stream makes ReadAll fail. For a chunked body left_
  // starts at 0 and is set again for each chunk.
  RequestBody(ConnStream* stream, Framing framing, size_t limit)
      : stream_(stream), framing_(framing), limit_(limit), left_(framing.length) {}

  bool TooLarge() const { return too_large_; }

  core::Result<std::string> ReadAll() {
    read_ = true;
    if (!stream_) return core::Fail(ErrBodyEnded);
    std::string out;
    core::Error err = framing_.kind == Framing::Chunked ? readChunked(out) : readLength(out);
    if (err) {
      // After a failure the position in the stream is unknown, so Finish will not let the
      // connection be reused.
      failed_ = true;
      return core::Fail(err);
    }
    return out;
  }

  // Whether the connection may carry the next request: the body was read
  // whole, or what is left of it is short enough to be skipped.
  bool Finish(size_t skip_limit) {
    if (failed_ || too_large_) return false;
    if (framing_.kind == Framing::None || read_) return true;
    // An unread chunked body has no length known in advance and is not skipped. A known length is
    // skipped only up to the limit.
    if (framing_.kind == Framing::Chunked || left_ > skip_limit || !stream_) return false;
    char buf[4096];
    while (left_ > 0) {
      ssize_t n = stream_->read(buf, std::min<uint64_t>(left_, sizeof buf));
      if (n <= 0) return false;
      left_ -= static_cast<uint64_t>(n);
    }
    return true;
  }

 private:
  core::Error readLength(std::string& out) {
    char buf[16384];
    while (left_ > 0) {
      ssize_t n = stream_->read(buf, std::min<uint64_t>(left_, sizeof buf));
      // An early end of the stream is an error and not a short body, so a handler never receives
      // truncated data as complete.
      if (n <= 0) return ErrBodyEnded;
      out.append(buf, static_cast<size_t>(n));
      left_ -= static_cast<uint64_t>(n);
    }
    return {};
  }

  // A line of the chunked framing, without its line end.
  core::Result<std::string> line() {
    std::string out;
    char c;
    while (true) {
      // Reading one byte at a time takes nothing beyond the line end; the stream's buffer keeps
      // this from costing a system call per byte.
      ssize_t n = stream_->read(&c, 1);
      if (n <= 0) return core::Fail(ErrBodyEnded);
      if (c == '\n') break;
      // Bounds a line that never ends, for size lines and trailers alike.
      if (out.size() >= 4096) return core::Fail(ErrBadChunk);
      out.push_back(c);
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
  }

  core::Error readChunked(std::string& out) {
    for (;;) {
      auto size_line = line();
      if (!size_line) return size_line.error();
      // Anything from the semicolon on is a chunk extension and is dropped: "1A;x=y" leaves 1A,
      // which is 26 bytes.
      std::string_view hex = Trimmed(std::string_view(*size_line).substr(0, size_line->find(';')));
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
      // Tested before the range error: from_chars runs past all the digits even when the number
      // overflows, so seventeen f's count as too large below and not as malformed here.
      if (hex.empty() || end != hex.data() + hex.size()) return ErrBadChunk;
      // Subtracting avoids the overflow that adding the sizes could cause, and out never exceeds
      // limit_, so the difference cannot wrap. With a limit of 100 and 60 bytes read, a chunk of
      // 41 is refused.
      if (ec != std::errc() || size > limit_ - out.size()) {
        too_large_ = true;
        return ErrBodyTooLarge;
      }
      if (size == 0) break;
      left_ = size;
      if (auto err = readLength(out)) return err;
      // The chunk's data must be followed directly by a line end; any other text there means the
      // stated size was wrong.
      auto end_of_chunk = line();
      if (!end_of_chunk) return end_of_chunk.error();
      if (!end_of_chunk->empty()) return ErrBadChunk;
    }
    // Trailer fields, up to the empty line; they are not kept.
    for (size_t taken = 0;;) {
      auto trailer = line();
      if (!trailer) return trailer.error();
      if (trailer->empty()) return {};
      taken += trailer->size();
      // Trailers are discarded but still counted, so that they cannot go on without end.
      if (taken > limit_) return ErrBadChunk;
    }
  }

  ConnStream* stream_;
  Framing framing_;
  size_t limit_;
  uint64_t left_;
  bool read_ = false;
  bool failed_ = false;
  bool too_large_ = false;
};

// What a refused request is answered with: the plain-text error.
void Refuse(httplib::Response& res, int code) {
  // The method given here only makes the writer keep the error text, which it would drop for HEAD.
  ConnWriter w("GET");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Connection", "close");
  w.WriteHeader(code);
  (void)w.Write(std::string(StatusText(code)) + "\n");
  w.Finish(res);
}

// A body left unread this long is skipped rather than the connection
// closed.
constexpr size_t kSkipLimit = 256 * 1024;

}  // namespace

struct Engine::Impl : public httplib::Server {
  Impl(vvz::port::http::Handler handler, size_t max_body) {
    set_keep_alive_max_count(std::numeric_limits<int>::max());
    // Bodies are read by the request itself (Request::Body), never by the
    // library: every request is answered from the pre-routing hook, which
    // runs before the library would read one.
    set_payload_max_length(max_body);
    // A client that sent Expect: 100-continue holds its body back until it gets this answer.
    // Checking the framing now means a body that would be refused is not asked for.
    set_expect_100_continue_handler([max_body](const httplib::Request& req, httplib::Response& res) {
      Framing f = FramingOf(req, max_body);
      if (f.refuse == 0) return 100;
      if (current_conn) current_conn->close_after = true;
      Refuse(res, f.refuse);
      return f.refuse;
    });
    set_pre_routing_handler([handler, max_body](const httplib::Request& hreq, httplib::Response& hres) {
      Serve(handler, max_body, hreq, hres);
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  static void Serve(const vvz::port::http::Handler& handler, size_t max_body, const httplib::Request& hreq,
                    httplib::Response& hres) {
    ConnState* conn = current_conn;
    Framing framing = FramingOf(hreq, max_body);
    if (framing.refuse != 0) {
      // Refused before anything of the body is read: the connection ends.
      if (conn) conn->close_after = true;
      Refuse(hres, framing.refuse);
      return;
    }
    Request req = MakeRequest(hreq, conn);
    RequestBody body(conn ? conn->stream : nullptr, framing, max_body);
    // The reader refers to the local body, so it must not be called after this function returns.
    req.SetBodyReader([&body] { return body.ReadAll(); });
    ConnWriter w(hreq.method);
    try {
      handler(w, req);
    } catch (...) {
      // Takes effect only if the handler threw before fixing a status, as WriteHeader keeps the
      // first one.
      w.WriteHeader(500);
    }
    // What the handler wrote is thrown away: w is never finished, and 413 goes out even if the
    // handler ignored the read error.
    if (body.TooLarge()) {
      if (conn) conn->close_after = true;
      Refuse(hres, 413);
      return;
    }
    // Body bytes left in the stream would be parsed as the next request. An unread body of 100000
    // bytes is read and dropped, while one of 300000 exceeds the 262144 limit and ends the
    // connection.
    if (!body.Finish(kSkipLimit) && conn) conn->close_after = true;
    if (conn && conn->close_after) w.Header().Set("Connection", "close");
    w.Finish(hres);
  }

  bool Process(ConnStream& stream, bool close, bool& closed, ConnState& state, core::Duration read_timeout) {
    return process_request(stream, close, closed, [&](httplib::Request& req) {
      // Headers are in; the rest of the request must arrive within the
      // read time-out counted from its start.
      stream.HeaderDone();
      stream.SetReadDeadline(state.request_start + read_timeout.chrono());
      // The answer goes out as the handler wrote it: no compression or
      // byte ranges applied by the library.
      state.withheld = HeaderMap();
      for (const char* name : {"Accept-Encoding", "Range"}) {
        // Copied before being erased, since MakeRequest hands them back to the handler.
        auto [lo, hi] = req.headers.equal_range(name);
        for (auto it = lo; it != hi; ++it) state.withheld.Add(it->first, it->second);
        req.headers.erase(lo, hi);
      }
      // The library has already parsed Range into this list, so erasing the field alone would not
      // stop it from cutting the body.
      req.ranges.clear();
    });
  }
};

core::Result<std::shared_ptr<Engine>> Engine::Make(EngineConfig cfg) {
  std::shared_ptr<Engine> e(new Engine(std::move(cfg)));
  if (!e->cfg_.cert.empty() && !e->cfg_.key.empty()) {
    // Opening the files first lets a missing or unreadable one be reported by its path and system
    // error.
    for (const auto& path : {e->cfg_.cert, e->cfg_.key}) {
      std::ifstream f(path);
      if (!f) return core::Fail(core::Errorf("open {}: {}", path, core::ErrnoText(errno)));
    }
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return core::Fail(core::Errorf("tls: {}", OpenSSLErrors()));
    // Stored at once, so the destructor frees it on each failing return below.
    e->ssl_ctx_ = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Partial writes let SSL_write return after some of the data, and the moving buffer mode lets
    // a retry come from another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, e->cfg_.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, e->cfg_.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
      return core::Fail(core::Errorf("tls: failed to load certificate {} and key {}: {}", e->cfg_.cert, e->cfg_.key,
                                     OpenSSLErrors()));
  }
  e->stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (e->stop_fd_ < 0) return core::Fail(core::Errorf("eventfd: {}", core::ErrnoText(errno)));
  return e;
}

Engine::Engine(EngineConfig cfg)
    : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>(cfg_.handler, cfg_.max_body_bytes)) {}

Engine::~Engine() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
}

core::Error Engine::Listen() {
  std::string shown = Host(cfg_.host) + ":" + std::to_string(cfg_.port);
  std::vector<std::string> hosts;
  if (cfg_.host.empty()) hosts = {"::", "0.0.0.0"};  // dual-stack where the host has IPv6
  else hosts = {cfg_.host};
  core::Error last;
  for (const auto& host : hosts) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(cfg_.port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
      last = core::Errorf("listen tcp {}: lookup {}: {}", shown, host, gai_strerror(rc));
      continue;
    }
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        last = core::Errorf("listen tcp {}: socket: {}", shown, core::ErrnoText(errno));
        continue;
      }
      int one = 1, zero = 0;
      // Allows a restart to bind while old connections on the port are still in TIME_WAIT.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Set explicitly because the system default may limit the socket to IPv6.
      if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // The message is built before close, which may overwrite errno.
        last = core::Errorf("listen tcp {}: bind: {}", shown, core::ErrnoText(errno));
        ::close(fd);
        continue;
      }
      if (::listen(fd, SOMAXCONN) != 0) {
        last = core::Errorf("listen tcp {}: listen: {}", shown, core::ErrnoText(errno));
        ::close(fd);
        continue;
      }
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // With port 0 the kernel picks one, so the real port is read back from the socket.
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      AddrText(ss, bound_port_);
      listen_fd_ = fd;
      freeaddrinfo(res);
      return {};
    }
    freeaddrinfo(res);
  }
  return last ? last : core::Errorf("listen tcp {}: no address", shown);
}

core::Error Engine::Serve() {
  if (listen_fd_ < 0) return core::New("http: server is not listening");
  // The result of an ordinary stop; only a failing poll or accept replaces it.
  core::Error result = ErrServerClosed;
  while (!stopping_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = core::Errorf("accept: poll: {}", core::ErrnoText(errno));
      break;
    }
    if (p[1].revents) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The peer may be gone between poll and accept; with a non-blocking listener that shows up
      // as an error to pass over and not as a hang.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory, the pending connection keeps the listener readable, so
        // without this pause the loop would spin at full speed.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      result = core::Errorf("accept: {}", core::ErrnoText(errno));
      break;
    }
    {
      std::lock_guard lock(mu_);
      // Counted before the thread exists, so Shutdown cannot miss a connection whose thread has
      // not begun to run.
      ++conns_;
    }
    try {
      // The captured shared pointer keeps the engine alive until the detached thread ends.
      std::thread([self = shared_from_this(), fd] { self->ServeConn(fd); }).detach();
    } catch (...) {
      ::close(fd);
      std::lock_guard lock(mu_);
      --conns_;
      conns_cv_.notify_all();
    }
  }
  ::close(listen_fd_);
  // Keeps the destructor from closing the descriptor a second time, and makes another Serve
  // without a new Listen fail.
  listen_fd_ = -1;
  return result;
}

void Engine::ServeConn(int fd) {
  // A peer that went away must not end the process through SIGPIPE (TLS
  // writes go through write(2)).
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The handshake and the first request's header share one allowance from this moment: with 10
  // seconds allowed, a handshake of 3 leaves 7.
  auto accepted = Clock::now();
  SSL* ssl = nullptr;
  bool ok = true;
  if (ssl_ctx_) {
    ssl = SSL_new(ssl_ctx_);
    ok = ssl && SSL_set_fd(ssl, fd) == 1;
  }
  ConnStream stream(fd, ssl);
  if (ok && ssl) ok = stream.Handshake(accepted + cfg_.read_header_timeout.chrono());
  if (ok) {
    ConnState state;
    state.stream = &stream;
    current_conn = &state;
    bool first = true;
    while (!stopping_) {
      // Between requests the idle time-out applies; the header time-out starts only once bytes of
      // the next request are there. The first request skips this wait.
      if (!first && !stream.WaitNextRequest(Clock::now() + cfg_.idle_timeout.chrono(), stop_fd_)) break;
      state.request_start = first ? accepted : Clock::now();
      state.close_after = false;
      stream.SetReadDeadline(state.request_start + cfg_.read_header_timeout.chrono());
      // Renewed for each request, because Process ends the header phase once the fields are in.
      stream.LimitHeader(cfg_.max_header_bytes);
      bool closed = false;
      // Passing the stop flag as close makes a request begun during a shutdown the connection's
      // last.
      bool served = impl_->Process(stream, stopping_.load(), closed, state, cfg_.read_timeout);
      first = false;
      if (!served || closed || state.close_after || stream.Broken()) break;
    }
    // state is about to go out of scope, so the pointer to it must go first.
    current_conn = nullptr;
  }
  if (ssl) {
    // A close notice is sent only after a completed handshake, and the peer's own is not waited
    // for.
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // Comes after the socket is closed, so once Shutdown sees a count of zero no connection is still
  // open.
  std::lock_guard lock(mu_);
  --conns_;
  conns_cv_.notify_all();
}

core::Error Engine::Shutdown(core::Duration limit) {
  stopping_ = true;
  uint64_t one = 1;
  // The counter is not read back by the waiting loops, so the descriptor stays readable and one
  // write wakes the accept loop and every idle connection.
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  std::unique_lock lock(mu_);
  // Running handlers are not interrupted. When the limit passes, the error is returned and they
  // carry on in their own threads.
  if (!conns_cv_.wait_for(lock, limit.chrono(), [&] { return conns_ == 0; })) return core::ErrDeadlineExceeded;
  return {};
}

}  // namespace vvz::port::http
