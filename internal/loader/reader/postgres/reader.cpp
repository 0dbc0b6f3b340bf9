/*
 * Runs a COPY on a source database in a background thread and turns its output into batches. New
 * applies the options, connects, finds out whether the source needs a SELECT, builds the statement
 * and starts Run. CopyTo writes to a stream over DecoderSink, which passes its buffer to the
 * decoder; NextBatch drains the decoder and then reports copyError_, set together with done_ under
 * mu_. Once started, the connection belongs to that thread, which also closes it.
 */
#include "internal/loader/reader/postgres/reader.h"

#include <streambuf>

#include "internal/loader/sqlnames.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/conn.h"

namespace vvz::loader::reader::postgres {

namespace {

// Hands what a COPY writes to the decoder in chunks of up to 256 KiB; a
// failing Write fails the stream and is kept.
class DecoderSink final : public std::streambuf {
 public:
  DecoderSink(Decoder& d, const core::Context& ctx) : d_(d), ctx_(ctx), buf_(256 * 1024) {
    setp(buf_.data(), buf_.data() + buf_.size());
  }
  // The first failure sticks: later calls return it without another Write. The destructor does not
  // flush, so the owner must call this after the last output or lose the tail.
  core::Error Flush() {
    if (err_) return err_;
    auto n = pptr() - pbase();
    if (n > 0) err_ = d_.Write(ctx_, std::string_view(pbase(), static_cast<size_t>(n)));
    setp(buf_.data(), buf_.data() + buf_.size());
    return err_;
  }
  const core::Error& Err() const { return err_; }

