// Stream compressions of stored files.
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include "platform/tools/tidekeep/compress.h"

namespace vvz::tidekeep {
namespace {

// Compresses and decompresses byte streams in bounded memory, with zlib, LZ4 frames or zstd behind
// common interfaces. On the way in, a compressor takes writes of varying size, passes the output
// on to its sink and closes the stream in Finish. On the way out, an Unpack does single decoding
// steps, and two drivers share it: Pull fetches compressed input when it is read from, Push
// decodes what is written to it. The codec none bypasses all this. Sinks are held by reference, so
// they must outlive the filters that write to them.
constexpr size_t kChunk = 64 * 1024;  // per stream; small enough for the allocator's size classes

// No compression: the bytes pass as they are.
class Plain : public Filter {
 public:
  explicit Plain(Sink& out) : out_(out) {}
  core::Error Write(std::string_view d) override { return out_.Write(d); }
  // Nothing is held back in Write, so there is nothing left to pass on. This lets one class stand
  // in for both a compressor and an expander.
  core::Error Finish() override { return {}; }

 private:
  Sink& out_;
};

class ZlibOut : public Compressor {
 public:
  ZlibOut(int level, Sink& out) : out_(out) {
    // deflateInit reads the allocator fields; zero makes zlib use its own allocator.
    std::memset(&z_, 0, sizeof z_);
    // Levels are brought into 1 to 9: 0, which would only store the data, becomes 1, and 12
    // becomes 9. A failure is kept in ok_ and reported by the first Run, as a constructor returns
    // no error.
    ok_ = deflateInit(&z_, level < 1 ? 1 : level > 9 ? 9 : level) == Z_OK;
    buf_.resize(kChunk);
  }
  ~ZlibOut() override { deflateEnd(&z_); }
  core::Error Write(std::string_view d) override { return Run(d, Z_NO_FLUSH); }
  core::Error Finish() override { return Run({}, Z_FINISH); }

 private:
  core::Error Run(std::string_view d, int flush) {
    if (!ok_) return core::New("zlib: cannot start the compression");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data()));
    z_.avail_in = static_cast<uInt>(d.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      z_.avail_out = static_cast<uInt>(buf_.size());
      int rc = deflate(&z_, flush);
      // Z_BUF_ERROR is let through on purpose: it only says that this call could make no progress,
      // as after an empty write.
      if (rc == Z_STREAM_ERROR) return core::New("zlib: compression failed");
      size_t have = buf_.size() - z_.avail_out;
      if (have)
        if (auto err = out_.Write(std::string_view(buf_.data(), have))) return err;
      // An output buffer filled to the last byte may mean that zlib holds more, so the loop goes
      // round again even with all input taken. When finishing, only Z_STREAM_END tells that the
      // trailer is out.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) return {};
    }
  }
  Sink& out_;
  z_stream z_;
  bool ok_ = false;
  std::string buf_;
};

class ZstdOut : public Compressor {
 public:
  ZstdOut(int level, Sink& out) : out_(out), cs_(ZSTD_createCStream()) {
    // Zero and negative levels are valid in zstd but have meanings of their own; here they all
    // become 1.
    ZSTD_initCStream(cs_, level < 1 ? 1 : level);
    buf_.resize(ZSTD_CStreamOutSize());
  }
  ~ZstdOut() override { ZSTD_freeCStream(cs_); }
  core::Error Write(std::string_view d) override {
    ZSTD_inBuffer in{d.data(), d.size(), 0};
    // zstd may take input and give nothing yet, so progress is measured by in.pos and not by the
    // output.
    while (in.pos < in.size) {
      ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
      size_t rc = ZSTD_compressStream(cs_, &o, &in);
      if (ZSTD_isError(rc)) return core::Errorf("zstd: {}", ZSTD_getErrorName(rc));
      if (o.pos)
        if (auto err = out_.Write(std::string_view(buf_.data(), o.pos))) return err;
    }
    return {};
  }
  core::Error Finish() override {
    for (;;) {
      ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
      // The result is the number of bytes zstd still has to flush; the frame is whole only at 0.
      size_t rc = ZSTD_endStream(cs_, &o);
      if (ZSTD_isError(rc)) return core::Errorf("zstd: {}", ZSTD_getErrorName(rc));
      if (o.pos)
        if (auto err = out_.Write(std::string_view(buf_.data(), o.pos))) return err;
      if (rc == 0) return {};
    }
  }

