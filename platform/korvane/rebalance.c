/*
 * Removal of the subscriptions that interrupted partition moves left.
 *
 * A subscription that owns a replication slot can only be dropped outside
 * a transaction block, and a transaction that stopped replication workers
 * cannot be prepared, while the cleanup is called inside transactions that
 * end by two-phase commit. So the subscriptions are dropped by a background
 * worker of this database, each in a transaction of its own, while the
 * caller waits: first the ordinary way, which also drops the slot on the
 * source group, once the senders of its initial copies there are ended;
 * when the source cannot be reached or the drop does not end in time, the
 * subscription is disabled and detached from its slot first (the source's
 * own cleanup then drops the slot).
 */
#include "korvane.h"

#include "access/xact.h"
#include "access/xlog.h"
#include "catalog/pg_subscription.h"
#include "catalog/pg_subscription_rel.h"
#include "catalog/pg_type.h"
#include "commands/subscriptioncmds.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "replication/worker_internal.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/lwlock.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "utils/timeout.h"

#include "libpq-fe.h"

#define KV_COPY_PREFIX "korvane_copy_"
#define KV_STEP_TIMEOUT_MS 15000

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

/* Steps of the removal of a subscription. */
typedef enum KvSubStep
{
	KV_SUB_STOP,				/* disabled, its workers ended */
	KV_SUB_DROP,				/* dropped with its slots on the source */
	KV_SUB_DROP_DETACHED		/* dropped without reaching the source */
} KvSubStep;

static void
kv_sub_alter(ParseState *ps, const char *name, AlterSubscriptionType kind, const char *option, Node *value)
{
	AlterSubscription(ps, kv_alter_stmt(name, kind, option, value), true);
	CommandCounterIncrement();
}

/*
 * One step in a transaction of its own, bounded in time; false (the error
 * logged) on failure. Without its slot and its tables' states the drop
 * has nothing to drop on the source, so it does not connect there.
 */
static bool
kv_subscription_step(const char *name, KvSubStep step)
{
	MemoryContext outer = CurrentMemoryContext;
	volatile bool ok = false;

	enable_timeout_after(STATEMENT_TIMEOUT, KV_STEP_TIMEOUT_MS);
	PG_TRY();
	{
		ParseState *ps = make_parsestate(NULL);
		Oid			subid;

		StartTransactionCommand();
		PushActiveSnapshot(GetTransactionSnapshot());
		subid = get_subscription_oid(name, true);
		if (OidIsValid(subid) && step == KV_SUB_STOP)
		{
			List	   *workers;
			ListCell   *lc;

			kv_sub_alter(ps, name, ALTER_SUBSCRIPTION_ENABLED, "enabled", (Node *) makeBoolean(false));
			LWLockAcquire(LogicalRepWorkerLock, LW_SHARED);
			workers = logicalrep_workers_find(subid, false);
			LWLockRelease(LogicalRepWorkerLock);
			foreach(lc, workers)
			{
				LogicalRepWorker *w = lfirst(lc);

				logicalrep_worker_stop(w->subid, w->relid);
			}
		}
		else if (OidIsValid(subid))
		{
			DropSubscriptionStmt *d = makeNode(DropSubscriptionStmt);

			if (step == KV_SUB_DROP_DETACHED)
			{
				kv_sub_alter(ps, name, ALTER_SUBSCRIPTION_ENABLED, "enabled", (Node *) makeBoolean(false));
				kv_sub_alter(ps, name, ALTER_SUBSCRIPTION_OPTIONS, "slot_name", (Node *) makeString(pstrdup("none")));
				RemoveSubscriptionRel(subid, InvalidOid);
				CommandCounterIncrement();
			}
			d->subname = pstrdup(name);
			d->missing_ok = true;
			d->behavior = DROP_RESTRICT;
			DropSubscription(d, true);
		}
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
	disable_timeout(STATEMENT_TIMEOUT, false);
	QueryCancelPending = false;
	MemoryContextSwitchTo(outer);
	return ok;
}

/*
 * Ends the senders on the source of the subscription's initial copies. A
 * copy's sender that is still making its slot waits for every transaction
 * open on the source when it began, the source's own cleanup among them,
 * which ends only once this group's cleanup has: without this the drop of
 * the subscription would wait for that slot until the caller gives up.
 * Best effort: a source that cannot be reached has no sender to end.
 */
static void
kv_end_copy_senders(const char *name)
{
	const char *keys[] = {"dbname", "connect_timeout", "options", "application_name", NULL};
	const char *vals[] = {NULL, "5", "-c statement_timeout=5000", "korvane cleanup", NULL};
	const char *sql = "SELECT count(pg_catalog.pg_terminate_backend(pid)) FROM pg_catalog.pg_stat_activity"
		" WHERE backend_type = 'walsender' AND starts_with(application_name, $1)"
		"   AND application_name LIKE '%' || $2";
	char		prefix[NAMEDATALEN];
	char		suffix[NAMEDATALEN];
	const char *params[2] = {prefix, suffix};
	char	   *conninfo = NULL;
	PGconn	   *conn;
	PGresult   *res;

	StartTransactionCommand();
	{
		Oid			subid = get_subscription_oid(name, true);

		if (OidIsValid(subid))
		{
			Subscription *sub = GetSubscription(subid, false);
			MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

			conninfo = pstrdup(sub->conninfo);
			MemoryContextSwitchTo(old);
			snprintf(prefix, sizeof(prefix), "pg_%u_sync_", subid);
			snprintf(suffix, sizeof(suffix), "_" UINT64_FORMAT, GetSystemIdentifier());
		}
	}
	CommitTransactionCommand();
	if (conninfo == NULL)
		return;
	vals[0] = conninfo;
	conn = PQconnectdbParams(keys, vals, 1);
	pfree(conninfo);
	if (PQstatus(conn) != CONNECTION_OK)
	{
		ereport(LOG, (errmsg("subscription \"%s\": its source cannot be reached to end its copies: %s", name,
							 pchomp(PQerrorMessage(conn)))));
		PQfinish(conn);
		return;
	}
	res = PQexecParams(conn, sql, 2, NULL, params, NULL, NULL, 0);
	if (PQresultStatus(res) != PGRES_TUPLES_OK)
		ereport(LOG, (errmsg("subscription \"%s\": its copies on its source were not ended: %s", name,
							 pchomp(PQerrorMessage(conn)))));
	else if (strcmp(PQgetvalue(res, 0, 0), "0") != 0)
		ereport(LOG, (errmsg("subscription \"%s\": ended %s senders of its copies on its source", name,
							 PQgetvalue(res, 0, 0))));
	PQclear(res);
	PQfinish(conn);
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

		/*
		 * Its workers first, so that no copy starts anew, then the senders
		 * of its copies on the source, whose slots the drop waits for.
		 */
		(void) kv_subscription_step(name, KV_SUB_STOP);
		kv_end_copy_senders(name);
		if (!kv_subscription_step(name, KV_SUB_DROP))
		{
			ereport(LOG, (errmsg("subscription \"%s\": dropping it without its replication slot", name)));
			(void) kv_subscription_step(name, KV_SUB_DROP_DETACHED);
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
 * sql on each of those other groups within this transaction. Without
 * parameters it is sent to all of them before any answer is awaited, so
 * that the commit of a move waits for the slowest group rather than for
 * the sum of them; with parameters, to one group after another.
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
