#pragma once
// Small, exception-free readers over yaml-cpp: the first document of a
// text and typed values of its nodes, failing with "line N: ..." texts.

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vvz::pg::params::yamldecode {

// The first document of text; "EOF" when the text holds none (empty or
// only comments), the parser's message when it is malformed.
core::Result<YAML::Node> FirstDocument(std::string_view text);

// Null gives the empty text; a scalar its text; anything else fails.
core::Result<std::string> Text(const YAML::Node& node, std::string_view what);
// Null gives none; a scalar its text; anything else fails.
core::Result<std::optional<std::string>> OptionalText(const YAML::Node& node, std::string_view what);
// Null gives false.
core::Result<bool> Bool(const YAML::Node& node, std::string_view what);
// Null gives none; a sequence of scalars its texts.
core::Result<std::optional<std::vector<std::string>>> OptionalTexts(const YAML::Node& node, std::string_view what);

// "line N: cannot decode !!seq into <want>"
core::Error ShapeError(const YAML::Node& node, std::string_view want);

}  // namespace vvz::pg::params::yamldecode
