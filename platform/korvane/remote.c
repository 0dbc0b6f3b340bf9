/*
 * Sessions with the other replication groups.
 *
 * Each backend keeps at most one libpq connection per other group, made
 * from the group's foreign server and the user mapping that applies to the
 * current user, and reuses it across transactions until the server or the
 * mapping changes. A connection carries korvane.broadcast_ddl = off, so
 * what it runs stays on the group it reaches.
 *
 * Statements run inside the local transaction: the first one for a group
 * opens a remote transaction, savepoints follow the local subtransactions,
 * the remote transactions commit just before the local one and roll back
 * with it. A transaction that used such a session cannot be prepared.
 * All waits honour cancellation, statement_timeout and lock_timeout of the
 * local session.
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
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/inval.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"

#define KV_MAX_CONN_OPTIONS 64
#define KV_DEFAULT_CONNECT_TIMEOUT_S 10
#define KV_ABORT_TIMEOUT_MS 5000

typedef struct KvRemote
{
	int			rgid;
	Oid			serverid;
	PGconn	   *conn;
	int			xact_depth;		/* 0: no remote transaction; n: savepoint level n open */
	bool		busy;			/* a statement was sent and not all of its results read */
	bool		broken;			/* a subtransaction abort could not be mirrored */
	bool		stale;			/* server or mapping changed: reconnect at the next transaction */
	char	   *sent_search_path;
	char	   *sent_role;
} KvRemote;

static KvRemote **remotes = NULL;
static int	n_remotes = 0;
static int	cap_remotes = 0;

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
	int			timeout_s = KV_DEFAULT_CONNECT_TIMEOUT_S;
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

/* ---- Statements ---- */

/*
 * Reads every result of the statement sent last; the first error wins,
 * otherwise the last result. NULL when the connection broke.
 */
static PGresult *
kv_get_result(PGconn *conn)
{
	PGresult   *volatile last = NULL;

	PG_TRY();
	{
		for (;;)
		{
			PGresult   *res;

			while (PQisBusy(conn))
			{
				int			rc = WaitLatchOrSocket(MyLatch,
												   WL_LATCH_SET | WL_SOCKET_READABLE | WL_EXIT_ON_PM_DEATH,
												   PQsocket(conn), -1L, PG_WAIT_EXTENSION);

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

/* Raises the remote error (or the broken connection) as a local one. */
static void
pg_attribute_noreturn()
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
	ereport(ERROR,
			(errcode(code),
			 errmsg_internal("%s", primary),
			 detail ? errdetail_internal("%s", detail) : 0,
			 hint ? errhint("%s", hint) : 0,
			 context ? errcontext("%s", context) : 0,
			 errcontext("on replication group %d: %s", rgid, kv_abbrev(sql))));
}

static void
kv_send(KvRemote *r, const char *sql, int nparams, const char *const *values)
{
	int			ok;

	if (nparams > 0)
		ok = PQsendQueryParams(r->conn, sql, nparams, NULL, values, NULL, NULL, 0);
	else
		ok = PQsendQuery(r->conn, sql);
	if (!ok)
		kv_report(NULL, r->conn, r->rgid, sql);
	r->busy = true;
}

/* Waits for the statement's results; returns them (tuples or command status). */
static PGresult *
kv_finish(KvRemote *r, const char *sql)
{
	PGresult   *res = kv_get_result(r->conn);

	r->busy = false;
	if (res == NULL || (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK))
		kv_report(res, r->conn, r->rgid, sql);
	return res;
}

static void
kv_simple(KvRemote *r, const char *sql, int nparams, const char *const *values)
{
	kv_send(r, sql, nparams, values);
	PQclear(kv_finish(r, sql));
}

/* Sends a cancel and reads what is left, without waiting longer than timeout. */
static bool
kv_cancel_and_drain(PGconn *conn, int timeout_ms)
{
	PGcancel   *cancel = PQgetCancel(conn);
	char		errbuf[256];
	TimestampTz deadline = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), timeout_ms);

	if (cancel != NULL)
	{
		(void) PQcancel(cancel, errbuf, sizeof(errbuf));
		PQfreeCancel(cancel);
	}
	for (;;)
	{
		PGresult   *res;

		while (PQisBusy(conn))
		{
			long		left = TimestampDifferenceMilliseconds(GetCurrentTimestamp(), deadline);
			int			rc;

			if (left <= 0)
				return false;
			rc = WaitLatchOrSocket(MyLatch, WL_LATCH_SET | WL_SOCKET_READABLE | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH,
								   PQsocket(conn), left, PG_WAIT_EXTENSION);
			if (rc & WL_LATCH_SET)
				ResetLatch(MyLatch);
			if ((rc & WL_SOCKET_READABLE) && !PQconsumeInput(conn))
				return false;
		}
		res = PQgetResult(conn);
		if (res == NULL)
			return true;
		PQclear(res);
	}
}

/* Runs sql during an abort: never raises, gives up after timeout. */
static bool
kv_exec_quiet(PGconn *conn, const char *sql, int timeout_ms)
{
	TimestampTz deadline = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), timeout_ms);
	bool		ok = true;

	if (!PQsendQuery(conn, sql))
		return false;
	for (;;)
	{
		PGresult   *res;

		while (PQisBusy(conn))
		{
			long		left = TimestampDifferenceMilliseconds(GetCurrentTimestamp(), deadline);
			int			rc;

			if (left <= 0)
				return false;
			rc = WaitLatchOrSocket(MyLatch, WL_LATCH_SET | WL_SOCKET_READABLE | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH,
								   PQsocket(conn), left, PG_WAIT_EXTENSION);
			if (rc & WL_LATCH_SET)
				ResetLatch(MyLatch);
			if ((rc & WL_SOCKET_READABLE) && !PQconsumeInput(conn))
				return false;
		}
		res = PQgetResult(conn);
		if (res == NULL)
			return ok;
		if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK)
			ok = false;
		PQclear(res);
	}
}

