/*
 * velha: high availability of one replication group.
 *
 * This version defines the settings the keeper writes for the extension;
 * the membership and status it reports are kept in tables of database
 * velha_db (see the SQL script), set by whoever runs the group.
 */
#include "postgres.h"

#include <limits.h>

#include "fmgr.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

void _PG_init(void);

static int velha_id = 0;
static char *velha_host = NULL;
static int velha_port = 0;
static int velha_nquorum = 1;
static int velha_minnodes = 1;
static int velha_node_priority = 0;
static bool velha_autorewind = true;

static bool initialized = false;

void
_PG_init(void)
{
	if (initialized)
		return;
	initialized = true;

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

	MarkGUCPrefixReserved("velha");
}