 protected:
  // Called by the stream when the buffer is full; after the flush, ch becomes the first byte of
  // the emptied buffer. Returning eof makes the stream fail, which stops the writer.
  int_type overflow(int_type ch) override {
    if (Flush()) return traits_type::eof();
    if (ch != traits_type::eof()) {
      *pptr() = static_cast<char>(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return Flush() ? -1 : 0; }

 private:
  Decoder& d_;
  const core::Context& ctx_;
  std::vector<char> buf_;
  core::Error err_;
};

}  // namespace

Option WithLogger(logger::LoggerPtr log) {
  return [log = std::move(log)](Settings& s) -> core::Error {
    if (!log) return core::New("invalid logger value");
    s.log = log;
    return {};
  };
}
Option WithFormat(std::string format) {
  return [format = std::move(format)](Settings& s) -> core::Error {
    // The format goes into the COPY statement outside any quotes, so only these two words are
    // accepted.
    if (format != "text" && format != "csv") return core::New("invalid format value");
    s.format = format;
    return {};
  };
}
Option WithDelimiter(std::string v) {
  return [v = std::move(v)](Settings& s) -> core::Error { s.delimiter = v; return {}; };
}
Option WithNullMarker(std::string v) {
  return [v = std::move(v)](Settings& s) -> core::Error { s.nullMarker = v; return {}; };
}
Option WithQuote(std::string v) {
  return [v = std::move(v)](Settings& s) -> core::Error { s.quote = v; return {}; };
}
Option WithEscape(std::string v) {
  return [v = std::move(v)](Settings& s) -> core::Error { s.escape = v; return {}; };
}
Option WithFields(std::vector<std::string> v) {
  return [v = std::move(v)](Settings& s) -> core::Error { s.fields = v; return {}; };
}
Option WithConnectBuilder(ConnectBuilder b) {
  return [b = std::move(b)](Settings& s) -> core::Error { s.connBuilder = b; return {}; };
}

std::string MakeCopyCommand(const std::string& source, bool needSelect, const Settings& s) {
  // A parenthesis marks a query, whose fields go in as written: "(SELECT * FROM t) q" with fields
  // a and b+1 gives COPY (SELECT a,b+1 FROM (SELECT * FROM t) q) when needSelect is set.
  bool query = source.find('(') != std::string::npos;
  std::string fields;
  if (s.fields.empty()) {
    fields = "*";
  } else if (query) {
    for (const auto& f : s.fields) fields += (fields.empty() ? "" : ",") + f;
  } else {
    fields = QuoteFieldList(s.fields);
  }
  std::string sql = "COPY ";
  if (needSelect) {
    sql += "(SELECT " + fields + " FROM " + source + ")";
  } else {
    sql += source;
    if (fields != "*") sql += "(" + fields + ")";
  }
  // Each literal is left open for the next piece to close: in text format, delimiter ; and null
  // marker N give delimiter ';', NULL 'N'). An empty marker leaves NULL out, so the server's
  // default applies.
  sql += " TO STDOUT WITH (format " + s.format + ", delimiter '" + LiteralBody(s.delimiter);
  if (!s.nullMarker.empty()) sql += "', NULL '" + LiteralBody(s.nullMarker);
  if (s.format == "csv") sql += "', quote '" + LiteralBody(s.quote) + "', escape '" + LiteralBody(s.escape);
  sql += "')";
  return sql;
}

core::Result<std::unique_ptr<Reader>> Reader::New(const core::Context& ctx, const std::string& connstr,
                                                  const std::string& source, std::shared_ptr<Decoder> decoder,
                                                  const std::vector<Option>& options) {
  if (connstr.empty()) return core::Fail(core::New("invalid connect string"));
  if (source.empty()) return core::Fail(core::New("invalid source string"));
  std::unique_ptr<Reader> r(new Reader());
  r->s_.log = logger::silent::New();
  for (const auto& opt : options) {
    if (auto err = opt(r->s_)) return core::Fail(err);
  }
  // The default builder is made after the options have run, so it gets the chosen logger whatever
  // their order.
  if (!r->s_.connBuilder) {
    r->s_.connBuilder = [log = r->s_.log](const core::Context& c,
                                          const std::string& cs) -> core::Result<pg::connect::ConnectPtr> {
      auto conn = pg::connect::New(c, cs, log);
      if (!conn) return core::Fail(conn.error());
      return pg::connect::ConnectPtr(*conn);
    };
  }
  auto conn = r->s_.connBuilder(ctx, connstr);
  if (!conn) {
    r->s_.log->Errorf("connect to source database error: {}", conn.error());
    return core::Fail(core::Errorw(conn.error(), "connect to source database error: {}", conn.error()));
  }
  r->conn_ = *conn;
  r->s_.log->Info("connection to source database established");

  bool needSelect = source.find('(') != std::string::npos;
  if (!needSelect) {
    // Views, materialized views, partitioned and foreign tables have no
    // COPY of their own: they are read through a SELECT.
    std::string kind;
    // The cast to regclass resolves the name through the search path and fails for an unknown one.
    // Any failure of this query is reported as an invalid source.
    auto err = r->conn_->Get(ctx, kind, "SELECT c.relkind::text FROM pg_catalog.pg_class c WHERE c.oid = $1::regclass",
                             {source});
    if (err) {
      r->conn_->Close(ctx);
      return core::Fail(core::New("invalid source string"));
    }
    needSelect = kind == "v" || kind == "m" || kind == "p" || kind == "f";
  }
  r->copy_ = MakeCopyCommand(source, needSelect, r->s_);
  r->decoder_ = std::move(decoder);
  auto [own, cancel] = core::WithCancel(ctx);
  r->cancel_ = cancel;
  r->group_ = std::make_unique<core::TaskGroup>(own);
  r->group_->Go([raw = r.get()](const core::Context& c) {
    raw->Run(c);
    return core::Error();
  });
  return r;
}

void Reader::Run(const core::Context& ctx) {
  DecoderSink sink(*decoder_, ctx);
  std::ostream out(&sink);
  auto err = conn_->CopyTo(ctx, out, copy_);
  // The last partial buffer must reach the decoder before OnEnd. If the decoder refused data
  // during the COPY, its own error replaces the one from CopyTo, because it is nearer the cause.
  if (!err) err = sink.Flush();
  else if (sink.Err()) err = sink.Err();
  if (err) s_.log->Errorf("read data error: {}", err);
  // OnEnd runs after a failure too; without it NextBatch would wait on a queue that never ends.
  // Its error counts only when nothing failed before.
  auto endErr = decoder_->OnEnd(ctx);
  if (!err) err = endErr;
  conn_->Close(ctx);
  std::lock_guard lock(mu_);
  copyError_ = err;
  done_ = true;
  doneCv_.notify_all();
}

core::Result<BatchPtr> Reader::NextBatch(const core::Context& ctx) {
  auto b = decoder_->NextBatch(ctx);
  if (!b || *b) return b;
  // The queue is closed: the reading thread is about to set the outcome.
  std::unique_lock lock(mu_);
  doneCv_.wait(lock, [this] { return done_; });
  return core::Fail(copyError_ ? copyError_ : ErrEndOfInput);
}

Reader::~Reader() { Close(core::Context::Background()); }

void Reader::Close(const core::Context&) {
  std::call_once(once_, [this] {
    if (!group_) return;
    // Cancelling comes first: the thread may be waiting for room in a queue that nobody drains,
    // and Wait would then not return.
    cancel_();
    group_->Wait();
  });
}

}  // namespace vvz::loader::reader::postgres
