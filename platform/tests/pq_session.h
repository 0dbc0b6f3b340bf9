#pragma once
// A bare libpq session for the extension tests: statements run as text,
// results come back as rows of text, failures as errors with the server's
// SQLSTATE. Blocking calls honour a statement_timeout set per session.

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace vvz::platformtest {

using Row = std::vector<std::optional<std::string>>;

class Session {
 public:
  static core::Result<std::unique_ptr<Session>> Open(const std::string& conninfo);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one or more statements; the rows of the last one.
  core::Result<std::vector<Row>> Query(const std::string& sql);
  // The single value of a one-row, one-column result ("" for NULL).
  core::Result<std::string> Value(const std::string& sql);
  core::Error Exec(const std::string& sql);
  // COPY ... FROM STDIN with data as the whole input.
  core::Error CopyIn(const std::string& sql, const std::string& data);
  // SQLSTATE of the last failure ("" when the last call succeeded).
  const std::string& LastState() const { return last_state_; }

 private:
  explicit Session(PGconn* c) : conn_(c) {}
  PGconn* conn_;
  std::string last_state_;
};

}  // namespace vvz::platformtest
