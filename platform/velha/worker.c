/*
 * The background worker: one per instance.
 *
 * Once a second it
 *  - reads the node files when it has not yet (a file that fails its check
 *    puts the node into NODE_ERROR and is left as it is),
 *  - works out this node's state from the server's role, the files and,
 *    on the leader, its lease (lease.c),
 *  - on the leader, keeps synchronous_standby_names in postgresql.velha.conf
 *    in line with the group's minimum of synchronous standbys,
 *  - calls velha.rpc_heartbeat on every peer over libpq as the group's
 *    replication user, and records the answers (a peer not heard from for
 *    three seconds counts as offline),
 *  - once the server shuts down, ends the sessions its peers keep on it, so
 *    that a smart shutdown does not wait for them.
 * Connections to peers are kept open; every step on them has a deadline,
 * so a peer that hangs cannot hold up the tick. The worker waits on its
 * latch (a SIGHUP wakes it), its peers' sockets and the postmaster's death,
 * which ends it at once. An error is logged and the loop goes on.
 */
#include "postgres.h"

#include <fcntl.h>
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
#include "replication/slot.h"
#include "storage/condition_variable.h"
#include "storage/ipc.h"
#include "storage/pmsignal.h"
#include "utils/backend_status.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/pidfile.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"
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
	TimestampTz sent_at;		/* when the heartbeat being answered went out */
	bool		sent_leading;	/* it said that this node leads */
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
set_error(VelhaState state, const char *msg)
{
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->state = state;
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
		set_error(VELHA_STATE_UNKNOWN, "this node is not part of a group: " VELHA_NODE_FILE " does not exist");
		return;
	}
	memset(&cfg, 0, sizeof(cfg));
	cfg.version = 1;
	cfg.nquorum = velha_nquorum;
	cfg.minnodes = velha_minnodes;
	cfg.sync_max = -1;
	/* The node file without settings (the keeper's, after a restore) keeps the node's own. */
	if (!velha_read_signed(VELHA_NODE_FILE, &text, err, sizeof(err)) ||
		!velha_parse_config(text, &cfg, err, sizeof(err)))
	{
		set_error(VELHA_STATE_NODE_ERROR, err);
		return;
	}
	if (!velha_read_signed(VELHA_STATE_FILE, &text, err, sizeof(err)) ||
		!velha_parse_state(text, &st, err, sizeof(err)))
	{
		set_error(VELHA_STATE_NODE_ERROR, err);
		return;
	}
	if (velha_id != 0 && velha_id != st.node_id)
	{
		snprintf(err, sizeof(err), "velha.id %d does not match node_id %d of " VELHA_STATE_FILE,
				 velha_id, st.node_id);
		set_error(VELHA_STATE_NODE_ERROR, err);
		return;
	}
	if (velha_member(&cfg, st.node_id) == NULL)
	{
		snprintf(err, sizeof(err), "node %d is not a member of its own node file", st.node_id);
		set_error(VELHA_STATE_NODE_ERROR, err);
		return;
	}
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->cfg = cfg;
	velha_shared->node = st;
	velha_shared->error[0] = '\0';
	velha_shared->loaded = true;
	LWLockRelease(velha_shared->lock);
	velha_lease_refresh();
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
		VelhaShared *s = velha_shared;

		if (p)
		{
			p->last_seen = velha_now();
			p->term = strtoll(PQgetvalue(res, 0, 1), NULL, 10);
			p->state = velha_state_parse(PQgetvalue(res, 0, 2));
			if (p->state != VELHA_STATE_UNKNOWN)
				p->last_known_state = p->state;
			p->leader_id = atoi(PQgetvalue(res, 0, 3));
			p->lsn = strtoull(PQgetvalue(res, 0, 5), NULL, 10);
			/* It vouches for this leader from when the heartbeat went out (lease.c). */
			if (s->node.leader_id == s->node.node_id && p->term == s->node.term &&
				p->leader_id == s->node.node_id && pc->sent_leading && pc->sent_at > 0 &&
				(p->acked_term != s->node.term || pc->sent_at > p->acked))
			{
				p->acked = pc->sent_at;
				p->acked_term = s->node.term;
			}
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
	const char *state;
	char	   *cfgtext = NULL;
	const char *values[7];
	bool		leader_now;

	LWLockAcquire(velha_shared->lock, LW_SHARED);
	snprintf(from, sizeof(from), "%d", velha_shared->node.node_id);
	snprintf(term, sizeof(term), INT64_FORMAT, velha_shared->node.term);
	snprintf(leader, sizeof(leader), "%d", velha_shared->node.leader_id);
	snprintf(version, sizeof(version), INT64_FORMAT, velha_shared->cfg.version);
	snprintf(lsn, sizeof(lsn), UINT64_FORMAT, (uint64) velha_shared->lsn);
	state = velha_state_name(velha_shared->state);
	leader_now = velha_state_leads(velha_shared->state);
	if (leader_now)
		cfgtext = velha_config_text(&velha_shared->cfg);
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
		pc->started = pc->sent_at = velha_now();
		pc->sent_leading = leader_now && atoi(leader) == atoi(from);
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
		pc->started = velha_now();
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
	velha_shared->last_tick = velha_now();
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
		VelhaWaitSocket socks[VELHA_MAX_MEMBERS];
		int			nsocks = 0;
		TimestampTz now;
		long		wait_ms;

		velha_check_signals();
		/* A switchover does not wait for the next tick. */
		velha_handover();
		velha_try_promote();
		velha_election_poll();
		now = velha_now();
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
				socks[nsocks].fd = PQsocket(pc->conn);
				socks[nsocks].for_write = pc->phase == PEER_CONNECTING && pc->poll == PGRES_POLLING_WRITING;
				if (socks[nsocks].fd >= 0)
					nsocks++;
			}
		}
		/* Answers that arrived may renew the lease before the next tick. */
		velha_lease_refresh();
		wait_ms = TimestampDifferenceMilliseconds(velha_now(), round_end);
		if (wait_ms <= 0)
			return;
		velha_wait(socks, nsocks, Min(wait_ms, 100));
	}
}

