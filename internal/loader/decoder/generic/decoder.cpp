#include "internal/loader/decoder/generic/decoder.h"

namespace vvz::loader::decoder::generic {

Decoder::Decoder(OptimizerPtr optimizer, int64_t batchSize)
    : optimizer_(std::move(optimizer)), batchSize_(batchSize) {}

core::Result<std::unique_ptr<Decoder>> Decoder::New(OptimizerPtr optimizer, int64_t batchSize) {
  if (batchSize < 1) return core::Fail(ErrInvalidBatchSize);
  if (!optimizer) optimizer = std::make_shared<DefaultOptimizer>();
  return std::unique_ptr<Decoder>(new Decoder(std::move(optimizer), batchSize));
}

core::Error Decoder::OnRecord(const core::Context& ctx, std::string_view record, const Fields& fields) {
  int target = optimizer_->CalcRepGroupID(fields);
  if (!last_ || target != lastTarget_) {
    last_ = &recorders_[target];
    lastTarget_ = target;
  }
  Recorder& r = *last_;
  if (r.buffer.capacity() < reserve_) r.buffer.reserve(reserve_);
  r.buffer.append(record);
  ++r.lineNum;
  if (r.lineNum % batchSize_ == 0) return Send(ctx, target, r);
  return {};
}

core::Error Decoder::Send(const core::Context& ctx, int target, Recorder& r) {
  if (r.buffer.empty()) return {};
  auto b = std::make_shared<Batch>();
  b->ID = batchID_++;
  int64_t rest = r.lineNum % batchSize_;
  b->Size = rest != 0 ? rest : batchSize_;
  b->RepGroupID = target;
  // The filled buffer becomes the batch's data; the next one starts with
  // room for as much.
  reserve_ = std::max(reserve_, r.buffer.size() + r.buffer.size() / 8);
  b->Data = std::move(r.buffer);
  r.buffer = std::string();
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
  if (b.error() == core::ErrChannelClosed) return BatchPtr();
  return core::Fail(b.error());
}

}  // namespace vvz::loader::decoder::generic
