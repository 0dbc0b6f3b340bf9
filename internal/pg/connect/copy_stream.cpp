// COPY in both directions over the connection's own protocol.
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "internal/core/errno_text.h"
#include "internal/pg/connect/conn.h"
#include "internal/pg/connect/cancel.h"
#include "internal/pg/redact.h"
#include "internal/tracing/span.h"

namespace vvz::pg::connect {

// Sends the text and reads results until the COPY state shows up; no error means the connection is
// now in copy mode and the caller must carry the transfer to its end. For "TRUNCATE t; COPY t FROM
// STDIN" the first result is PGRES_COMMAND_OK and the second PGRES_COPY_IN.
core::Error Conn::StartCopy(const core::Context& ctx, std::string_view sql, bool in) {
  if (IsClosed()) return core::New("conn closed");
  if (auto err = ctx.Err()) return err;
  std::string text(sql);
  if (!PQsendQuery(conn_, text.c_str())) return ConnError("send query failed");
  if (auto err = AwaitInput(ctx)) return WithContext(ctx, err);
  ResultPtr res(PQgetResult(conn_));
  // Statements ahead of the COPY in the same query (one implicit
  // transaction with it) report their completion first.
  while (res && PQresultStatus(res.get()) == PGRES_COMMAND_OK) {
    if (auto err = AwaitInput(ctx)) return WithContext(ctx, err);
    res.reset(PQgetResult(conn_));
  }
  // The results ran out without a copy state, as for a lone TRUNCATE, so nothing is left to drain
  // here.
  if (!res) return core::Errorf("statement is not a COPY {}", in ? "FROM STDIN" : "TO STDOUT");
  auto status = PQresultStatus(res.get());
  // The direction must match too: COPY ... TO STDOUT passed to CopyFrom gives PGRES_COPY_OUT and
  // is refused below.
  if (status == (in ? PGRES_COPY_IN : PGRES_COPY_OUT)) return {};
  core::Error err;
  if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
    // Taken before the reset below, which frees the result this error is read from.
    err = detail::ErrorFromResult(res.get());
  } else {
    err = core::Errorf("statement is not a COPY {}", in ? "FROM STDIN" : "TO STDOUT");
  }
  res.reset();
  // Whatever follows (an unexpected copy state, further results) is drained.
  auto rest = CollectResults(ctx);
  (void)rest;
  return WithContext(ctx, err);
}

core::Error Conn::CopyFrom(const core::Context& ctx, std::istream& source, std::string_view sql) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"query", RedactStatement(sql)}});
  auto fail = [&](core::Error err) {
    log_->Errorf("copy from error: {}", err);
    return span->SetError(err);
  };
  // Both come before OnDone is registered, so they cannot undo a Fire meant for this call.
  cancel_->Drain();
  cancel_->Rearm();
  auto on_done = sctx.OnDone([c = cancel_] { c->Fire(); });
  if (auto err = StartCopy(sctx, sql, true)) return fail(err);

  std::vector<char> buf(64 * 1024);
  core::Error local;
  // A source of 100000 bytes goes out as blocks of 65536 and 34464; the second read also sets eof,
  // which is why the block is sent before eof is tested. An empty source sends no block and still
  // ends the COPY properly.
  while (true) {
    if (auto err = sctx.Err()) {
      local = err;
      break;
    }
    source.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = source.gcount();
    if (n > 0 && PQputCopyData(conn_, buf.data(), static_cast<int>(n)) != 1) return fail(ConnError("copy failed"));
    if (source.bad()) {
      local = core::New("read copy source failed");
      break;
    }
    if (source.eof() || n == 0) break;
  }
  // A non-null text makes the server fail the COPY, so a source that broke off or a context that
  // ended leaves no partial load behind.
  if (PQputCopyEnd(conn_, local ? local.Text().c_str() : nullptr) != 1) return fail(ConnError("copy failed"));
  auto res = CollectResults(sctx);
  // Checked before the server's result, which in this case only reports the abort requested above.
  if (local) return fail(WithContext(sctx, local));
  if (!res) return fail(res.error());
  return {};
}

core::Error Conn::CopyTo(const core::Context& ctx, std::ostream& sink, std::string_view sql) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"query", RedactStatement(sql)}});
  auto fail = [&](core::Error err) {
    log_->Errorf("copy to error: {}", err);
    return span->SetError(err);
  };
  cancel_->Drain();
  cancel_->Rearm();
  auto on_done = sctx.OnDone([c = cancel_] { c->Fire(); });
  if (auto err = StartCopy(sctx, sql, false)) return fail(err);

  bool sink_failed = false;
  while (true) {
    char* data = nullptr;
    // Asynchronous mode: a positive n is the length of one row, 0 means no complete row has
    // arrived, -1 the end of the copy and -2 an error.
    int n = PQgetCopyData(conn_, &data, 1);
    if (n > 0) {
      // After a failed write the loop goes on reading and freeing rows without writing them, so
      // that the connection leaves copy mode.
      if (!sink_failed) {
        sink.write(data, n);
        if (!sink) {
          sink_failed = true;
          cancel_->Fire();  // stop the server; the rest is drained
        }
      }
      PQfreemem(data);
      continue;
    }
    if (n == -1) break;
    if (n == -2) return fail(WithContext(sctx, ConnError("copy failed")));
    // Nothing buffered: wait for the socket (or the context).
    int timeout = sctx.Done() ? 5000 : -1;
    pollfd fds[2] = {{PQsocket(conn_), POLLIN, 0}, {cancel_->wake_fd, POLLIN, 0}};
    int rc = poll(fds, 2, timeout);
    // An interrupted poll is no failure; the revents tests below need rc > 0, so the loop simply
    // tries again.
    if (rc < 0 && errno != EINTR) return fail(core::Errorf("poll: {}", core::ErrnoText(errno)));
    // Reachable only with the 5000 ms limit, that is, once the context is done and the server has
    // stayed silent.
    if (rc == 0) {
      Finish();
      return fail(sctx.Err() ? sctx.Err() : core::New("server did not answer"));
    }
    if (rc > 0 && fds[1].revents) cancel_->Drain();
    if (rc > 0 && fds[0].revents && !PQconsumeInput(conn_)) return fail(ConnError("connection lost"));
  }
  auto res = CollectResults(sctx);
  // Comes first because the cancel fired above can make the server's result an error as well.
  if (sink_failed) return fail(core::New("write copy sink failed"));
  if (!res) return fail(res.error());
  return {};
}

}  // namespace vvz::pg::connect
