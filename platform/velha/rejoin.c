/*
 * Rejoin: a standby follows its leader only while its own WAL is a prefix
 * of the leader's history.
 *
 * A data follower asks its leader, every few seconds (less often while it
 * streams), where the timeline it is replaying ends in the leader's history
 * (velha.rpc_timeline_end, which a former leader asks too). When its own replay position lies past that
 * point, it holds WAL the group never had (a former leader's writes that no
 * one else received): the node reports NODE_ERROR, says why, and never
 * streams a different past. With velha.autorewind on it starts
 * `velhactl rewind` detached and shuts down; velhactl waits for the server
 * to be gone, takes the server's lock files (data directory and sockets)
 * against a restart, runs pg_rewind
 * from the leader with the node's own configuration and velha files kept,
 * marks the directory a standby and unlocks: the next start rejoins as
 * follower. A rewind that failed leaves pg_velha/rewind.failed with the
 * reason.
 *
 * A rewind that cannot be done (pg_rewind refuses the directory or fails
 * on its WAL) falls back to a fresh copy of the leader, made beside the
 * data directory under the same locks; the old directory is kept until
 * the copy succeeded (and after that too with velha.keep_replaced_data).
 * While velhactl works the directory is its own, and the keeper says so.
 * A node whose rewind and copy both failed reports NODE_ERROR with why,
 * and tries again a minute later.
 *
 * The check starts no rewind against a server that is still starting: the
 * server must accept connections and have replayed its own WAL (nothing
 * new for a while), so its directory is no longer its starter's.
 */
#include "postgres.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "access/timeline.h"
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "funcapi.h"
#include "access/htup_details.h"
#include "libpq-fe.h"
#include "miscadmin.h"
#include "postmaster/postmaster.h"
#include "utils/varlena.h"
#include "replication/walreceiver.h"
#include "storage/spin.h"
#include "utils/builtins.h"
#include "utils/pidfile.h"
#include "utils/timestamp.h"
#include "velha.h"

PG_FUNCTION_INFO_V1(velha_rpc_timeline_end);

#define REWIND_FAILED_FILE "pg_velha/rewind.failed"
#define REWIND_DONE_FILE "pg_velha/rewind.done"
#define REWIND_LOG_FILE "pg_velha/rewind.log"
/* How often a follower that does not stream compares its WAL with the leader's. */
#define CHECK_MS 3000
#define STREAMING_CHECK_MS 30000
/* How long the replay must have stood still before this node is judged. */
#define SETTLED_MS 2000
/* A rejoin that failed whole is tried again after this long. */
#define RETRY_FAILED_SECS 60

extern char **environ;

/*
 * How far timeline tli reaches in this node's history: its switch point
 * for a timeline it branched from, the WAL it has (flushed as a primary,
 * replayed in recovery) for its current one, NULL when tli is not part of
 * its history at all. Also this node's current timeline, whether it leads
 * the group and whether it is in recovery.
 */
Datum
velha_rpc_timeline_end(PG_FUNCTION_ARGS)
{
	TimeLineID	tli;
	TimeLineID	current;
	XLogRecPtr	has;
	TupleDesc	desc;
	Datum		values[4];
	bool		nulls[4] = {0};
	bool		leads;
	bool		recovery = RecoveryInProgress();
	List	   *history;
	ListCell   *lc;
	bool		found = false;
	XLogRecPtr	end = InvalidXLogRecPtr;

	velha_check_peer_caller();
	if (PG_ARGISNULL(0))
		ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("timeline must not be null")));
	if (PG_GETARG_INT32(0) < 1)
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("invalid timeline %d", PG_GETARG_INT32(0))));
	tli = (TimeLineID) PG_GETARG_INT32(0);
	if (get_call_result_type(fcinfo, NULL, &desc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");
	velha_check_shared();

	LWLockAcquire(velha_shared->lock, LW_SHARED);
	leads = velha_shared->loaded && velha_state_leads(velha_shared->state) &&
		velha_shared->node.leader_id == velha_shared->node.node_id;
	LWLockRelease(velha_shared->lock);
	if (recovery)
	{
		leads = false;
		has = GetXLogReplayRecPtr(&current);
	}
	else
		has = GetFlushRecPtr(&current);

	/* Newest first: the current timeline, then those it branched from. */
	history = readTimeLineHistory(current);
	foreach(lc, history)
	{
		TimeLineHistoryEntry *e = (TimeLineHistoryEntry *) lfirst(lc);

		if (e->tli == tli)
		{
			found = true;
			end = tli == current ? has : e->end;
			break;
		}
	}
	values[0] = Int32GetDatum((int32) current);
	values[1] = BoolGetDatum(leads);
	values[2] = BoolGetDatum(recovery);
	if (found)
		values[3] = CStringGetTextDatum(psprintf(UINT64_FORMAT, (uint64) end));
	else
		nulls[3] = true;
	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(desc), values, nulls)));
}

