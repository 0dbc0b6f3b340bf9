/*
 * Runs SQL text over one libpq connection and turns server failures into errors that carry the
 * SQLSTATE. Open hands out a session just for a connection that came up. Value and Exec build on
 * Query, while CopyIn drives the COPY exchange itself. Query and CopyIn first clear the stored
 * SQLSTATE, then read results until libpq returns null, because the connection takes no new
 * command before that.
 */
#include "platform/tests/pq_session.h"

#include "internal/core/format.h"

namespace vvz::platformtest {

core::Result<std::unique_ptr<Session>> Session::Open(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is formatted into the error before PQfinish
    // frees it.
    auto err = core::Errorf("connect: {}", PQerrorMessage(c));
    PQfinish(c);
    return core::Fail(err);
  }
  return std::unique_ptr<Session>(new Session(c));
}

Session::~Session() { PQfinish(conn_); }

core::Result<std::vector<Row>> Session::Query(const std::string& sql) {
  last_state_.clear();
  if (!PQsendQuery(conn_, sql.c_str())) return core::Fail(core::Errorf("send: {}", PQerrorMessage(conn_)));
  std::vector<Row> rows;
  core::Error failure;
  while (PGresult* res = PQgetResult(conn_)) {
    ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
      // A newer result replaces the older rows: "SELECT 1; SELECT 2" yields just the row 2.
      rows.clear();
      for (int r = 0; r < PQntuples(res); ++r) {
        Row row;
        for (int f = 0; f < PQnfields(res); ++f) {
          if (PQgetisnull(res, r, f)) row.emplace_back(std::nullopt);
          else row.emplace_back(std::string(PQgetvalue(res, r, f), PQgetlength(res, r, f)));
        }
        rows.push_back(std::move(row));
      }
    } else if (!failure) {
      // The first failure is kept and the loop goes on, since the remaining results must still be
      // read.
      const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
      last_state_ = state ? state : "";
      failure = core::Errorf("{} ({})", PQresultErrorMessage(res), last_state_);
    }
    PQclear(res);
  }
  if (failure) return core::Fail(failure);
  return rows;
}

core::Result<std::string> Session::Value(const std::string& sql) {
  auto rows = Query(sql);
  if (!rows) return core::Fail(rows.error());
  if (rows->size() != 1 || rows->front().size() != 1)
    return core::Fail(core::Errorf("want one value from {}, got {} rows", core::Quote(sql), rows->size()));
  return rows->front().front().value_or("");
}

core::Error Session::Exec(const std::string& sql) {
  auto rows = Query(sql);
  if (!rows) return rows.error();
  return {};
}

core::Error Session::CopyIn(const std::string& sql, const std::string& data) {
  last_state_.clear();
  PGresult* res = PQexec(conn_, sql.c_str());
  ExecStatusType st = PQresultStatus(res);
  PQclear(res);
  if (st != PGRES_COPY_IN) return core::Errorf("copy: {}", PQerrorMessage(conn_));
  if (PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1 || PQputCopyEnd(conn_, nullptr) != 1)
    return core::Errorf("copy: {}", PQerrorMessage(conn_));
  core::Error failure;
  // The server judges the rows after the end of the data, so a malformed row surfaces here and not
  // in PQputCopyData.
  while (PGresult* r = PQgetResult(conn_)) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK && !failure) {
      const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      last_state_ = state ? state : "";
      failure = core::Errorf("{} ({})", PQresultErrorMessage(r), last_state_);
    }
    PQclear(r);
  }
  return failure;
}

}  // namespace vvz::platformtest
