#pragma once
// A file's bytes in a backup: written whole or as its changed pages, read
// back with their CRC checked, and rebuilt from a chain of backups.

#include <functional>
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