/*
 * Whether the postmaster's status, as its pid file says it, is status
 * (PM_STATUS_READY once it takes connections, PM_STATUS_STOPPING from the
 * moment it was told to shut down).
 */
bool
velha_server_status_is(const char *status)
{
	char		buf[1024];
	int			fd = open("postmaster.pid", O_RDONLY | O_CLOEXEC);
	ssize_t		n;
	char	   *line;
	int			lineno = 1;

	if (fd < 0)
		return false;
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return false;
	buf[n] = '\0';
	for (line = buf; line && lineno < LOCK_FILE_LINE_PM_STATUS; lineno++)
	{
		line = strchr(line, '\n');
		if (line)
			line++;
	}
	return line && strncmp(line, status, strlen(status)) == 0;
}

/*
 * Ends the sessions the group's peers keep on this server (their
 * heartbeats, votes, history checks and handovers) once it shuts down: a
 * smart shutdown waits for every session, and these would reconnect as
 * soon as they ended on their own. New ones are refused by then.
 */
static void
end_peer_sessions_if_stopping(void)
{
	static bool said = false;
	int			count;
	int			ended = 0;

	if (!velha_server_status_is(PM_STATUS_STOPPING))
		return;
	count = pgstat_fetch_stat_numbackends();
	for (int i = 1; i <= count; i++)
	{
		LocalPgBackendStatus *l = pgstat_fetch_stat_local_beentry(i);

		if (l == NULL || l->backendStatus.st_backendType != B_BACKEND || l->backendStatus.st_procpid <= 0 ||
			strncmp(l->backendStatus.st_appname, "velha_", 6) != 0)
			continue;
		if (kill(l->backendStatus.st_procpid, SIGTERM) == 0)
			ended++;
	}
	pgstat_clear_backend_activity_snapshot();
	if (ended > 0 && !said)
		ereport(LOG, (errmsg("velha: the server is shutting down; ending the %d sessions of its peers", ended)));
	said = said || ended > 0;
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

/* Records the state as this node's last known one, in its state file. */
static void
remember_state(VelhaState state)
{
	VelhaNodeState st;
	char		err[VELHA_ERROR_LEN];

	LWLockAcquire(velha_shared->file_lock, LW_EXCLUSIVE);
	LWLockAcquire(velha_shared->lock, LW_SHARED);
	st = velha_shared->node;
	LWLockRelease(velha_shared->lock);
	if (st.last_known_state != state)
	{
		st.last_known_state = state;
		if (!velha_store_state(&st, err, sizeof(err)))
			ereport(LOG, (errmsg("velha: %s", err)));
	}
	LWLockRelease(velha_shared->file_lock);
}

/* Works out this node's state; writes the state file when it changes. */
static void
tick(void)
{
	VelhaConfig cfg;
	VelhaNodeState st;
	const VelhaMember *me;
	VelhaState	state;
	XLogRecPtr	lsn;
	char		err[VELHA_ERROR_LEN] = "";
	bool		fenced;
	bool		offered;
	bool		promoting;
	bool		candidate;
	bool		lease_lost = false;
	bool		leader;

	velha_expire_offer();
	end_peer_sessions_if_stopping();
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
		state = VELHA_STATE_REFEREE;
		lsn = InvalidXLogRecPtr;
		velha_referee_tick(&cfg, &st, me);
	}
	else if (RecoveryInProgress())
	{
		state = offered ? VELHA_STATE_FOLLOWER_OFFERED : candidate ? VELHA_STATE_CANDIDATE : VELHA_STATE_FOLLOWER;
		lsn = GetXLogReplayRecPtr(NULL);
		LWLockAcquire(velha_shared->lock, LW_SHARED);
		if (velha_shared->diverged)
		{
			state = VELHA_STATE_NODE_ERROR;
			strlcpy(err, velha_shared->diverged_why, sizeof(err));
		}
		LWLockRelease(velha_shared->lock);
		if (me && !offered && !promoting && !candidate)
		{
			/* Only a prefix of the leader's history streams. */
			const char *why = velha_rejoin_check(&cfg, &st);

			if (why)
			{
				state = VELHA_STATE_NODE_ERROR;
				strlcpy(err, why, sizeof(err));
			}
		}
	}
	else if (fenced)
	{
		/* Handing over: no new writes, the leadership is still ours. */
		state = VELHA_STATE_LEADER_RO;
		lsn = GetFlushRecPtr(NULL);
	}
	else if (st.leader_id == st.node_id)
	{
		uint64		until = velha_lease_refresh();

		lease_lost = !velha_lease_valid(until, velha_now());
		if (lease_lost != lease_lost_logged)
		{
			if (lease_lost)
				ereport(LOG, (errmsg("velha: fewer than the %d members needed vouched for this leader within %d ms; "
									 "refusing writes", velha_lease_members(&cfg), velha_lease_timeout)));
			else
				ereport(LOG, (errmsg("velha: enough members vouch for this leader; taking writes")));
			lease_lost_logged = lease_lost;
		}
		state = lease_lost ? VELHA_STATE_LEADER_RO : VELHA_STATE_LEADER_RW;
		lsn = GetFlushRecPtr(NULL);
	}
	else
	{
		state = VELHA_STATE_NODE_ERROR;
		snprintf(err, sizeof(err), "the server accepts writes, but the group's leader is node %d", st.leader_id);
		lsn = GetFlushRecPtr(NULL);
		velha_lease_revoke();
	}
	if (err[0] && strcmp(last_error, err) != 0)
	{
		ereport(LOG, (errmsg("velha: %s", err)));
		strlcpy(last_error, err, sizeof(last_error));
	}

	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->state = state;
	strlcpy(velha_shared->error, err, VELHA_ERROR_LEN);
	velha_shared->lsn = lsn;
	/* Forget peers that are no longer members. */
	for (int i = 0; i < velha_shared->npeers;)
	{
		if (velha_member(&velha_shared->cfg, velha_shared->peers[i].id) == NULL)
			velha_shared->peers[i] = velha_shared->peers[--velha_shared->npeers];
		else
			i++;
	}
	velha_shared->last_tick = velha_now();
	LWLockRelease(velha_shared->lock);
	if (state != VELHA_STATE_NODE_ERROR && state != st.last_known_state)
		remember_state(state);

	/* A fenced leader keeps its standbys: commits still wait for their acks. */
	leader = velha_state_leads(state);
	apply_sync_names(&cfg, st.node_id, leader || promoting, lease_lost);
	if (leader && !fenced)
		apply_read_only(lease_lost);
	if (state == VELHA_STATE_FOLLOWER)
		follow_leader(&cfg, &st);
	sync_peer_list(&cfg, st.node_id);
}