bool
velha_ask_history(const VelhaMember *m, TimeLineID tli, const char *app, VelhaHistory *h)
{
	VelhaCall	call;
	char		tlibuf[16];
	const char *values[1] = {tlibuf};
	PGresult   *r;

	memset(h, 0, sizeof(*h));
	if (tli == 0)
		return false;			/* replay has not begun: nothing to ask */
	snprintf(tlibuf, sizeof(tlibuf), "%u", tli);
	velha_call_target(&call, m);
	velha_call_peers(&call, 1, app,
					 "SELECT current_tli, leads, in_recovery, tli_end FROM velha.rpc_timeline_end($1::int)", 1,
					 values, VELHA_CALL_TIMEOUT_MS, 1, false);
	r = call.res;
	if (r == NULL || PQntuples(r) != 1 || PQnfields(r) != 4)
	{
		ereport(DEBUG1, (errmsg("velha: cannot ask node %d for its history: %s", m->id,
								r ? "unexpected answer" : call.error)));
		velha_call_end(&call, 1);
		return false;
	}
	h->current_tli = (TimeLineID) strtoul(PQgetvalue(r, 0, 0), NULL, 10);
	h->leads = strcmp(PQgetvalue(r, 0, 1), "t") == 0;
	h->in_recovery = strcmp(PQgetvalue(r, 0, 2), "t") == 0;
	h->known = !PQgetisnull(r, 0, 3);
	if (h->known)
		h->end = strtoull(PQgetvalue(r, 0, 3), NULL, 10);
	velha_call_end(&call, 1);
	return true;
}

static char diverged[VELHA_ERROR_LEN] = "";
static bool outcome_read = false;
static TimestampTz last_check = 0;
static bool rewind_started = false;
static time_t failed_at = 0;	/* of pg_velha/rewind.failed; 0: none */

static char *
read_small_file(const char *path)
{
	FILE	   *f = AllocateFile(path, "r");
	char		buf[VELHA_ERROR_LEN];
	size_t		n;

	if (f == NULL)
		return NULL;
	n = fread(buf, 1, sizeof(buf) - 1, f);
	FreeFile(f);
	buf[n] = '\0';
	while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
		buf[--n] = '\0';
	for (char *p = buf; *p; p++)
		if (*p == '\n')
			*p = ' ';
	return pstrdup(buf);
}

/* What velhactl rewind left: a failure stays, a success is reported once. */
static void
read_outcome(void)
{
	char	   *text;

	outcome_read = true;
	text = read_small_file(REWIND_FAILED_FILE);
	if (text)
	{
		struct stat sb;

		failed_at = stat(REWIND_FAILED_FILE, &sb) == 0 ? sb.st_mtime : time(NULL);
		if (failed_at == 0)
			failed_at = 1;
		snprintf(diverged, sizeof(diverged), "rewind failed: %s; the node must be rebuilt", text);
		ereport(LOG, (errmsg("velha: %s", diverged)));
		return;
	}
	text = read_small_file(REWIND_DONE_FILE);
	if (text)
	{
		ereport(LOG, (errmsg("velha: %s", text)));
		if (unlink(REWIND_DONE_FILE) != 0)
			ereport(LOG, (errmsg("velha: could not remove \"%s\": %m", REWIND_DONE_FILE)));
	}
}

