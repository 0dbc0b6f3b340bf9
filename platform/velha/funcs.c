/*
 * The SQL functions of schema velha.
 *
 * Readers (status_rows, nodes_rows, config) answer from shared memory and
 * refuse to answer when the worker has not run for five seconds: the state
 * they would show could be stale. Calls that change the group act on the
 * leader only, apply the change to the node file before shared memory
 * (under the files' lock, never the shared one: velha.h), and are open to
 * superusers and replication roles only. Peers call rpc_heartbeat as the
 * group's replication user.
 */
#include "postgres.h"

#include <signal.h>

#include "access/htup_details.h"
#include "access/xact.h"
#include "access/xlog.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "replication/slot.h"
#include "replication/walsender.h"
#include "replication/walsender_private.h"
#include "storage/spin.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/resowner.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"
#include "velha.h"

PG_FUNCTION_INFO_V1(velha_status_rows);
PG_FUNCTION_INFO_V1(velha_nodes_rows);
PG_FUNCTION_INFO_V1(velha_config);
PG_FUNCTION_INFO_V1(velha_rpc_heartbeat);
PG_FUNCTION_INFO_V1(velha_add_node);
PG_FUNCTION_INFO_V1(velha_remove_node);
PG_FUNCTION_INFO_V1(velha_set_leader);
PG_FUNCTION_INFO_V1(velha_set_nquorum_and_minnodes);
PG_FUNCTION_INFO_V1(velha_set_sync_standbys_min);
PG_FUNCTION_INFO_V1(velha_rpc_offer);
PG_FUNCTION_INFO_V1(velha_rpc_commit);

/* A follower this far behind the leader's WAL is not offered the leadership. */
#define SWITCHOVER_MAX_LAG (16 * 1024 * 1024)
/* Seconds an offer stays open for the old leader's step-down. */
#define OFFER_SECS 30

static void
check_not_null(FunctionCallInfo fcinfo, int nargs)
{
	for (int i = 0; i < nargs; i++)
	{
		if (PG_ARGISNULL(i))
			ereport(ERROR,
					(errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
					 errmsg("argument %d of %s must not be null", i + 1,
							get_func_name(fcinfo->flinfo->fn_oid))));
	}
}

/* Changing the group is for superusers and replication roles. */
static void
check_may_change(void)
{
	Oid			role = GetUserId();

	if (!superuser() && !has_rolreplication(role))
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("permission denied: role \"%s\" may not change the group",
						GetUserNameFromId(role, false))));
}

/*
 * Fails unless the worker has read the node files and ticked within the
 * last five seconds. The caller holds the lock. When allow_node_error, a
 * node whose files failed their check passes (it reports NODE_ERROR).
 */
static void
check_fresh(bool allow_node_error)
{
	VelhaShared *s = velha_shared;
	TimestampTz now = velha_now();

	if (s->last_tick == 0 || TimestampDifferenceExceeds(s->last_tick, now, VELHA_STALE_TICK_SECS * 1000))
	{
		long		secs = 0;
		int			usecs;

		if (s->last_tick != 0)
			TimestampDifference(s->last_tick, now, &secs, &usecs);
		LWLockRelease(s->lock);
		if (secs == 0)
			ereport(ERROR,
					(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
					 errmsg("velha: the node's worker is not running")));
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("velha: the node's worker has not run for %ld s", secs)));
	}
	if (!s->loaded && !(allow_node_error && s->state == VELHA_STATE_NODE_ERROR))
	{
		char		msg[VELHA_ERROR_LEN];

		strlcpy(msg, s->error, sizeof(msg));
		LWLockRelease(s->lock);
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("velha: %s", msg)));
	}
}

/* Takes the lock and checks that the state is usable. */
static void
lock_fresh(LWLockMode mode, bool allow_node_error)
{
	velha_check_shared();
	LWLockAcquire(velha_shared->lock, mode);
	check_fresh(allow_node_error);
}

static bool
peer_online(const VelhaPeer *p, TimestampTz now)
{
	return p && p->last_seen != 0 &&
		!TimestampDifferenceExceeds(p->last_seen, now, VELHA_ONLINE_SECS * 1000);
}

static bool
is_leader_locked(void)
{
	return velha_shared->loaded && velha_state_leads(velha_shared->state) &&
		velha_shared->node.leader_id == velha_shared->node.node_id;
}

