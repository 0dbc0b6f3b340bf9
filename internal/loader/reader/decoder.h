#pragma once
// Decoder: what a data reader feeds with raw input and the engine drains
// of finished batches.

#include <cstdint>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/loader/batch.h"

namespace vvz::loader::reader {

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Records per batch.
  virtual int64_t GetBatchSize() const = 0;
  // The next finished batch, waiting while none is ready; nullptr once the
  // decoder has ended and every batch was taken; the context's error when
  // it ends first.
  virtual core::Result<BatchPtr> NextBatch(const core::Context& ctx) = 0;
  // The input is over: flushes what is held and ends the queue. Called once,
  // after the last Write; ctx bounds the wait for room in the queue (the
  // queue is ended whatever happens).
  virtual core::Error OnEnd(const core::Context& ctx) = 0;
  // Takes a chunk of input, which may end inside a record. Fails only when
  // ctx ends while it waits for room in the queue, or on input that cannot
  // be cut into records (an unclosed CSV quote).
  virtual core::Error Write(const core::Context& ctx, std::string_view chunk) = 0;
};

}  // namespace vvz::loader::reader
