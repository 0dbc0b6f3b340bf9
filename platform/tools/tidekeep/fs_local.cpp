// The machine's own file system.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "internal/adapter/os/atomic_write.h"
#include "internal/core/errno_text.h"
#include "platform/tools/tidekeep/fs.h"
#include "platform/tools/tidekeep/workers.h"

namespace vvz::tidekeep {
namespace {

// Carries out the catalog's file operations on the machine's own disk with POSIX calls, and adds
// helpers that work on whichever Fs they are given. LocalFs hands out one shared Local: its List
// goes through Walk, its Open returns an FdReader, and its writers pass a Sink to the caller's
// Fill. CreatePieces returns a LocalPieces, which takes WriteAt calls and then one Commit.
// SysError turns ENOENT into ErrNotFound, which Walk and Missing test for. WriteAtomicUnsynced
// does not wait for the disk, so Flush or SyncTree has to follow before its files can be counted
// on after a crash.
core::Error SysError(std::string_view what, const std::string& path, int err) {
  if (err == ENOENT) return core::Errorw(ErrNotFound, "{} {}: {}", what, path, ErrNotFound);
  return core::Errorf("{} {}: {}", what, path, core::ErrnoText(err));
}

// Whatever is neither a directory nor a link, a socket or a pipe included, counts as a File. The
// mask keeps the permission, setuid, setgid and sticky bits and drops the type bits, so 0100640
// becomes 0640. Links show up only if the caller used a stat call that does not follow them.
Entry FromStat(const struct stat& st) {
  Entry e;
  e.kind = S_ISDIR(st.st_mode) ? Entry::Kind::Dir : S_ISLNK(st.st_mode) ? Entry::Kind::Link : Entry::Kind::File;
  e.size = static_cast<uint64_t>(st.st_size);
  e.mode = st.st_mode & 07777;
  e.mtime = st.st_mtim.tv_sec;
  return e;
}

// Owns the descriptor from construction on and closes it in the destructor, so whoever builds one
// must not close it too. A Read may return fewer bytes than asked for; 0 means the end of the
// file.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReader() override { ::close(fd_); }
  core::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return core::Fail(SysError("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Lets a Fill write into the adapter's file. It only borrows the file, so it must not outlive the
// callback that received it.
class FileSink : public Sink {
 public:
  explicit FileSink(adapter::os::File& f) : f_(f) {}
  core::Error Write(std::string_view data) override { return f_.Write(data).second; }

 private:
  adapter::os::File& f_;
};

// Borrows both the descriptor and the path: the caller closes the descriptor, and the path string,
// held by reference for error messages, must outlive the sink.
class FdSink : public Sink {
 public:
  FdSink(int fd, const std::string& path) : fd_(fd), path_(path) {}
  core::Error Write(std::string_view data) override {
    // write may take only part of the data. If 4 of 10 bytes go out, the view shrinks to the other
    // 6 and the loop goes on; an interrupted call is repeated with the view unchanged.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  const std::string& path_;
};

// Appends the entries below root/rel to out, with paths relative to root: for root "/b" and rel
// "x", the file "/b/x/f" becomes "x/f". A directory is added before its contents; otherwise the
// order is whatever readdir yields. On an error out may hold a partial listing.
core::Error Walk(const std::string& root, const std::string& rel, bool recursive, std::vector<Entry>& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return SysError("open directory", dir, errno);
  std::vector<std::string> subdirs;
  core::Error err;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      if (errno) err = SysError("read directory", dir, errno);
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // Links are described, not followed, so a link to a directory becomes a Link entry and is not
    // descended into. That also keeps link cycles from turning into endless recursion.
    if (::fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we list
      err = SysError("stat", dir + "/" + name, errno);
      break;
    }
    Entry e = FromStat(st);
    e.path = path;
    if (e.kind == Entry::Kind::Link) {
      char buf[4096];
      // readlinkat does not terminate the string, so the target is assigned with the returned
      // length.
      ssize_t n = ::readlinkat(dirfd(d), name.c_str(), buf, sizeof buf);
      if (n < 0) {
        err = SysError("read link", dir + "/" + name, errno);
        break;
      }
      e.target.assign(buf, static_cast<size_t>(n));
    }
    if (e.kind == Entry::Kind::Dir && recursive) subdirs.push_back(path);
    out.push_back(std::move(e));
  }
  ::closedir(d);
  if (err) return err;
  // Subdirectories are visited after this directory is closed, so a deep tree does not hold one
  // open descriptor per level. One that vanished since it was listed is skipped, while a missing
  // root still reaches the caller as ErrNotFound.
  for (const auto& s : subdirs) {
    if (auto e = Walk(root, s, true, out); e && !core::Is(e, ErrNotFound)) return e;
  }
  return {};
}

// A temporary file renamed over the target on Commit (atomic), or the
// target itself. Aligned pieces go past the page cache where the file
// system allows it (direct_): buffered writes to one file take its lock in
// turn, while writes past the cache into room reserved beforehand run side
// by side. Anything else, such as the short end of a file, is written
// through the cache (fd_); the kernel keeps the two views of the file
// coherent.
class LocalPieces : public Pieces {
 public:
  // Writes past the cache need the file offset, the length and the memory address aligned; WriteAt
  // tests all three against this value.
  static constexpr uint64_t kAlign = 4096;
  // Takes over both descriptors. A direct of -1 means that every write goes through the cache, and
  // an empty tmp means that path itself is being written.
  LocalPieces(int fd, int direct, std::string path, std::string tmp, uint32_t mode)
      : fd_(fd), direct_(direct), path_(std::move(path)), tmp_(std::move(tmp)), mode_(mode) {}
  // Without a successful Commit the temporary file is removed and the target keeps its old
  // content. A file written in place stays behind as far as it got.
  ~LocalPieces() override {
    if (fd_ >= 0) ::close(fd_);
    if (direct_ >= 0) ::close(direct_);
    if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
  }
  // Uses pwrite, which leaves the shared file position alone, so several threads may write
  // different ranges at once. The descriptor is chosen anew on each round: if a direct write at
  // offset 4096 stops after 512 bytes, the rest starts at 4608, is no longer aligned and goes
  // through fd_.
  core::Error WriteAt(uint64_t offset, std::string_view data) override {
    while (!data.empty()) {
      // Relaxed order is enough because the flag guards no other data. A thread that sees the old
      // value merely gets one more EINVAL and tries again.
      const bool direct = direct_ok_.load(std::memory_order_relaxed) && offset % kAlign == 0 &&
                          data.size() % kAlign == 0 && reinterpret_cast<uintptr_t>(data.data()) % kAlign == 0;
      ssize_t n = ::pwrite(direct ? direct_ : fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (direct && errno == EINVAL) {
          direct_ok_ = false;  // refused after all: through the cache from now on
          continue;
        }
        return SysError("write", Name(), errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
    return {};
  }
  // Called once every piece is written.
  core::Error Commit(uint64_t size) override {
    if (direct_ >= 0) ::close(direct_);
    direct_ = -1;
    // CreatePieces may have reserved more room than was used; with 10000 bytes reserved and a size
    // of 9000, this cuts the file to 9000.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return SysError("truncate", Name(), errno);
    // Only starts the write-out and does not wait for it. It is a hint, so a failure is ignored.
    if (!tmp_.empty()) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    // The file was created with 0600, so the wanted mode is set here, before the rename shows it
    // under its final name.
    if (::fchmod(fd_, mode_) != 0) return SysError("chmod", Name(), errno);
    int rc = ::close(fd_);
    // Cleared even when close failed, so that the destructor does not close the same number again
    // after another thread may have been given it.
    fd_ = -1;
    if (rc != 0) return SysError("close", Name(), errno);
    // The rename comes last, once size, mode and close have succeeded. If it fails, committed_
    // stays false and the destructor removes the temporary file.
    if (!tmp_.empty() && ::rename(tmp_.c_str(), path_.c_str()) != 0) return SysError("rename", tmp_, errno);
    committed_ = true;
    return {};
  }

 private:
  const std::string& Name() const { return tmp_.empty() ? path_ : tmp_; }
  int fd_;
  int direct_;
  // Initialised from direct_, so it must stay declared after it. Once cleared, it sends the later
  // writes of all threads through the cache.
  std::atomic<bool> direct_ok_{direct_ >= 0};
  std::string path_, tmp_;
  uint32_t mode_;
  bool committed_ = false;
};

// The process id keeps processes apart and the counter keeps calls within one process apart:
// process 812 gets "f.tmp.812.1", then "f.tmp.812.2". The name stays in the target's directory
// because rename cannot cross file systems.
std::string TempName(const std::string& path) {
  static std::atomic<uint64_t> seq{0};
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++seq);
}

// Works for files and directories alike, since fsync accepts a read-only descriptor. The errno of
// fsync is saved because close may overwrite it.
core::Error SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return SysError("flush", path, e);
  return {};
}

class Local : public Fs {
 public:
  Local() : osm_(adapter::os::NewManager()) {}

  // Describes a link itself rather than what it points to. Unlike in Walk, a target that cannot be
  // read is no error here and just leaves e.target empty.
  core::Result<Entry> Stat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return core::Fail(SysError("stat", path, errno));
    Entry e = FromStat(st);
    if (e.kind == Entry::Kind::Link) {
      char buf[4096];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      if (n > 0) e.target.assign(buf, static_cast<size_t>(n));
    }
    return e;
  }

  core::Result<std::vector<Entry>> List(const std::string& dir, bool recursive) override {
    std::vector<Entry> out;
    if (auto err = Walk(dir, "", recursive, out)) return core::Fail(err);
    return out;
  }

  // An offset past the end is not an error: the first Read then returns 0. Until FdReader takes
  // the descriptor over, each failing path has to close it by hand.
  core::Result<ReaderPtr> Open(const std::string& path, uint64_t offset) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::Fail(SysError("open", path, errno));
    if (offset && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      int e = errno;
      ::close(fd);
      return core::Fail(SysError("seek", path, e));
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return ReaderPtr(new FdReader(fd, path));
  }

  core::Error WriteAtomic(const std::string& path, uint32_t mode, const Fill& fill) override {
    return adapter::os::WriteFileAtomicFunc(*osm_, path, static_cast<adapter::os::FileMode>(mode),
                                            [&](adapter::os::File& f) {
                                              FileSink sink(f);
                                              return fill(sink);
                                            });
  }

  // Fills a temporary file and renames it over the target, so the target is either the old file or
  // the complete new one. Each step runs only if err is still empty, except close, which always
  // runs; the first error is the one returned, and the temporary file is then removed.
  core::Error WriteAtomicUnsynced(const std::string& path, uint32_t mode, const Fill& fill) override {
    const std::string tmp = TempName(path);
    // O_EXCL refuses a leftover file of the same name instead of writing into it, and 0600 keeps
    // others out until fchmod sets the wanted mode.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return SysError("create", tmp, errno);
    FdSink sink(fd, tmp);
    core::Error err = fill(sink);
    // The disk gets the bytes from now on; Flush waits for them.
    if (!err) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (!err && ::fchmod(fd, mode) != 0) err = SysError("chmod", tmp, errno);
    if (::close(fd) != 0 && !err) err = SysError("close", tmp, errno);
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename", tmp, errno);
    if (err) ::unlink(tmp.c_str());
    return err;
  }

  // Makes files written earlier durable: their contents first, in parallel, then the directories
  // that hold their names. Without the directory step a crash could lose a rename even though the
  // bytes are on disk. The paths in rel are relative to root.
  core::Error Flush(const core::Context& ctx, const std::string& root, const std::vector<std::string>& rel,
                    int threads) override {
    std::set<std::string> dirs = {root};
    // Collects the parent directories from the deepest up. "a/b/c" adds root/a/b and root/a;
    // "a/b/d" then stops at once, since the ancestors of a known directory were entered along with
    // it.
    for (const auto& p : rel)
      for (auto slash = p.rfind('/'); slash != std::string::npos && slash > 0; slash = p.rfind('/', slash - 1))
        if (!dirs.insert(root + "/" + p.substr(0, slash)).second) break;
    Workers group(ctx, static_cast<size_t>(std::max(1, threads)));
    // The full path is captured by value because the task may run after this iteration's p is
    // gone.
    for (const auto& p : rel) group.Go([&, path = root + "/" + p](const core::Context&) { return SyncPath(path); });
    if (auto err = group.Wait()) return err;
    for (const auto& d : dirs)
      if (auto err = SyncPath(d)) return err;
    return {};
  }

  bool Seeks() const override { return true; }

  // Opens the file that LocalPieces fills: a fresh temporary one if atomic, otherwise the target
  // itself, emptied first. The size is only a hint for reserving room; Commit sets the real one.
  core::Result<PiecesPtr> CreatePieces(const std::string& path, uint32_t mode, bool atomic, uint64_t size) override {
    const std::string tmp = atomic ? TempName(path) : std::string();
    const std::string& name = atomic ? tmp : path;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (atomic ? O_EXCL : O_TRUNC), 0600);
    if (fd < 0) return core::Fail(SysError("create", name, errno));
    // Writes past the cache run side by side only within the file's end,
    // into room already taken; without either, every write goes through
    // the cache.
    int direct = -1;
    // fallocate rejects a length of 0, hence the test. If reserving or the second open fails,
    // direct stays -1 and the file is still written, just through the cache.
    if (size > 0 && ::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0)
      direct = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT);
    return PiecesPtr(new LocalPieces(fd, direct, path, tmp, mode));
  }

  // Writes the target in place, so readers can see it half written and a failed fill leaves what
  // was written so far.
  core::Error WriteFile(const std::string& path, uint32_t mode, const Fill& fill) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return SysError("create", path, errno);
    FdSink sink(fd, path);
    core::Error err = fill(sink);
    if (::close(fd) != 0 && !err) err = SysError("close", path, errno);
    // open applies the mode only to a file it creates, and the umask cuts it: 0666 under umask 022
    // gives 0644. The chmod sets the exact mode in both cases.
    if (!err && ::chmod(path.c_str(), mode) != 0) err = SysError("chmod", path, errno);
    return err;
  }

