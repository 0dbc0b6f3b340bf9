/*
 * Switchover: the leader hands its leadership to a caught-up follower.
 *
 * On the leader (its worker, once set_leader accepted a target):
 *  1. fences itself: LEADER_RO, default_transaction_read_only on, client
 *     sessions ended (commits in flight either finished or were rolled
 *     back); synchronous standbys stay as they were;
 *  2. offers the next term to the target (velha.rpc_offer), which runs its
 *     OFFERED_TO_LEADER callbacks; a refusal or a failure unfences;
 *  3. records the WAL position it stopped at, and persists its step-down
 *     before telling anyone: state file (leader = target, next term),
 *     primary_conninfo and slot towards the target, standby.signal;
 *  4. tells the target (velha.rpc_commit) and shuts down fast: the
 *     walsenders send every record up to the shutdown checkpoint before
 *     they end. The keeper starts the server again, now as a standby.
 * On the target (its worker), once committed: when its walreceiver no
 *   longer streams (or the old leader, back as a standby, reports that it
 *   follows this node and where its WAL ends, and that much is here) and it
 *   has received the old leader's WAL up to the fence position, it persists the new term with itself as leader, writes its
 *   synchronous standbys, and promotes. Until it is writable it reports
 *   FOLLOWER_OFFERED.
 *
 * Once the old leader has persisted its step-down it never writes again as
 * leader; the target promotes only after that. A handover that stops half
 * way leaves the group without a leader, never with two.
 */
#include "postgres.h"

#include <signal.h>
#include <unistd.h>

#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "executor/spi.h"
#include "lib/stringinfo.h"
#include "libpq-fe.h"
#include "miscadmin.h"
#include "postmaster/postmaster.h"
#include "replication/walreceiver.h"
#include "storage/pmsignal.h"
#include "utils/backend_status.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/timestamp.h"
#include "velha.h"

/* An offer not committed in this time is dropped. */
#define OFFER_SECS 30
#define OFFER_CALL_MS 20000
#define COMMIT_CALL_MS 3000
/*
 * How often a standby retries its stream, and so how soon the startup
 * process notices a promotion once its leader has gone.
 */
#define VELHA_RETRY_INTERVAL "'200ms'"

/*
 * The walreceiver's connection to a leader: the password comes from this
 * node's password file; the empty password keeps a PGPASSWORD of the
 * server's environment away.
 */
char *
velha_primary_conninfo(const VelhaMember *leader, int self_id)
{
	StringInfoData buf;
	char		port[16];
	char		app[64];
	char		passfile[MAXPGPATH];

	snprintf(port, sizeof(port), "%d", leader->pg_port);
	snprintf(app, sizeof(app), "velha_node_%d", self_id);
	snprintf(passfile, sizeof(passfile), "%s/" VELHA_PASS_FILE, DataDir);
	initStringInfo(&buf);
	velha_append_conn_value(&buf, "host", leader->host);
	velha_append_conn_value(&buf, "port", port);
	velha_append_conn_value(&buf, "user", VELHA_USER);
	velha_append_conn_value(&buf, "application_name", app);
	velha_append_conn_value(&buf, "passfile", passfile);
	appendStringInfoString(&buf, "password=''");
	return buf.data;
}

/*
 * Runs the callbacks registered for an event, in order, each in its
 * database as its executor over this server's own socket. Called in a
 * backend, inside a transaction. False at the first failure.
 */