/*
 * A change of the group's configuration, on the leader: the files' lock,
 * then a copy of the configuration to change; false when this node does
 * not lead (nothing held then).
 */
static bool
begin_change(VelhaConfig *cfg)
{
	bool		leader;

	velha_check_shared();
	LWLockAcquire(velha_shared->file_lock, LW_EXCLUSIVE);
	lock_fresh(LW_SHARED, false);
	leader = is_leader_locked();
	*cfg = velha_shared->cfg;
	LWLockRelease(velha_shared->lock);
	if (!leader)
		LWLockRelease(velha_shared->file_lock);
	return leader;
}

/* Writes cfg, one version up, as the node file and makes it current; ends the change. */
static void
commit_change(VelhaConfig *cfg)
{
	char		err[VELHA_ERROR_LEN];
	bool		ok;

	cfg->version++;
	ok = velha_store_config(cfg, err, sizeof(err));
	LWLockRelease(velha_shared->file_lock);
	if (!ok)
		ereport(ERROR, (errcode(ERRCODE_IO_ERROR), errmsg("velha: %s", err)));
}

static void
end_change(void)
{
	LWLockRelease(velha_shared->file_lock);
}

static Tuplestorestate *
start_rows(FunctionCallInfo fcinfo, TupleDesc *desc)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	InitMaterializedSRF(fcinfo, 0);
	*desc = rsinfo->setDesc;
	return rsinfo->setResult;
}

#define STATUS_COLUMNS 7

/* Every member as this node sees it; its own row says why it is in NODE_ERROR. */
Datum
velha_status_rows(PG_FUNCTION_ARGS)
{
	TupleDesc	desc;
	Tuplestorestate *store = start_rows(fcinfo, &desc);
	VelhaShared *s;
	TimestampTz now = velha_now();

	lock_fresh(LW_SHARED, true);
	s = velha_shared;
	if (!s->loaded)
	{
		/* A node whose files failed their check: its own row only. */
		Datum		values[STATUS_COLUMNS] = {Int32GetDatum(velha_id), Int32GetDatum(0), Int32GetDatum(0),
			BoolGetDatum(true), CStringGetTextDatum("NODE_ERROR"), CStringGetTextDatum("NODE_ERROR"),
		CStringGetTextDatum(s->error)};
		bool		nulls[STATUS_COLUMNS] = {0};

		LWLockRelease(s->lock);
		tuplestore_putvalues(store, desc, values, nulls);
		return (Datum) 0;
	}
	for (int i = 0; i < s->cfg.nmembers; i++)
	{
		const VelhaMember *m = &s->cfg.members[i];
		Datum		values[STATUS_COLUMNS];
		bool		nulls[STATUS_COLUMNS] = {0};

		values[0] = Int32GetDatum(m->id);
		nulls[6] = true;
		if (m->id == s->node.node_id)
		{
			bool		error = s->state == VELHA_STATE_NODE_ERROR;

			values[1] = Int32GetDatum(s->node.leader_id);
			values[2] = Int32GetDatum((int32) s->node.term);
			values[3] = BoolGetDatum(true);
			values[4] = CStringGetTextDatum(velha_state_name(s->state));
			values[5] = CStringGetTextDatum(velha_state_name(error ? s->node.last_known_state : s->state));
			if (error)
			{
				values[6] = CStringGetTextDatum(s->error[0] ? s->error : "no reason recorded");
				nulls[6] = false;
			}
		}
		else
		{
			const VelhaPeer *p = velha_peer(m->id, false);
			bool		online = peer_online(p, now);

			values[1] = Int32GetDatum(p && p->last_seen ? p->leader_id : s->node.leader_id);
			values[2] = Int32GetDatum((int32) (p && p->last_seen ? p->term : s->node.term));
			values[3] = BoolGetDatum(online);
			values[4] = CStringGetTextDatum(velha_state_name(online ? p->state : VELHA_STATE_UNKNOWN));
			values[5] = CStringGetTextDatum(velha_state_name(p ? p->last_known_state : VELHA_STATE_UNKNOWN));
		}
		tuplestore_putvalues(store, desc, values, nulls);
	}
	LWLockRelease(s->lock);
	return (Datum) 0;
}

static bool slot_streaming(int id);
static void slot_name(int id, char *name);
static bool drop_slot(int id, bool end_walsender);

