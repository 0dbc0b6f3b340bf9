/*
 * The monitor of distributed transactions.
 *
 * A transaction over several replication groups prepares its part on every
 * group under one global identifier,
 *     pgfdw:<unix s>:<coordinator group>:<random>:<coordinator xid>:<pid>:<n>:0
 * and is decided by a transaction on the coordinator group (the one that
 * issued the identifier): when that one commits, every part is to be
 * committed; when it aborts (rolled back, or its server crashed before the
 * commit), every part is to be rolled back. A part whose finishing
 * statement never came -- the coordinating program ended, or a server was
 * killed between prepare and commit -- would stay prepared, holding its
 * locks.
 *
 * The launcher (one per server, started once recovery has ended) looks at
 * the databases every korvane.monitor_dxact_timeout and starts, for each
 * database in turn, a short-lived resolver. In a database with the
 * extension, the resolver takes the parts older than the time-out, asks the
 * coordinator group how its transaction ended (korvane.xact_status, on this
 * server when it is the coordinator, else through the group's foreign
 * server) and commits or rolls back the part accordingly. A part whose
 * outcome cannot be known -- the coordinator transaction is still running,
 * its status is unknown, the coordinator group is not in the cluster or
 * cannot be reached -- is left as it is; `status transactions` of the
 * control tool lists those once they are three time-outs old.
 *
 * Every group runs its own monitor and finishes its own parts only.
 */
#include "korvane.h"

#include <limits.h>

#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "access/tableam.h"
#include "access/twophase.h"
#include "access/xact.h"
#include "access/xlog.h"
#include "access/xloginsert.h"
#include "catalog/pg_control.h"
#include "catalog/pg_database.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "tcop/tcopprot.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "utils/timeout.h"
#include "utils/wait_event.h"

PGDLLEXPORT void kv_monitor_launcher_main(Datum arg);
PGDLLEXPORT void kv_monitor_resolver_main(Datum arg);

/* How long the resolver waits for a coordinator's answer. */
#define KV_COORDINATOR_TIMEOUT_MS 10000
/* Bounds of the launcher's pause between two looks. */
#define KV_MONITOR_MIN_PAUSE_MS 200
#define KV_MONITOR_MAX_PAUSE_MS 60000

typedef enum KvOutcome
{
	KV_UNDECIDED,
	KV_COMMIT,
	KV_ROLLBACK
} KvOutcome;

void
kv_monitor_register(void)
{
	BackgroundWorker w;

	memset(&w, 0, sizeof(w));
	snprintf(w.bgw_name, BGW_MAXLEN, "korvane distributed transaction monitor");
	snprintf(w.bgw_type, BGW_MAXLEN, "korvane distributed transaction monitor");
	w.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
	w.bgw_start_time = BgWorkerStart_RecoveryFinished;
	w.bgw_restart_time = 5;
	snprintf(w.bgw_library_name, BGW_MAXLEN, "korvane");
	snprintf(w.bgw_function_name, BGW_MAXLEN, "kv_monitor_launcher_main");
	RegisterBackgroundWorker(&w);
}

/* ---- The coordinator transaction ---- */

PG_FUNCTION_INFO_V1(korvane_coordinator_xid);

/*
 * coordinator_xid(): makes the current transaction a coordinator whose
 * outcome survives a crash of this server, and gives its id as
 * txid_current does.
 *
 * The id is assigned and a record carrying it is flushed to the
 * write-ahead log, so a server that crashes later comes back knowing it:
 * the transaction then reads as aborted, and the id is never handed to
 * another transaction. (Without the record, a coordinator transaction that
 * wrote nothing could come back "in the future", its id be reused, and the
 * parts prepared under its identifier be decided by another transaction's
 * outcome.) Its commit is flushed before it is reported too: with
 * synchronous_commit off, a commit that the groups had already been told
 * of could be lost in a crash, and the monitor would roll back what other
 * groups committed.
 */
Datum
korvane_coordinator_xid(PG_FUNCTION_ARGS)
{
	PG_RETURN_INT64(kv_coordinator_xid());
}

/* ---- Launcher ---- */