  // syncfs writes out the whole file system that holds path, not just the tree, so it may also
  // wait for the data of other programs.
  core::Error SyncTree(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysError("open directory", path, errno);
    int rc = ::syncfs(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return SysError("sync", path, e);
    return {};
  }

  core::Result<bool> CreateExclusive(const std::string& path, std::string_view data) override {
    // Written under a temporary name and linked into place, so the name
    // never shows a half-written content.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    if (auto err = WriteAtomic(tmp, 0600, [&](Sink& s) { return s.Write(data); })) return core::Fail(err);
    // link fails with EEXIST if the name is taken, where rename would replace the file. That makes
    // the kernel decide which of several creators wins.
    int rc = ::link(tmp.c_str(), path.c_str());
    int e = errno;
    ::unlink(tmp.c_str());
    // True means that this call created the file, false that the name already existed; any other
    // failure is an error.
    if (rc == 0) return true;
    if (e == EEXIST) return false;
    return core::Fail(SysError("create", path, e));
  }

  core::Error MkdirAll(const std::string& path, uint32_t mode) override {
    return osm_->MkdirAll(path, static_cast<adapter::os::FileMode>(mode));
  }

  // Removes a file, a link or an empty directory; a path that is already gone counts as success.
  // Linux answers unlink on a directory with EISDIR, POSIX allows EPERM, and both lead to rmdir.
  // The errno reported is that of the last call that failed.
  core::Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    if (errno == EISDIR || errno == EPERM) {
      if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    }
    return SysError("remove", path, errno);
  }

