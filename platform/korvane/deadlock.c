/*
 * Deadlocks across replication groups.
 *
 * A transaction that waits on another group for a lock held there by a
 * transaction that, in turn, waits on this group for a lock this one holds
 * is a cycle no single server sees. While a backend waits on another group
 * longer than deadlock_timeout, it gathers the lock waits of every group:
 * each waiting backend and each backend it waits for, named by the
 * transaction it works for -- a remote session by the coordinator its
 * application name gives (korvane:<group>:<pid>), any other backend by
 * itself. A cycle through this backend is a deadlock; its victim is the
 * member with the highest group id and pid, so that every member that
 * looks picks the same one. The victim fails with 40P01; a member that
 * still finds the cycle after a few more looks (the victim may be waiting
 * where nobody looks) gives up itself.
 */
#include "korvane.h"

#include "access/xact.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/resowner.h"

/* Looks that find the cycle still there before a member that is not the victim gives up. */
#define KV_DEADLOCK_PATIENCE 3

static const char *const kv_wait_edges_sql =
	"WITH s AS ("
	" SELECT pid, wait_event_type AS wt,"
	"        CASE WHEN application_name ~ '^korvane:[0-9]+:[0-9]+$' THEN substr(application_name, 9)"
	"             ELSE pg_catalog.current_setting('korvane.rgid') || ':' || pid END AS who"
	"   FROM pg_catalog.pg_stat_activity WHERE pid IS NOT NULL)"
	" SELECT coalesce(pg_catalog.string_agg(w.who || '>' || b.who, ' '), '')"
	"   FROM s w CROSS JOIN LATERAL pg_catalog.unnest(pg_catalog.pg_blocking_pids(w.pid)) AS bp(pid)"
	"   JOIN s b ON b.pid = bp.pid"
	"  WHERE w.wt = 'Lock'";

typedef struct KvEdge
{
	int64		from;
	int64		to;
} KvEdge;

static int64
kv_node(int rgid, int pid)
{
	return ((int64) rgid << 32) | (uint32) pid;
}

/* Edges "g:p>g:p g:p>g:p ..." appended to edges. */
static List *
kv_parse_edges(List *edges, const char *text)
{
	const char *p = text;

	while (p != NULL && *p != '\0')
	{
		int			g1,
					p1,
					g2,
					p2,
					used = 0;

		if (sscanf(p, " %d:%d>%d:%d%n", &g1, &p1, &g2, &p2, &used) != 4 || used == 0)
			break;
		{
			KvEdge	   *e = palloc(sizeof(KvEdge));

			e->from = kv_node(g1, p1);
			e->to = kv_node(g2, p2);
			edges = lappend(edges, e);
		}
		p += used;
	}
	return edges;
}

static char *
kv_local_edges(void)
{
	char	   *out = NULL;
	MemoryContext caller = CurrentMemoryContext;
	KvUserSave	save;

	kv_become_owner(&save);
	if (SPI_connect() != SPI_OK_CONNECT)
		elog(ERROR, "korvane: SPI_connect failed");
	if (SPI_execute(kv_wait_edges_sql, true, 1) == SPI_OK_SELECT && SPI_processed == 1)
	{
		char	   *v = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);

		out = v ? MemoryContextStrdup(caller, v) : NULL;
	}
	SPI_finish();
	kv_restore_user(&save);
	return out;
}

/*
 * The wait edges of one group, or NULL when it cannot tell. Runs in a
 * subtransaction of its own, so that a group that cannot be asked leaves
 * no trace.
 */
