/*
 * korvane: what the parts of the library share.
 */
#ifndef KORVANE_H
#define KORVANE_H

#include "postgres.h"

#include "commands/trigger.h"
#include "nodes/pg_list.h"

/* Settings (korvane.c). */
extern int	korvane_rgid;
extern bool korvane_broadcast_ddl;
extern bool korvane_sync_schema;
extern int	korvane_monitor_dxact_timeout;

/* ---- Catalogue access (catalog.c) ---- */

/* Whether the extension is installed in the current database. */
extern bool kv_extension_present(void);

/*
 * Internal statements run as the bootstrap superuser, so that they work
 * whoever the caller is; kv_restore_user ends that. An error in between
 * needs no restore: the transaction's abort puts the user back.
 */
typedef struct KvUserSave
{
	Oid			userid;
	int			sec_context;
} KvUserSave;

extern void kv_become_owner(KvUserSave *save);
extern void kv_restore_user(KvUserSave *save);

/* Ids of the other replication groups (repgroups rows with a server), ascending. */
extern List *kv_other_groups(void);

/* The foreign server of a group; an error for an unknown group. */
extern Oid	kv_group_server(int rgid);

/* The number of partitions of a sharded table, or 0 for any other relation. */
extern int	kv_sharded_nparts(Oid relid);
extern bool kv_is_global(Oid relid);
extern bool kv_maintenance_enabled(void);

/* The holding group of each partition, in partition order, as an array literal. */
extern char *kv_layout_text(Oid relid);

/* Runs one statement with text parameters through SPI as the superuser. */
extern void kv_internal_exec(const char *sql, int nargs, Oid *argtypes, Datum *values);

/* ---- Sessions with other groups (remote.c) ---- */

#include <libpq-fe.h>

#include "utils/timestamp.h"

extern void kv_remote_init(void);

/*
 * Runs sql on each group of rgids inside the caller's transaction, in the
 * remote transaction of that group (see remote.c). The statement is sent
 * to every group before any answer is read. Parameters are text.
 * as_caller: the statement runs with the local search_path and as the
 * local current user.
 */
extern void kv_remote_exec_all(List *rgids, const char *sql, int nparams,
							   const char *const *values, bool as_caller);

/*
 * The first column of each row of sql on one group: in its remote
 * transaction (as the caller), or on a session of its own.
 */
extern List *kv_remote_query(int rgid, const char *sql, int nparams,
							 const char *const *values, bool in_xact);

/* The wrapper's connection of the server for the user, in its remote transaction. */
extern PGconn *kv_fdw_session(Oid serverid, Oid userid);
extern void kv_fdw_tag_sessions(void);

/* The backend's own session with a group, outside any remote transaction. */
extern PGconn *kv_own_session(int rgid, Oid serverid);
extern PGconn *kv_own_session_if_open(int rgid);
extern void kv_own_close(int rgid);

extern PGresult *kv_get_result(PGconn *conn, bool detect);
extern void kv_report(PGresult *res, PGconn *conn, int rgid, const char *sql) pg_attribute_noreturn();
extern bool kv_drain_quiet(PGconn *conn, TimestampTz deadline, char **error);
extern bool kv_refused_as_read_only(const char *message);

/* ---- How a transaction over several groups ends (twophase.c) ---- */

extern bool korvane_atomic_commit;
extern char *korvane_hold_commit;

/*
 * Records that this transaction used the group (through the server, for
 * the user), and whether it wrote there.
 */
extern void kv_note_group(int rgid, Oid serverid, Oid userid, bool wrote);

/* Keeps the extension's end-of-transaction work ahead of the wrapper's. */
extern void kv_xact_callback_first(void);
extern void kv_twophase_init(void);

/* The durable coordinator transaction id, as txid_current gives it. */
extern int64 kv_coordinator_xid(void);

/* ---- Deadlocks across groups (deadlock.c) ---- */

typedef struct KvDeadlockCheck
{
	int			rounds;			/* checks that found this backend in a cycle */
} KvDeadlockCheck;

/* Ends the wait with 40P01 when this backend is the victim of a cycle. */
extern void kv_deadlock_check(KvDeadlockCheck *check);

/* ---- The foreign-data wrapper (fdw.c) ---- */

/* The group of a server named korvane_rg_<id>, or 0. */
extern int	kv_server_group(Oid serverid);

/* ---- Schema changes (utility.c) ---- */

extern void kv_utility_init(void);

/* ---- Distributed transaction monitor (monitor.c) ---- */

/* Registers the monitor's launcher; only while preloading. */
extern void kv_monitor_register(void);

/* ---- Global tables (forward.c) ---- */

/* True while rows forwarded from another group are being applied. */
extern bool kv_applying_forwarded(void);

#endif
