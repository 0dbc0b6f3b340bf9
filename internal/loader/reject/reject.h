#pragma once
// The reject file: the rows of every batch the server refused, each batch
// exactly as it was sent, appended in the order of the failures. Shared by
// all workers of a load; without a file name it drops what it is given.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/logger/logger.h"

namespace vvz::loader::reject {

class Writer;
using Option = std::function<core::Error(Writer&)>;

Option WithLogger(logger::LoggerPtr log);
Option WithOutputFile(std::string path);

class Writer {
 public:
  // Applies the options; with a file name creates the file anew (mode
  // 0600: it holds the loaded data) or truncates it.
  static core::Result<std::unique_ptr<Writer>> New(const std::vector<Option>& options);
  ~Writer();

  // Appends one batch's data, with a line feed when it does not end in
  // one. A failure is logged, not returned.
  void Write(std::string_view data);
  // Closes the file, once.
  void Close();

 private:
  friend Option WithLogger(logger::LoggerPtr log);
  friend Option WithOutputFile(std::string path);
  Writer();

  logger::LoggerPtr log_;
  std::string outputFile_;
  int fd_ = -1;
  std::once_flag once_;
  std::mutex mtx_;
};

}  // namespace vvz::loader::reject
