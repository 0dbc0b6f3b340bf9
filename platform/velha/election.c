/*
 * Failover: elections among the data followers, a leader stepping down on
 * a higher term, and the fence a leader keeps for its next start.
 *
 * A follower that has not heard its leader leading for the election
 * timeout (velha.election_timeout, raised to a floor above the lease, plus
 * velha.node_priority and a little jitter) stands for election:
 *  1. a trial round (velha.rpc_vote with dry_run) that changes nothing on
 *     any node, so a follower cut off alone cannot raise the term and unseat
 *     a leader the others still hear;
 *  2. with a quorum of trial votes: next term and its own vote on disk,
 *     state CANDIDATE, then the real round;
 *  3. with a quorum of votes: itself as leader on disk, the slots of the
 *     other data members and the CANDIDATE_TO_LEADER callbacks (through
 *     velha.rpc_candidate on its own server), its synchronous standbys,
 *     then the promotion. A failing callback ends the candidacy before
 *     anything is promoted.
 * A voter gives one vote per term, on disk before it answers, and only to
 * a regular member whose configuration is not older than its own and whose
 * WAL (timeline, position) is at least its own and at least that of every
 * online follower it hears, and only when its leader has been silent for
 * its election timeout, unless the candidate is that leader (a leader that
 * restarted). It then follows the candidate.
 *
 * A leader counts towards its lease only the members that acknowledge it
 * in its term (velha.c); it steps down as soon as it hears a higher term:
 * the new term and leader on disk, read-only, its walreceiver pointed at
 * the new leader, and an immediate shutdown (no shutdown checkpoint: its
 * WAL stays a prefix of the new leader's whenever it can be). It keeps
 * standby.signal while it leads, so any restart comes up read-only; a
 * restarted leader is elected again at once when its group still knows no
 * newer leader.
 */
#include "postgres.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/timeline.h"
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "common/pg_prng.h"
#include "funcapi.h"
#include "libpq-fe.h"
#include "miscadmin.h"
#include "replication/slot.h"
#include "replication/walreceiver.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/timestamp.h"
#include "velha.h"

PG_FUNCTION_INFO_V1(velha_rpc_vote);
PG_FUNCTION_INFO_V1(velha_rpc_candidate);

/* How long the candidate's callbacks may take, all together. */
#define CANDIDATE_CALL_MS 60000
#define VELHA_RETRY_INTERVAL "'200ms'"

static TimestampTz worker_started = 0;
static TimestampTz next_try = 0;	/* no candidacy before this */
static int	jitter_ms = 0;
static TimestampTz signalled = 0;
static bool retry_written = false;
static bool conninfo_cleared = false;

/* This node's WAL: received or replayed in recovery, flushed as a primary. */
static void
own_position(TimeLineID *tli, XLogRecPtr *lsn)
{
	if (RecoveryInProgress())
	{
		TimeLineID	rtli = 0,
					ptli = 0;
		XLogRecPtr	flushed = GetWalRcvFlushRecPtr(NULL, &rtli);
		XLogRecPtr	replayed = GetXLogReplayRecPtr(&ptli);

		if (flushed > replayed && rtli >= ptli)
		{
			*tli = rtli;
			*lsn = flushed;
		}
		else
		{
			*tli = ptli;
			*lsn = replayed;
		}
	}
	else
		*lsn = GetFlushRecPtr(tli);
}

/* The kind of this node in its group (regular while unknown). */
static VelhaKind
own_kind(void)
{
	const VelhaMember *me;
	VelhaKind	kind = VELHA_KIND_REGULAR;

	LWLockAcquire(velha_shared->lock, LW_SHARED);
	me = velha_member(&velha_shared->cfg, velha_shared->node.node_id);
	if (velha_shared->loaded && me)
		kind = me->kind;
	LWLockRelease(velha_shared->lock);
	return kind;
}

static bool
leads(const VelhaPeer *p)
{
	return velha_state_leads(p->state) && p->leader_id == p->id;
}

/*
 * When this node last heard its leader leading in its term: what the worker
 * recorded, or the leader's latest heartbeat if it says so. The caller
 * holds the lock.
 */
static TimestampTz
leader_last_seen(void)
{
	VelhaShared *s = velha_shared;
	const VelhaPeer *p = velha_peer(s->node.leader_id, false);
	TimestampTz seen = s->leader_seen;

	if (p && p->last_seen > seen && leads(p) && p->term == s->node.term)
		seen = p->last_seen;
	return seen;
}

/*
 * Member id follows leader_id in term since its answer to a call sent at
 * sent (its vote, or a step-down for this node): it vouches for the
 * leader from then on, and its stream has until the lease to begin.
 */