Datum
velha_nodes_rows(PG_FUNCTION_ARGS)
{
	TupleDesc	desc;
	Tuplestorestate *store = start_rows(fcinfo, &desc);
	VelhaShared *s;
	TimestampTz now = velha_now();
	bool		leader;

	lock_fresh(LW_SHARED, false);
	s = velha_shared;
	leader = is_leader_locked();
	for (int i = 0; i < s->cfg.nmembers; i++)
	{
		const VelhaMember *m = &s->cfg.members[i];
		Datum		values[3];
		bool		nulls[3] = {0};
		bool		active = m->id == s->node.node_id || peer_online(velha_peer(m->id, false), now);

		/* On the leader a data member is active only while it streams on its slot. */
		if (active && leader && m->id != s->node.node_id && m->kind != VELHA_KIND_REFEREE)
			active = slot_streaming(m->id);

		values[0] = Int32GetDatum(m->id);
		values[1] = CStringGetTextDatum(m->host);
		values[2] = CStringGetTextDatum(active ? "ACTIVE" : "IDLE");
		tuplestore_putvalues(store, desc, values, nulls);
	}
	LWLockRelease(s->lock);
	return (Datum) 0;
}

Datum
velha_config(PG_FUNCTION_ARGS)
{
	TupleDesc	desc;
	Datum		values[4];
	bool		nulls[4] = {0};

	if (get_call_result_type(fcinfo, NULL, &desc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");
	lock_fresh(LW_SHARED, false);
	values[0] = Int32GetDatum(velha_shared->node.node_id);
	values[1] = Int32GetDatum((int32) velha_shared->node.term);
	values[2] = Int32GetDatum(velha_shared->cfg.nquorum);
	values[3] = Int32GetDatum(velha_shared->cfg.minnodes);
	LWLockRelease(velha_shared->lock);
	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(desc), values, nulls)));
}

/*
 * The configuration and the leadership of the leader that sent a
 * heartbeat, taken by a follower: written to its files first.
 */
static void
take_from_leader(int from, int64 term, int64 version, const char *cfgtext)
{
	VelhaShared *s = velha_shared;
	VelhaConfig cfg;
	VelhaNodeState st;
	char		err[VELHA_ERROR_LEN];
	bool		still;

	LWLockAcquire(s->file_lock, LW_EXCLUSIVE);
	LWLockAcquire(s->lock, LW_SHARED);
	still = !is_leader_locked() && term >= s->node.term;
	cfg = s->cfg;
	st = s->node;
	LWLockRelease(s->lock);
	if (still && cfgtext && version > cfg.version)
	{
		VelhaConfig next = cfg;

		if (!velha_parse_config(cfgtext, &next, err, sizeof(err)))
			ereport(LOG, (errmsg("velha: configuration from node %d refused: %s", from, err)));
		else
		{
			next.version = version;
			if (!velha_store_config(&next, err, sizeof(err)))
				ereport(LOG, (errmsg("velha: %s", err)));
		}
	}
	if (still && (st.leader_id != from || st.term != term))
	{
		st.leader_id = from;
		st.term = term;
		if (!velha_store_state(&st, err, sizeof(err)))
			ereport(LOG, (errmsg("velha: %s", err)));
	}
	LWLockRelease(s->file_lock);
}

/*
 * A peer's heartbeat: records what the peer says of itself, takes a newer
 * configuration and the leadership from the leader, and answers with this
 * node's own state.
 */
