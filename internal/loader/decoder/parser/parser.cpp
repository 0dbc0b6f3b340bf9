#include "internal/loader/decoder/parser/parser.h"

#include <cstring>

#include "internal/pg/copy/decode.h"

namespace vvz::loader::decoder::parser {

namespace {

const char* FindLF(const char* p, size_t n) { return static_cast<const char*>(std::memchr(p, '\n', n)); }

}  // namespace

core::Error Base::Record(const core::Context& ctx, std::string_view record) {
  size_t need = dec_->optimizer().FieldsNeeded();
  fields_.clear();
  if (need > 0) {
    // The text format's fields of the record, as far as the optimizer
    // reads them: line end removed, split at tabs, escapes undone.
    std::string_view line = record;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (scratch_.size() < need) scratch_.resize(need);
    size_t pos = 0;
    for (size_t i = 0; i < need; ++i) {
      size_t tab = line.find('\t', pos);
      std::string_view raw = line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
      fields_.push_back(pg::copy::DecodeFieldView(raw, scratch_[i]));
      if (tab == std::string_view::npos) break;
      pos = tab + 1;
    }
  }
  return dec_->OnRecord(ctx, record, fields_);
}

// Takes every complete record off the front of text; *used says how far.
core::Error Base::Drain(const core::Context& ctx, std::string_view text, size_t* used) {
  size_t off = 0;
  for (;;) {
    auto n = Cut(text.substr(off), false);
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto err = Record(ctx, text.substr(off, *n))) {
      *used = off;
      return err;
    }
    off += *n;
    Taken();
  }
  *used = off;
  return {};
}

core::Error Base::Write(const core::Context& ctx, std::string_view chunk) {
  size_t used = 0;
  if (data_.empty()) {
    // Straight from the chunk; only its unfinished tail is kept.
    auto err = Drain(ctx, chunk, &used);
    data_.assign(chunk.substr(used));
    return err;
  }
  data_.append(chunk);
  auto err = Drain(ctx, data_, &used);
  data_.erase(0, used);
  return err;
}

core::Error Base::OnEnd(const core::Context& ctx) {
  core::Error err;
  if (!data_.empty()) {
    auto n = Cut(data_, true);
    if (!n) err = n.error();
    else err = Record(ctx, data_);
    data_.clear();
  }
  auto endErr = dec_->OnEnd(ctx);
  return err ? err : endErr;
}

core::Result<std::unique_ptr<DecoderText>> DecoderText::New(generic::OptimizerPtr optimizer, int64_t batchSize) {
  auto dec = generic::Decoder::New(std::move(optimizer), batchSize);
  if (!dec) return core::Fail(dec.error());
  return std::unique_ptr<DecoderText>(new DecoderText(std::move(*dec)));
}

core::Result<size_t> DecoderText::Cut(std::string_view text, bool final) {
  if (const char* lf = FindLF(text.data(), text.size())) {
    ++line_;
    return static_cast<size_t>(lf - text.data()) + 1;
  }
  return final ? text.size() : 0;
}

core::Result<std::unique_ptr<DecoderCsv>> DecoderCsv::New(generic::OptimizerPtr optimizer, int64_t batchSize,
                                                          std::string quote, std::string escape,
                                                          size_t maxOpenRecord) {
  // The server's COPY takes one-byte quote and escape characters only.
  if (quote.size() != 1) return core::Fail(core::New("CSV quote must be a single one-byte character"));
  if (escape.size() != 1) return core::Fail(core::New("CSV escape must be a single one-byte character"));
  auto dec = generic::Decoder::New(std::move(optimizer), batchSize);
  if (!dec) return core::Fail(dec.error());
  return std::unique_ptr<DecoderCsv>(new DecoderCsv(std::move(*dec), quote[0], escape[0], maxOpenRecord));
}

// One pass over each byte of a record, however many chunks it comes in:
// the scan resumes where the last call stopped. Inside a quoted value the
// escape character followed by the quote character is a literal quote
// (with escape and quote the same, a doubled quote); a lone quote ends
// the value. A line feed outside quotes ends the record.
core::Result<size_t> DecoderCsv::Cut(std::string_view text, bool final) {
  const char* p = text.data();
  size_t n = text.size();
  size_t i = scanned_;
  while (i < n) {
    if (!inQuote_) {
      // Outside quotes only a line feed or a quote matters.
      const char* lf = FindLF(p + i, n - i);
      size_t end = lf ? static_cast<size_t>(lf - p) : n;
      const char* q = static_cast<const char*>(std::memchr(p + i, quote_, end - i));
      if (q) {
        inQuote_ = true;
        i = static_cast<size_t>(q - p) + 1;
        continue;
      }
      if (lf) {
        line_ += lines_ + 1;
        return end + 1;
      }
      i = n;
      break;
    }
    char ch = p[i];
    if (ch == escape_ && escape_ != quote_) {
      // An escaped quote or escape is taken as it is.
      if (i + 1 == n && !final) break;  // wait for the byte after it
      i += (i + 1 < n && (p[i + 1] == quote_ || p[i + 1] == escape_)) ? 2 : 1;
      continue;
    }
    if (ch == quote_) {
      if (escape_ == quote_) {
        if (i + 1 == n && !final) break;  // a doubled quote may follow
        if (i + 1 < n && p[i + 1] == quote_) {
          i += 2;
          continue;
        }
      }
      inQuote_ = false;
    } else if (ch == '\n') {
      ++lines_;
    }
    ++i;
  }
  scanned_ = i;
  if (inQuote_ && (final || n > maxOpen_)) {
    return core::Fail(core::Errorf("unclosed quote in the CSV record that begins at line {}", line_));
  }
  if (final) return n;
  return 0;
}

}  // namespace vvz::loader::decoder::parser
