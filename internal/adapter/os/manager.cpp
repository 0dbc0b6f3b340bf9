/*
 * Implements file operations on top of POSIX system calls, turning failures into error values that
 * carry the operation and path. Paths enter through OSManager, which holds no state, and the
 * opening methods go through OpenPath, which hands back an OSFile owning the descriptor. OSFile
 * keeps that descriptor until Close or destruction, and its operations answer ErrInvalid
 * afterwards. Temporary files and directories share TempName and a retry loop that relies on the
 * kernel refusing names already taken. RemoveGlob stands outside the class but deletes through the
 * same RemoveTree as RemoveAll.
 */
#include "internal/adapter/os/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <random>

namespace vvz::adapter::os {
namespace {

// Trailing slashes are dropped before the last component is cut out: "a/b//" gives "b". A lone "/"
// stays "/", and an empty path gives ".".
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos || p.size() == 1) return p.empty() ? "." : p;
  return p.substr(slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// DT_UNKNOWN falls into the default with regular files, so a caller must check for it separately,
// as Readdir does.
FileMode TypeOf(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return S_IFREG;
  }
}

// The unique name of a temporary file or directory: the last "*" of the
// pattern is replaced by a random number, or the number is appended.
std::string TempName(const std::string& dir, const std::string& pattern) {
  // One generator per thread needs no locking. Names need not be unique across threads or
  // processes, because callers create exclusively and retry on a collision.
  static thread_local std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
  std::string number = std::to_string(rng() % 10000000000ULL);
  std::string name = pattern;
  auto star = name.rfind('*');
  if (star == std::string::npos) name += number;
  else name.replace(star, 1, number);
  // An empty directory selects the system's temporary one. With the pattern "part-*.tmp" and the
  // number 42, the name there is "part-42.tmp".
  std::string base = dir.empty() ? std::filesystem::temp_directory_path().string() : dir;
  return JoinPath(base, name);
}

class OSFile final : public File {
 public:
  OSFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OSFile() override { Close(); }

  // The descriptor is given up even when close fails, so a second call returns ErrInvalid and
  // cannot close a number the kernel has since reused. EINTR counts as success because Linux has
  // released the descriptor by then, and a retry could hit another thread's file.
  core::Error Close() override {
    if (fd_ < 0) return ErrInvalid;
    if (dir_) {
      ::closedir(dir_);  // owns a duplicate of the descriptor
      dir_ = nullptr;
    }
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return PathError("close", name_, errno);
    return {};
  }

  core::Error Lock() override {
    if (fd_ < 0) return ErrInvalid;
    // An open-file-description lock: unlike a classic record lock it also
    // excludes a second holder inside this process, where one daemon runs
    // many keepers.
    struct flock lk {};
    // Start 0 with length 0 covers the file to its end, however far it grows. The zero
    // initialisation above matters too: open-file-description locks require l_pid to be 0.
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 0;
    while (::fcntl(fd_, F_OFD_SETLK, &lk) != 0) {
      if (errno != EINTR) return ErrnoError(errno);
    }
    return {};
  }

  const std::string& Name() const override { return name_; }