Datum
velha_rpc_heartbeat(PG_FUNCTION_ARGS)
{
	int			from;
	int64		term;
	VelhaState	state;
	int			leader;
	int64		version;
	XLogRecPtr	lsn;
	TupleDesc	desc;
	Datum		values[6];
	bool		nulls[6] = {0};
	VelhaShared *s;
	bool		drop_slots;
	bool		take = false;
	bool		sender_leads;
	VelhaConfig cfg = {0};
	int			self;

	if (!superuser() && strcmp(GetUserNameFromId(GetUserId(), false), VELHA_USER) != 0)
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("permission denied: only the group's replication user may send heartbeats")));
	for (int i = 0; i < 7; i++)
	{
		if (i != 5 && PG_ARGISNULL(i))
			ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("heartbeat argument %d is null", i + 1)));
	}
	from = PG_GETARG_INT32(0);
	term = PG_GETARG_INT64(1);
	state = velha_state_parse(text_to_cstring(PG_GETARG_TEXT_PP(2)));
	leader = PG_GETARG_INT32(3);
	version = PG_GETARG_INT64(4);
	lsn = strtoull(text_to_cstring(PG_GETARG_TEXT_PP(6)), NULL, 10);
	if (get_call_result_type(fcinfo, NULL, &desc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");
	sender_leads = velha_state_leads(state) && leader == from;

	lock_fresh(LW_EXCLUSIVE, false);
	s = velha_shared;
	if (from != s->node.node_id && velha_member(&s->cfg, from) != NULL)
	{
		VelhaPeer  *p = velha_peer(from, true);

		if (p)
		{
			p->last_seen = velha_now();
			p->term = term;
			p->leader_id = leader;
			p->lsn = lsn;
			p->state = state;
			if (state != VELHA_STATE_UNKNOWN)
				p->last_known_state = state;
		}
		take = sender_leads && !is_leader_locked() && term >= s->node.term &&
			((version > s->cfg.version && !PG_ARGISNULL(5)) || s->node.leader_id != from || s->node.term != term);
	}
	LWLockRelease(s->lock);
	if (take)
		take_from_leader(from, term, version, PG_ARGISNULL(5) ? NULL : text_to_cstring(PG_GETARG_TEXT_PP(5)));

	LWLockAcquire(s->lock, LW_SHARED);
	values[0] = Int32GetDatum(s->node.node_id);
	values[1] = Int64GetDatum(s->node.term);
	values[2] = CStringGetTextDatum(velha_state_name(s->state));
	values[3] = Int32GetDatum(s->node.leader_id);
	values[4] = Int64GetDatum(s->cfg.version);
	values[5] = CStringGetTextDatum(psprintf(UINT64_FORMAT, (uint64) s->lsn));
	/*
	 * A follower keeps no slots of its own for others (a former leader's
	 * would hold WAL for ever); the node that takes over makes them anew.
	 */
	drop_slots = RecoveryInProgress() && s->offer_from == 0 && !s->promoting && sender_leads &&
		s->node.leader_id == from;
	if (drop_slots)
		cfg = s->cfg;
	self = s->node.node_id;
	LWLockRelease(s->lock);
	if (drop_slots)
	{
		for (int i = 0; i < cfg.nmembers; i++)
		{
			char		name[NAMEDATALEN];

			if (cfg.members[i].id == self)
				continue;
			slot_name(cfg.members[i].id, name);
			if (SearchNamedReplicationSlot(name, true) != NULL && drop_slot(cfg.members[i].id, false))
				ereport(LOG, (errmsg("velha: slot %s dropped: this node follows node %d", name, from)));
		}
	}
	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(desc), values, nulls)));
}

static void
slot_name(int id, char *name)
{
	snprintf(name, NAMEDATALEN, "velha_node_%d", id);
}

/*
 * The process streaming on the member's slot (0: none); *exists, when
 * given, says whether the slot exists at all.
 */
static pid_t
slot_active_pid(int id, bool *exists)
{
	char		name[NAMEDATALEN];
	ReplicationSlot *slot;
	pid_t		active = 0;

	slot_name(id, name);
	LWLockAcquire(ReplicationSlotControlLock, LW_SHARED);
	slot = SearchNamedReplicationSlot(name, false);
	if (slot)
	{
		SpinLockAcquire(&slot->mutex);
		active = slot->active_pid;
		SpinLockRelease(&slot->mutex);
	}
	LWLockRelease(ReplicationSlotControlLock);
	if (exists)
		*exists = slot != NULL;
	return active;
}

/*
 * The WAL the member has flushed as its walsender last heard it, fresher
 * than the member's last heartbeat (0: not streaming).
 */
static XLogRecPtr
slot_flushed_lsn(int id)
{
	pid_t		active = slot_active_pid(id, NULL);
	XLogRecPtr	flushed = InvalidXLogRecPtr;

	if (active == 0)
		return InvalidXLogRecPtr;
	for (int i = 0; i < max_wal_senders; i++)
	{
		WalSnd	   *w = &WalSndCtl->walsnds[i];

		SpinLockAcquire(&w->mutex);
		if (w->pid == active)
			flushed = w->flush;
		SpinLockRelease(&w->mutex);
	}
	return flushed;
}

