/*
 * Parses YAML text into a node tree and reads single nodes as text, flags or lists, reporting
 * failures as core errors. FirstDocument comes first and turns yaml-cpp exceptions into errors;
 * the readers then take nodes from its tree. To them an absent or null node is not an error but an
 * empty value, and a node of the wrong shape fails through ShapeError with its line.
 */
#include "internal/pg/params/yaml_decode.h"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>

#include <exception>
#include <sstream>

namespace vvz::pg::params::yamldecode {
namespace {

// Sees whether the stream holds a document at all, without building it.
class NullHandler final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Goes by the node's shape, not its content or tag, so a plain 42 is reported as !!str.
std::string KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null: return "!!null";
    case YAML::NodeType::Scalar: return "!!str";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    default: return "an undefined node";
  }
}

}  // namespace

core::Error ShapeError(const YAML::Node& node, std::string_view want) {
  int line = node.Mark().line >= 0 ? node.Mark().line + 1 : 0;
  return core::Errorf("line {}: cannot decode {} into {}", line, KindName(node), want);
}

core::Result<YAML::Node> FirstDocument(std::string_view text) {
  try {
    std::istringstream probe{std::string(text)};
    YAML::Parser parser(probe);
    NullHandler handler;
    // YAML::Load returns a null node for an empty stream, just as for an explicit null; this probe
    // keeps them apart, so "" gives EOF and "~" a null node.
    if (!parser.HandleNextDocument(handler)) return core::Fail(core::New("EOF"));
    // The probe has consumed its stream, so loading needs a new one.
    std::istringstream in{std::string(text)};
    return YAML::Load(in);
  } catch (const std::exception& e) {
    return core::Fail(core::New(e.what()));
  }
}

core::Result<std::string> Text(const YAML::Node& node, std::string_view what) {
  if (!node || node.IsNull()) return std::string();
  if (!node.IsScalar()) return core::Fail(ShapeError(node, what));
  return node.Scalar();
}

// Unlike Text, keeps null (no value) apart from "" (a present, empty text).
core::Result<std::optional<std::string>> OptionalText(const YAML::Node& node, std::string_view what) {
  if (!node || node.IsNull()) return std::optional<std::string>();
  if (!node.IsScalar()) return core::Fail(ShapeError(node, what));
  return std::optional<std::string>(node.Scalar());
}

core::Result<bool> Bool(const YAML::Node& node, std::string_view what) {
  if (!node || node.IsNull()) return false;
  if (node.IsScalar()) {
    bool value = false;
    // decode returns false on unknown words, where as<bool>() would throw.
    if (YAML::convert<bool>::decode(node, value)) return value;
    return core::Fail(core::Errorf("line {}: cannot decode {} into {}", node.Mark().line + 1,
                                   node.Scalar(), what));
  }
  return core::Fail(ShapeError(node, what));
}

// An empty sequence gives a present, empty list, and a null item becomes "". The first item that
// is not a scalar fails the whole list.
core::Result<std::optional<std::vector<std::string>>> OptionalTexts(const YAML::Node& node, std::string_view what) {
  using Out = std::optional<std::vector<std::string>>;
  if (!node || node.IsNull()) return Out();
  if (!node.IsSequence()) return core::Fail(ShapeError(node, what));
  std::vector<std::string> out;
  for (const auto& item : node) {
    auto text = Text(item, "text");
    if (!text) return core::Fail(text.error());
    out.push_back(std::move(*text));
  }
  return Out(std::move(out));
}

}  // namespace vvz::pg::params::yamldecode