static long
kv_monitor_pause(void)
{
	long		pause = korvane_monitor_dxact_timeout;

	if (pause < KV_MONITOR_MIN_PAUSE_MS)
		pause = KV_MONITOR_MIN_PAUSE_MS;
	if (pause > KV_MONITOR_MAX_PAUSE_MS)
		pause = KV_MONITOR_MAX_PAUSE_MS;
	return pause;
}

/* The databases a resolver can connect to, in the caller's memory. */
static List *
kv_monitor_databases(void)
{
	MemoryContext caller = CurrentMemoryContext;
	List	   *dbs = NIL;
	Relation	rel;
	TableScanDesc scan;
	HeapTuple	tup;

	StartTransactionCommand();
	(void) GetTransactionSnapshot();
	rel = table_open(DatabaseRelationId, AccessShareLock);
	scan = table_beginscan_catalog(rel, 0, NULL);
	while (HeapTupleIsValid(tup = heap_getnext(scan, ForwardScanDirection)))
	{
		Form_pg_database db = (Form_pg_database) GETSTRUCT(tup);
		MemoryContext old;

		if (!db->datallowconn || db->datistemplate || database_is_invalid_form(db))
			continue;
		old = MemoryContextSwitchTo(caller);
		dbs = lappend_oid(dbs, db->oid);
		MemoryContextSwitchTo(old);
	}
	table_endscan(scan);
	table_close(rel, AccessShareLock);
	CommitTransactionCommand();
	MemoryContextSwitchTo(caller);
	return dbs;
}

/* Runs one resolver in the database and waits until it has ended. */
static void
kv_monitor_run_resolver(Oid dboid)
{
	BackgroundWorker w;
	BackgroundWorkerHandle *handle;

	memset(&w, 0, sizeof(w));
	snprintf(w.bgw_name, BGW_MAXLEN, "korvane distributed transaction resolver");
	snprintf(w.bgw_type, BGW_MAXLEN, "korvane distributed transaction resolver");
	w.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
	w.bgw_start_time = BgWorkerStart_RecoveryFinished;
	w.bgw_restart_time = BGW_NEVER_RESTART;
	snprintf(w.bgw_library_name, BGW_MAXLEN, "korvane");
	snprintf(w.bgw_function_name, BGW_MAXLEN, "kv_monitor_resolver_main");
	w.bgw_main_arg = ObjectIdGetDatum(dboid);
	w.bgw_notify_pid = MyProcPid;

	/* No free worker slot: the next round tries again. */
	if (!RegisterDynamicBackgroundWorker(&w, &handle))
	{
		ereport(DEBUG1, (errmsg("korvane: no free worker slot for the distributed transaction resolver")));
		return;
	}
	(void) WaitForBackgroundWorkerShutdown(handle);
	pfree(handle);
}

void
kv_monitor_launcher_main(Datum arg)
{
	MemoryContext round;

	pqsignal(SIGHUP, SignalHandlerForConfigReload);
	pqsignal(SIGTERM, die);
	BackgroundWorkerUnblockSignals();
	BackgroundWorkerInitializeConnection(NULL, NULL, 0);
	pgstat_report_appname("korvane distributed transaction monitor");

	round = AllocSetContextCreate(TopMemoryContext, "korvane monitor round", ALLOCSET_DEFAULT_SIZES);
	for (;;)
	{
		List	   *dbs;
		ListCell   *lc;

		(void) WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH,
						 kv_monitor_pause(), PG_WAIT_EXTENSION);
		ResetLatch(MyLatch);
		CHECK_FOR_INTERRUPTS();
		if (ConfigReloadPending)
		{
			ConfigReloadPending = false;
			ProcessConfigFile(PGC_SIGHUP);
		}

		MemoryContextSwitchTo(round);
		dbs = kv_monitor_databases();
		foreach(lc, dbs)
			kv_monitor_run_resolver(lfirst_oid(lc));
		MemoryContextSwitchTo(TopMemoryContext);
		MemoryContextReset(round);
	}
}

/* ---- Resolver ---- */

/*
 * The coordinator group and its transaction id of a global identifier;
 * false for an identifier of another form.
 */
