// A file's bytes in a backup.
#include "platform/tools/tidekeep/store.h"

#include <zlib.h>

#include <cstring>
#include <new>
#include <unordered_map>

#include "platform/tools/tidekeep/wal.h"
#include "platform/tools/tidekeep/workers.h"

namespace vvz::tidekeep {
namespace {

// Moves a file's content into and out of a backup, keeping a CRC and byte count of the
// uncompressed content. Storing pushes the bytes through a compressor, a check that decompresses
// them again and a gathering buffer; the entry is filled in only after the write succeeded.
// Reading compares CRC and size when the end is reached, so Rebuild and VerifyStored read on to
// the end even when they need no more bytes. Rebuild merges a full layer with the page layers
// after it, while PieceCopy copies a large uncompressed file through concurrent calls. Most copy
// loops share one buffer per thread.
constexpr size_t kBuf = 1 << 20;

// The copy buffer of the calling thread: allocated once per thread rather
// than once per file (a catalog holds thousands of small files). It is
// aligned for the writes of large files past the page cache.
class ScratchBuffer {
 public:
  static constexpr std::align_val_t kAlign{4096};
  ScratchBuffer() : p_(static_cast<char*>(::operator new(kBuf, kAlign))) {}
  // Memory from the aligned operator new must go back through the delete that takes the same
  // alignment.
  ~ScratchBuffer() { ::operator delete(p_, kAlign); }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  char* data() { return p_; }
  size_t size() const { return kBuf; }

 private:
  char* p_;
};

// Whoever holds this buffer must be done with its bytes before calling anything on the same thread
// that fills it too, since both would get the same memory.
ScratchBuffer& Scratch() {
  thread_local ScratchBuffer buf;
  return buf;
}

class CrcSink : public Sink {
 public:
  core::Error Write(std::string_view d) override {
    crc = Crc(crc, d.data(), d.size());
    size += d.size();
    return {};
  }
  uint32_t crc = 0;
  uint64_t size = 0;
};

// The compressed bytes on their way to the catalog file: counted, and
// decompressed again, so that what is stored is known to give the content
// back without reading the file afterwards.
class Echo : public Sink {
 public:
  Echo(Sink& file, Codec codec) : file_(file) {
    // With Codec::None there is nothing to decompress, so expand_ stays null, Write only counts
    // and forwards, and Check passes at once.
    if (codec != Codec::None) expand_ = NewExpander(codec, back_);
  }
  core::Error Write(std::string_view d) override {
    n += d.size();
    if (expand_)
      if (auto err = expand_->Write(d)) return core::Errorw(err, "stored content does not decompress: {}", err);
    return file_.Write(d);
  }
  // Call it once, after the last Write: Finish flushes what the expander still holds into back_,
  // and only then are its CRC and size complete enough to compare.
  core::Error Check(uint32_t crc, uint64_t raw) {
    if (!expand_) return {};
    if (auto err = expand_->Finish()) return core::Errorw(err, "stored content does not decompress: {}", err);
    if (back_.crc != crc || back_.size != raw)
      return core::New("stored content does not decompress to what was read (CRC or size mismatch)");
    return {};
  }
  uint64_t n = 0;

 private:
  Sink& file_;
  CrcSink back_;
  // Declared after back_, which it writes into, so it is destroyed first.
  std::unique_ptr<Expander> expand_;
};

// Gathers small writes (a page's number, then the page; a compressor's
// short blocks) into few large ones; a large write passes straight through.
class Gather : public Sink {
 public:
  static constexpr size_t kSize = 256 << 10;
  explicit Gather(Sink& out) : out_(out) {}
  core::Error Write(std::string_view d) override {
    // Draining before a block that does not fit keeps the order of the bytes: a large block that
    // goes straight to out_ below must not overtake smaller ones still waiting in buf_. With 200
    // KiB waiting, a block of 100 KiB drains first and then starts the buffer anew.
    if (buf_.size() + d.size() > kSize)
      if (auto err = Drain()) return err;
    if (d.size() >= kSize) return out_.Write(d);
    if (buf_.capacity() < kSize) buf_.reserve(kSize);
    buf_.append(d);
    return {};
  }
  // The owner has to call this after the last write, as nothing drains the rest on destruction.
  core::Error Drain() {
    if (buf_.empty()) return {};
    auto err = out_.Write(buf_);
    buf_.clear();
    return err;
  }

