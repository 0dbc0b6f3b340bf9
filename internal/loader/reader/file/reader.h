#pragma once
// The file reader: a text or CSV file, gzip-compressed or not (several
// members read as one stream), or standard input ("-"), read on a thread
// of its own into a decoder.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/task_group.h"
#include "internal/loader/batch.h"
#include "internal/loader/reader/decoder.h"
#include "internal/logger/logger.h"

namespace vvz::loader::reader::file {

class Reader;
using Option = std::function<core::Error(Reader&)>;
Option WithLogger(logger::LoggerPtr log);

class Source;

class Reader final : public DataReader {
 public:
  // Opens the input (standard input for "-"), looks at its first two
  // bytes and starts reading. The decoder must outlive the reader.
  static core::Result<std::unique_ptr<Reader>> New(const core::Context& ctx, const std::string& path,
                                                   std::shared_ptr<Decoder> decoder,
                                                   const std::vector<Option>& options = {});
  ~Reader() override;

  // The decoder's next batch; after the last one nullptr and what ended
  // the reading (ErrEndOfInput after a complete read).
  core::Result<BatchPtr> NextBatch(const core::Context& ctx) override;
  // Stops the reading thread and waits for it; acts once.
  void Close(const core::Context& ctx) override;

 private:
  friend Option WithLogger(logger::LoggerPtr log);
  Reader();
  void Run(const core::Context& ctx);
  void SetError(core::Error err);
  core::Error LastError();

  std::unique_ptr<Source> source_;
  std::shared_ptr<Decoder> decoder_;
  logger::LoggerPtr log_;
  std::once_flag once_;
  std::mutex mu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // the reading thread has ended; guarded by mu_
  core::Error lastError_;  // guarded by mu_
  core::CancelFunc cancel_;
  std::unique_ptr<core::TaskGroup> group_;
};

}  // namespace vvz::loader::reader::file
