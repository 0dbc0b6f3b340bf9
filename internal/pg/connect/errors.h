#pragma once
// Fixed errors of the connection layer and the server's own errors.

#include <string>

#include "internal/core/error.h"

namespace vvz::pg::connect {

inline const core::Error ErrNotFound = core::Sentinel("not found");
inline const core::Error ErrNoRows = core::Sentinel("no rows in result set");
inline const core::Error ErrNoTransaction = core::Sentinel("no transaction");
inline const core::Error ErrTransactionAlreadyBegin = core::Sentinel("transaction already begin");
// The client library ends every text at a NUL byte and would send what is
// left (a statement cut short, a connection without the user named after
// it): such a text is refused instead.
inline const core::Error ErrNulByte = core::Sentinel("text holds a NUL byte");
// What Row::Scan returns for a result without rows; same text as ErrNoRows
// but a different value.
inline const core::Error ErrRowNoRows = core::Sentinel("no rows in result set");

// An error reported by the server. Its text reads
// "SEVERITY: message (SQLSTATE xxxxx)".
class PgError : public core::ErrorNode {
 public:
  PgError(std::string severity, std::string code, std::string message, std::string detail, std::string hint)
      : severity_(std::move(severity)), code_(std::move(code)), message_(std::move(message)),
        detail_(std::move(detail)), hint_(std::move(hint)) {}
  std::string Text() const override { return severity_ + ": " + message_ + " (SQLSTATE " + code_ + ")"; }
  const std::string& Code() const { return code_; }
  const std::string& Severity() const { return severity_; }
  const std::string& Message() const { return message_; }
  const std::string& Detail() const { return detail_; }
  const std::string& Hint() const { return hint_; }

 private:
  std::string severity_, code_, message_, detail_, hint_;
};

// The SQLSTATE of the server error in err's chain, or "" when there is none.
std::string GetPgErrorCode(const core::Error& err);

}  // namespace vvz::pg::connect
