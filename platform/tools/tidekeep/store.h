#pragma once
// A file's bytes in a backup: written whole or as its changed pages, read
// back with their CRC checked, and rebuilt from a chain of backups.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tools/tidekeep/catalog.h"
#include "internal/core/context.h"
#include "platform/tools/tidekeep/compress.h"

namespace vvz::tidekeep {

// Stores src of the data file system whole at dest; fills the entry's
// store, codec, stored, raw and crc.
core::Error StoreFull(Fs& data, const std::string& src, Fs& repo, const std::string& dest, Codec codec, int level,
                      FileEntry& fe);

// Stores the pages of src that want(blkno, page) selects (every page is
// read) or, with blocks given, only those pages (nothing else is read).
using PageFilter = std::function<bool(uint32_t blkno, const char* page)>;
core::Error StorePages(Fs& data, const std::string& src, Fs& repo, const std::string& dest, Codec codec, int level,
                       const PageFilter& want, const std::vector<uint32_t>* blocks, FileEntry& fe);

// The stored content of an entry, decompressed; the CRC is checked when the
// end is read, and a mismatch fails the read.
core::Result<ReaderPtr> OpenStored(Fs& repo, const std::string& path, const FileEntry& fe);

// Reads a stored entry to its end (checks its CRC).
core::Error VerifyStored(Fs& repo, const std::string& path, const FileEntry& fe);

// Reads every stored file of a backup's manifest (dir: the backup's
// directory) on threads workers; the first damaged or missing one fails.
core::Error VerifyFiles(const core::Context& ctx, Fs& repo, const std::string& dir, const Manifest& m, int threads);

// The check of a backup just written, whose files were checked as they
// were stored (CRC of what was read, the compressed bytes decompressed
// again): every stored file of the manifest is there with its size.
core::Error CheckStoredSizes(Fs& repo, const std::string& dir, const Manifest& m);

// A large file copied whole in pieces by several workers at once, where one
// worker alone would finish long after the others: only uncompressed, and
// only between file systems that seek. Copy(i) copies piece i; the call
// that finishes the last piece puts the file in place. Every piece's CRC is
// kept, and the file's CRC is made of them.
class PieceCopy {
 public:
  static constexpr uint64_t kPiece = 64 << 20;
  static bool Fits(Fs& from, Fs& to, Codec codec, uint64_t size, uint64_t piece = kPiece) {
    return codec == Codec::None && size >= 2 * piece && from.Seeks() && to.Seeks();
  }
  // A backup's copy of src into the catalog: fills the entry once done
  // (kind "gone" when the file was dropped meanwhile).
  static core::Result<std::shared_ptr<PieceCopy>> Store(Fs& data, const std::string& src, Fs& repo,
                                                        const std::string& dest, FileEntry& fe,
                                                        uint64_t piece = kPiece);
  // A restore's copy of a stored file: its CRC and size are checked once
  // every piece is in.
  static core::Result<std::shared_ptr<PieceCopy>> Restore(Fs& repo, const std::string& stored, Fs& data,
                                                          const std::string& dest, const FileEntry& fe, uint32_t mode,
                                                          uint64_t piece = kPiece);
  size_t count() const { return pieces_.size(); }
  // Copies piece i; done is set by the call that finished the file.
  core::Error Copy(size_t i, bool& done);

 private:
  struct Piece {
    uint64_t want = 0, got = 0;
    uint32_t crc = 0;
  };
  PieceCopy(Fs& from, std::string src, PiecesPtr out, uint64_t size, uint64_t piece, FileEntry* fill,
            const FileEntry* check);
  core::Error Finish();
  Fs& from_;
  std::string src_;
  PiecesPtr out_;
  uint64_t piece_;
  std::vector<Piece> pieces_;
  std::atomic<size_t> left_;
  std::atomic<bool> gone_{false};
  FileEntry* fill_;          // backup
  const FileEntry* check_;   // restore
};

// Writes a file of about size bytes at path in place, as Fs::WriteFile
// would, through CreatePieces: where the file system allows, its full
// buffers then go past the page cache, which one writer of a large file
// fills faster than the disk takes it.
core::Error WriteLarge(Fs& fs, const std::string& path, uint32_t mode, uint64_t size, const Fill& fill);

// One version of a file along a chain: the backup's directory and entry.
struct Layer {
  std::string dir;
  const FileEntry* fe;
};
// Writes the file as of the last layer: the newest "full" layer and every
// "pages" layer after it ("same" layers are skipped by the caller).
core::Error Rebuild(Fs& repo, const std::vector<Layer>& layers, uint64_t size, Sink& out);

uint32_t Crc(uint32_t crc, const char* data, size_t n);

// The CRC over the CRCs of a manifest's files, in its order.
uint32_t ContentCrc(const Manifest& m);

}  // namespace vvz::tidekeep
