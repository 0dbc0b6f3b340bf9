// The cluster prepared for the migrated tables: its schemas, the source's
// extensions and the source's sequences as cluster-wide sequences.

#include "internal/loader/schema/loader.h"
#include "internal/loader/sqlnames.h"
#include "internal/pg/quote.h"

namespace vvz::loader::schema {

// Creates the missing schemas one at a time and stops at the first failure; schemas created before
// it stay. Without the create_schema option a missing schema ends the run.
core::Error Loader::prepareDestinationSchemas(const core::Context& ctx, pg::connect::Connect& master) {
  log->Info("check destination schemas");
  for (const auto& s : spec.Migrate.Schemas) {
    auto found = checkSchemaExists(ctx, master, "destination", s.Name);
    if (found) continue;
    // Absence arrives as ErrNotFound. Another error means the check itself failed and says nothing
    // about the schema, so it must not lead to a CREATE.
    if (!core::Is(found.error(), ErrNotFound)) return found.error();
    if (!checkOption("create_schema"))
      return logged(core::Errorf("{} schema {} not found. terminate process", "destination", s.Name));
    // The statement text travels as a parameter; the function runs it on
    // every group.
    std::string create = "CREATE SCHEMA " + QuoteIdentifier(s.Name);
    log->Debugf("SQL: {}", create);
    auto rows = master.Query(ctx, "SELECT korvane.broadcast_all_sql($1)", {create});
    core::Error err = rows ? core::Error() : rows.error();
    if (rows) {
      // The rows carry nothing needed here, but they are read to the end so that an error raised
      // during execution shows up in Err(). Closing them frees the master connection for the next
      // schema's query.
      while ((*rows)->Next()) {
      }
      err = (*rows)->Err();
      (*rows)->Close();
    }
    if (err) {
      log->Errorf("create {} schema {} error: {}", "destination", s.Name, err);
      return core::Errorw(err, "create {} schema {} error: {}", "destination", s.Name, err);
    }
    log->Infof("create {} schema {} success", "destination", s.Name);
  }
  return {};
}

// Extensions are not carried from group to group, so each group gets
// every extension of the source.
core::Error Loader::prepareDestinationExtensions(const core::Context& ctx, const ClusterData& data,
                                                 const RepGroups& rgs) {
  log->Info("check destination extensions");
  // With this option failures are logged and passed over at two levels: a group that can't be
  // reached is left out whole, while a failed extension only moves on to the next one on the same
  // group.
  const bool skip = checkOption("skip_create_extension_error");
  for (const auto& [id, rg] : rgs) {
    auto conn = makeConnect(ctx, data, rg);
    if (!conn) {
      auto err = logged(core::Errorw(conn.error(), "connect to rg {} ({}): {}", id, rg.MarloName, conn.error()));
      if (skip) continue;
      return err;
    }
    for (const auto& ext : createExtensions) {
      // IF NOT EXISTS lets a repeated run, or an extension the group already has, pass without an
      // error.
      if (auto err = execLogged(ctx, **conn, "CREATE EXTENSION IF NOT EXISTS " + QuoteIdentifier(ext))) {
        auto wrapped = logged(core::Errorw(err, "create extension {} rg {} ({}): {}", ext, id, rg.MarloName, err));
        if (skip) continue;
        (*conn)->Close(ctx);
        return wrapped;
      }
      log->Debugf("extension {} created", ext);
    }
    (*conn)->Close(ctx);
  }
  return {};
}

// The extension registers a sequence on every group itself; one group
// suffices.
core::Error Loader::prepareDestinationSequences(const core::Context& ctx, const ClusterData& data,
                                                const RepGroups& rgs) {
  // An empty list is normal: it is filled only when the create_sequence option is set. Past this
  // point rgs must hold at least one group, because its first entry is used.
  if (createSequences.empty()) return {};
  log->Info("update database sequences");
  const auto& [id, rg] = *rgs.begin();
  log->Debugf("sequences process on {}", rg.MarloName);
  auto conn = makeConnect(ctx, data, rg);
  if (!conn) {
    log->Errorf("connect to rg {} ({}) error: {}", id, rg.MarloName, conn.error());
    return conn.error();
  }
  // Closes the connection on every way out of the loop below, including the early error returns.
  // It holds ctx by reference, which is sound because the parameter outlives this local.
  struct Closer {
    pg::connect::ConnectPtr c;
    const core::Context& ctx;
    ~Closer() { c->Close(ctx); }
  } closer{*conn, ctx};
  for (const auto& s : createSequences) {
    std::string display = s.schema + "." + s.name;
    int64_t count = 0;
    auto err = (*conn)
                   ->QueryRow(ctx, "SELECT COUNT(*) FROM korvane.sequence WHERE seqname = $1 AND seqns = $2",
                              {s.name, s.schema})
                   .Scan(count);
    if (err) return logged(core::Errorw(err, "check sequence {} exists error: {}", display, err));
    // A sequence that already exists is left untouched, so its position isn't moved up to the
    // source's current value.
    if (count != 0) {
      log->Warnf("sequence {} already exists", display);
      continue;
    }
    // The new sequence starts above what the source handed out: a last value of 41 gives
    // minvalue=42, and an unused source sequence with start 1 and increment 1 has currentValue 0
    // and gives minvalue=1. Only this integer is formatted into the text; schema and name travel
    // as parameters.
    std::string sql = fmt::format(
        "SELECT korvane.create_sequence($1, $2, array['minvalue={}', 'cache=1', 'existsok=true'])", s.currentValue + 1);
    log->Debugf("SQL: {}", sql);
    auto rows = (*conn)->Query(ctx, sql, {s.schema, s.name});
    err = rows ? core::Error() : rows.error();
    if (rows) {
      while ((*rows)->Next()) {
      }
      err = (*rows)->Err();
      (*rows)->Close();
    }
    if (err) return logged(core::Errorw(err, "create sequence {} error: {}", display, err));
    log->Infof("create sequence {} success", display);
  }
  return {};
}

}  // namespace vvz::loader::schema
