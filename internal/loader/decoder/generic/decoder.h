#pragma once
// The batching core of the decoders: routes each record through an
// optimizer, gathers the records of each routing target into batches of a
// fixed number of records and queues finished batches (128 at most).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/channel.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/loader/batch.h"

namespace vvz::loader::decoder::generic {

// A record's fields: bytes, or no value for NULL.
using Fields = std::vector<std::optional<std::string_view>>;

class Optimizer {
 public:
  virtual ~Optimizer() = default;
  // The group the record should go to, or -1 for no preference.
  virtual int CalcRepGroupID(const Fields& fields) const = 0;
  // How many leading fields CalcRepGroupID reads; 0 when it reads none,
  // and then the decoders do not split records at all.
  virtual size_t FieldsNeeded() const = 0;
};
using OptimizerPtr = std::shared_ptr<const Optimizer>;

// Sends everything to no particular group.
class DefaultOptimizer final : public Optimizer {
 public:
  int CalcRepGroupID(const Fields&) const override { return -1; }
  size_t FieldsNeeded() const override { return 0; }
};

inline constexpr size_t kQueueCapacity = 128;

// The storage of batches the engine is done with, given back when it drops
// them, so that the next batches fill memory that is mapped already
// instead of fresh pages.
class BufferPool {
 public:
  // An empty buffer, with the room of a batch when one was given back.
  std::string Take();
  void Give(std::string buffer);

 private:
  static constexpr size_t kKept = 16;
  std::mutex mu_;
  std::vector<std::string> free_;
};

inline const core::Error ErrInvalidBatchSize = core::Sentinel("invalid batch size");

class Decoder {
 public:
  // nullptr optimizer: the default one. A batch size below 1 fails.
  static core::Result<std::unique_ptr<Decoder>> New(OptimizerPtr optimizer, int64_t batchSize);

  const Optimizer& optimizer() const { return *optimizer_; }
  // Routes and records one record (its line end included).
  core::Error OnRecord(const core::Context& ctx, std::string_view record, const Fields& fields);
  // Flushes every partly filled batch and closes the queue.
  core::Error OnEnd(const core::Context& ctx);
  // The next batch; nullptr once the queue is closed and empty.
  core::Result<BatchPtr> NextBatch(const core::Context& ctx);
  int64_t GetBatchSize() const { return batchSize_; }

 private:
  struct Recorder {
    int64_t lineNum = 0;  // records added since the decoder was made
    int64_t filled = 0;   // records in buffer
    std::string buffer;
  };
  Recorder& recorderOf(int target);
  Decoder(OptimizerPtr optimizer, int64_t batchSize);
  core::Error Send(const core::Context& ctx, int target, Recorder& r);

  OptimizerPtr optimizer_;
  int64_t batchSize_;
  int64_t batchID_ = 1;
  std::map<int, Recorder> recorders_;
  // The recorders of the targets -1 to kDirect - 2 (the groups), by
  // target + 1, found without a search.
  static constexpr size_t kDirect = 64;
  std::array<Recorder*, kDirect> direct_{};
  size_t reserve_ = 0;  // the size a fresh batch buffer starts with
  std::shared_ptr<BufferPool> buffers_ = std::make_shared<BufferPool>();
  core::Channel<BatchPtr> output_{kQueueCapacity};
};

}  // namespace vvz::loader::decoder::generic
