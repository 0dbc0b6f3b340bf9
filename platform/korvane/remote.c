/*
 * Sessions with the other replication groups.
 *
 * Inside a transaction, everything this backend does on another group runs
 * in one remote transaction per group: the one the foreign-data wrapper
 * opened for the group's partitions, so that schema changes, forwarded
 * writes of global tables and statements of the extension's functions see
 * (and wait on) nothing the same transaction holds elsewhere. Statements
 * the extension sends carry korvane.broadcast_ddl = off, so what they run
 * stays on the group they reach, and the local session's lock_timeout.
 * How the remote transactions end is decided in twophase.c.
 *
 * Besides those, each backend keeps a session of its own per group, made
 * from the group's foreign server and user mapping, for what runs outside
 * any remote transaction: finishing prepared parts, the questions of the
 * deadlock check and the monitor.
 *
 * All waits honour cancellation and statement_timeout of the local session;
 * a wait on another group that lasts longer than deadlock_timeout is
 * checked for a cycle through several groups (deadlock.c).
 */
#include "korvane.h"

#include <libpq-fe.h>

#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "executor/spi.h"
#include "foreign/foreign.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "storage/latch.h"
#include "storage/proc.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/inval.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"

#define KV_MAX_CONN_OPTIONS 64
#define KV_DEFAULT_CONNECT_TIMEOUT_S 10
#define KV_ABORT_TIMEOUT_MS 5000

/* ---- Connection options ---- */

typedef struct KvConnOpts
{
	const char *keywords[KV_MAX_CONN_OPTIONS + 1];
	const char *values[KV_MAX_CONN_OPTIONS + 1];
	int			n;
	bool		has_password;
	char	   *extra_options;
} KvConnOpts;

static bool
is_libpq_keyword(const char *keyword)
{
	static PQconninfoOption *defaults = NULL;

	if (defaults == NULL)
	{
		defaults = PQconndefaults();
		if (defaults == NULL)
			ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
	}
	for (PQconninfoOption *o = defaults; o->keyword != NULL; o++)
		if (strcmp(o->keyword, keyword) == 0)
			return strcmp(keyword, "replication") != 0 &&
				strcmp(keyword, "client_encoding") != 0 &&
				strcmp(keyword, "fallback_application_name") != 0;
	return false;
}

static void
opts_set(KvConnOpts *o, const char *keyword, const char *value)
{
	for (int i = 0; i < o->n; i++)
		if (strcmp(o->keywords[i], keyword) == 0)
		{
			o->values[i] = value;
			return;
		}
	if (o->n >= KV_MAX_CONN_OPTIONS)
		ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED), errmsg("too many connection options")));
	o->keywords[o->n] = keyword;
	o->values[o->n] = value;
	o->n++;
}

static const char *
opts_get(KvConnOpts *o, const char *keyword)
{
	for (int i = 0; i < o->n; i++)
		if (strcmp(o->keywords[i], keyword) == 0)
			return o->values[i];
	return NULL;
}

/* Options other than libpq's (relations, lumo_port, fetch_size...) are left out. */
static void
opts_add(KvConnOpts *o, const char *keyword, const char *value)
{
	if (strcmp(keyword, "options") == 0)
		o->extra_options = pstrdup(value);
	else if (is_libpq_keyword(keyword))
	{
		opts_set(o, pstrdup(keyword), pstrdup(value));
		if (strcmp(keyword, "password") == 0 && value[0] != '\0')
			o->has_password = true;
	}
}

static void
opts_add_defelems(KvConnOpts *o, List *defs)
{
	ListCell   *lc;

	foreach(lc, defs)
	{
		DefElem    *d = lfirst_node(DefElem, lc);

		opts_add(o, d->defname, defGetString(d));
	}
}

/* Elements "key=value" of a text array, as the membership functions take them. */
static void
opts_add_array(KvConnOpts *o, ArrayType *arr)
{
	Datum	   *elems;
	bool	   *nulls;
	int			n;

	deconstruct_array(arr, TEXTOID, -1, false, TYPALIGN_INT, &elems, &nulls, &n);
	for (int i = 0; i < n; i++)
	{
		char	   *item;
		char	   *eq;

		if (nulls[i])
			continue;
		item = TextDatumGetCString(elems[i]);
		eq = strchr(item, '=');
		if (eq == NULL)
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("option \"%s\" is not of the form key=value", item)));
		*eq = '\0';
		opts_add(o, item, eq + 1);
	}
}