static char *
kv_group_edges(int rgid)
{
	MemoryContext caller = CurrentMemoryContext;
	ResourceOwner owner = CurrentResourceOwner;
	char	   *volatile out = NULL;

	BeginInternalSubTransaction(NULL);
	MemoryContextSwitchTo(caller);
	PG_TRY();
	{
		char	   *text;

		if (rgid == korvane_rgid)
			text = kv_local_edges();
		else
		{
			List	   *rows = kv_remote_query(rgid, kv_wait_edges_sql, 0, NULL, false);

			text = (rows != NIL && linitial(rows) != NULL) ? (char *) linitial(rows) : NULL;
		}
		out = text ? MemoryContextStrdup(caller, text) : NULL;
		ReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(caller);
		CurrentResourceOwner = owner;
	}
	PG_CATCH();
	{
		ErrorData  *ed;

		MemoryContextSwitchTo(caller);
		ed = CopyErrorData();
		FlushErrorState();
		RollbackAndReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(caller);
		CurrentResourceOwner = owner;
		elog(DEBUG1, "korvane: the lock waits of replication group %d are unknown: %s", rgid, ed->message);
		FreeErrorData(ed);
		out = NULL;
	}
	PG_END_TRY();
	return out;
}

static bool
kv_node_in(List *nodes, int64 n)
{
	ListCell   *lc;

	foreach(lc, nodes)
		if (*(int64 *) lfirst(lc) == n)
			return true;
	return false;
}

/* The nodes reached from start over the edges (forward, or backward). */
static List *
kv_reach(List *edges, int64 start, bool forward)
{
	List	   *seen = NIL;
	List	   *todo = NIL;
	int64	   *s = palloc(sizeof(int64));

	*s = start;
	todo = lappend(todo, s);
	while (todo != NIL)
	{
		int64		n = *(int64 *) linitial(todo);
		ListCell   *lc;

		todo = list_delete_first(todo);
		foreach(lc, edges)
		{
			KvEdge	   *e = lfirst(lc);
			int64		from = forward ? e->from : e->to;
			int64		to = forward ? e->to : e->from;

			if (from == n && !kv_node_in(seen, to))
			{
				int64	   *t = palloc(sizeof(int64));

				*t = to;
				seen = lappend(seen, t);
				todo = lappend(todo, t);
			}
		}
	}
	return seen;
}

void
kv_deadlock_check(KvDeadlockCheck *check)
{
	MemoryContext work = AllocSetContextCreate(CurrentMemoryContext, "korvane deadlock check", ALLOCSET_SMALL_SIZES);
	MemoryContext caller = MemoryContextSwitchTo(work);
	int64		self = kv_node(korvane_rgid, MyProcPid);
	List	   *groups = lappend_int(kv_other_groups(), korvane_rgid);
	List	   *edges = NIL;
	List	   *ahead;
	List	   *behind;
	int64		victim = self;
	StringInfoData members;
	ListCell   *lc;

	foreach(lc, groups)
		edges = kv_parse_edges(edges, kv_group_edges(lfirst_int(lc)));
	ahead = kv_reach(edges, self, true);
	if (!kv_node_in(ahead, self))
	{
		check->rounds = 0;
		MemoryContextSwitchTo(caller);
		MemoryContextDelete(work);
		return;
	}
	behind = kv_reach(edges, self, false);
	initStringInfo(&members);
	foreach(lc, ahead)
	{
		int64		n = *(int64 *) lfirst(lc);

		if (!kv_node_in(behind, n))
			continue;
		if (n > victim)
			victim = n;
		appendStringInfo(&members, "%s%d:%d", members.len ? ", " : "", (int) (n >> 32), (int) (uint32) n);
	}
	check->rounds++;
	if (victim != self && check->rounds < KV_DEADLOCK_PATIENCE)
	{
		MemoryContextSwitchTo(caller);
		MemoryContextDelete(work);
		return;
	}
	MemoryContextSwitchTo(caller);
	ereport(ERROR,
			(errcode(ERRCODE_T_R_DEADLOCK_DETECTED),
			 errmsg("deadlock detected"),
			 errdetail("Transactions on several replication groups wait for each other (group:pid of each: %s).",
					   members.data),
			 errhint("See the server logs of the replication groups for query details.")));
}