/*
 * Starts velhactl rewind in a session of its own (the server's shutdown
 * does not reach it), then shuts the server down fast.
 */
static void
start_rewind(const VelhaMember *leader, int self_id)
{
	char		prog[MAXPGPATH];
	char		port[16];
	char		self[16];
	char		pmpid[16];
	char		logpath[MAXPGPATH];
	StringInfoData source;
	char	   *argv[32];
	char		portself[16];
	int			nargs;
	posix_spawn_file_actions_t fa;
	posix_spawnattr_t attr;
	sigset_t	mask;
	pid_t		pid;
	int			rc;

	strlcpy(prog, my_exec_path, sizeof(prog));
	get_parent_directory(prog);
	strlcat(prog, "/velhactl", sizeof(prog));
	snprintf(port, sizeof(port), "%d", leader->pg_port);
	snprintf(self, sizeof(self), "%d", self_id);
	snprintf(pmpid, sizeof(pmpid), "%d", (int) PostmasterPid);
	snprintf(portself, sizeof(portself), "%d", PostPortNumber);
	snprintf(logpath, sizeof(logpath), "%s/" REWIND_LOG_FILE, DataDir);
	initStringInfo(&source);
	velha_append_conn_value(&source, "host", leader->host);
	velha_append_conn_value(&source, "port", port);
	velha_append_conn_value(&source, "user", VELHA_USER);
	velha_append_conn_value(&source, "dbname", VELHA_DB);
	argv[0] = prog;
	argv[1] = "rewind";
	argv[2] = "-D";
	argv[3] = DataDir;
	argv[4] = "--source-server";
	argv[5] = source.data;
	argv[6] = "--velha-node-id";
	argv[7] = self;
	argv[8] = "--postmaster-pid";
	argv[9] = pmpid;
	argv[10] = "--port";
	argv[11] = portself;
	nargs = 12;
	if (velha_keep_replaced_data)
		argv[nargs++] = "--keep-replaced-data";
	/* Every socket directory of the server, so that its locks are held too. */
	if (Unix_socket_directories && *Unix_socket_directories)
	{
		char	   *raw = pstrdup(Unix_socket_directories);
		List	   *dirs = NIL;
		ListCell   *lc;

		if (SplitDirectoriesString(raw, ',', &dirs))
		{
			foreach(lc, dirs)
			{
				char	   *d = (char *) lfirst(lc);

				if (*d == '\0' || *d == '@' || nargs + 3 > lengthof(argv))
					continue;
				argv[nargs++] = "--socket-dir";
				argv[nargs++] = d;
			}
		}
	}
	argv[nargs] = NULL;

	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, logpath, O_WRONLY | O_CREAT | O_APPEND, 0600);
	posix_spawn_file_actions_adddup2(&fa, 1, 2);
	posix_spawnattr_init(&attr);
	sigemptyset(&mask);
	posix_spawnattr_setsigmask(&attr, &mask);
	sigfillset(&mask);
	sigdelset(&mask, SIGKILL);
	sigdelset(&mask, SIGSTOP);
	posix_spawnattr_setsigdefault(&attr, &mask);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
	rc = posix_spawn(&pid, prog, &fa, &attr, argv, environ);
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&attr);
	if (rc != 0)
	{
		errno = rc;
		snprintf(diverged, sizeof(diverged), "rewind failed: cannot start %s: %m; the node must be rebuilt", prog);
		ereport(LOG, (errmsg("velha: %s", diverged)));
		return;
	}
	rewind_started = true;
	ereport(LOG, (errmsg("velha: rewinding from node %d at %s:%d (velhactl pid %d); shutting down", leader->id,
						 leader->host, leader->pg_port, (int) pid)));
	kill(PostmasterPid, SIGINT);
}

/*
 * The follower's check, called by the worker's tick while the node is a
 * data follower in recovery. NULL while its WAL is a prefix of the
 * leader's history (or nothing is known yet); else why it is in
 * NODE_ERROR.
 */