static void
kv_notice_quiet(void *arg, const char *message)
{
	elog(DEBUG1, "korvane: remote notice: %s", message);
}

/*
 * Opens a connection, waiting on the latch so that the local session can
 * still be cancelled. what names the peer in messages.
 */
static PGconn *
kv_open(KvConnOpts *o, const char *what)
{
	PGconn	   *volatile conn = NULL;
	const char *timeout_text;
	volatile int timeout_s = KV_DEFAULT_CONNECT_TIMEOUT_S;
	TimestampTz deadline;
	char	   *options;

	if (!superuser() && !o->has_password)
		ereport(ERROR,
				(errcode(ERRCODE_S_R_E_PROHIBITED_SQL_STATEMENT_ATTEMPTED),
				 errmsg("password is required to connect to %s", what),
				 errdetail("Non-superusers must provide a password in the user mapping.")));

	options = psprintf("-c korvane.broadcast_ddl=off%s%s",
					   o->extra_options ? " " : "", o->extra_options ? o->extra_options : "");
	opts_set(o, "options", options);
	opts_set(o, "fallback_application_name", "korvane");
	opts_set(o, "client_encoding", GetDatabaseEncodingName());
	/*
	 * A peer that stops answering (its host cut off) ends a wait for its
	 * results within seconds rather than when TCP gives up, minutes later;
	 * a server's own settings of these win.
	 */
	{
		static const char *const tcp[][2] = {
			{"keepalives", "1"}, {"keepalives_idle", "5"}, {"keepalives_interval", "2"},
			{"keepalives_count", "3"}, {"tcp_user_timeout", "15000"}};

		for (int i = 0; i < (int) lengthof(tcp); i++)
			if (opts_get(o, tcp[i][0]) == NULL)
				opts_set(o, tcp[i][0], tcp[i][1]);
	}
	timeout_text = opts_get(o, "connect_timeout");
	if (timeout_text != NULL && atoi(timeout_text) > 0)
		timeout_s = atoi(timeout_text);
	o->keywords[o->n] = NULL;
	o->values[o->n] = NULL;

	deadline = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), timeout_s * 1000);
	conn = PQconnectStartParams(o->keywords, o->values, false);
	if (conn == NULL)
		ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));

	PG_TRY();
	{
		PostgresPollingStatusType st = PGRES_POLLING_WRITING;

		while (PQstatus(conn) != CONNECTION_BAD && st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED)
		{
			int			io = (st == PGRES_POLLING_READING) ? WL_SOCKET_READABLE : WL_SOCKET_WRITEABLE;
			long		left = TimestampDifferenceMilliseconds(GetCurrentTimestamp(), deadline);
			int			rc;

			if (left <= 0)
				ereport(ERROR,
						(errcode(ERRCODE_SQLCLIENT_UNABLE_TO_ESTABLISH_SQLCONNECTION),
						 errmsg("could not connect to %s", what),
						 errdetail("No answer within %d s.", timeout_s)));
			rc = WaitLatchOrSocket(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH | io,
								   PQsocket(conn), left, PG_WAIT_EXTENSION);
			if (rc & WL_LATCH_SET)
			{
				ResetLatch(MyLatch);
				CHECK_FOR_INTERRUPTS();
			}
			if (rc & io)
				st = PQconnectPoll(conn);
		}
		if (PQstatus(conn) != CONNECTION_OK)
			ereport(ERROR,
					(errcode(ERRCODE_SQLCLIENT_UNABLE_TO_ESTABLISH_SQLCONNECTION),
					 errmsg("could not connect to %s", what),
					 errdetail_internal("%s", pchomp(PQerrorMessage(conn)))));
		if (!superuser() && !PQconnectionUsedPassword(conn))
			ereport(ERROR,
					(errcode(ERRCODE_S_R_E_PROHIBITED_SQL_STATEMENT_ATTEMPTED),
					 errmsg("password is required to connect to %s", what),
					 errdetail("The server did not ask for the password of the user mapping.")));
	}
	PG_CATCH();
	{
		PQfinish(conn);
		PG_RE_THROW();
	}
	PG_END_TRY();

	PQsetNoticeProcessor(conn, kv_notice_quiet, NULL);
	return conn;
}