void
velha_note_leader_ack(int id, int64 term, int leader_id, TimestampTz sent)
{
	VelhaPeer  *p;

	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	p = velha_peer(id, true);
	if (p && sent > p->last_seen)
	{
		p->last_seen = sent;
		p->term = term;
		p->leader_id = leader_id;
	}
	if (p && leader_id == velha_shared->node.node_id && (p->acked_term != term || sent > p->acked))
	{
		p->acked = sent;
		p->acked_term = term;
		if (sent > p->streamed)
			p->streamed = sent;
	}
	LWLockRelease(velha_shared->lock);
}

/*
 * The vote of this node for a candidate, in the trial round (dry_run:
 * nothing changes) or for real (the vote is on disk before the answer).
 */
Datum
velha_rpc_vote(PG_FUNCTION_ARGS)
{
	int			cand;
	int64		term;
	int64		cfg_version;
	TimeLineID	ctli;
	XLogRecPtr	clsn;
	bool		dry;
	VelhaShared *s;
	const VelhaMember *m;
	TimeLineID	mytli;
	XLogRecPtr	mylsn;
	TimestampTz now = velha_now();
	char		why[VELHA_ERROR_LEN] = "";
	TupleDesc	desc;
	Datum		values[3];
	bool		nulls[3] = {0};
	int64		myterm;
	VelhaKind	kind;
	VelhaNodeState st;

	velha_check_peer_caller();
	for (int i = 0; i < 6; i++)
	{
		if (PG_ARGISNULL(i))
			ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("vote argument %d is null", i + 1)));
	}
	cand = PG_GETARG_INT32(0);
	term = PG_GETARG_INT64(1);
	cfg_version = PG_GETARG_INT64(2);
	ctli = (TimeLineID) PG_GETARG_INT32(3);
	clsn = strtoull(text_to_cstring(PG_GETARG_TEXT_PP(4)), NULL, 10);
	dry = PG_GETARG_BOOL(5);
	if (get_call_result_type(fcinfo, NULL, &desc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");

	velha_check_shared();
	kind = own_kind();
	/* A referee's own server holds none of the group's WAL. */
	if (kind == VELHA_KIND_REGULAR)
		own_position(&mytli, &mylsn);
	else
		velha_referee_position(kind, &mytli, &mylsn);
	/* One vote per term, on disk before the answer: decided under the files' lock. */
	LWLockAcquire(velha_shared->file_lock, LW_EXCLUSIVE);
	LWLockAcquire(velha_shared->lock, LW_SHARED);
	s = velha_shared;
	m = velha_member(&s->cfg, cand);
	st = s->node;
	if (!s->loaded || s->last_tick == 0)
		snprintf(why, sizeof(why), "this node has not read its files");
	else if (m == NULL || m->kind != VELHA_KIND_REGULAR || cand == s->node.node_id)
		snprintf(why, sizeof(why), "node %d is no data member that may lead", cand);
	else if (!RecoveryInProgress() && kind == VELHA_KIND_REGULAR)
		snprintf(why, sizeof(why), "this node is a primary");
	else if (s->offer_from != 0 || s->promoting || s->candidate)
		snprintf(why, sizeof(why), "this node is taking the leadership itself");
	else if (cfg_version < s->cfg.version)
		snprintf(why, sizeof(why), "configuration " INT64_FORMAT " is older than " INT64_FORMAT, cfg_version,
				 s->cfg.version);
	else if (term < s->node.term || (term == s->node.term && (dry || s->node.voted_for != cand)))
		snprintf(why, sizeof(why), "term " INT64_FORMAT " is not above " INT64_FORMAT, term, s->node.term);
	else if (ctli < mytli || (ctli == mytli && clsn < mylsn))
		snprintf(why, sizeof(why), "WAL %u/%X/%X is behind %u/%X/%X", ctli, LSN_FORMAT_ARGS(clsn), mytli,
				 LSN_FORMAT_ARGS(mylsn));
	else if (s->node.leader_id != 0 && s->node.leader_id != cand && s->node.leader_id != s->node.node_id &&
			 !TimestampDifferenceExceeds(leader_last_seen(), now, velha_election_timeout_ms()))
		snprintf(why, sizeof(why), "leader %d was heard within the election timeout", s->node.leader_id);
	else
	{
		/* No online follower of the same leader is further ahead. */
		for (int i = 0; i < s->npeers && !why[0]; i++)
		{
			const VelhaPeer *p = &s->peers[i];

			if (p->id == cand || p->last_seen == 0 ||
				TimestampDifferenceExceeds(p->last_seen, now, VELHA_ONLINE_SECS * 1000))
				continue;
			if (p->state == VELHA_STATE_FOLLOWER && p->term == s->node.term &&
				p->leader_id == s->node.leader_id && p->lsn > clsn && ctli == mytli)
				snprintf(why, sizeof(why), "node %d is further ahead (%X/%X)", p->id, LSN_FORMAT_ARGS(p->lsn));
		}
	}
	LWLockRelease(s->lock);
	if (!why[0] && !dry && !(term == st.term && st.voted_for == cand))
	{
		char		err[VELHA_ERROR_LEN];

		st.term = term;
		st.voted_for = cand;
		st.leader_id = cand;
		if (!velha_store_state(&st, err, sizeof(err)))
			snprintf(why, sizeof(why), "cannot record the vote: %s", err);
		else
		{
			LWLockAcquire(s->lock, LW_EXCLUSIVE);
			s->leader_seen = now;
			LWLockRelease(s->lock);
		}
	}
	LWLockAcquire(s->lock, LW_SHARED);
	myterm = s->node.term;
	LWLockRelease(s->lock);
	LWLockRelease(s->file_lock);
	if (!dry)
	{
		if (why[0])
			ereport(LOG, (errmsg("velha: no vote for node %d in term " INT64_FORMAT ": %s", cand, term, why)));
		else
			ereport(LOG, (errmsg("velha: voted for node %d in term " INT64_FORMAT, cand, term)));
	}
	values[0] = BoolGetDatum(why[0] == '\0');
	values[1] = Int64GetDatum(myterm);
	values[2] = CStringGetTextDatum(why);
	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(desc), values, nulls)));
}

