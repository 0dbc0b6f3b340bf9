/*
 * Referees: members without the group's data.
 *
 * A referee is a server of its own (velhactl add --mode referee makes it
 * with initdb, the group's roles and database velha_db), never in recovery.
 * It counts among the members for quorum and lease, answers heartbeats and
 * reports "REFEREE"; it never stands for election and is never offered the
 * leadership.
 *
 * A referee with WAL also keeps the leader's WAL: its worker runs
 * pg_receivewal --synchronous on the member's slot into pg_velha/wal, as
 * application velha_node_<id>, so the leader counts it among its
 * synchronous standbys. It is started again when it ends and pointed at a
 * new leader when the leadership moves.
 */
#include "postgres.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "access/xlog.h"
#include "access/xlog_internal.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "storage/ipc.h"
#include "velha.h"

extern char **environ;

static pid_t receiver = 0;
static int	receiver_leader = 0;
static bool exit_hook = false;

static void
stop_receiver_at_exit(int code, Datum arg)
{
	if (receiver > 0)
		kill(receiver, SIGTERM);
}

/* Notices a receiver that has ended. */
static void
reap_receiver(void)
{
	int			status;
	pid_t		r;

	if (receiver <= 0)
		return;
	r = waitpid(receiver, &status, WNOHANG);
	if (r == receiver || (r < 0 && errno == ECHILD))
	{
		if (r == receiver)
			ereport(LOG, (errmsg("velha: pg_receivewal (pid %d) ended with status %d", (int) receiver,
								 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))));
		receiver = 0;
	}
}

static void
start_receiver(const VelhaMember *leader, int self_id)
{
	char		prog[MAXPGPATH];
	char		dir[MAXPGPATH];
	char		slot[NAMEDATALEN];
	char	   *conninfo = velha_primary_conninfo(leader, self_id);
	char	   *argv[12];
	char	  **envp;
	posix_spawnattr_t attr;
	sigset_t	mask;
	int			rc;
	pid_t		pid;

	strlcpy(prog, my_exec_path, sizeof(prog));
	get_parent_directory(prog);
	strlcat(prog, "/pg_receivewal", sizeof(prog));
	snprintf(dir, sizeof(dir), "%s/" VELHA_DIR "/wal", DataDir);
	snprintf(slot, sizeof(slot), "velha_node_%d", self_id);
	(void) mkdir(dir, 0700);
	argv[0] = prog;
	argv[1] = "--directory";
	argv[2] = dir;
	argv[3] = "--slot";
	argv[4] = slot;
	argv[5] = "--synchronous";
	argv[6] = "--no-loop";
	argv[7] = "--no-password";
	argv[8] = "--dbname";
	argv[9] = conninfo;
	argv[10] = NULL;

	/* Same process group as the worker: the server's shutdown ends it too. */
	posix_spawnattr_init(&attr);
	sigemptyset(&mask);
	posix_spawnattr_setsigmask(&attr, &mask);
	sigfillset(&mask);
	sigdelset(&mask, SIGKILL);
	sigdelset(&mask, SIGSTOP);
	posix_spawnattr_setsigdefault(&attr, &mask);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
	/*
	 * pg_receivewal drops the empty password of the connection string, so
	 * the server's PGPASSWORD (another user's) is kept from it: the
	 * password comes from the node's password file.
	 */
	{
		int			n = 0;

		for (char **e = environ; *e; e++)
			n++;
		envp = palloc(sizeof(char *) * (n + 2));
		n = 0;
		for (char **e = environ; *e; e++)
		{
			if (strncmp(*e, "PGPASSWORD=", 11) != 0 && strncmp(*e, "PGPASSFILE=", 11) != 0)
				envp[n++] = *e;
		}
		envp[n++] = psprintf("PGPASSFILE=%s/" VELHA_PASS_FILE, DataDir);
		envp[n] = NULL;
	}
	rc = posix_spawn(&pid, prog, NULL, &attr, argv, envp);
	pfree(envp);
	posix_spawnattr_destroy(&attr);
	pfree(conninfo);
	if (rc != 0)
	{
		errno = rc;
		ereport(LOG, (errmsg("velha: cannot start %s: %m", prog)));
		return;
	}
	if (!exit_hook)
	{
		on_proc_exit(stop_receiver_at_exit, (Datum) 0);
		exit_hook = true;
	}
	receiver = pid;
	receiver_leader = leader->id;
	ereport(LOG, (errmsg("velha: receiving WAL from node %d at %s:%d (pg_receivewal pid %d)", leader->id,
						 leader->host, leader->pg_port, (int) pid)));
}

/* Completed WAL segments a referee with WAL keeps besides the one it writes. */
#define KEEP_SEGMENTS 4

static int
name_cmp(const void *a, const void *b)
{
	return strcmp(*(const char *const *) a, *(const char *const *) b);
}