/* Whether a walsender streams on the slot of a member. */
static bool
slot_streaming(int id)
{
	return slot_active_pid(id, NULL) != 0;
}

bool
velha_slot_streaming(int id)
{
	return slot_streaming(id);
}

bool
velha_slot_exists(int id)
{
	bool		exists;

	(void) slot_active_pid(id, &exists);
	return exists;
}

/* Creates the physical slot of a member, holding WAL from now on, unless it exists. */
void
velha_ensure_slot(int id)
{
	char		name[NAMEDATALEN];

	slot_name(id, name);
	if (SearchNamedReplicationSlot(name, true) != NULL)
		return;
	CheckSlotRequirements();
	ReplicationSlotCreate(name, false, RS_PERSISTENT, false);
	ReplicationSlotReserveWal();
	ReplicationSlotMarkDirty();
	ReplicationSlotSave();
	ReplicationSlotRelease();
}

/*
 * Marks a walsender as one drop_slot ends, or clears the mark once it is
 * gone. A mark stays while the walsender lives, across calls; marks of
 * processes that have ended otherwise are reused.
 */
static void
mark_ending_walsender(pid_t pid, bool ending)
{
	VelhaShared *s = velha_shared;
	int			free_at = -1;

	LWLockAcquire(s->lock, LW_EXCLUSIVE);
	for (int i = 0; i < VELHA_MAX_MEMBERS; i++)
	{
		int			p = s->ending_walsenders[i];

		if (p == (int) pid)
		{
			if (!ending)
				s->ending_walsenders[i] = 0;
			LWLockRelease(s->lock);
			return;
		}
		if (free_at < 0 && (p == 0 || (kill(p, 0) != 0 && errno == ESRCH)))
			free_at = i;
	}
	if (ending && free_at >= 0)
		s->ending_walsenders[free_at] = (int) pid;
	LWLockRelease(s->lock);
}

/*
 * Drops the slot of a former member. A walsender still streaming on it is
 * told to end, without a last word to its peer; while it has not ended the
 * answer is false and the caller asks again.
 */
static bool
drop_slot(int id, bool end_walsender)
{
	char		name[NAMEDATALEN];
	bool		exists;
	pid_t		active = slot_active_pid(id, &exists);
	pid_t		ended;
	MemoryContext mcx = CurrentMemoryContext;
	ResourceOwner owner = CurrentResourceOwner;
	bool		dropped = false;

	slot_name(id, name);
	if (!exists)
		return true;
	if (active != 0)
	{
		if (!end_walsender)
			return false;
		ended = active;
		ereport(LOG, (errmsg("velha: ending the walsender %d of removed node %d", (int) active, id)));
		mark_ending_walsender(ended, true);
		kill(ended, SIGTERM);
		/* Dropped as soon as it is gone, before the node can stream again. */
		for (int i = 0; i < 2000 && active != 0; i++)
		{
			(void) WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 1, PG_WAIT_EXTENSION);
			ResetLatch(MyLatch);
			CHECK_FOR_INTERRUPTS();
			active = slot_active_pid(id, &exists);
		}
		if (active != 0)
			return false;
		mark_ending_walsender(ended, false);
		if (!exists)
			return true;
	}
	BeginInternalSubTransaction(NULL);
	MemoryContextSwitchTo(mcx);
	PG_TRY();
	{
		ReplicationSlotDrop(name, true);
		ReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(mcx);
		CurrentResourceOwner = owner;
		dropped = true;
	}
	PG_CATCH();
	{
		ErrorData  *edata;

		/* Not dropped this time: said, and the caller asks again. */
		MemoryContextSwitchTo(mcx);
		edata = CopyErrorData();
		FlushErrorState();
		ereport(LOG, (errmsg("velha: slot %s of node %d not dropped: %s", name, id, edata->message)));
		FreeErrorData(edata);
		RollbackAndReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(mcx);
		CurrentResourceOwner = owner;
	}
	PG_END_TRY();
	return dropped;
}

static bool
valid_host(const char *host)
{
	if (*host == '\0' || strlen(host) >= VELHA_HOST_LEN)
		return false;
	for (const char *p = host; *p; p++)
	{
		if (*p <= ' ' || *p == '\'' || *p == '"' || *p == '\\' || *p == '=' || *p == 0x7f)
			return false;
	}
	return true;
}

