/*
 * The foreign-data wrapper of the replication groups' servers.
 *
 * It is the stock one for PostgreSQL servers with a few of its callbacks
 * wrapped:
 *  - the groups a transaction reads and writes through it are recorded, so
 *    that a transaction that wrote on several groups commits atomically
 *    (twophase.c) and remote sessions name their coordinator;
 *  - an update that moves a row of a partition held by another group to a
 *    partition elsewhere (its distribution key changed) deletes the row
 *    there and inserts it through the partitioned table, as the server
 *    itself moves rows between local partitions; such updates are not
 *    pushed down whole to the other group, which could not move the row;
 *  - a group whose server is still in recovery refuses writes as if the
 *    transaction were read-only: the client is told the group cannot take
 *    writes now, a connection-class error it may retry.
 */
#include "korvane.h"

#include "access/table.h"
#include "catalog/partition.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "executor/executor.h"
#include "executor/spi.h"
#include "foreign/fdwapi.h"
#include "foreign/foreign.h"
#include "miscadmin.h"
#include "nodes/execnodes.h"
#include "optimizer/optimizer.h"
#include "parser/parsetree.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/partcache.h"
#include "utils/rel.h"
#include "utils/syscache.h"

static FdwRoutine *base = NULL;

int
kv_server_group(Oid serverid)
{
	ForeignServer *s = GetForeignServerExtended(serverid, FSV_MISSING_OK);
	int			rgid = 0;
	char		tail;

	if (s == NULL || sscanf(s->servername, "korvane_rg_%d%c", &rgid, &tail) != 1)
		return 0;
	return rgid;
}

static Oid
kv_rel_server(Relation rel)
{
	return GetForeignTable(RelationGetRelid(rel))->serverid;
}

static void
kv_note_rel(Relation rel, Oid userid, bool wrote)
{
	Oid			serverid = kv_rel_server(rel);
	int			rgid = kv_server_group(serverid);

	kv_xact_callback_first();
	if (rgid > 0)
		kv_note_group(rgid, serverid, OidIsValid(userid) ? userid : GetUserId(), wrote);
}

/* The user the wrapper connects for, as it decides it for a range table entry. */
static Oid
kv_rte_user(EState *estate, Index rti)
{
	RangeTblEntry *rte;

	if (rti == 0)
		return GetUserId();
	rte = exec_rt_fetch(rti, estate);
	return OidIsValid(rte->checkAsUser) ? rte->checkAsUser : GetUserId();
}

/*
 * Raises the error being handled again; the other group's refusal to write
 * in a read-only transaction (this one is not read-only, or it would not
 * have got this far: the other group's server is in recovery) becomes a
 * connection failure. Other errors of that code, as a write-protected
 * table's, stay as they are.
 */
static void
pg_attribute_noreturn()
kv_rethrow(Relation rel, MemoryContext caller)
{
	ErrorData  *ed;

	MemoryContextSwitchTo(caller);
	ed = CopyErrorData();
	if (ed->sqlerrcode == ERRCODE_READ_ONLY_SQL_TRANSACTION && !XactReadOnly && kv_refused_as_read_only(ed->message))
	{
		int			rgid = kv_server_group(kv_rel_server(rel));

		FlushErrorState();
		ereport(ERROR,
				(errcode(ERRCODE_CONNECTION_FAILURE),
				 errmsg("replication group %d does not take writes now: its server is in recovery", rgid),
				 errdetail_internal("%s", ed->message),
				 ed->context ? errcontext("%s", ed->context) : 0));
	}
	FreeErrorData(ed);
	PG_RE_THROW();
}

#define KV_CALL(rel, call) \
	do { \
		MemoryContext kv_caller_ = CurrentMemoryContext; \
		PG_TRY(); \
		{ \
			call; \
		} \
		PG_CATCH(); \
		{ \
			kv_rethrow((rel), kv_caller_); \
		} \
		PG_END_TRY(); \
	} while (0)

/* ---- Rows that move to another partition ---- */

