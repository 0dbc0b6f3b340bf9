/*
 * Reads a file or standard input on a background thread into a decoder and hands the decoder's
 * batches to the caller. New opens a Source, which detects and undoes gzip, then starts Run; Run
 * passes chunks to the decoder's Write and finally calls OnEnd, which ends the queue that
 * NextBatch drains. The outcome crosses threads in lastError_ and done_, both under mu_. Once Run
 * has started, the Source belongs to that thread, which also destroys it.
 */
#include "internal/loader/reader/file/reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "internal/core/errno_text.h"
#include "internal/logger/silent/silent.h"

namespace vvz::loader::reader::file {

namespace {

constexpr size_t kChunk = 256 * 1024;

const core::Error ErrCorrupted = core::Sentinel("corrupted data file");

}  // namespace

// The bytes of the input, decompressed when it is gzip.
class Source {
 public:
  // Standard input, descriptor 0, stays open. gzip_ is set only after inflateInit2 succeeded, so
  // inflateEnd never sees an unused state.
  ~Source() {
    if (gzip_) inflateEnd(&zs_);
    if (fd_ > 0) ::close(fd_);
  }

  core::Error Open(const std::string& path) {
    if (path == "-") {
      fd_ = 0;
    } else {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) {
        auto cause = core::New(core::ErrnoText(errno));
        return core::Errorw(cause, "open data file error: {}", cause);
      }
    }
    in_.resize(kChunk);
    // The first two bytes tell a gzip stream.
    while (inLen_ < 2) {
      // A pipe may deliver one byte at a time, so reads add up until two are there. An input of
      // zero or one byte ends here as ErrCorrupted, and so does a failing read.
      auto n = ReadRaw(in_.data() + inLen_, in_.size() - inLen_);
      if (!n || *n == 0) return ErrCorrupted;
      inLen_ += *n;
    }
    if (static_cast<unsigned char>(in_[0]) == 0x1f && static_cast<unsigned char>(in_[1]) == 0x8b) {
      std::memset(&zs_, 0, sizeof(zs_));
      if (inflateInit2(&zs_, 15 + 16) != Z_OK) return core::New("read file error");
      gzip_ = true;
      zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
      zs_.avail_in = static_cast<uInt>(inLen_);
      // A damaged header shows at the first inflate.
      out_.resize(kChunk);
      auto n = Inflate(out_.data(), out_.size());
      if (!n) return core::New("read file error");
      // Read hands out this first output before anything else; zs_ keeps pointing into in_ for the
      // compressed bytes still to come.
      pending_ = *n;
    }
    return {};
  }

  bool Gzip() const { return gzip_; }
  // Tells a wait on standard input to give up.
  void SetStop(std::function<bool()> stop) { stop_ = std::move(stop); }

  // The next bytes of the input into buf; 0 at the end.
  core::Result<size_t> Read(char* buf, size_t cap) {
    if (pending_ > 0) {
      size_t n = std::min(pending_, cap);
      std::memcpy(buf, out_.data() + pendingOff_, n);
      pending_ -= n;
      pendingOff_ += n;
      return n;
    }
    if (gzip_) return Inflate(buf, cap);
    // The bytes read by Open go out before the descriptor is read again: with 250 held and cap
    // 100, three calls return 100, 100 and 50.
    if (inLen_ > 0) {
      size_t n = std::min(inLen_, cap);
      std::memcpy(buf, in_.data(), n);
      std::memmove(in_.data(), in_.data() + n, inLen_ - n);
      inLen_ -= n;
      return n;
    }
    return ReadRaw(buf, cap);
  }

 private:
  core::Result<size_t> ReadRaw(char* buf, size_t cap) {
    for (;;) {
      if (fd_ == 0 && !WaitReadable()) return core::Fail(core::New("reading stopped"));
      ssize_t n = ::read(fd_, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return core::Fail(core::New(core::ErrnoText(errno)));
    }
  }

  // Returns as soon as there is some output, and 0 only when the input ended after a complete
  // member, because Run takes 0 for the end.
  core::Result<size_t> Inflate(char* buf, size_t cap) {
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = static_cast<uInt>(cap);
    while (zs_.avail_out == cap) {
      if (zs_.avail_in == 0 && !eof_) {
        auto n = ReadRaw(in_.data(), in_.size());
        if (!n) return core::Fail(n.error());
        if (*n == 0) eof_ = true;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(*n);
      }
      // Input that stops inside a member is a failure, not an end: memberEnded_ is set when a
      // member is complete and cleared once inflate makes progress in the next.
      if (zs_.avail_in == 0 && eof_) {
        if (!memberEnded_) return core::Fail(core::New("unexpected EOF"));
        return size_t{0};
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Another member may follow.
        memberEnded_ = true;
        // The reset keeps next_in and avail_in, so the next member is decoded from the bytes left
        // in in_. If this call already produced output, the loop condition ends it here.
        if (inflateReset(&zs_) != Z_OK) return core::Fail(core::New("gzip: reset failed"));
        continue;
      }
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0) continue;
      if (rc != Z_OK) return core::Fail(core::Errorf("gzip: {}", zs_.msg ? zs_.msg : "invalid data"));
      memberEnded_ = false;
    }
    return cap - zs_.avail_out;
  }