/*
 * This node won the election for term: the slots its followers will
 * stream from, then the CANDIDATE_TO_LEADER callbacks. False when this node
 * is not the elected candidate of that term, or a callback failed.
 */
Datum
velha_rpc_candidate(PG_FUNCTION_ARGS)
{
	int64		term;
	VelhaConfig cfg;
	int			self;
	bool		ok;
	char		err[VELHA_ERROR_LEN];

	velha_check_peer_caller();
	if (PG_ARGISNULL(0))
		ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("term must not be null")));
	term = PG_GETARG_INT64(0);
	velha_check_shared();
	LWLockAcquire(velha_shared->lock, LW_SHARED);
	ok = velha_shared->candidate && velha_shared->node.term == term &&
		velha_shared->node.leader_id == velha_shared->node.node_id && RecoveryInProgress();
	cfg = velha_shared->cfg;
	self = velha_shared->node.node_id;
	LWLockRelease(velha_shared->lock);
	if (!ok)
		PG_RETURN_BOOL(false);
	for (int i = 0; i < cfg.nmembers; i++)
	{
		if (cfg.members[i].id != self && cfg.members[i].kind != VELHA_KIND_REFEREE)
			velha_ensure_slot(cfg.members[i].id);
	}
	if (!velha_run_callbacks("CANDIDATE_TO_LEADER", err, sizeof(err)))
	{
		ereport(WARNING, (errmsg("velha: not taking the leadership of term " INT64_FORMAT ": %s", term, err)));
		PG_RETURN_BOOL(false);
	}
	PG_RETURN_BOOL(true);
}

/* The application name of this node's election calls. */
static const char *
election_app(void)
{
	static char app[64];

	snprintf(app, sizeof(app), "velha_election_%d", velha_shared->node.node_id);
	return app;
}

