/*
 * Builds errors from system error numbers and answers whether one means a missing file. The
 * factory functions wrap the number in a SysError, with the operation and its paths, or in a
 * private node that holds the number alone. Both node types keep the raw number, which IsNotExist
 * reads back.
 */
#include "internal/adapter/os/errors.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/core/errno_text.h"

namespace vvz::adapter::os {
namespace {

class ErrnoNode final : public core::ErrorNode {
 public:
  explicit ErrnoNode(int err) : errno_(err) {}
  std::string Text() const override { return ErrnoText(errno_); }
  int Errno() const { return errno_; }

 private:
  int errno_;
};

// ENOENT alone counts; ENOTDIR, for instance, does not.
bool IsNotExistErrno(int err) { return err == ENOENT; }

}  // namespace

std::string ErrnoText(int err) { return core::ErrnoText(err); }

std::string SysError::Text() const {
  switch (kind_) {
    case Kind::Path:
      return fmt::format("{} {}: {}", op_, path_, ErrnoText(errno_));
    case Kind::Link:
      return fmt::format("{} {} {}: {}", op_, path_, path2_, ErrnoText(errno_));
    case Kind::Syscall:
      break;
  }
  return fmt::format("{}: {}", op_, ErrnoText(errno_));
}

// Lists ErrNotExist as a cause for ENOENT, which ties the number to the sentinel that callers
// compare with.
std::vector<core::Error> SysError::Causes() const {
  if (IsNotExistErrno(errno_)) return {ErrNotExist};
  return {};
}

core::Error PathError(std::string op, std::string path, int err) {
  return core::MakeError<SysError>(SysError::Kind::Path, std::move(op), std::move(path), "", err);
}

core::Error LinkError(std::string op, std::string old_path, std::string new_path, int err) {
  return core::MakeError<SysError>(SysError::Kind::Link, std::move(op), std::move(old_path), std::move(new_path), err);
}

core::Error SyscallError(std::string op, int err) {
  return core::MakeError<SysError>(SysError::Kind::Syscall, std::move(op), "", "", err);
}

core::Error ErrnoError(int err) { return core::MakeError<ErrnoNode>(err); }

// Looks at err's own node and does not walk Causes, so an error wrapped in another node type
// answers false.
bool IsNotExist(const core::Error& err) {
  if (!err) return false;
  if (err == ErrNotExist) return true;
  if (auto* sys = dynamic_cast<const SysError*>(err.node())) return IsNotExistErrno(sys->Errno());
  if (auto* no = dynamic_cast<const ErrnoNode*>(err.node())) return IsNotExistErrno(no->Errno());
  return false;
}

}  // namespace vvz::adapter::os
