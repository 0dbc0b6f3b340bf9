#pragma once
// The benchmark schema types, their predefined schemas and the
// transaction script of the korvane schema.

#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/entities/bench/result.h"

namespace vvz::cases::bench {

inline constexpr std::string_view kSchemaSingle = "single";
inline constexpr std::string_view kSchemaSimple = "simple";
inline constexpr std::string_view kSchemaKorvane = "korvane";
inline constexpr std::string_view kSchemaCustom = "custom";

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");
inline const core::Error ErrSchemaNotValid = core::Sentinel("schema is not valid");
inline const core::Error ErrSchemaFileNotSet = core::Sentinel("schema file not set for custom test type");
inline const core::Error ErrTableNotExist = core::Sentinel("pgbench table not exist");
inline const core::Error ErrTableNotFilled = core::Sentinel("pgbench table not filled");
inline const core::Error ErrTablesNotFound = core::Sentinel("pgbench tables not found on any rg");
inline const core::Error ErrNoRepGroups = core::Sentinel("cannot load data when no repgroups defined");

// The benchmark tables, in the order they are visited.
inline constexpr std::string_view kTables[] = {"pgbench_accounts", "pgbench_branches", "pgbench_tellers",
                                               "pgbench_history"};

// An empty type stands for the korvane schema.
std::string_view Normalize(std::string_view type);
// ErrSchemaNotValid for a type other than the four (or empty).
core::Error ValidateType(std::string_view type);

// The predefined schema of a type (single, simple or korvane; empty for
// another type), with its placeholders.
entities::bench::Schema PredefinedSchema(std::string_view type);
// The predefined schema with the partitions, then the scale filled in.
std::string SchemaText(std::string_view type, int partitions, int scale);

// The transaction script of the korvane schema with its scale.
std::string KorvaneScript(int scale);

// DROP TABLE IF EXISTS of the four tables, one statement a line.
std::string DropTablesQuery();

}  // namespace vvz::cases::bench