static PGconn *
kv_connect_group(int rgid, Oid serverid)
{
	ForeignServer *server = GetForeignServerExtended(serverid, FSV_MISSING_OK);
	UserMapping *mapping;
	KvConnOpts	o = {0};

	if (server == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_OBJECT),
				 errmsg("replication group %d refers to foreign server %u, which does not exist", rgid, serverid)));
	mapping = GetUserMapping(GetUserId(), serverid);

	opts_add_defelems(&o, server->options);
	opts_add_defelems(&o, mapping->options);
	return kv_open(&o, psprintf("replication group %d", rgid));
}

/* ---- Waiting for results ---- */

/*
 * Reads every result of the statement sent last; the first error wins,
 * otherwise the last result. NULL when the connection broke. With detect,
 * a wait longer than deadlock_timeout is checked for a deadlock across
 * groups, which ends it with an error.
 */
PGresult *
kv_get_result(PGconn *conn, bool detect)
{
	PGresult   *volatile last = NULL;

	PG_TRY();
	{
		KvDeadlockCheck check = {0};

		for (;;)
		{
			PGresult   *res;

			while (PQisBusy(conn))
			{
				long		pause = detect && DeadlockTimeout > 0 ? DeadlockTimeout : -1L;
				int			rc = WaitLatchOrSocket(MyLatch,
												   WL_LATCH_SET | WL_SOCKET_READABLE | WL_EXIT_ON_PM_DEATH |
												   (pause > 0 ? WL_TIMEOUT : 0),
												   PQsocket(conn), pause, PG_WAIT_EXTENSION);

				if (rc & WL_LATCH_SET)
				{
					ResetLatch(MyLatch);
					CHECK_FOR_INTERRUPTS();
				}
				if ((rc & WL_SOCKET_READABLE) && !PQconsumeInput(conn))
				{
					PQclear(last);
					last = NULL;
					goto broken;
				}
				if (rc & WL_TIMEOUT)
					kv_deadlock_check(&check);
			}
			res = PQgetResult(conn);
			if (res == NULL)
				break;
			if (last != NULL && PQresultStatus(last) == PGRES_FATAL_ERROR)
				PQclear(res);
			else
			{
				PQclear(last);
				last = res;
			}
		}
broken:
		;
	}
	PG_CATCH();
	{
		PQclear(last);
		PG_RE_THROW();
	}
	PG_END_TRY();
	return last;
}

static char *
kv_abbrev(const char *sql)
{
	size_t		len = strlen(sql);

	if (len <= 200)
		return pstrdup(sql);
	return psprintf("%.*s...", (int) pg_mbcliplen(sql, len, 200), sql);
}

/*
 * Raises the remote error (or the broken connection) as a local one. A
 * group whose server is still in recovery refuses writes as if the
 * transaction were read-only; the client learns that the group cannot be
 * reached for writes now, which it may retry.
 */
void
kv_report(PGresult *res, PGconn *conn, int rgid, const char *sql)
{
	const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : NULL;
	int			code = ERRCODE_CONNECTION_FAILURE;
	char	   *primary = NULL;
	char	   *detail = NULL;
	char	   *hint = NULL;
	char	   *context = NULL;

	if (state != NULL && strlen(state) == 5)
		code = MAKE_SQLSTATE(state[0], state[1], state[2], state[3], state[4]);
	if (res != NULL)
	{
		const char *p = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
		const char *d = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL);
		const char *h = PQresultErrorField(res, PG_DIAG_MESSAGE_HINT);
		const char *c = PQresultErrorField(res, PG_DIAG_CONTEXT);

		primary = p ? pstrdup(p) : NULL;
		detail = d ? pstrdup(d) : NULL;
		hint = h ? pstrdup(h) : NULL;
		context = c ? pstrdup(c) : NULL;
		PQclear(res);
	}
	if (primary == NULL)
		primary = (conn && PQerrorMessage(conn)[0]) ? pchomp(PQerrorMessage(conn))
			: pstrdup("connection lost");
	if (code == ERRCODE_READ_ONLY_SQL_TRANSACTION && kv_refused_as_read_only(primary))
		ereport(ERROR,
				(errcode(ERRCODE_CONNECTION_FAILURE),
				 errmsg("replication group %d does not take writes now: its server is in recovery", rgid),
				 errdetail_internal("%s", primary),
				 errcontext("on replication group %d: %s", rgid, kv_abbrev(sql))));
	ereport(ERROR,
			(errcode(code),
			 errmsg_internal("%s", primary),
			 detail ? errdetail_internal("%s", detail) : 0,
			 hint ? errhint("%s", hint) : 0,
			 context ? errcontext("%s", context) : 0,
			 errcontext("on replication group %d: %s", rgid, kv_abbrev(sql))));
}

