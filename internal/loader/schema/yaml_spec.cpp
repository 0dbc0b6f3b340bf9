/*
 * Turns YAML text into a Spec by walking the parsed node tree with a set of Read overloads, one
 * for each kind of field. Records are driven by their json::Describe field lists, so a field
 * described there is read from YAML too, and records and lists call Read again for what they
 * contain. The first mismatch stops the walk and comes back as an error with its line, while
 * exceptions from yaml-cpp are turned into errors at the entry point.
 */
#include "internal/loader/schema/yaml_spec.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <string>

namespace vvz::loader::schema {

namespace {

std::string KindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    default: return "!!str `" + n.Scalar() + "`";
  }
}

// The parser counts lines from zero, hence the + 1.
core::Error ShapeError(const YAML::Node& n, std::string_view want) {
  return core::Errorf("yaml: line {}: cannot unmarshal {} into {}", n.Mark().line + 1, KindOf(n), want);
}

// The readers of one field; a null node leaves the field as it was.
core::Error Read(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return ShapeError(n, "string");
  out = n.Scalar();
  return {};
}

core::Error Read(const YAML::Node& n, int& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return ShapeError(n, "int");
  const std::string& s = n.Scalar();
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole scalar must be a decimal number that fits an int: "+5" gives 5, while "0x10" stops
  // after the 0 and "12a" after the 12, so both are refused.
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return ShapeError(n, "int");
  out = v;
  return {};
}

core::Error Read(const YAML::Node& n, bool& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return ShapeError(n, "bool");
  const std::string& s = n.Scalar();
  // Just these spellings count; yes, no, on and off are refused.
  if (s == "true" || s == "True" || s == "TRUE") out = true;
  else if (s == "false" || s == "False" || s == "FALSE") out = false;
  else return ShapeError(n, "bool");
  return {};
}

// Declared ahead so that the record reader below can find it for list fields; the two call each
// other.
template <class T>
core::Error Read(const YAML::Node& n, std::vector<T>& out);

// A record: each of its described keys, matched exactly.
template <class T>
  requires json::Described<T>
core::Error Read(const YAML::Node& n, T& out) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return ShapeError(n, "record");
  core::Error first;
  std::apply(
      [&](const auto&... field) {
        ((first ? void() : [&] {
          const YAML::Node v = n[std::string(field.key)];
          // A missing key keeps the field's default, and keys that are not described are ignored.
          // Once first is set, the remaining fields are not read.
          if (v.IsDefined()) first = Read(v, out.*(field.member));
        }()),
         ...);
      },
      json::Describe<T>::fields);
  return first;
}

template <class T>
core::Error Read(const YAML::Node& n, std::vector<T>& out) {
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return ShapeError(n, "list");
  out.clear();
  for (const auto& item : n) {
    // A null item still adds an entry, holding the default value.
    T v{};
    if (auto err = Read(item, v)) return err;
    out.push_back(std::move(v));
  }
  return {};
}

}  // namespace

core::Result<Spec> DecodeYamlSpec(std::string_view text) {
  // The parser reports malformed text by throwing; it goes no further.
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return core::Fail(core::Errorf("yaml: {}", e.what()));
  }
  // Empty text parses to a null document, which is reported as an error, not taken as an empty
  // Spec.
  if (!doc.IsDefined() || doc.IsNull()) return core::Fail(core::New("EOF"));
  Spec spec;
  try {
    if (auto err = Read(doc, spec)) return core::Fail(err);
  } catch (const YAML::Exception& e) {
    return core::Fail(core::Errorf("yaml: {}", e.what()));
  }
  return spec;
}

}  // namespace vvz::loader::schema