/* The votes of a round: this node's own and those granted; granted[] by call. */
static int
vote_round(const VelhaConfig *cfg, int self, int64 term, bool dry, VelhaCall *calls, int *ncalls, bool *granted,
		   int quorum)
{
	TimeLineID	tli;
	XLogRecPtr	lsn;
	char		candbuf[16],
				termbuf[32],
				verbuf[32],
				tlibuf[16],
				lsnbuf[32];
	const char *values[6];
	int			votes = 1;
	int			n = 0;

	own_position(&tli, &lsn);
	snprintf(candbuf, sizeof(candbuf), "%d", self);
	snprintf(termbuf, sizeof(termbuf), INT64_FORMAT, term);
	snprintf(verbuf, sizeof(verbuf), INT64_FORMAT, cfg->version);
	snprintf(tlibuf, sizeof(tlibuf), "%u", tli);
	snprintf(lsnbuf, sizeof(lsnbuf), UINT64_FORMAT, (uint64) lsn);
	values[0] = candbuf;
	values[1] = termbuf;
	values[2] = verbuf;
	values[3] = tlibuf;
	values[4] = lsnbuf;
	values[5] = dry ? "true" : "false";
	for (int i = 0; i < cfg->nmembers; i++)
	{
		if (cfg->members[i].id == self)
			continue;
		velha_call_target(&calls[n++], &cfg->members[i]);
	}
	velha_call_peers(calls, n, election_app(), "SELECT granted, voter_term, reason FROM velha.rpc_vote($1::int, $2::bigint, $3::bigint, "
					 "$4::int, $5::text, $6::bool)", 6, values, VELHA_CALL_TIMEOUT_MS, quorum - 1, false);
	for (int i = 0; i < n; i++)
	{
		PGresult   *r = calls[i].res;

		granted[i] = r && PQntuples(r) == 1 && PQnfields(r) == 3 && strcmp(PQgetvalue(r, 0, 0), "t") == 0;
		if (granted[i])
			votes++;
		else if (!dry && r && PQntuples(r) == 1 && PQnfields(r) == 3)
			ereport(LOG, (errmsg("velha: node %d gives no vote in term " INT64_FORMAT ": %s", calls[i].id, term,
								 PQgetvalue(r, 0, 2))));
	}
	*ncalls = n;
	return votes;
}

/*
 * No candidacy for a while: half an election timeout after a lost round;
 * after a win this node could not take (a callback failed), long enough for
 * the others to stand first.
 */
static void
back_off_for(bool won)
{
	int			wait = won ? 2 * velha_election_timeout_ms() + velha_node_priority * 1000
		: velha_election_timeout_ms() / 2;

	jitter_ms = (int) pg_prng_uint64_range(&pg_global_prng_state, 0, velha_heartbeat_interval * 2);
	next_try = TimestampTzPlusMilliseconds(velha_now(), wait + jitter_ms);
}

static void
back_off(void)
{
	back_off_for(false);
}

static void
end_candidacy(const char *why, int64 term)
{
	bool		won;
	VelhaNodeState st;

	LWLockAcquire(velha_shared->file_lock, LW_EXCLUSIVE);
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->candidate = false;
	velha_shared->elected = false;
	st = velha_shared->node;
	LWLockRelease(velha_shared->lock);
	won = st.leader_id == st.node_id && st.term == term;
	if (won)
	{
		char		err[VELHA_ERROR_LEN];

		/* Won but not taken: no leader in this term. */
		st.leader_id = 0;
		if (!velha_store_state(&st, err, sizeof(err)))
			ereport(LOG, (errmsg("velha: %s", err)));
	}
	velha_lease_refresh();
	LWLockRelease(velha_shared->file_lock);
	ereport(LOG, (errmsg("velha: candidacy for term " INT64_FORMAT " ended: %s", term, why)));
	back_off_for(won);
}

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
	signalled = velha_now();
	return true;
}

/* Waits until this process sees synchronous_standby_names as want ('…'). */
static bool
wait_sync_names(const char *want)
{
	TimestampTz deadline = TimestampTzPlusMilliseconds(velha_now(), 3000);

	for (;;)
	{
		const char *cur;
		char		quoted[1024];

		velha_check_signals();
		cur = GetConfigOption("synchronous_standby_names", false, false);
		snprintf(quoted, sizeof(quoted), "'%s'", cur ? cur : "");
		if (strcmp(quoted, want) == 0)
			return true;
		if (velha_now() >= deadline)
			return false;
		velha_sleep(20);
	}
}

