/*
 * How a transaction that used other replication groups ends.
 *
 * A transaction that wrote on one group only (this one, or one other)
 * ends as any other: the foreign-data wrapper commits the remote part
 * just before the local commit. A transaction that wrote on more than one
 * group commits atomically:
 *  1. its coordinator transaction id (this transaction's) is made durable;
 *  2. every other group it wrote on prepares its part under one global
 *     identifier, pgfdw:<unix s>:<this group>:<random>:<xid>:<pid>:<n>:0;
 *     a failure there rolls everything back;
 *  3. the local commit, flushed before it is reported, is the decision;
 *  4. every part is committed on the backend's own session with its group.
 * A part the last step could not reach is finished by the monitor of its
 * group (monitor.c), which asks this group how the coordinator ended.
 *
 * The wrapper's own end-of-transaction work must come after step 2: it
 * commits what it finds open. Its callback is registered when it makes its
 * first connection, after ours, and callbacks run newest first, so ours is
 * registered again once the wrapper's exists.
 */
#include "korvane.h"

#include <sys/stat.h>
#include <time.h>

#include "access/transam.h"
#include "access/xact.h"
#include "access/xlog.h"
#include "access/xloginsert.h"
#include "catalog/pg_control.h"
#include "common/pg_prng.h"
#include "foreign/foreign.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "storage/latch.h"
#include "utils/memutils.h"
#include "utils/wait_event.h"

/* How long the commit of the parts may take before the monitor is left to finish them. */
#define KV_FINISH_TIMEOUT_MS 10000

bool		korvane_atomic_commit = true;
char	   *korvane_hold_commit = NULL;

typedef enum KvPartState
{
	KV_PART_OPEN,
	KV_PART_PREPARING,			/* PREPARE sent, outcome unknown */
	KV_PART_PREPARED
} KvPartState;

typedef struct KvPart
{
	int			rgid;
	Oid			serverid;
	Oid			userid;
	bool		wrote;
	KvPartState state;
} KvPart;

static KvPart *parts = NULL;
static int	n_parts = 0;
static int	cap_parts = 0;
static char gid[200];
static uint32 gid_counter = 0;
static bool in_callback = false;

static void kv_xact_callback(XactEvent event, void *arg);
static void kv_xact_event(XactEvent event);

/* How long a held step waits at most. */
#define KV_HOLD_LIMIT_MS 120000

/*
 * korvane.hold_commit = '<step>:<file>' holds the commit at a step while
 * the file exists, after making <file>.reached: the steps are "prepared"
 * (every other group prepared, nothing decided) and "decided" (the local
 * commit made, no part committed yet). It lets tests fail a server at a
 * known point of the commit; unset, it costs one comparison.
 */
static void
kv_hold(const char *step)
{
	size_t		len = strlen(step);
	const char *file;
	char	   *reached;
	TimestampTz end;
	FILE	   *f;
	struct stat st;

	if (korvane_hold_commit == NULL || strncmp(korvane_hold_commit, step, len) != 0 ||
		korvane_hold_commit[len] != ':')
		return;
	file = korvane_hold_commit + len + 1;
	reached = psprintf("%s.reached", file);
	f = AllocateFile(reached, "w");
	if (f != NULL)
		FreeFile(f);
	end = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), KV_HOLD_LIMIT_MS);
	while (stat(file, &st) == 0 && GetCurrentTimestamp() < end)
	{
		(void) WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 10, PG_WAIT_EXTENSION);
		ResetLatch(MyLatch);
	}
}

void
kv_note_group(int rgid, Oid serverid, Oid userid, bool wrote)
{
	for (int i = 0; i < n_parts; i++)
		if (parts[i].rgid == rgid)
		{
			parts[i].wrote |= wrote;
			return;
		}
	if (n_parts == cap_parts)
	{
		cap_parts = cap_parts ? cap_parts * 2 : 8;
		parts = parts ? repalloc(parts, cap_parts * sizeof(KvPart))
			: MemoryContextAlloc(TopMemoryContext, cap_parts * sizeof(KvPart));
	}
	parts[n_parts].rgid = rgid;
	parts[n_parts].serverid = serverid;
	parts[n_parts].userid = userid;
	parts[n_parts].wrote = wrote;
	parts[n_parts].state = KV_PART_OPEN;
	n_parts++;
}