  // Standard input may block without end: it is polled, so that a stopped
  // reader does not wait for it. False when the reader was stopped.
  bool WaitReadable() {
    for (;;) {
      if (stop_ && stop_()) return false;
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, 100);
      // A poll failure other than EINTR also counts as readable, so that the following read
      // reports the error. A timeout or a signal goes round again and asks stop_ first.
      if (rc > 0 || (rc < 0 && errno != EINTR)) return true;
    }
  }

  int fd_ = -1;
  std::function<bool()> stop_;
  std::vector<char> in_;
  size_t inLen_ = 0;  // raw bytes at the front of in_ not yet handed out (plain input)
  bool gzip_ = false;
  z_stream zs_{};
  bool eof_ = false;
  bool memberEnded_ = false;
  std::vector<char> out_;
  size_t pending_ = 0, pendingOff_ = 0;
};

Option WithLogger(logger::LoggerPtr log) {
  return [log = std::move(log)](Reader& r) -> core::Error {
    if (!log) return core::New("invalid logger value");
    r.log_ = log;
    return {};
  };
}

Reader::Reader() : log_(logger::silent::New()) {}

Reader::~Reader() { Close(core::Context::Background()); }

core::Result<std::unique_ptr<Reader>> Reader::New(const core::Context& ctx, const std::string& path,
                                                  std::shared_ptr<Decoder> decoder,
                                                  const std::vector<Option>& options) {
  std::unique_ptr<Reader> r(new Reader());
  r->source_ = std::make_unique<Source>();
  if (auto err = r->source_->Open(path)) return core::Fail(err);
  r->decoder_ = std::move(decoder);
  for (const auto& opt : options) {
    if (auto err = opt(*r)) return core::Fail(err);
  }
  // The callback is set before group_ exists, hence the null check.
  r->source_->SetStop([c = r.get()] { return c->group_ && c->group_->ctx().Done(); });
  if (r->source_->Gzip()) r->log_->Debugf("read file {} as gzip archive", path);
  r->log_->Debugf("reader uses batch size = {}", r->decoder_->GetBatchSize());
  auto [own, cancel] = core::WithCancel(ctx);
  r->cancel_ = cancel;
  r->group_ = std::make_unique<core::TaskGroup>(own);
  r->group_->Go([raw = r.get()](const core::Context& c) {
    raw->Run(c);
    return core::Error();
  });
  return r;
}

void Reader::Run(const core::Context& ctx) {
  std::vector<char> buf(kChunk);
  for (;;) {
    if (ctx.Done()) {
      SetError(ctx.Err());
      break;
    }
    auto n = source_->Read(buf.data(), buf.size());
    if (!n) {
      SetError(n.error());
      log_->Errorf("read data error: {}", n.error());
      break;
    }
    if (*n == 0) {
      SetError(ErrEndOfInput);
      break;
    }
    if (auto err = decoder_->Write(ctx, std::string_view(buf.data(), *n))) {
      SetError(err);
      if (!ctx.Done()) log_->Errorf("data decoder error: {}", err);
      break;
    }
  }
  // OnEnd runs after every way out of the loop, since a consumer in NextBatch waits until the
  // queue ends. Its error counts only after a complete read; otherwise the earlier one stays.
  if (auto err = decoder_->OnEnd(ctx)) {
    if (LastError() == ErrEndOfInput) {
      SetError(err);
      if (!ctx.Done()) log_->Errorf("data decoder error: {}", err);
    }
  }
  source_.reset();
  // done_ comes last, so a waiter in NextBatch cannot pick up ErrEndOfInput before an OnEnd
  // failure has replaced it.
  std::lock_guard lock(mu_);
  done_ = true;
  doneCv_.notify_all();
}

core::Result<BatchPtr> Reader::NextBatch(const core::Context& ctx) {
  auto b = decoder_->NextBatch(ctx);
  if (!b) return b;
  if (*b) return b;
  // The queue is closed: the reading thread is about to set the outcome.
  core::Error err;
  {
    std::unique_lock lock(mu_);
    doneCv_.wait(lock, [this] { return done_; });
    err = lastError_;
  }
  return core::Fail(err ? err : ErrEndOfInput);
}

void Reader::Close(const core::Context&) {
  // The destructor calls this too, so a second call must do nothing. group_ is null when New
  // failed before starting the thread.
  std::call_once(once_, [this] {
    if (!group_) return;
    // The thread sees the end of its context in any wait on the queue
    // and between reads.
    cancel_();
    group_->Wait();
  });
}

void Reader::SetError(core::Error err) {
  std::lock_guard lock(mu_);
  lastError_ = std::move(err);
}

core::Error Reader::LastError() {
  std::lock_guard lock(mu_);
  return lastError_;
}

}  // namespace vvz::loader::reader::file