/* ---- Sessions inside the local transaction ---- */

static void
kv_close(KvRemote *r)
{
	if (r->conn != NULL)
	{
		if (r->busy)
			(void) kv_cancel_and_drain(r->conn, KV_ABORT_TIMEOUT_MS);
		PQfinish(r->conn);
	}
	r->conn = NULL;
	r->xact_depth = 0;
	r->busy = false;
	r->broken = false;
	r->stale = false;
	if (r->sent_search_path)
		pfree(r->sent_search_path);
	if (r->sent_role)
		pfree(r->sent_role);
	r->sent_search_path = NULL;
	r->sent_role = NULL;
}

static KvRemote *
kv_remote_get(int rgid)
{
	Oid			serverid = kv_group_server(rgid);
	KvRemote   *r = NULL;

	for (int i = 0; i < n_remotes; i++)
		if (remotes[i]->rgid == rgid)
			r = remotes[i];
	if (r == NULL)
	{
		if (n_remotes == cap_remotes)
		{
			cap_remotes = cap_remotes ? cap_remotes * 2 : 8;
			remotes = remotes
				? repalloc(remotes, cap_remotes * sizeof(KvRemote *))
				: MemoryContextAlloc(TopMemoryContext, cap_remotes * sizeof(KvRemote *));
		}
		r = MemoryContextAllocZero(TopMemoryContext, sizeof(KvRemote));
		r->rgid = rgid;
		remotes[n_remotes++] = r;
	}
	if (r->xact_depth == 0 && r->conn != NULL &&
		(r->stale || r->serverid != serverid || PQstatus(r->conn) != CONNECTION_OK))
		kv_close(r);
	if (r->conn == NULL)
	{
		r->conn = kv_connect_group(rgid, serverid);
		r->serverid = serverid;
	}
	return r;
}

static void
kv_remote_begin(KvRemote *r)
{
	int			level = GetCurrentTransactionNestLevel();

	if (r->broken)
		ereport(ERROR,
				(errcode(ERRCODE_CONNECTION_FAILURE),
				 errmsg("the session with replication group %d was lost in this transaction", r->rgid)));
	if (r->xact_depth == 0)
	{
		const char *begin = "START TRANSACTION ISOLATION LEVEL READ COMMITTED";
		PGresult   *res;

		kv_send(r, begin, 0, NULL);
		res = kv_get_result(r->conn);
		r->busy = false;
		if (res == NULL || PQstatus(r->conn) != CONNECTION_OK)
		{
			/* A kept connection the peer has closed: one new try. */
			PQclear(res);
			kv_close(r);
			r->conn = kv_connect_group(r->rgid, r->serverid);
			kv_simple(r, begin, 0, NULL);
		}
		else if (PQresultStatus(res) != PGRES_COMMAND_OK)
			kv_report(res, r->conn, r->rgid, begin);
		else
			PQclear(res);
		r->xact_depth = 1;
	}
	while (r->xact_depth < level)
	{
		char	   *sql = psprintf("SAVEPOINT korvane_%d", r->xact_depth + 1);

		kv_simple(r, sql, 0, NULL);
		r->xact_depth++;
	}
}