bool
velha_run_callbacks(const char *event, char *err, size_t errlen)
{
	MemoryContext outer = CurrentMemoryContext;
	Oid			types[1] = {TEXTOID};
	Datum		values[1] = {CStringGetTextDatum(event)};
	char	  **funcs;
	char	  **dbs;
	char	  **execs;
	int			n;
	char		sockdir[MAXPGPATH] = "";
	char		port[16];

	if (SPI_connect() != SPI_OK_CONNECT)
	{
		snprintf(err, errlen, "cannot read the callbacks");
		return false;
	}
	if (SPI_execute_with_args("SELECT func, db, executor FROM velha.callbacks WHERE event = $1 "
							  "ORDER BY func, db", 1, types, values, NULL, true, 0) != SPI_OK_SELECT)
	{
		SPI_finish();
		snprintf(err, errlen, "cannot read the callbacks");
		return false;
	}
	n = (int) SPI_processed;
	funcs = MemoryContextAlloc(outer, sizeof(char *) * (n + 1));
	dbs = MemoryContextAlloc(outer, sizeof(char *) * (n + 1));
	execs = MemoryContextAlloc(outer, sizeof(char *) * (n + 1));
	for (int i = 0; i < n; i++)
	{
		HeapTuple	tup = SPI_tuptable->vals[i];
		TupleDesc	desc = SPI_tuptable->tupdesc;

		funcs[i] = MemoryContextStrdup(outer, SPI_getvalue(tup, desc, 1));
		dbs[i] = MemoryContextStrdup(outer, SPI_getvalue(tup, desc, 2));
		execs[i] = MemoryContextStrdup(outer, SPI_getvalue(tup, desc, 3));
	}
	SPI_finish();

	if (Unix_socket_directories && *Unix_socket_directories)
	{
		strlcpy(sockdir, Unix_socket_directories, sizeof(sockdir));
		sockdir[strcspn(sockdir, ",")] = '\0';
	}
	snprintf(port, sizeof(port), "%d", PostPortNumber);
	for (int i = 0; i < n; i++)
	{
		StringInfoData ci;
		StringInfoData call;
		PGconn	   *conn;
		PGresult   *res;
		char	   *dot = strchr(funcs[i], '.');
		bool		ok;

		initStringInfo(&ci);
		velha_append_conn_value(&ci, "host", sockdir[0] ? sockdir : "localhost");
		velha_append_conn_value(&ci, "port", port);
		velha_append_conn_value(&ci, "dbname", dbs[i]);
		velha_append_conn_value(&ci, "user", execs[i]);
		velha_append_conn_value(&ci, "application_name", "velha_callback");
		velha_append_conn_value(&ci, "connect_timeout", "5");
		velha_append_conn_value(&ci, "options", "-c statement_timeout=10s");
		initStringInfo(&call);
		appendStringInfoString(&call, "SELECT ");
		if (dot)
		{
			*dot = '\0';
			appendStringInfo(&call, "%s.%s()", quote_identifier(funcs[i]), quote_identifier(dot + 1));
			*dot = '.';
		}
		else
			appendStringInfo(&call, "%s()", quote_identifier(funcs[i]));
		conn = PQconnectdb(ci.data);
		if (PQstatus(conn) != CONNECTION_OK)
		{
			snprintf(err, errlen, "callback %s in %s: %s", funcs[i], dbs[i], PQerrorMessage(conn));
			PQfinish(conn);
			return false;
		}
		res = PQexec(conn, call.data);
		ok = PQresultStatus(res) == PGRES_TUPLES_OK;
		if (!ok)
			snprintf(err, errlen, "callback %s in %s: %s", funcs[i], dbs[i], PQresultErrorMessage(res));
		PQclear(res);
		PQfinish(conn);
		if (!ok)
		{
			/* One line for the log and the caller. */
			for (char *p = err; *p; p++)
				if (*p == '\n')
					*p = ' ';
			return false;
		}
		ereport(LOG, (errmsg("velha: %s callback %s ran in database %s", event, funcs[i], dbs[i])));
	}
	return true;
}

/* True when the call answered one row whose only value is true. */
static bool
remote_true(VelhaCall *call, const char *sql, int nparams, const char *const *values, int timeout_ms,
			char *err, size_t errlen)
{
	/* One session for the whole handover while it lasts. */
	velha_call_peers(call, 1, "velha_switchover", sql, nparams, values, timeout_ms, 1, true);
	if (velha_call_true(call))
		return true;
	if (call->res != NULL)
		snprintf(err, errlen, "refused");
	else if (call->answered)
		snprintf(err, errlen, "%s", call->error);	/* the peer's error */
	else
		snprintf(err, errlen, "no answer: %s", call->error);
	return false;
}

/* Ends every client session that is not idle; their pids go into pids. */
static int
end_client_sessions(int *pids, int maxpids)
{
	int			n = 0;
	int			count = pgstat_fetch_stat_numbackends();

	for (int i = 1; i <= count && n < maxpids; i++)
	{
		LocalPgBackendStatus *l = pgstat_fetch_stat_local_beentry(i);

		/* Idle sessions take the read-only default with their next command. */
		if (l == NULL || l->backendStatus.st_backendType != B_BACKEND ||
			l->backendStatus.st_procpid == MyProcPid || l->backendStatus.st_procpid <= 0 ||
			l->backendStatus.st_state == STATE_IDLE)
			continue;
		if (kill(l->backendStatus.st_procpid, SIGTERM) == 0)
			pids[n++] = l->backendStatus.st_procpid;
	}
	pgstat_clear_backend_activity_snapshot();
	return n;
}

