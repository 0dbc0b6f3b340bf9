#pragma once
// The YAML form of the migration file: keys matched exactly, unknown keys
// ignored, scalars converted to the records' field types.

#include <string_view>

#include "internal/core/error.h"
#include "internal/loader/schema/spec.h"

namespace vvz::loader::schema {

core::Result<Spec> DecodeYamlSpec(std::string_view text);

}  // namespace vvz::loader::schema
