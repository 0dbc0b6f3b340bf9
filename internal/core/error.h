#pragma once
// Errors are values. An Error is either empty (no error) or points at an
// immutable node holding its text and up to two wrapped causes. Fixed error
// values ("sentinels") are compared by identity through any depth of
// wrapping with Is; typed errors are found through the chain with As.

#include <expected>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vvz::core {

class Error;

// Base of every error node. Typed errors derive from it and are created
// with MakeError<T>(...).
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error, causes included.
  virtual std::string Text() const = 0;
  // The directly wrapped causes (zero, one or two).
  virtual std::vector<Error> Causes() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error text; "<nil>" for no error.
  std::string Text() const;
  const ErrorNode* node() const { return node_.get(); }

  // Identity: the same error value, not the same text.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A new error with the given text.
Error New(std::string text);

// A fixed error value; define it once (usually `inline const Error X =
// Sentinel("...")` in a header) and compare with Is.
inline Error Sentinel(std::string text) { return New(std::move(text)); }

// "prefix: cause"; returns no error when cause is empty.
Error Wrap(const Error& cause, std::string_view prefix);

// Formats `fmt` with fmt-style "{}" arguments and wraps the causes: the text
// is exactly the formatted text (write the cause's "{}" into it yourself,
// the way "%w" works), while Is and As see through to the causes.
Error WrapText(std::string text, Error cause);
Error WrapText(std::string text, Error cause1, Error cause2);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// Errorw formats a message whose arguments include the wrapped error; the
// error stays recognisable through the result.
//   Errorw(err, "failed to find file {}: {}", path, err)
template <typename... Args>
Error Errorw(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return WrapText(fmt::format(format, std::forward<Args>(args)...), cause);
}

// Joins several errors (empty ones skipped) into one whose text is their
// texts separated by line feeds; Is and As see every one of them.
Error Join(const std::vector<Error>& errors);

// True when err or any error it wraps is target (by identity).
bool Is(const Error& err, const Error& target);

// The first node in err's chain of type T, or nullptr.
template <typename T>
const T* As(const Error& err);

// Creates an error from a typed node: MakeError<MyError>(args...).
template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorNode, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a Result-returning function.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

namespace detail {
bool WalkChain(const Error& err, const void* ctx, bool (*visit)(const ErrorNode*, const void*));
}

template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  detail::WalkChain(err, &found, [](const ErrorNode* node, const void* ctx) {
    if (auto typed = dynamic_cast<const T*>(node)) {
      *static_cast<const T**>(const_cast<void*>(ctx)) = typed;
      return true;
    }
    return false;
  });
  return found;
}

}  // namespace vvz::core

template <>
struct fmt::formatter<vvz::core::Error> : fmt::formatter<std::string_view> {
  auto format(const vvz::core::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};
