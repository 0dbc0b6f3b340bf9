/*
 * The background worker: one per instance.
 *
 * Once a second it
 *  - reads the node files when it has not yet (a file that fails its check
 *    puts the node into NODE_ERROR and is left as it is),
 *  - works out this node's state from the server's role and the files,
 *  - on the leader, keeps synchronous_standby_names in postgresql.velha.conf
 *    in line with the group's minimum of synchronous standbys,
 *  - calls velha.rpc_heartbeat on every peer over libpq as the group's
 *    replication user, and records the answers (a peer not heard from for
 *    three seconds counts as offline).
 * Connections to peers are kept open; every step on them has a deadline,
 * so a peer that hangs cannot hold up the tick.
 */
#include "postgres.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "lib/stringinfo.h"
#include "libpq-fe.h"
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/ipc.h"
#include "storage/pmsignal.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "velha.h"


typedef enum
{
	PEER_NONE,
	PEER_CONNECTING,
	PEER_READY,
	PEER_BUSY
} PeerPhase;

typedef struct PeerConn
{
	int			id;
	char		host[VELHA_HOST_LEN];
	int			port;
	PGconn	   *conn;
	PeerPhase	phase;
	PostgresPollingStatusType poll;
	TimestampTz started;		/* of the current connection attempt or call */
	bool		sent;			/* a heartbeat went out in this round */
} PeerConn;

static PeerConn conns[VELHA_MAX_MEMBERS];
static int	nconns = 0;
static char last_error[VELHA_ERROR_LEN] = "";
static char sync_written[1024] = "";
static int	sync_wait_ticks = 0;
static char sync_error[VELHA_ERROR_LEN] = "";

static void
close_peer(PeerConn *pc)
{
	if (pc->conn)
		PQfinish(pc->conn);
	pc->conn = NULL;
	pc->phase = PEER_NONE;
}

/* Logs an error once each time it changes; stores it for the views. */
static void
set_error(const char *state, const char *msg)
{
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	strlcpy(velha_shared->state, state, VELHA_STATE_LEN);
	strlcpy(velha_shared->error, msg, VELHA_ERROR_LEN);
	LWLockRelease(velha_shared->lock);
	if (strcmp(last_error, msg) != 0)
	{
		ereport(LOG, (errmsg("velha: %s", msg)));
		strlcpy(last_error, msg, sizeof(last_error));
	}
}

static void
load_files(void)
{
	char		err[VELHA_ERROR_LEN];
	char	   *text;
	VelhaConfig cfg;
	VelhaNodeState st;
	struct stat sb;

	if (stat(VELHA_NODE_FILE, &sb) != 0)
	{
		set_error("UNKNOWN", "this node is not part of a group: " VELHA_NODE_FILE " does not exist");
		return;
	}
	memset(&cfg, 0, sizeof(cfg));
	cfg.version = 1;
	cfg.nquorum = velha_nquorum;
	cfg.minnodes = velha_minnodes;
	cfg.sync_max = -1;
	if (!velha_read_signed(VELHA_NODE_FILE, &text, err, sizeof(err)) ||
		!velha_parse_config(text, &cfg, err, sizeof(err)))
	{
		set_error("NODE_ERROR", err);
		return;
	}
	if (!velha_read_signed(VELHA_STATE_FILE, &text, err, sizeof(err)) ||
		!velha_parse_state(text, &st, err, sizeof(err)))
	{
		set_error("NODE_ERROR", err);
		return;
	}
	if (velha_id != 0 && velha_id != st.node_id)
	{
		snprintf(err, sizeof(err), "velha.id %d does not match node_id %d of " VELHA_STATE_FILE,
				 velha_id, st.node_id);
		set_error("NODE_ERROR", err);
		return;
	}
	if (velha_member(&cfg, st.node_id) == NULL)
	{
		snprintf(err, sizeof(err), "node %d is not a member of its own node file", st.node_id);
		set_error("NODE_ERROR", err);
		return;
	}
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->cfg = cfg;
	velha_shared->node = st;
	velha_shared->error[0] = '\0';
	velha_shared->loaded = true;
	LWLockRelease(velha_shared->lock);
	last_error[0] = '\0';
	ereport(LOG, (errmsg("velha: node %d of a group of %d, leader %d, term " INT64_FORMAT,
						 st.node_id, cfg.nmembers, st.leader_id, st.term)));
}

