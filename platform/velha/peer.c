/*
 * Calls to the servers of peers, as the group's replication user.
 *
 * Every connection the worker opens to a peer starts here: its connection
 * string, and a connection made without ever blocking. The calls that wait
 * for their answer (votes, history checks, handovers) wait here too, several
 * peers at once under one deadline; while the worker waits, its tick stays
 * fresh (the views keep answering) and its signals are served. Heartbeats
 * interleave their calls with the worker's other work (worker.c).
 */
#include "postgres.h"

#include <poll.h>

#include "lib/stringinfo.h"
#include "libpq-fe.h"
#include "miscadmin.h"
#include "storage/latch.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"
#include "velha.h"

/* The set of the wait under way; freed by the error recovery when an error cut it short. */
static WaitEventSet *waiting = NULL;

void
velha_wait(const VelhaWaitSocket *socks, int n, long timeout_ms)
{
	WaitEvent	occurred[VELHA_MAX_MEMBERS + 2];
	int			got;

	Assert(waiting == NULL);
	waiting = CreateWaitEventSet(TopMemoryContext, n + 2);
	AddWaitEventToSet(waiting, WL_LATCH_SET, PGINVALID_SOCKET, MyLatch, NULL);
	AddWaitEventToSet(waiting, WL_EXIT_ON_PM_DEATH, PGINVALID_SOCKET, NULL, NULL);
	for (int i = 0; i < n; i++)
	{
		if (socks[i].fd != PGINVALID_SOCKET)
			AddWaitEventToSet(waiting, socks[i].for_write ? WL_SOCKET_WRITEABLE : WL_SOCKET_READABLE, socks[i].fd,
							  NULL, NULL);
	}
	got = WaitEventSetWait(waiting, timeout_ms, occurred, lengthof(occurred), PG_WAIT_EXTENSION);
	for (int i = 0; i < got; i++)
	{
		if (occurred[i].events & WL_LATCH_SET)
			ResetLatch(MyLatch);
	}
	FreeWaitEventSet(waiting);
	waiting = NULL;
}

void
velha_wait_reset(void)
{
	if (waiting)
		FreeWaitEventSet(waiting);
	waiting = NULL;
}

void
velha_sleep(long ms)
{
	TimestampTz until = TimestampTzPlusMilliseconds(velha_now(), ms);

	for (;;)
	{
		long		left = TimestampDifferenceMilliseconds(velha_now(), until);

		velha_check_signals();
		velha_touch_tick();
		if (left <= 0)
			return;
		velha_wait(NULL, 0, Min(left, 100));
	}
}

void
velha_append_conn_value(StringInfo buf, const char *key, const char *value)
{
	appendStringInfo(buf, "%s='", key);
	for (const char *p = value; *p; p++)
	{
		if (*p == '\'' || *p == '\\')
			appendStringInfoChar(buf, '\\');
		appendStringInfoChar(buf, *p);
	}
	appendStringInfoString(buf, "' ");
}

/*
 * A connection string to a peer as the group's replication user: the
 * password from the environment the server was started with, else this
 * node's password file.
 */
char *
velha_peer_conninfo(const char *host, int port, const char *dbname, const char *app)
{
	StringInfoData ci;
	const char *pw = getenv("VELHA_REPLICATION_PASSWORD");
	char		portbuf[16];

	snprintf(portbuf, sizeof(portbuf), "%d", port);
	initStringInfo(&ci);
	velha_append_conn_value(&ci, "host", host);
	velha_append_conn_value(&ci, "port", portbuf);
	velha_append_conn_value(&ci, "dbname", dbname);
	velha_append_conn_value(&ci, "user", VELHA_USER);
	velha_append_conn_value(&ci, "application_name", app);
	velha_append_conn_value(&ci, "connect_timeout", "2");
	if (pw && *pw)
		velha_append_conn_value(&ci, "password", pw);
	else
	{
		char		path[MAXPGPATH];

		snprintf(path, sizeof(path), "%s/" VELHA_PASS_FILE, DataDir);
		velha_append_conn_value(&ci, "passfile", path);
	}
	return ci.data;
}

