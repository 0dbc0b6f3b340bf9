#pragma once
// Errors of the object-store client: the one value every read gives for an
// absent object, and the error answers of the service with their code.

#include <string>
#include <vector>

#include "internal/core/error.h"

namespace vvz::adapter::s3 {

// The object is not there (the service's code "NoSuchKey", or a 404 to a
// HEAD request, which has no body to carry a code). Compare with core::Is.
inline const core::Error ErrObjectNotExist = core::Sentinel("object doesn't exist");
inline const core::Error ErrInvalidLogger = core::Sentinel("invalid logger");

// An error answer of the service: the HTTP status and the <Error>
// document's code and message.
class ServiceError final : public core::ErrorNode {
 public:
  ServiceError(long status, std::string code, std::string message, std::string resource)
      : status_(status), code_(std::move(code)), message_(std::move(message)), resource_(std::move(resource)) {}
  // "<message> (<code>, status <n>): <resource>"
  std::string Text() const override;
  long Status() const { return status_; }
  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  long status_;
  std::string code_, message_, resource_;
};

// The service's error code carried by err, or "" when err is no answer of
// the service.
std::string ErrorCode(const core::Error& err);

}  // namespace vvz::adapter::s3