static void
wait_gone(const int *pids, int n, int timeout_ms)
{
	TimestampTz deadline = TimestampTzPlusMilliseconds(velha_now(), timeout_ms);

	for (;;)
	{
		bool		any = false;

		for (int i = 0; i < n; i++)
			if (kill(pids[i], 0) == 0)
				any = true;
		if (!any || velha_now() >= deadline)
			return;
		velha_sleep(20);
	}
}

static void
set_read_only(bool on)
{
	char		err[VELHA_ERROR_LEN];

	TimestampTz deadline = TimestampTzPlusMilliseconds(velha_now(), 2000);
	const char *want = on ? "on" : "off";

	if (!velha_set_setting("default_transaction_read_only", want, err, sizeof(err)))
		ereport(LOG, (errmsg("velha: cannot set default_transaction_read_only: %s", err)));
	kill(PostmasterPid, SIGHUP);
	/* Reloaded here means reloaded by the postmaster, and every session told. */
	for (;;)
	{
		const char *cur;

		velha_check_signals();
		cur = GetConfigOption("default_transaction_read_only", false, false);
		if ((cur && strcmp(cur, want) == 0) || velha_now() >= deadline)
			return;
		velha_sleep(20);
	}
}

static void
end_switch(bool unfence)
{
	if (unfence)
		set_read_only(false);
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->switch_target = 0;
	if (unfence)
	{
		velha_shared->fenced = false;
		/* Writable again now, not only from the next tick. */
		if (!RecoveryInProgress() && velha_shared->node.leader_id == velha_shared->node.node_id)
			velha_shared->state = VELHA_STATE_LEADER_RW;
	}
	LWLockRelease(velha_shared->lock);
	if (unfence)
		velha_lease_refresh();
}

/* A handover under way in this worker, and whether its step-down is on disk. */
static bool running = false;
static bool stepped_down = false;

/*
 * After an error in the worker: a handover that had not stepped down is
 * given up, and the leader takes writes again (its tick lifts the
 * read-only setting).
 */
void
velha_handover_reset(void)
{
	if (running && !stepped_down)
	{
		LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
		velha_shared->switch_target = 0;
		velha_shared->fenced = false;
		LWLockRelease(velha_shared->lock);
	}
	running = false;
}