/* The server's own refusal of a write in a read-only transaction. */
bool
kv_refused_as_read_only(const char *message)
{
	const char *tail = " in a read-only transaction";
	size_t		len = message ? strlen(message) : 0;

	return len > strlen(tail) && strncmp(message, "cannot execute ", 15) == 0 &&
		strcmp(message + len - strlen(tail), tail) == 0;
}

static void
kv_send(PGconn *conn, int rgid, const char *sql, int nparams, const char *const *values)
{
	int			ok;

	if (nparams > 0)
		ok = PQsendQueryParams(conn, sql, nparams, NULL, values, NULL, NULL, 0);
	else
		ok = PQsendQuery(conn, sql);
	if (!ok)
		kv_report(NULL, conn, rgid, sql);
}

/* Waits for the statement's results; returns them (tuples or command status). */
static PGresult *
kv_finish(PGconn *conn, int rgid, const char *sql, bool detect)
{
	PGresult   *res = kv_get_result(conn, detect);

	if (res == NULL || (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK))
		kv_report(res, conn, rgid, sql);
	return res;
}

/*
 * Reads the results of what was sent, never raising and giving up at the
 * deadline; false when the statement failed, the connection broke or time
 * ran out. Interrupts are not served: this runs while a transaction ends.
 */
bool
kv_drain_quiet(PGconn *conn, TimestampTz deadline, char **error)
{
	bool		ok = true;

	for (;;)
	{
		PGresult   *res;

		while (PQisBusy(conn))
		{
			long		left = TimestampDifferenceMilliseconds(GetCurrentTimestamp(), deadline);
			int			rc;

			if (left <= 0)
			{
				if (error)
					*error = pstrdup("no answer in time");
				return false;
			}
			rc = WaitLatchOrSocket(MyLatch, WL_LATCH_SET | WL_SOCKET_READABLE | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH,
								   PQsocket(conn), left, PG_WAIT_EXTENSION);
			if (rc & WL_LATCH_SET)
				ResetLatch(MyLatch);
			if ((rc & WL_SOCKET_READABLE) && !PQconsumeInput(conn))
			{
				if (error)
					*error = pchomp(PQerrorMessage(conn));
				return false;
			}
		}
		res = PQgetResult(conn);
		if (res == NULL)
			return ok;
		if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK)
		{
			if (ok && error)
				*error = pchomp(PQresultErrorMessage(res));
			ok = false;
		}
		PQclear(res);
	}
}

/* ---- The sessions of the extension's own ---- */

typedef struct KvOwn
{
	int			rgid;
	Oid			serverid;
	PGconn	   *conn;
	bool		stale;			/* server or mapping changed: reconnect */
} KvOwn;

static KvOwn **owns = NULL;
static int	n_owns = 0;
static int	cap_owns = 0;

void
kv_own_close(int rgid)
{
	for (int i = 0; i < n_owns; i++)
		if (owns[i]->rgid == rgid && owns[i]->conn != NULL)
		{
			PQfinish(owns[i]->conn);
			owns[i]->conn = NULL;
		}
}

/*
 * The backend's own session with a group, outside any transaction there;
 * made when missing, broken, or its server or mapping changed.
 */
PGconn *
kv_own_session(int rgid, Oid serverid)
{
	KvOwn	   *r = NULL;

	for (int i = 0; i < n_owns; i++)
		if (owns[i]->rgid == rgid)
			r = owns[i];
	if (r == NULL)
	{
		if (n_owns == cap_owns)
		{
			cap_owns = cap_owns ? cap_owns * 2 : 8;
			owns = owns
				? repalloc(owns, cap_owns * sizeof(KvOwn *))
				: MemoryContextAlloc(TopMemoryContext, cap_owns * sizeof(KvOwn *));
		}
		r = MemoryContextAllocZero(TopMemoryContext, sizeof(KvOwn));
		r->rgid = rgid;
		owns[n_owns++] = r;
	}
	/* Reading what is there finds a session the server has closed meanwhile. */
	if (r->conn != NULL &&
		(r->stale || r->serverid != serverid || !PQconsumeInput(r->conn) || PQstatus(r->conn) != CONNECTION_OK ||
		 PQtransactionStatus(r->conn) != PQTRANS_IDLE))
	{
		PQfinish(r->conn);
		r->conn = NULL;
	}
	if (r->conn == NULL)
	{
		r->conn = kv_connect_group(rgid, serverid);
		r->serverid = serverid;
		r->stale = false;
	}
	return r->conn;
}

