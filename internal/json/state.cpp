/*
 * Turns decoding failures into error values and message text. Each DecodeState::Scope pushes a
 * segment onto path_ and pops it again, so the path is right only while the scopes of the
 * enclosing keys are alive. FieldPath and TypeError join the keys of that path and take the record
 * name from its last segment; Annotate wraps an existing error with the same place.
 */
#include "internal/json/state.h"

#include "internal/core/format.h"

#include <fmt/format.h>

namespace vvz::json {

std::string UnmarshalTypeError::Text() const {
  if (field_.empty()) return fmt::format("json: cannot unmarshal {} into value of type {}", value_, type_);
  std::string where = record_.empty() ? field_ : fmt::format("{}.{}", record_, field_);
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", value_, where, type_);
}

std::string DecodeState::FieldPath() const {
  if (path_.empty()) return {};
  // The innermost record's name precedes the keys from the root: keys "spec" and "port" inside
  // record Spec give "Spec.spec.port". With an empty record the first key gets no leading dot.
  std::string out(path_.back().record);
  for (const auto& segment : path_) {
    if (!out.empty()) out += '.';
    out += segment.key;
  }
  return out;
}

core::Error DecodeState::TypeError(const ordered_json& value, std::string_view type) const {
  return TypeError(std::string(KindName(value)), type);
}

core::Error DecodeState::TypeError(std::string value, std::string_view type) const {
  std::string record, field;
  if (!path_.empty()) {
    record = path_.back().record;
    for (const auto& segment : path_) {
      if (!field.empty()) field += '.';
      field += segment.key;
    }
  }
  return core::MakeError<UnmarshalTypeError>(std::move(value), std::string(type), std::move(record),
                                             std::move(field));
}

core::Error DecodeState::Annotate(const core::Error& err) const {
  // Without the path check, an error at the top level would be wrapped with an empty field name.
  if (!err || path_.empty()) return err;
  return core::Errorw(err, "json: field {}: {}", FieldPath(), err);
}

std::string_view KindName(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::string:
      return "string";
    case ordered_json::value_t::boolean:
      return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float:
      return "number";
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

std::string Quote(std::string_view text) { return core::Quote(text); }

}  // namespace vvz::json