/* The remote session follows the local search_path and, if asked, the local user. */
static void
kv_sync_session(KvRemote *r, bool with_user)
{
	const char *path = namespace_search_path ? namespace_search_path : "";
	const char *role = "none";

	if (r->sent_search_path == NULL || strcmp(r->sent_search_path, path) != 0)
	{
		const char *values[1] = {path};

		kv_simple(r, "SELECT pg_catalog.set_config('search_path', $1, true)", 1, values);
		if (r->sent_search_path)
			pfree(r->sent_search_path);
		r->sent_search_path = MemoryContextStrdup(TopMemoryContext, path);
	}
	if (with_user)
	{
		char	   *me = GetUserNameFromId(GetUserId(), false);

		if (strcmp(me, PQuser(r->conn)) != 0)
			role = me;
	}
	if (r->sent_role == NULL ? strcmp(role, "none") != 0 : strcmp(r->sent_role, role) != 0)
	{
		const char *values[1] = {role};

		kv_simple(r, "SELECT pg_catalog.set_config('role', $1, true)", 1, values);
		if (r->sent_role)
			pfree(r->sent_role);
		r->sent_role = MemoryContextStrdup(TopMemoryContext, role);
	}
}

void
kv_remote_exec_all(List *rgids, const char *sql, int nparams, const char *const *values, bool with_user)
{
	List	   *rs = NIL;
	ListCell   *lc;

	foreach(lc, rgids)
	{
		KvRemote   *r = kv_remote_get(lfirst_int(lc));

		kv_remote_begin(r);
		kv_sync_session(r, with_user);
		rs = lappend(rs, r);
	}
	foreach(lc, rs)
		kv_send((KvRemote *) lfirst(lc), sql, nparams, values);
	foreach(lc, rs)
		PQclear(kv_finish((KvRemote *) lfirst(lc), sql));
	list_free(rs);
}

static List *
kv_collect_rows(PGresult *res)
{
	List	   *rows = NIL;

	PG_TRY();
	{
		if (PQresultStatus(res) == PGRES_TUPLES_OK && PQnfields(res) > 0)
			for (int i = 0; i < PQntuples(res); i++)
				rows = lappend(rows, PQgetisnull(res, i, 0) ? NULL : pstrdup(PQgetvalue(res, i, 0)));
	}
	PG_FINALLY();
	{
		PQclear(res);
	}
	PG_END_TRY();
	return rows;
}

List *
kv_remote_query(int rgid, const char *sql, int nparams, const char *const *values, bool in_xact)
{
	if (in_xact)
	{
		KvRemote   *r = kv_remote_get(rgid);

		kv_remote_begin(r);
		kv_sync_session(r, true);
		kv_send(r, sql, nparams, values);
		return kv_collect_rows(kv_finish(r, sql));
	}
	else
	{
		/* A session of its own, committed statement by statement. */
		KvRemote	one = {0};
		List	   *volatile rows = NIL;

		one.rgid = rgid;
		one.serverid = kv_group_server(rgid);
		one.conn = kv_connect_group(rgid, one.serverid);
		PG_TRY();
		{
			kv_send(&one, sql, nparams, values);
			rows = kv_collect_rows(kv_finish(&one, sql));
		}
		PG_FINALLY();
		{
			PQfinish(one.conn);
		}
		PG_END_TRY();
		return rows;
	}
}

/* ---- Transaction events ---- */

static void
kv_end_all(bool commit_ok)
{
	for (int i = 0; i < n_remotes; i++)
	{
		KvRemote   *r = remotes[i];

		if (r->conn == NULL)
			continue;
		if (!commit_ok && (r->xact_depth > 0 || r->busy))
			kv_close(r);
		else if (r->stale || r->broken || PQstatus(r->conn) != CONNECTION_OK)
			kv_close(r);
		r->xact_depth = 0;
		if (r->sent_search_path)
			pfree(r->sent_search_path);
		if (r->sent_role)
			pfree(r->sent_role);
		r->sent_search_path = NULL;
		r->sent_role = NULL;
	}
}