/* The own session with a group if one is open and idle; never connects, never raises. */
PGconn *
kv_own_session_if_open(int rgid)
{
	for (int i = 0; i < n_owns; i++)
		if (owns[i]->rgid == rgid && owns[i]->conn != NULL && PQstatus(owns[i]->conn) == CONNECTION_OK)
			return owns[i]->conn;
	return NULL;
}

static void
kv_inval_callback(Datum arg, int cacheid, uint32 hashvalue)
{
	for (int i = 0; i < n_owns; i++)
		owns[i]->stale = true;
}

/* ---- The sessions of the local transaction ---- */

typedef struct PgFdwConnState PgFdwConnState;
typedef PGconn *(*KvGetConnection) (UserMapping *user, bool will_prep_stmt, PgFdwConnState **state);

static KvGetConnection fdw_get_connection = NULL;

static void
kv_fdw_load(void)
{
	if (fdw_get_connection == NULL)
		fdw_get_connection = (KvGetConnection)
			load_external_function("$libdir/postgres_fdw", "GetConnection", true, NULL);
}

/*
 * Remote sessions name their coordinator, korvane:<group>:<backend pid>, so
 * that a deadlock check on any group can tell whose transaction a waiting
 * session belongs to. The setting is made when a plan uses the wrapper and
 * before each of its uses, and stays once a transaction that made it
 * commits.
 */
void
kv_fdw_tag_sessions(void)
{
	char		want[64];
	const char *have;

	/* Settings cannot change in parallel mode; the name is set by then in most cases. */
	if (IsInParallelMode())
		return;
	snprintf(want, sizeof(want), "korvane:%d:%%p", korvane_rgid);
	have = GetConfigOption("postgres_fdw.application_name", true, false);
	if (have == NULL || strcmp(have, want) != 0)
		(void) set_config_option("postgres_fdw.application_name", want, PGC_USERSET, PGC_S_SESSION,
								 GUC_ACTION_SET, true, 0, false);
}

/*
 * The connection the foreign-data wrapper uses for the group's server and
 * the user, inside its remote transaction (begun, with savepoints matching
 * the local nesting, if this is its first use).
 */
PGconn *
kv_fdw_session(Oid serverid, Oid userid)
{
	UserMapping *user = GetUserMapping(userid, serverid);
	PgFdwConnState *state;
	PGconn	   *conn;

	kv_fdw_load();
	kv_fdw_tag_sessions();
	conn = fdw_get_connection(user, false, &state);
	kv_xact_callback_first();
	return conn;
}

/* The wrapper's session with the group, with the group named when it cannot be reached. */
static PGconn *
kv_reach_group(int rgid, Oid serverid, Oid userid)
{
	MemoryContext caller = CurrentMemoryContext;
	PGconn	   *volatile conn = NULL;

	PG_TRY();
	{
		conn = kv_fdw_session(serverid, userid);
	}
	PG_CATCH();
	{
		ErrorData  *ed;

		MemoryContextSwitchTo(caller);
		ed = CopyErrorData();
		if (ed->sqlerrcode != ERRCODE_SQLCLIENT_UNABLE_TO_ESTABLISH_SQLCONNECTION)
			PG_RE_THROW();
		FlushErrorState();
		ereport(ERROR,
				(errcode(ERRCODE_SQLCLIENT_UNABLE_TO_ESTABLISH_SQLCONNECTION),
				 errmsg("could not connect to replication group %d", rgid),
				 errdetail_internal("%s%s%s", ed->message, ed->detail ? ": " : "", ed->detail ? ed->detail : "")));
	}
	PG_END_TRY();
	return conn;
}

typedef struct KvSetup
{
	int			rgid;
	LocalTransactionId lxid;
} KvSetup;

static KvSetup setups[64];
static int	n_setups = 0;

/*
 * The group's session of this transaction, for a statement of the
 * extension. The first statement of a transaction hands the local
 * lock_timeout on.
 */