typedef struct KvMover
{
	ResultRelInfo *rinfo;
	AttrNumber	ctid;			/* of the row in the subplan's output */
	Oid			root;			/* the partitioned table the statement updates */
	Oid			userid;
	bool		alone;			/* the statement updates no other partition */
	struct KvMover *next;
} KvMover;

static KvMover *movers = NULL;

static KvMover *
kv_find_mover(ResultRelInfo *rinfo)
{
	for (KvMover *m = movers; m != NULL; m = m->next)
		if (m->rinfo == rinfo)
			return m;
	return NULL;
}

static void
kv_forget_mover(ResultRelInfo *rinfo)
{
	for (KvMover **p = &movers; *p != NULL; p = &(*p)->next)
		if ((*p)->rinfo == rinfo)
		{
			KvMover    *m = *p;

			*p = m->next;
			pfree(m);
			return;
		}
}

/* Whether the update sets a column some partitioned ancestor of relid is partitioned by. */
static bool
kv_updates_partition_key(Oid relid, Bitmapset *updated)
{
	List	   *ancestors = get_partition_ancestors(relid);
	ListCell   *lc;
	bool		found = false;

	foreach(lc, ancestors)
	{
		Relation	parent = table_open(lfirst_oid(lc), NoLock);
		PartitionKey key = RelationGetPartitionKey(parent);

		for (int i = 0; key != NULL && i < key->partnatts && !found; i++)
		{
			AttrNumber	att = key->partattrs[i];
			AttrNumber	mine;

			if (att == 0)
			{
				found = true;	/* an expression: any column may count */
				break;
			}
			mine = get_attnum(relid, get_attname(lfirst_oid(lc), att, false));
			if (mine != InvalidAttrNumber &&
				bms_is_member(mine - FirstLowInvalidHeapAttributeNumber, updated))
				found = true;
		}
		table_close(parent, NoLock);
		if (found)
			break;
	}
	list_free(ancestors);
	return found;
}

static char *
kv_remote_name(Relation rel)
{
	ForeignTable *ft = GetForeignTable(RelationGetRelid(rel));
	const char *nsp = get_namespace_name(RelationGetNamespace(rel));
	const char *name = RelationGetRelationName(rel);
	ListCell   *lc;

	foreach(lc, ft->options)
	{
		DefElem    *d = lfirst_node(DefElem, lc);

		if (strcmp(d->defname, "schema_name") == 0)
			nsp = defGetString(d);
		else if (strcmp(d->defname, "table_name") == 0)
			name = defGetString(d);
	}
	return quote_qualified_identifier(nsp, name);
}

/* Columns of the table that take written values, quoted, joined with prefix. */
static char *
kv_written_columns(Oid relid, const char *prefix)
{
	Relation	rel = table_open(relid, NoLock);
	TupleDesc	desc = RelationGetDescr(rel);
	StringInfoData s;

	initStringInfo(&s);
	for (int i = 0; i < desc->natts; i++)
	{
		Form_pg_attribute a = TupleDescAttr(desc, i);

		if (a->attisdropped || a->attgenerated != '\0')
			continue;
		appendStringInfo(&s, "%s%s%s", s.len ? ", " : "", prefix, quote_identifier(NameStr(a->attname)));
	}
	table_close(rel, NoLock);
	return s.data;
}

/*
 * Moves the row: deletes it on the group that holds it, in the
 * transaction's session there, and inserts the new row through the
 * partitioned table. NULL when the row is gone meanwhile.
 */