/*
 * Keeps pg_velha/passfile in line with the replication user's password
 * from the environment, so the walreceiver's connection finds it.
 */
static void
write_passfile(void)
{
	const char *pw = getenv("VELHA_REPLICATION_PASSWORD");
	StringInfoData buf;
	char		err[VELHA_ERROR_LEN];
	struct stat sb;

	if (pw == NULL || *pw == '\0' || stat(VELHA_DIR, &sb) != 0)
		return;
	initStringInfo(&buf);
	appendStringInfoString(&buf, "*:*:*:" VELHA_USER ":");
	for (const char *p = pw; *p; p++)
	{
		if (*p == ':' || *p == '\\')
			appendStringInfoChar(&buf, '\\');
		appendStringInfoChar(&buf, *p);
	}
	appendStringInfoChar(&buf, '\n');
	if (!velha_write_file_atomic(VELHA_PASS_FILE, buf.data, buf.len, err, sizeof(err)))
		ereport(LOG, (errmsg("velha: %s", err)));
	else
		chmod(VELHA_PASS_FILE, 0600);
	pfree(buf.data);
}

/* Matches the connections to the members other than this node. */
static void
sync_peer_list(const VelhaConfig *cfg, int self_id)
{
	PeerConn	next[VELHA_MAX_MEMBERS];
	int			n = 0;

	for (int i = 0; i < cfg->nmembers; i++)
	{
		const VelhaMember *m = &cfg->members[i];
		PeerConn   *found = NULL;

		if (m->id == self_id)
			continue;
		for (int j = 0; j < nconns; j++)
		{
			if (conns[j].id == m->id)
				found = &conns[j];
		}
		if (found && (strcmp(found->host, m->host) != 0 || found->port != m->pg_port))
		{
			close_peer(found);
			found->id = -1;
			found = NULL;
		}
		if (found)
		{
			next[n] = *found;
			found->id = -1;
		}
		else
		{
			memset(&next[n], 0, sizeof(PeerConn));
			next[n].id = m->id;
			strlcpy(next[n].host, m->host, VELHA_HOST_LEN);
			next[n].port = m->pg_port;
		}
		n++;
	}
	for (int j = 0; j < nconns; j++)
	{
		if (conns[j].id != -1)
			close_peer(&conns[j]);
	}
	memcpy(conns, next, sizeof(PeerConn) * n);
	nconns = n;
}

static void
record_reply(PeerConn *pc, PGresult *res)
{
	int			id;

	if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1 || PQnfields(res) != 6)
	{
		ereport(DEBUG1, (errmsg("velha: heartbeat to node %d failed: %s", pc->id,
								PQresultErrorMessage(res))));
		return;
	}
	id = atoi(PQgetvalue(res, 0, 0));
	if (id != pc->id)
	{
		ereport(LOG, (errmsg("velha: %s:%d answers as node %d, not as node %d", pc->host, pc->port, id,
							 pc->id)));
		return;
	}
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	{
		VelhaPeer  *p = velha_peer(id, true);

		if (p)
		{
			p->last_seen = GetCurrentTimestamp();
			p->term = strtoll(PQgetvalue(res, 0, 1), NULL, 10);
			strlcpy(p->state, PQgetvalue(res, 0, 2), VELHA_STATE_LEN);
			if (strcmp(p->state, "UNKNOWN") != 0)
				strlcpy(p->last_known_state, p->state, VELHA_STATE_LEN);
			p->leader_id = atoi(PQgetvalue(res, 0, 3));
			p->lsn = strtoull(PQgetvalue(res, 0, 5), NULL, 10);
		}
	}
	LWLockRelease(velha_shared->lock);
}