/* The leader's part; runs in the worker when set_leader asked for it. */
void
velha_handover(void)
{
	int			target;
	VelhaNodeState st;
	VelhaConfig cfg;
	const VelhaMember *m;
	char		err[VELHA_ERROR_LEN];
	char		from[16],
				term[32],
				next_term[32],
				fence[32];
	const char *values[3];
	VelhaCall	call;
	int			pids[1024];
	int			npids;
	XLogRecPtr	fence_lsn;
	bool		committed = false;

	if (running)
		return;
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	target = velha_shared->switch_target;
	st = velha_shared->node;
	cfg = velha_shared->cfg;
	if (target != 0)
	{
		velha_shared->fenced = true;
		velha_shared->state = VELHA_STATE_LEADER_RO;
	}
	LWLockRelease(velha_shared->lock);
	if (target == 0)
		return;
	velha_lease_revoke();
	running = true;
	m = velha_member(&cfg, target);
	if (m == NULL || RecoveryInProgress())
	{
		end_switch(true);
		running = false;
		return;
	}
	ereport(LOG, (errmsg("velha: handing the leadership to node %d", target)));

	/* 1. No new writes. */
	set_read_only(true);
	npids = end_client_sessions(pids, lengthof(pids));

	/* 2. The target takes the offer and runs its callbacks. */
	snprintf(from, sizeof(from), "%d", st.node_id);
	snprintf(term, sizeof(term), INT64_FORMAT, st.term);
	snprintf(next_term, sizeof(next_term), INT64_FORMAT, st.term + 1);
	velha_call_target(&call, m);
	values[0] = from;
	values[1] = term;
	if (!remote_true(&call, "SELECT velha.rpc_offer($1::int, $2::bigint)", 2, values, OFFER_CALL_MS, err,
					 sizeof(err)))
	{
		ereport(LOG, (errmsg("velha: node %d did not take the leadership, staying leader: %s", target, err)));
		velha_call_end(&call, 1);
		end_switch(true);
		running = false;
		return;
	}

	/* 3. Where this node stopped writing; the step-down is on disk before anyone hears of it. */
	wait_gone(pids, npids, 2000);
	fence_lsn = GetXLogInsertRecPtr();
	{
		VelhaNodeState down = st;
		bool		ok;

		down.leader_id = target;
		down.term = st.term + 1;
		down.voted_for = target;
		LWLockAcquire(velha_shared->file_lock, LW_EXCLUSIVE);
		ok = velha_store_state(&down, err, sizeof(err));
		LWLockRelease(velha_shared->file_lock);
		stepped_down = ok;
		if (ok)
		{
			char		slot[NAMEDATALEN];

			snprintf(slot, sizeof(slot), "velha_node_%d", st.node_id);
			ok = velha_set_setting("primary_conninfo", velha_setting_quote(velha_primary_conninfo(m, st.node_id)),
								   err, sizeof(err)) &&
				velha_set_setting("primary_slot_name", velha_setting_quote(slot), err, sizeof(err)) &&
				velha_set_setting("wal_retrieve_retry_interval", VELHA_RETRY_INTERVAL, err, sizeof(err)) &&
				velha_write_file_atomic(STANDBY_SIGNAL_FILE, "", 0, err, sizeof(err));
			/* Its WAL ends before the target's new timeline: it may follow at once. */
			if (ok)
				(void) unlink(VELHA_LED_FILE);
		}
		if (!ok)
		{
			/*
			 * Half a step-down on disk: stay fenced and go down rather than
			 * lead on; the offer to the target runs out uncommitted.
			 */
			ereport(LOG, (errmsg("velha: cannot record the step-down: %s; shutting down", err)));
			velha_call_end(&call, 1);
			stepped_down = true;
			kill(PostmasterPid, SIGINT);
			for (;;)
				velha_sleep(100);
		}
	}

	/* 4. Tell the target, then go down; the walsenders hand over the rest. */
	snprintf(fence, sizeof(fence), UINT64_FORMAT, (uint64) fence_lsn);
	values[1] = next_term;
	values[2] = fence;
	for (int attempt = 0; attempt < 3 && !committed; attempt++)
	{
		committed = remote_true(&call, "SELECT velha.rpc_commit($1::int, $2::bigint, $3::text)", 3, values,
								COMMIT_CALL_MS, err, sizeof(err));
		if (!committed)
			ereport(LOG, (errmsg("velha: node %d did not take the step-down: %s", target, err)));
	}
	velha_call_end(&call, 1);
	ereport(LOG, (errmsg("velha: stepped down for node %d at %X/%X, term " INT64_FORMAT "; shutting down",
						 target, LSN_FORMAT_ARGS(fence_lsn), st.term + 1)));
	kill(PostmasterPid, SIGINT);
	for (;;)
		velha_sleep(100);
}

/* Drops an offer the old leader never committed. */
void
velha_expire_offer(void)
{
	int			from = 0;

	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	if (velha_shared->offer_from != 0 && !velha_shared->offer_committed &&
		velha_now() > velha_shared->offer_deadline)
	{
		from = velha_shared->offer_from;
		velha_shared->offer_from = 0;
	}
	LWLockRelease(velha_shared->lock);
	if (from)
		ereport(LOG, (errmsg("velha: the leadership offered by node %d was not handed over; staying follower",
							 from)));
}

/* As pg_promote(): the file, then SIGUSR1 to the postmaster, which looks for it. */
static bool
signal_promotion(void)
{
	FILE	   *f = AllocateFile(PROMOTE_SIGNAL_FILE, "w");

	if (f == NULL || FreeFile(f) != 0)
	{
		ereport(LOG, (errmsg("velha: cannot create \"%s\": %m", PROMOTE_SIGNAL_FILE)));
		return false;
	}
	kill(PostmasterPid, SIGUSR1);
	return true;
}

