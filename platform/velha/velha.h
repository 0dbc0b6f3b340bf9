/*
 * velha: high availability of one replication group.
 *
 * Shared declarations of the extension's parts: the group's configuration
 * and this node's state as kept in shared memory (velha.c), the node files
 * under pg_velha (nodefile.c, files.c), the leader's lease and the commit
 * path's check of it (lease.c), the background worker (worker.c) and the
 * SQL functions (funcs.c).
 *
 * Locks. velha_shared->lock guards the shared state; it is held for short
 * reads and writes of memory only, never over I/O, so the views and the
 * heartbeats of peers never wait for a disk. velha_shared->file_lock
 * serialises every change of the node's lasting state and configuration
 * and the decisions taken on them (votes, terms, membership, handovers):
 * its holder reads the state, writes the files, and only then publishes
 * them under the lock. file_lock is taken first, never while holding lock.
 *
 * Times. Every time velha keeps is on the boot clock (velha_now), which
 * keeps running while the process, or the whole host, is stopped and never
 * jumps with the wall clock.
 */
#ifndef VELHA_H
#define VELHA_H

#include "postgres.h"

#include "access/xlogdefs.h"
#include "datatype/timestamp.h"
#include "lib/stringinfo.h"
#include "libpq-fe.h"
#include "port/atomics.h"
#include "storage/latch.h"
#include "storage/lwlock.h"

#include "nodefile.h"

#define VELHA_ERROR_LEN 256

/* The files of a node, relative to the data directory. */
#define VELHA_DIR "pg_velha"
#define VELHA_NODE_FILE "pg_velha/velha.conf"
#define VELHA_STATE_FILE "pg_velha/velha.state"
#define VELHA_PASS_FILE "pg_velha/passfile"
#define VELHA_SETTINGS_FILE "postgresql.velha.conf"
/*
 * Kept while the node leads: after any end of its leadership other than a
 * handover it follows no one until its WAL is known to be a prefix of the
 * new leader's.
 */
#define VELHA_LED_FILE "pg_velha/led"

#define VELHA_USER "velha_replication_user"
#define VELHA_DB "velha_db"

/* Seconds without a heartbeat after which a peer counts as offline. */
#define VELHA_ONLINE_SECS 3
/* Milliseconds a connection attempt or a call to a peer may take. */
#define VELHA_CALL_TIMEOUT_MS 2000
/* Seconds without a worker tick after which the views refuse to answer. */
#define VELHA_STALE_TICK_SECS 5

/* A lease without an end: no group, a group of one, a referee. */
#define VELHA_LEASE_UNBOUNDED PG_UINT64_MAX

/* What this node last heard from a peer. Times on the boot clock. */
typedef struct VelhaPeer
{
	int			id;
	TimestampTz last_seen;		/* 0: never */
	int			leader_id;
	int64		term;
	XLogRecPtr	lsn;
	VelhaState	state;
	VelhaState	last_known_state;
	/*
	 * On the leader: when the last heartbeat was sent that this member
	 * answered as the leader's follower in acked_term (0: none), and when
	 * it was last seen streaming on its slot.
	 */
	TimestampTz acked;
	int64		acked_term;
	TimestampTz streamed;
} VelhaPeer;

typedef struct VelhaShared
{
	LWLock	   *lock;			/* guards everything below */
	LWLock	   *file_lock;		/* serialises the changes of the files */
	/*
	 * Until when (boot clock, microseconds) this node may commit as the
	 * group's primary: 0 none, VELHA_LEASE_UNBOUNDED without an end. Read
	 * without the lock by every commit.
	 */
	pg_atomic_uint64 lease_until;
	bool		loaded;			/* the node files have been read */
	char		error[VELHA_ERROR_LEN];	/* why the node is in NODE_ERROR */
	VelhaNodeState node;
	VelhaConfig cfg;
	VelhaState	state;			/* this node's current state */
	XLogRecPtr	lsn;
	VelhaPeer	peers[VELHA_MAX_MEMBERS];
	int			npeers;
	TimestampTz last_tick;		/* 0: the worker has not run yet */
	int			worker_pid;

	/* Leader side of a switchover: the member asked to take over (0: none). */
	int			switch_target;
	bool		fenced;			/* writes refused while handing over or stepping down */

	/* Follower side: the leadership offered to this node (0: none). */
	int			offer_from;
	int64		offer_term;		/* the term this node leads in once promoted */
	bool		offer_committed;	/* the old leader has stepped down */
	XLogRecPtr	offer_fence_lsn;	/* WAL the old leader had when it stopped writing */
	TimestampTz offer_deadline;
	TimestampTz offer_committed_at;
	bool		promoting;

	/* Elections (election.c). */
	TimestampTz leader_seen;	/* the leader last heard leading this term */
	bool		candidate;		/* standing for election, or elected and promoting */
	bool		elected;		/* won; promoting */
	bool		diverged;		/* a former leader whose WAL went past its new leader's */
	char		diverged_why[VELHA_ERROR_LEN];

	/*
	 * Walsenders of removed members that drop_slot has told to end (0:
	 * free). Such a walsender sends its peer nothing more: a peer that is
	 * gone takes no data, and waiting to give it the last error would keep
	 * the slot held for as long as TCP keeps the connection.
	 */
	int			ending_walsenders[VELHA_MAX_MEMBERS];
} VelhaShared;

