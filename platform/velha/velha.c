/*
 * velha: high availability of one replication group.
 *
 * Each instance of the group loads the library at start. It keeps the
 * group's configuration and what this node knows of its peers in shared
 * memory, runs one background worker that keeps that knowledge current
 * (heartbeats with every peer once a second, the node files, the leader's
 * synchronous standbys), and answers the SQL functions of database velha_db.
 */
#include "postgres.h"

#include <limits.h>
#include <time.h>

#include "fmgr.h"
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "replication/walsender.h"
#include "storage/ipc.h"
#include "storage/shmem.h"
#include "utils/guc.h"
#include "utils/timestamp.h"
#include "velha.h"

PG_MODULE_MAGIC;

void		_PG_init(void);

int			velha_id = 0;
char	   *velha_host = NULL;
int			velha_port = 0;
int			velha_nquorum = 1;
int			velha_minnodes = 1;
int			velha_node_priority = 0;
bool		velha_autorewind = true;
bool		velha_keep_replaced_data = false;
bool		velha_lease_check = true;
int			velha_heartbeat_interval = 1000;
int			velha_lease_timeout = 6000;
int			velha_election_timeout = 10000;

VelhaShared *velha_shared = NULL;

static shmem_request_hook_type prev_shmem_request_hook = NULL;
static shmem_startup_hook_type prev_shmem_startup_hook = NULL;
static emit_log_hook_type prev_emit_log_hook = NULL;
static void velha_emit_log(ErrorData *edata);
static bool initialized = false;

static void
velha_shmem_request(void)
{
	if (prev_shmem_request_hook)
		prev_shmem_request_hook();
	RequestAddinShmemSpace(MAXALIGN(sizeof(VelhaShared)));
	RequestNamedLWLockTranche("velha", 2);
}

static void
velha_shmem_startup(void)
{
	bool		found;

	if (prev_shmem_startup_hook)
		prev_shmem_startup_hook();
	LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
	velha_shared = ShmemInitStruct("velha", sizeof(VelhaShared), &found);
	if (!found)
	{
		LWLockPadded *locks = GetNamedLWLockTranche("velha");

		memset(velha_shared, 0, sizeof(VelhaShared));
		velha_shared->lock = &locks[0].lock;
		velha_shared->file_lock = &locks[1].lock;
		velha_shared->state = VELHA_STATE_UNKNOWN;
		strlcpy(velha_shared->error, "the node's worker has not read its files yet", VELHA_ERROR_LEN);
		velha_lease_init_shmem();
	}
	LWLockRelease(AddinShmemInitLock);
}

