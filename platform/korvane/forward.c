/*
 * Writes to global tables reach every replication group.
 *
 * After each statement that writes a global table, its trigger sends the
 * rows it wrote, as JSON in chunks, to each group the table forwards to,
 * inside the writer's transaction. There apply_rows writes them with
 * forwarding suppressed, so nothing is sent on again: no loops. Updates and
 * deletes find their rows by primary key; an update that changes a key is
 * sent as the deletion of the old keys and the insertion of the new rows.
 */
#include "korvane.h"

#include "access/genam.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "commands/trigger.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"

#define KV_CHUNK_ROWS 1000
#define KV_CHUNK_BYTES (4 * 1024 * 1024)

static int	applying = 0;

bool
kv_applying_forwarded(void)
{
	return applying > 0;
}

static void
kv_sql_connect(void)
{
	if (SPI_connect() != SPI_OK_CONNECT)
		elog(ERROR, "korvane: SPI_connect failed");
}

/* Groups the table forwards to, among those still in the cluster. */
static List *
kv_forward_targets(Oid relid)
{
	Oid			types[1] = {OIDOID};
	Datum		values[1] = {ObjectIdGetDatum(relid)};
	List	   *ids = NIL;
	MemoryContext caller = CurrentMemoryContext;
	KvUserSave	save;

	kv_become_owner(&save);
	kv_sql_connect();
	if (SPI_execute_with_args("SELECT t.rgid FROM korvane_internal.global_targets t"
							  " JOIN korvane.repgroups r ON r.id = t.rgid AND r.srvid IS NOT NULL"
							  " WHERE t.relid = $1 ORDER BY 1",
							  1, types, values, NULL, false, 0) != SPI_OK_SELECT)
		elog(ERROR, "korvane: reading the forwarding targets failed");
	for (uint64 i = 0; i < SPI_processed; i++)
	{
		bool		isnull;
		Datum		v = SPI_getbinval(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1, &isnull);
		MemoryContext spi = MemoryContextSwitchTo(caller);

		ids = lappend_int(ids, DatumGetInt32(v));
		MemoryContextSwitchTo(spi);
	}
	SPI_finish();
	kv_restore_user(&save);
	return ids;
}

/* "a", "b" of the primary key, NIL without one. */
static List *
kv_primary_key(Relation rel)
{
	Oid			pk = RelationGetPrimaryKeyIndex(rel);
	List	   *cols = NIL;
	Relation	idx;

	if (!OidIsValid(pk))
		return NIL;
	idx = index_open(pk, AccessShareLock);
	for (int i = 0; i < idx->rd_index->indnkeyatts; i++)
	{
		AttrNumber	att = idx->rd_index->indkey.values[i];

		cols = lappend(cols, (char *) quote_identifier(NameStr(TupleDescAttr(RelationGetDescr(rel), att - 1)->attname)));
	}
	index_close(idx, AccessShareLock);
	return cols;
}

static char *
kv_join(List *cols, const char *prefix)
{
	StringInfoData s;
	ListCell   *lc;

	initStringInfo(&s);
	foreach(lc, cols)
		appendStringInfo(&s, "%s%s%s", s.len ? ", " : "", prefix, (char *) lfirst(lc));
	return s.data;
}

typedef struct KvForward
{
	List	   *targets;
	const char *values[4];		/* schema, table, operation, rows */
} KvForward;

static void
kv_send_chunk(KvForward *f, const char *rows)
{
	f->values[3] = rows;
	kv_remote_exec_all(f->targets, "SELECT korvane_internal.apply_rows($1, $2, $3, $4)", 4, f->values, false);
}