  core::Error RemoveAll(const std::string& path) override { return osm_->RemoveAll(path); }

  core::Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename", from, errno);
    return {};
  }

  core::Error Symlink(const std::string& target, const std::string& path) override {
    if (::symlink(target.c_str(), path.c_str()) != 0) return SysError("symlink", path, errno);
    return {};
  }

  core::Error SyncDir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysError("open directory", path, errno);
    ::fsync(fd);
    ::close(fd);
    return {};
  }

  std::string Where() const override { return "local"; }

 private:
  adapter::os::ManagerPtr osm_;
};

}  // namespace

// Built on the first call, which C++ makes safe between threads; later calls share the same
// object.
FsPtr LocalFs() {
  static FsPtr fs = std::make_shared<Local>();
  return fs;
}

// ReadAllInto may leave up to about twice the needed memory reserved, which is given back here
// because the string goes to the caller for keeping.
core::Result<std::string> ReadAll(Fs& fs, const std::string& path) {
  std::string out;
  if (auto err = ReadAllInto(fs, path, out)) return core::Fail(err);
  out.shrink_to_fit();
  return out;
}

// Replaces the content of out but reuses its memory, so a caller reading many files can pass the
// same string again. While reading, out.size() is the room and len the part filled. After a failed
// read out is empty.
core::Error ReadAllInto(Fs& fs, const std::string& path, std::string& out) {
  out.clear();
  auto r = fs.Open(path);
  if (!r) return r.error();
  constexpr size_t kStep = 1 << 20;
  size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      // Full: one byte first, so that a buffer of just the file's size is
      // not grown only to find the end of the file.
      char probe;
      auto n = (*r)->Read(&probe, 1);
      if (!n) {
        out.clear();
        return n.error();
      }
      if (*n == 0) break;
      // From an empty string the room grows to 1 MiB, then 2, then 4, so a large file is not
      // copied at every step. A reused string with 5 MiB of capacity starts with all of it and
      // allocates nothing.
      out.resize(std::max({len + kStep, 2 * len, out.capacity()}));
      out[len++] = probe;
      continue;
    }
    auto n = (*r)->Read(out.data() + len, out.size() - len);
    if (!n) {
      out.clear();
      return n.error();
    }
    if (*n == 0) break;
    len += *n;
  }
  // Cuts off the unused tail, which resize had filled with zero bytes.
  out.resize(len);
  return {};
}

core::Error WriteAll(Fs& fs, const std::string& path, std::string_view data, uint32_t mode) {
  return fs.WriteAtomic(path, mode, [&](Sink& s) { return s.Write(data); });
}

core::Error WriteAllUnsynced(Fs& fs, const std::string& path, std::string_view data, uint32_t mode) {
  return fs.WriteAtomicUnsynced(path, mode, [&](Sink& s) { return s.Write(data); });
}

bool Missing(const core::Error& err) { return core::Is(err, ErrNotFound); }

// Puts one slash between the parts: "a" and "b", "a/" and "b", and "a/" and "/b" all give "a/b".
// If one part is empty the other is returned unchanged, with no slash added.
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b.front() == '/' ? b.substr(1) : b;
  return out;
}

}  // namespace vvz::tidekeep