  std::pair<size_t, core::Error> Read(std::span<char> buf) override {
    if (fd_ < 0) return {0, ErrInvalid};
    // A zero-length read would return 0 and look like the end of the file, so an empty buffer is
    // answered first.
    if (buf.empty()) return {0, {}};
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, ErrEOF};
      if (errno != EINTR) return {0, PathError("read", name_, errno)};
    }
  }

  core::Result<std::vector<DirEntry>> Readdir(int n) override {
    if (fd_ < 0) return core::Fail(ErrInvalid);
    // The directory stream is made on the first call and kept, so later calls continue where the
    // last stopped. With three entries and n = 2, calls yield two, then one, then ErrEOF. The
    // duplicate is needed because closedir closes the descriptor it was given, while fd_ must stay
    // open for Close.
    if (!dir_) {
      int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return core::Fail(PathError("readdirent", name_, errno));
      dir_ = ::fdopendir(dup);
      if (!dir_) {
        // Saved first, since close may overwrite errno.
        int err = errno;
        ::close(dup);
        return core::Fail(PathError("readdirent", name_, err));
      }
    }
    std::vector<DirEntry> out;
    while (n <= 0 || static_cast<int>(out.size()) < n) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) return core::Fail(PathError("readdirent", name_, errno));
        break;
      }
      std::string entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      FileMode type = TypeOf(e->d_type);
      // Some file systems do not report a type, so the entry itself is asked, without following
      // links. If that fails too, for example because the entry has just vanished, it stays listed
      // as a regular file.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = st.st_mode & S_IFMT;
      }
      out.emplace_back(name_, std::move(entry), type);
    }
    if (n > 0 && out.empty()) return core::Fail(ErrEOF);
    return out;
  }

  core::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return core::Fail(ErrInvalid);
    off_t at = ::lseek(fd_, offset, whence);
    if (at < 0) return core::Fail(PathError("seek", name_, errno));
    return static_cast<int64_t>(at);
  }

  core::Error Sync() override {
    if (fd_ < 0) return ErrInvalid;
    if (::fsync(fd_) != 0) return PathError("sync", name_, errno);
    return {};
  }

  // Continues after short writes and interruptions until all data is out. On failure the count
  // tells how many bytes were already written.
  std::pair<size_t, core::Error> Write(std::string_view data) override {
    if (fd_ < 0) return {0, ErrInvalid};
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, PathError("write", name_, errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

  std::pair<size_t, core::Error> WriteString(std::string_view text) override { return Write(text); }

 private:
  int fd_;
  std::string name_;
  // Null until Readdir first needs it; Close releases it before fd_.
  DIR* dir_ = nullptr;
};

// O_CLOEXEC is added whatever the caller passes, so programs started later do not inherit the
// descriptor. The mode matters only when the flags create a file, and the umask still applies to
// it.
core::Result<FilePtr> OpenPath(const std::string& path, int flags, FileMode mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Fail(PathError("open", path, errno));
  return FilePtr(std::make_unique<OSFile>(fd, path));
}

class OSManager final : public Manager {
 public:
  core::Error Chmod(const std::string& path, FileMode mode) override {
    // The mask drops the type bits, so a mode taken from FileInfo::Mode can be passed back as it
    // is.
    if (::chmod(path.c_str(), mode & 07777) != 0) return PathError("chmod", path, errno);
    return {};
  }

  core::Result<FilePtr> Create(const std::string& path) override {
    return OpenPath(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  }

  core::Result<FilePtr> CreateTemp(const std::string& dir, const std::string& pattern) override {
    if (pattern.find('/') != std::string::npos) return core::Fail(PathError("createtemp", pattern, EINVAL));
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string path = TempName(dir, pattern);
      // O_EXCL makes the check for an existing name and the creation one step. Only EEXIST leads
      // to another name; other errors, such as a missing directory, would recur and are returned
      // at once.
      auto f = OpenPath(path, O_RDWR | O_CREAT | O_EXCL, 0600);
      if (f) return f;
      auto* sys = core::As<SysError>(f.error());
      if (!sys || sys->Errno() != EEXIST) return f;
    }
    return core::Fail(PathError("createtemp", JoinPath(dir, pattern), EEXIST));
  }

  core::Result<std::string> Hostname() override {
    // The last byte is never offered to gethostname and stays zero, so the string is terminated
    // even if the name is cut short.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return core::Fail(SyscallError("gethostname", errno));
    return std::string(buf);
  }

  // The qualifier is needed: a bare IsNotExist would find this member and call itself without end.
  bool IsNotExist(const core::Error& err) override { return os::IsNotExist(err); }

  core::Error Mkdir(const std::string& path, FileMode mode) override {
    while (::mkdir(path.c_str(), mode & 07777) != 0) {
      if (errno != EINTR) return PathError("mkdir", path, errno);
    }
    return {};
  }

  // Creates missing parents first by recursion, all with the same mode. For "/a/b/c" with nothing
  // there, it descends to "/a", where the slash at position 0 ends the recursion, then makes "/a",
  // "/a/b" and "/a/b/c". An existing directory, also one reached through a link, is success.
  core::Error MkdirAll(const std::string& path, FileMode mode) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return PathError("mkdir", path, ENOTDIR);
    }
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto err = MkdirAll(trimmed.substr(0, slash), mode)) return err;
    }
    if (auto err = Mkdir(trimmed, mode)) {
      // Someone else may have made it meanwhile.
      if (::lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return err;
    }
    return {};
  }

  core::Result<std::string> MkdirTemp(const std::string& dir, const std::string& pattern) override {
    if (pattern.find('/') != std::string::npos) return core::Fail(PathError("mkdirtemp", pattern, EINVAL));
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string path = TempName(dir, pattern);
      if (::mkdir(path.c_str(), 0700) == 0) return path;
      if (errno != EEXIST) return core::Fail(PathError("mkdirtemp", path, errno));
    }
    return core::Fail(PathError("mkdirtemp", JoinPath(dir, pattern), EEXIST));
  }

  core::Result<FilePtr> Open(const std::string& path) override { return OpenPath(path, O_RDONLY, 0); }

  core::Result<FilePtr> OpenFile(const std::string& path, int flags, FileMode mode) override {
    return OpenPath(path, flags, mode & 07777);
  }

  core::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    auto f = OpenPath(path, O_RDONLY | O_DIRECTORY, 0);
    if (!f) return core::Fail(f.error());
    auto entries = (*f)->Readdir(-1);
    if (!entries) return entries;
    // readdir gives no particular order, so sorting by name makes the result repeatable.
    std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.Name() < b.Name(); });
    return entries;
  }

  core::Result<std::string> ReadFile(const std::string& path) override {
    auto f = OpenPath(path, O_RDONLY, 0);
    if (!f) return core::Fail(f.error());
    std::string out;
    char buf[64 * 1024];
    for (;;) {
      auto [n, err] = (*f)->Read(buf);
      out.append(buf, n);
      // ErrEOF is the normal end and must be tested before the general error check; an empty file
      // thus gives an empty string.
      if (err == ErrEOF) break;
      if (err) return core::Fail(err);
    }
    return out;
  }

  // Tries the path as a file, then as an empty directory. ENOTDIR from rmdir means it is no
  // directory, so unlink's error is kept; for a full directory rmdir's ENOTEMPTY is reported
  // instead.
  core::Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    int unlink_err = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    int rmdir_err = errno;
    // Report the error that fits what the path is.
    if (rmdir_err != ENOTDIR) unlink_err = rmdir_err;
    return PathError("remove", path, unlink_err);
  }

  core::Error RemoveAll(const std::string& path) override { return RemoveTree(path); }

  core::Error Rename(const std::string& old_path, const std::string& new_path) override {
    if (::rename(old_path.c_str(), new_path.c_str()) != 0) return LinkError("rename", old_path, new_path, errno);
    return {};
  }

  core::Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return core::Fail(PathError("stat", path, errno));
    return FileInfo(BaseName(path), st);
  }

  core::Error WriteFile(const std::string& path, std::string_view data, FileMode mode) override {
    auto f = OpenPath(path, O_WRONLY | O_CREAT | O_TRUNC, mode & 07777);
    if (!f) return f.error();
    // Close runs even after a failed write, and its own error counts only if the write succeeded,
    // since some file systems report write failures that late.
    auto [n, err] = (*f)->Write(data);
    auto close_err = (*f)->Close();
    return err ? err : close_err;
  }

  // Static so that RemoveGlob can use it without a manager. Links are removed, not followed, and a
  // path that is already gone is success. An error names the path passed in, not the entry below
  // it that failed.
  static core::Error RemoveTree(const std::string& path) {
    if (path.empty()) return {};
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return PathError("unlinkat", path, ec.value());
    return {};
  }
};

}  // namespace

core::Time FileInfo::ModTime() const { return core::Time::Unix(st_.st_mtim.tv_sec, st_.st_mtim.tv_nsec); }

// Looks the entry up at the time of the call, so one removed since the listing gives an error. A
// relative directory is resolved against the current directory of that moment.
core::Result<FileInfo> DirEntry::Info() const {
  std::string path = JoinPath(dir_, name_);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(PathError("lstat", path, errno));
  return FileInfo(name_, st);
}

ManagerPtr NewManager() {
  // Initialised once, even when several threads make the first call together.
  static ManagerPtr manager = std::make_shared<OSManager>();
  return manager;
}

core::Error RemoveGlob(std::string_view pattern) {
  auto matches = Glob(pattern);
  if (!matches) return matches.error();
  core::Error last;
  for (const auto& path : *matches) {
    if (auto err = OSManager::RemoveTree(path)) last = err;
  }
  return last;
}

}  // namespace vvz::adapter::os
