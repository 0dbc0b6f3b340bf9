/*
 * Gathers routed records into batches of a fixed record count and passes them on through a bounded
 * queue. OnRecord appends to the buffer of the record's target and calls Send when it is full;
 * OnEnd sends the partly filled ones and closes the queue, so it must come last. Recorders have no
 * lock, so records must come from one thread at a time, while NextBatch takes from the queue and
 * the pool has its own mutex.
 */
#include "internal/loader/decoder/generic/decoder.h"

namespace vvz::loader::decoder::generic {

std::string BufferPool::Take() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return {};
  std::string b = std::move(free_.back());
  free_.pop_back();
  b.clear();
  return b;
}

void BufferPool::Give(std::string buffer) {
  std::lock_guard lock(mu_);
  if (free_.size() < kKept) free_.push_back(std::move(buffer));
}

Decoder::Decoder(OptimizerPtr optimizer, int64_t batchSize)
    : optimizer_(std::move(optimizer)), batchSize_(batchSize) {}

core::Result<std::unique_ptr<Decoder>> Decoder::New(OptimizerPtr optimizer, int64_t batchSize) {
  if (batchSize < 1) return core::Fail(ErrInvalidBatchSize);
  if (!optimizer) optimizer = std::make_shared<DefaultOptimizer>();
  return std::unique_ptr<Decoder>(new Decoder(std::move(optimizer), batchSize));
}

Decoder::Recorder& Decoder::recorderOf(int target) {
  // Target -1 maps to slot 0 and 62 to slot 63; 63 and above use the map, as do targets below -1,
  // which wrap to huge values. Widening first keeps the addition from overflowing int.
  auto slot = static_cast<size_t>(static_cast<int64_t>(target) + 1);
  if (slot >= kDirect) return recorders_[target];
  // The pointer stays valid because std::map does not move its elements on insertion.
  if (!direct_[slot]) direct_[slot] = &recorders_[target];
  return *direct_[slot];
}

core::Error Decoder::OnRecord(const core::Context& ctx, std::string_view record, const Fields& fields) {
  int target = optimizer_->CalcRepGroupID(fields);
  Recorder& r = recorderOf(target);
  if (r.buffer.capacity() < reserve_) r.buffer.reserve(reserve_);
  r.buffer.append(record);
  ++r.lineNum;
  if (++r.filled == batchSize_) return Send(ctx, target, r);
  return {};
}

core::Error Decoder::Send(const core::Context& ctx, int target, Recorder& r) {
  if (r.buffer.empty()) return {};
  // The deleter holds its own reference to the pool, so a batch may outlive the decoder.
  BatchPtr b(new Batch(), [pool = buffers_](Batch* done) {
    pool->Give(std::move(done->Data));
    delete done;
  });
  b->ID = batchID_++;
  // With a batch size of 100 and 250 records, the last batch gets 50; a remainder of 0 means a
  // full batch.
  int64_t rest = r.lineNum % batchSize_;
  b->Size = rest != 0 ? rest : batchSize_;
  b->RepGroupID = target;
  r.filled = 0;
  // The filled buffer becomes the batch's data; the next one starts with
  // room for as much.
  reserve_ = std::max(reserve_, r.buffer.size() + r.buffer.size() / 8);
  b->Data = std::move(r.buffer);
  r.buffer = buffers_->Take();
  return output_.Send(ctx, std::move(b));
}

core::Error Decoder::OnEnd(const core::Context& ctx) {
  core::Error err;
  for (auto& [target, r] : recorders_) {
    if (err) break;
    if (r.lineNum % batchSize_ != 0) err = Send(ctx, target, r);
  }
  output_.Close();
  return err;
}

core::Result<BatchPtr> Decoder::NextBatch(const core::Context& ctx) {
  auto b = output_.Recv(ctx);
  if (b) return *b;
  // A closed and drained queue is the normal end, reported as a null batch without an error.
  if (b.error() == core::ErrChannelClosed) return BatchPtr();
  return core::Fail(b.error());
}

}  // namespace vvz::loader::decoder::generic