static void
kv_xact_callback(XactEvent event, void *arg)
{
	switch (event)
	{
		case XACT_EVENT_PRE_COMMIT:
			for (int i = 0; i < n_remotes; i++)
			{
				KvRemote   *r = remotes[i];
				PGresult   *res;

				if (r->conn == NULL || r->xact_depth == 0)
					continue;
				if (r->broken || PQtransactionStatus(r->conn) == PQTRANS_INERROR)
					ereport(ERROR,
							(errcode(ERRCODE_CONNECTION_FAILURE),
							 errmsg("the part of this transaction on replication group %d failed", r->rgid)));
				kv_send(r, "COMMIT", 0, NULL);
				res = kv_finish(r, "COMMIT");
				if (strcmp(PQcmdStatus(res), "COMMIT") != 0)
				{
					PQclear(res);
					ereport(ERROR,
							(errcode(ERRCODE_TRANSACTION_ROLLBACK),
							 errmsg("the part of this transaction on replication group %d was rolled back", r->rgid)));
				}
				PQclear(res);
				r->xact_depth = 0;
			}
			break;
		case XACT_EVENT_PRE_PREPARE:
			for (int i = 0; i < n_remotes; i++)
				if (remotes[i]->conn != NULL && remotes[i]->xact_depth > 0)
					ereport(ERROR,
							(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
							 errmsg("cannot prepare a transaction that sent statements to other replication groups")));
			break;
		case XACT_EVENT_COMMIT:
		case XACT_EVENT_PREPARE:
			kv_end_all(true);
			break;
		case XACT_EVENT_ABORT:
			kv_end_all(false);
			break;
		default:
			break;
	}
}

static void
kv_subxact_callback(SubXactEvent event, SubTransactionId mySubid, SubTransactionId parentSubid, void *arg)
{
	int			level;

	if (event != SUBXACT_EVENT_PRE_COMMIT_SUB && event != SUBXACT_EVENT_ABORT_SUB)
		return;
	level = GetCurrentTransactionNestLevel();
	for (int i = 0; i < n_remotes; i++)
	{
		KvRemote   *r = remotes[i];

		if (r->conn == NULL || r->xact_depth < level)
			continue;
		if (event == SUBXACT_EVENT_PRE_COMMIT_SUB)
			kv_simple(r, psprintf("RELEASE SAVEPOINT korvane_%d", level), 0, NULL);
		else if (!r->broken)
		{
			char		sql[96];

			snprintf(sql, sizeof(sql), "ROLLBACK TO SAVEPOINT korvane_%d; RELEASE SAVEPOINT korvane_%d",
					 level, level);
			if ((r->busy && !kv_cancel_and_drain(r->conn, KV_ABORT_TIMEOUT_MS)) ||
				!kv_exec_quiet(r->conn, sql, KV_ABORT_TIMEOUT_MS))
				r->broken = true;
			r->busy = false;
			/* Settings made inside the savepoint are undone with it. */
			if (r->sent_search_path)
				pfree(r->sent_search_path);
			if (r->sent_role)
				pfree(r->sent_role);
			r->sent_search_path = NULL;
			r->sent_role = NULL;
		}
		r->xact_depth = level - 1;
	}
}

static void
kv_inval_callback(Datum arg, int cacheid, uint32 hashvalue)
{
	for (int i = 0; i < n_remotes; i++)
		remotes[i]->stale = true;
}

void
kv_remote_init(void)
{
	RegisterXactCallback(kv_xact_callback, NULL);
	RegisterSubXactCallback(kv_subxact_callback, NULL);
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
	KvRemote	one = {0};
	List	   *volatile rows = NIL;
	const char *sql = "SELECT pg_catalog.current_setting('korvane.rgid', true)";
	char	   *host;
	char	   *port;
	int			rgid;

	opts_add_array(&o, PG_GETARG_ARRAYTYPE_P(0));
	opts_add_array(&o, PG_GETARG_ARRAYTYPE_P(1));
	host = (char *) opts_get(&o, "host");
	port = (char *) opts_get(&o, "port");
	one.conn = kv_open(&o, psprintf("the replication group at %s:%s", host ? host : "?", port ? port : "?"));
	PG_TRY();
	{
		kv_send(&one, sql, 0, NULL);
		rows = kv_collect_rows(kv_finish(&one, sql));
	}
	PG_FINALLY();
	{
		PQfinish(one.conn);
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
