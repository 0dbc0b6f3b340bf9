#pragma once
// Byte streams handed to commands as standard input, output and error.
//
// A Writer receives bytes as a program writes them; a Reader hands bytes
// out until it reports the end. The standard streams of the tool itself are
// Stdout(), Stderr() and Stdin().

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vvz::exec {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or returns the error that stopped it.
  virtual core::Error Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream.
  virtual core::Result<size_t> Read(std::span<char> buf) = 0;
};

// A writer onto an open file descriptor that it does not own.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  core::Error Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A reader of an open file descriptor that it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  core::Result<size_t> Read(std::span<char> buf) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The tool's own standard streams.
FdWriter& Stdout();
FdWriter& Stderr();
FdReader& Stdin();

// Collects everything written into memory; safe for concurrent writers.
class BufferWriter final : public Writer {
 public:
  core::Error Write(std::string_view data) override;
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// Hands out a fixed text.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  core::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Discards everything written.
class DiscardWriter final : public Writer {
 public:
  core::Error Write(std::string_view) override { return {}; }
};

}  // namespace vvz::exec