/*
 * Joins a node to the group (called by velhactl add on the leader): adds it
 * to the configuration unless it is there already, and creates its slot.
 * Answers the configuration for the new node's node file.
 */
Datum
velha_add_node(PG_FUNCTION_ARGS)
{
	int			id;
	char	   *host;
	int			vport,
				pgport;
	char	   *mode;
	VelhaShared *s;
	const VelhaMember *old;
	VelhaConfig cfg;
	char	   *cfgtext;
	VelhaKind	kind;

	check_not_null(fcinfo, 5);
	check_may_change();
	id = PG_GETARG_INT32(0);
	host = text_to_cstring(PG_GETARG_TEXT_PP(1));
	vport = PG_GETARG_INT32(2);
	pgport = PG_GETARG_INT32(3);
	mode = text_to_cstring(PG_GETARG_TEXT_PP(4));
	if (id < 1)
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("invalid node id %d", id)));
	if (!valid_host(host))
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("invalid host \"%s\"", host)));
	if (vport < 0 || vport > 65535 || pgport < 1 || pgport > 65535)
		ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("invalid port")));
	if (strcmp(mode, "regular") == 0)
		kind = VELHA_KIND_REGULAR;
	else if (strcmp(mode, "referee") == 0)
		kind = VELHA_KIND_REFEREE;
	else if (strcmp(mode, "referee_with_wal") == 0)
		kind = VELHA_KIND_REFEREE_WITH_WAL;
	else
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("velha: unknown member mode \"%s\"", mode)));

	s = velha_shared;
	if (!begin_change(&cfg))
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("velha: node %d is not the group's leader", s->node.node_id)));
	old = velha_member(&cfg, id);
	if (old && old->kind != kind)
	{
		end_change();
		ereport(ERROR,
				(errcode(ERRCODE_DUPLICATE_OBJECT),
				 errmsg("velha: node %d is a member of mode \"%s\"", id, velha_kind_name(old->kind))));
	}
	if (old && (strcmp(old->host, host) != 0 || old->pg_port != pgport || old->velha_port != vport))
	{
		bool		online;

		LWLockAcquire(s->lock, LW_SHARED);
		online = id == s->node.node_id || peer_online(velha_peer(id, false), velha_now());
		LWLockRelease(s->lock);
		if (online)
		{
			end_change();
			ereport(ERROR,
					(errcode(ERRCODE_DUPLICATE_OBJECT),
					 errmsg("velha: node %d is an online member at another address", id)));
		}
		/* The same node, moved while it was down. */
		for (int i = 0; i < cfg.nmembers; i++)
		{
			if (cfg.members[i].id == id)
			{
				strlcpy(cfg.members[i].host, host, VELHA_HOST_LEN);
				cfg.members[i].velha_port = vport;
				cfg.members[i].pg_port = pgport;
			}
		}
		commit_change(&cfg);
	}
	else if (!old)
	{
		VelhaMember *m;

		if (cfg.nmembers >= VELHA_MAX_MEMBERS)
		{
			end_change();
			ereport(ERROR,
					(errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
					 errmsg("velha: a group has at most %d members", VELHA_MAX_MEMBERS)));
		}
		m = &cfg.members[cfg.nmembers++];
		m->id = id;
		strlcpy(m->host, host, VELHA_HOST_LEN);
		m->velha_port = vport;
		m->pg_port = pgport;
		m->kind = kind;
		commit_change(&cfg);
	}
	else
		end_change();
	cfgtext = velha_config_text(&cfg);
	/* A referee holds no WAL; one with WAL receives it on its slot. */
	if (kind != VELHA_KIND_REFEREE)
		velha_ensure_slot(id);
	PG_RETURN_TEXT_P(cstring_to_text(cfgtext));
}

Datum
velha_remove_node(PG_FUNCTION_ARGS)
{
	int			id;
	VelhaShared *s;
	VelhaConfig cfg;
	bool		member = false;

	check_not_null(fcinfo, 1);
	check_may_change();
	id = PG_GETARG_INT32(0);
	s = velha_shared;
	if (!begin_change(&cfg))
		PG_RETURN_BOOL(false);
	if (id == s->node.node_id)
	{
		end_change();
		PG_RETURN_BOOL(false);
	}
	for (int i = 0; i < cfg.nmembers; i++)
	{
		if (cfg.members[i].id == id)
		{
			cfg.members[i] = cfg.members[--cfg.nmembers];
			member = true;
			break;
		}
	}
	if (member)
	{
		commit_change(&cfg);
		ereport(LOG, (errmsg("velha: node %d removed from the group", id)));
	}
	else
		end_change();
	/* Out of the membership; done once its slot is gone too. */
	PG_RETURN_BOOL(drop_slot(id, true));
}

