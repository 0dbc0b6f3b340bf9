#pragma once
// A file system for tests that passes every call to the real one but fails
// the operations it is told to fail: the faults a real file system cannot
// be made to show on demand (a failed flush, a failed rename of a file the
// caller may write). Temporary names asked for without a directory can be
// kept in a directory of the test's instead of the process's.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/adapter/os/manager.h"

namespace vvz::adapter::os::faulty {

// Operations that can be failed. File operations fail on files made by
// CreateTemp, OpenFile or Open of this manager.
enum class Op { CreateTemp, Write, Sync, Close, Chmod, Rename, Remove, OpenFile, Open };

inline const core::Error ErrInjected = core::Sentinel("injected fault");

class Manager final : public os::Manager, public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(ManagerPtr real = NewManager()) : real_(std::move(real)) {}

  void Fail(Op op) {
    std::lock_guard lock(mu_);
    failing_.insert(op);
  }
  // Where CreateTemp and MkdirTemp put names given no directory.
  void SetTempDir(std::string dir) {
    std::lock_guard lock(mu_);
    temp_dir_ = std::move(dir);
  }
  void Heal() {
    std::lock_guard lock(mu_);
    failing_.clear();
  }
  bool Failing(Op op) const {
    std::lock_guard lock(mu_);
    return failing_.count(op) != 0;
  }
  // Paths given to Remove, in order.
  std::vector<std::string> Removed() const {
    std::lock_guard lock(mu_);
    return removed_;
  }

  core::Error Chmod(const std::string& path, FileMode mode) override {
    if (Failing(Op::Chmod)) return ErrInjected;
    return real_->Chmod(path, mode);
  }
  core::Result<FilePtr> Create(const std::string& path) override { return Wrap(real_->Create(path)); }
  core::Result<FilePtr> CreateTemp(const std::string& dir, const std::string& pattern) override {
    if (Failing(Op::CreateTemp)) return core::Fail(ErrInjected);
    return Wrap(real_->CreateTemp(TempDir(dir), pattern));
  }
  core::Result<std::string> Hostname() override { return real_->Hostname(); }
  bool IsNotExist(const core::Error& err) override { return real_->IsNotExist(err); }
  core::Error Mkdir(const std::string& path, FileMode mode) override { return real_->Mkdir(path, mode); }
  core::Error MkdirAll(const std::string& path, FileMode mode) override { return real_->MkdirAll(path, mode); }
  core::Result<std::string> MkdirTemp(const std::string& dir, const std::string& pattern) override {
    return real_->MkdirTemp(TempDir(dir), pattern);
  }
  core::Result<FilePtr> Open(const std::string& path) override {
    if (Failing(Op::Open)) return core::Fail(ErrInjected);
    return Wrap(real_->Open(path));
  }
  core::Result<FilePtr> OpenFile(const std::string& path, int flags, FileMode mode) override {
    if (Failing(Op::OpenFile)) return core::Fail(ErrInjected);
    return Wrap(real_->OpenFile(path, flags, mode));
  }
  core::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override { return real_->ReadDir(path); }
  core::Result<std::string> ReadFile(const std::string& path) override { return real_->ReadFile(path); }
  core::Error Remove(const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      removed_.push_back(path);
    }
    if (Failing(Op::Remove)) return ErrInjected;
    return real_->Remove(path);
  }
  core::Error RemoveAll(const std::string& path) override { return real_->RemoveAll(path); }
  core::Error Rename(const std::string& old_path, const std::string& new_path) override {
    if (Failing(Op::Rename)) return ErrInjected;
    return real_->Rename(old_path, new_path);
  }
  core::Result<FileInfo> Stat(const std::string& path) override { return real_->Stat(path); }
  core::Error WriteFile(const std::string& path, std::string_view data, FileMode mode) override {
    if (Failing(Op::Write)) return ErrInjected;
    return real_->WriteFile(path, data, mode);
  }

 private:
  std::string TempDir(const std::string& dir) const {
    if (!dir.empty()) return dir;
    std::lock_guard lock(mu_);
    return temp_dir_;
  }
  class FaultyFile final : public File {
   public:
    FaultyFile(FilePtr real, const Manager& owner) : real_(std::move(real)), owner_(owner) {}
    core::Error Close() override {
      auto err = real_->Close();
      if (owner_.Failing(Op::Close)) return ErrInjected;
      return err;
    }
    core::Error Lock() override { return real_->Lock(); }
    const std::string& Name() const override { return real_->Name(); }
    std::pair<size_t, core::Error> Read(std::span<char> buf) override { return real_->Read(buf); }
    core::Result<std::vector<DirEntry>> Readdir(int n) override { return real_->Readdir(n); }
    core::Result<int64_t> Seek(int64_t offset, int whence) override { return real_->Seek(offset, whence); }
    core::Error Sync() override {
      if (owner_.Failing(Op::Sync)) return ErrInjected;
      return real_->Sync();
    }
    std::pair<size_t, core::Error> Write(std::string_view data) override {
      if (owner_.Failing(Op::Write)) return {0, ErrInjected};
      return real_->Write(data);
    }
    std::pair<size_t, core::Error> WriteString(std::string_view text) override { return Write(text); }

   private:
    FilePtr real_;
    const Manager& owner_;
  };

  core::Result<FilePtr> Wrap(core::Result<FilePtr> f) {
    if (!f) return f;
    return FilePtr(std::make_unique<FaultyFile>(std::move(*f), *this));
  }

  ManagerPtr real_;
  mutable std::mutex mu_;
  std::set<Op> failing_;
  std::string temp_dir_;
  std::vector<std::string> removed_;
};

}  // namespace vvz::adapter::os::faulty
