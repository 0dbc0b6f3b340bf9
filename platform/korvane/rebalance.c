/*
 * Removal of the subscriptions that interrupted partition moves left.
 *
 * A subscription that owns a replication slot can only be dropped outside
 * a transaction block, and a transaction that stopped replication workers
 * cannot be prepared, while the cleanup is called inside transactions that
 * end by two-phase commit. So the subscriptions are dropped by a background
 * worker of this database, each in a transaction of its own, while the
 * caller waits: first the ordinary way, which also drops the slot on the
 * source group; when the source cannot be reached, the subscription is
 * disabled and detached from its slot first (the source's own cleanup then
 * drops the slot).
 */
#include "korvane.h"

#include "access/xact.h"
#include "catalog/pg_type.h"
#include "commands/subscriptioncmds.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"

#define KV_COPY_PREFIX "korvane_copy_"

PGDLLEXPORT void korvane_copy_cleanup_main(Datum arg);

PG_FUNCTION_INFO_V1(korvane_drop_copy_subscriptions);
PG_FUNCTION_INFO_V1(korvane_remote_exec_many);

/* Names of this database's subscriptions of partition moves. */
static List *
kv_copy_subscriptions(void)
{
	List	   *names = NIL;
	MemoryContext outer = CurrentMemoryContext;
	int			rc;

	StartTransactionCommand();
	PushActiveSnapshot(GetTransactionSnapshot());
	SPI_connect();
	rc = SPI_execute("SELECT subname::text FROM pg_catalog.pg_subscription"
					 " WHERE subdbid = (SELECT oid FROM pg_catalog.pg_database WHERE datname = current_database())"
					 "   AND starts_with(subname::text, '" KV_COPY_PREFIX "') ORDER BY 1",
					 true, 0);
	if (rc != SPI_OK_SELECT)
		elog(ERROR, "listing subscriptions failed: %d", rc);
	for (uint64 i = 0; i < SPI_processed; i++)
	{
		char	   *name = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);
		MemoryContext old = MemoryContextSwitchTo(outer);

		names = lappend(names, pstrdup(name));
		MemoryContextSwitchTo(old);
	}
	SPI_finish();
	PopActiveSnapshot();
	CommitTransactionCommand();
	MemoryContextSwitchTo(outer);
	return names;
}

static AlterSubscriptionStmt *
kv_alter_stmt(const char *name, AlterSubscriptionType kind, const char *option, Node *value)
{
	AlterSubscriptionStmt *a = makeNode(AlterSubscriptionStmt);

	a->kind = kind;
	a->subname = pstrdup(name);
	a->options = list_make1(makeDefElem(pstrdup(option), value, -1));
	return a;
}

/* One attempt in a transaction of its own; false (the error logged) on failure. */
static bool
kv_drop_subscription(const char *name, bool detach_slot)
{
	MemoryContext outer = CurrentMemoryContext;
	volatile bool ok = false;

	PG_TRY();
	{
		DropSubscriptionStmt *d = makeNode(DropSubscriptionStmt);

		StartTransactionCommand();
		PushActiveSnapshot(GetTransactionSnapshot());
		if (detach_slot)
		{
			ParseState *ps = make_parsestate(NULL);

			AlterSubscription(ps, kv_alter_stmt(name, ALTER_SUBSCRIPTION_ENABLED, "enabled",
												(Node *) makeBoolean(false)), true);
			CommandCounterIncrement();
			AlterSubscription(ps, kv_alter_stmt(name, ALTER_SUBSCRIPTION_OPTIONS, "slot_name",
												(Node *) makeString(pstrdup("none"))), true);
			CommandCounterIncrement();
		}
		d->subname = pstrdup(name);
		d->missing_ok = true;
		d->behavior = DROP_RESTRICT;
		DropSubscription(d, true);
		PopActiveSnapshot();
		CommitTransactionCommand();
		ok = true;
	}
	PG_CATCH();
	{
		MemoryContextSwitchTo(outer);
		EmitErrorReport();
		FlushErrorState();
		AbortCurrentTransaction();
	}
	PG_END_TRY();
	MemoryContextSwitchTo(outer);
	return ok;
}

