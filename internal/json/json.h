#pragma once
// The JSON codec of the system's documents.
//
// Writing: keys in descriptor order, omit rules per field, map keys in
// ascending byte order of their text (integer keys as decimal text, so 10
// comes before 2), <, > and & in strings as \u003c, \u003e and \u0026.
//
// Reading: keys match fields without regard to ASCII letter case, an exact
// match winning; unknown keys are ignored unless DecodeOptions::strict.
// Only the keys present change the destination, so defaults set beforehand
// survive. After a type error decoding goes on with the next key; the first
// error is returned. No function here throws.

#include <string>
#include <string_view>

#include "internal/json/codec.h"
#include "internal/json/core_codecs.h"
#include "internal/json/decode.h"
#include "internal/json/descriptor.h"
#include "internal/json/encode.h"
#include "internal/json/source.h"
#include "internal/json/state.h"
#include "internal/json/text.h"

namespace vvz::json {

template <class T>
ordered_json ToJSON(const T& value) {
  return detail::EncodeValue(value);
}

// Compact text. Never fails: NaN and infinite floats are written as null;
// use TryEncode where such values can occur and must be refused.
template <class T>
std::string Encode(const T& value) {
  return Dump(ToJSON(value));
}

// Indented text, one member per line, "key": value.
template <class T>
std::string EncodeIndent(const T& value, std::string_view indent = "  ") {
  return Dump(ToJSON(value), indent);
}

// As Encode and EncodeIndent, failing with "json: unsupported value: NaN"
// (or +Inf, -Inf) for floats without a JSON form.
template <class T>
core::Result<std::string> TryEncode(const T& value) {
  return TryDump(ToJSON(value));
}
template <class T>
core::Result<std::string> TryEncodeIndent(const T& value, std::string_view indent = "  ") {
  return TryDump(ToJSON(value), indent);
}

// Decodes a value tree into out, which keeps whatever the tree leaves out.
template <class T>
core::Error FromJSON(const ordered_json& value, T& out, DecodeOptions options = {}) {
  DecodeState state(options);
  return detail::DecodeValue(value, out, state);
}

// The same inside a Codec::Decode, continuing the document's state so that
// errors name the full field path.
template <class T>
core::Error FromJSON(const ordered_json& value, T& out, DecodeState& state) {
  return detail::DecodeValue(value, out, state);
}

// Malformed text leaves out untouched; otherwise it is read straight into
// out, without a value tree (but for raw values and Codec types).
template <class T>
core::Error Decode(std::string_view text, T& out, DecodeOptions options = {}) {
  if (auto err = Validate(text)) return err;
  Source src(text);
  DecodeState state(options);
  return detail::DecodeValue(src, out, state);
}

template <class T>
core::Result<T> Decode(std::string_view text, DecodeOptions options = {}) {
  T out{};
  if (auto err = Decode(text, out, options)) return core::Fail(std::move(err));
  return out;
}

}  // namespace vvz::json