static void
send_heartbeat(PeerConn *pc)
{
	char		from[16],
				term[32],
				leader[16],
				version[32],
				lsn[32];
	char		state[VELHA_STATE_LEN];
	char	   *cfgtext = NULL;
	const char *values[7];
	bool		leader_now;

	LWLockAcquire(velha_shared->lock, LW_SHARED);
	snprintf(from, sizeof(from), "%d", velha_shared->node.node_id);
	snprintf(term, sizeof(term), INT64_FORMAT, velha_shared->node.term);
	snprintf(leader, sizeof(leader), "%d", velha_shared->node.leader_id);
	snprintf(version, sizeof(version), INT64_FORMAT, velha_shared->cfg.version);
	snprintf(lsn, sizeof(lsn), UINT64_FORMAT, (uint64) velha_shared->lsn);
	strlcpy(state, velha_shared->state, sizeof(state));
	leader_now = strncmp(state, "LEADER", 6) == 0;
	if (leader_now)
		cfgtext = velha_format_config(&velha_shared->cfg);
	LWLockRelease(velha_shared->lock);

	values[0] = from;
	values[1] = term;
	values[2] = state;
	values[3] = leader;
	values[4] = version;
	values[5] = cfgtext;
	values[6] = lsn;
	if (!PQsendQueryParams(pc->conn,
						   "SELECT id, term, state, leader_id, config_version, lsn "
						   "FROM velha.rpc_heartbeat($1::int, $2::bigint, $3::text, $4::int, $5::bigint, "
						   "$6::text, $7::text)",
						   7, NULL, values, NULL, NULL, 0))
		close_peer(pc);
	else
	{
		pc->phase = PEER_BUSY;
		pc->started = GetCurrentTimestamp();
	}
	pc->sent = true;
	if (cfgtext)
		pfree(cfgtext);
}

/* Advances one connection as far as it goes without waiting. */
static void
step_peer(PeerConn *pc)
{
	if (pc->phase == PEER_NONE)
	{
		char		app[64];

		snprintf(app, sizeof(app), "velha_heartbeat_%d", velha_shared->node.node_id);
		pc->conn = velha_connect_start(pc->host, pc->port, app, NULL, 0);
		pc->started = GetCurrentTimestamp();
		if (pc->conn == NULL)
		{
			close_peer(pc);
			pc->sent = true;	/* nothing more this round */
			return;
		}
		pc->phase = PEER_CONNECTING;
		pc->poll = PGRES_POLLING_WRITING;
	}
	if (pc->phase == PEER_CONNECTING)
	{
		pc->poll = velha_connect_step(pc->conn, pc->poll);
		if (pc->poll == PGRES_POLLING_FAILED)
		{
			ereport(DEBUG1, (errmsg("velha: cannot reach node %d: %s", pc->id, PQerrorMessage(pc->conn))));
			close_peer(pc);
			pc->sent = true;
			return;
		}
		if (pc->poll != PGRES_POLLING_OK)
			return;
		if (PQsetnonblocking(pc->conn, 1) != 0)
		{
			close_peer(pc);
			return;
		}
		pc->phase = PEER_READY;
	}
	if (pc->phase == PEER_READY && !pc->sent)
		send_heartbeat(pc);
	if (pc->phase == PEER_BUSY)
	{
		if (PQflush(pc->conn) < 0 || !PQconsumeInput(pc->conn))
		{
			close_peer(pc);
			return;
		}
		while (!PQisBusy(pc->conn))
		{
			PGresult   *res = PQgetResult(pc->conn);

			if (res == NULL)
			{
				pc->phase = PEER_READY;
				break;
			}
			record_reply(pc, res);
			PQclear(res);
		}
	}
}

void
velha_check_signals(void)
{
	if (ShutdownRequestPending || !PostmasterIsAlive())
	{
		for (int i = 0; i < nconns; i++)
			close_peer(&conns[i]);
		proc_exit(0);
	}
	if (ConfigReloadPending)
	{
		ConfigReloadPending = false;
		ProcessConfigFile(PGC_SIGHUP);
	}
}

/* Keeps the views answering while the worker waits on something. */
void
velha_touch_tick(void)
{
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->last_tick = GetCurrentTimestamp();
	LWLockRelease(velha_shared->lock);
}

