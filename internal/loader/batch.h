#pragma once
// Batch: the unit of loading, a run of input records that one worker sends
// as one COPY in one transaction to one replication group.

#include <cstdint>
#include <memory>
#include <string>

namespace vvz::loader {

struct Batch {
  int64_t ID = 0;     // sequence number, from the decoder
  int64_t Size = 0;   // records in Data
  std::string Data;   // the records, each with its own line end, in input order
  int RepGroupID = -1;  // the group that holds the records' partitions; -1 for none
  std::string Query;  // the COPY statement; set by the engine
};
using BatchPtr = std::shared_ptr<Batch>;

}  // namespace vvz::loader

#include "internal/core/error.h"

namespace vvz::loader {
// The end of the input, as a data reader reports it after the last batch.
inline const core::Error ErrEndOfInput = core::Sentinel("EOF");
}  // namespace vvz::loader

#include "internal/core/context.h"

namespace vvz::loader {
// The engine's source of batches.
class DataReader {
 public:
  virtual ~DataReader() = default;
  // The next batch, or an error: ErrEndOfInput after the last one.
  virtual core::Result<BatchPtr> NextBatch(const core::Context& ctx) = 0;
  // Stops the reading and waits for its thread.
  virtual void Close(const core::Context& ctx) = 0;
};
}  // namespace vvz::loader