static TupleTableSlot *
kv_move_row(KvMover *m, EState *estate, ResultRelInfo *rinfo, TupleTableSlot *slot, TupleTableSlot *planSlot)
{
	Relation	rel = rinfo->ri_RelationDesc;
	Oid			serverid = kv_rel_server(rel);
	int			rgid = kv_server_group(serverid);
	bool		isnull;
	Datum		ctid = slot_getattr(planSlot, m->ctid, &isnull);
	const char *values[1];
	char	   *sql;
	PGconn	   *conn;
	PGresult   *res;
	bool		gone;
	Oid			types[1] = {rel->rd_rel->reltype};
	Datum		row[1];
	char	   *root = quote_qualified_identifier(get_namespace_name(get_rel_namespace(m->root)),
												  get_rel_name(m->root));

	if (isnull)
		elog(ERROR, "korvane: the row to move has no ctid");
	values[0] = DatumGetCString(DirectFunctionCall1(tidout, ctid));
	sql = psprintf("DELETE FROM %s WHERE ctid = $1::pg_catalog.tid", kv_remote_name(rel));
	conn = kv_fdw_session(serverid, m->userid);
	kv_note_group(rgid, serverid, m->userid, true);
	if (!PQsendQueryParams(conn, sql, 1, NULL, values, NULL, NULL, 0))
		kv_report(NULL, conn, rgid, sql);
	res = kv_get_result(conn, true);
	if (res == NULL || PQresultStatus(res) != PGRES_COMMAND_OK)
		kv_report(res, conn, rgid, sql);
	gone = strcmp(PQcmdTuples(res), "1") != 0;
	PQclear(res);
	if (gone)
		return NULL;

	row[0] = ExecFetchSlotHeapTupleDatum(slot);
	sql = psprintf("INSERT INTO %s (%s) SELECT %s", root, kv_written_columns(m->root, ""),
				   kv_written_columns(m->root, "($1)."));
	if (SPI_connect() != SPI_OK_CONNECT)
		elog(ERROR, "korvane: SPI_connect failed");
	if (SPI_execute_with_args(sql, 1, types, row, NULL, false, 0) != SPI_OK_INSERT)
		elog(ERROR, "korvane: inserting the moved row failed");
	SPI_finish();
	return slot;
}

static void
pg_attribute_noreturn()
kv_refuse_spread_move(Oid root)
{
	ereport(ERROR,
			(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
			 errmsg("an UPDATE of sharded table \"%s\" that moves rows between replication groups must update the partition of one group only",
					get_rel_name(root)),
			 errdetail("A row moved to a partition the same statement also updates on another group would be updated twice."),
			 errhint("Update the rows to move by their distribution key, a partition at a time.")));
}

static Oid
kv_top_table(Oid relid)
{
	List	   *ancestors = get_partition_ancestors(relid);

	return ancestors != NIL ? llast_oid(ancestors) : relid;
}

/* ---- Wrapped callbacks ---- */

static void
kv_BeginForeignScan(ForeignScanState *node, int eflags)
{
	ForeignScan *fsplan = (ForeignScan *) node->ss.ps.plan;
	EState	   *estate = node->ss.ps.state;

	kv_fdw_tag_sessions();
	base->BeginForeignScan(node, eflags);
	if (eflags & EXEC_FLAG_EXPLAIN_ONLY)
		return;
	if (fsplan->scan.scanrelid > 0)
	{
		kv_note_rel(node->ss.ss_currentRelation, kv_rte_user(estate, fsplan->scan.scanrelid), false);
		return;
	}
	/* A join or an aggregate run remotely: every foreign table it reads. */
	for (int rti = bms_next_member(fsplan->fs_relids, -1); rti >= 0; rti = bms_next_member(fsplan->fs_relids, rti))
	{
		RangeTblEntry *rte = exec_rt_fetch(rti, estate);

		if (rte->rtekind == RTE_RELATION && rte->relkind == RELKIND_FOREIGN_TABLE)
			kv_note_rel(ExecGetRangeTableRelation(estate, rti), kv_rte_user(estate, rti), false);
	}
}

static bool
kv_PlanDirectModify(PlannerInfo *root, ModifyTable *plan, Index resultRelation, int subplan_index)
{
	RangeTblEntry *rte = planner_rt_fetch(resultRelation, root);

	if (plan->operation == CMD_UPDATE && get_rel_relispartition(rte->relid) &&
		kv_updates_partition_key(rte->relid, rte->updatedCols))
		return false;
	return base->PlanDirectModify(root, plan, resultRelation, subplan_index);
}