/*
 * Asks the leader to hand its leadership to member id. True when accepted:
 * the worker then fences this node and hands over (switchover.c). False
 * unless id is a regular member, online, following this leader in its term,
 * streaming on its slot and close behind, and no handover is under way.
 * The current leader asked for itself: true, nothing to do.
 */
Datum
velha_set_leader(PG_FUNCTION_ARGS)
{
	int			id;
	VelhaShared *s;
	const VelhaMember *m;
	const VelhaPeer *p;
	const char *why = NULL;

	check_not_null(fcinfo, 1);
	check_may_change();
	id = PG_GETARG_INT32(0);
	lock_fresh(LW_EXCLUSIVE, false);
	s = velha_shared;
	m = velha_member(&s->cfg, id);
	p = velha_peer(id, false);
	if (!is_leader_locked())
		why = "this node is not the group's leader";
	else if (s->fenced || s->switch_target != 0)
		why = "a handover is under way";
	else if (s->state != VELHA_STATE_LEADER_RW)
		why = "the leader does not hear enough members";
	else if (id == s->node.node_id)
	{
		LWLockRelease(s->lock);
		PG_RETURN_BOOL(true);
	}
	else if (m == NULL)
		why = "no such member";
	else if (m->kind != VELHA_KIND_REGULAR)
		why = "not a data member";
	else if (!peer_online(p, velha_now()))
		why = "offline";
	else if (p->state != VELHA_STATE_FOLLOWER || p->leader_id != s->node.node_id || p->term != s->node.term)
		why = "not a follower of this leader";
	else if (!slot_streaming(id))
		why = "not streaming";
	else if (s->lsn > Max(p->lsn, slot_flushed_lsn(id)) &&
			 s->lsn - Max(p->lsn, slot_flushed_lsn(id)) > SWITCHOVER_MAX_LAG)
		why = "too far behind";
	if (why)
	{
		LWLockRelease(s->lock);
		ereport(LOG, (errmsg("velha: leadership not handed to node %d: %s", id, why)));
		PG_RETURN_BOOL(false);
	}
	s->switch_target = id;
	LWLockRelease(s->lock);
	ereport(LOG, (errmsg("velha: switchover to node %d accepted", id)));
	PG_RETURN_BOOL(true);
}

void
velha_check_peer_caller(void)
{
	if (!superuser() && strcmp(GetUserNameFromId(GetUserId(), false), VELHA_USER) != 0)
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("permission denied: only the group's replication user may call this")));
}

/*
 * The leader offers this follower the next term. Taken when the caller is
 * this node's leader in its current term and this node is a data follower
 * with no other offer open; then the slots of the other data members are
 * made and the OFFERED_TO_LEADER callbacks run. False, with the offer
 * dropped, when a callback fails.
 */