/* One second of heartbeats: every peer gets at most one call. */
static void
heartbeat_round(TimestampTz round_end)
{
	for (int i = 0; i < nconns; i++)
		conns[i].sent = false;
	for (;;)
	{
		struct pollfd fds[VELHA_MAX_MEMBERS];
		int			nfds = 0;
		TimestampTz now;
		long		wait_ms;

		velha_check_signals();
		/* A switchover does not wait for the next tick. */
		velha_handover();
		velha_try_promote();
		velha_election_poll();
		now = GetCurrentTimestamp();
		for (int i = 0; i < nconns; i++)
		{
			PeerConn   *pc = &conns[i];

			if ((pc->phase == PEER_CONNECTING || pc->phase == PEER_BUSY) &&
				TimestampDifferenceExceeds(pc->started, now, VELHA_CALL_TIMEOUT_MS))
			{
				ereport(DEBUG1, (errmsg("velha: node %d did not answer in time", pc->id)));
				close_peer(pc);
				pc->sent = true;
			}
			step_peer(pc);
			if (pc->phase == PEER_CONNECTING || pc->phase == PEER_BUSY)
			{
				fds[nfds].fd = PQsocket(pc->conn);
				fds[nfds].events = (pc->phase == PEER_CONNECTING && pc->poll == PGRES_POLLING_WRITING)
					? POLLOUT : POLLIN;
				fds[nfds].revents = 0;
				if (fds[nfds].fd >= 0)
					nfds++;
			}
		}
		wait_ms = TimestampDifferenceMilliseconds(GetCurrentTimestamp(), round_end);
		if (wait_ms <= 0)
			return;
		if (wait_ms > 100)
			wait_ms = 100;
		(void) poll(fds, nfds, (int) wait_ms);
	}
}

/* The leader's synchronous standbys, carried into postgresql.velha.conf. */
static void
apply_sync_names(const VelhaConfig *cfg, int self_id, bool leader, bool lease_lost)
{
	/* Without its lease no commit of the leader is answered. */
	char	   *want = !leader ? pstrdup("''") : lease_lost ? pstrdup("'ANY 1 (velha_fence)'")
		: velha_sync_names(cfg, self_id);
	const char *cur = GetConfigOption("synchronous_standby_names", false, false);
	char		curq[1024];
	char		err[VELHA_ERROR_LEN];

	snprintf(curq, sizeof(curq), "'%s'", cur ? cur : "");
	if (strcmp(curq, want) == 0)
	{
		sync_written[0] = '\0';
		pfree(want);
		return;
	}
	/* Written already: give the reload a few ticks to arrive. */
	if (strcmp(sync_written, want) == 0 && ++sync_wait_ticks < 5)
	{
		pfree(want);
		return;
	}
	if (!velha_set_setting("synchronous_standby_names", want, err, sizeof(err)))
	{
		/* Said once, not every second. */
		if (strcmp(sync_error, err) != 0)
			ereport(LOG, (errmsg("velha: cannot set synchronous_standby_names: %s", err)));
		strlcpy(sync_error, err, sizeof(sync_error));
	}
	else
	{
		ereport(LOG, (errmsg("velha: synchronous_standby_names = %s", want)));
		strlcpy(sync_written, want, sizeof(sync_written));
		sync_error[0] = '\0';
		sync_wait_ticks = 0;
		kill(PostmasterPid, SIGHUP);
	}
	pfree(want);
}

/*
 * Points this follower's walreceiver at the group's leader when it streams
 * from anywhere else (after a switchover, or after the keeper rewrote the
 * settings file).
 */
static char follow_written[2048] = "";
static int	follow_wait_ticks = 0;

static void
follow_leader(const VelhaConfig *cfg, const VelhaNodeState *st)
{
	const VelhaMember *leader = velha_member(cfg, st->leader_id);
	const char *cur = GetConfigOption("primary_conninfo", false, false);
	const char *slot = GetConfigOption("primary_slot_name", false, false);
	char		want_slot[NAMEDATALEN];
	bool		ok = false;
	char	   *want;
	char		err[VELHA_ERROR_LEN];

	if (leader == NULL || st->leader_id == st->node_id || !velha_may_follow())
		return;
	snprintf(want_slot, sizeof(want_slot), "velha_node_%d", st->node_id);
	if (cur && *cur)
	{
		PQconninfoOption *opts = PQconninfoParse(cur, NULL);
		const char *h = NULL,
				   *p = NULL;

		for (PQconninfoOption *o = opts; o && o->keyword; o++)
		{
			if (strcmp(o->keyword, "host") == 0)
				h = o->val;
			else if (strcmp(o->keyword, "port") == 0)
				p = o->val;
		}
		ok = h && p && strcmp(h, leader->host) == 0 && atoi(p) == leader->pg_port &&
			slot && strcmp(slot, want_slot) == 0;
		if (opts)
			PQconninfoFree(opts);
	}
	if (ok)
	{
		follow_written[0] = '\0';
		return;
	}
	want = velha_primary_conninfo(leader, st->node_id);
	/* Written already: give the reload a few ticks to arrive. */
	if (strcmp(follow_written, want) == 0 && ++follow_wait_ticks < 5)
		return;
	if (!velha_set_setting("primary_conninfo", velha_setting_quote(want), err, sizeof(err)) ||
		!velha_set_setting("primary_slot_name", velha_setting_quote(want_slot), err, sizeof(err)))
	{
		ereport(LOG, (errmsg("velha: cannot follow node %d: %s", leader->id, err)));
		return;
	}
	ereport(LOG, (errmsg("velha: following node %d at %s:%d", leader->id, leader->host, leader->pg_port)));
	strlcpy(follow_written, want, sizeof(follow_written));
	follow_wait_ticks = 0;
	kill(PostmasterPid, SIGHUP);
}