extern VelhaShared *velha_shared;

/* Settings (velha.c). */
extern int	velha_id;
extern char *velha_host;
extern int	velha_port;
extern int	velha_nquorum;
extern int	velha_minnodes;
extern int	velha_node_priority;
extern bool velha_autorewind;
extern bool velha_keep_replaced_data;
extern bool velha_lease_check;
extern int	velha_heartbeat_interval;
extern int	velha_lease_timeout;
extern int	velha_election_timeout;

/* velha.c */
extern TimestampTz velha_now(void);
extern void velha_check_shared(void);
extern VelhaPeer *velha_peer(int id, bool create);
extern const VelhaMember *velha_member(const VelhaConfig *cfg, int id);
extern int	velha_quorum(const VelhaConfig *cfg);
extern int	velha_lease_members(const VelhaConfig *cfg);
extern int	velha_election_timeout_ms(void);
extern bool velha_walsender_ending(int pid);

/* files.c: the node's files on disk and the settings file. */
extern bool velha_read_signed(const char *path, char **text, char *err, size_t errlen);
extern bool velha_write_signed(const char *path, const char *text, char *err, size_t errlen);
/* The node file's text with every setting, palloc'd. */
extern char *velha_config_text(const VelhaConfig *cfg);
/*
 * The node's state and configuration written and made current; the caller
 * holds file_lock (not lock). False, with nothing changed, when a write
 * failed.
 */
extern bool velha_store_state(const VelhaNodeState *st, char *err, size_t errlen);
extern bool velha_store_config(const VelhaConfig *cfg, char *err, size_t errlen);
/* A value as a quoted setting (quotes doubled). */
extern char *velha_setting_quote(const char *v);
extern bool velha_set_setting(const char *name, const char *value, char *err, size_t errlen);
extern char *velha_sync_names(const VelhaConfig *cfg, int self_id);
extern bool velha_write_file_atomic(const char *path, const char *data, size_t len,
									char *err, size_t errlen);

/* lease.c: the leader's lease and the check of every commit against it. */
extern void velha_lease_init_shmem(void);
extern void velha_lease_install_hooks(void);
/* The lease this node holds now from what it heard; the caller holds lock. */
extern uint64 velha_lease_compute(void);
/* Computes and publishes the lease; takes lock. */
extern uint64 velha_lease_refresh(void);
/* No commit as primary from now on (a fence, a step-down). */
extern void velha_lease_revoke(void);
extern bool velha_lease_valid(uint64 until, TimestampTz now);

/* worker.c */
extern PGDLLEXPORT void velha_worker_main(Datum arg);
extern void velha_touch_tick(void);
extern void velha_check_signals(void);
extern bool velha_server_status_is(const char *status);

/*
 * peer.c: calls to the servers of peers as the group's replication user.
 * A connection is made without ever blocking; every call has a deadline,
 * and the worker's tick and signals go on while it waits.
 */
typedef struct VelhaCall
{
	int			id;				/* the member called */
	char		host[VELHA_HOST_LEN];
	int			port;
	PGconn	   *conn;			/* open between calls only when kept */
	PostgresPollingStatusType poll;	/* the last step of the connection */
	bool		connected;
	bool		sent;
	bool		done;			/* answered or failed */
	bool		answered;		/* the whole answer came, the session is idle */
	PGresult   *res;			/* the answer's rows; NULL: none */
	TimestampTz sent_at;
	char		error[VELHA_ERROR_LEN];	/* why there are no rows */
} VelhaCall;