/*
 * Called after every use of the wrapper's connections: the wrapper's
 * callback may have been registered just now. Never while the callbacks
 * run, which would free the entry being walked.
 */
void
kv_xact_callback_first(void)
{
	if (in_callback)
		return;
	UnregisterXactCallback(kv_xact_callback, NULL);
	RegisterXactCallback(kv_xact_callback, NULL);
}

/*
 * Assigns the transaction its id and flushes a record that carries it, so
 * that a server that crashes before the commit comes back knowing the id
 * (it then reads as aborted, and is never handed out again), and has the
 * commit flushed before it is reported.
 */
int64
kv_coordinator_xid(void)
{
	FullTransactionId fxid = GetTopFullTransactionId();
	TransactionId xid = XidFromFullTransactionId(fxid);
	XLogRecPtr	lsn;

	ForceSyncCommit();
	XLogBeginInsert();
	XLogRegisterData((char *) &xid, sizeof(xid));
	lsn = XLogInsert(RM_XLOG_ID, XLOG_NOOP);
	XLogFlush(lsn);
	return (int64) U64FromFullTransactionId(fxid);
}

static bool
kv_needs_two_phases(void)
{
	int			groups = TransactionIdIsValid(GetTopTransactionIdIfAny()) ? 1 : 0;

	if (!korvane_atomic_commit)
		return false;
	for (int i = 0; i < n_parts; i++)
		if (parts[i].wrote)
			groups++;
	return groups > 1;
}

static void
kv_prepare_parts(void)
{
	int64		xid = kv_coordinator_xid();
	char	   *failure = NULL;
	int			failed_group = 0;
	bool		connection_lost = false;
	char	   *sql;

	snprintf(gid, sizeof(gid), "pgfdw:" INT64_FORMAT ":%d:%u:" INT64_FORMAT ":%d:%u:0",
			 (int64) time(NULL), korvane_rgid, pg_prng_uint32(&pg_global_prng_state) & 0x7fffffff,
			 xid, MyProcPid, ++gid_counter);
	/* The new transaction keeps the wrapper's commit of the session from warning. */
	sql = psprintf("PREPARE TRANSACTION '%s'; START TRANSACTION", gid);

	/* The parts are finished on sessions of their own: have them ready first. */
	for (int i = 0; i < n_parts; i++)
		if (parts[i].wrote)
			(void) kv_own_session(parts[i].rgid, parts[i].serverid);
	for (int i = 0; i < n_parts; i++)
	{
		KvPart	   *p = &parts[i];
		PGconn	   *conn;

		if (!p->wrote)
			continue;
		conn = kv_fdw_session(p->serverid, p->userid);
		if (PQtransactionStatus(conn) != PQTRANS_INTRANS)
			ereport(ERROR,
					(errcode(ERRCODE_CONNECTION_FAILURE),
					 errmsg("the part of this transaction on replication group %d failed", p->rgid)));
		if (!PQsendQuery(conn, sql))
			kv_report(NULL, conn, p->rgid, sql);
		p->state = KV_PART_PREPARING;
	}
	for (int i = 0; i < n_parts; i++)
	{
		KvPart	   *p = &parts[i];
		PGconn	   *conn;
		PGresult   *res;

		if (p->state != KV_PART_PREPARING)
			continue;
		conn = kv_fdw_session(p->serverid, p->userid);
		res = kv_get_result(conn, false);
		if (res != NULL && PQresultStatus(res) == PGRES_COMMAND_OK)
			p->state = KV_PART_PREPARED;
		else if (failure == NULL)
		{
			failure = res ? pchomp(PQresultErrorMessage(res)) : pstrdup("connection lost");
			failed_group = p->rgid;
			connection_lost = res == NULL || PQstatus(conn) == CONNECTION_BAD;
		}
		PQclear(res);
	}

	/*
	 * Either way nothing is committed anywhere. A part whose session broke
	 * (its server restarted, say) is a connection failure, which a client
	 * may simply try again.
	 */
	if (failure != NULL)
		ereport(ERROR,
				(errcode(connection_lost ? ERRCODE_CONNECTION_FAILURE : ERRCODE_TRANSACTION_ROLLBACK),
				 errmsg("the part of this transaction on replication group %d could not be prepared", failed_group),
				 errdetail_internal("%s", failure)));
}