 private:
  Sink& out_;
  ZSTD_CStream* cs_;
  std::string buf_;
};

class Lz4Out : public Compressor {
 public:
  Lz4Out(int level, Sink& out) : out_(out) {
    LZ4F_createCompressionContext(&ctx_, LZ4F_VERSION);
    // All zeros are the library's defaults, so only the fields set below differ from them.
    std::memset(&prefs_, 0, sizeof prefs_);
    prefs_.compressionLevel = level;
    prefs_.frameInfo.blockSizeID = LZ4F_max256KB;
    // Room for the worst case of one update with kChunk bytes, including what the context buffered
    // earlier. Write must therefore not hand over more than kChunk at a time.
    buf_.resize(LZ4F_compressBound(kChunk, &prefs_) + 64);
  }
  ~Lz4Out() override { LZ4F_freeCompressionContext(ctx_); }
  core::Error Write(std::string_view d) override {
    // The frame header goes out with the first write, where an error can be returned, and only
    // once.
    if (!started_) {
      size_t n = LZ4F_compressBegin(ctx_, buf_.data(), buf_.size(), &prefs_);
      if (LZ4F_isError(n)) return core::Errorf("lz4: {}", LZ4F_getErrorName(n));
      started_ = true;
      if (auto err = out_.Write(std::string_view(buf_.data(), n))) return err;
    }
    while (!d.empty()) {
      // 150,000 bytes go in as 65,536, 65,536 and 18,928.
      size_t take = std::min(d.size(), kChunk);
      size_t n = LZ4F_compressUpdate(ctx_, buf_.data(), buf_.size(), d.data(), take, nullptr);
      if (LZ4F_isError(n)) return core::Errorf("lz4: {}", LZ4F_getErrorName(n));
      // Blocks are larger than kChunk, so an update may merely fill the context's buffer and yield
      // no bytes.
      if (n)
        if (auto err = out_.Write(std::string_view(buf_.data(), n))) return err;
      d.remove_prefix(take);
    }
    return {};
  }
  core::Error Finish() override {
    // An empty write still puts out the header, so a stream without data becomes a valid empty
    // frame that the decoder can finish.
    if (!started_)
      if (auto err = Write({})) return err;
    // Flushes the block still buffered in the context and adds the end mark.
    size_t n = LZ4F_compressEnd(ctx_, buf_.data(), buf_.size(), nullptr);
    if (LZ4F_isError(n)) return core::Errorf("lz4: {}", LZ4F_getErrorName(n));
    return out_.Write(std::string_view(buf_.data(), n));
  }

 private:
  Sink& out_;
  LZ4F_cctx* ctx_ = nullptr;
  LZ4F_preferences_t prefs_;
  std::string buf_;
  bool started_ = false;
};

// One step of a decompression: takes what it can of in, gives up to n
// bytes into out; done once the end of the stream was decoded.
class Unpack {
 public:
  virtual ~Unpack() = default;
  virtual core::Error Step(std::string_view& in, char* out, size_t n, size_t& produced, bool& done) = 0;
};

