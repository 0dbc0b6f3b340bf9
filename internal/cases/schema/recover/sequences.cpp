// Stage 8: the global sequences, made global again from the sequences that
// exist under the same schema and name on every group.

#include <fmt/format.h>

#include <algorithm>

#include "internal/cases/schema/recover/stages.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::recover {

namespace {

// Sequences that belong to an extension (dependency type 'e') are left out. The owning column
// comes from the automatic dependency ('a') that OWNED BY and serial columns create; the left
// joins keep sequences without an owner, with nulls in the three owner columns. The type is taken
// as text because createOptions passes it on as the "as=" option.
constexpr const char* kShardSequences =
    "SELECT s.schemaname::text AS schema_name, s.sequencename::text AS sequence_name, "
    "format_type(s.data_type, NULL) AS data_type, s.min_value, s.max_value, s.increment_by, s.cache_size, "
    "COALESCE(s.last_value, 0) AS last_value, dn.nspname::text AS owned_by_ns, dc.relname::text AS owned_by_table, "
    "a.attname::text AS owned_by_column "
    "FROM pg_sequences s JOIN pg_namespace n ON n.nspname = s.schemaname "
    "JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = s.sequencename AND c.relkind = 'S' "
    "LEFT JOIN pg_depend d ON d.classid = 'pg_class'::regclass AND d.objid = c.oid AND d.deptype = 'a' "
    "AND d.refclassid = 'pg_class'::regclass "
    "LEFT JOIN pg_class dc ON dc.oid = d.refobjid LEFT JOIN pg_namespace dn ON dn.oid = dc.relnamespace "
    "LEFT JOIN pg_attribute a ON a.attrelid = dc.oid AND a.attnum = d.refobjsubid "
    "WHERE NOT EXISTS (SELECT 1 FROM pg_depend e WHERE e.classid = 'pg_class'::regclass AND e.objid = c.oid "
    "AND e.deptype = 'e') "
    "ORDER BY s.schemaname, s.sequencename";
constexpr const char* kSequenceExists =
    "SELECT EXISTS (SELECT 1 FROM pg_sequences WHERE schemaname = $1 AND sequencename = $2)";
// PostgreSQL shows a null last_value for a sequence that has not been used yet, which is why the
// reader scans into an optional.
constexpr const char* kLastValue = "SELECT last_value FROM pg_sequences WHERE schemaname = $1 AND sequencename = $2";
constexpr const char* kSourceParams =
    "SELECT seqmin, seqmax, seqblk FROM korvane.sequence WHERE seqns = $1 AND seqname = $2";
constexpr const char* kCreateSequence = "SELECT korvane.create_sequence($1, $2, $3)";

// The columns whose default uses the sequence: the sequence matched in its
// own schema, partitions (their defaults follow the parent's) and foreign
// tables left out as the catalogue marks them.
constexpr const char* kDependedTables =
    "SELECT tn.nspname::text AS schema_name, t.relname::text AS table_name, a.attname::text AS column_name "
    "FROM pg_class t JOIN pg_namespace tn ON tn.oid = t.relnamespace "
    "JOIN pg_attribute a ON a.attrelid = t.oid "
    "JOIN pg_attrdef ad ON ad.adrelid = t.oid AND ad.adnum = a.attnum "
    "JOIN pg_depend d ON d.classid = 'pg_attrdef'::regclass AND d.objid = ad.oid "
    "JOIN pg_class s ON s.oid = d.refobjid AND d.refclassid = 'pg_class'::regclass "
    "JOIN pg_namespace sn ON sn.oid = s.relnamespace "
    "WHERE s.relkind = 'S' AND s.relname = $1 AND sn.nspname = $2 "
    "AND NOT t.relispartition AND t.relkind <> 'f' "
    "ORDER BY 1, 2, 3";

// The new sequence lives beside the old one in the same schema until the old one is dropped, so it
// needs another name: orders_id_seq is first made as orders_id_seq_temp.
std::string TempName(const SequencesStage::globalSequence& s) { return s.SequenceName + "_temp"; }

}  // namespace

StagePtr SequencesStage::Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                              const RepGroups& groups) const {
  return Make<SequencesStage>(std::move(cs), std::move(log), data, id, groups);
}

