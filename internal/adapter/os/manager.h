#pragma once
// The file-system adapter: operations on paths (Manager) and on an open
// file (File), passed to the operating system unchanged, so that tests can
// put another file system in their place. Modes and open flags are the
// POSIX ones (S_I* bits, O_* flags).

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/adapter/os/errors.h"
#include "internal/core/error.h"
#include "internal/core/time.h"

namespace vvz::adapter::os {

using FileMode = uint32_t;

class FileInfo {
 public:
  FileInfo() = default;
  FileInfo(std::string name, struct stat st) : name_(std::move(name)), st_(st) {}
  bool IsDir() const { return S_ISDIR(st_.st_mode); }
  core::Time ModTime() const;
  // Permission bits with set-user-id, set-group-id and sticky, and the
  // type bits (S_IFMT).
  FileMode Mode() const { return st_.st_mode; }
  const std::string& Name() const { return name_; }
  int64_t Size() const { return st_.st_size; }
  const struct stat& Sys() const { return st_; }

 private:
  std::string name_;
  struct stat st_ {};
};

class DirEntry {
 public:
  DirEntry(std::string dir, std::string name, FileMode type) : dir_(std::move(dir)), name_(std::move(name)), type_(type) {}
  // Information on the entry itself (a link is not followed).
  core::Result<FileInfo> Info() const;
  bool IsDir() const { return S_ISDIR(type_); }
  const std::string& Name() const { return name_; }
  // The type bits of the entry's mode (S_IFMT part).
  FileMode Type() const { return type_; }

 private:
  std::string dir_;
  std::string name_;
  FileMode type_;
};

class File {
 public:
  virtual ~File() = default;
  // "invalid argument" when the file is not open (any more).
  virtual core::Error Close() = 0;
  // An exclusive lock on the whole file, without waiting. It belongs to
  // this open file: a second holder fails, in this process too, and it
  // goes away when this file is closed. The file must be open for writing.
  virtual core::Error Lock() = 0;
  virtual const std::string& Name() const = 0;
  // ErrEOF at the end.
  virtual std::pair<size_t, core::Error> Read(std::span<char> buf) = 0;
  // Up to n entries of the directory (all when n <= 0); ErrEOF when n > 0
  // and none are left.
  virtual core::Result<std::vector<DirEntry>> Readdir(int n) = 0;
  virtual core::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual core::Error Sync() = 0;
  virtual std::pair<size_t, core::Error> Write(std::string_view data) = 0;
  virtual std::pair<size_t, core::Error> WriteString(std::string_view text) = 0;
};

using FilePtr = std::unique_ptr<File>;

class Manager {
 public:
  virtual ~Manager() = default;
  virtual core::Error Chmod(const std::string& path, FileMode mode) = 0;
  virtual core::Result<FilePtr> Create(const std::string& path) = 0;
  virtual core::Result<FilePtr> CreateTemp(const std::string& dir, const std::string& pattern) = 0;
  virtual core::Result<std::string> Hostname() = 0;
  virtual bool IsNotExist(const core::Error& err) = 0;
  virtual core::Error Mkdir(const std::string& path, FileMode mode) = 0;
  virtual core::Error MkdirAll(const std::string& path, FileMode mode) = 0;
  virtual core::Result<std::string> MkdirTemp(const std::string& dir, const std::string& pattern) = 0;
  virtual core::Result<FilePtr> Open(const std::string& path) = 0;
  virtual core::Result<FilePtr> OpenFile(const std::string& path, int flags, FileMode mode) = 0;
  virtual core::Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  virtual core::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual core::Error Remove(const std::string& path) = 0;
  virtual core::Error RemoveAll(const std::string& path) = 0;
  virtual core::Error Rename(const std::string& old_path, const std::string& new_path) = 0;
  virtual core::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual core::Error WriteFile(const std::string& path, std::string_view data, FileMode mode) = 0;
};

using ManagerPtr = std::shared_ptr<Manager>;

// The operating system's file system; one value serves the whole process.
ManagerPtr NewManager();

// Every existing path matching a shell-style pattern (*, ?, [...] classes,
// \ escapes), sorted within each directory; ErrBadPattern for a malformed
// pattern.
core::Result<std::vector<std::string>> Glob(std::string_view pattern);

// Whether name matches the pattern as a whole; ErrBadPattern when the
// pattern is malformed.
core::Result<bool> Match(std::string_view pattern, std::string_view name);

// Removes every path matching the pattern with everything below it, going
// on after failures; the last failure, or none (also when nothing matches).
core::Error RemoveGlob(std::string_view pattern);

}  // namespace vvz::adapter::os