static void
kv_BeginForeignModify(ModifyTableState *mtstate, ResultRelInfo *rinfo, List *fdw_private,
					  int subplan_index, int eflags)
{
	Relation	rel = rinfo->ri_RelationDesc;
	EState	   *estate = mtstate->ps.state;
	Oid			userid = kv_rte_user(estate, rinfo->ri_RangeTableIndex);

	kv_fdw_tag_sessions();
	base->BeginForeignModify(mtstate, rinfo, fdw_private, subplan_index, eflags);
	if (eflags & EXEC_FLAG_EXPLAIN_ONLY)
		return;
	kv_note_rel(rel, userid, true);
	if (mtstate->operation == CMD_UPDATE && rel->rd_rel->relispartition && mtstate->rootResultRelInfo != NULL &&
		kv_updates_partition_key(RelationGetRelid(rel), ExecGetUpdatedCols(rinfo, estate)))
	{
		AttrNumber	ctid = ExecFindJunkAttributeInTlist(outerPlanState(mtstate)->plan->targetlist, "ctid");

		if (AttributeNumberIsValid(ctid) || mtstate->mt_nrels > 1)
		{
			KvMover    *m = MemoryContextAllocZero(TopTransactionContext, sizeof(KvMover));

			m->rinfo = rinfo;
			m->ctid = ctid;
			m->root = RelationGetRelid(mtstate->rootResultRelInfo->ri_RelationDesc);
			m->userid = userid;
			m->alone = mtstate->mt_nrels == 1 && AttributeNumberIsValid(ctid);
			m->next = movers;
			movers = m;
		}
	}
}

static TupleTableSlot *
kv_ExecForeignInsert(EState *estate, ResultRelInfo *rinfo, TupleTableSlot *slot, TupleTableSlot *planSlot)
{
	TupleTableSlot *volatile out = NULL;

	KV_CALL(rinfo->ri_RelationDesc, out = base->ExecForeignInsert(estate, rinfo, slot, planSlot));
	return out;
}

static TupleTableSlot **
kv_ExecForeignBatchInsert(EState *estate, ResultRelInfo *rinfo, TupleTableSlot **slots,
						  TupleTableSlot **planSlots, int *numSlots)
{
	TupleTableSlot **volatile out = NULL;

	KV_CALL(rinfo->ri_RelationDesc, out = base->ExecForeignBatchInsert(estate, rinfo, slots, planSlots, numSlots));
	return out;
}

static TupleTableSlot *
kv_update_in_place(EState *estate, ResultRelInfo *rinfo, TupleTableSlot *slot, TupleTableSlot *planSlot)
{
	TupleTableSlot *volatile out = NULL;

	KV_CALL(rinfo->ri_RelationDesc, out = base->ExecForeignUpdate(estate, rinfo, slot, planSlot));
	return out;
}

static TupleTableSlot *
kv_ExecForeignUpdate(EState *estate, ResultRelInfo *rinfo, TupleTableSlot *slot, TupleTableSlot *planSlot)
{
	KvMover    *m = kv_find_mover(rinfo);

	if (m != NULL && !ExecPartitionCheck(rinfo, slot, estate, false))
	{
		/*
		 * Moved into a partition the statement updates later, the row would
		 * be updated again there.
		 */
		if (!m->alone)
			kv_refuse_spread_move(m->root);
		return kv_move_row(m, estate, rinfo, slot, planSlot);
	}
	return kv_update_in_place(estate, rinfo, slot, planSlot);
}

static TupleTableSlot *
kv_ExecForeignDelete(EState *estate, ResultRelInfo *rinfo, TupleTableSlot *slot, TupleTableSlot *planSlot)
{
	TupleTableSlot *volatile out = NULL;

	KV_CALL(rinfo->ri_RelationDesc, out = base->ExecForeignDelete(estate, rinfo, slot, planSlot));
	return out;
}

static void
kv_EndForeignModify(EState *estate, ResultRelInfo *rinfo)
{
	kv_forget_mover(rinfo);
	base->EndForeignModify(estate, rinfo);
}