static PGconn *
kv_group_session(int rgid)
{
	Oid			serverid = kv_group_server(rgid);
	Oid			userid = GetUserId();
	PGconn	   *conn = kv_reach_group(rgid, serverid, userid);
	int			slot = -1;

	kv_note_group(rgid, serverid, userid, true);
	for (int i = 0; i < n_setups; i++)
		if (setups[i].rgid == rgid)
			slot = i;
	if (slot < 0 && n_setups < lengthof(setups))
	{
		slot = n_setups++;
		setups[slot].rgid = rgid;
		setups[slot].lxid = InvalidLocalTransactionId;
	}
	if (slot >= 0 && setups[slot].lxid != MyProc->lxid)
	{
		if (LockTimeout > 0)
		{
			char	   *sql = psprintf("SELECT pg_catalog.set_config('lock_timeout', '%dms', true)", LockTimeout);

			kv_send(conn, rgid, sql, 0, NULL);
			PQclear(kv_finish(conn, rgid, sql, true));
		}
		setups[slot].lxid = MyProc->lxid;
	}
	return conn;
}

/*
 * What makes the session run a statement with the local search_path and as
 * the local user (enter), and what leaves it as the wrapper's own
 * statements expect it, search_path pg_catalog and the mapping's user
 * (leave).
 */
static void
kv_caller_frame(PGconn *conn, char **enter, char **leave)
{
	const char *path = namespace_search_path ? namespace_search_path : "";
	char	   *me = GetUserNameFromId(GetUserId(), false);
	bool		switch_role = strcmp(me, PQuser(conn)) != 0;

	*enter = psprintf("SELECT pg_catalog.set_config('korvane.broadcast_ddl', 'off', true),"
					  " pg_catalog.set_config('search_path', %s, true)%s%s%s",
					  quote_literal_cstr(path),
					  switch_role ? ", pg_catalog.set_config('role', " : "",
					  switch_role ? quote_literal_cstr(me) : "",
					  switch_role ? ", true)" : "");
	*leave = psprintf("SELECT pg_catalog.set_config('search_path', 'pg_catalog', true)%s",
					  switch_role ? ", pg_catalog.set_config('role', 'none', true)" : "");
}

/* One statement, run as the caller, on one group's session of this transaction. */
static PGresult *
kv_run_as_caller(PGconn *conn, int rgid, const char *sql, int nparams, const char *const *values)
{
	char	   *enter;
	char	   *leave;
	PGresult   *res;

	kv_caller_frame(conn, &enter, &leave);
	kv_send(conn, rgid, enter, 0, NULL);
	PQclear(kv_finish(conn, rgid, enter, true));
	kv_send(conn, rgid, sql, nparams, values);
	res = kv_finish(conn, rgid, sql, true);
	PG_TRY();
	{
		kv_send(conn, rgid, leave, 0, NULL);
		PQclear(kv_finish(conn, rgid, leave, true));
	}
	PG_CATCH();
	{
		PQclear(res);
		PG_RE_THROW();
	}
	PG_END_TRY();
	return res;
}

/*
 * Without parameters the statements travel as one text per group, framed
 * as the caller's, and every group gets its text before any answer is
 * read; with parameters and as_caller, one group after another.
 */
void
kv_remote_exec_all(List *rgids, const char *sql, int nparams, const char *const *values, bool as_caller)
{
	List	   *conns = NIL;
	ListCell   *lc;
	ListCell   *cc;

	foreach(lc, rgids)
		conns = lappend(conns, kv_group_session(lfirst_int(lc)));
	if (as_caller && nparams > 0)
	{
		forboth(lc, rgids, cc, conns)
			PQclear(kv_run_as_caller(lfirst(cc), lfirst_int(lc), sql, nparams, values));
		list_free(conns);
		return;
	}
	forboth(lc, rgids, cc, conns)
	{
		PGconn	   *conn = lfirst(cc);
		const char *text = sql;

		if (as_caller)
		{
			char	   *enter;
			char	   *leave;

			kv_caller_frame(conn, &enter, &leave);
			/* The line breaks end a comment the statement may end with. */
			text = psprintf("%s;\n%s\n;%s", enter, sql, leave);
		}
		kv_send(conn, lfirst_int(lc), text, nparams, values);
	}
	forboth(lc, rgids, cc, conns)
		PQclear(kv_finish(lfirst(cc), lfirst_int(lc), sql, true));
	list_free(conns);
}

static List *
kv_collect_rows(PGresult *res)
{
	List	   *volatile rows = NIL;

	PG_TRY();
	{
		if (PQresultStatus(res) == PGRES_TUPLES_OK && PQnfields(res) > 0)
			for (int i = 0; i < PQntuples(res); i++)
				rows = lappend(rows, PQgetisnull(res, i, 0) ? NULL : pstrdup(PQgetvalue(res, i, 0)));
	}
	PG_CATCH();
	{
		PQclear(res);
		PG_RE_THROW();
	}
	PG_END_TRY();
	PQclear(res);
	return rows;
}