// Returns the target group's sequences that exist under the same schema and name on every group,
// by striking out those that any group lacks. The definitions (type, bounds, increment, owner) are
// the target group's own; the other groups are asked only whether the name exists.
core::Result<std::vector<SequencesStage::globalSequence>> SequencesStage::getSequences(const core::Context& parent,
                                                                                      pg::connect::Connect& conn) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::vector<globalSequence> seqs;
  if (auto err = conn.Select(ctx, seqs, kShardSequences)) {
    log_->Errorw("query sequences", "stage", Name(), "error", err);
    log_->Errorw("get sequences", "stage", Name(), "shard", Shard(), "error", err);
    return core::Fail(span->SetError(err));
  }
  for (const auto& [id, group] : rgs_) {
    // With no candidates left, the remaining groups cannot change the result and are not connected
    // to.
    if (seqs.empty()) break;
    auto other = connect(ctx, group);
    if (!other) return core::Fail(span->SetError(other.error()));
    // The closer is scoped to the loop body, so each group's connection is closed before the next
    // one is opened.
    ConnCloser closer(ctx, *other);
    // Going from the back keeps the indexes still to be visited valid after an erase. With three
    // entries, erasing index 1 moves only the entry at 2, which has already been checked. The
    // decrement inside the condition also ends the loop at zero without wrapping the unsigned
    // index.
    for (size_t i = seqs.size(); i-- > 0;) {
      bool exists = false;
      if (auto err = (*other)->Get(ctx, exists, kSequenceExists, {seqs[i].SchemaName, seqs[i].SequenceName})) {
        log_->Errorw("check sequence in pg_sequences", "stage", Name(), "error", err);
        log_->Errorw("check sequence in rg", "stage", Name(), "sequence", seqs[i].SequenceName, "shard",
                     group.MarloName, "error", err);
        return core::Fail(span->SetError(err));
      }
      if (!exists) seqs.erase(seqs.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  return seqs;
}

core::Result<bool> SequencesStage::IsNeeded(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return core::Fail(span->SetError(conn.error()));
  ConnCloser closer(ctx, *conn);
  auto stored = countRows(ctx, **conn, "korvane.sequence", "check korvane.sequence");
  if (!stored) return core::Fail(span->SetError(stored.error()));
  // A missing table settles the answer, so the round over all groups is spared.
  if (!*stored) return true;
  auto seqs = getSequences(ctx, **conn);
  if (!seqs) {
    log_->Errorw("get sequences", "stage", Name(), "error", seqs.error());
    return core::Fail(span->SetError(seqs.error()));
  }
  // The count compared is that of sequences common to all groups, so a sequence present on the
  // target alone does not count as a candidate.
  auto needed = decide(*stored, seqs->size(), ErrSequencesMismatch, "compare sequence count");
  if (!needed) return core::Fail(span->SetError(needed.error()));
  return *needed;
}

core::Error SequencesStage::Execute(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return span->SetError(conn.error());
  ConnCloser closer(ctx, *conn);
  // The candidates are gathered afresh, because IsNeeded keeps none of its findings in the stage.
  auto seqs = getSequences(ctx, **conn);
  if (!seqs) {
    log_->Errorw("get sequences", "stage", Name(), "error", seqs.error());
    return span->SetError(seqs.error());
  }
  if (auto err = recover(ctx, **conn, *seqs)) {
    log_->Errorw("recover sequences", "stage", Name(), "error", err);
    return span->SetError(err);
  }
  return {};
}

// Returns {minimum, maximum} for the values still free. Ascending from 1 to 1000 by 5 with 250
// used gives {255, 1000}; descending from -1 to -1000 by 10 with -40 used gives {-1000, -50}. Only
// the end the sequence starts from moves, and without a used value the sequence's own bounds are
// returned.
std::pair<int64_t, int64_t> SequencesStage::boundsAfter(const globalSequence& seq, std::optional<int64_t> furthest) {
  if (seq.IncrementBy < 0) return {seq.MinValue, furthest ? *furthest + seq.IncrementBy : seq.MaxValue};
  return {furthest ? *furthest + seq.IncrementBy : seq.MinValue, seq.MaxValue};
}

// Asks every group, the target included, for the last value of its own sequence of that name, and
// keeps the one furthest along in the sequence's direction. The result is empty when no group has
// used the sequence.
core::Result<std::optional<int64_t>> SequencesStage::furthestValue(const core::Context& parent,
                                                                   const globalSequence& seq) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::optional<int64_t> furthest;
  for (const auto& [id, group] : rgs_) {
    auto conn = connect(ctx, group);
    if (!conn) return core::Fail(span->SetError(conn.error()));
    ConnCloser closer(ctx, *conn);
    std::optional<int64_t> last;
    if (auto err = (*conn)->QueryRow(ctx, kLastValue, {seq.SchemaName, seq.SequenceName}).Scan(last)) {
      return core::Fail(span->SetError(err));
    }
    if (!last) continue;
    // Last values 120, 250 and 90 give 250 when ascending; -10 and -40 give -40 when descending.
    if (!furthest || (seq.IncrementBy < 0 ? *last < *furthest : *last > *furthest)) furthest = last;
  }
  return furthest;
}

// Builds the key=value strings that korvane.create_sequence takes as its third argument. The
// bounds and block size are given by the caller, since they may differ from the local sequence's;
// the rest comes from seq.
std::vector<std::string> SequencesStage::createOptions(const globalSequence& seq, int64_t min, int64_t max,
                                                       int64_t block) {
  std::vector<std::string> opts = {
      "as=" + seq.DataType,
      fmt::format("minvalue={}", min),
      fmt::format("maxvalue={}", max),
      fmt::format("increment={}", seq.IncrementBy),
      fmt::format("cache={}", seq.CacheSize),
      fmt::format("block_size={}", block),
  };
  // An owner needs both a table and a column; the schema is put in front only when known.
  if (seq.OwnedByTable && !seq.OwnedByTable->empty() && seq.OwnedByColumn && !seq.OwnedByColumn->empty()) {
    std::string owner;
    if (seq.OwnedByNamespace && !seq.OwnedByNamespace->empty()) owner = pg::QI(*seq.OwnedByNamespace) + ".";
    // Each part is quoted on its own, so that the dots between them stay separators.
    owner += pg::QI(*seq.OwnedByTable) + "." + pg::QI(*seq.OwnedByColumn);
    opts.push_back("owned_by=" + owner);
  }
  return opts;
}

// Replaces the plain sequences by global ones in three steps whose order matters. The new
// sequences must exist before defaults can point to them, the defaults must leave the old
// sequences before those can be dropped, and the old names must be free before the rename. Steps 2
// and 3 run outside the transaction of step 1, so a failure there does not undo the sequences
// already created.
core::Error SequencesStage::recover(const core::Context& parent, pg::connect::Connect& conn,
                                    const std::vector<globalSequence>& seqs) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);

  // Step 1: the new global sequences under their temporary names.
  auto err = conn.BeginFunc(ctx, [&](const core::Context& tctx, pg::connect::DML& tx) -> core::Error {
    for (const auto& seq : seqs) {
      // Without a source group the block size stays at the default, as the local catalogs hold
      // none.
      int64_t min = 0, max = 0, block = kDefaultBlockSize;
      if (sourceRg_) {
        auto source = connect(tctx, *sourceRg_);
        if (!source) return source.error();
        ConnCloser closer(tctx, *source);
        // The source's stored minimum, maximum and block size replace the starting values above.
        if (auto e = (*source)->QueryRow(tctx, kSourceParams, {seq.SchemaName, seq.SequenceName})
                         .Scan(min, max, block)) {
          log_->Errorw("query sequence params from source", "stage", Name(), "sequence", seq.SequenceName, "error",
                       e);
          return e;
        }
        // The source's bounds are those the sequence was made with; values
        // any group handed out since are never handed out again.
        auto furthest = furthestValue(tctx, seq);
        if (!furthest) return furthest.error();
        // The source's range is only ever narrowed: with a source minimum of 1 and 250 as the
        // furthest value of an ascending sequence by 1, low is 251 and so is the new minimum. If
        // nothing was used, low is the local minimum, and the stricter of the two counts.
        auto [low, high] = boundsAfter(seq, *furthest);
        if (seq.IncrementBy < 0) {
          max = std::min(max, high);
        } else {
          min = std::max(min, low);
        }
      } else {
        auto furthest = furthestValue(tctx, seq);
        if (!furthest) return furthest.error();
        // With no stored bounds to start from, both ends come from the target group's own sequence
        // and the values used.
        std::tie(min, max) = boundsAfter(seq, *furthest);
      }
      if (auto e = tx.Exec(tctx, kCreateSequence,
                           {seq.SchemaName, TempName(seq), createOptions(seq, min, max, block)})) {
        log_->Errorw("fill korvane.sequence", "stage", Name(), "shard", Shard(), "sequence", seq.SequenceName,
                     "error", e);
        return e;
      }
    }
    return {};
  });
  if (err) {
    log_->Errorw("execute transaction", "stage", Name(), "shard", Shard(), "error", err);
    return span->SetError(err);
  }

  // Step 2: the defaults of every group moved to the new sequences, the
  // old ones dropped.
  if (auto e = fixupCreatedSequences(ctx, seqs)) {
    log_->Errorw("fixup sequences", "stage", Name(), "shard", Shard(), "error", e);
    return span->SetError(e);
  }

  // Step 3: the old names back; the extension renames a global sequence on
  // every group.
  for (const auto& seq : seqs) {
    // The defaults set in step 2 survive the rename, because a regclass constant in a default is
    // stored as the sequence's object id and not as its name.
    const std::string rename = fmt::format("ALTER SEQUENCE {}.{} RENAME TO {}", pg::QI(seq.SchemaName),
                                           pg::QI(TempName(seq)), pg::QI(seq.SequenceName));
    if (auto e = conn.Exec(ctx, rename)) {
      log_->Errorw("rename sequence", "stage", Name(), "shard", Shard(), "sequence", seq.SequenceName, "error", e);
      return span->SetError(e);
    }
  }
  return {};
}

