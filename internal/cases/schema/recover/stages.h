/*
 * Rebuilds the korvane metadata of a replication group from the PostgreSQL catalogs, split into
 * stages behind one Stage interface. Init makes a configured stage, IsNeeded tells whether its
 * part has to be recovered, and Execute does the work. The nested structs are the rows the stages'
 * queries return, tied to columns by DBFields. The table stages match objects between groups by
 * schema and name, because an oid means something only on the group that assigned it. Stages 4 and
 * 8 can also take a source group through WithSource, which has to be given before Execute runs.
 */
#pragma once
// The eight stages of the metadata recovery.

#include <regex>

#include "internal/cases/schema/recover/recover_stage.h"

namespace vvz::cases::schema::recover {

// The global and sharded table stages pass their sentinel to decide together with the two counts
// being compared, so the error tells which metadata table disagrees with the catalogs. Being
// inline, each sentinel is a single object for the whole program, whichever source file uses it.
inline const core::Error ErrRepGroupsMismatch = core::Sentinel("replication groups mismatch");
inline const core::Error ErrTablespacesMismatch = core::Sentinel("tablespaces mismatch");
inline const core::Error ErrGlobalTablesMismatch = core::Sentinel("global tables mismatch");
inline const core::Error ErrShardedTablesMismatch = core::Sentinel("sharded tables mismatch");
inline const core::Error ErrPartitionsMismatch = core::Sentinel("partitions mismatch");
inline const core::Error ErrSubPartitionsMismatch = core::Sentinel("subpartitions mismatch");
inline const core::Error ErrSequencesMismatch = core::Sentinel("sequences mismatch");

// 1: the extension itself.
class ExtensionStage final : public StageBase {
 public:
  core::Error Execute(const core::Context& ctx) override;
  // Const, so the stage it is called on serves as a pattern and stays unchanged; the store,
  // logger, cluster data and groups go to the stage that is returned.
  StagePtr Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                const RepGroups& groups) const override;
  // The result keeps three outcomes apart: work to do, nothing to do, and a check that failed. A
  // caller must look at the error before reading the bool.
  core::Result<bool> IsNeeded(const core::Context& ctx) override;
  std::string Name() const override { return "extension_stage"; }
};

// 2: korvane.repgroups from the group's foreign servers.
class RepGroupsStage final : public StageBase {
 public:
  struct foreignServer {
    int64_t ID = 0;
    // Optional, so that a NULL srvid stays distinct from an oid of 0.
    std::optional<uint32_t> ServerID;
    // Where a third argument is given, it is the column name the query has to return, so an alias
    // changed in the SQL must be changed here as well.
    static constexpr auto DBFields() {
      using namespace vvz::pg::connect;
      return std::make_tuple(VVZ_DB_FIELD(foreignServer, ID, "id"), VVZ_DB_FIELD(foreignServer, ServerID, "srvid"));
    }
  };
  core::Error Execute(const core::Context& ctx) override;
  StagePtr Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                const RepGroups& groups) const override;
  core::Result<bool> IsNeeded(const core::Context& ctx) override;
  std::string Name() const override { return "rep_groups_stage"; }
  core::Result<std::vector<foreignServer>> servers(const core::Context& ctx, pg::connect::Connect& conn);
};

// 3: korvane.global_tables from the tables every group has.
class GlobalTablesStage final : public StageBase {
 public:
  struct globalTable {
    // The oid on the target group. It goes into korvane.global_tables as relid and must not be
    // used to look the table up on another group, where the same table has an oid of its own.
    uint32_t OID = 0;
    std::string SchemaName;
    std::string TableName;
    static constexpr auto DBFields() {
      using namespace vvz::pg::connect;
      // SchemaName and TableName carry no explicit column name, while kGlobalCandidates returns
      // them as schema_name and table_name. Renaming a member can therefore break the match with
      // the query, even though no string here mentions it.
      return std::make_tuple(VVZ_DB_FIELD(globalTable, OID, "oid"), VVZ_DB_FIELD(globalTable, SchemaName),
                             VVZ_DB_FIELD(globalTable, TableName));
    }
  };
  core::Error Execute(const core::Context& ctx) override;
  StagePtr Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                const RepGroups& groups) const override;
  core::Result<bool> IsNeeded(const core::Context& ctx) override;
  std::string Name() const override { return "global_tables_stage"; }
  core::Result<std::vector<globalTable>> globalTables(const core::Context& ctx, pg::connect::Connect& conn);
};

