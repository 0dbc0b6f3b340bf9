#pragma once
// The PostgreSQL reader: a table, view or query of a source database, read
// with COPY ... TO STDOUT on a thread of its own into a decoder.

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
#include "internal/pg/connect/connect.h"

namespace vvz::loader::reader::postgres {

using ConnectBuilder =
    std::function<core::Result<pg::connect::ConnectPtr>(const core::Context& ctx, const std::string& connstr)>;

struct Settings {
  std::string format = "text";
  std::string delimiter, nullMarker, quote, escape;
  std::vector<std::string> fields;
  ConnectBuilder connBuilder;
  logger::LoggerPtr log;
};

using Option = std::function<core::Error(Settings&)>;
Option WithLogger(logger::LoggerPtr log);
Option WithFormat(std::string format);
Option WithDelimiter(std::string delimiter);
Option WithNullMarker(std::string marker);
Option WithQuote(std::string quote);
Option WithEscape(std::string escape);
Option WithFields(std::vector<std::string> fields);
Option WithConnectBuilder(ConnectBuilder builder);

// The COPY statement that reads the source: through a SELECT when
// needSelect. Field names are quoted as identifiers, except in a source
// that is itself a query (it holds "("), where they may be expressions.
std::string MakeCopyCommand(const std::string& source, bool needSelect, const Settings& s);

class Reader final : public DataReader {
 public:
  // Connects to the source, decides how to read it and starts reading.
  static core::Result<std::unique_ptr<Reader>> New(const core::Context& ctx, const std::string& connstr,
                                                   const std::string& source, std::shared_ptr<Decoder> decoder,
                                                   const std::vector<Option>& options = {});
  ~Reader() override;

  // The decoder's next batch; after the last one nullptr and the COPY's
  // error, or ErrEndOfInput.
  core::Result<BatchPtr> NextBatch(const core::Context& ctx) override;
  // Stops the reading (the running COPY is cancelled) and waits for it.
  void Close(const core::Context& ctx) override;

  const std::string& CopyCommand() const { return copy_; }

 private:
  Reader() = default;
  void Run(const core::Context& ctx);

  Settings s_;
  std::string copy_;
  pg::connect::ConnectPtr conn_;
  std::shared_ptr<Decoder> decoder_;
  std::mutex mu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // the reading thread has ended; guarded by mu_
  core::Error copyError_;  // guarded by mu_
  std::once_flag once_;
  core::CancelFunc cancel_;
  std::unique_ptr<core::TaskGroup> group_;
};

}  // namespace vvz::loader::reader::postgres