/*
 * Commits or rolls back every prepared part on the own sessions, all at
 * once, within a bound. Never raises: the transaction has ended.
 */
static void
kv_finish_parts(bool commit)
{
	TimestampTz deadline = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), KV_FINISH_TIMEOUT_MS);
	char		sql[256];
	bool		sent[64] = {0};

	snprintf(sql, sizeof(sql), "%s PREPARED '%s'", commit ? "COMMIT" : "ROLLBACK", gid);
	for (int i = 0; i < n_parts && i < lengthof(sent); i++)
	{
		KvPart	   *p = &parts[i];
		PGconn	   *conn;

		if (p->state == KV_PART_OPEN)
			continue;
		/* Made before the decision; a part it cannot reach is the monitor's. */
		conn = kv_own_session_if_open(p->rgid);
		if (conn != NULL && PQsendQuery(conn, sql))
			sent[i] = true;
		else if (commit)
			ereport(WARNING,
					(errmsg("the part of this transaction on replication group %d is left prepared as \"%s\"",
							p->rgid, gid),
					 errdetail("The monitor of that group commits it.")));
	}
	for (int i = 0; i < n_parts && i < lengthof(sent); i++)
	{
		KvPart	   *p = &parts[i];
		char	   *error = NULL;

		if (!sent[i])
			continue;
		if (kv_drain_quiet(kv_own_session_if_open(p->rgid), deadline, &error))
			continue;
		/* A rollback of a part whose prepare never happened fails; nothing is left then. */
		if (commit || p->state == KV_PART_PREPARED)
			ereport(WARNING,
					(errmsg("the part of this transaction on replication group %d is left prepared as \"%s\"",
							p->rgid, gid),
					 errdetail_internal("%s", error ? error : ""),
					 errhint("The monitor of that group %s.", commit ? "commits it" : "rolls it back")));
		if (error == NULL || strcmp(error, "no answer in time") == 0)
			kv_own_close(p->rgid);
	}
}

static void
kv_parts_reset(void)
{
	n_parts = 0;
	gid[0] = '\0';
}

static void
kv_xact_callback(XactEvent event, void *arg)
{
	PG_TRY();
	{
		in_callback = true;
		kv_xact_event(event);
	}
	PG_FINALLY();
	{
		in_callback = false;
	}
	PG_END_TRY();
}

static void
kv_xact_event(XactEvent event)
{
	switch (event)
	{
		case XACT_EVENT_PRE_COMMIT:
			if (kv_needs_two_phases())
			{
				kv_prepare_parts();
				kv_hold("prepared");
			}
			break;
		case XACT_EVENT_PRE_PREPARE:
			if (n_parts > 0)
				ereport(ERROR,
						(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
						 errmsg("cannot prepare a transaction that used other replication groups"),
						 errdetail("Such a transaction commits its parts on every group atomically by itself: commit it.")));
			break;
		case XACT_EVENT_COMMIT:
			if (gid[0] != '\0')
			{
				kv_hold("decided");
				kv_finish_parts(true);
			}
			kv_parts_reset();
			break;
		case XACT_EVENT_ABORT:
			if (gid[0] != '\0')
				kv_finish_parts(false);
			kv_parts_reset();
			break;
		case XACT_EVENT_PREPARE:
			kv_parts_reset();
			break;
		default:
			break;
	}
}

void
kv_twophase_init(void)
{
	RegisterXactCallback(kv_xact_callback, NULL);
}
