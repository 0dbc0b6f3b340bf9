#pragma once
// The little XML the service's answers and our request bodies need: a
// reader of one document into a tree of elements with their text (no
// attributes, namespace prefixes dropped), and text escaping.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vvz::adapter::s3 {

struct XMLNode {
  std::string Name;
  std::string Text;  // the element's own character data, entities decoded
  std::vector<XMLNode> Children;

  // The first child of that name, or nullptr.
  const XMLNode* Child(std::string_view name) const;
  // The text of the first child of that name, "" without one.
  std::string ChildText(std::string_view name) const;
};

// The document's root element; malformed text fails with
// "malformed XML: <what> at offset <n>".
core::Result<XMLNode> ParseXML(std::string_view text);

// Text with &, <, >, " and ' written as entities, and control characters
// as character references.
std::string EscapeXML(std::string_view text);

}  // namespace vvz::adapter::s3