static void
stand(const VelhaConfig *cfg, VelhaNodeState st, bool restarted)
{
	VelhaCall	calls[VELHA_MAX_MEMBERS];
	bool		granted[VELHA_MAX_MEMBERS];
	int			ncalls = 0;
	int			votes;
	int			quorum = velha_quorum(cfg);
	int64		term = st.term + 1;
	char		err[VELHA_ERROR_LEN];
	const VelhaMember *me = velha_member(cfg, st.node_id);
	char	   *sync;
	bool		ok;

	/* 1. A trial round: nothing changes anywhere unless it would win. */
	votes = vote_round(cfg, st.node_id, term, true, calls, &ncalls, granted, quorum);
	velha_call_end(calls, ncalls);
	if (votes < quorum)
	{
		ereport(DEBUG1, (errmsg("velha: %d of %d trial votes for term " INT64_FORMAT, votes, quorum, term)));
		back_off();
		return;
	}

	/* 2. The new term and this node's own vote are on disk before it asks. */
	LWLockAcquire(velha_shared->file_lock, LW_EXCLUSIVE);
	LWLockAcquire(velha_shared->lock, LW_SHARED);
	ok = velha_shared->node.term == st.term && velha_shared->node.leader_id == st.leader_id &&
		velha_shared->offer_from == 0;
	LWLockRelease(velha_shared->lock);
	if (!ok)
	{
		LWLockRelease(velha_shared->file_lock);
		back_off();
		return;
	}
	st.term = term;
	st.voted_for = st.node_id;
	st.leader_id = 0;
	ok = velha_store_state(&st, err, sizeof(err));
	if (ok)
	{
		LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
		velha_shared->candidate = true;
		LWLockRelease(velha_shared->lock);
	}
	LWLockRelease(velha_shared->file_lock);
	if (!ok)
	{
		ereport(LOG, (errmsg("velha: cannot record term " INT64_FORMAT ": %s", term, err)));
		back_off();
		return;
	}
	ereport(LOG, (errmsg("velha: standing for election in term " INT64_FORMAT "%s", term,
						 restarted ? " (restarted as leader)" : "")));
	votes = vote_round(cfg, st.node_id, term, false, calls, &ncalls, granted, quorum);
	velha_call_end(calls, ncalls);
	if (votes < quorum)
	{
		char		why[64];

		snprintf(why, sizeof(why), "%d of %d votes", votes, quorum);
		end_candidacy(why, term);
		return;
	}

	/* 3. Won: leader on disk; the voters acknowledged it when they voted. */
	LWLockAcquire(velha_shared->file_lock, LW_EXCLUSIVE);
	LWLockAcquire(velha_shared->lock, LW_SHARED);
	ok = velha_shared->node.term == term;
	LWLockRelease(velha_shared->lock);
	st.leader_id = st.node_id;
	ok = ok && velha_store_state(&st, err, sizeof(err));
	LWLockRelease(velha_shared->file_lock);
	if (!ok)
	{
		end_candidacy("cannot record the leadership", term);
		return;
	}
	for (int i = 0; i < ncalls; i++)
	{
		if (granted[i])
			velha_note_leader_ack(calls[i].id, term, st.node_id, calls[i].sent_at);
	}
	ereport(LOG, (errmsg("velha: elected leader of term " INT64_FORMAT " with %d of %d votes", term, votes,
						 cfg->nmembers)));

	/* Slots and callbacks, in a session of this very server. */
	{
		VelhaCall	self;
		char		termbuf[32];
		const char *values[1];

		snprintf(termbuf, sizeof(termbuf), INT64_FORMAT, term);
		values[0] = termbuf;
		velha_call_target(&self, me);
		velha_call_peers(&self, 1, election_app(), "SELECT velha.rpc_candidate($1::bigint)", 1, values,
						 CANDIDATE_CALL_MS, 1, false);
		ok = velha_call_true(&self);
		velha_call_end(&self, 1);
		if (!ok)
		{
			end_candidacy("the CANDIDATE_TO_LEADER callbacks did not succeed", term);
			return;
		}
	}

	/* Writable only with its synchronous standbys in place. */
	sync = velha_sync_names(cfg, st.node_id);
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->elected = true;
	LWLockRelease(velha_shared->lock);
	if (!velha_set_setting("synchronous_standby_names", sync, err, sizeof(err)) ||
		!velha_set_setting("default_transaction_read_only", "off", err, sizeof(err)) ||
		!velha_set_setting("wal_retrieve_retry_interval", VELHA_RETRY_INTERVAL, err, sizeof(err)))
	{
		ereport(LOG, (errmsg("velha: cannot prepare the promotion: %s", err)));
		end_candidacy("settings", term);
		return;
	}
	kill(PostmasterPid, SIGHUP);
	if (!wait_sync_names(sync))
	{
		end_candidacy("synchronous_standby_names was not reloaded", term);
		return;
	}
	if (!signal_promotion())
	{
		end_candidacy("no promotion", term);
		return;
	}
	ereport(LOG, (errmsg("velha: promoting for term " INT64_FORMAT, term)));
}

/*
 * A leader that hears of a higher term leads no more: the term and the
 * new leader (if known) on disk, read-only, then an immediate shutdown;
 * the keeper starts it again as a standby.
 */