const char *
velha_rejoin_check(const VelhaConfig *cfg, const VelhaNodeState *st)
{
	static XLogRecPtr last_replay = InvalidXLogRecPtr;
	static TimestampTz replay_moved = 0;
	const VelhaMember *leader;
	TimestampTz now = velha_now();
	TimeLineID	tli;
	XLogRecPtr	pos;
	XLogRecPtr	end;
	VelhaHistory h;
	bool		streaming;

	if (!outcome_read)
		read_outcome();
	if (diverged[0] && failed_at != 0 && velha_autorewind && time(NULL) - failed_at >= RETRY_FAILED_SECS)
	{
		/* The failed rejoin is tried once more, from the leader of now. */
		ereport(LOG, (errmsg("velha: trying again to rejoin after: %s", diverged)));
		if (unlink(REWIND_FAILED_FILE) != 0 && errno != ENOENT)
			ereport(LOG, (errmsg("velha: could not remove \"%s\": %m", REWIND_FAILED_FILE)));
		diverged[0] = '\0';
		failed_at = 0;
		rewind_started = false;
		LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
		velha_shared->diverged = false;
		velha_shared->diverged_why[0] = '\0';
		LWLockRelease(velha_shared->lock);
	}
	if (diverged[0])
	{
		LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
		velha_shared->diverged = true;
		strlcpy(velha_shared->diverged_why, diverged, VELHA_ERROR_LEN);
		LWLockRelease(velha_shared->lock);
		return diverged;
	}
	{
		/*
		 * A walreceiver that streams is on the leader's history, though it
		 * may be about to learn that it is not (then it waits).
		 */
		WalRcvState rs;

		SpinLockAcquire(&WalRcv->mutex);
		rs = WalRcv->walRcvState;
		SpinLockRelease(&WalRcv->mutex);
		streaming = rs == WALRCV_STREAMING;
		if (last_check != 0 &&
			!TimestampDifferenceExceeds(last_check, now, streaming ? STREAMING_CHECK_MS : CHECK_MS))
			return NULL;
	}
	pos = GetXLogReplayRecPtr(&tli);
	if (pos != last_replay)
	{
		last_replay = pos;
		replay_moved = now;
	}
	if (tli == 0)
		return NULL;		/* replay has not begun */
	/*
	 * Judged only once the server is open and done with its own WAL: not
	 * while it starts (its starter still owns the directory), nor while it
	 * replays what it holds.
	 */
	if (!(velha_server_status_is(PM_STATUS_READY) || velha_server_status_is(PM_STATUS_STANDBY)) ||
		(!streaming && !TimestampDifferenceExceeds(replay_moved, now, SETTLED_MS)))
		return NULL;
	last_check = now;
	leader = velha_member(cfg, st->leader_id);
	if (leader == NULL || leader->id == st->node_id || leader->kind != VELHA_KIND_REGULAR)
		return NULL;
	/* The leader's answer counts; on its own timeline this node follows it. */
	if (!velha_ask_history(leader, tli, "velha_rejoin", &h) || !h.leads || h.current_tli == tli)
		return NULL;
	end = h.known ? h.end : InvalidXLogRecPtr;
	if (h.known && pos <= end)
		return NULL;
	if (!h.known)
		snprintf(diverged, sizeof(diverged),
				 "diverged: timeline %u, which this node replays up to %X/%X, is not in the history of leader node %d",
				 tli, LSN_FORMAT_ARGS(pos), leader->id);
	else
		snprintf(diverged, sizeof(diverged),
				 "diverged: this node's WAL on timeline %u runs to %X/%X, past %X/%X where leader node %d left that "
				 "timeline; the records after %X/%X are on no other node",
				 tli, LSN_FORMAT_ARGS(pos), LSN_FORMAT_ARGS(end), leader->id, LSN_FORMAT_ARGS(end));
	/* A diverged node stands for no election either. */
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->diverged = true;
	strlcpy(velha_shared->diverged_why, diverged, VELHA_ERROR_LEN);
	LWLockRelease(velha_shared->lock);
	if (velha_autorewind && !rewind_started)
		start_rewind(leader, st->node_id);
	else if (!velha_autorewind)
		ereport(LOG, (errmsg("velha: velha.autorewind is off; the node stays in NODE_ERROR until it is rebuilt")));
	return diverged;
}