class ZlibUnpack : public Unpack {
 public:
  ZlibUnpack() {
    std::memset(&z_, 0, sizeof z_);
    inflateInit(&z_);
  }
  ~ZlibUnpack() override { inflateEnd(&z_); }
  core::Error Step(std::string_view& in, char* out, size_t n, size_t& produced, bool& done) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(n);
    int rc = inflate(&z_, Z_NO_FLUSH);
    // avail_in is what zlib left over: of 1,000 bytes with 200 left, the first 800 are dropped
    // from the caller's view.
    in.remove_prefix(in.size() - z_.avail_in);
    produced = n - z_.avail_out;
    // Z_BUF_ERROR means a lack of input or room, not damage. Pull and Push step with empty input
    // to drain the decoder and rely on this being no error.
    if (rc == Z_STREAM_END) done = true;
    else if (rc != Z_OK && rc != Z_BUF_ERROR) return core::New("zlib: compressed data is damaged");
    return {};
  }

 private:
  z_stream z_;
};

class ZstdUnpack : public Unpack {
 public:
  ZstdUnpack() : ds_(ZSTD_createDStream()) { ZSTD_initDStream(ds_); }
  ~ZstdUnpack() override { ZSTD_freeDStream(ds_); }
  core::Error Step(std::string_view& in, char* out, size_t n, size_t& produced, bool& done) override {
    ZSTD_inBuffer src{in.data(), in.size(), 0};
    ZSTD_outBuffer dst{out, n, 0};
    size_t rc = ZSTD_decompressStream(ds_, &dst, &src);
    if (ZSTD_isError(rc)) return core::Errorf("zstd: {}", ZSTD_getErrorName(rc));
    in.remove_prefix(src.pos);
    produced = dst.pos;
    // 0 comes only when a frame is decoded and fully flushed; other values are a hint for the next
    // input size.
    if (rc == 0) done = true;
    return {};
  }

 private:
  ZSTD_DStream* ds_;
};

class Lz4Unpack : public Unpack {
 public:
  Lz4Unpack() { LZ4F_createDecompressionContext(&ctx_, LZ4F_VERSION); }
  ~Lz4Unpack() override { LZ4F_freeDecompressionContext(ctx_); }
  core::Error Step(std::string_view& in, char* out, size_t n, size_t& produced, bool& done) override {
    // Both sizes go in as limits and come back as the bytes consumed and produced.
    size_t src = in.size(), dst = n;
    size_t rc = LZ4F_decompress(ctx_, out, &dst, in.data(), &src, nullptr);
    if (LZ4F_isError(rc)) return core::Errorf("lz4: {}", LZ4F_getErrorName(rc));
    in.remove_prefix(src);
    produced = dst;
    if (rc == 0) done = true;
    return {};
  }

 private:
  LZ4F_dctx* ctx_ = nullptr;
};

// Null for None tells the factories below to pass the bytes through without a decoder.
std::unique_ptr<Unpack> NewUnpack(Codec c) {
  switch (c) {
    case Codec::Zlib: return std::make_unique<ZlibUnpack>();
    case Codec::Lz4: return std::make_unique<Lz4Unpack>();
    case Codec::Zstd: return std::make_unique<ZstdUnpack>();
    case Codec::None: break;
  }
  return nullptr;
}

// Decompressors pull compressed input in chunks and hand out what it gives.
class Pull : public Reader {
 public:
  Pull(std::unique_ptr<Unpack> unpack, ReaderPtr in) : unpack_(std::move(unpack)), in_(std::move(in)) {
    inbuf_.resize(kChunk);
  }
  core::Result<size_t> Read(char* buf, size_t n) override {
    // A result of 0 means end of file to the caller, so a step that yields no bytes, such as one
    // that saw only a header, must lead to another turn.
    while (!done_) {
      // pending_ is a view into inbuf_, so a refill has to wait until all of it is consumed.
      if (pending_.empty() && !eof_) {
        auto got = in_->Read(inbuf_.data(), inbuf_.size());
        if (!got) return core::Fail(got.error());
        pending_ = std::string_view(inbuf_.data(), *got);
        // The end of the input does not end the loop: the decoder may still hold output, which
        // further steps with empty input bring out.
        eof_ = *got == 0;
      }
      size_t produced = 0;
      if (auto err = unpack_->Step(pending_, buf, n, produced, done_)) return core::Fail(err);
      if (produced) return produced;
      // No input left, no output and no end mark: the stream was cut off.
      if (eof_ && pending_.empty() && !done_) return core::Fail(core::New("compressed data ends early"));
    }
    return size_t{0};
  }