static void
kv_BeginForeignInsert(ModifyTableState *mtstate, ResultRelInfo *rinfo)
{
	Index		rti = rinfo->ri_RangeTableIndex;

	if (rti == 0 && rinfo->ri_RootResultRelInfo != NULL)
		rti = rinfo->ri_RootResultRelInfo->ri_RangeTableIndex;
	if (mtstate->operation == CMD_UPDATE && (rinfo->ri_usesFdwDirectModify || rinfo->ri_FdwState != NULL))
		kv_refuse_spread_move(kv_top_table(RelationGetRelid(rinfo->ri_RelationDesc)));
	kv_fdw_tag_sessions();
	base->BeginForeignInsert(mtstate, rinfo);
	kv_note_rel(rinfo->ri_RelationDesc, kv_rte_user(mtstate->ps.state, rti), true);
}

static void
kv_BeginDirectModify(ForeignScanState *node, int eflags)
{
	kv_fdw_tag_sessions();
	base->BeginDirectModify(node, eflags);
	if (!(eflags & EXEC_FLAG_EXPLAIN_ONLY))
		kv_note_rel(node->resultRelInfo->ri_RelationDesc,
					kv_rte_user(node->ss.ps.state, node->resultRelInfo->ri_RangeTableIndex), true);
}

static TupleTableSlot *
kv_IterateDirectModify(ForeignScanState *node)
{
	TupleTableSlot *volatile out = NULL;

	KV_CALL(node->resultRelInfo->ri_RelationDesc, out = base->IterateDirectModify(node));
	return out;
}

static void
kv_ExecForeignTruncate(List *rels, DropBehavior behavior, bool restart_seqs)
{
	ListCell   *lc;

	kv_fdw_tag_sessions();
	KV_CALL((Relation) linitial(rels), base->ExecForeignTruncate(rels, behavior, restart_seqs));
	foreach(lc, rels)
		kv_note_rel((Relation) lfirst(lc), GetUserId(), true);
}

static void
kv_fdw_forget_all(XactEvent event, void *arg)
{
	if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_ABORT || event == XACT_EVENT_PREPARE)
		movers = NULL;
}

static void
kv_fdw_forget_sub(SubXactEvent event, SubTransactionId mySubid, SubTransactionId parentSubid, void *arg)
{
	/* Movers of statements the abort cut short would otherwise linger. */
	if (event == SUBXACT_EVENT_ABORT_SUB)
		movers = NULL;
}

PG_FUNCTION_INFO_V1(korvane_fdw_handler);

Datum
korvane_fdw_handler(PG_FUNCTION_ARGS)
{
	FdwRoutine *r = makeNode(FdwRoutine);

	if (base == NULL)
	{
		PGFunction handler = load_external_function("$libdir/postgres_fdw", "postgres_fdw_handler", true, NULL);
		LOCAL_FCINFO(inner, 0);
		MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

		InitFunctionCallInfoData(*inner, NULL, 0, InvalidOid, NULL, NULL);
		base = (FdwRoutine *) DatumGetPointer(handler(inner));
		MemoryContextSwitchTo(old);
		RegisterXactCallback(kv_fdw_forget_all, NULL);
		RegisterSubXactCallback(kv_fdw_forget_sub, NULL);
	}
	kv_fdw_tag_sessions();
	*r = *base;
	r->BeginForeignScan = kv_BeginForeignScan;
	r->PlanDirectModify = kv_PlanDirectModify;
	r->BeginForeignModify = kv_BeginForeignModify;
	r->ExecForeignInsert = kv_ExecForeignInsert;
	r->ExecForeignBatchInsert = base->ExecForeignBatchInsert ? kv_ExecForeignBatchInsert : NULL;
	r->ExecForeignUpdate = kv_ExecForeignUpdate;
	r->ExecForeignDelete = kv_ExecForeignDelete;
	r->EndForeignModify = kv_EndForeignModify;
	r->BeginForeignInsert = kv_BeginForeignInsert;
	r->BeginDirectModify = kv_BeginDirectModify;
	r->IterateDirectModify = kv_IterateDirectModify;
	r->ExecForeignTruncate = base->ExecForeignTruncate ? kv_ExecForeignTruncate : NULL;
	PG_RETURN_POINTER(r);
}
