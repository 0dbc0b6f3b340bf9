#pragma once
// Decoding options, the state a decoder carries through a document, and the
// typed errors it reports.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vvz::json {

using ordered_json = nlohmann::ordered_json;

struct DecodeOptions {
  // Reject keys that match no field, at any depth.
  bool strict = false;
};

// A value of the wrong kind for its destination, e.g.
//   json: cannot unmarshal string into field Spec.spec.port of type int
// record is the innermost record being decoded and field the path of keys
// from the document's root; both are empty at the top level.
class UnmarshalTypeError final : public core::ErrorNode {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string record, std::string field)
      : value_(std::move(value)), type_(std::move(type)), record_(std::move(record)), field_(std::move(field)) {}
  std::string Text() const override;

  const std::string& value() const { return value_; }
  const std::string& type() const { return type_; }
  const std::string& record() const { return record_; }
  const std::string& field() const { return field_; }

 private:
  std::string value_, type_, record_, field_;
};

// Malformed document text; offset counts the bytes read up to the end of
// the token at fault.
class SyntaxError final : public core::ErrorNode {
 public:
  SyntaxError(std::string message, std::size_t offset) : message_(std::move(message)), offset_(offset) {}
  std::string Text() const override { return message_; }
  std::size_t offset() const { return offset_; }

 private:
  std::string message_;
  std::size_t offset_;
};

// Where the decoder is in the document, handed to every Codec::Decode so
// that its errors can name the field.
class DecodeState {
 public:
  explicit DecodeState(DecodeOptions options = {}) : options_(options) {}

  const DecodeOptions& options() const { return options_; }

  // "Record.key.key" for the value being decoded; empty at the top level.
  std::string FieldPath() const;

  // A type error for `value` at the current place; type is the destination
  // type's name as messages show it.
  core::Error TypeError(const ordered_json& value, std::string_view type) const;
  // The same with the value described explicitly ("number 300").
  core::Error TypeError(std::string value, std::string_view type) const;

  // "json: field Record.key: <err>", still recognisable as err; err itself
  // at the top level. Returns no error for no error.
  core::Error Annotate(const core::Error& err) const;

  // Marks entering a key of a record (record = its name) or of a map
  // (record empty); undone when the guard goes.
  class Scope {
   public:
    Scope(DecodeState& state, std::string_view key, std::string_view record) : state_(state) {
      state_.path_.push_back({key, record.empty() && !state_.path_.empty() ? state_.path_.back().record : record});
    }
    ~Scope() { state_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    DecodeState& state_;
  };

 private:
  struct Segment {
    std::string_view key;
    std::string_view record;
  };
  DecodeOptions options_;
  std::vector<Segment> path_;
};

// The kind of a JSON value as type errors name it: "string", "number",
// "bool", "array", "object" or "null".
std::string_view KindName(const ordered_json& value);

// Text in double quotes with escapes, for messages.
std::string Quote(std::string_view text);

}  // namespace vvz::json