void
korvane_copy_cleanup_main(Datum arg)
{
	Oid			dbid = DatumGetObjectId(arg);
	Oid			userid;
	List	   *names;
	ListCell   *lc;

	memcpy(&userid, MyBgworkerEntry->bgw_extra, sizeof(Oid));
	BackgroundWorkerUnblockSignals();
	BackgroundWorkerInitializeConnectionByOid(dbid, userid, 0);
	pgstat_report_activity(STATE_RUNNING, "dropping subscriptions of interrupted partition moves");

	names = kv_copy_subscriptions();
	foreach(lc, names)
	{
		const char *name = lfirst(lc);

		if (!kv_drop_subscription(name, false))
		{
			ereport(LOG, (errmsg("subscription \"%s\": dropping it without its replication slot", name)));
			kv_drop_subscription(name, true);
		}
	}
	pgstat_report_activity(STATE_IDLE, NULL);
	proc_exit(0);
}

/*
 * korvane_internal.drop_copy_subscriptions(): runs the worker as the
 * current user and waits for it. Whether every subscription went is for
 * the caller to check.
 */
Datum
korvane_drop_copy_subscriptions(PG_FUNCTION_ARGS)
{
	BackgroundWorker w;
	BackgroundWorkerHandle *handle;
	BgwHandleStatus status;
	pid_t		pid;
	Oid			userid = GetUserId();

	memset(&w, 0, sizeof(w));
	w.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
	w.bgw_start_time = BgWorkerStart_RecoveryFinished;
	w.bgw_restart_time = BGW_NEVER_RESTART;
	snprintf(w.bgw_library_name, BGW_MAXLEN, "korvane");
	snprintf(w.bgw_function_name, BGW_MAXLEN, "korvane_copy_cleanup_main");
	snprintf(w.bgw_name, BGW_MAXLEN, "korvane cleanup of partition moves");
	snprintf(w.bgw_type, BGW_MAXLEN, "korvane cleanup");
	w.bgw_main_arg = ObjectIdGetDatum(MyDatabaseId);
	memcpy(w.bgw_extra, &userid, sizeof(Oid));
	w.bgw_notify_pid = MyProcPid;

	if (!RegisterDynamicBackgroundWorker(&w, &handle))
		ereport(ERROR,
				(errcode(ERRCODE_CONFIGURATION_LIMIT_EXCEEDED),
				 errmsg("could not start the cleanup of partition moves"),
				 errhint("max_worker_processes may be too low.")));
	status = WaitForBackgroundWorkerStartup(handle, &pid);
	if (status == BGWH_POSTMASTER_DIED)
		ereport(ERROR, (errcode(ERRCODE_ADMIN_SHUTDOWN), errmsg("postmaster exited")));
	if (status == BGWH_STARTED)
	{
		status = WaitForBackgroundWorkerShutdown(handle);
		if (status == BGWH_POSTMASTER_DIED)
			ereport(ERROR, (errcode(ERRCODE_ADMIN_SHUTDOWN), errmsg("postmaster exited")));
	}
	PG_RETURN_VOID();
}

/*
 * korvane_internal.remote_exec_many(rgids int[], sql, params text[]): runs
 * sql on each of those other groups within this transaction, sent to all
 * of them before any answer is awaited, so that the commit of a move
 * waits for the slowest group rather than for the sum of them.
 */
Datum
korvane_remote_exec_many(PG_FUNCTION_ARGS)
{
	ArrayType  *ids = PG_GETARG_ARRAYTYPE_P(0);
	char	   *sql = text_to_cstring(PG_GETARG_TEXT_PP(1));
	ArrayType  *params = PG_GETARG_ARRAYTYPE_P(2);
	Datum	   *elems;
	bool	   *nulls;
	int			n;
	List	   *rgids = NIL;
	const char **values;

	deconstruct_array(ids, INT4OID, sizeof(int32), true, TYPALIGN_INT, &elems, &nulls, &n);
	for (int i = 0; i < n; i++)
	{
		int			rgid;

		if (nulls[i])
			continue;
		rgid = DatumGetInt32(elems[i]);
		if (rgid == korvane_rgid)
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("replication group %d is this group", rgid)));
		rgids = lappend_int(rgids, rgid);
	}
	deconstruct_array(params, TEXTOID, -1, false, TYPALIGN_INT, &elems, &nulls, &n);
	values = palloc0(sizeof(char *) * (n + 1));
	for (int i = 0; i < n; i++)
		values[i] = nulls[i] ? NULL : TextDatumGetCString(elems[i]);
	if (rgids != NIL)
		kv_remote_exec_all(rgids, sql, n, values, true);
	PG_RETURN_VOID();
}
