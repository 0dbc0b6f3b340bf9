#pragma once
// The text and CSV decoders: they cut the input into records (a line of
// the text format; a CSV line, or several when a quoted value holds line
// feeds) and hand each to the batching core.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/loader/decoder/generic/decoder.h"
#include "internal/loader/reader/decoder.h"

namespace vvz::loader::decoder::parser {

// The longest CSV record kept while its quote is open; beyond it the quote
// is taken as never closed.
inline constexpr size_t kMaxOpenRecord = 64u << 20;

// Common part of both decoders: the pending input and the fields of a
// record for the optimizer.
class Base : public reader::Decoder {
 public:
  int64_t GetBatchSize() const override { return dec_->GetBatchSize(); }
  core::Result<BatchPtr> NextBatch(const core::Context& ctx) override { return dec_->NextBatch(ctx); }
  core::Error OnEnd(const core::Context& ctx) override;
  core::Error Write(const core::Context& ctx, std::string_view chunk) override;

 protected:
  explicit Base(std::unique_ptr<generic::Decoder> dec) : dec_(std::move(dec)) {}
  // The length of the first complete record of text, 0 when there is none
  // yet. `final` is set at the end of the input. CSV keeps its scan state
  // between calls; `text` then always starts at the same record.
  virtual core::Result<size_t> Cut(std::string_view text, bool final) = 0;
  // Called once a record was taken, so the next Cut starts afresh.
  virtual void Taken() {}
  core::Error Record(const core::Context& ctx, std::string_view record);

  std::unique_ptr<generic::Decoder> dec_;
  std::string data_;        // input received and not yet taken
  int64_t line_ = 1;        // the input line at which data_ starts
 private:
  core::Error Drain(const core::Context& ctx, std::string_view text, size_t* used);
  generic::Fields fields_;
  std::vector<std::string> scratch_;
};

class DecoderText final : public Base {
 public:
  static core::Result<std::unique_ptr<DecoderText>> New(generic::OptimizerPtr optimizer, int64_t batchSize);

 private:
  using Base::Base;
  core::Result<size_t> Cut(std::string_view text, bool final) override;
};

class DecoderCsv final : public Base {
 public:
  static core::Result<std::unique_ptr<DecoderCsv>> New(generic::OptimizerPtr optimizer, int64_t batchSize,
                                                       std::string quote, std::string escape,
                                                       size_t maxOpenRecord = kMaxOpenRecord);

 private:
  DecoderCsv(std::unique_ptr<generic::Decoder> dec, char quote, char escape, size_t maxOpen)
      : Base(std::move(dec)), quote_(quote), escape_(escape), maxOpen_(maxOpen) {}
  core::Result<size_t> Cut(std::string_view text, bool final) override;
  void Taken() override {
    scanned_ = 0;
    inQuote_ = false;
    lines_ = 0;
  }

  char quote_, escape_;
  size_t maxOpen_;
  // Scan state of the record at the front: bytes looked at, whether a
  // quoted value is open there, and the line feeds passed.
  size_t scanned_ = 0;
  bool inQuote_ = false;
  int64_t lines_ = 0;
};

}  // namespace vvz::loader::decoder::parser