static void
define_settings(void)
{
	DefineCustomIntVariable("velha.id", "Node id of this instance in its group.",
							NULL, &velha_id, 0, 0, INT_MAX,
							PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("velha.host", "Address under which peers reach this node.",
							   NULL, &velha_host, "",
							   PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("velha.port", "Port of this node's high-availability service.",
							NULL, &velha_port, 0, 0, 65535,
							PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("velha.nquorum", "Votes needed to elect a leader.",
							NULL, &velha_nquorum, 1, 1, INT_MAX,
							PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("velha.minnodes", "Nodes that must be reachable for the leader to accept writes.",
							NULL, &velha_minnodes, 1, 1, INT_MAX,
							PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("velha.node_priority", "Extra seconds this node waits before it stands for election.",
							NULL, &velha_node_priority, 0, 0, INT_MAX,
							PGC_SIGHUP, GUC_UNIT_S, NULL, NULL, NULL);
	DefineCustomBoolVariable("velha.autorewind", "Rewinds a former leader by itself when it rejoins.",
							 NULL, &velha_autorewind, true,
							 PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("velha.keep_replaced_data",
							 "Keeps the data directory that a fresh copy from the leader replaced.",
							 "A former leader that cannot be rewound is copied anew from the leader; "
							 "the old directory is kept until the copy succeeded, and with this setting "
							 "after that too, renamed beside the new one.",
							 &velha_keep_replaced_data, false,
							 PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("velha.heartbeat_interval", "Time between two heartbeats to every peer.",
							NULL, &velha_heartbeat_interval, 1000, 100, 1000,
							PGC_SIGHUP, GUC_UNIT_MS, NULL, NULL, NULL);
	DefineCustomIntVariable("velha.lease_timeout",
							"Time within which the leader must hear enough members to accept writes.",
							NULL, &velha_lease_timeout, 6000, 1000, INT_MAX / 4,
							PGC_SIGHUP, GUC_UNIT_MS, NULL, NULL, NULL);
	DefineCustomIntVariable("velha.election_timeout",
							"Time without the leader after which a follower stands for election.",
							"Never shorter than the lease plus two heartbeats and a call's time-out.",
							&velha_election_timeout, 10000, 1000, INT_MAX / 4,
							PGC_SIGHUP, GUC_UNIT_MS, NULL, NULL, NULL);
	DefineCustomBoolVariable("velha.lease_check",
							 "Checks every commit of a leader against its lease.",
							 "Only for measuring what the check costs: with it off, a leader frozen past "
							 "its lease may acknowledge commits that a new leader's history drops.",
							 &velha_lease_check, true,
							 PGC_SIGHUP, GUC_SUPERUSER_ONLY | GUC_NOT_IN_SAMPLE, NULL, NULL, NULL);
	MarkGUCPrefixReserved("velha");
}

void
_PG_init(void)
{
	BackgroundWorker worker;

	if (initialized)
		return;
	initialized = true;
	define_settings();

	/*
	 * Loaded on demand (CREATE EXTENSION in a single-user server, or a
	 * server without the library preloaded): the SQL functions exist, and
	 * those that need the worker's state say that it is missing.
	 */
	if (!process_shared_preload_libraries_in_progress)
		return;

	prev_shmem_request_hook = shmem_request_hook;
	shmem_request_hook = velha_shmem_request;
	prev_shmem_startup_hook = shmem_startup_hook;
	shmem_startup_hook = velha_shmem_startup;
	prev_emit_log_hook = emit_log_hook;
	emit_log_hook = velha_emit_log;
	velha_lease_install_hooks();

	memset(&worker, 0, sizeof(worker));
	worker.bgw_flags = BGWORKER_SHMEM_ACCESS;
	worker.bgw_start_time = BgWorkerStart_PostmasterStart;
	worker.bgw_restart_time = 5;
	strlcpy(worker.bgw_library_name, "velha", BGW_MAXLEN);
	strlcpy(worker.bgw_function_name, "velha_worker_main", BGW_MAXLEN);
	strlcpy(worker.bgw_name, "velha worker", BGW_MAXLEN);
	strlcpy(worker.bgw_type, "velha worker", BGW_MAXLEN);
	RegisterBackgroundWorker(&worker);
}

/*
 * Now on the boot clock, in microseconds: it runs on while the process or
 * the host is stopped, and it never jumps.
 */
TimestampTz
velha_now(void)
{
	struct timespec ts;

	if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
		elog(PANIC, "velha: clock_gettime(CLOCK_BOOTTIME) failed: %m");
	return (TimestampTz) ts.tv_sec * USECS_PER_SEC + ts.tv_nsec / 1000;
}

/* Whether drop_slot is ending the walsender of this process id. */
bool
velha_walsender_ending(int pid)
{
	volatile int *ending;

	if (velha_shared == NULL || pid == 0)
		return false;
	ending = velha_shared->ending_walsenders;
	for (int i = 0; i < VELHA_MAX_MEMBERS; i++)
	{
		if (ending[i] == pid)
			return true;
	}
	return false;
}

/*
 * The last error of a walsender that drop_slot ends stays in the server's
 * log: sending it to a peer that takes nothing would block the process, and
 * with it the slot, until TCP gives the connection up.
 */
static void
velha_emit_log(ErrorData *edata)
{
	if (am_walsender && edata->elevel >= FATAL && velha_walsender_ending(MyProcPid))
		edata->output_to_client = false;
	if (prev_emit_log_hook)
		prev_emit_log_hook(edata);
}

/* Fails unless the library was preloaded, so that its state exists. */
void
velha_check_shared(void)
{
	if (velha_shared == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("velha is not loaded in this server"),
				 errhint("Add velha to shared_preload_libraries and restart the server.")));
}

const VelhaMember *
velha_member(const VelhaConfig *cfg, int id)
{
	for (int i = 0; i < cfg->nmembers; i++)
	{
		if (cfg->members[i].id == id)
			return &cfg->members[i];
	}
	return NULL;
}

/*
 * Votes an election needs: at least a majority of the members, and at
 * least nquorum, but never more than there are members.
 */
int
velha_quorum(const VelhaConfig *cfg)
{
	int			n = cfg->nmembers;
	int			q = Max(cfg->nquorum, n / 2 + 1);

	return Min(q, n);
}

/*
 * Members (the leader included) a leader must hear within its lease to take
 * writes: enough that no quorum can form without one of them, and at least
 * minnodes, capped at the membership (a group of one leads alone).
 */
int
velha_lease_members(const VelhaConfig *cfg)
{
	int			n = cfg->nmembers;
	int			m = Max(cfg->minnodes, n - velha_quorum(cfg) + 1);

	return Min(m, n);
}

/*
 * The election timeout in force: never so short that a voter could give
 * its vote while the old leader may still hold its lease (the lease, a
 * tick to notice, a heartbeat's time in flight and a reload).
 */
int
velha_election_timeout_ms(void)
{
	int			floor = velha_lease_timeout + 2 * velha_heartbeat_interval + VELHA_CALL_TIMEOUT_MS;

	return Max(velha_election_timeout, floor);
}

/* The peer record of id; the caller holds the lock (exclusively to create). */
VelhaPeer *
velha_peer(int id, bool create)
{
	VelhaShared *s = velha_shared;

	for (int i = 0; i < s->npeers; i++)
	{
		if (s->peers[i].id == id)
			return &s->peers[i];
	}
	if (!create || s->npeers >= VELHA_MAX_MEMBERS)
		return NULL;
	memset(&s->peers[s->npeers], 0, sizeof(VelhaPeer));
	s->peers[s->npeers].id = id;
	s->peers[s->npeers].state = VELHA_STATE_UNKNOWN;
	s->peers[s->npeers].last_known_state = VELHA_STATE_UNKNOWN;
	return &s->peers[s->npeers++];
}