Datum
velha_rpc_offer(PG_FUNCTION_ARGS)
{
	int			from;
	int64		term;
	VelhaShared *s;
	const VelhaMember *me;
	VelhaConfig cfg;
	char		err[VELHA_ERROR_LEN];
	bool		ok;
	int			self;

	velha_check_peer_caller();
	check_not_null(fcinfo, 2);
	from = PG_GETARG_INT32(0);
	term = PG_GETARG_INT64(1);
	/* Decided against the votes this node may give meanwhile (election.c). */
	velha_check_shared();
	LWLockAcquire(velha_shared->file_lock, LW_EXCLUSIVE);
	lock_fresh(LW_EXCLUSIVE, false);
	s = velha_shared;
	me = velha_member(&s->cfg, s->node.node_id);
	if (!RecoveryInProgress() || me == NULL || me->kind != VELHA_KIND_REGULAR ||
		s->node.leader_id != from || s->node.term != term || from == s->node.node_id ||
		s->offer_from != 0 || s->candidate)
	{
		LWLockRelease(s->lock);
		LWLockRelease(s->file_lock);
		ereport(LOG, (errmsg("velha: leadership offer of node %d for term " INT64_FORMAT " refused", from,
							 term + 1)));
		PG_RETURN_BOOL(false);
	}
	s->offer_from = from;
	s->offer_term = term + 1;
	s->offer_committed = false;
	s->offer_fence_lsn = InvalidXLogRecPtr;
	s->offer_deadline = TimestampTzPlusMilliseconds(velha_now(), OFFER_SECS * 1000);
	cfg = s->cfg;
	self = s->node.node_id;
	LWLockRelease(s->lock);
	LWLockRelease(s->file_lock);

	/* The followers of the new leader will stream from its slots. */
	for (int i = 0; i < cfg.nmembers; i++)
	{
		if (cfg.members[i].id == self ||
			cfg.members[i].kind == VELHA_KIND_REFEREE)
			continue;
		velha_ensure_slot(cfg.members[i].id);
	}
	ok = velha_run_callbacks("OFFERED_TO_LEADER", err, sizeof(err));
	if (!ok)
	{
		LWLockAcquire(s->lock, LW_EXCLUSIVE);
		if (s->offer_from == from && !s->offer_committed)
			s->offer_from = 0;
		LWLockRelease(s->lock);
		ereport(WARNING, (errmsg("velha: leadership offer of node %d refused: %s", from, err)));
	}
	else
		ereport(LOG, (errmsg("velha: node %d offers the leadership for term " INT64_FORMAT, from, term + 1)));
	PG_RETURN_BOOL(ok);
}

/*
 * The old leader has stepped down for the offered term and stopped writing
 * at fence_lsn: this node promotes once it has that WAL (switchover.c).
 */
Datum
velha_rpc_commit(PG_FUNCTION_ARGS)
{
	int			from;
	int64		term;
	XLogRecPtr	fence;
	VelhaShared *s;
	bool		ok;

	velha_check_peer_caller();
	check_not_null(fcinfo, 3);
	from = PG_GETARG_INT32(0);
	term = PG_GETARG_INT64(1);
	fence = strtoull(text_to_cstring(PG_GETARG_TEXT_PP(2)), NULL, 10);
	lock_fresh(LW_EXCLUSIVE, false);
	s = velha_shared;
	ok = s->offer_from == from && s->offer_term == term;
	if (ok && !s->offer_committed)
	{
		s->offer_committed = true;
		s->offer_fence_lsn = fence;
		s->offer_committed_at = velha_now();
	}
	LWLockRelease(s->lock);
	/* The old leader follows this node in the new term from now on. */
	if (ok)
		velha_note_leader_ack(from, term, velha_shared->node.node_id, velha_now());
	if (ok)
		ereport(LOG, (errmsg("velha: node %d stepped down at %X/%X; taking over in term " INT64_FORMAT, from,
							 LSN_FORMAT_ARGS(fence), term)));
	PG_RETURN_BOOL(ok);
}

Datum
velha_set_nquorum_and_minnodes(PG_FUNCTION_ARGS)
{
	int			q,
				m;
	VelhaConfig cfg;
	int			n;

	check_not_null(fcinfo, 2);
	check_may_change();
	q = PG_GETARG_INT32(0);
	m = PG_GETARG_INT32(1);
	if (!begin_change(&cfg))
		PG_RETURN_BOOL(false);
	n = cfg.nmembers;		/* every member votes */
	if (q < 1 || q > n || m < 1 || m > n)
	{
		end_change();
		PG_RETURN_BOOL(false);
	}
	if (cfg.nquorum != q || cfg.minnodes != m)
	{
		cfg.nquorum = q;
		cfg.minnodes = m;
		commit_change(&cfg);
	}
	else
		end_change();
	PG_RETURN_BOOL(true);
}

Datum
velha_set_sync_standbys_min(PG_FUNCTION_ARGS)
{
	int			min;
	VelhaConfig cfg;

	check_not_null(fcinfo, 1);
	check_may_change();
	min = PG_GETARG_INT32(0);
	if (!begin_change(&cfg))
		PG_RETURN_BOOL(false);
	if (min < 0 || (cfg.sync_max >= 0 && min > cfg.sync_max))
	{
		end_change();
		PG_RETURN_BOOL(false);
	}
	if (cfg.sync_min != min)
	{
		cfg.sync_min = min;
		commit_change(&cfg);
	}
	else
		end_change();
	PG_RETURN_BOOL(true);
}
