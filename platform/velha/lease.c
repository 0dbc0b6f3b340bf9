/*
 * The leader's lease, and the check of every commit against it.
 *
 * A leader may take writes only while no other member can have been
 * elected. Each heartbeat it sends carries its term; a member that answers
 * it as this leader's follower in that term has heard the leader at or
 * after the moment it was sent, and gives no vote to anyone else for an
 * election timeout from then. So the member vouches for the leader until
 * that sending plus the lease (shorter than the election timeout), and the
 * lease lasts as long as enough members vouch that no quorum can form
 * without one of them (velha_lease_members). A data member vouches only
 * while it also streams on its slot. The worker computes the end of the
 * lease and publishes it in shared memory, on the boot clock.
 *
 * Every commit that writes checks it in the committing backend, whatever
 * the worker is doing: a leader stopped past its lease (SIGSTOP, a paused
 * host) and woken with a query in its socket refuses to commit before its
 * worker has run at all.
 *  - Before the commit (and before PREPARE TRANSACTION and COMMIT PREPARED):
 *    without a lease the transaction fails and is rolled back.
 *  - After the commit record is written (and any synchronous standby
 *    answered): when the lease ran out meanwhile, the commit cannot be taken
 *    back, and it must not be acknowledged either: another leader may exist
 *    and the commit may vanish with this node's rewind. The session then
 *    ends without its answer, so the client sees an unknown outcome, never
 *    a false success. Nothing more is sent to the client from then on: the
 *    answer still waiting in the output buffer is never flushed.
 * A lease that is valid at the second check covers the whole time before
 * it: the members that vouch now had voted for no one else until then.
 */
#include "postgres.h"

#include <sys/stat.h>
#include <time.h>

#include "access/xact.h"
#include "access/xlog.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "storage/latch.h"
#include "tcop/dest.h"
#include "tcop/tcopprot.h"
#include "tcop/utility.h"
#include "utils/backend_status.h"
#include "velha.h"

static ProcessUtility_hook_type prev_process_utility = NULL;
/* COMMIT PREPARED of this transaction passed the check: check after it too. */
static bool commit_prepared_checked = false;

void
velha_lease_init_shmem(void)
{
	struct stat sb;

	/*
	 * A node of a group starts without a lease until its worker has read
	 * its files and heard its members; a server that is no velha node
	 * commits freely.
	 */
	pg_atomic_init_u64(&velha_shared->lease_until,
					   stat(VELHA_NODE_FILE, &sb) == 0 ? 0 : VELHA_LEASE_UNBOUNDED);
}

bool
velha_lease_valid(uint64 until, TimestampTz now)
{
	return until == VELHA_LEASE_UNBOUNDED || (now > 0 && (uint64) now < until);
}

static int
cmp_desc(const void *a, const void *b)
{
	TimestampTz x = *(const TimestampTz *) a;
	TimestampTz y = *(const TimestampTz *) b;

	return x < y ? 1 : x > y ? -1 : 0;
}

uint64
velha_lease_compute(void)
{
	VelhaShared *s = velha_shared;
	const VelhaConfig *cfg = &s->cfg;
	const VelhaMember *me;
	TimestampTz until[VELHA_MAX_MEMBERS];
	int			n = 0;
	int			need;
	int64		lease_us = (int64) velha_lease_timeout * 1000;

	if (!s->loaded)
		return 0;
	me = velha_member(cfg, s->node.node_id);
	if (me && me->kind != VELHA_KIND_REGULAR)
		return VELHA_LEASE_UNBOUNDED;	/* a referee holds no data of the group */
	if (me == NULL || s->node.leader_id != s->node.node_id || s->fenced)
		return 0;
	need = velha_lease_members(cfg) - 1;
	if (need <= 0)
		return VELHA_LEASE_UNBOUNDED;
	for (int i = 0; i < cfg->nmembers; i++)
	{
		const VelhaMember *m = &cfg->members[i];
		const VelhaPeer *p;
		TimestampTz u;

		if (m->id == s->node.node_id)
			continue;
		p = velha_peer(m->id, false);
		if (p == NULL || p->acked == 0 || p->acked_term != s->node.term)
			continue;
		u = p->acked + lease_us;
		if (m->kind == VELHA_KIND_REGULAR)
		{
			if (p->streamed == 0)
				continue;
			u = Min(u, p->streamed + lease_us);
		}
		until[n++] = u;
	}
	if (n < need)
		return 0;
	qsort(until, n, sizeof(TimestampTz), cmp_desc);
	return (uint64) until[need - 1];
}