/* The target's part; runs in the worker every tenth of a second. */
void
velha_try_promote(void)
{
	static TimestampTz logged = 0;
	static TimestampTz signalled = 0;
	VelhaNodeState st;
	VelhaConfig cfg;
	XLogRecPtr	fence;
	XLogRecPtr	received;
	int64		new_term;
	char		err[VELHA_ERROR_LEN];
	char	   *sync;
	bool		ok;
	bool		ended;

	LWLockAcquire(velha_shared->lock, LW_SHARED);
	if (!velha_shared->offer_committed)
	{
		LWLockRelease(velha_shared->lock);
		return;
	}
	if (velha_shared->promoting)
	{
		bool		done = !RecoveryInProgress();

		LWLockRelease(velha_shared->lock);
		if (done)
		{
			LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
			velha_shared->promoting = false;
			velha_shared->offer_committed = false;
			velha_shared->offer_from = 0;
			LWLockRelease(velha_shared->lock);
			ereport(LOG, (errmsg("velha: promoted; leader of term " INT64_FORMAT, velha_shared->node.term)));
		}
		else if (velha_now() - signalled > 5 * USECS_PER_SEC)
		{
			/* Never left waiting as a follower: ask again. */
			signal_promotion();
			signalled = velha_now();
		}
		return;
	}
	st = velha_shared->node;
	cfg = velha_shared->cfg;
	fence = velha_shared->offer_fence_lsn;
	new_term = velha_shared->offer_term;
	received = GetWalRcvFlushRecPtr(NULL, NULL);
	ended = !WalRcvStreaming();
	if (!ended)
	{
		/*
		 * The old leader may be back already, as a standby, and this node
		 * streaming from it: then its own word that it follows this node,
		 * with the end of its WAL, says the same.
		 */
		const VelhaPeer *p = velha_peer(velha_shared->offer_from, false);

		ended = p && p->last_seen > velha_shared->offer_committed_at && p->state == VELHA_STATE_FOLLOWER &&
			p->leader_id == st.node_id && p->term == new_term && received >= p->lsn;
	}
	LWLockRelease(velha_shared->lock);

	/* Everything the old leader wrote is here once its stream has ended. */
	if (!ended || received < fence)
	{
		if (ended && velha_now() - logged > 10 * USECS_PER_SEC)
		{
			ereport(LOG, (errmsg("velha: waiting for WAL up to %X/%X from the old leader, have %X/%X",
								 LSN_FORMAT_ARGS(fence), LSN_FORMAT_ARGS(received))));
			logged = velha_now();
		}
		return;
	}

	/* The new term is on disk before it is used. */
	st.leader_id = st.node_id;
	st.term = new_term;
	st.voted_for = st.node_id;
	LWLockAcquire(velha_shared->file_lock, LW_EXCLUSIVE);
	ok = velha_store_state(&st, err, sizeof(err));
	LWLockRelease(velha_shared->file_lock);
	if (!ok)
	{
		ereport(LOG, (errmsg("velha: cannot record term " INT64_FORMAT ": %s", new_term, err)));
		return;
	}
	/* Writable only with its synchronous standbys in place. */
	sync = velha_sync_names(&cfg, st.node_id);
	if (!velha_set_setting("synchronous_standby_names", sync, err, sizeof(err)) ||
		!velha_set_setting("default_transaction_read_only", "off", err, sizeof(err)) ||
		!velha_set_setting("wal_retrieve_retry_interval", VELHA_RETRY_INTERVAL, err, sizeof(err)))
	{
		ereport(LOG, (errmsg("velha: cannot prepare the promotion: %s", err)));
		return;
	}
	kill(PostmasterPid, SIGHUP);
	{
		TimestampTz deadline = TimestampTzPlusMilliseconds(velha_now(), 3000);
		char		want[1024];

		for (;;)
		{
			const char *cur;

			velha_check_signals();
			cur = GetConfigOption("synchronous_standby_names", false, false);
			snprintf(want, sizeof(want), "'%s'", cur ? cur : "");
			if (strcmp(want, sync) == 0)
				break;
			if (velha_now() >= deadline)
			{
				ereport(LOG, (errmsg("velha: synchronous_standby_names not reloaded; promoting later")));
				return;
			}
			velha_sleep(20);
		}
	}
	if (!signal_promotion())
		return;
	signalled = velha_now();
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->promoting = true;
	LWLockRelease(velha_shared->lock);
	ereport(LOG, (errmsg("velha: promoting at %X/%X for term " INT64_FORMAT, LSN_FORMAT_ARGS(received), new_term)));
}
