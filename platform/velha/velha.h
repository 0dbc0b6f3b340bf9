/*
 * velha: high availability of one replication group.
 *
 * Shared declarations of the extension's parts: the group's configuration
 * and this node's state as kept in shared memory (velha.c), the node files
 * under pg_velha (files.c), the background worker (worker.c) and the SQL
 * functions (funcs.c).
 */
#ifndef VELHA_H
#define VELHA_H

#include "postgres.h"

#include "access/xlogdefs.h"
#include "datatype/timestamp.h"
#include "lib/stringinfo.h"
#include "libpq-fe.h"
#include "storage/latch.h"
#include "storage/lwlock.h"

#define VELHA_MAX_MEMBERS 32
#define VELHA_HOST_LEN 256
#define VELHA_STATE_LEN 32
#define VELHA_ERROR_LEN 256
#define VELHA_CONFIG_TEXT_LEN 16384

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

typedef enum VelhaKind
{
	VELHA_KIND_REGULAR = 0,
	VELHA_KIND_REFEREE,
	VELHA_KIND_REFEREE_WITH_WAL
} VelhaKind;

typedef struct VelhaMember
{
	int			id;
	char		host[VELHA_HOST_LEN];
	int			velha_port;
	int			pg_port;
	VelhaKind	kind;
} VelhaMember;

/*
 * The group's configuration, as the node file holds it. Only the leader
 * changes it; every change raises the version, and followers take a newer
 * version from the leader's heartbeats.
 */
typedef struct VelhaConfig
{
	int64		version;
	int			nquorum;
	int			minnodes;
	int			sync_min;		/* minimum of synchronous standbys */
	int			sync_max;		/* -1: not given */
	int			nmembers;
	VelhaMember members[VELHA_MAX_MEMBERS];
} VelhaConfig;

/* This node's lasting state, as the state file holds it. */
typedef struct VelhaNodeState
{
	int			node_id;
	int			leader_id;
	int64		term;
	int			voted_for;
	char		last_known_state[VELHA_STATE_LEN];
} VelhaNodeState;

/* What this node last heard from a peer. */
typedef struct VelhaPeer
{
	int			id;
	TimestampTz last_seen;		/* 0: never */
	int			leader_id;
	int64		term;
	XLogRecPtr	lsn;
	char		state[VELHA_STATE_LEN];
	char		last_known_state[VELHA_STATE_LEN];
	TimestampTz streamed;		/* on the leader: last seen streaming on its slot */
} VelhaPeer;

typedef struct VelhaShared
{
	LWLock	   *lock;			/* guards everything below */
	bool		loaded;			/* the node files have been read */
	char		error[VELHA_ERROR_LEN];	/* why the node is in NODE_ERROR */
	VelhaNodeState node;
	VelhaConfig cfg;
	char		state[VELHA_STATE_LEN];	/* this node's current state */
	XLogRecPtr	lsn;
	VelhaPeer	peers[VELHA_MAX_MEMBERS];
	int			npeers;
	TimestampTz last_tick;		/* 0: the worker has not run yet */
	int			worker_pid;

	/* Leader side of a switchover: the member asked to take over (0: none). */
	int			switch_target;
	bool		fenced;			/* writes refused while handing over */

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
	TimestampTz led_since;		/* writable as leader since (0: not) */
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
extern int	velha_heartbeat_interval;
extern int	velha_lease_timeout;
extern int	velha_election_timeout;

/* velha.c */
extern void velha_check_shared(void);
extern VelhaPeer *velha_peer(int id, bool create);
extern const VelhaMember *velha_member(const VelhaConfig *cfg, int id);
extern int	velha_quorum(const VelhaConfig *cfg);
extern int	velha_lease_members(const VelhaConfig *cfg);
extern int	velha_heard_members(const VelhaConfig *cfg, int self_id);
extern int	velha_election_timeout_ms(void);
extern bool velha_walsender_ending(int pid);

/* files.c: the checksummed files and the settings file. */
extern uint32 velha_crc32c(const char *data, size_t len);
extern char *velha_sign(const char *text);
extern bool velha_read_signed(const char *path, char **text, char *err, size_t errlen);
extern bool velha_write_signed(const char *path, const char *text, char *err, size_t errlen);
extern bool velha_parse_config(const char *text, VelhaConfig *cfg, char *err, size_t errlen);
extern char *velha_format_config(const VelhaConfig *cfg);
extern bool velha_parse_state(const char *text, VelhaNodeState *st, char *err, size_t errlen);
extern char *velha_format_state(const VelhaNodeState *st);
/* A value as a quoted setting (quotes doubled). */
extern char *velha_setting_quote(const char *v);
extern bool velha_set_setting(const char *name, const char *value, char *err, size_t errlen);
extern char *velha_sync_names(const VelhaConfig *cfg, int self_id);
extern const char *velha_kind_name(VelhaKind kind);
extern bool velha_write_file_atomic(const char *path, const char *data, size_t len,
									char *err, size_t errlen);

/* worker.c */
extern PGDLLEXPORT void velha_worker_main(Datum arg);
extern void velha_touch_tick(void);
extern void velha_check_signals(void);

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
extern void velha_try_promote(void);
extern void velha_expire_offer(void);
extern char *velha_primary_conninfo(const VelhaMember *leader, int self_id);
extern bool velha_run_callbacks(const char *event, char *err, size_t errlen);
extern bool velha_write_state_locked(const VelhaNodeState *st, char *err, size_t errlen);

/* funcs.c */
/* Calls between nodes are for the group's replication user (else an error). */
extern void velha_check_peer_caller(void);
extern void velha_ensure_slot(int id);
extern bool velha_slot_streaming(int id);

/* election.c: failover elections, stepping down, the fence on restart. */
extern void velha_election_start(void);
extern void velha_election_poll(void);
extern void velha_note_leader_ack(int id, int64 term, int leader_id, TimestampTz at);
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
