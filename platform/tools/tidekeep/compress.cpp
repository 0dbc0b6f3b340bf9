// Stream compressions of stored files.
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include "platform/tools/tidekeep/compress.h"

namespace vvz::tidekeep {
namespace {

constexpr size_t kChunk = 64 * 1024;  // per stream; small enough for the allocator's size classes

class Plain : public Compressor {
 public:
  explicit Plain(Sink& out) : out_(out) {}
  core::Error Write(std::string_view d) override { return out_.Write(d); }
  core::Error Finish() override { return {}; }

 private:
  Sink& out_;
};

class ZlibOut : public Compressor {
 public:
  ZlibOut(int level, Sink& out) : out_(out) {
    std::memset(&z_, 0, sizeof z_);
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
      if (rc == Z_STREAM_ERROR) return core::New("zlib: compression failed");
      size_t have = buf_.size() - z_.avail_out;
      if (have)
        if (auto err = out_.Write(std::string_view(buf_.data(), have))) return err;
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
    ZSTD_initCStream(cs_, level < 1 ? 1 : level);
    buf_.resize(ZSTD_CStreamOutSize());
  }
  ~ZstdOut() override { ZSTD_freeCStream(cs_); }
  core::Error Write(std::string_view d) override {
    ZSTD_inBuffer in{d.data(), d.size(), 0};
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
    std::memset(&prefs_, 0, sizeof prefs_);
    prefs_.compressionLevel = level;
    prefs_.frameInfo.blockSizeID = LZ4F_max256KB;
    buf_.resize(LZ4F_compressBound(kChunk, &prefs_) + 64);
  }
  ~Lz4Out() override { LZ4F_freeCompressionContext(ctx_); }
  core::Error Write(std::string_view d) override {
    if (!started_) {
      size_t n = LZ4F_compressBegin(ctx_, buf_.data(), buf_.size(), &prefs_);
      if (LZ4F_isError(n)) return core::Errorf("lz4: {}", LZ4F_getErrorName(n));
      started_ = true;
      if (auto err = out_.Write(std::string_view(buf_.data(), n))) return err;
    }
    while (!d.empty()) {
      size_t take = std::min(d.size(), kChunk);
      size_t n = LZ4F_compressUpdate(ctx_, buf_.data(), buf_.size(), d.data(), take, nullptr);
      if (LZ4F_isError(n)) return core::Errorf("lz4: {}", LZ4F_getErrorName(n));
      if (n)
        if (auto err = out_.Write(std::string_view(buf_.data(), n))) return err;
      d.remove_prefix(take);
    }
    return {};
  }
  core::Error Finish() override {
    if (!started_)
      if (auto err = Write({})) return err;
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

// Decompressors pull compressed input in chunks and hand out what it gives.
class Pull : public Reader {
 public:
  explicit Pull(ReaderPtr in) : in_(std::move(in)) { inbuf_.resize(kChunk); }
  core::Result<size_t> Read(char* buf, size_t n) override {
    while (!done_) {
      if (inpos_ == inlen_ && !eof_) {
        auto got = in_->Read(inbuf_.data(), inbuf_.size());
        if (!got) return core::Fail(got.error());
        inpos_ = 0;
        inlen_ = *got;
        eof_ = *got == 0;
      }
      size_t produced = 0;
      if (auto err = Step(buf, n, produced)) return core::Fail(err);
      if (produced) return produced;
      if (eof_ && inpos_ == inlen_ && !done_) return core::Fail(core::New("compressed data ends early"));
    }
    return size_t{0};
  }

 protected:
  virtual core::Error Step(char* buf, size_t n, size_t& produced) = 0;
  ReaderPtr in_;
  std::string inbuf_;
  size_t inpos_ = 0, inlen_ = 0;
  bool eof_ = false, done_ = false;
};

class ZlibIn : public Pull {
 public:
  explicit ZlibIn(ReaderPtr in) : Pull(std::move(in)) {
    std::memset(&z_, 0, sizeof z_);
    inflateInit(&z_);
  }
  ~ZlibIn() override { inflateEnd(&z_); }

 protected:
  core::Error Step(char* buf, size_t n, size_t& produced) override {
    z_.next_in = reinterpret_cast<Bytef*>(inbuf_.data() + inpos_);
    z_.avail_in = static_cast<uInt>(inlen_ - inpos_);
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(n);
    int rc = inflate(&z_, Z_NO_FLUSH);
    inpos_ = inlen_ - z_.avail_in;
    produced = n - z_.avail_out;
    if (rc == Z_STREAM_END) done_ = true;
    else if (rc != Z_OK && rc != Z_BUF_ERROR) return core::New("zlib: compressed data is damaged");
    return {};
  }

 private:
  z_stream z_;
};

class ZstdIn : public Pull {
 public:
  explicit ZstdIn(ReaderPtr in) : Pull(std::move(in)), ds_(ZSTD_createDStream()) { ZSTD_initDStream(ds_); }
  ~ZstdIn() override { ZSTD_freeDStream(ds_); }

 protected:
  core::Error Step(char* buf, size_t n, size_t& produced) override {
    ZSTD_inBuffer in{inbuf_.data() + inpos_, inlen_ - inpos_, 0};
    ZSTD_outBuffer out{buf, n, 0};
    size_t rc = ZSTD_decompressStream(ds_, &out, &in);
    if (ZSTD_isError(rc)) return core::Errorf("zstd: {}", ZSTD_getErrorName(rc));
    inpos_ += in.pos;
    produced = out.pos;
    if (rc == 0) done_ = true;
    return {};
  }

 private:
  ZSTD_DStream* ds_;
};

class Lz4In : public Pull {
 public:
  explicit Lz4In(ReaderPtr in) : Pull(std::move(in)) { LZ4F_createDecompressionContext(&ctx_, LZ4F_VERSION); }
  ~Lz4In() override { LZ4F_freeDecompressionContext(ctx_); }

 protected:
  core::Error Step(char* buf, size_t n, size_t& produced) override {
    size_t src = inlen_ - inpos_, dst = n;
    size_t rc = LZ4F_decompress(ctx_, buf, &dst, inbuf_.data() + inpos_, &src, nullptr);
    if (LZ4F_isError(rc)) return core::Errorf("lz4: {}", LZ4F_getErrorName(rc));
    inpos_ += src;
    produced = dst;
    if (rc == 0) done_ = true;
    return {};
  }

 private:
  LZ4F_dctx* ctx_ = nullptr;
};

}  // namespace

core::Result<Codec> CodecByName(const std::string& name) {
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
  switch (c) {
    case Codec::Zlib: return std::make_unique<ZlibIn>(std::move(in));
    case Codec::Lz4: return std::make_unique<Lz4In>(std::move(in));
    case Codec::Zstd: return std::make_unique<ZstdIn>(std::move(in));
    case Codec::None: break;
  }
  return in;
}

}  // namespace vvz::tidekeep
