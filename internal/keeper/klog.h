#pragma once
// The keeper's logger: every entry goes to the daemon's logger unchanged,
// and an error entry also enters the keeper's ring of recent errors.
//
// Called on a KLog itself, the three error forms record exactly:
//   Error(a, b)      the values one after another, a blank between two
//                    neighbours of which neither is text;
//   Errorf(f, ...)   the formatted text;
//   Errorw(m, k, v)  "m, k: v" (pairs joined by ", ", a key without a value
//                    as "k: (no value)", no pairs as "m, ").
// Through the plain Logger interface the values arrive rendered: an Error
// of several values records them joined by blanks, and an Errorw without
// pairs cannot be told from an Errorf and records the bare message.
// A logger derived with With is the daemon's own: its errors stay out of
// the ring.

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/core/format.h"
#include "internal/keeper/keeper_errors.h"
#include "internal/logger/logger.h"

namespace vvz::keeper {

namespace detail {
// One value of an Error call, with whether it is text (for the blanks).
struct SprintArg {
  template <typename T>
  SprintArg(const T& v, std::source_location l = std::source_location::current())  // NOLINT: implicit
      : loc(l) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      text = std::string(std::string_view(v));
      isText = true;
    } else {
      text = core::V(v);
    }
  }
  std::string text;
  bool isText = false;
  std::source_location loc;
};

std::string Sprint(const std::vector<SprintArg>& args);

template <typename T>
std::string PairText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) return std::string(std::string_view(v));
  else return core::V(v);
}
}  // namespace detail

// "k1: v1, k2: v2"; a last key without a value as "k: (no value)".
std::string formatKeyValuePairs(const std::vector<std::string>& list);

class KLog final : public logger::Logger {
 public:
  KLog(logger::LoggerPtr inner, std::shared_ptr<KeeperErrors> errs) : inner_(std::move(inner)), errs_(std::move(errs)) {}

  bool Enabled(logger::Level level) const override { return inner_->Enabled(level); }
  void Write(logger::Level level, std::string message, logger::Fields fields,
             const std::source_location& loc) override;
  void WriteEntries(logger::Level level, std::vector<std::string> messages, logger::Fields fields,
                    const std::source_location& loc) override;
  [[noreturn]] void Exit() override { inner_->Die(); }
  std::string GetLevel() const override { return inner_->GetLevel(); }
  void SetLevel(std::string_view level) override { inner_->SetLevel(level); }
  core::Error SetFormat(std::string_view format) override { return inner_->SetFormat(format); }
  void StackTrace(std::string_view level, std::source_location loc = std::source_location::current()) override {
    inner_->StackTrace(level, loc);
  }
  uint64_t LogCount() const override { return inner_->LogCount(); }
  std::shared_ptr<Logger> WithFields(logger::Fields fields) override { return inner_->WithFields(std::move(fields)); }

  template <typename... Vs>
  void Error(const detail::SprintArg& first, const Vs&... rest) {
    std::vector<detail::SprintArg> args{first, detail::SprintArg(rest)...};
    std::vector<std::string> messages;
    for (const auto& a : args) messages.push_back(a.text);
    if (inner_->Enabled(logger::Level::Error)) {
      inner_->WriteEntries(logger::Level::Error, std::move(messages), {}, first.loc);
    }
    errs_->addError(detail::Sprint(args));
  }
  template <typename... Args>
  void Errorf(logger::Format<std::type_identity_t<Args>...> f, Args&&... args) {
    std::string text = fmt::format(f.str, std::forward<Args>(args)...);
    if (inner_->Enabled(logger::Level::Error)) inner_->Write(logger::Level::Error, text, {}, f.loc);
    errs_->addError(std::move(text));
  }
  template <typename... KV>
  void Errorw(logger::Message m, const KV&... kv) {
    if (inner_->Enabled(logger::Level::Error)) {
      inner_->Write(logger::Level::Error, std::string(m.text), logger::MakeFields(kv...), m.loc);
    }
    errs_->addError(std::string(m.text) + ", " + formatKeyValuePairs({detail::PairText(kv)...}));
  }

  const logger::LoggerPtr& Inner() const { return inner_; }

 private:
  logger::LoggerPtr inner_;
  std::shared_ptr<KeeperErrors> errs_;
};

using KLogPtr = std::shared_ptr<KLog>;

}  // namespace vvz::keeper
