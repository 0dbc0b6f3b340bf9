#pragma once
// Errors of operating-system calls, in the forms the system's messages use:
// "open /x: no such file or directory", "rename a b: ...", "flock: ...".

#include <string>

#include "internal/core/error.h"

namespace vvz::adapter::os {

inline const core::Error ErrNotExist = core::Sentinel("file does not exist");
inline const core::Error ErrInvalid = core::Sentinel("invalid argument");
inline const core::Error ErrEOF = core::Sentinel("EOF");
inline const core::Error ErrBadPattern = core::Sentinel("syntax error in pattern");

// The text of a system error number, in lower case as messages write it.
std::string ErrnoText(int err);

class SysError final : public core::ErrorNode {
 public:
  enum class Kind { Path, Link, Syscall };
  SysError(Kind kind, std::string op, std::string path, std::string path2, int err)
      : kind_(kind), op_(std::move(op)), path_(std::move(path)), path2_(std::move(path2)), errno_(err) {}
  std::string Text() const override;
  std::vector<core::Error> Causes() const override;
  Kind GetKind() const { return kind_; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  Kind kind_;
  std::string op_, path_, path2_;
  int errno_;
};

// "op path: text of err"
core::Error PathError(std::string op, std::string path, int err);
// "op old new: text of err"
core::Error LinkError(std::string op, std::string old_path, std::string new_path, int err);
// "op: text of err"
core::Error SyscallError(std::string op, int err);
// The bare system error, "resource temporarily unavailable".
core::Error ErrnoError(int err);

// True when err itself, or the error inside a path, link or system-call
// error, says that the file does not exist. Other wrapping hides it.
bool IsNotExist(const core::Error& err);

}  // namespace vvz::adapter::os
