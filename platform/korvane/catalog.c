/*
 * Reading the extension's catalogue from C.
 *
 * Lookups run through SPI as the bootstrap superuser: the catalogue is not
 * readable by every role, while schema changes and writes to global tables,
 * which need it, may come from any role.
 */
#include "korvane.h"

#include "access/xact.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_type.h"
#include "commands/extension.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "storage/proc.h"
#include "utils/builtins.h"

/* Key of the one-entry cache in kv_extension_present: present_value counts only while this equals
   the backend's current lxid. Starting out invalid, it forces a lookup in the first transaction. */
static LocalTransactionId present_lxid = InvalidLocalTransactionId;
static bool present_value = false;

bool
kv_extension_present(void)
{
	/* Outside a transaction the catalogue cannot be read, so the answer is false and the cache
	   stays untouched. */
	if (!IsTransactionState())
		return false;
	if (MyProc->lxid != present_lxid)
	{
		present_value = OidIsValid(get_extension_oid("korvane", true));
		/* Set after the lookup, so an error there leaves the old key and the next call looks
		   again. */
		present_lxid = MyProc->lxid;
	}
	return present_value;
}

void
kv_become_owner(KvUserSave *save)
{
	GetUserIdAndSecContext(&save->userid, &save->sec_context);
	/* Adding the flag to the saved bits keeps restrictions already in force and forbids SET ROLE
	   while switched. If an error skips kv_restore_user, the transaction or subtransaction abort
	   puts the user back. */
	SetUserIdAndSecContext(BOOTSTRAP_SUPERUSERID, save->sec_context | SECURITY_LOCAL_USERID_CHANGE);
}

void
kv_restore_user(KvUserSave *save)
{
	SetUserIdAndSecContext(save->userid, save->sec_context);
}

/*
 * Runs a read-only query as the superuser and hands each row's first
 * column (NULL as a zero Datum with *isnull) to the caller's collector.
 */
typedef void (*KvRowFn) (Datum value, bool isnull, void *arg);

static void
kv_internal_query(const char *sql, int nargs, Oid *argtypes, Datum *values, KvRowFn fn, void *arg)
{
	KvUserSave	save;
	/* Taken before SPI_connect, which switches to a context of its own that SPI_finish frees. */
	MemoryContext caller = CurrentMemoryContext;
	int			rc;

	kv_become_owner(&save);
	if (SPI_connect() != SPI_OK_CONNECT)
		elog(ERROR, "korvane: SPI_connect failed");
	/* Not read-only: the query must see what this statement has written so far. */
	rc = SPI_execute_with_args(sql, nargs, argtypes, values, NULL, false, 0);
	if (rc != SPI_OK_SELECT)
		elog(ERROR, "korvane: catalogue query failed: %s", SPI_result_code_string(rc));
	for (uint64 i = 0; i < SPI_processed; i++)
	{
		bool		isnull;
		Datum		v = SPI_getbinval(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1, &isnull);
		MemoryContext spi = MemoryContextSwitchTo(caller);

		/* The collector keeps what it needs in the caller's memory. */
		fn(v, isnull, arg);
		MemoryContextSwitchTo(spi);
	}
	/* Frees the result rows: a by-reference Datum that a collector kept without copying would
	   dangle from here on. */
	SPI_finish();
	kv_restore_user(&save);
}

void
kv_internal_exec(const char *sql, int nargs, Oid *argtypes, Datum *values)
{
	KvUserSave	save;
	int			rc;

	kv_become_owner(&save);
	if (SPI_connect() != SPI_OK_CONNECT)
		elog(ERROR, "korvane: SPI_connect failed");
	rc = SPI_execute_with_args(sql, nargs, argtypes, values, NULL, false, 0);
	/* Any non-negative code passes, so every kind of statement is accepted, and rows it returns
	   are ignored. */
	if (rc < 0)
		elog(ERROR, "korvane: internal statement failed: %s", SPI_result_code_string(rc));
	SPI_finish();
	kv_restore_user(&save);
}

static void
collect_ints(Datum value, bool isnull, void *arg)
{
	List	  **out = (List **) arg;

	if (!isnull)
		*out = lappend_int(*out, DatumGetInt32(value));
}

List *
kv_other_groups(void)
{
	List	   *ids = NIL;

	/* A null srvid marks this server's own group, which is why it is left out; kv_group_server
	   refuses it for the same reason. */
	kv_internal_query("SELECT id FROM korvane.repgroups WHERE srvid IS NOT NULL ORDER BY id",
					  0, NULL, NULL, collect_ints, &ids);
	return ids;
}

typedef struct OneValue
{
	bool		found;
	bool		isnull;
	Datum		value;
} OneValue;

/* Keeps the first row and ignores later ones. The Datum is stored uncopied, which suits only
   pass-by-value types such as the integer, OID and boolean its callers read. */
static void
collect_one(Datum value, bool isnull, void *arg)
{
	OneValue   *one = (OneValue *) arg;

	if (one->found)
		return;
	one->found = true;
	one->isnull = isnull;
	one->value = value;
}

Oid
kv_group_server(int rgid)
{
	OneValue	one = {0};
	Oid			types[1] = {INT4OID};
	Datum		values[1] = {Int32GetDatum(rgid)};

	kv_internal_query("SELECT srvid FROM korvane.repgroups WHERE id = $1", 1, types, values, collect_one, &one);
	if (!one.found)
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_OBJECT),
				 errmsg("replication group %d is not known", rgid)));
	if (one.isnull)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("replication group %d is this group", rgid)));
	return DatumGetObjectId(one.value);
}

int
kv_sharded_nparts(Oid relid)
{
	OneValue	one = {0};
	Oid			types[1] = {OIDOID};
	Datum		values[1] = {ObjectIdGetDatum(relid)};

	kv_internal_query("SELECT nparts FROM korvane.sharded_tables WHERE rel = $1", 1, types, values, collect_one, &one);
	/* Zero stands for both no row and a null nparts. */
	return (one.found && !one.isnull) ? DatumGetInt32(one.value) : 0;
}

bool
kv_is_global(Oid relid)
{
	OneValue	one = {0};
	Oid			types[1] = {OIDOID};
	Datum		values[1] = {ObjectIdGetDatum(relid)};

	kv_internal_query("SELECT 1 FROM korvane.global_tables WHERE relid = $1", 1, types, values, collect_one, &one);
	/* Only the row's existence matters; the selected 1 is never read. */
	return one.found;
}

bool
kv_maintenance_enabled(void)
{
	OneValue	one = {0};

	kv_internal_query("SELECT korvane.maintenance_enabled()", 0, NULL, NULL, collect_one, &one);
	return one.found && !one.isnull && DatumGetBool(one.value);
}

static void
collect_text(Datum value, bool isnull, void *arg)
{
	char	  **out = (char **) arg;

	/* The pointer doubles as the "already have one" flag, so it must start as NULL. The conversion
	   allocates a copy, which outlives SPI_finish. */
	if (*out == NULL && !isnull)
		*out = TextDatumGetCString(value);
}

char *
kv_layout_text(Oid relid)
{
	char	   *text = NULL;
	Oid			types[1] = {OIDOID};
	Datum		values[1] = {ObjectIdGetDatum(relid)};

	kv_internal_query("SELECT array_agg(rgid ORDER BY pnum)::text FROM korvane.parts WHERE rel = $1",
					  1, types, values, collect_text, &text);
	/* With no matching parts array_agg still yields one row, holding NULL, so text stays NULL and
	   becomes "{}". Parts 0, 1, 2 on groups 1, 2, 1 give "{1,2,1}". */
	return text ? text : pstrdup("{}");
}