 private:
  Sink& out_;
  std::string buf_;
};

// Compresses into the catalog file and keeps the CRC and sizes.
class Storing {
 public:
  // The chain is built from its far end: comp_ writes to echo_, echo_ to gather_, gather_ to the
  // file. Each holds a reference to the next, so the members must stay declared in this order.
  Storing(Sink& file, Codec codec, int level)
      : gather_(file), echo_(gather_, codec), comp_(NewCompressor(codec, level, echo_)) {}
  core::Error Write(const char* d, size_t n) {
    crc = Crc(crc, d, n);
    raw += n;
    return comp_->Write(std::string_view(d, n));
  }
  core::Error Finish() {
    // The order matters: the compressor's last bytes pass through echo_ into gather_, so draining
    // earlier would leave them out of the file, and checking earlier would compare incomplete
    // content.
    if (auto err = comp_->Finish()) return err;
    if (auto err = gather_.Drain()) return err;
    return echo_.Check(crc, raw);
  }
  uint64_t stored() const { return echo_.n; }
  uint32_t crc = 0;
  uint64_t raw = 0;

 private:
  Gather gather_;
  Echo echo_;
  std::unique_ptr<Compressor> comp_;
};

// Repeats short reads until n bytes are in or the reader ends, so a result below n means the end
// of the input and not a pause in it.
core::Result<size_t> ReadFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    if (!k) return core::Fail(k.error());
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

// Passes content through while summing it, and compares CRC and size at the first read that
// returns 0. Bytes handed out before that are unverified, so a caller that stops early has checked
// nothing. Do not call Read with n of 0: the 0 it gets back would be taken for the end.
class Checked : public Reader {
 public:
  Checked(ReaderPtr in, std::string path, uint32_t want, uint64_t raw) : in_(std::move(in)), path_(std::move(path)), want_(want), raw_(raw) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    auto k = in_->Read(buf, n);
    if (!k) return core::Fail(core::Errorw(k.error(), "{}: {}", path_, k.error()));
    if (*k == 0) {
      if (crc_ != want_ || seen_ != raw_)
        return core::Fail(core::Errorf("{}: stored content is corrupt (CRC or size mismatch)", path_));
      return size_t{0};
    }
    crc_ = Crc(crc_, buf, *k);
    seen_ += *k;
    return *k;
  }

 private:
  ReaderPtr in_;
  std::string path_;
  uint32_t want_, crc_ = 0;
  uint64_t raw_, seen_ = 0;
};

}  // namespace

uint32_t Crc(uint32_t crc, const char* data, size_t n) {
  while (n) {
    // zlib takes the length as a uInt, which a size_t can exceed, so long input goes in steps of
    // at most 1 GiB: 2.5 GiB takes three calls. Empty input returns crc unchanged.
    uInt take = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data), take));
    data += take;
    n -= take;
  }
  return crc;
}

core::Error StoreFull(Fs& data, const std::string& src, Fs& repo, const std::string& dest, Codec codec, int level,
                      FileEntry& fe) {
  auto in = data.Open(src);
  if (!in) return in.error();
  uint32_t crc = 0;
  uint64_t raw = 0, stored = 0;
  auto err = repo.WriteAtomicUnsynced(dest, 0600, [&](Sink& file) -> core::Error {
    Storing s(file, codec, level);
    ScratchBuffer& buf = Scratch();
    for (;;) {
      auto n = (*in)->Read(buf.data(), buf.size());
      if (!n) return n.error();
      if (*n == 0) break;
      if (auto e = s.Write(buf.data(), *n)) return e;
    }
    if (auto e = s.Finish()) return e;
    crc = s.crc;
    raw = s.raw;
    stored = s.stored();
    return {};
  });
  // The entry is touched only from here on, so a failed store leaves it as it was.
  if (err) return err;
  fe.store = "full";
  fe.codec = CodecName(codec);
  fe.crc = crc;
  fe.raw = raw;
  fe.stored = stored;
  fe.size = raw;  // what was read is what the file held
  return {};
}

