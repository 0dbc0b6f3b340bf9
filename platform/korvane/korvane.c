/*
 * korvane: the server side of a cluster of replication groups.
 *
 * The library defines the extension's settings (so that they are real
 * entries of pg_settings once it is preloaded), the sessions with the
 * other replication groups (remote.c), the handling of schema changes
 * (utility.c), the forwarding of writes to global tables (forward.c) and
 * the functions that need the server's internals. The rest lives in the
 * SQL scripts.
 */
#include "korvane.h"

#include <limits.h>
#include <signal.h>

#include "fmgr.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "postmaster/postmaster.h"
#include "utils/builtins.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

/* The version of this library; compared with the installed extension's. */
#define KORVANE_LIBRARY_VERSION "1.1"

void _PG_init(void);

int			korvane_rgid = 0;
static char *korvane_config_uuid = NULL;
static char *korvane_cluster_uuid = NULL;
static int korvane_lumo_use_port = 0;
static int korvane_keeper_priority = 0;
bool		korvane_broadcast_ddl = true;
bool		korvane_sync_schema = true;
static bool korvane_pre_promote_mode = false;
int			korvane_monitor_dxact_timeout = 5000;

/*
 * Commit-sequence settings keep the names the cluster's configuration uses,
 * without a prefix. Stock PostgreSQL reads its configuration files and
 * command-line options before it loads preloaded libraries, so these names
 * can never appear there: they are settable per session or by SET only,
 * and are kept out of configuration files.
 */
static bool enable_csn_snapshot = true;
static bool enable_csn_wal = true;
static bool enable_csn_visibility = true;

static bool initialized = false;

void
_PG_init(void)
{
	if (initialized)
		return;
	initialized = true;

	DefineCustomIntVariable("korvane.rgid",
							"Id of the replication group this instance belongs to.",
							NULL, &korvane_rgid, 0, 0, INT_MAX,
							PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("korvane.config_uuid",
							   "Identity of the configuration the instance runs with.",
							   NULL, &korvane_config_uuid, "",
							   PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("korvane.cluster_uuid",
							   "Identity of the cluster the instance belongs to.",
							   NULL, &korvane_cluster_uuid, "",
							   PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("korvane.lumo_use_port",
							"Port of the inter-node transport of this instance; 0 when unused.",
							NULL, &korvane_lumo_use_port, 0, 0, 65535,
							PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("korvane.keeper_priority",
							"Priority of this instance within its replication group.",
							NULL, &korvane_keeper_priority, 0, 0, INT_MAX,
							PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("korvane.broadcast_ddl",
							 "Sends schema changes to every replication group.",
							 NULL, &korvane_broadcast_ddl, true,
							 PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("korvane.sync_schema",
							 "Keeps the extension's catalogue in step with schema changes.",
							 NULL, &korvane_sync_schema, true,
							 PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("korvane.pre_promote_mode",
							 "Set while this instance is about to become its group's primary.",
							 NULL, &korvane_pre_promote_mode, false,
							 PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("korvane.monitor_dxact_timeout",
							"Age after which the monitor finishes a part of a distributed transaction left prepared.",
							NULL, &korvane_monitor_dxact_timeout, 5000, 0, INT_MAX,
							PGC_SIGHUP, GUC_UNIT_MS, NULL, NULL, NULL);

	DefineCustomBoolVariable("enable_csn_snapshot",
							 "Takes snapshots by commit sequence number.",
							 NULL, &enable_csn_snapshot, true,
							 PGC_SIGHUP, GUC_DISALLOW_IN_FILE, NULL, NULL, NULL);
	DefineCustomBoolVariable("enable_csn_wal",
							 "Writes commit sequence numbers to the write-ahead log.",
							 NULL, &enable_csn_wal, true,
							 PGC_SIGHUP, GUC_DISALLOW_IN_FILE, NULL, NULL, NULL);
	DefineCustomBoolVariable("enable_csn_visibility",
							 "Decides row visibility by commit sequence number.",
							 NULL, &enable_csn_visibility, true,
							 PGC_USERSET, GUC_DISALLOW_IN_FILE, NULL, NULL, NULL);

	DefineCustomBoolVariable("korvane.atomic_commit",
							 "Commits a transaction that wrote on several replication groups with two phases.",
							 "Off only to measure what the atomic commit costs.",
							 &korvane_atomic_commit, true,
							 PGC_SUSET, GUC_NO_SHOW_ALL | GUC_NOT_IN_SAMPLE, NULL, NULL, NULL);

	DefineCustomStringVariable("korvane.hold_commit",
							   "Holds the commit of a transaction over several groups at a step while a file exists.",
							   "For tests: <step>:<file>, step prepared or decided.",
							   &korvane_hold_commit, "",
							   PGC_SUSET, GUC_NO_SHOW_ALL | GUC_NOT_IN_SAMPLE, NULL, NULL, NULL);

	MarkGUCPrefixReserved("korvane");

	kv_remote_init();
	kv_twophase_init();
	kv_utility_init();
	/* The monitor runs only where the library is preloaded. */
	if (process_shared_preload_libraries_in_progress)
		kv_monitor_register();
}

PG_FUNCTION_INFO_V1(korvane_get_library_version);

/*
 * get_library_version(full boolean): the version of the loaded library;
 * with full, also the server it was built for.
 */
Datum
korvane_get_library_version(PG_FUNCTION_ARGS)
{
	bool full = PG_GETARG_BOOL(0);

	if (full)
		PG_RETURN_TEXT_P(cstring_to_text(KORVANE_LIBRARY_VERSION " (PostgreSQL " PG_VERSION ")"));
	PG_RETURN_TEXT_P(cstring_to_text(KORVANE_LIBRARY_VERSION));
}

PG_FUNCTION_INFO_V1(korvane_set_pre_promote_mode);

/*
 * set_pre_promote_mode(): the callback the high-availability extension
 * runs when this instance is about to lead its group. It writes
 * korvane.pre_promote_mode = 'on' into postgresql.auto.conf, as ALTER
 * SYSTEM would (which cannot run inside a function), and has the server
 * reload its configuration. Works on a standby too.
 */
Datum
korvane_set_pre_promote_mode(PG_FUNCTION_ARGS)
{
	AlterSystemStmt *stmt = makeNode(AlterSystemStmt);
	VariableSetStmt *set = makeNode(VariableSetStmt);
	A_Const    *value = makeNode(A_Const);

	value->val.sval.type = T_String;
	value->val.sval.sval = "on";
	value->location = -1;
	set->kind = VAR_SET_VALUE;
	set->name = "korvane.pre_promote_mode";
	set->args = list_make1(value);
	stmt->setstmt = set;

	AlterSystemSetConfigFile(stmt);
	if (kill(PostmasterPid, SIGHUP) != 0)
		ereport(WARNING,
				(errmsg("could not ask the server to reload its configuration: %m")));
	PG_RETURN_VOID();
}