core::Result<std::vector<SequencesStage::dependedTable>> SequencesStage::getDependedTables(
    const core::Context& parent, pg::connect::Connect& conn, const globalSequence& seq) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::vector<dependedTable> out;
  // This query takes the sequence name first and the schema second, the reverse of the other
  // sequence queries here.
  if (auto err = conn.Select(ctx, out, kDependedTables, {seq.SequenceName, seq.SchemaName})) {
    log_->Errorw("query depended tables", "stage", Name(), "error", err);
    return core::Fail(span->SetError(err));
  }
  return out;
}

// Visits the groups one by one and, for each sequence, points the column defaults to the temporary
// name before dropping the old sequence. The DDL broadcast is switched off by a session setting,
// so it has to be set anew on each group's connection and before the first ALTER. The first error
// ends the round, leaving the groups already visited changed.
core::Error SequencesStage::fixupCreatedSequences(const core::Context& parent, const std::vector<globalSequence>& seqs) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  for (const auto& [id, group] : rgs_) {
    auto conn = connect(ctx, group);
    if (!conn) return span->SetError(conn.error());
    ConnCloser closer(ctx, *conn);
    // This stage visits every group itself.
    if (auto err = (*conn)->Exec(ctx, "SET korvane.broadcast_ddl = off")) return span->SetError(err);
    for (const auto& seq : seqs) {
      // Asked on the group at hand, since the tables using a sequence are read from that group's
      // own catalogs.
      auto tables = getDependedTables(ctx, **conn, seq);
      if (!tables) {
        log_->Errorw("get depended tables", "stage", Name(), "shard", group.MarloName, "error", tables.error());
        return span->SetError(tables.error());
      }
      const std::string target = pg::QI(seq.SchemaName) + "." + pg::QI(TempName(seq));
      for (const auto& t : *tables) {
        // The target is quoted twice, first as an identifier and then as a string literal: schema
        // App and sequence ids give '"App".ids_temp', which the regclass cast parses back into the
        // two names. On a partitioned table the new default also reaches its partitions, which the
        // query leaves out.
        const std::string alter = fmt::format("ALTER TABLE {}.{} ALTER COLUMN {} SET DEFAULT nextval({}::regclass)",
                                              pg::QI(t.SchemaName), pg::QI(t.TableName), pg::QI(t.ColumnName),
                                              pg::QL(target));
        if (auto err = (*conn)->Exec(ctx, alter)) {
          log_->Errorw("fixup depended tables", "stage", Name(), "shard", group.MarloName, "error", err);
          return span->SetError(err);
        }
      }
      // Without CASCADE, PostgreSQL refuses to drop a sequence that a default still uses, so a
      // default missed above shows up as an error instead of being lost. IF EXISTS lets the step
      // pass when the old sequence is already gone.
      const std::string drop =
          fmt::format("DROP SEQUENCE IF EXISTS {}.{}", pg::QI(seq.SchemaName), pg::QI(seq.SequenceName));
      if (auto err = (*conn)->Exec(ctx, drop)) {
        log_->Errorw("drop old sequence", "stage", Name(), "shard", group.MarloName, "sequence", seq.SequenceName,
                     "error", err);
        return span->SetError(err);
      }
    }
  }
  return {};
}

}  // namespace vvz::cases::schema::recover