/* A socket a wait of the worker watches, and the direction it waits in. */
typedef struct VelhaWaitSocket
{
	pgsocket	fd;
	bool		for_write;
} VelhaWaitSocket;

/*
 * Waits up to timeout_ms for the latch (a signal, SIGHUP among them), one
 * of the sockets, or the postmaster's death (the process then exits), as
 * the extension's wait event. The worker's signals are served after it.
 */
extern void velha_wait(const VelhaWaitSocket *socks, int n, long timeout_ms);
/* Frees what a wait an error interrupted left (error recovery). */
extern void velha_wait_reset(void);
/* Sleeps as velha_wait does, the tick kept fresh. */
extern void velha_sleep(long ms);

extern char *velha_peer_conninfo(const char *host, int port, const char *dbname, const char *app);
/* Appends key='value' to a connection string, quoted as libpq reads it. */
extern void velha_append_conn_value(StringInfo buf, const char *key, const char *value);
/* Starts connecting to a peer's velha database; NULL (and why) when it cannot. */
extern PGconn *velha_connect_start(const char *host, int port, const char *app, char *err, size_t errlen);
/*
 * Advances a connection being made as far as it goes without waiting,
 * from the last step's status: PGRES_POLLING_OK once connected, _FAILED,
 * or the direction it waits in.
 */
extern PostgresPollingStatusType velha_connect_step(PGconn *conn, PostgresPollingStatusType last);
extern void velha_call_target(VelhaCall *call, const VelhaMember *m);
/*
 * Runs sql on each of n peers at once, all within timeout_ms; stops early
 * once enough calls answered true in their first column. With keep, a
 * session that answered stays open for the next call on it.
 */
extern void velha_call_peers(VelhaCall *calls, int n, const char *app, const char *sql, int nparams,
							 const char *const *values, int timeout_ms, int enough, bool keep);
/* One row whose first value is true. */
extern bool velha_call_true(const VelhaCall *call);
/* Frees the answers and closes the sessions. */
extern void velha_call_end(VelhaCall *calls, int n);

/* switchover.c: handing the leadership to a follower. */
extern bool velha_switchover_candidate(int id, char *why, size_t whylen);
extern void velha_handover(void);
extern void velha_handover_reset(void);
extern void velha_try_promote(void);
extern void velha_expire_offer(void);
extern char *velha_primary_conninfo(const VelhaMember *leader, int self_id);
extern bool velha_run_callbacks(const char *event, char *err, size_t errlen);

/* funcs.c */
/* Calls between nodes are for the group's replication user (else an error). */
extern void velha_check_peer_caller(void);
extern void velha_ensure_slot(int id);
extern bool velha_slot_exists(int id);
extern bool velha_slot_streaming(int id);

/* election.c: failover elections, stepping down, the fence on restart. */
extern void velha_election_start(void);
extern void velha_election_poll(void);
extern void velha_election_reset(void);
extern void velha_note_leader_ack(int id, int64 term, int leader_id, TimestampTz sent);
extern bool velha_may_follow(void);

/* rejoin.c: a follower's WAL against its leader's history; rewind. */
extern const char *velha_rejoin_check(const VelhaConfig *cfg, const VelhaNodeState *st);

/* What a peer says of a timeline of this node (velha.rpc_timeline_end). */
typedef struct VelhaHistory
{
	TimeLineID	current_tli;	/* the peer's own timeline */
	bool		leads;			/* it leads the group */
	bool		in_recovery;
	bool		known;			/* the timeline is in its history */
	XLogRecPtr	end;			/* where it leaves the timeline; its WAL on its current one */
} VelhaHistory;

/* False when the peer gave no answer in time. */
extern bool velha_ask_history(const VelhaMember *m, TimeLineID tli, const char *app, VelhaHistory *h);

/* referee.c: members without the group's data. */
extern void velha_referee_tick(const VelhaConfig *cfg, const VelhaNodeState *st, const VelhaMember *me);
extern void velha_referee_position(VelhaKind kind, TimeLineID *tli, XLogRecPtr *lsn);

#endif							/* VELHA_H */