static void
step_down(const VelhaConfig *cfg, const VelhaNodeState *st, const VelhaPeer *higher)
{
	VelhaNodeState down = *st;
	const VelhaMember *leader;
	char		err[VELHA_ERROR_LEN];
	bool		ok;

	/* The new leader when the peer names a member; found by heartbeats otherwise. */
	down.term = higher->term;
	down.voted_for = 0;
	down.leader_id = higher->leader_id;
	leader = velha_member(cfg, down.leader_id);
	if (leader == NULL || leader->id == st->node_id)
		down.leader_id = 0;
	ereport(LOG, (errmsg("velha: node %d is in term " INT64_FORMAT ", above this leader's " INT64_FORMAT
						 "; stepping down", higher->id, higher->term, st->term)));
	/* Not one more commit: the lease goes before anything else. */
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->fenced = true;
	velha_shared->state = VELHA_STATE_LEADER_RO;
	LWLockRelease(velha_shared->lock);
	velha_lease_revoke();
	LWLockAcquire(velha_shared->file_lock, LW_EXCLUSIVE);
	ok = velha_store_state(&down, err, sizeof(err));
	LWLockRelease(velha_shared->file_lock);
	if (!ok)
		ereport(LOG, (errmsg("velha: cannot record the step-down: %s", err)));
	(void) velha_set_setting("default_transaction_read_only", "on", err, sizeof(err));
	/* It follows the new leader only once its WAL is known to be a prefix of the leader's. */
	(void) velha_set_setting("primary_conninfo", "''", err, sizeof(err));
	(void) velha_set_setting("wal_retrieve_retry_interval", VELHA_RETRY_INTERVAL, err, sizeof(err));
	if (access(STANDBY_SIGNAL_FILE, F_OK) != 0 &&
		!velha_write_file_atomic(STANDBY_SIGNAL_FILE, "", 0, err, sizeof(err)))
		ereport(LOG, (errmsg("velha: %s", err)));
	/* No shutdown checkpoint: this node's WAL stays behind the new leader's. */
	kill(PostmasterPid, SIGQUIT);
	for (;;)
		velha_sleep(100);
}

static int	led_marker_owner(void);

/*
 * The slot of every current member that streams from the leader exists:
 * one dropped by hand is made again, so that its standby streams once
 * more. Membership is read under the files' lock, so that the slot of a
 * member being removed is not made anew behind the removal.
 */
/*
 * Makes the slot of member id; false, said in the log, when it cannot: no
 * lock is held then. A slot that cannot be made (none free, say) holds up
 * nothing else of the worker's.
 */
static bool
make_slot(int id)
{
	MemoryContext cxt = CurrentMemoryContext;
	volatile bool ok = true;

	PG_TRY();
	{
		velha_ensure_slot(id);
	}
	PG_CATCH();
	{
		ErrorData  *e;

		MemoryContextSwitchTo(cxt);
		e = CopyErrorData();
		FlushErrorState();
		if (MyReplicationSlot != NULL)
			ReplicationSlotRelease();
		LWLockReleaseAll();
		ereport(LOG, (errmsg("velha: cannot make the slot velha_node_%d again: %s", id, e->message)));
		FreeErrorData(e);
		ok = false;
	}
	PG_END_TRY();
	return ok;
}

static void
recreate_missing_slots(const VelhaConfig *seen, int self_id)
{
	static TimestampTz retry_at = 0;
	VelhaConfig cfg;
	bool		missing = false;

	if (velha_now() < retry_at)
		return;
	for (int i = 0; i < seen->nmembers && !missing; i++)
	{
		const VelhaMember *m = &seen->members[i];

		missing = m->id != self_id && m->kind != VELHA_KIND_REFEREE && !velha_slot_exists(m->id);
	}
	if (!missing)
		return;
	LWLockAcquire(velha_shared->file_lock, LW_SHARED);
	LWLockAcquire(velha_shared->lock, LW_SHARED);
	cfg = velha_shared->cfg;
	LWLockRelease(velha_shared->lock);
	for (int i = 0; i < cfg.nmembers; i++)
	{
		const VelhaMember *m = &cfg.members[i];

		if (m->id == self_id || m->kind == VELHA_KIND_REFEREE || velha_slot_exists(m->id))
			continue;
		if (!make_slot(m->id))
		{
			/* Its locks went with the error; tried again a little later. */
			retry_at = TimestampTzPlusMilliseconds(velha_now(), 5000);
			return;
		}
		ereport(LOG, (errmsg("velha: the slot velha_node_%d of member %d was missing; created it again", m->id,
							 m->id)));
	}
	LWLockRelease(velha_shared->file_lock);
}

