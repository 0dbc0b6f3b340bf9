/*
 * Passes entries that arrive through the plain Logger interface on to the daemon's logger and adds
 * one line of text per error entry to the ring. The text helpers here also serve the templates in
 * the header.
 */
#include "internal/keeper/klog.h"

#include <variant>

namespace vvz::keeper {
namespace {

// Strings and raw JSON are taken as they stand; null becomes "<nil>" and other types go through
// core::V.
std::string FieldText(const logger::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return "<nil>";
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, logger::Raw>) return v.json;
        else return core::V(v);
      },
      value);
}

}  // namespace

namespace detail {

std::string Sprint(const std::vector<SprintArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // For "a", 1, 2, "b" this gives "a1 2b".
    if (i > 0 && !args[i - 1].isText && !args[i].isText) out.push_back(' ');
    out += args[i].text;
  }
  return out;
}

}  // namespace detail

std::string formatKeyValuePairs(const std::vector<std::string>& list) {
  std::string out;
  // Keys sit at even positions, each followed by its value; an odd length leaves the last key
  // without one.
  for (size_t i = 0; i < list.size(); i += 2) {
    if (i) out += ", ";
    out += list[i] + ": " + (i + 1 < list.size() ? list[i + 1] : std::string("(no value)"));
  }
  return out;
}

void KLog::Write(logger::Level level, std::string message, logger::Fields fields, const std::source_location& loc) {
  std::string record;
  const bool is_error = level == logger::Level::Error;
  if (is_error) {
    // The record is built before the message and fields are moved into the inner logger, as they
    // cannot be relied on afterwards.
    record = message;
    if (!fields.empty()) {
      std::vector<std::string> list;
      for (const auto& f : fields) {
        list.push_back(f.key);
        list.push_back(FieldText(f.value));
      }
      record += ", " + formatKeyValuePairs(list);
    }
  }
  inner_->Write(level, std::move(message), std::move(fields), loc);
  if (is_error) errs_->addError(std::move(record));
}

// Several messages become one ring entry, so a single call takes one slot; the fields are not part
// of it.
void KLog::WriteEntries(logger::Level level, std::vector<std::string> messages, logger::Fields fields,
                        const std::source_location& loc) {
  std::string record;
  const bool is_error = level == logger::Level::Error;
  if (is_error) {
    for (size_t i = 0; i < messages.size(); ++i) record += (i ? " " : "") + messages[i];
  }
  inner_->WriteEntries(level, std::move(messages), std::move(fields), loc);
  if (is_error) errs_->addError(std::move(record));
}

}  // namespace vvz::keeper