/* On a session of its own, committed statement by statement. */
static List *
kv_query_alone(int rgid, const char *sql, int nparams, const char *const *values)
{
	PGconn	   *volatile conn = kv_connect_group(rgid, kv_group_server(rgid));
	List	   *volatile rows = NIL;

	PG_TRY();
	{
		kv_send(conn, rgid, sql, nparams, values);
		rows = kv_collect_rows(kv_finish(conn, rgid, sql, false));
	}
	PG_FINALLY();
	{
		PQfinish(conn);
	}
	PG_END_TRY();
	return rows;
}

List *
kv_remote_query(int rgid, const char *sql, int nparams, const char *const *values, bool in_xact)
{
	if (in_xact)
		return kv_collect_rows(kv_run_as_caller(kv_group_session(rgid), rgid, sql, nparams, values));
	return kv_query_alone(rgid, sql, nparams, values);
}

void
kv_remote_init(void)
{
	CacheRegisterSyscacheCallback(FOREIGNSERVEROID, kv_inval_callback, (Datum) 0);
	CacheRegisterSyscacheCallback(USERMAPPINGOID, kv_inval_callback, (Datum) 0);
}

/* ---- SQL functions ---- */

static List *
kv_text_array_values(ArrayType *arr, int *n)
{
	Datum	   *elems;
	bool	   *nulls;
	List	   *out = NIL;

	deconstruct_array(arr, TEXTOID, -1, false, TYPALIGN_INT, &elems, &nulls, n);
	for (int i = 0; i < *n; i++)
		out = lappend(out, nulls[i] ? NULL : TextDatumGetCString(elems[i]));
	return out;
}

static const char **
kv_param_values(ArrayType *arr, int *n)
{
	List	   *vals = kv_text_array_values(arr, n);
	const char **out = palloc0(sizeof(char *) * (*n + 1));
	ListCell   *lc;
	int			i = 0;

	foreach(lc, vals)
		out[i++] = lfirst(lc);
	return out;
}

static void
kv_check_group_arg(int rgid)
{
	if (rgid == korvane_rgid)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("replication group %d is this group", rgid)));
}

PG_FUNCTION_INFO_V1(korvane_remote_exec);

/* remote_exec(rgid, sql, params text[]): runs sql on that group in this transaction. */
Datum
korvane_remote_exec(PG_FUNCTION_ARGS)
{
	int			rgid = PG_GETARG_INT32(0);
	char	   *sql = text_to_cstring(PG_GETARG_TEXT_PP(1));
	int			n = 0;
	const char **values = NULL;

	kv_check_group_arg(rgid);
	if (!PG_ARGISNULL(2))
		values = kv_param_values(PG_GETARG_ARRAYTYPE_P(2), &n);
	kv_remote_exec_all(list_make1_int(rgid), sql, n, values, true);
	PG_RETURN_VOID();
}

PG_FUNCTION_INFO_V1(korvane_remote_query);

/* remote_query(rgid, sql, in_xact): the first column of each row. */
Datum
korvane_remote_query(PG_FUNCTION_ARGS)
{
	int			rgid = PG_GETARG_INT32(0);
	char	   *sql = text_to_cstring(PG_GETARG_TEXT_PP(1));
	bool		in_xact = PG_GETARG_BOOL(2);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	List	   *rows;
	ListCell   *lc;

	kv_check_group_arg(rgid);
	InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
	rows = kv_remote_query(rgid, sql, 0, NULL, in_xact);
	foreach(lc, rows)
	{
		Datum		v[1];
		bool		nulls[1] = {lfirst(lc) == NULL};

		v[0] = nulls[0] ? (Datum) 0 : CStringGetTextDatum((char *) lfirst(lc));
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, v, nulls);
	}
	return (Datum) 0;
}

PG_FUNCTION_INFO_V1(korvane_probe_rgid);

/*
 * probe_rgid(server options, mapping options): the group id a server
 * reports of itself, on a connection made from the two option lists.
 */
