#pragma once
// General-purpose middlewares of the HTTP routers.

#include "internal/core/duration.h"
#include "internal/logger/logger.h"
#include "internal/port/http/handler.h"

namespace vvz::port::http {

// Turns a handler that throws into a 500 answer without body (when it had
// not yet written a status) and logs "panic=<what>".
Middleware Recoverer(logger::LoggerPtr log);

// Gives the request's context a deadline of d; a handler that returns
// after the deadline without having written a status gets 504.
Middleware Timeout(core::Duration d);

// A writer that passes everything on and remembers the status written.
class StatusRecorder : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& orig) : orig_(orig) {}
  HeaderMap& Header() override { return orig_.Header(); }
  void WriteHeader(int code) override;
  core::Result<size_t> Write(std::string_view data) override;
  // The status written through this writer; 200 when none was.
  int Status() const { return status_; }
  bool Written() const { return written_; }

 private:
  ResponseWriter& orig_;
  int status_ = 200;
  bool written_ = false;
};

}  // namespace vvz::port::http