uint64
velha_lease_refresh(void)
{
	uint64		until;
	bool		loaded;

	LWLockAcquire(velha_shared->lock, LW_SHARED);
	loaded = velha_shared->loaded;
	until = velha_lease_compute();
	LWLockRelease(velha_shared->lock);
	/* Until the files are read the lease stays as the start set it. */
	if (!loaded)
		return pg_atomic_read_u64(&velha_shared->lease_until);
	pg_atomic_write_u64(&velha_shared->lease_until, until);
	return until;
}

void
velha_lease_revoke(void)
{
	pg_atomic_write_u64(&velha_shared->lease_until, 0);
	pg_memory_barrier();
}

/* The boot clock; false when it cannot be read (then no lease holds). */
static bool
boot_now(TimestampTz *now)
{
	struct timespec ts;

	if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
		return false;
	*now = (TimestampTz) ts.tv_sec * USECS_PER_SEC + ts.tv_nsec / 1000;
	return true;
}

static bool
holds_lease(void)
{
	TimestampTz now = 0;
	uint64		until = pg_atomic_read_u64(&velha_shared->lease_until);

	if (until == VELHA_LEASE_UNBOUNDED || !velha_lease_check)
		return true;
	return boot_now(&now) && velha_lease_valid(until, now);
}

/*
 * Whether this process's commits need the lease: those of client sessions
 * and background workers (not velha's own) on a primary. A standby writes
 * nothing; WAL of a server's own upkeep (vacuum, checkpoints) acknowledges
 * nothing to anyone.
 */
static bool
checked_process(void)
{
	if (velha_shared == NULL)
		return false;
	if (MyBackendType != B_BACKEND && MyBackendType != B_BG_WORKER)
		return false;
	if (MyProcPid == velha_shared->worker_pid)
		return false;
	return !RecoveryInProgress();
}

static void
refuse(const char *what)
{
	ereport(ERROR,
			(errcode(ERRCODE_READ_ONLY_SQL_TRANSACTION),
			 errmsg("velha: %s refused: this node holds no lease as the group's leader", what),
			 errdetail("It has not heard enough members of its group within velha.lease_timeout (%d ms), "
					   "or it is no longer the group's leader.", velha_lease_timeout),
			 errhint("Connect to the group's current primary.")));
}

/*
 * The commit is written but the lease is gone: end the session before any
 * answer leaves. The output already buffered (the command's completion
 * follows it there) is never flushed: nothing goes to the client any more,
 * not even the error that ends the session, and the process exits at its
 * next check for interrupts, outside the commit.
 */
static void
end_session_unanswered(const char *what)
{
	whereToSendOutput = DestNone;
	ereport(LOG,
			(errmsg("velha: the lease of this leader ran out while a transaction's %s was written; "
					"the session ends without its answer", what)));
	ProcDiePending = true;
	InterruptPending = true;
	SetLatch(MyLatch);
}

static void
xact_callback(XactEvent event, void *arg)
{
	switch (event)
	{
		case XACT_EVENT_PRE_COMMIT:
			if (checked_process() && TransactionIdIsValid(GetTopTransactionIdIfAny()) && !holds_lease())
				refuse("commit");
			break;
		case XACT_EVENT_PRE_PREPARE:
			if (checked_process() && !holds_lease())
				refuse("PREPARE TRANSACTION");
			break;
		case XACT_EVENT_COMMIT:
			if ((commit_prepared_checked || TransactionIdIsValid(GetTopTransactionIdIfAny())) &&
				checked_process() && !holds_lease())
				end_session_unanswered(commit_prepared_checked ? "COMMIT PREPARED" : "commit");
			commit_prepared_checked = false;
			break;
		case XACT_EVENT_PREPARE:
			if (checked_process() && !holds_lease())
				end_session_unanswered("PREPARE TRANSACTION");
			break;
		case XACT_EVENT_ABORT:
			commit_prepared_checked = false;
			break;
		default:
			break;
	}
}

/* COMMIT PREPARED writes its commit record before the transaction around it commits. */
static void
process_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree, ProcessUtilityContext context,
				ParamListInfo params, QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	Node	   *stmt = pstmt->utilityStmt;

	if (IsA(stmt, TransactionStmt) && ((TransactionStmt *) stmt)->kind == TRANS_STMT_COMMIT_PREPARED &&
		checked_process())
	{
		if (!holds_lease())
			refuse("COMMIT PREPARED");
		commit_prepared_checked = true;
	}
	if (prev_process_utility)
		prev_process_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
	else
		standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
}

void
velha_lease_install_hooks(void)
{
	RegisterXactCallback(xact_callback, NULL);
	prev_process_utility = ProcessUtility_hook;
	ProcessUtility_hook = process_utility;
}