 private:
  std::unique_ptr<Unpack> unpack_;
  ReaderPtr in_;
  std::string inbuf_;
  std::string_view pending_;
  bool eof_ = false, done_ = false;
};

// Decompresses what it is written into out.
class Push : public Expander {
 public:
  Push(std::unique_ptr<Unpack> unpack, Sink& out) : unpack_(std::move(unpack)), out_(out) { buf_.resize(kChunk); }
  core::Error Write(std::string_view d) override {
    // Bytes after the end of the stream are ignored.
    while (!d.empty() && !done_) {
      size_t produced = 0;
      const size_t before = d.size();
      if (auto err = unpack_->Step(d, buf_.data(), buf_.size(), produced, done_)) return err;
      // A step that neither takes nor gives anything would repeat forever.
      if (!produced && d.size() == before && !done_) return core::New("compressed data cannot be decoded");
      if (produced)
        if (auto err = out_.Write(std::string_view(buf_.data(), produced))) return err;
    }
    // Output the decoder still holds back for want of room.
    for (size_t produced = buf_.size(); produced == buf_.size() && !done_;) {
      // With no input the step only drains. A full buffer suggests that more is waiting: 100,000
      // held bytes come out as 65,536 and 34,464, and the short piece ends the loop.
      std::string_view none;
      produced = 0;
      if (auto err = unpack_->Step(none, buf_.data(), buf_.size(), produced, done_)) return err;
      if (produced)
        if (auto err = out_.Write(std::string_view(buf_.data(), produced))) return err;
    }
    return {};
  }
  core::Error Finish() override {
    // Write has already drained the decoder, so only the end mark is left to check. An expander
    // that was given nothing fails here too.
    if (!done_) return core::New("compressed data ends early");
    return {};
  }

 private:
  std::unique_ptr<Unpack> unpack_;
  Sink& out_;
  std::string buf_;
  bool done_ = false;
};

}  // namespace

core::Result<Codec> CodecByName(const std::string& name) {
  // An empty name counts as no compression, so an unset option needs no special case.
  if (name.empty() || name == "none") return Codec::None;
  if (name == "zlib") return Codec::Zlib;
  if (name == "lz4") return Codec::Lz4;
  if (name == "zstd") return Codec::Zstd;
  return core::Fail(core::Errorf("unknown compression algorithm \"{}\" (want none, zlib, lz4 or zstd)", name));
}

std::string CodecName(Codec c) {
  switch (c) {
    case Codec::Zlib: return "zlib";
    case Codec::Lz4: return "lz4";
    case Codec::Zstd: return "zstd";
    case Codec::None: break;
  }
  return "none";
}

// "none" is left out, although CodecByName accepts it.
std::vector<std::string> CodecNames() { return {"zlib", "lz4", "zstd"}; }

std::unique_ptr<Compressor> NewCompressor(Codec c, int level, Sink& out) {
  switch (c) {
    case Codec::Zlib: return std::make_unique<ZlibOut>(level, out);
    case Codec::Lz4: return std::make_unique<Lz4Out>(level, out);
    case Codec::Zstd: return std::make_unique<ZstdOut>(level, out);
    case Codec::None: break;
  }
  return std::make_unique<Plain>(out);
}

ReaderPtr NewDecompressor(Codec c, ReaderPtr in) {
  auto unpack = NewUnpack(c);
  // Without a codec the caller gets its own reader back, with no layer in between.
  if (!unpack) return in;
  return std::make_unique<Pull>(std::move(unpack), std::move(in));
}

std::unique_ptr<Expander> NewExpander(Codec c, Sink& out) {
  auto unpack = NewUnpack(c);
  if (!unpack) return std::make_unique<Plain>(out);
  return std::make_unique<Push>(std::move(unpack), out);
}

}  // namespace vvz::tidekeep