/* Sends the rows the query yields (one JSON text each) as op, in chunks. */
static void
kv_forward_query(KvForward *f, const char *op, const char *query)
{
	Portal		portal;
	StringInfoData chunk;
	int			rows = 0;

	f->values[2] = op;
	portal = SPI_cursor_open_with_args(NULL, query, 0, NULL, NULL, NULL, true, 0);
	initStringInfo(&chunk);
	for (;;)
	{
		SPI_cursor_fetch(portal, true, KV_CHUNK_ROWS);
		if (SPI_processed == 0)
			break;
		for (uint64 i = 0; i < SPI_processed; i++)
		{
			char	   *row = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);

			appendStringInfoString(&chunk, rows ? "," : "[");
			appendStringInfoString(&chunk, row);
			rows++;
			if (rows >= KV_CHUNK_ROWS || chunk.len >= KV_CHUNK_BYTES)
			{
				appendStringInfoChar(&chunk, ']');
				kv_send_chunk(f, chunk.data);
				resetStringInfo(&chunk);
				rows = 0;
			}
		}
		SPI_freetuptable(SPI_tuptable);
	}
	SPI_cursor_close(portal);
	if (rows > 0)
	{
		appendStringInfoChar(&chunk, ']');
		kv_send_chunk(f, chunk.data);
	}
}

PG_FUNCTION_INFO_V1(korvane_forward_writes);

/*
 * Statement trigger of a global table (AFTER INSERT, UPDATE, DELETE with
 * transition tables korvane_old/korvane_new, and AFTER TRUNCATE).
 */
Datum
korvane_forward_writes(PG_FUNCTION_ARGS)
{
	TriggerData *td = (TriggerData *) fcinfo->context;
	Relation	rel;
	KvForward	f = {0};
	TriggerEvent ev;

	if (!CALLED_AS_TRIGGER(fcinfo) || !TRIGGER_FIRED_AFTER(td->tg_event) ||
		!TRIGGER_FIRED_FOR_STATEMENT(td->tg_event))
		elog(ERROR, "korvane: forward_writes must run as an AFTER ... FOR EACH STATEMENT trigger");
	if (kv_applying_forwarded())
		return PointerGetDatum(NULL);
	rel = td->tg_relation;
	f.targets = kv_forward_targets(RelationGetRelid(rel));
	if (f.targets == NIL)
		return PointerGetDatum(NULL);
	f.values[0] = get_namespace_name(RelationGetNamespace(rel));
	f.values[1] = RelationGetRelationName(rel);
	ev = td->tg_event;

	if (TRIGGER_FIRED_BY_TRUNCATE(ev))
	{
		f.values[2] = "truncate";
		kv_send_chunk(&f, NULL);
		return PointerGetDatum(NULL);
	}

	kv_sql_connect();
	if (SPI_register_trigger_data(td) != SPI_OK_TD_REGISTER)
		elog(ERROR, "korvane: SPI_register_trigger_data failed");
	if (TRIGGER_FIRED_BY_INSERT(ev))
		kv_forward_query(&f, "insert", "SELECT to_json(kvn.*)::text FROM korvane_new kvn");
	else
	{
		List	   *pk = kv_primary_key(rel);
		char	   *n_keys;
		char	   *o_keys;

		if (pk == NIL)
			ereport(ERROR,
					(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
					 errmsg("global table \"%s\" has no primary key, so %s cannot reach the other replication groups",
							RelationGetRelationName(rel), TRIGGER_FIRED_BY_UPDATE(ev) ? "UPDATE" : "DELETE"),
					 errhint("Add a primary key to the table.")));
		n_keys = kv_join(pk, "kvn.");
		o_keys = kv_join(pk, "kvo.");
		if (TRIGGER_FIRED_BY_DELETE(ev))
			kv_forward_query(&f, "delete", "SELECT to_json(kvo.*)::text FROM korvane_old kvo");
		else
		{
			kv_forward_query(&f, "delete",
							 psprintf("SELECT to_json(kvo.*)::text FROM korvane_old kvo WHERE (%s) NOT IN (SELECT %s FROM korvane_new kvn)",
									  o_keys, n_keys));
			kv_forward_query(&f, "update",
							 psprintf("SELECT to_json(kvn.*)::text FROM korvane_new kvn WHERE (%s) IN (SELECT %s FROM korvane_old kvo)",
									  n_keys, o_keys));
			kv_forward_query(&f, "insert",
							 psprintf("SELECT to_json(kvn.*)::text FROM korvane_new kvn WHERE (%s) NOT IN (SELECT %s FROM korvane_old kvo)",
									  n_keys, o_keys));
		}
	}
	SPI_finish();
	return PointerGetDatum(NULL);
}