static bool
kv_parse_gid(const char *gid, int64 *coordinator, int64 *xid)
{
	char	   *copy = pstrdup(gid);
	char	   *fields[8];
	int			n = 0;
	char	   *p = copy;
	char	   *end;

	for (;;)
	{
		char	   *colon = strchr(p, ':');

		if (n == 8)
			return false;
		fields[n++] = p;
		if (colon == NULL)
			break;
		*colon = '\0';
		p = colon + 1;
	}
	if (n != 8 || strcmp(fields[0], "pgfdw") != 0)
		return false;
	errno = 0;
	*coordinator = strtoi64(fields[2], &end, 10);
	if (errno != 0 || end == fields[2] || *end != '\0')
		return false;
	*xid = strtoi64(fields[4], &end, 10);
	if (errno != 0 || end == fields[4] || *end != '\0')
		return false;
	return true;
}

/* Why the last decision was left open (for the log). */
static char *undecided_reason = NULL;

static void
kv_spi_start(void)
{
	StartTransactionCommand();
	if (SPI_connect() != SPI_OK_CONNECT)
		elog(ERROR, "korvane: SPI_connect failed");
	PushActiveSnapshot(GetTransactionSnapshot());
}

static void
kv_spi_end(void)
{
	PopActiveSnapshot();
	SPI_finish();
	CommitTransactionCommand();
}

/*
 * The parts of this database older than the time-out, oldest first; NIL
 * when the extension is not installed here.
 */
static List *
kv_monitor_parts(MemoryContext keep)
{
	List	   *gids = NIL;

	kv_spi_start();
	if (kv_extension_present())
	{
		Oid			types[1] = {INT4OID};
		Datum		values[1] = {Int32GetDatum(korvane_monitor_dxact_timeout)};
		int			rc;

		rc = SPI_execute_with_args("SELECT gid FROM pg_catalog.pg_prepared_xacts"
								   " WHERE database = pg_catalog.current_database()"
								   "   AND gid LIKE 'pgfdw:%'"
								   "   AND prepared <= pg_catalog.now() - $1 * interval '1 millisecond'"
								   " ORDER BY prepared",
								   1, types, values, NULL, true, 0);
		if (rc != SPI_OK_SELECT)
			elog(ERROR, "korvane: prepared transaction query failed: %s", SPI_result_code_string(rc));
		for (uint64 i = 0; i < SPI_processed; i++)
		{
			char	   *gid = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);
			MemoryContext old = MemoryContextSwitchTo(keep);

			gids = lappend(gids, pstrdup(gid));
			MemoryContextSwitchTo(old);
		}
	}
	kv_spi_end();
	return gids;
}

/*
 * How the coordinator transaction ended, as korvane.xact_status tells it;
 * NULL (with undecided_reason set) when nobody can tell. Runs inside a
 * transaction with SPI connected.
 */
static char *
kv_coordinator_status(int64 coordinator, int64 xid, MemoryContext keep)
{
	Oid			types[1] = {INT8OID};
	Datum		values[1];
	bool		isnull;
	bool		local;
	int			rc;
	char	   *xid_text = psprintf(INT64_FORMAT, xid);
	const char *params[1] = {xid_text};
	List	   *rows;

	if (coordinator < 1 || coordinator > INT_MAX)
	{
		undecided_reason = MemoryContextStrdup(keep, "the coordinator group id is out of range");
		return NULL;
	}
	values[0] = Int32GetDatum((int32) coordinator);
	types[0] = INT4OID;
	rc = SPI_execute_with_args("SELECT srvid IS NULL FROM korvane.repgroups WHERE id = $1",
							   1, types, values, NULL, true, 1);
	if (rc != SPI_OK_SELECT)
		elog(ERROR, "korvane: replication group query failed: %s", SPI_result_code_string(rc));
	if (SPI_processed == 0)
	{
		undecided_reason = MemoryContextStrdup(keep, "the coordinator group is not in the cluster");
		return NULL;
	}
	local = DatumGetBool(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));

	if (local)
	{
		char	   *status;

		types[0] = INT8OID;
		values[0] = Int64GetDatum(xid);
		rc = SPI_execute_with_args("SELECT korvane.xact_status($1)", 1, types, values, NULL, false, 1);
		if (rc != SPI_OK_SELECT || SPI_processed != 1)
			elog(ERROR, "korvane: transaction status query failed: %s", SPI_result_code_string(rc));
		status = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
		return status ? MemoryContextStrdup(keep, status) : NULL;
	}

	/* A coordinator that does not answer in time leaves the part undecided. */
	enable_timeout_after(STATEMENT_TIMEOUT, KV_COORDINATOR_TIMEOUT_MS);
	rows = kv_remote_query((int) coordinator, "SELECT korvane.xact_status($1::bigint)", 1, params, false);
	disable_timeout(STATEMENT_TIMEOUT, false);
	if (list_length(rows) != 1 || linitial(rows) == NULL)
	{
		undecided_reason = MemoryContextStrdup(keep, "the coordinator gave no status");
		return NULL;
	}
	return MemoryContextStrdup(keep, (char *) linitial(rows));
}