// Writes one record per chosen page: its block number as 4 bytes in host order, then the page.
// Hence raw counts the records and not the file: 3 pages give 3 * (4 + kBlockSize). A null blocks
// means filter by want; an empty list stores a layer without pages. fe.size is not updated here.
core::Error StorePages(Fs& data, const std::string& src, Fs& repo, const std::string& dest, Codec codec, int level,
                       const PageFilter& want, const std::vector<uint32_t>* blocks, FileEntry& fe) {
  uint32_t crc = 0;
  uint64_t raw = 0, stored = 0, pages = 0;
  auto err = repo.WriteAtomicUnsynced(dest, 0600, [&](Sink& file) -> core::Error {
    Storing s(file, codec, level);
    ScratchBuffer& buf = Scratch();
    auto emit = [&](uint32_t blk, const char* page) -> core::Error {
      if (auto e = s.Write(reinterpret_cast<const char*>(&blk), sizeof blk)) return e;
      ++pages;
      return s.Write(page, kBlockSize);
    };
    if (blocks) {
      // Contiguous runs of the wanted blocks, each read from its offset.
      size_t i = 0;
      while (i < blocks->size()) {
        // Extends the run while block numbers follow each other and it still fits the buffer.
        // Blocks 3, 4, 5, 9 become one read of three blocks at 3 * kBlockSize and another of one
        // block at 9 * kBlockSize.
        size_t j = i + 1;
        while (j < blocks->size() && (*blocks)[j] == (*blocks)[j - 1] + 1 && j - i < kBuf / kBlockSize) ++j;
        const uint32_t first = (*blocks)[i];
        // Stopping here, not skipping, relies on blocks being in ascending order: once a run
        // starts at or past the end, so do all later ones. PageStream's reader needs that order as
        // well.
        if (static_cast<uint64_t>(first) * kBlockSize >= fe.size) break;
        auto in = data.Open(src, static_cast<uint64_t>(first) * kBlockSize);
        if (!in) return in.error();
        auto n = ReadFull(**in, buf.data(), (j - i) * kBlockSize);
        if (!n) return n.error();
        // Only whole pages are emitted; a run that crosses the end of the file yields fewer than
        // it asked for.
        for (size_t k = 0; k * kBlockSize + kBlockSize <= *n; ++k)
          if (auto e = emit(first + static_cast<uint32_t>(k), buf.data() + k * kBlockSize)) return e;
        i = j;
      }
    } else {
      auto in = data.Open(src);
      if (!in) return in.error();
      uint32_t blk = 0;
      for (;;) {
        // kBuf has to be a multiple of kBlockSize: a page split between two fills would be lost
        // and the following pages misnumbered.
        auto n = ReadFull(**in, buf.data(), buf.size());
        if (!n) return n.error();
        for (size_t off = 0; off + kBlockSize <= *n; off += kBlockSize, ++blk)
          if (want(blk, buf.data() + off))
            if (auto e = emit(blk, buf.data() + off)) return e;
        if (*n < buf.size()) break;
      }
    }
    if (auto e = s.Finish()) return e;
    crc = s.crc;
    raw = s.raw;
    stored = s.stored();
    return {};
  });
  if (err) return err;
  fe.store = "pages";
  fe.codec = CodecName(codec);
  fe.crc = crc;
  fe.raw = raw;
  fe.stored = stored;
  fe.pages = pages;
  return {};
}

core::Result<ReaderPtr> OpenStored(Fs& repo, const std::string& path, const FileEntry& fe) {
  auto codec = CodecByName(fe.codec);
  if (!codec) return core::Fail(codec.error());
  auto in = repo.Open(path);
  if (!in) return core::Fail(in.error());
  // The check wraps the decompressor, so fe.crc and fe.raw are compared with decompressed bytes.
  return ReaderPtr(new Checked(NewDecompressor(*codec, std::move(*in)), path, fe.crc, fe.raw));
}

core::Error VerifyStored(Fs& repo, const std::string& path, const FileEntry& fe) {
  auto r = OpenStored(repo, path, fe);
  if (!r) return r.error();
  ScratchBuffer& buf = Scratch();
  for (;;) {
    auto n = (*r)->Read(buf.data(), buf.size());
    if (!n) return n.error();
    // Reaching 0 without an error is the whole proof, since the reader compares CRC and size
    // before it returns 0.
    if (*n == 0) return {};
  }
}