static MemoryContext tick_cxt = NULL;

/*
 * After an error: what the interrupted work held is released, and every
 * part of the worker forgets the step it was in.
 */
static void
recover_from_error(void)
{
	velha_wait_reset();
	LWLockReleaseAll();
	ConditionVariableCancelSleep();
	pgstat_report_wait_end();
	if (MyReplicationSlot != NULL)
		ReplicationSlotRelease();
	ReplicationSlotCleanup();
	for (int i = 0; i < nconns; i++)
		close_peer(&conns[i]);
	velha_handover_reset();
	velha_election_reset();
}

void
velha_worker_main(Datum arg)
{
	sigjmp_buf	local_sigjmp_buf;

	pqsignal(SIGHUP, SignalHandlerForConfigReload);
	pqsignal(SIGTERM, SignalHandlerForShutdownRequest);
	BackgroundWorkerUnblockSignals();

	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->worker_pid = MyProcPid;
	LWLockRelease(velha_shared->lock);

	/* What one tick allocates is freed before the next. */
	tick_cxt = AllocSetContextCreate(TopMemoryContext, "velha tick", ALLOCSET_DEFAULT_SIZES);
	write_passfile();
	velha_election_start();

	/*
	 * An error anywhere below comes back here: it is logged, what it held is
	 * released, and the loop goes on after a pause.
	 */
	if (sigsetjmp(local_sigjmp_buf, 1) != 0)
	{
		error_context_stack = NULL;
		HOLD_INTERRUPTS();
		EmitErrorReport();
		recover_from_error();
		MemoryContextSwitchTo(TopMemoryContext);
		FlushErrorState();
		MemoryContextReset(tick_cxt);
		RESUME_INTERRUPTS();
		/* Not in a tight loop when the same error comes again. */
		velha_sleep(1000);
	}
	PG_exception_stack = &local_sigjmp_buf;

	for (;;)
	{
		TimestampTz round_end = TimestampTzPlusMilliseconds(velha_now(), velha_heartbeat_interval);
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
			velha_touch_tick();
		heartbeat_round(round_end);
	}
}