/* Columns that take written values: neither dropped nor generated. */
static List *
kv_writable_columns(Relation rel)
{
	TupleDesc	desc = RelationGetDescr(rel);
	List	   *cols = NIL;

	for (int i = 0; i < desc->natts; i++)
	{
		Form_pg_attribute a = TupleDescAttr(desc, i);

		if (!a->attisdropped && a->attgenerated == '\0')
			cols = lappend(cols, (char *) quote_identifier(NameStr(a->attname)));
	}
	return cols;
}

static bool
kv_list_has(List *names, const char *name)
{
	ListCell   *lc;

	foreach(lc, names)
		if (strcmp(lfirst(lc), name) == 0)
			return true;
	return false;
}

/* Whether parts of transactions over several groups are prepared in this database. */
static bool
kv_parts_pending(void)
{
	bool		pending = false;

	kv_sql_connect();
	if (SPI_execute("SELECT 1 FROM pg_catalog.pg_prepared_xacts WHERE database = pg_catalog.current_database()"
					" AND gid LIKE 'pgfdw:%'", true, 1) == SPI_OK_SELECT)
		pending = SPI_processed > 0;
	SPI_finish();
	return pending;
}

/*
 * Whether rows of a forwarded update or delete that its statement missed
 * are seen now: the rows it named that a new snapshot finds, beyond those
 * it updated (a delete's own are gone).
 */