namespace {

// The (blkno, page) records of a "pages" layer, in block order.
class PageStream {
 public:
  explicit PageStream(ReaderPtr r) : r_(std::move(r)) { page_.resize(kBlockSize); }
  // Loads the next record, or sets end() when none is left. Call it once before blk() and page()
  // mean anything; the page stays valid until the next call.
  core::Error Next() {
    uint32_t blk;
    auto n = ReadFull(*r_, reinterpret_cast<char*>(&blk), sizeof blk);
    if (!n) return n.error();
    if (*n == 0) {
      // Drained: read past the end so that the CRC is checked.
      char tail;
      if (auto k = r_->Read(&tail, 1); !k) return k.error();
      end_ = true;
      return {};
    }
    auto m = ReadFull(*r_, page_.data(), kBlockSize);
    if (!m) return m.error();
    // A cut inside the block number also lands here: the page read after it then finds nothing, so
    // both lengths are tested together.
    if (*n != sizeof blk || *m != kBlockSize) return core::New("page records end early");
    blk_ = blk;
    return {};
  }
  bool end() const { return end_; }
  uint32_t blk() const { return blk_; }
  const char* page() const { return page_.data(); }

 private:
  ReaderPtr r_;
  std::string page_;
  uint32_t blk_ = 0;
  bool end_ = false;
};

}  // namespace

// Output goes to out before the CRCs at the ends of the layers are checked, so an error can come
// after every byte was written, and the caller must then discard the result.
core::Error Rebuild(Fs& repo, const std::vector<Layer>& layers, uint64_t size, Sink& out) {
  if (layers.empty()) return core::New("no stored version of the file");
  size_t base_at = layers.size();
  // Searches from the newest layer back. For full, pages, full, pages it settles on index 2, and
  // only layer 3 is laid over it; the first two are never opened.
  for (size_t i = layers.size(); i-- > 0;)
    if (layers[i].fe->store == "full") {
      base_at = i;
      break;
    }
  if (base_at == layers.size()) return core::New("no full version of the file in its chain");
  auto base = OpenStored(repo, layers[base_at].dir + "/" + StoredPath(*layers[base_at].fe), *layers[base_at].fe);
  if (!base) return base.error();
  std::vector<std::unique_ptr<PageStream>> streams;
  for (size_t i = base_at + 1; i < layers.size(); ++i) {
    auto r = OpenStored(repo, layers[i].dir + "/" + StoredPath(*layers[i].fe), *layers[i].fe);
    if (!r) return r.error();
    auto s = std::make_unique<PageStream>(std::move(*r));
    // Positions each stream on its first record, which the merge below expects.
    if (auto err = s->Next()) return err;
    streams.push_back(std::move(s));
  }
  ScratchBuffer& buf = Scratch();
  if (streams.empty()) {
    uint64_t left = size;
    while (left) {
      auto n = (*base)->Read(buf.data(), std::min<uint64_t>(left, buf.size()));
      if (!n) return n.error();
      if (*n == 0) break;
      if (auto e = out.Write(std::string_view(buf.data(), *n))) return e;
      left -= *n;
    }
    // Read to the end so that the CRC is checked.
    for (;;) {
      auto n = (*base)->Read(buf.data(), buf.size());
      if (!n) return n.error();
      if (*n == 0) break;
    }
    if (left) return core::New("stored content is shorter than the file");
    return {};
  }
  // Block by block: the newest layer holding a block wins over older ones
  // and over the base.
  const uint64_t nblocks = size / kBlockSize;
  std::string page(kBlockSize, '\0');
  bool base_end = false;
  for (uint64_t blk = 0; blk < nblocks; ++blk) {
    size_t got = 0;
    if (!base_end) {
      auto n = ReadFull(**base, page.data(), kBlockSize);
      if (!n) return n.error();
      got = *n;
      if (got < kBlockSize) base_end = true;
    }
    // The base may be shorter than the wanted size; blocks beyond it are zeros unless a page layer
    // holds them.
    if (got < kBlockSize) std::memset(page.data() + got, 0, kBlockSize - got);
    const char* chosen = page.data();
    // Every stream moves up, including those whose page loses to a newer layer; otherwise an
    // outvoted record would hold its stream back. If layers 1 and 2 both hold block 7, layer 2's
    // page is written and layer 1 passes its own copy at block 8.
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
      auto& s = **it;
      while (!s.end() && s.blk() < blk)
        if (auto e = s.Next()) return e;
    }
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
      if (!(*it)->end() && (*it)->blk() == blk) {
        chosen = (*it)->page();
        break;
      }
    }
    if (auto e = out.Write(std::string_view(chosen, kBlockSize))) return e;
  }
  // Records past the wanted size are read and dropped, because each layer's CRC is checked only at
  // its end. The base gets the same treatment next.
  for (auto& s : streams)
    while (!s->end())
      if (auto e = s->Next()) return e;
  for (;;) {
    auto n = (*base)->Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
  }
  return {};
}