/* On the leader: streaming followers, missing slots, the fence file, higher terms. */
static void
leader_upkeep(const VelhaConfig *cfg, const VelhaNodeState *st)
{
	TimestampTz now = velha_now();
	bool		streaming[VELHA_MAX_MEMBERS];
	VelhaPeer	higher = {0};
	char		err[VELHA_ERROR_LEN];

	for (int i = 0; i < cfg->nmembers; i++)
		streaming[i] = cfg->members[i].id != st->node_id && velha_slot_streaming(cfg->members[i].id);
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	for (int i = 0; i < cfg->nmembers; i++)
	{
		VelhaPeer  *p;

		if (!streaming[i])
			continue;
		p = velha_peer(cfg->members[i].id, true);
		if (p)
			p->streamed = now;
	}
	for (int i = 0; i < velha_shared->npeers; i++)
	{
		const VelhaPeer *p = &velha_shared->peers[i];

		if (p->last_seen != 0 && p->term > velha_shared->node.term && p->term > higher.term)
			higher = *p;
	}
	LWLockRelease(velha_shared->lock);
	if (higher.term > 0)
		step_down(cfg, st, &higher);
	recreate_missing_slots(cfg, st->node_id);

	/* Any restart of a leader comes up in recovery and is elected anew. */
	if (access(STANDBY_SIGNAL_FILE, F_OK) != 0 &&
		!velha_write_file_atomic(STANDBY_SIGNAL_FILE, "", 0, err, sizeof(err)))
		ereport(LOG, (errmsg("velha: cannot keep " STANDBY_SIGNAL_FILE ": %s", err)));
	/* ... and follows no one before its WAL is checked against the new leader's. */
	if (led_marker_owner() != st->node_id)
	{
		char		text[16];

		snprintf(text, sizeof(text), "%d\n", st->node_id);
		if (!velha_write_file_atomic(VELHA_LED_FILE, text, strlen(text), err, sizeof(err)))
			ereport(LOG, (errmsg("velha: cannot keep " VELHA_LED_FILE ": %s", err)));
	}
	if (!conninfo_cleared)
	{
		const char *cur = GetConfigOption("primary_conninfo", false, false);

		if (cur && *cur && velha_set_setting("primary_conninfo", "''", err, sizeof(err)))
			kill(PostmasterPid, SIGHUP);
		conninfo_cleared = true;
	}
}

/*
 * The node whose leadership the marker records; 0 when there is none. A
 * copy of another node's directory (a new follower's base backup) carries
 * that node's marker, which says nothing about this node.
 */
static int
led_marker_owner(void)
{
	FILE	   *f = fopen(VELHA_LED_FILE, "r");
	int			id = 0;

	if (f == NULL)
		return 0;
	if (fscanf(f, "%d", &id) != 1)
		id = 0;
	fclose(f);
	return id;
}

bool
velha_may_follow(void)
{
	int			owner = led_marker_owner();
	int			self;

	if (owner == 0 && access(VELHA_LED_FILE, F_OK) != 0)
		return true;
	LWLockAcquire(velha_shared->lock, LW_SHARED);
	self = velha_shared->node.node_id;
	LWLockRelease(velha_shared->lock);
	if (owner == self)
		return false;
	(void) unlink(VELHA_LED_FILE);
	return true;
}

/*
 * A former leader in recovery, with a new leader: once it has replayed all
 * of its own WAL, it asks where its timeline ends in the leader's history.
 * Within it: it follows. Past it: NODE_ERROR, until a rewind.
 */
static void
check_rejoin(const VelhaConfig *cfg, const VelhaNodeState *st)
{
	static XLogRecPtr last_replay = InvalidXLogRecPtr;
	static TimestampTz settled_since = 0;
	static TimestampTz asked_at = 0;
	TimeLineID	tli;
	XLogRecPtr	replay = GetXLogReplayRecPtr(&tli);
	TimestampTz now = velha_now();
	const VelhaMember *leader = velha_member(cfg, st->leader_id);
	VelhaHistory h;
	char		why[VELHA_ERROR_LEN] = "";

	if (leader == NULL || leader->id == st->node_id)
		return;
	/*
	 * All of its own WAL replayed (nothing new for a second), or streaming
	 * already (a rewind may have pointed it at the leader): then what it
	 * replays must lie within the leader's history too.
	 */
	if (replay != last_replay && !WalRcvStreaming())
	{
		last_replay = replay;
		settled_since = now;
		return;
	}
	if ((!WalRcvStreaming() && !TimestampDifferenceExceeds(settled_since, now, 1000)) ||
		!TimestampDifferenceExceeds(asked_at, now, 2000))
		return;
	asked_at = now;
	/* Only a primary's history is the group's; a standby is asked again. */
	if (!velha_ask_history(leader, tli, election_app(), &h) || h.in_recovery)
		return;
	if (h.known && replay > h.end)
		snprintf(why, sizeof(why), "this former leader's WAL (timeline %u, %X/%X) goes past where node %d's "
				 "history leaves it (%X/%X); it needs a rewind", tli, LSN_FORMAT_ARGS(replay), leader->id,
				 LSN_FORMAT_ARGS(h.end));
	else if (!h.known)
		snprintf(why, sizeof(why), "timeline %u of this former leader is not in node %d's history; it needs a rewind",
				 tli, leader->id);
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	velha_shared->diverged = why[0] != '\0';
	strlcpy(velha_shared->diverged_why, why, VELHA_ERROR_LEN);
	LWLockRelease(velha_shared->lock);
	if (why[0])
	{
		static char logged[VELHA_ERROR_LEN] = "";

		if (strcmp(logged, why) != 0)
			ereport(LOG, (errmsg("velha: %s", why)));
		strlcpy(logged, why, sizeof(logged));
		return;
	}
	ereport(LOG, (errmsg("velha: WAL up to %X/%X on timeline %u is a prefix of node %d's; following it",
						 LSN_FORMAT_ARGS(replay), tli, leader->id)));
	(void) unlink(VELHA_LED_FILE);
}

