#pragma once
// The file systems the utility works on: the data directory of an instance
// and the backup catalog. Either one may be local, reached through the
// utility's agent over SSH, or (for the catalog) an object store. Paths are
// absolute within the file system they belong to.
//
// Every write replaces its target whole: a reader sees the old content or
// the new one, never a part, and a writer that fails or is killed leaves
// the old content (or nothing) behind.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vvz::tidekeep {

inline const core::Error ErrNotFound = core::Sentinel("no such file or directory");

struct Entry {
  enum class Kind { File, Dir, Link };
  std::string path;  // relative to the listed directory ("" for Stat)
  Kind kind = Kind::File;
  uint64_t size = 0;
  uint32_t mode = 0;  // permission bits
  int64_t mtime = 0;  // seconds since the epoch
  std::string target;  // of a link
};

// Where a writer puts its bytes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual core::Error Write(std::string_view data) = 0;
};
using Fill = std::function<core::Error(Sink&)>;

// Sequential reads of one file from a given offset.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 at the end of the file.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
};
using ReaderPtr = std::unique_ptr<Reader>;

// A file written in pieces at their offsets, by several threads at once.
// Dropped without Commit, an atomic one leaves nothing behind.
class Pieces {
 public:
  virtual ~Pieces() = default;
  virtual core::Error WriteAt(uint64_t offset, std::string_view data) = 0;
  // Cuts the file at size and puts it in place, as WriteAtomicUnsynced
  // (atomic) or WriteFile would.
  virtual core::Error Commit(uint64_t size) = 0;
};
using PiecesPtr = std::unique_ptr<Pieces>;

class Fs {
 public:
  virtual ~Fs() = default;
  // The entry, or ErrNotFound. Links are not followed.
  virtual core::Result<Entry> Stat(const std::string& path) = 0;
  // Every entry below dir (recursively when asked), in no particular order;
  // links are reported, not followed. ErrNotFound for a missing dir.
  virtual core::Result<std::vector<Entry>> List(const std::string& dir, bool recursive) = 0;
  virtual core::Result<ReaderPtr> Open(const std::string& path, uint64_t offset = 0) = 0;
  // Replaces path with what fill writes (temporary file, flush, rename).
  virtual core::Error WriteAtomic(const std::string& path, uint32_t mode, const Fill& fill) = 0;
  // WriteAtomic without the flush: the content may still be on its way to
  // the disk when it returns, until Flush. A backup writes its files so and
  // flushes them all at once before it is marked usable.
  virtual core::Error WriteAtomicUnsynced(const std::string& path, uint32_t mode, const Fill& fill) {
    return WriteAtomic(path, mode, fill);
  }
  // Flushes the files at root/rel (written by WriteAtomicUnsynced) and the
  // directories from theirs up to root, on up to threads threads.
  virtual core::Error Flush(const core::Context& ctx, const std::string& root, const std::vector<std::string>& rel,
                            int threads) {
    (void)ctx, (void)root, (void)rel, (void)threads;
    return {};
  }
  // True where a read from an offset costs no more than one from the
  // start, and a file can be written in pieces (CreatePieces).
  // size is what the file is expected to hold: room for it is reserved
  // where the file system allows.
  virtual bool Seeks() const { return false; }
  virtual core::Result<PiecesPtr> CreatePieces(const std::string& path, uint32_t mode, bool atomic, uint64_t size) {
    (void)path, (void)mode, (void)atomic, (void)size;
    return core::Fail(core::Errorf("{} writes files only whole", Where()));
  }
  // Writes path in place, without flushing (a restore flushes the whole
  // tree once it is complete, see SyncTree).
  virtual core::Error WriteFile(const std::string& path, uint32_t mode, const Fill& fill) = 0;
  // Flushes everything written below path to disk.
  virtual core::Error SyncTree(const std::string& path) = 0;
  // Creates path with data unless it exists; false when it existed.
  virtual core::Result<bool> CreateExclusive(const std::string& path, std::string_view data) = 0;
  virtual core::Error MkdirAll(const std::string& path, uint32_t mode) = 0;
  // Removes a file or an empty directory; a missing path is no error.
  virtual core::Error Remove(const std::string& path) = 0;
  // Removes path with everything below it; a missing path is no error.
  virtual core::Error RemoveAll(const std::string& path) = 0;
  virtual core::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual core::Error Symlink(const std::string& target, const std::string& path) = 0;
  // Flushes a directory's entries to disk where the file system allows it.
  virtual core::Error SyncDir(const std::string& path) = 0;
  // Human-readable name for messages ("local", "ssh host", "s3 bucket").
  virtual std::string Where() const = 0;
};
using FsPtr = std::shared_ptr<Fs>;

// Helpers over any file system.
core::Result<std::string> ReadAll(Fs& fs, const std::string& path);
// ReadAll into out, whose memory is kept from one file to the next: fresh
// memory costs a page fault per page, more than reading a file of many
// megabytes from the cache.
core::Error ReadAllInto(Fs& fs, const std::string& path, std::string& out);
core::Error WriteAll(Fs& fs, const std::string& path, std::string_view data, uint32_t mode = 0600);
core::Error WriteAllUnsynced(Fs& fs, const std::string& path, std::string_view data, uint32_t mode = 0600);
bool Missing(const core::Error& err);

// The machine's own file system.
FsPtr LocalFs();

std::string Join(std::string_view a, std::string_view b);

}  // namespace vvz::tidekeep
