#include "internal/loader/marks.h"

#include <fmt/format.h>

#include "internal/loader/sqlnames.h"

namespace vvz::loader::marks {

core::Error Prepare(const core::Context& ctx, pg::connect::Connect& conn) {
  // Made once, also by two loads that start at once. The table belongs to
  // the extension, like its other state of this group, so that dumps and
  // the recovery of the extension's catalogue take it for none of the
  // user's tables.
  return conn.BeginFunc(ctx, [](const core::Context& c, pg::connect::DML& dml) -> core::Error {
    if (auto err = dml.Exec(c, fmt::format("SELECT pg_catalog.pg_advisory_xact_lock(pg_catalog.hashtext('{}'))", kTable)))
      return err;
    return dml.Exec(c, fmt::format("DO $$ BEGIN IF pg_catalog.to_regclass('{0}') IS NULL THEN "
                                   "CREATE TABLE {0} (load_id text NOT NULL, batch_id bigint NOT NULL, "
                                   "PRIMARY KEY (load_id, batch_id)); "
                                   "ALTER EXTENSION korvane ADD TABLE {0}; END IF; END $$",
                                   kTable));
  });
}

std::string Ahead(const std::string& load, int64_t batch) {
  return fmt::format("INSERT INTO {} VALUES ('{}', {}); ", kTable, LiteralBody(load), batch);
}

core::Result<bool> Claim(const core::Context& ctx, pg::connect::DML& dml, const std::string& load, int64_t batch) {
  int64_t added = 0;
  auto err = dml.Get(ctx, added,
                     fmt::format("WITH m AS (INSERT INTO {} VALUES ($1, $2) ON CONFLICT DO NOTHING RETURNING 1) "
                                 "SELECT count(*) FROM m",
                                 kTable),
                     {load, batch});
  if (err) return core::Fail(err);
  return added == 1;
}

core::Error Clear(const core::Context& ctx, pg::connect::Connect& conn, const std::string& load) {
  return conn.Exec(ctx, fmt::format("DELETE FROM {} WHERE load_id = $1", kTable), {load});
}

}  // namespace vvz::loader::marks