/*
 * Whether a socket being connected is ready in the direction the last
 * PQconnectPoll asked for (for_write: writable, else readable), without
 * waiting. PQconnectPoll may only be called again once it is: a socket
 * still connecting is taken for a connected one, and libpq then waits on
 * it without a limit (a peer whose network is gone answers nothing, not
 * even a refusal).
 */
static bool
socket_ready(int sock, bool for_write)
{
	struct pollfd pfd;

	if (sock < 0)
		return true;			/* PQconnectPoll reports the failure */
	pfd.fd = sock;
	pfd.events = for_write ? POLLOUT : POLLIN;
	pfd.revents = 0;
	/* An error or hang-up counts as ready: PQconnectPoll then fails. */
	return poll(&pfd, 1, 0) > 0;
}

PGconn *
velha_connect_start(const char *host, int port, const char *app, char *err, size_t errlen)
{
	char	   *ci = velha_peer_conninfo(host, port, VELHA_DB, app);
	PGconn	   *conn = PQconnectStart(ci);

	pfree(ci);
	if (conn == NULL || PQstatus(conn) == CONNECTION_BAD)
	{
		if (err)
			snprintf(err, errlen, "%s", conn ? PQerrorMessage(conn) : "out of memory");
		if (conn)
			PQfinish(conn);
		return NULL;
	}
	return conn;
}

PostgresPollingStatusType
velha_connect_step(PGconn *conn, PostgresPollingStatusType last)
{
	if ((last == PGRES_POLLING_READING || last == PGRES_POLLING_WRITING) &&
		!socket_ready(PQsocket(conn), last == PGRES_POLLING_WRITING))
		return last;
	return PQconnectPoll(conn);
}

void
velha_call_target(VelhaCall *call, const VelhaMember *m)
{
	memset(call, 0, sizeof(*call));
	call->id = m->id;
	strlcpy(call->host, m->host, VELHA_HOST_LEN);
	call->port = m->pg_port;
}

/* The call ends without an answer: why, on one line. */
static void
call_failed(VelhaCall *c, const char *why)
{
	snprintf(c->error, sizeof(c->error), "%s", why && *why ? why : "connection lost");
	for (char *p = c->error; *p; p++)
		if (*p == '\n' || *p == '\r')
			*p = ' ';
	for (size_t n = strlen(c->error); n > 0 && c->error[n - 1] == ' ';)
		c->error[--n] = '\0';
	c->done = true;
	if (c->conn)
		PQfinish(c->conn);
	c->conn = NULL;
}

static int
answered_true(const VelhaCall *calls, int n)
{
	int			yes = 0;

	for (int i = 0; i < n; i++)
		if (calls[i].done && velha_call_true(&calls[i]))
			yes++;
	return yes;
}

/*
 * One round of a call: connecting or sending, then reading what arrived.
 * Sets *events to what the call waits for; false once it is done.
 */