// 4: korvane.sharded_tables from the partitioned tables, colocation and
// options from the source group.
class ShardedTablesStage final : public StageBase {
 public:
  struct shardedTable {
    uint32_t OID = 0;
    std::string SchemaName;
    std::string TableName;
    // The number of direct children in pg_inherits. A table with 16 partitions that are themselves
    // partitioned has 16 here, and a partitioned table without partitions has 0.
    int64_t NParts = 0;
    static constexpr auto DBFields() {
      using namespace vvz::pg::connect;
      return std::make_tuple(VVZ_DB_FIELD(shardedTable, OID, "oid"), VVZ_DB_FIELD(shardedTable, SchemaName),
                             VVZ_DB_FIELD(shardedTable, TableName), VVZ_DB_FIELD(shardedTable, NParts, "nparts"));
    }
  };
  core::Error Execute(const core::Context& ctx) override;
  StagePtr Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                const RepGroups& groups) const override;
  core::Result<bool> IsNeeded(const core::Context& ctx) override;
  std::string Name() const override { return "sharded_tables_stage"; }
  // Init does not hand sourceRg_ on, so the source has to be set on the stage Init returned, not
  // on the one it was called on. Without this call Execute only inserts the rows and leaves out
  // colocation and options.
  Stage& WithSource(const RepGroup& source) override {
    sourceRg_ = source;
    return *this;
  }
  // Reads only the group behind conn; unlike globalTables it does not compare with the other
  // groups.
  core::Result<std::vector<shardedTable>> getShardedTable(const core::Context& ctx, pg::connect::Connect& conn);
  // Needs sourceRg_ to be set, since it is dereferenced without a check, and needs the rows
  // already inserted in tx, since it only issues updates.
  core::Error updateShardedTablesFromSource(const core::Context& ctx, pg::connect::DML& tx,
                                            const std::vector<shardedTable>& rows);
};

// 5: korvane.parts from the partitions' names on every group.
class PartitionsStage final : public StageBase {
 public:
  struct part {
    uint32_t OID = 0;
    int64_t PNum = 0;
    // Like OID, this is a number of the group the row was read from. Compare it only with oids
    // from that same group.
    uint32_t InhParent = 0;
    // Marked "-" in DBFields where the other members have a column, so do not expect a column of
    // the partition query to carry it.
    int64_t RgID = 0;
    std::string Namespace;
    std::string TableName;
    static constexpr auto DBFields() {
      using namespace vvz::pg::connect;
      return std::make_tuple(VVZ_DB_FIELD(part, OID, "oid"), VVZ_DB_FIELD(part, PNum, "pnum"),
                             VVZ_DB_FIELD(part, InhParent, "inhparent"), VVZ_DB_FIELD(part, RgID, "-"),
                             VVZ_DB_FIELD(part, Namespace, "namespace"), VVZ_DB_FIELD(part, TableName));
    }
  };
  core::Error Execute(const core::Context& ctx) override;
  StagePtr Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                const RepGroups& groups) const override;
  core::Result<bool> IsNeeded(const core::Context& ctx) override;
  std::string Name() const override { return "partitions_stage"; }
  core::Result<std::vector<part>> getPartitions(const core::Context& ctx, pg::connect::Connect& target);
};

// 6: korvane.subparts from the first partition's sub-partitions.
class SubPartitionsStage final : public StageBase {
 public:
  struct subPart {
    uint32_t Rel = 0;
    int64_t SNum = 0;
    std::string Definition;
    static constexpr auto DBFields() {
      using namespace vvz::pg::connect;
      return std::make_tuple(VVZ_DB_FIELD(subPart, Rel, "rel"), VVZ_DB_FIELD(subPart, SNum, "snum"),
                             VVZ_DB_FIELD(subPart, Definition, "definition"));
    }
  };
  core::Error Execute(const core::Context& ctx) override;
  StagePtr Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                const RepGroups& groups) const override;
  core::Result<bool> IsNeeded(const core::Context& ctx) override;
  std::string Name() const override { return "sub_partitions_stage"; }
  core::Result<std::vector<subPart>> getSubParts(const core::Context& ctx, pg::connect::Connect& conn);
};

// 7: korvane.tablespaces from the group's tablespaces.
class TablespacesStage final : public StageBase {
 public:
  struct tablespace {
    // PostgreSQL assigns tablespace oids per server, so the same tablespace can have different
    // numbers on two groups.
    uint32_t Spcoid = 0;
    std::string Spcname;
    std::string Location;
    static constexpr auto DBFields() {
      using namespace vvz::pg::connect;
      return std::make_tuple(VVZ_DB_FIELD(tablespace, Spcoid, "spcoid"), VVZ_DB_FIELD(tablespace, Spcname, "spcname"),
                             VVZ_DB_FIELD(tablespace, Location, "location"));
    }
  };
  core::Error Execute(const core::Context& ctx) override;
  StagePtr Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                const RepGroups& groups) const override;
  core::Result<bool> IsNeeded(const core::Context& ctx) override;
  std::string Name() const override { return "tablespace_stage"; }
  core::Result<std::vector<tablespace>> tablespaces(const core::Context& ctx, pg::connect::Connect& conn);
};

