#pragma once
// The migration file of `load --schema`: which schemas, tables and roles of
// a source PostgreSQL database are carried into the cluster, and how. Read
// as JSON (keys matched without regard to letter case) when the file name
// ends in ".json", as YAML (keys matched exactly) otherwise; keys the
// records do not define are ignored in both.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/error.h"
#include "internal/json/descriptor.h"
#include "internal/logger/logger.h"

namespace vvz::loader::schema {

// What a table's `source` names.
enum SourceKind : int { kSourceTable = 0, kSourceView = 1, kSourceFunction = 2 };

// The parts of a table's `source`, unquoted.
struct Source {
  std::string Schema;
  std::string Name;
  bool IsFunc = false;
};

struct Table {
  std::string Name;
  std::string Destination;
  std::string Type;
  int Partitions = 0;
  std::string DistributedBy;
  std::string ColocatedWith;
  std::string Source;
  std::string SourcePK;
  int SourceType = kSourceTable;  // set by the source inspection, never read
  int Priority = 0;

  // Splits Source into schema, name and whether it names a function.
  core::Result<schema::Source> SourceInfo() const;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Table::Name), json::Field("destination", &Table::Destination),
                           json::Field("type", &Table::Type), json::Field("partitions", &Table::Partitions),
                           json::Field("distributedby", &Table::DistributedBy),
                           json::Field("colocatewith", &Table::ColocatedWith), json::Field("source", &Table::Source),
                           json::Field("source_pk", &Table::SourcePK), json::Field("priority", &Table::Priority));
  }
};

struct Schema {
  std::string Name;
  std::vector<Table> Tables;
  bool AllTables = false;
  std::string DefaultType;
  int DefaultPartitions = 0;
  std::vector<std::string> SkipTables;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Schema::Name), json::Field("tables", &Schema::Tables),
                           json::Field("all", &Schema::AllTables), json::Field("default_type", &Schema::DefaultType),
                           json::Field("default_partitions", &Schema::DefaultPartitions),
                           json::Field("skip_tables", &Schema::SkipTables));
  }
};

struct Role {
  std::string Name;
  std::string Password;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Role::Name), json::Field("password", &Role::Password));
  }
};

struct Migrate {
  std::vector<Schema> Schemas;
  std::vector<Role> Roles;
  std::vector<std::string> Options;
  std::string ConnStr;
  int Jobs = 0;
  int BatchSize = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("schemas", &Migrate::Schemas), json::Field("roles", &Migrate::Roles),
                           json::Field("options", &Migrate::Options), json::Field("connstr", &Migrate::ConnStr),
                           json::Field("jobs", &Migrate::Jobs), json::Field("batch", &Migrate::BatchSize));
  }
};

struct Spec {
  std::string Version;
  schema::Migrate Migrate;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &Spec::Version), json::Field("migrate", &Spec::Migrate));
  }
};

// The option names a migration file may list.
const std::vector<std::string_view>& OptionNames();

// Decodes the document: JSON when json, YAML otherwise. An empty document
// fails with the end-of-input error "EOF".
core::Result<Spec> DecodeSpec(std::string_view text, bool json);

// The checks of the file's own values, in order, filling the defaults of
// Migrate (a batch size of 0 becomes 1000); each failure is logged.
core::Error ValidateSpecValues(Spec& spec, logger::Logger& log);

// The type, partition count and distribution columns of a table of the
// schema; each failure is logged.
core::Error CheckTableSettings(const std::string& schema, const Table& table, logger::Logger& log);

}  // namespace vvz::loader::schema