PieceCopy::PieceCopy(Fs& from, std::string src, PiecesPtr out, uint64_t size, uint64_t piece, FileEntry* fill,
                     const FileEntry* check)
    : from_(from), src_(std::move(src)), out_(std::move(out)), piece_(piece), fill_(fill), check_(check) {
  // Cuts the size into pieces, the last taking what is left: 150 MiB in pieces of 64 MiB gives 64,
  // 64 and 22.
  for (uint64_t off = 0; off < size; off += piece_) pieces_.push_back(Piece{std::min(piece_, size - off)});
  left_ = pieces_.size();
}

core::Result<std::shared_ptr<PieceCopy>> PieceCopy::Store(Fs& data, const std::string& src, Fs& repo,
                                                          const std::string& dest, FileEntry& fe, uint64_t piece) {
  auto out = repo.CreatePieces(dest, 0600, true, fe.size);
  if (!out) return core::Fail(out.error());
  // The copy keeps a pointer to fe and a reference to data, so both must outlive it. A non-null
  // fill marks a backup, a non-null check a restore.
  return std::shared_ptr<PieceCopy>(new PieceCopy(data, src, std::move(*out), fe.size, piece, &fe, nullptr));
}

core::Result<std::shared_ptr<PieceCopy>> PieceCopy::Restore(Fs& repo, const std::string& stored, Fs& data,
                                                            const std::string& dest, const FileEntry& fe,
                                                            uint32_t mode, uint64_t piece) {
  auto st = repo.Stat(stored);
  if (!st) return core::Fail(st.error());
  // Pieces are copied uncompressed, so the stored file's own size must equal the raw size.
  if (st->size != fe.raw) return core::Fail(core::Errorf("{}: stored content is corrupt (CRC or size mismatch)", stored));
  auto out = data.CreatePieces(dest, mode, false, fe.raw);
  if (!out) return core::Fail(out.error());
  return std::shared_ptr<PieceCopy>(new PieceCopy(repo, stored, std::move(*out), fe.raw, piece, nullptr, &fe));
}

// Call it exactly once per index; calls for different pieces may run at once, as each opens its
// own reader and writes only its own Piece. A call that fails does not count down left_, so Finish
// never runs and nothing is committed.
core::Error PieceCopy::Copy(size_t i, bool& done) {
  done = false;
  Piece& p = pieces_.at(i);
  const uint64_t at = i * piece_;
  auto in = from_.Open(src_, at);
  if (!in && fill_ && Missing(in.error())) {
    gone_ = true;  // dropped while the backup runs: the WAL replay knows it is gone
  } else if (!in) {
    return in.error();
  } else {
    ScratchBuffer& buf = Scratch();
    while (p.got < p.want) {
      auto n = (*in)->Read(buf.data(), std::min<uint64_t>(buf.size(), p.want - p.got));
      if (!n) return n.error();
      if (*n == 0) break;  // cut short while the backup reads it
      p.crc = Crc(p.crc, buf.data(), *n);
      if (auto err = out_->WriteAt(at + p.got, std::string_view(buf.data(), *n))) return err;
      p.got += *n;
    }
  }
  // The decrement releases this piece's got and crc and acquires those of the others, so the one
  // call that sees 1 can read all pieces in Finish without a lock.
  if (left_.fetch_sub(1, std::memory_order_acq_rel) != 1) return {};
  done = true;
  return Finish();
}

