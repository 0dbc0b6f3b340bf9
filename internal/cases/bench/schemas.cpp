/*
 * Supplies the SQL that prepares the pgbench tables and the transaction that runs on the colocated
 * layout. A type passes through Normalize, PredefinedSchema puts the drops in front of the
 * matching table definitions, and SchemaText fills in the partitions and the scale. KorvaneScript
 * depends on the keys chosen in kKorvane, so the two have to change together.
 */
#include "internal/cases/bench/schemas.h"

#include <fmt/format.h>

namespace vvz::cases::bench {
namespace {

// IF EXISTS lets the first run on an empty database pass.
constexpr const char* kDrop =
    "DROP TABLE IF EXISTS pgbench_accounts;\n"
    "DROP TABLE IF EXISTS pgbench_branches;\n"
    "DROP TABLE IF EXISTS pgbench_tellers;\n"
    "DROP TABLE IF EXISTS pgbench_history;\n";

// Plain tables without a WITH clause, so the number of partitions has no place in this text.
constexpr const char* kSingle =
    "CREATE TABLE pgbench_accounts (aid {{aid_type}} NOT NULL PRIMARY KEY, bid integer, abalance integer, "
    "filler character(84));\n"
    "CREATE TABLE pgbench_branches (bid integer NOT NULL PRIMARY KEY, bbalance integer, filler character(88));\n"
    "CREATE TABLE pgbench_tellers (tid integer NOT NULL PRIMARY KEY, bid integer, tbalance integer, "
    "filler character(84));\n"
    "CREATE TABLE pgbench_history (tid integer, bid integer, aid {{aid_type}}, delta integer, mtime timestamp, "
    "filler character(22));\n";

// Each of branches, accounts and tellers is distributed by its own key and history by aid, so the
// rows of one branch may be spread over several parts.
constexpr const char* kSimple =
    "CREATE TABLE pgbench_branches (bid integer NOT NULL PRIMARY KEY, bbalance integer, filler character(88)) "
    "WITH (distributed_by = 'bid', num_parts = {{partitions}});\n"
    "CREATE TABLE pgbench_accounts (aid {{aid_type}} NOT NULL PRIMARY KEY, bid integer, abalance integer, "
    "filler character(84)) WITH (distributed_by = 'aid', num_parts = {{partitions}});\n"
    "CREATE TABLE pgbench_tellers (tid integer NOT NULL PRIMARY KEY, bid integer, tbalance integer, "
    "filler character(84)) WITH (distributed_by = 'tid', num_parts = {{partitions}});\n"
    "CREATE TABLE pgbench_history (tid integer, bid integer, aid {{aid_type}}, delta integer, mtime timestamp, "
    "filler character(22)) WITH (distributed_by = 'aid', num_parts = {{partitions}});\n";

// All four tables are distributed by bid and colocated with branches, which is created first
// because the others name it. That keeps a branch's rows together, and the primary keys of
// accounts and tellers therefore begin with bid.
constexpr const char* kKorvane =
    "CREATE TABLE public.pgbench_branches (bid integer NOT NULL, bbalance integer, filler character(88)) "
    "WITH (distributed_by = 'bid', num_parts = {{partitions}});\n"
    "CREATE TABLE public.pgbench_accounts (aid {{aid_type}} NOT NULL, bid integer, abalance integer, "
    "filler character(84)) "
    "WITH (distributed_by = 'bid', num_parts = {{partitions}}, colocate_with = 'pgbench_branches');\n"
    "CREATE TABLE public.pgbench_history (tid integer, bid integer, aid {{aid_type}}, delta integer, "
    "mtime timestamp without time zone, filler character(22)) "
    "WITH (distributed_by = 'bid', num_parts = {{partitions}}, colocate_with = 'pgbench_branches');\n"
    "CREATE TABLE public.pgbench_tellers (tid integer NOT NULL, bid integer, tbalance integer, "
    "filler character(84)) "
    "WITH (distributed_by = 'bid', num_parts = {{partitions}}, colocate_with = 'pgbench_branches');\n"
    "ALTER TABLE public.pgbench_accounts ADD CONSTRAINT pgbench_accounts_pkey PRIMARY KEY (bid, aid);\n"
    "ALTER TABLE public.pgbench_branches ADD CONSTRAINT pgbench_branches_pkey PRIMARY KEY (bid);\n"
    "ALTER TABLE public.pgbench_tellers ADD CONSTRAINT pgbench_tellers_pkey PRIMARY KEY (bid,tid);\n";

}  // namespace

std::string_view Normalize(std::string_view type) { return type.empty() ? kSchemaKorvane : type; }

// Names are compared exactly, including case. An empty type passes, as Normalize turns it into
// korvane.
core::Error ValidateType(std::string_view type) {
  type = Normalize(type);
  if (type == kSchemaKorvane || type == kSchemaSimple || type == kSchemaSingle || type == kSchemaCustom) return {};
  return ErrSchemaNotValid;
}

// Custom and unknown types give an empty schema without even the drops, so handleBench reads the
// file for custom and does not come here.
entities::bench::Schema PredefinedSchema(std::string_view type) {
  type = Normalize(type);
  const char* body = "";
  if (type == kSchemaSingle) body = kSingle;
  else if (type == kSchemaSimple) body = kSimple;
  else if (type == kSchemaKorvane) body = kKorvane;
  else return entities::bench::Schema("");
  return entities::bench::Schema(std::string(kDrop) + body);
}

std::string SchemaText(std::string_view type, int partitions, int scale) {
  entities::bench::Schema withParts(PredefinedSchema(type).WithPartitions(partitions));
  return withParts.WithScale(scale);
}

// For bid 3 the formulas give aid 200001 to 300000 and tid 21 to 30, matching the 100000 accounts
// and 10 tellers that pgbench creates per branch. Each UPDATE and SELECT also filters by bid, the
// distribution column. The scale must be that of the initialisation: a larger one picks branches
// that do not exist, a smaller one leaves some unused.
std::string KorvaneScript(int scale) {
  return fmt::format(
      "\\set scale {}\n"
      "\\set bid random(1, 1 * :scale)\n"
      "\\set aid random(1, 100000) + 100000 * (:bid - 1)\n"
      "\\set tid random(1, 10) + 10 * (:bid - 1)\n"
      "\\set delta random(-5000, 5000)\n"
      "\n"
      "BEGIN;\n"
      "UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE bid = :bid and aid = :aid;\n"
      "SELECT abalance FROM pgbench_accounts WHERE bid = :bid and aid = :aid;\n"
      "UPDATE pgbench_tellers SET tbalance = tbalance + :delta WHERE bid = :bid and tid = :tid;\n"
      "UPDATE pgbench_branches SET bbalance = bbalance + :delta WHERE bid = :bid;\n"
      "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (:tid, :bid, :aid, :delta, "
      "CURRENT_TIMESTAMP);\n"
      "END;",
      scale);
}

std::string DropTablesQuery() { return kDrop; }

}  // namespace vvz::cases::bench
