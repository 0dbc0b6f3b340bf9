#pragma once
// How every component runs SQL: a Connector opens connections; a Connect is
// one open connection, a Tx the same connection inside a transaction, a
// TinyTx the narrow handle of a transaction that someone else finishes.
// DML holds the statements a connection and a transaction share.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/pg/connect/errors.h"
#include "internal/pg/connect/oid.h"
#include "internal/pg/connect/rows.h"
#include "internal/pg/connect/scan.h"
#include "internal/pg/connect/value.h"
#include "internal/pg/connstr.h"

namespace vvz::pg::connect {

// The parameters of an open connection.
struct Config {
  std::string Host;
  uint16_t Port = 0;
  std::string User;
  std::string Password;
  std::string Database;
  std::string SSLKey;
  std::string SSLCert;
  std::string SSLRootCert;
  std::string SSLMode;

  // PGPASSWORD when SSLCert is empty, else the four PGSSL* variables, for
  // each setter (default: the process environment).
  void SetAccessEnvs(const std::vector<SetEnvFunc>& setters) const;
};

struct ConnOptions {
  std::string DBName;
  std::string UserGroup;
};
using Option = std::function<core::Error(ConnOptions&)>;
// Each sets its field only when given a non-empty text.
Option WithDBName(std::string name);
Option WithUserGroup(std::string group);
// Applies the options in order to empty ConnOptions; the first option that
// fails ends it with that option's error.
core::Result<ConnOptions> ProcessOptions(const std::vector<Option>& options);

class DML {
 public:
  virtual ~DML() = default;

  // COPY ... FROM STDIN fed from source / COPY ... TO STDOUT written to sink.
  virtual core::Error CopyFrom(const core::Context& ctx, std::istream& source, std::string_view sql) = 0;
  virtual core::Error CopyTo(const core::Context& ctx, std::ostream& sink, std::string_view sql) = 0;
  // Without arguments the text goes as one simple query (several
  // statements allowed); with arguments it is one statement with parameters.
  virtual core::Error Exec(const core::Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  virtual core::Result<RowsPtr> Query(const core::Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  virtual Row QueryRow(const core::Context& ctx, std::string_view sql, const Args& args = {}) = 0;

  // Every row into dest (emptied first).
  template <class E>
  core::Error Select(const core::Context& ctx, std::vector<E>& dest, std::string_view sql, const Args& args = {});
  // Exactly one row into dest; "scanning one: not found" without rows.
  template <class T>
  core::Error Get(const core::Context& ctx, T& dest, std::string_view sql, const Args& args = {});

 public:
  // Hooks of the implementation for the two templates above.
  virtual const API& ScanAPI() const = 0;
  virtual void LogQueryFailed(std::string_view sql, const core::Error& err) = 0;
  virtual void LogScanFailed(std::string_view sql, const core::Error& err) = 0;
};

class TinyTx {
 public:
  virtual ~TinyTx() = default;
  virtual core::Error Close(const core::Context& ctx) = 0;
  virtual core::Error Commit(const core::Context& ctx) = 0;
  virtual core::Error Rollback(const core::Context& ctx) = 0;
};

class Tx : public virtual DML, public virtual TinyTx {
 public:
  // PREPARE TRANSACTION 'gid': the transaction lives on in the server.
  virtual core::Error PrepareTransaction(const core::Context& ctx, std::string_view gid) = 0;
};
using TxPtr = std::shared_ptr<Tx>;

using TxFunc = std::function<core::Error(const core::Context& ctx, DML& dml)>;

class Connect : public virtual DML {
 public:
  // A transaction, isolation level read committed; the same connection.
  virtual core::Result<TxPtr> Begin(const core::Context& ctx) = 0;
  // Begin, body, Commit when the body succeeded; rolls back otherwise.
  virtual core::Error BeginFunc(const core::Context& ctx, const TxFunc& body) = 0;
  virtual core::Error Close(const core::Context& ctx) = 0;
  virtual connect::Config Config() const = 0;
  std::string GetPgErrorCode(const core::Error& err) const { return connect::GetPgErrorCode(err); }
  virtual bool IsClosed() const = 0;
  // Gives a pooled connection back; nothing for a plain one.
  virtual void Release() = 0;
};
using ConnectPtr = std::shared_ptr<Connect>;

class Connector {
 public:
  virtual ~Connector() = default;
  virtual core::Result<ConnectPtr> Connect(const core::Context& ctx, std::string_view connstr) = 0;
  // A connector whose connections log nothing.
  virtual std::shared_ptr<Connector> NoLogger() = 0;
};
using ConnectorPtr = std::shared_ptr<Connector>;

// ---- templates ----

template <class E>
core::Error DML::Select(const core::Context& ctx, std::vector<E>& dest, std::string_view sql, const Args& args) {
  auto rows = Query(ctx, sql, args);
  if (!rows) {
    LogQueryFailed(sql, rows.error());
    return rows.error();
  }
  auto err = ScanAll(ScanAPI(), dest, **rows);
  (*rows)->Close();
  if (err) {
    LogScanFailed(sql, err);
    return err;
  }
  return {};
}

template <class T>
core::Error DML::Get(const core::Context& ctx, T& dest, std::string_view sql, const Args& args) {
  auto rows = Query(ctx, sql, args);
  if (!rows) {
    LogQueryFailed(sql, rows.error());
    return rows.error();
  }
  auto err = ScanOne(ScanAPI(), dest, **rows);
  (*rows)->Close();
  if (!err) return {};
  LogScanFailed(sql, err);
  core::Error cause = err;
  if (err == ErrNoRowFound) cause = ErrNotFound;
  else if (err == ErrRowNoRows) cause = ErrNoRows;
  return core::Errorw(cause, "scanning one: {}", cause);
}

}  // namespace vvz::pg::connect