// 8: the global sequences, made global again from the sequences every
// group has.
class SequencesStage final : public StageBase {
 public:
  struct globalSequence {
    std::string SchemaName;
    std::string SequenceName;
    std::string DataType;
    // A PostgreSQL sequence is smallint, integer or bigint, so int64_t holds the bounds of any of
    // them. A descending sequence normally has negative bounds.
    int64_t MinValue = 0;
    int64_t MaxValue = 0;
    // The sign gives the direction: with 1 the furthest value is the highest one handed out, with
    // -1 the lowest. PostgreSQL refuses an increment of zero, so a sequence read from the server
    // has a direction.
    int64_t IncrementBy = 0;
    int64_t CacheSize = 0;
    int64_t LastValue = 0;
    // An owning column is named by schema, table and column together. All three are optional
    // because a sequence need not be owned by a column.
    std::optional<std::string> OwnedByNamespace;
    std::optional<std::string> OwnedByTable;
    std::optional<std::string> OwnedByColumn;
    static constexpr auto DBFields() {
      using namespace vvz::pg::connect;
      return std::make_tuple(
          VVZ_DB_FIELD(globalSequence, SchemaName), VVZ_DB_FIELD(globalSequence, SequenceName),
          VVZ_DB_FIELD(globalSequence, DataType), VVZ_DB_FIELD(globalSequence, MinValue),
          VVZ_DB_FIELD(globalSequence, MaxValue), VVZ_DB_FIELD(globalSequence, IncrementBy),
          VVZ_DB_FIELD(globalSequence, CacheSize), VVZ_DB_FIELD(globalSequence, LastValue),
          VVZ_DB_FIELD(globalSequence, OwnedByNamespace, "owned_by_ns"),
          VVZ_DB_FIELD(globalSequence, OwnedByTable, "owned_by_table"),
          VVZ_DB_FIELD(globalSequence, OwnedByColumn, "owned_by_column"));
    }
  };
  struct dependedTable {
    std::string SchemaName;
    std::string TableName;
    std::string ColumnName;
    static constexpr auto DBFields() {
      using namespace vvz::pg::connect;
      return std::make_tuple(VVZ_DB_FIELD(dependedTable, SchemaName), VVZ_DB_FIELD(dependedTable, TableName),
                             VVZ_DB_FIELD(dependedTable, ColumnName));
    }
  };
  core::Error Execute(const core::Context& ctx) override;
  StagePtr Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                const RepGroups& groups) const override;
  core::Result<bool> IsNeeded(const core::Context& ctx) override;
  std::string Name() const override { return "sequences_stage"; }
  // Keeps a copy of the group, so the argument need not outlive the call. The return type is the
  // base Stage, so a chained call can use only what that interface offers.
  Stage& WithSource(const RepGroup& source) override {
    sourceRg_ = source;
    return *this;
  }

  // The block size of a new global sequence without a source group.
  static constexpr int64_t kDefaultBlockSize = 65536;

  core::Result<std::vector<globalSequence>> getSequences(const core::Context& ctx, pg::connect::Connect& conn);
  core::Error recover(const core::Context& ctx, pg::connect::Connect& conn, const std::vector<globalSequence>& seqs);
  core::Error fixupCreatedSequences(const core::Context& ctx, const std::vector<globalSequence>& seqs);
  core::Result<std::vector<dependedTable>> getDependedTables(const core::Context& ctx, pg::connect::Connect& conn,
                                                             const globalSequence& seq);
  // The options of the extension's create_sequence for the new global
  // sequence (the server's grammar takes no options of its own for a
  // sequence, so the extension's function makes it on every group).
  static std::vector<std::string> createOptions(const globalSequence& seq, int64_t min, int64_t max,
                                                int64_t block);
  // The bounds of the new sequence without a source group: it goes on one
  // step past the value furthest along its own direction that any group
  // handed out (nothing when no group used it), keeping its other bound.
  static std::pair<int64_t, int64_t> boundsAfter(const globalSequence& seq, std::optional<int64_t> furthest);
  // The furthest value handed out on any group along the sequence's
  // direction; nothing when no group used it.
  core::Result<std::optional<int64_t>> furthestValue(const core::Context& ctx, const globalSequence& seq);
};

}  // namespace vvz::cases::schema::recover