/*
 * pg_receivewal never removes what it wrote: only the newest segments are
 * kept (its votes need the newest; no member fetches WAL from a referee).
 */
static void
prune_wal(void)
{
	DIR		   *dir = AllocateDir(VELHA_DIR "/wal");
	struct dirent *de;
	char	  **names;
	int			n = 0,
				cap = 64;

	if (dir == NULL)
		return;
	names = palloc(sizeof(char *) * cap);
	while ((de = ReadDir(dir, VELHA_DIR "/wal")) != NULL)
	{
		/* Completed segments only: 24 hex digits, no suffix. */
		if (strlen(de->d_name) != 24 || strspn(de->d_name, "0123456789ABCDEF") != 24)
			continue;
		if (n == cap)
		{
			cap *= 2;
			names = repalloc(names, sizeof(char *) * cap);
		}
		names[n++] = pstrdup(de->d_name);
	}
	FreeDir(dir);
	qsort(names, n, sizeof(char *), name_cmp);
	for (int i = 0; i + KEEP_SEGMENTS < n; i++)
	{
		char		path[MAXPGPATH];

		snprintf(path, sizeof(path), VELHA_DIR "/wal/%s", names[i]);
		if (unlink(path) != 0)
			ereport(LOG, (errmsg("velha: could not remove \"%s\": %m", path)));
	}
}

/* The referee's part of the worker's tick. */
void
velha_referee_tick(const VelhaConfig *cfg, const VelhaNodeState *st, const VelhaMember *me)
{
	const VelhaMember *leader;

	reap_receiver();
	if (me->kind != VELHA_KIND_REFEREE_WITH_WAL)
		return;
	prune_wal();
	leader = velha_member(cfg, st->leader_id);
	if (leader == NULL || leader->id == me->id || leader->kind != VELHA_KIND_REGULAR)
	{
		if (receiver > 0)
			kill(receiver, SIGTERM);
		return;
	}
	if (receiver > 0)
	{
		/* The leadership moved: the next tick starts it towards the new leader. */
		if (receiver_leader != leader->id)
			kill(receiver, SIGTERM);
		return;
	}
	start_receiver(leader, me->id);
}

/*
 * The end of the group's WAL that this referee holds, for its votes: none
 * for a plain referee; for one with WAL, the end of what pg_receivewal has
 * written into pg_velha/wal (the newest segment; in a partial one, up to its
 * last byte that is not padding), so that no candidate without WAL this
 * node acknowledged gets its vote.
 */
void
velha_referee_position(VelhaKind kind, TimeLineID *tli, XLogRecPtr *lsn)
{
	DIR		   *dir;
	struct dirent *de;
	char		best[64] = "";
	bool		best_partial = false;
	TimeLineID	btli = 0;
	XLogSegNo	bseg = 0;

	*tli = 0;
	*lsn = InvalidXLogRecPtr;
	if (kind != VELHA_KIND_REFEREE_WITH_WAL)
		return;
	dir = AllocateDir(VELHA_DIR "/wal");
	if (dir == NULL)
		return;
	while ((de = ReadDir(dir, VELHA_DIR "/wal")) != NULL)
	{
		size_t		len = strlen(de->d_name);
		bool		partial = len == 24 + 8 && strcmp(de->d_name + 24, ".partial") == 0;
		TimeLineID	t = 0;
		XLogSegNo	seg = 0;

		if (!(len == 24 || partial) || strspn(de->d_name, "0123456789ABCDEF") < 24)
			continue;
		XLogFromFileName(de->d_name, &t, &seg, wal_segment_size);
		if (t > btli || (t == btli && seg > bseg) || (t == btli && seg == bseg && !partial))
		{
			btli = t;
			bseg = seg;
			best_partial = partial;
			strlcpy(best, de->d_name, sizeof(best));
		}
	}
	FreeDir(dir);
	if (best[0] == '\0')
		return;
	*tli = btli;
	if (!best_partial)
	{
		XLogSegNoOffsetToRecPtr(bseg + 1, 0, wal_segment_size, *lsn);
		return;
	}
	{
		char		path[MAXPGPATH];
		FILE	   *f;
		char		buf[8192];
		size_t		n;
		off_t		pos = 0;
		off_t		last = -1;

		snprintf(path, sizeof(path), VELHA_DIR "/wal/%s", best);
		f = AllocateFile(path, PG_BINARY_R);
		if (f == NULL)
			return;
		while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		{
			for (size_t i = 0; i < n; i++)
				if (buf[i] != 0)
					last = pos + (off_t) i;
			pos += (off_t) n;
		}
		FreeFile(f);
		XLogSegNoOffsetToRecPtr(bseg, (uint32) (last + 1), wal_segment_size, *lsn);
	}
}