core::Error PieceCopy::Finish() {
  // The file ends where the first piece came up short.
  uint32_t crc = 0;
  uint64_t size = 0;
  for (const auto& p : pieces_) {
    // Joins CRCs of neighbouring pieces without rereading them; p.got is the length of the
    // right-hand part, so the pieces must be taken in file order.
    crc = static_cast<uint32_t>(crc32_combine(crc, p.crc, static_cast<z_off_t>(p.got)));
    size += p.got;
    // Later pieces may hold bytes if the file changed meanwhile, but they would follow a gap, so
    // they count neither in the CRC nor in the committed size.
    if (p.got < p.want) break;
  }
  if (fill_) {
    if (gone_) {
      fill_->kind = "gone";
      return {};
    }
    if (auto err = out_->Commit(size)) return err;
    fill_->store = "full";
    fill_->codec = CodecName(Codec::None);
    fill_->crc = crc;
    fill_->raw = fill_->stored = fill_->size = size;
    return {};
  }
  if (crc != check_->crc || size != check_->raw)
    return core::Errorf("{}: stored content is corrupt (CRC or size mismatch)", src_);
  // Reached only when the CRC and size match, so a corrupt copy is never committed.
  return out_->Commit(size);
}

namespace {

// Gathers what it is written into aligned buffers, each written whole at
// its offset.
class PieceSink : public Sink {
 public:
  explicit PieceSink(Pieces& out) : out_(out) {}
  core::Error Write(std::string_view d) override {
    while (!d.empty()) {
      const size_t take = std::min(d.size(), buf_.size() - used_);
      std::memcpy(buf_.data() + used_, d.data(), take);
      used_ += take;
      d.remove_prefix(take);
      if (used_ == buf_.size())
        if (auto err = Drain()) return err;
    }
    return {};
  }
  core::Error Drain() {
    if (used_ == 0) return {};
    if (auto err = out_.WriteAt(at_, std::string_view(buf_.data(), used_))) return err;
    at_ += used_;
    used_ = 0;
    return {};
  }
  // Counts drained bytes only, so it is the full length only after the last Drain.
  uint64_t written() const { return at_; }

 private:
  Pieces& out_;
  // A buffer of its own, not Scratch(): a fill that runs Rebuild on this thread passes in data
  // lying in Scratch(), which would then be source and target at once.
  ScratchBuffer buf_;
  size_t used_ = 0;
  uint64_t at_ = 0;
};

}  // namespace

core::Error WriteLarge(Fs& fs, const std::string& path, uint32_t mode, uint64_t size, const Fill& fill) {
  auto out = fs.CreatePieces(path, mode, false, size);
  if (!out) return out.error();
  PieceSink sink(**out);
  if (auto err = fill(sink)) return err;
  if (auto err = sink.Drain()) return err;
  return (*out)->Commit(sink.written());
}

uint32_t ContentCrc(const Manifest& m) {
  uint32_t crc = 0;
  for (const auto& f : m.files) crc = Crc(crc, reinterpret_cast<const char*>(&f.crc), sizeof f.crc);
  return crc;
}

// Compares sizes only and reads no content. Entries stored as "same" are skipped, since they have
// no file of their own in this directory.
core::Error CheckStoredSizes(Fs& repo, const std::string& dir, const Manifest& m) {
  auto list = repo.List(dir, true);
  if (!list) return list.error();
  std::unordered_map<std::string, uint64_t> have;
  for (const auto& e : *list)
    if (e.kind == Entry::Kind::File) have[e.path] = e.size;
  for (const auto& f : m.files) {
    if (f.kind != "f" || f.store == "same") continue;
    const std::string path = StoredPath(f);
    auto it = have.find(path);
    if (it == have.end()) return core::Errorf("{}/{}: stored file is missing", dir, path);
    uint64_t size = it->second;
    // An object store lists no sizes: its answer to a look-up has them.
    if (size == 0 && f.stored != 0) {
      auto st = repo.Stat(dir + "/" + path);
      if (!st) return st.error();
      size = st->size;
    }
    if (size != f.stored) return core::Errorf("{}/{}: stored file has {} bytes, want {}", dir, path, size, f.stored);
  }
  return {};
}

core::Error VerifyFiles(const core::Context& ctx, Fs& repo, const std::string& dir, const Manifest& m, int threads) {
  Workers group(ctx, static_cast<size_t>(std::max(1, threads)));
  for (const auto& f : m.files) {
    if (f.kind != "f" || f.store == "same") continue;
    // fp is captured by value because the loop moves on before the task runs. The other captures
    // are references, which hold because Wait returns before they go out of scope.
    group.Go([&, fp = &f](const core::Context&) { return VerifyStored(repo, dir + "/" + StoredPath(*fp), *fp); });
  }
  return group.Wait();
}

}  // namespace vvz::tidekeep