/* After an error in the worker: a candidacy under way is given up. */
void
velha_election_reset(void)
{
	bool		was;

	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	was = velha_shared->candidate && !velha_shared->elected;
	if (was)
		velha_shared->candidate = false;
	LWLockRelease(velha_shared->lock);
	if (was)
		back_off();
}

void
velha_election_start(void)
{
	worker_started = velha_now();
	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	/* Just started: as if the leader had been heard now. */
	velha_shared->leader_seen = worker_started;
	velha_shared->candidate = false;
	velha_shared->elected = false;
	LWLockRelease(velha_shared->lock);
	jitter_ms = (int) pg_prng_uint64_range(&pg_global_prng_state, 0, velha_heartbeat_interval);
}

/* Runs in the worker several times a second. */
void
velha_election_poll(void)
{
	VelhaConfig cfg;
	VelhaNodeState st;
	bool		loaded,
				busy,
				elected,
				candidate;
	const VelhaMember *me;
	TimestampTz now = velha_now();
	TimestampTz seen;
	bool		restarted;

	LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
	loaded = velha_shared->loaded;
	cfg = velha_shared->cfg;
	st = velha_shared->node;
	busy = velha_shared->offer_from != 0 || velha_shared->promoting || velha_shared->switch_target != 0;
	elected = velha_shared->elected;
	candidate = velha_shared->candidate;
	seen = loaded ? leader_last_seen() : 0;
	if (loaded)
		velha_shared->leader_seen = seen;
	LWLockRelease(velha_shared->lock);
	if (!loaded)
		return;

	if (!RecoveryInProgress())
	{
		if (elected || candidate)
		{
			LWLockAcquire(velha_shared->lock, LW_EXCLUSIVE);
			velha_shared->elected = false;
			velha_shared->candidate = false;
			LWLockRelease(velha_shared->lock);
			ereport(LOG, (errmsg("velha: promoted; leader of term " INT64_FORMAT, st.term)));
		}
		if (st.leader_id == st.node_id && !velha_shared->fenced)
			leader_upkeep(&cfg, &st);
		return;
	}
	if (elected)
	{
		/* Never left waiting as a follower: ask again. */
		if (now - signalled > 5 * USECS_PER_SEC)
			signal_promotion();
		return;
	}

	/* A standby retries its stream often, to follow a new leader soon. */
	if (!retry_written)
	{
		const char *cur = GetConfigOption("wal_retrieve_retry_interval", false, false);
		char		err[VELHA_ERROR_LEN];

		if (cur && strcmp(cur, "200ms") != 0 &&
			velha_set_setting("wal_retrieve_retry_interval", VELHA_RETRY_INTERVAL, err, sizeof(err)))
			kill(PostmasterPid, SIGHUP);
		retry_written = true;
	}

	if (!candidate && !velha_may_follow())
		check_rejoin(&cfg, &st);
	me = velha_member(&cfg, st.node_id);
	if (busy || candidate || me == NULL || me->kind != VELHA_KIND_REGULAR || now < next_try ||
		velha_shared->diverged)
		return;
	restarted = st.leader_id == st.node_id;
	if (restarted)
	{
		/* Long enough to hear of a newer leader first. */
		if (!TimestampDifferenceExceeds(worker_started, now, 2 * velha_heartbeat_interval))
			return;
	}
	else if (!TimestampDifferenceExceeds(seen, now,
										 velha_election_timeout_ms() + velha_node_priority * 1000 + jitter_ms))
		return;
	stand(&cfg, st, restarted);
}
