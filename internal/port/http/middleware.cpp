/*
 * Guards handlers in two ways: a thrown exception is logged and becomes a 500, and a handler that
 * ends past its deadline without a status gets a 504. Recoverer tracks the status through
 * StatusRecorder, while Timeout relies on the writer ignoring a second status.
 */
#include "internal/port/http/middleware.h"

#include <exception>

#include "internal/logger/silent/silent.h"

namespace vvz::port::http {

void StatusRecorder::WriteHeader(int code) {
  if (!written_) status_ = code;
  written_ = true;
  orig_.WriteHeader(code);
}

// A body without a status implies 200, so status_ keeps its initial value and a later WriteHeader
// no longer changes it.
core::Result<size_t> StatusRecorder::Write(std::string_view data) {
  written_ = true;
  return orig_.Write(data);
}

Middleware Recoverer(logger::LoggerPtr log) {
  if (!log) log = logger::silent::New();
  return [log](Handler next) -> Handler {
    return [log, next = std::move(next)](ResponseWriter& w, Request& r) {
      StatusRecorder rec(w);
      try {
        next(rec, r);
      } catch (const std::exception& e) {
        log->Errorf("panic={}", e.what());
        if (!rec.Written()) w.WriteHeader(500);
      } catch (...) {
        log->Errorf("panic={}", "unknown exception");
        if (!rec.Written()) w.WriteHeader(500);
      }
    };
  };
}

Middleware Timeout(core::Duration d) {
  return [d](Handler next) -> Handler {
    return [d, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto [ctx, cancel] = core::WithTimeout(r.Context(), d);
      r.SetContext(ctx);
      struct AfterHandler {
        core::Context ctx;
        core::CancelFunc cancel;
        ResponseWriter& w;
        ~AfterHandler() {
          // Runs on return and on a throw alike. The deadline is examined before cancel(), so that
          // this cancellation cannot affect the outcome.
          bool late = core::Is(ctx.Err(), core::ErrDeadlineExceeded);
          cancel();
          if (late) w.WriteHeader(504);
        }
      } after{ctx, cancel, w};
      next(w, r);
    };
  };
}

}  // namespace vvz::port::http