static bool
kv_rows_appeared(const char *qname, List *pk, const char *rows, const char *op, int64 done)
{
	Oid			types[1] = {TEXTOID};
	Datum		values[1] = {CStringGetTextDatum(rows ? rows : "[]")};
	char	   *sql = psprintf("SELECT count(*) FROM %s t JOIN json_populate_recordset(NULL::%s, $1::json) s ON (%s) = (%s)",
							   qname, qname, kv_join(pk, "t."), kv_join(pk, "s."));
	int64		seen = 0;
	bool		isnull;
	SPIPlanPtr	plan;

	kv_sql_connect();
	plan = SPI_prepare(sql, 1, types);
	if (plan == NULL)
		elog(ERROR, "korvane: looking for forwarded rows failed: %s", SPI_result_code_string(SPI_result));

	/*
	 * The latest snapshot, not the transaction's: the sessions of other
	 * groups run at repeatable read, where every statement sees what was
	 * committed before the transaction's first one.
	 */
	if (SPI_execute_snapshot(plan, values, NULL, GetLatestSnapshot(), InvalidSnapshot, true, false, 1) == SPI_OK_SELECT)
		seen = DatumGetInt64(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
	SPI_finish();
	return seen > (strcmp(op, "delete") == 0 ? 0 : done);
}

PG_FUNCTION_INFO_V1(korvane_apply_rows);

/*
 * apply_rows(schema, table, operation, rows json): writes rows forwarded
 * from another group into a global table of this one, with the caller's
 * own rights on the table. Updates and deletes must find every row they
 * name: a row that is missing means the copies have drifted apart.
 */
Datum
korvane_apply_rows(PG_FUNCTION_ARGS)
{
	char	   *nsp = text_to_cstring(PG_GETARG_TEXT_PP(0));
	char	   *name = text_to_cstring(PG_GETARG_TEXT_PP(1));
	char	   *op = text_to_cstring(PG_GETARG_TEXT_PP(2));
	char	   *rows = PG_ARGISNULL(3) ? NULL : text_to_cstring(PG_GETARG_TEXT_PP(3));
	char	   *qname = quote_qualified_identifier(nsp, name);
	Oid			relid = RangeVarGetRelid(makeRangeVar(nsp, name, -1), RowExclusiveLock, true);
	Relation	rel;
	List	   *cols;
	List	   *pk;
	AclMode		mode;
	char	   *sql;
	bool		counted = true;
	int64		expected = 0;
	int64		done = 0;

	if (!OidIsValid(relid) || !kv_is_global(relid))
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_TABLE),
				 errmsg("global table %s does not exist on replication group %d", qname, korvane_rgid)));
	if (strcmp(op, "insert") == 0)
		mode = ACL_INSERT;
	else if (strcmp(op, "update") == 0)
		mode = ACL_UPDATE | ACL_SELECT;
	else if (strcmp(op, "delete") == 0)
		mode = ACL_DELETE | ACL_SELECT;
	else if (strcmp(op, "truncate") == 0)
		mode = ACL_TRUNCATE;
	else
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("unknown operation \"%s\"", op)));
	if (pg_class_aclcheck(relid, GetUserId(), mode) != ACLCHECK_OK)
		aclcheck_error(ACLCHECK_NO_PRIV, OBJECT_TABLE, name);

	rel = table_open(relid, NoLock);
	cols = kv_writable_columns(rel);
	pk = kv_primary_key(rel);
	table_close(rel, NoLock);

	if (strcmp(op, "truncate") == 0)
	{
		sql = psprintf("TRUNCATE %s", qname);
		counted = false;
	}
	else if (strcmp(op, "insert") == 0)
		sql = psprintf("INSERT INTO %s (%s) OVERRIDING SYSTEM VALUE SELECT %s FROM json_populate_recordset(NULL::%s, $1::json) s",
					   qname, kv_join(cols, ""), kv_join(cols, "s."), qname);
	else if (pk == NIL)
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("global table %s has no primary key on replication group %d", qname, korvane_rgid)));
	else if (strcmp(op, "delete") == 0)
		sql = psprintf("DELETE FROM %s t USING json_populate_recordset(NULL::%s, $1::json) s WHERE (%s) = (%s)",
					   qname, qname, kv_join(pk, "t."), kv_join(pk, "s."));
	else
	{
		List	   *set = NIL;
		ListCell   *lc;

		foreach(lc, cols)
			if (!kv_list_has(pk, lfirst(lc)))
				set = lappend(set, lfirst(lc));
		if (set == NIL)
			sql = psprintf("SELECT 1 FROM %s t JOIN json_populate_recordset(NULL::%s, $1::json) s ON (%s) = (%s) FOR UPDATE OF t",
						   qname, qname, kv_join(pk, "t."), kv_join(pk, "s."));
		else
			sql = psprintf("UPDATE %s t SET (%s) = ROW(%s) FROM json_populate_recordset(NULL::%s, $1::json) s WHERE (%s) = (%s)",
						   qname, kv_join(set, ""), kv_join(set, "s."), qname, kv_join(pk, "t."), kv_join(pk, "s."));
	}

	kv_sql_connect();
	if (counted)
	{
		Oid			types[1] = {TEXTOID};
		Datum		values[1] = {CStringGetTextDatum(rows ? rows : "[]")};
		bool		isnull;

		if (SPI_execute_with_args("SELECT json_array_length($1::json)", 1, types, values, NULL, true, 1) != SPI_OK_SELECT)
			elog(ERROR, "korvane: reading forwarded rows failed");
		expected = DatumGetInt32(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
	}
	applying++;
	PG_TRY();
	{
		Oid			types[1] = {TEXTOID};
		Datum		values[1] = {CStringGetTextDatum(rows ? rows : "[]")};
		int			rc = SPI_execute_with_args(sql, counted ? 1 : 0, types, values, NULL, false, 0);

		if (rc < 0)
			elog(ERROR, "korvane: applying forwarded rows failed: %s", SPI_result_code_string(rc));
		done = (int64) SPI_processed;
	}
	PG_FINALLY();
	{
		applying--;
	}
	PG_END_TRY();
	SPI_finish();
	/*
	 * A transaction over several groups that committed on its coordinator is
	 * committed here a moment later: until then the rows it wrote are not
	 * seen, which is a conflict to retry, not copies that drifted apart. Its
	 * part here may be committed between the statement's snapshot and the
	 * look at the prepared transactions: its rows are then seen by a
	 * snapshot taken after that look.
	 */
	if (counted && done != expected && (kv_parts_pending() || kv_rows_appeared(qname, pk, rows, op, done)))
		ereport(ERROR,
				(errcode(ERRCODE_T_R_SERIALIZATION_FAILURE),
				 errmsg("could not serialize access to global table %s due to a concurrent transaction over several replication groups",
						qname),
				 errdetail("%s of " INT64_FORMAT " rows found " INT64_FORMAT " on group %d while a concurrent commit was still finishing here.",
						   op, expected, done, korvane_rgid)));
	if (counted && done != expected)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_EXCEPTION),
				 errmsg("global table %s differs between replication groups: %s of " INT64_FORMAT " rows found " INT64_FORMAT " on group %d",
						qname, op, expected, done, korvane_rgid)));
	PG_RETURN_INT64(done);
}