static bool lease_lost_logged = false;
static char read_only_written[8] = "";
static int	read_only_wait_ticks = 0;

/* default_transaction_read_only of a leader: on while it has no lease. */
static void
apply_read_only(bool on)
{
	const char *want = on ? "on" : "off";
	const char *cur = GetConfigOption("default_transaction_read_only", false, false);
	char		err[VELHA_ERROR_LEN];

	if (cur && strcmp(cur, want) == 0)
	{
		read_only_written[0] = '\0';
		return;
	}
	if (strcmp(read_only_written, want) == 0 && ++read_only_wait_ticks < 5)
		return;
	if (!velha_set_setting("default_transaction_read_only", want, err, sizeof(err)))
	{
		ereport(LOG, (errmsg("velha: cannot set default_transaction_read_only: %s", err)));
		return;
	}
	strlcpy(read_only_written, want, sizeof(read_only_written));
	read_only_wait_ticks = 0;
	kill(PostmasterPid, SIGHUP);
}

/* Works out this node's state; writes the state file when it changes. */
static void
tick(void)
{
	VelhaConfig cfg;
	VelhaNodeState st;
	const VelhaMember *me;
	const char *state;
	XLogRecPtr	lsn;
	char		err[VELHA_ERROR_LEN] = "";
	bool		write_state = false;
	bool		fenced;
	bool		offered;
	bool		promoting;
	bool		candidate;
	bool		lease_lost = false;

	velha_expire_offer();
	LWLockAcquire(velha_shared->lock, LW_SHARED);
	cfg = velha_shared->cfg;
	st = velha_shared->node;
	fenced = velha_shared->fenced;
	offered = velha_shared->offer_from != 0;
	promoting = velha_shared->promoting || velha_shared->elected;
	candidate = velha_shared->candidate;
	LWLockRelease(velha_shared->lock);

	me = velha_member(&cfg, st.node_id);
	if (me && me->kind != VELHA_KIND_REGULAR)
	{
		/* A referee holds none of the group's WAL positions. */
		state = "REFEREE";
		lsn = InvalidXLogRecPtr;
		velha_referee_tick(&cfg, &st, me);
	}
	else if (RecoveryInProgress())
	{
		state = me && me->kind != VELHA_KIND_REGULAR ? "REFEREE" : offered ? "FOLLOWER_OFFERED"
			: candidate ? "CANDIDATE" : "FOLLOWER";
		lsn = GetXLogReplayRecPtr(NULL);
		LWLockAcquire(velha_shared->lock, LW_SHARED);
		if (velha_shared->diverged)
		{
			state = "NODE_ERROR";
			strlcpy(err, velha_shared->diverged_why, sizeof(err));
		}
		LWLockRelease(velha_shared->lock);
		if (me && me->kind == VELHA_KIND_REGULAR && !offered && !promoting && !candidate)
		{
			/* Only a prefix of the leader's history streams. */
			const char *why = velha_rejoin_check(&cfg, &st);

			if (why)
			{
				state = "NODE_ERROR";
				strlcpy(err, why, sizeof(err));
			}
		}
	}
	else if (fenced)
	{
		/* Handing over: no new writes, the leadership is still ours. */
		state = "LEADER_RO";
		lsn = GetFlushRecPtr(NULL);
	}
	else if (st.leader_id == st.node_id)
	{
		int			heard = velha_heard_members(&cfg, st.node_id);
		int			need = velha_lease_members(&cfg);

		lease_lost = heard < need;
		if (lease_lost != lease_lost_logged)
		{
			if (lease_lost)
				ereport(LOG, (errmsg("velha: %d of the %d members needed heard within %d ms; refusing writes",
									 heard, need, velha_lease_timeout)));
			else
				ereport(LOG, (errmsg("velha: %d members heard; taking writes", heard)));
			lease_lost_logged = lease_lost;
		}
		state = lease_lost ? "LEADER_RO" : "LEADER_RW";
		lsn = GetFlushRecPtr(NULL);
	}
	else
	{
		state = "NODE_ERROR";
		snprintf(err, sizeof(err), "the server accepts writes, but the group's leader is node %d", st.leader_id);
		lsn = GetFlushRecPtr(NULL);
	}
	if (err[0] && strcmp(last_error, err) != 0)
	{
		ereport(LOG, (errmsg("velha: %s", err)));
		strlcpy(last_error, err, sizeof(last_error));
	}

	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	strlcpy(velha_shared->state, state, VELHA_STATE_LEN);
	strlcpy(velha_shared->error, err, VELHA_ERROR_LEN);
	velha_shared->lsn = lsn;
	if (strcmp(state, "NODE_ERROR") != 0 &&
		strcmp(velha_shared->node.last_known_state, state) != 0)
	{
		strlcpy(velha_shared->node.last_known_state, state, VELHA_STATE_LEN);
		write_state = true;
	}
	if (write_state)
	{
		char	   *text = velha_format_state(&velha_shared->node);

		if (!velha_write_signed(VELHA_STATE_FILE, text, err, sizeof(err)))
			ereport(LOG, (errmsg("velha: %s", err)));
		pfree(text);
	}
	/* Forget peers that are no longer members. */
	for (int i = 0; i < velha_shared->npeers;)
	{
		if (velha_member(&velha_shared->cfg, velha_shared->peers[i].id) == NULL)
			velha_shared->peers[i] = velha_shared->peers[--velha_shared->npeers];
		else
			i++;
	}
	velha_shared->last_tick = GetCurrentTimestamp();
	LWLockRelease(velha_shared->lock);

	/* A fenced leader keeps its standbys: commits still wait for their acks. */
	apply_sync_names(&cfg, st.node_id, strncmp(state, "LEADER_R", 8) == 0 || promoting, lease_lost);
	if (strncmp(state, "LEADER_R", 8) == 0 && !fenced)
		apply_read_only(lease_lost);
	if (strncmp(state, "FOLLOWER", 8) == 0)
		follow_leader(&cfg, &st);
	sync_peer_list(&cfg, st.node_id);
}

