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

extern void kv_remote_init(void);

/*
 * Runs sql on each group of rgids inside the caller's transaction: the
 * first statement for a group opens a remote transaction (and savepoints
 * matching the local nesting), which commits just before the local commit
 * and rolls back with it. The statement is sent to every group before any
 * answer is read. Parameters are text. with_user: the statement runs as the
 * local current user where the server's user differs.
 */
extern void kv_remote_exec_all(List *rgids, const char *sql, int nparams,
							   const char *const *values, bool with_user);

/* The same for one group; the first column of each row. */
extern List *kv_remote_query(int rgid, const char *sql, int nparams,
							 const char *const *values, bool in_xact);

/* ---- Schema changes (utility.c) ---- */

extern void kv_utility_init(void);

/* ---- Distributed transaction monitor (monitor.c) ---- */

/* Registers the monitor's launcher; only while preloading. */
extern void kv_monitor_register(void);

/* ---- Global tables (forward.c) ---- */

/* True while rows forwarded from another group are being applied. */
extern bool kv_applying_forwarded(void);

#endif