static bool
step_call(VelhaCall *c, const char *sql, int nparams, const char *const *values, short *events)
{
	*events = POLLIN;
	if (!c->connected)
	{
		c->poll = velha_connect_step(c->conn, c->poll);
		if (c->poll == PGRES_POLLING_FAILED)
		{
			call_failed(c, PQerrorMessage(c->conn));
			return false;
		}
		if (c->poll != PGRES_POLLING_OK)
		{
			*events = c->poll == PGRES_POLLING_WRITING ? POLLOUT : POLLIN;
			return true;
		}
		c->connected = true;
	}
	if (!c->sent)
	{
		c->sent_at = velha_now();
		if (!PQsendQueryParams(c->conn, sql, nparams, NULL, values, NULL, NULL, 0))
		{
			call_failed(c, PQerrorMessage(c->conn));
			return false;
		}
		c->sent = true;
	}
	if (!PQconsumeInput(c->conn))
	{
		call_failed(c, PQerrorMessage(c->conn));
		return false;
	}
	while (!PQisBusy(c->conn))
	{
		PGresult   *res = PQgetResult(c->conn);

		if (res == NULL)
		{
			/* The session is idle again: it may serve the next call. */
			c->done = c->answered = true;
			if (c->res == NULL && !c->error[0])
				snprintf(c->error, sizeof(c->error), "no rows");
			return false;
		}
		if (c->res == NULL && PQresultStatus(res) == PGRES_TUPLES_OK)
			c->res = res;
		else
		{
			if (PQresultStatus(res) != PGRES_TUPLES_OK && !c->error[0])
			{
				snprintf(c->error, sizeof(c->error), "%s", PQresultErrorMessage(res));
				for (char *p = c->error; *p; p++)
					if (*p == '\n')
						*p = ' ';
			}
			PQclear(res);
		}
	}
	return true;
}

void
velha_call_peers(VelhaCall *calls, int n, const char *app, const char *sql, int nparams,
				 const char *const *values, int timeout_ms, int enough, bool keep)
{
	TimestampTz deadline = TimestampTzPlusMilliseconds(velha_now(), timeout_ms);

	Assert(n <= VELHA_MAX_MEMBERS);
	for (int i = 0; i < n; i++)
	{
		VelhaCall  *c = &calls[i];

		if (c->res)
			PQclear(c->res);
		c->res = NULL;
		c->error[0] = '\0';
		c->sent = c->done = c->answered = false;
		/* A session kept from the last call goes on serving. */
		if (c->conn && PQstatus(c->conn) == CONNECTION_OK && c->connected)
			continue;
		if (c->conn)
			PQfinish(c->conn);
		c->connected = false;
		c->poll = PGRES_POLLING_WRITING;
		c->conn = velha_connect_start(c->host, c->port, app, c->error, sizeof(c->error));
		if (c->conn == NULL)
			c->done = true;
	}
	for (;;)
	{
		VelhaWaitSocket socks[VELHA_MAX_MEMBERS];
		int			nsocks = 0;
		long		left;

		velha_check_signals();
		velha_touch_tick();
		for (int i = 0; i < n; i++)
		{
			VelhaCall  *c = &calls[i];
			short		events;

			if (c->done || !step_call(c, sql, nparams, values, &events))
				continue;
			socks[nsocks].fd = PQsocket(c->conn);
			socks[nsocks].for_write = events == POLLOUT;
			if (socks[nsocks].fd >= 0)
				nsocks++;
		}
		left = TimestampDifferenceMilliseconds(velha_now(), deadline);
		if (nsocks == 0 || left <= 0 || answered_true(calls, n) >= enough)
			break;
		velha_wait(socks, nsocks, Min(left, 50));
	}
	for (int i = 0; i < n; i++)
	{
		VelhaCall  *c = &calls[i];

		if (!c->done)
		{
			/* Late: what has come so far is no answer. */
			snprintf(c->error, sizeof(c->error), "no answer within %d ms", timeout_ms);
			if (c->res)
				PQclear(c->res);
			c->res = NULL;
		}
		if (!keep || !c->answered)
		{
			if (c->conn)
				PQfinish(c->conn);
			c->conn = NULL;
			c->connected = false;
		}
	}
}

bool
velha_call_true(const VelhaCall *call)
{
	return call->res && PQntuples(call->res) == 1 && PQnfields(call->res) >= 1 &&
		strcmp(PQgetvalue(call->res, 0, 0), "t") == 0;
}

void
velha_call_end(VelhaCall *calls, int n)
{
	for (int i = 0; i < n; i++)
	{
		if (calls[i].res)
			PQclear(calls[i].res);
		calls[i].res = NULL;
		if (calls[i].conn)
			PQfinish(calls[i].conn);
		calls[i].conn = NULL;
		calls[i].connected = false;
	}
}