void
velha_worker_main(Datum arg)
{
	MemoryContext tick_cxt;

	pqsignal(SIGHUP, SignalHandlerForConfigReload);
	pqsignal(SIGTERM, SignalHandlerForShutdownRequest);
	BackgroundWorkerUnblockSignals();

	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->worker_pid = MyProcPid;
	LWLockRelease(velha_shared->lock);

	write_passfile();
	velha_election_start();
	/* What one tick allocates is freed before the next. */
	tick_cxt = AllocSetContextCreate(TopMemoryContext, "velha tick", ALLOCSET_DEFAULT_SIZES);
	for (;;)
	{
		TimestampTz round_end = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), velha_heartbeat_interval);
		bool		loaded;

		MemoryContextReset(tick_cxt);
		MemoryContextSwitchTo(tick_cxt);
		velha_check_signals();
		LWLockAcquire(velha_shared->lock, LW_SHARED);
		loaded = velha_shared->loaded;
		LWLockRelease(velha_shared->lock);
		if (!loaded)
			load_files();
		LWLockAcquire(velha_shared->lock, LW_SHARED);
		loaded = velha_shared->loaded;
		LWLockRelease(velha_shared->lock);
		if (loaded)
			tick();
		else
		{
			LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
			velha_shared->last_tick = GetCurrentTimestamp();
			LWLockRelease(velha_shared->lock);
		}
		heartbeat_round(round_end);
	}
}