Datum
korvane_probe_rgid(PG_FUNCTION_ARGS)
{
	KvConnOpts	o = {0};
	PGconn	   *volatile conn;
	List	   *volatile rows = NIL;
	const char *sql = "SELECT pg_catalog.current_setting('korvane.rgid', true)";
	char	   *host;
	char	   *port;
	int			rgid;

	opts_add_array(&o, PG_GETARG_ARRAYTYPE_P(0));
	opts_add_array(&o, PG_GETARG_ARRAYTYPE_P(1));
	host = (char *) opts_get(&o, "host");
	port = (char *) opts_get(&o, "port");
	conn = kv_open(&o, psprintf("the replication group at %s:%s", host ? host : "?", port ? port : "?"));
	PG_TRY();
	{
		kv_send(conn, 0, sql, 0, NULL);
		rows = kv_collect_rows(kv_finish(conn, 0, sql, false));
	}
	PG_FINALLY();
	{
		PQfinish(conn);
	}
	PG_END_TRY();
	rgid = (rows != NIL && linitial(rows) != NULL) ? atoi(linitial(rows)) : 0;
	if (rgid <= 0)
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("the replication group at %s:%s has no group id (korvane.rgid)",
						host ? host : "?", port ? port : "?")));
	PG_RETURN_INT32(rgid);
}

PG_FUNCTION_INFO_V1(korvane_execute_sql);

/* execute_sql(rgid, sql): runs sql on that group only, in this transaction. */
Datum
korvane_execute_sql(PG_FUNCTION_ARGS)
{
	int			rgid = PG_GETARG_INT32(0);
	char	   *sql = text_to_cstring(PG_GETARG_TEXT_PP(1));

	if (rgid == korvane_rgid && korvane_rgid != 0)
	{
		int			rc;

		if (SPI_connect() != SPI_OK_CONNECT)
			elog(ERROR, "korvane: SPI_connect failed");
		rc = SPI_execute(sql, false, 0);
		if (rc < 0)
			elog(ERROR, "korvane: statement failed: %s", SPI_result_code_string(rc));
		SPI_finish();
	}
	else
		kv_remote_exec_all(list_make1_int(rgid), sql, 0, NULL, true);
	PG_RETURN_VOID();
}

PG_FUNCTION_INFO_V1(korvane_broadcast_all_sql);

/*
 * broadcast_all_sql(sql, returns_rows, serial): runs sql on every group in
 * ascending id order, this one included, within the caller's transaction,
 * so that locks it takes last until that transaction ends. One group is
 * done before the next begins, which also gives the order of lock taking
 * that serial asks for. With returns_rows, the first column of every row.
 */
Datum
korvane_broadcast_all_sql(PG_FUNCTION_ARGS)
{
	char	   *sql = text_to_cstring(PG_GETARG_TEXT_PP(0));
	bool		returns_rows = PG_GETARG_BOOL(1);
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	List	   *others;
	List	   *order = NIL;
	bool		local_done = false;
	ListCell   *lc;

	InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
	others = kv_other_groups();
	foreach(lc, others)
	{
		if (!local_done && lfirst_int(lc) > korvane_rgid)
		{
			order = lappend_int(order, korvane_rgid);
			local_done = true;
		}
		order = lappend_int(order, lfirst_int(lc));
	}
	if (!local_done)
		order = lappend_int(order, korvane_rgid);

	foreach(lc, order)
	{
		int			rgid = lfirst_int(lc);
		List	   *rows = NIL;
		ListCell   *rc;

		if (rgid == korvane_rgid)
		{
			MemoryContext caller = CurrentMemoryContext;
			int			ret;

			if (SPI_connect() != SPI_OK_CONNECT)
				elog(ERROR, "korvane: SPI_connect failed");
			ret = SPI_execute(sql, false, 0);
			if (ret < 0)
				elog(ERROR, "korvane: statement failed: %s", SPI_result_code_string(ret));
			if (returns_rows && SPI_tuptable != NULL)
				for (uint64 i = 0; i < SPI_processed; i++)
				{
					char	   *v = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);
					MemoryContext spi = MemoryContextSwitchTo(caller);

					rows = lappend(rows, v ? pstrdup(v) : NULL);
					MemoryContextSwitchTo(spi);
				}
			SPI_finish();
		}
		else
			rows = kv_remote_query(rgid, sql, 0, NULL, true);
		if (!returns_rows)
			continue;
		foreach(rc, rows)
		{
			Datum		v[1];
			bool		nulls[1] = {lfirst(rc) == NULL};

			v[0] = nulls[0] ? (Datum) 0 : CStringGetTextDatum((char *) lfirst(rc));
			tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, v, nulls);
		}
	}
	return (Datum) 0;
}
