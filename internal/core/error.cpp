/*
 * Builds errors as immutable shared nodes that carry a text and, when wrapped or joined, the
 * errors that caused them. Matching walks from an error down through its causes and compares node
 * identity, so wrapping changes the text but leaves the original error findable.
 */
#include "internal/core/error.h"

namespace vvz::core {
namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorNode {
 public:
  WrappedError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace

// Having no causes is the default, which ends the walk at plain text errors.
std::vector<Error> ErrorNode::Causes() const { return {}; }

std::string Error::Text() const { return node_ ? node_->Text() : std::string("<nil>"); }

// Each call makes a new node, so two errors with the same text do not match each other.
Error New(std::string text) { return Error(std::make_shared<const TextError>(std::move(text))); }

Error Wrap(const Error& cause, std::string_view prefix) {
  // No error in gives no error out, so a result can be wrapped without testing it first.
  if (!cause) return {};
  return WrapText(fmt::format("{}: {}", prefix, cause.Text()), cause);
}

Error WrapText(std::string text, Error cause) {
  std::vector<Error> causes;
  // Unlike Wrap, a missing cause still yields an error, just one without causes.
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<const WrappedError>(std::move(text), std::move(causes)));
}

Error WrapText(std::string text, Error cause1, Error cause2) {
  std::vector<Error> causes;
  if (cause1) causes.push_back(std::move(cause1));
  if (cause2) causes.push_back(std::move(cause2));
  return Error(std::make_shared<const WrappedError>(std::move(text), std::move(causes)));
}

Error Join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  std::string text;
  for (const auto& err : errors) {
    if (!err) continue;
    // kept is still empty for the first real error, so newlines fall only between texts.
    if (!kept.empty()) text += '\n';
    text += err.Text();
    kept.push_back(err);
  }
  if (kept.empty()) return {};
  // A single error is returned as it is, without an extra node around it.
  if (kept.size() == 1) return kept.front();
  return Error(std::make_shared<const WrappedError>(std::move(text), std::move(kept)));
}

namespace detail {
// Visits the error itself, then each cause depth first, and stops at the first match. The visitor
// is a plain function pointer, so its state travels through ctx.
bool WalkChain(const Error& err, const void* ctx, bool (*visit)(const ErrorNode*, const void*)) {
  if (!err) return false;
  if (visit(err.node(), ctx)) return true;
  for (const auto& cause : err.node()->Causes()) {
    if (WalkChain(cause, ctx, visit)) return true;
  }
  return false;
}
}  // namespace detail

bool Is(const Error& err, const Error& target) {
  // With no target, the match holds only when err is no error either.
  if (!target) return !err;
  const ErrorNode* wanted = target.node();
  return detail::WalkChain(err, wanted, [](const ErrorNode* node, const void* ctx) {
    return node == static_cast<const ErrorNode*>(ctx);
  });
}

}  // namespace vvz::core
