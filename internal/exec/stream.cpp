/*
 * Implements the byte streams that commands read from and write to, over file descriptors or
 * memory. The descriptor versions retry calls interrupted by a signal and turn other failures into
 * errors naming the descriptor.
 */
#include "internal/exec/stream.h"
#include "internal/core/errno_text.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vvz::exec {

core::Error FdWriter::Write(std::string_view data) {
  // write may accept only part of the data; the rest is tried again until nothing is left.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Errorf("write fd {}: {}", fd_, core::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return core::Fail(core::Errorf("read fd {}: {}", fd_, core::ErrnoText(errno)));
  }
}

FdWriter& Stdout() {
  static FdWriter w(STDOUT_FILENO);
  return w;
}

FdWriter& Stderr() {
  static FdWriter w(STDERR_FILENO);
  return w;
}

FdReader& Stdin() {
  static FdReader r(STDIN_FILENO);
  return r;
}

core::Error BufferWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return {};
}

std::string BufferWriter::String() const {
  std::lock_guard lock(mu_);
  return data_;
}

core::Result<size_t> StringReader::Read(std::span<char> buf) {
  // Once the text is used up n is 0, which readers report as the end of the stream.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace vvz::exec