static KvOutcome
kv_monitor_decide(const char *gid, int64 coordinator, int64 xid, MemoryContext keep)
{
	MemoryContext caller = CurrentMemoryContext;
	char	   *volatile status = NULL;

	undecided_reason = NULL;
	PG_TRY();
	{
		kv_spi_start();
		status = kv_coordinator_status(coordinator, xid, keep);
		kv_spi_end();
	}
	PG_CATCH();
	{
		ErrorData  *ed;

		disable_timeout(STATEMENT_TIMEOUT, false);
		MemoryContextSwitchTo(keep);
		ed = CopyErrorData();
		FlushErrorState();
		AbortCurrentTransaction();
		undecided_reason = psprintf("the coordinator group cannot be asked: %s", ed->message);
		FreeErrorData(ed);
		status = NULL;
	}
	PG_END_TRY();
	MemoryContextSwitchTo(caller);

	if (status != NULL && strcmp(status, "committed") == 0)
		return KV_COMMIT;
	if (status != NULL && strcmp(status, "aborted") == 0)
		return KV_ROLLBACK;
	if (status != NULL)
		undecided_reason = psprintf("the coordinator transaction is %s", status);
	ereport(DEBUG1,
			(errmsg("korvane: prepared transaction \"%s\" left as it is: %s", gid,
					undecided_reason ? undecided_reason : "no status")));
	return KV_UNDECIDED;
}

static void
kv_monitor_finish(const char *gid, int64 coordinator, bool commit, MemoryContext keep)
{
	MemoryContext caller = CurrentMemoryContext;

	PG_TRY();
	{
		StartTransactionCommand();
		FinishPreparedTransaction(gid, commit);
		CommitTransactionCommand();
		ereport(LOG,
				(errmsg("korvane: %s prepared transaction \"%s\": its coordinator transaction on replication group "
						INT64_FORMAT " %s",
						commit ? "committed" : "rolled back", gid, coordinator,
						commit ? "committed" : "aborted")));
	}
	PG_CATCH();
	{
		ErrorData  *ed;

		/* Most likely finished meanwhile by the program that prepared it. */
		MemoryContextSwitchTo(keep);
		ed = CopyErrorData();
		FlushErrorState();
		AbortCurrentTransaction();
		ereport(LOG,
				(errmsg("korvane: could not %s prepared transaction \"%s\": %s",
						commit ? "commit" : "roll back", gid, ed->message)));
		FreeErrorData(ed);
	}
	PG_END_TRY();
	MemoryContextSwitchTo(caller);
}

void
kv_monitor_resolver_main(Datum arg)
{
	Oid			dboid = DatumGetObjectId(arg);
	MemoryContext keep;
	List	   *gids;
	ListCell   *lc;

	pqsignal(SIGTERM, die);
	BackgroundWorkerUnblockSignals();
	BackgroundWorkerInitializeConnectionByOid(dboid, InvalidOid, 0);
	pgstat_report_appname("korvane distributed transaction resolver");

	keep = AllocSetContextCreate(TopMemoryContext, "korvane resolver", ALLOCSET_DEFAULT_SIZES);
	MemoryContextSwitchTo(keep);
	gids = kv_monitor_parts(keep);
	foreach(lc, gids)
	{
		const char *gid = lfirst(lc);
		int64		coordinator;
		int64		xid;
		KvOutcome	outcome;

		CHECK_FOR_INTERRUPTS();
		if (!kv_parse_gid(gid, &coordinator, &xid))
			continue;
		outcome = kv_monitor_decide(gid, coordinator, xid, keep);
		if (outcome != KV_UNDECIDED)
			kv_monitor_finish(gid, coordinator, outcome == KV_COMMIT, keep);
	}
	proc_exit(0);
}
