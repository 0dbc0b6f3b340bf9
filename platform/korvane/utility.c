/*
 * Schema changes in a cluster of replication groups.
 *
 * With korvane.broadcast_ddl on, a schema change made on one group is sent,
 * as the text the client wrote, to every other group inside the caller's
 * transaction; there it runs with the setting off, so it goes no further.
 * Changes of objects that belong to one group alone (servers, user
 * mappings, subscriptions, temporary and foreign tables, the extension's
 * own schemas) stay where they are made.
 *
 * Independently of that, the hook gives tables their cluster-wide form:
 *  - CREATE TABLE ... WITH (distributed_by = '...', num_parts = N
 *    [, colocate_with = '...']) makes a hash-partitioned table whose
 *    partitions are local tables on the groups that hold them and foreign
 *    tables elsewhere;
 *  - CREATE TABLE ... WITH (global) makes a table whose writes reach every
 *    group;
 *  - primary keys and unique constraints of sharded tables, which stock
 *    PostgreSQL refuses over foreign partitions, go to each local partition;
 *  - COPY ... FREEZE into a sharded table, refused on partitioned tables,
 *    loads without FREEZE;
 *  - renaming a sharded or global table renames its partitions and keeps
 *    the catalogue in step.
 * And INSERT ... ON CONFLICT with a conflict target into a sharded table is
 * refused at once, naming why: the unique keys live on each partition, not
 * on the table the statement names.
 */
#include "korvane.h"

#include "access/reloptions.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "commands/extension.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "parser/analyze.h"
#include "parser/parsetree.h"
#include "tcop/utility.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/regproc.h"
#include "utils/varlena.h"

/* Upper limit for a num_parts option written in the statement; a count taken over through
   colocate_with is not tested against it. */
#define KV_MAX_PARTS 10000

/* The hooks that were installed when kv_utility_init ran, NULL where there was none. The hooks
   here call them, so other modules that use the same hook points go on working. */
static ProcessUtility_hook_type prev_utility = NULL;
static post_parse_analyze_hook_type prev_analyze = NULL;

static void
call_next(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree, ProcessUtilityContext context,
		  ParamListInfo params, QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	/* An empty ProcessUtility_hook means the server's own routine, which has to be called by name.
	   An earlier hook is expected to reach that routine itself, so exactly one of the two is
	   called. */
	if (prev_utility)
		prev_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
	else
		standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
}

/* ---- Which statements reach the other groups ---- */

static bool
kv_namespace_is_internal(Oid nspid)
{
	/* The lookup gives NULL for a schema that does not exist, and that counts as not internal. */
	char	   *name = get_namespace_name(nspid);

	return name != NULL && (strcmp(name, "korvane") == 0 || strcmp(name, "korvane_internal") == 0);
}

/* A relation that belongs to this group alone: temporary, foreign, or the extension's own. */
static bool
kv_relation_is_local(RangeVar *rv)
{
	Oid			relid;

	/* Many statements, such as renaming a function, carry no relation. They count as not local, so
	   the object type alone decides for them. */
	if (rv == NULL)
		return false;
	/* This catches CREATE TEMP, where the name has no catalogue entry yet. A temporary table
	   mentioned later by its bare name is caught by the lookup below. */
	if (rv->relpersistence == RELPERSISTENCE_TEMP)
		return true;
	/* The schema is compared as text because the target of a CREATE cannot be found in the
	   catalogue before it exists. */
	if (rv->schemaname && (strcmp(rv->schemaname, "korvane") == 0 ||
						   strcmp(rv->schemaname, "korvane_internal") == 0 ||
						   strcmp(rv->schemaname, "pg_temp") == 0))
		return true;
	/* With missing_ok set, an unknown name yields InvalidOid instead of an error. The relation
	   then counts as shared, which is what lets a CREATE of a new table be sent. */
	relid = RangeVarGetRelid(rv, NoLock, true);
	if (!OidIsValid(relid))
		return false;
	return get_rel_persistence(relid) == RELPERSISTENCE_TEMP ||
		get_rel_relkind(relid) == RELKIND_FOREIGN_TABLE ||
		kv_namespace_is_internal(get_rel_namespace(relid));
}

/* Takes both forms a name list comes in: DROP gives each name as a List of its parts, GRANT gives
   RangeVars. One local name keeps the whole statement on this group, because the text is sent
   whole and not cut into pieces. */
static bool
kv_names_are_local(List *objects)
{
	ListCell   *lc;

	foreach(lc, objects)
	{
		Node	   *obj = lfirst(lc);

		if (IsA(obj, List) && kv_relation_is_local(makeRangeVarFromNameList((List *) obj)))
			return true;
		if (IsA(obj, RangeVar) && kv_relation_is_local((RangeVar *) obj))
			return true;
	}
	return false;
}

/* A list of what is shared, not of what is local: a type left out, such as a server, a role or a
   foreign table, falls to the default and stays on this group. A new object type therefore has to
   be added here before its changes are sent. */
static bool
kv_object_type_is_shared(ObjectType type)
{
	switch (type)
	{
		case OBJECT_TABLE:
		case OBJECT_INDEX:
		case OBJECT_SEQUENCE:
		case OBJECT_VIEW:
		case OBJECT_SCHEMA:
		case OBJECT_FUNCTION:
		case OBJECT_PROCEDURE:
		case OBJECT_ROUTINE:
		case OBJECT_AGGREGATE:
		case OBJECT_TYPE:
		case OBJECT_DOMAIN:
		case OBJECT_DOMCONSTRAINT:
		case OBJECT_TABCONSTRAINT:
		case OBJECT_COLUMN:
		case OBJECT_ATTRIBUTE:
		case OBJECT_TRIGGER:
		case OBJECT_RULE:
		case OBJECT_POLICY:
		case OBJECT_COLLATION:
		case OBJECT_OPERATOR:
		case OBJECT_OPCLASS:
		case OBJECT_OPFAMILY:
		case OBJECT_CAST:
		case OBJECT_STATISTIC_EXT:
		case OBJECT_TSCONFIGURATION:
		case OBJECT_TSDICTIONARY:
		case OBJECT_TSPARSER:
		case OBJECT_TSTEMPLATE:
			return true;
		default:
			return false;
	}
}

/* For lists that hold bare schema names as String nodes, as in DROP SCHEMA and GRANT ... IN
   SCHEMA. As with relation names, one internal schema among several is enough to keep the
   statement here. */
static bool
kv_schema_names_are_internal(List *names)
{
	ListCell   *lc;

	foreach(lc, names)
	{
		Node	   *n = lfirst(lc);

		if (IsA(n, String) && (strcmp(strVal(n), "korvane") == 0 || strcmp(strVal(n), "korvane_internal") == 0))
			return true;
	}
	return false;
}

/* Whether the statement changes a schema object every group shares. */
static bool
kv_is_shared_ddl(Node *node)
{
	/* Node types not listed reach the default and run on this group alone, COPY and SET among
	   them. The answer rests on names as they resolve now, so it has to be asked before the
	   statement runs. */
	switch (nodeTag(node))
	{
		case T_CreateStmt:
			return !kv_relation_is_local(((CreateStmt *) node)->relation);
		case T_AlterTableStmt:
			{
				AlterTableStmt *s = (AlterTableStmt *) node;

				/* One node type serves ALTER TABLE, ALTER INDEX, ALTER VIEW, ALTER SEQUENCE and
				   ALTER FOREIGN TABLE. The objtype test is what holds back the last of these. */
				return kv_object_type_is_shared(s->objtype) && !kv_relation_is_local(s->relation);
			}
		case T_DropStmt:
			{
				DropStmt   *s = (DropStmt *) node;

				if (!kv_object_type_is_shared(s->removeType))
					return false;
				/* Schemas come as bare strings, not as lists of name parts, so kv_names_are_local
				   would match none of them. */
				if (s->removeType == OBJECT_SCHEMA)
					return !kv_schema_names_are_internal(s->objects);
				/* Just these types have lists that name a relation. For others the names mean
				   something else, for example a trigger's list ends in the trigger's own name, so
				   they must not be looked up as relations. */
				if (s->removeType == OBJECT_TABLE || s->removeType == OBJECT_INDEX ||
					s->removeType == OBJECT_SEQUENCE || s->removeType == OBJECT_VIEW)
					return !kv_names_are_local(s->objects);
				return true;
			}
		case T_IndexStmt:
			return !kv_relation_is_local(((IndexStmt *) node)->relation);
		case T_ViewStmt:
			return !kv_relation_is_local(((ViewStmt *) node)->view);
		case T_CreateSeqStmt:
			return !kv_relation_is_local(((CreateSeqStmt *) node)->sequence);
		case T_AlterSeqStmt:
			return !kv_relation_is_local(((AlterSeqStmt *) node)->sequence);
		case T_CreateTrigStmt:
			return !kv_relation_is_local(((CreateTrigStmt *) node)->relation);
		case T_RuleStmt:
			return !kv_relation_is_local(((RuleStmt *) node)->relation);
		case T_CreatePolicyStmt:
			return !kv_relation_is_local(((CreatePolicyStmt *) node)->table);
		case T_AlterPolicyStmt:
			return !kv_relation_is_local(((AlterPolicyStmt *) node)->table);
		case T_CreateSchemaStmt:
			{
				CreateSchemaStmt *s = (CreateSchemaStmt *) node;

				/* CREATE SCHEMA AUTHORIZATION without a name leaves schemaname NULL and the server
				   takes the role's name. The NULL test has to come first, since strcmp cannot take
				   NULL. */
				return s->schemaname == NULL ||
					(strcmp(s->schemaname, "korvane") != 0 && strcmp(s->schemaname, "korvane_internal") != 0);
			}
		case T_CreateFunctionStmt:
		case T_AlterFunctionStmt:
		case T_CompositeTypeStmt:
		case T_CreateEnumStmt:
		case T_AlterEnumStmt:
		case T_CreateRangeStmt:
		case T_CreateDomainStmt:
		case T_AlterDomainStmt:
		case T_DefineStmt:
		case T_AlterTypeStmt:
		case T_CreateCastStmt:
		case T_CreateOpClassStmt:
		case T_CreateOpFamilyStmt:
		case T_AlterOpFamilyStmt:
		case T_CreateStatsStmt:
		case T_AlterStatsStmt:
		case T_AlterDefaultPrivilegesStmt:
			return true;
		case T_CommentStmt:
			return kv_object_type_is_shared(((CommentStmt *) node)->objtype);
		case T_RenameStmt:
			{
				RenameStmt *s = (RenameStmt *) node;
				/* For a column or constraint, renameType says only that, and relationType tells
				   what kind of relation holds it. Renaming a column of a foreign table is thus
				   judged as OBJECT_FOREIGN_TABLE and stays here. */
				ObjectType	t = (s->renameType == OBJECT_COLUMN || s->renameType == OBJECT_TABCONSTRAINT)
					? s->relationType : s->renameType;

				return kv_object_type_is_shared(t) && !kv_relation_is_local(s->relation);
			}
		case T_AlterObjectSchemaStmt:
			{
				AlterObjectSchemaStmt *s = (AlterObjectSchemaStmt *) node;

				return kv_object_type_is_shared(s->objectType) && !kv_relation_is_local(s->relation);
			}
		case T_AlterOwnerStmt:
			{
				AlterOwnerStmt *s = (AlterOwnerStmt *) node;

				return kv_object_type_is_shared(s->objectType) && !kv_relation_is_local(s->relation);
			}
		case T_GrantStmt:
			{
				GrantStmt  *s = (GrantStmt *) node;

				if (!kv_object_type_is_shared(s->objtype))
					return false;
				/* This test must precede the one for tables: GRANT ... ON ALL TABLES IN SCHEMA has
				   objtype OBJECT_TABLE, yet its list holds schema names. */
				if (s->targtype == ACL_TARGET_ALL_IN_SCHEMA || s->objtype == OBJECT_SCHEMA)
					return !kv_schema_names_are_internal(s->objects);
				if (s->objtype == OBJECT_TABLE || s->objtype == OBJECT_SEQUENCE)
					return !kv_names_are_local(s->objects);
				return true;
			}
		default:
			return false;
	}
}

/* CREATE INDEX and DROP INDEX are the two shared statements tested for CONCURRENTLY, which
   PostgreSQL refuses inside a transaction block, while broadcast statements run inside the
   caller's transaction. */
static bool
kv_is_concurrent(Node *node)
{
	if (IsA(node, IndexStmt))
		return ((IndexStmt *) node)->concurrent;
	if (IsA(node, DropStmt))
		return ((DropStmt *) node)->concurrent;
	return false;
}

/* The text of this statement within a string that may hold several. */
static char *
kv_statement_text(PlannedStmt *pstmt, const char *queryString)
{
	int			len = (int) strlen(queryString);
	int			loc = pstmt->stmt_location;
	int			n = pstmt->stmt_len;

	/* The location is -1 when the parser did not record it; the text then starts at the beginning
	   of the string. */
	if (loc < 0 || loc > len)
		loc = 0;
	/* A length of 0 means "to the end of the string". With location 17 and length 0 in a string of
	   30 bytes, n becomes 13. The same branch keeps a length that overruns the string within it. */
	if (n <= 0 || loc + n > len)
		n = len - loc;
	return pnstrdup(queryString + loc, n);
}

/* ---- Table options of the extension ---- */

typedef struct KvTableOptions
{
	bool		any;
	/* The option's value, not its presence: WITH (global = false) leaves it false. */
	bool		global;
	/* Kept as written, a comma-separated list; kv_create_cluster_table splits it into columns.
	   NULL when not given. */
	char	   *distributed_by;
	/* Zero stands for "not given", which is unambiguous because accepted values start at 1. */
	int			num_parts;
	char	   *colocate_with;
} KvTableOptions;

static bool
kv_is_table_option(DefElem *d)
{
	/* An option with a namespace, such as toast.something, belongs to the server even if the rest
	   of its name matches. */
	return d->defnamespace == NULL &&
		(strcmp(d->defname, "distributed_by") == 0 || strcmp(d->defname, "num_parts") == 0 ||
		 strcmp(d->defname, "colocate_with") == 0 || strcmp(d->defname, "global") == 0);
}

static bool
kv_has_table_options(CreateStmt *stmt)
{
	ListCell   *lc;

	foreach(lc, stmt->options)
		if (kv_is_table_option(lfirst_node(DefElem, lc)))
			return true;
	return false;
}

/* Looks for presence and not for the value, as it is asked while the options are still in the
   list, to choose which of the server's option checks applies. */
static bool
kv_has_global_option(CreateStmt *stmt)
{
	ListCell   *lc;

	foreach(lc, stmt->options)
		if (strcmp(lfirst_node(DefElem, lc)->defname, "global") == 0)
			return true;
	return false;
}

/* Takes the extension's options out of the statement's WITH list. */
static void
kv_take_table_options(CreateStmt *stmt, KvTableOptions *o)
{
	ListCell   *lc;

	memset(o, 0, sizeof(*o));
	foreach(lc, stmt->options)
	{
		DefElem    *d = lfirst_node(DefElem, lc);

		/* Options left in the list go on to the server. Those of the extension must be removed,
		   because the server rejects parameters it does not know. */
		if (!kv_is_table_option(d))
			continue;
		o->any = true;
		if (strcmp(d->defname, "global") == 0)
		{
			if (o->global)
				errorConflictingDefElem(d, NULL);
			o->global = defGetBoolean(d);
		}
		else if (strcmp(d->defname, "distributed_by") == 0)
		{
			if (o->distributed_by)
				errorConflictingDefElem(d, NULL);
			o->distributed_by = defGetString(d);
		}
		else if (strcmp(d->defname, "colocate_with") == 0)
		{
			if (o->colocate_with)
				errorConflictingDefElem(d, NULL);
			o->colocate_with = defGetString(d);
		}
		else
		{
			char	   *text = defGetString(d);
			char	   *end;
			long		v;

			if (o->num_parts)
				errorConflictingDefElem(d, NULL);
			/* strtol sets errno on overflow but does not clear it on success, so an old value
			   would make a good number look bad. */
			errno = 0;
			v = strtol(text, &end, 10);
			/* The whole text must be a number in range: "16" gives 16, "16x" leaves end at the x,
			   and "0" and "10001" are out of range. Text without digits gives 0 and is refused by
			   the lower bound. */
			if (errno != 0 || *end != '\0' || v < 1 || v > KV_MAX_PARTS)
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("num_parts must be a whole number from 1 to %d, not \"%s\"", KV_MAX_PARTS, text)));
			o->num_parts = (int) v;
		}
		/* foreach_delete_current also steps the loop back by one; a plain delete would make the
		   loop skip the option that follows. */
		stmt->options = foreach_delete_current(stmt->options, lc);
	}
	if (o->global && (o->distributed_by || o->num_parts || o->colocate_with))
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("a global table takes no distribution options")));
	if (!o->global && o->distributed_by == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("num_parts and colocate_with need distributed_by")));
	/* From here on a sharded table has a column list and either its own partition count or another
	   table to take it from, so num_parts may still be 0 when colocate_with is given. */
	if (o->distributed_by && o->num_parts == 0 && o->colocate_with == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("a sharded table needs num_parts (or colocate_with)")));
}

/* Writes the options back as SQL with the count in force. With distributed_by 'id', colocate_with
   'orders' and 16 partitions in orders, the result is: distributed_by = 'id', num_parts = 16,
   colocate_with = 'orders'. It needs distributed_by set, so it serves sharded tables and not
   global ones. */
static char *
kv_options_text(KvTableOptions *o, int nparts)
{
	StringInfoData s;

	initStringInfo(&s);
	appendStringInfo(&s, "distributed_by = %s, num_parts = %d", quote_literal_cstr(o->distributed_by), nparts);
	if (o->colocate_with)
		appendStringInfo(&s, ", colocate_with = %s", quote_literal_cstr(o->colocate_with));
	return s.data;
}

/* Refuses what would clash with the form the extension gives the table. In particular partspec
   must be empty, as kv_create_cluster_table puts its own hash specification there. The kind goes
   into the messages only. */
static void
kv_refuse_plain_table_forms(CreateStmt *stmt, const char *kind)
{
	if (stmt->relation->relpersistence == RELPERSISTENCE_TEMP)
		ereport(ERROR, (errcode(ERRCODE_INVALID_TABLE_DEFINITION),
						errmsg("a %s table cannot be temporary", kind)));
	if (stmt->partspec != NULL)
		ereport(ERROR, (errcode(ERRCODE_INVALID_TABLE_DEFINITION),
						errmsg("a %s table cannot declare its own partitioning", kind)));
	if (stmt->partbound != NULL || stmt->inhRelations != NIL)
		ereport(ERROR, (errcode(ERRCODE_INVALID_TABLE_DEFINITION),
						errmsg("a %s table cannot be a partition or inherit", kind)));
}

/* ---- Unique keys of sharded tables ---- */

typedef struct KvKey
{
	char		kind;			/* 'p' primary key, 'u' unique */
	/* In the order written. The strings belong to the parse tree and are not copied, so a key must
	   not outlive the statement. */
	List	   *columns;		/* column names (char *) */
} KvKey;

/* A key travels on as its kind and column names and nothing more, so INCLUDE, storage options,
   USING INDEX, a tablespace, DEFERRABLE or NULLS NOT DISTINCT would be lost without a word. They
   are refused instead. */
static void
kv_check_plain_key(Constraint *c)
{
	if (c->including != NIL || c->options != NIL || c->indexname != NULL || c->indexspace != NULL ||
		c->deferrable || c->initdeferred || c->where_clause != NULL || c->nulls_not_distinct)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("a sharded table takes only plain primary keys and unique constraints over columns")));
}

/* A constraint written on a column has an empty key list, so the caller passes the column's name.
   For a table constraint column is NULL and the names come from c->keys. */
static KvKey *
kv_key_from_constraint(Constraint *c, char *column)
{
	KvKey	   *k = palloc0(sizeof(KvKey));
	ListCell   *lc;

	kv_check_plain_key(c);
	k->kind = c->contype == CONSTR_PRIMARY ? 'p' : 'u';
	if (column != NULL)
		k->columns = list_make1(column);
	else
		foreach(lc, c->keys)
			k->columns = lappend(k->columns, strVal(lfirst(lc)));
	return k;
}

static bool
kv_has_name(List *names, const char *name)
{
	ListCell   *lc;

	foreach(lc, names)
		if (strcmp((char *) lfirst(lc), name) == 0)
			return true;
	return false;
}

static void
kv_add_not_null(ColumnDef *col)
{
	Constraint *nn = makeNode(Constraint);

	/* NOT NULL is added as a constraint node, as the parser would produce it; location -1 means
	   there is no position in the text to point at in an error. */
	nn->contype = CONSTR_NOTNULL;
	nn->location = -1;
	col->constraints = lappend(col->constraints, nn);
}

/*
 * Moves primary keys and unique constraints out of CREATE TABLE; a primary
 * key's columns stay NOT NULL on the parent, so every partition has them.
 */
static List *
kv_take_unique_keys(CreateStmt *stmt)
{
	List	   *keys = NIL;
	ListCell   *lc;

	foreach(lc, stmt->tableElts)
	{
		Node	   *elt = lfirst(lc);

		if (IsA(elt, ColumnDef))
		{
			ColumnDef  *col = (ColumnDef *) elt;
			ListCell   *cc;

			foreach(cc, col->constraints)
			{
				Constraint *c = lfirst_node(Constraint, cc);

				if (c->contype != CONSTR_PRIMARY && c->contype != CONSTR_UNIQUE)
					continue;
				keys = lappend(keys, kv_key_from_constraint(c, col->colname));
				/* The primary key's node is replaced in place by a NOT NULL, so the list keeps its
				   length and the loop needs no adjusting. A UNIQUE is simply deleted, and its
				   column may stay nullable. */
				if (c->contype == CONSTR_PRIMARY)
				{
					Constraint *nn = makeNode(Constraint);

					nn->contype = CONSTR_NOTNULL;
					nn->location = -1;
					lfirst(cc) = nn;
				}
				else
					col->constraints = foreach_delete_current(col->constraints, cc);
			}
		}
		else if (IsA(elt, Constraint) &&
				 (((Constraint *) elt)->contype == CONSTR_PRIMARY || ((Constraint *) elt)->contype == CONSTR_UNIQUE))
		{
			Constraint *c = (Constraint *) elt;
			KvKey	   *k = kv_key_from_constraint(c, NULL);
			ListCell   *kc;

			keys = lappend(keys, k);
			/* Removed before the search below, which then walks the remaining elements. After this
			   the outer lc no longer points at the constraint and must not be read. */
			stmt->tableElts = foreach_delete_current(stmt->tableElts, lc);
			if (k->kind != 'p')
				continue;
			foreach(kc, k->columns)
			{
				ListCell   *ec;
				bool		found = false;

				/* The entire list is searched, since a table constraint may stand before the
				   columns it names. */
				foreach(ec, stmt->tableElts)
				{
					Node	   *e = lfirst(ec);

					if (IsA(e, ColumnDef) && strcmp(((ColumnDef *) e)->colname, lfirst(kc)) == 0)
					{
						kv_add_not_null((ColumnDef *) e);
						found = true;
					}
				}
				/* Only columns spelled out in the statement are found. LIKE is not expanded yet at
				   this point, so a primary key over a column it would bring in is refused here. */
				if (!found)
					ereport(ERROR,
							(errcode(ERRCODE_UNDEFINED_COLUMN),
							 errmsg("primary key column \"%s\" must be defined in the statement", (char *) lfirst(kc))));
			}
		}
	}
	return keys;
}

static Datum
kv_text_array(List *items)
{
	/* Max keeps the allocation above zero bytes for an empty list. The constants passed to
	   construct_array describe the text type: variable length, passed by reference, int alignment. */
	Datum	   *elems = palloc(sizeof(Datum) * Max(list_length(items), 1));
	ListCell   *lc;
	int			i = 0;

	foreach(lc, items)
		elems[i++] = CStringGetTextDatum((char *) lfirst(lc));
	return PointerGetDatum(construct_array(elems, i, TEXTOID, -1, false, TYPALIGN_INT));
}

static void
kv_add_key(Oid relid, KvKey *k)
{
	/* CHAROID is the one-byte "char" type, which is what CharGetDatum produces; it is not
	   character(1). */
	Oid			types[3] = {OIDOID, CHAROID, TEXTARRAYOID};
	Datum		values[3] = {ObjectIdGetDatum(relid), CharGetDatum(k->kind), kv_text_array(k->columns)};

	kv_internal_exec("SELECT korvane_internal.add_sharded_key($1::regclass, $2, $3)", 3, types, values);
}

/* The server tests ownership while it runs ALTER TABLE or CREATE INDEX. The paths for unique keys
   can finish without calling it, so they have to test it themselves before anything else. */
static void
kv_require_owner(Oid relid)
{
	if (!pg_class_ownercheck(relid, GetUserId()))
		aclcheck_error(ACLCHECK_NOT_OWNER, OBJECT_TABLE, get_rel_name(relid));
}

/* ---- The statements the hook reshapes ---- */

typedef struct KvAfter
{
	/* Set by kv_create_cluster_table once a sharded table stands, read by kv_broadcast. It stays
	   InvalidOid for global tables, for IF NOT EXISTS on an existing table and for other
	   statements, and then no check is made. */
	Oid			sharded_created;	/* check the placement on the other groups */
} KvAfter;

/* Turns the statement into one the server can run, a plain table or a hash-partitioned parent
   without unique keys, lets it run, and then has the SQL functions of korvane_internal build the
   rest. The option and key checks come before call_next, so a refused statement has created
   nothing. */
static void
kv_create_cluster_table(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
						ProcessUtilityContext context, ParamListInfo params, QueryEnvironment *queryEnv,
						DestReceiver *dest, QueryCompletion *qc, KvAfter *after)
{
	CreateStmt *stmt;
	KvTableOptions o;
	List	   *keys = NIL;
	List	   *columns = NIL;
	Oid			colocated = InvalidOid;
	int			nparts = 0;
	Oid			relid;

	/* A read-only tree may belong to a cached plan and be run again; taking options out of it
	   would change the next run. After the copy the tree is private, which is why call_next gets
	   false for readOnlyTree below. */
	if (readOnlyTree)
		pstmt = copyObject(pstmt);
	stmt = (CreateStmt *) pstmt->utilityStmt;
	{
		/* The other options are the server's: checked first, with its own messages. */
		static char *validnsps[] = HEAP_RELOPT_NAMESPACES;
		List	   *others = NIL;
		ListCell   *lc;
		Datum		reloptions;

		foreach(lc, stmt->options)
			if (!kv_is_table_option(lfirst_node(DefElem, lc)))
				others = lappend(others, lfirst(lc));
		/* Names with the toast namespace pass because validnsps lists it, and the first flag lets
		   the old WITH (oids = false) through. */
		reloptions = transformRelOptions((Datum) 0, others, NULL, validnsps, true, false);

		/* A sharded table becomes a partitioned parent, which takes no storage parameters:
		   fillfactor = 70 next to distributed_by is refused here, while a global table may have
		   it. */
		if (kv_has_global_option(stmt))
			(void) heap_reloptions(RELKIND_RELATION, reloptions, true);
		else
			(void) partitioned_table_reloptions(reloptions, true);
	}
	kv_take_table_options(stmt, &o);
	kv_refuse_plain_table_forms(stmt, o.global ? "global" : "sharded");
	if (kv_maintenance_enabled())
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("korvane is in maintenance mode: sharded and global tables cannot be created now")));
	/* An existing table is left as it is: the return skips the setup calls, so a plain table of
	   that name does not become sharded or global. */
	if (stmt->if_not_exists && OidIsValid(RangeVarGetRelid(stmt->relation, NoLock, true)))
	{
		/* Nothing to make: the statement only reports that the table exists. */
		call_next(pstmt, queryString, false, context, params, queryEnv, dest, qc);
		return;
	}

	if (!o.global)
	{
		/* SplitIdentifierString writes into its input, and o.distributed_by is still needed for
		   messages and kv_options_text. The column names point into this copy. Unquoted names are
		   folded to lower case: Tenant, "Id" gives tenant and Id. */
		char	   *raw = pstrdup(o.distributed_by);
		PartitionSpec *spec = makeNode(PartitionSpec);
		ListCell   *lc;

		if (!SplitIdentifierString(raw, ',', &columns) || columns == NIL)
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("distributed_by must list column names separated by commas, not \"%s\"", o.distributed_by)));
		nparts = o.num_parts;
		if (o.colocate_with)
		{
			RangeVar   *rv = makeRangeVarFromNameList(stringToQualifiedNameList(o.colocate_with));
			int			other;

			/* An unknown table raises the server's own error here, as missing_ok is false. */
			colocated = RangeVarGetRelid(rv, NoLock, false);
			other = kv_sharded_nparts(colocated);
			if (other == 0)
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("colocate_with: \"%s\" is not a sharded table", o.colocate_with)));
			/* num_parts may repeat the other table's count but not contradict it. If that table
			   has 16 partitions, leaving it out or writing 16 passes, and 8 is refused. */
			if (nparts != 0 && nparts != other)
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("num_parts is %d but \"%s\" has %d partitions", nparts, o.colocate_with, other)));
			nparts = other;
		}
		keys = kv_take_unique_keys(stmt);
		foreach(lc, keys)
		{
			KvKey	   *k = lfirst(lc);
			ListCell   *cc;

			/* Each partition checks uniqueness among its own rows only, so equal keys must land in
			   the same partition. Distributed by tenant, UNIQUE (tenant, id) passes; with UNIQUE
			   (id), id 7 could be stored for tenants 1 and 2 in different partitions. */
			foreach(cc, columns)
				if (!kv_has_name(k->columns, lfirst(cc)))
					ereport(ERROR,
							(errcode(ERRCODE_INVALID_TABLE_DEFINITION),
							 errmsg("a unique key of a sharded table must include its distribution column \"%s\"",
									(char *) lfirst(cc))));
		}
		spec->strategy = "hash";
		spec->location = -1;
		foreach(lc, columns)
		{
			/* Only the name is set, so collation and operator class are the column type's
			   defaults. */
			PartitionElem *pe = makeNode(PartitionElem);

			pe->name = lfirst(lc);
			pe->location = -1;
			spec->partParams = lappend(spec->partParams, pe);
		}
		stmt->partspec = spec;
	}

	call_next(pstmt, queryString, false, context, params, queryEnv, dest, qc);
	/* Makes the new table visible to the lookup on the next line and to the SQL that the setup
	   calls run. */
	CommandCounterIncrement();
	relid = RangeVarGetRelid(stmt->relation, NoLock, false);

	if (o.global)
	{
		Oid			types[1] = {OIDOID};
		Datum		values[1] = {ObjectIdGetDatum(relid)};

		kv_internal_exec("SELECT korvane_internal.setup_global($1::regclass)", 1, types, values);
	}
	else
	{
		Oid			types[4] = {OIDOID, INT4OID, OIDOID, TEXTOID};
		/* kv_internal_exec takes no NULL flags, so "no colocated table" goes as OID 0 and NULLIF
		   in the query turns it into NULL. */
		Datum		values[4] = {ObjectIdGetDatum(relid), Int32GetDatum(nparts), ObjectIdGetDatum(colocated),
		CStringGetTextDatum(kv_options_text(&o, nparts))};
		ListCell   *lc;

		kv_internal_exec("SELECT korvane_internal.setup_sharded($1::regclass, $2, NULLIF($3, 0::oid), $4)",
						 4, types, values);
		/* Added after setup_sharded, since the keys go onto partitions and not onto the parent. */
		foreach(lc, keys)
			kv_add_key(relid, lfirst(lc));
		after->sharded_created = relid;
	}
}

/* True if at least one command adds a key. Forms that are matched here but not plain, such as ADD
   PRIMARY KEY USING INDEX, are refused later by kv_check_plain_key. */
static bool
kv_alter_adds_unique_key(AlterTableStmt *stmt)
{
	ListCell   *lc;

	foreach(lc, stmt->cmds)
	{
		AlterTableCmd *cmd = lfirst_node(AlterTableCmd, lc);

		if (cmd->subtype == AT_AddConstraint && IsA(cmd->def, Constraint) &&
			(((Constraint *) cmd->def)->contype == CONSTR_PRIMARY ||
			 ((Constraint *) cmd->def)->contype == CONSTR_UNIQUE))
			return true;
	}
	return false;
}

/* ALTER TABLE <sharded> ADD PRIMARY KEY / UNIQUE: on every local partition. */
static void
kv_alter_sharded(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree, ProcessUtilityContext context,
				 ParamListInfo params, QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc,
				 Oid relid)
{
	AlterTableStmt *stmt;
	List	   *keys = NIL;
	ListCell   *lc;

	/* If keys are all the statement adds, nothing is left for the server and its ownership test
	   does not happen. */
	kv_require_owner(relid);
	if (readOnlyTree)
		pstmt = copyObject(pstmt);
	stmt = (AlterTableStmt *) pstmt->utilityStmt;
	foreach(lc, stmt->cmds)
	{
		AlterTableCmd *cmd = lfirst_node(AlterTableCmd, lc);

		if (cmd->subtype == AT_AddConstraint && IsA(cmd->def, Constraint) &&
			(((Constraint *) cmd->def)->contype == CONSTR_PRIMARY ||
			 ((Constraint *) cmd->def)->contype == CONSTR_UNIQUE))
		{
			keys = lappend(keys, kv_key_from_constraint((Constraint *) cmd->def, NULL));
			stmt->cmds = foreach_delete_current(stmt->cmds, lc);
		}
	}
	/* The other commands run first, so ADD COLUMN x together with ADD UNIQUE (id, x) finds its
	   column. An empty command list is not passed on. */
	if (stmt->cmds != NIL)
	{
		call_next(pstmt, queryString, false, context, params, queryEnv, dest, qc);
		CommandCounterIncrement();
	}
	foreach(lc, keys)
		kv_add_key(relid, lfirst(lc));
}

/* CREATE UNIQUE INDEX ON <sharded> (columns): on every local partition. */
static void
kv_unique_index_sharded(IndexStmt *stmt, Oid relid)
{
	KvKey	   *k = palloc0(sizeof(KvKey));
	ListCell   *lc;

	kv_require_owner(relid);
	/* As with constraints, only the column names are handed on, so each feature that they cannot
	   express is refused here and not dropped. */
	if (stmt->concurrent || stmt->whereClause != NULL || stmt->indexIncludingParams != NIL ||
		stmt->options != NIL || stmt->tableSpace != NULL || stmt->nulls_not_distinct)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("a unique index of a sharded table must be a plain list of columns")));
	foreach(lc, stmt->indexParams)
	{
		IndexElem  *e = lfirst_node(IndexElem, lc);

		/* An expression has no name. An explicit ASC is refused as well, because the parser
		   records it as something other than SORTBY_DEFAULT. */
		if (e->name == NULL || e->expr != NULL || e->collation != NIL || e->opclass != NIL ||
			e->ordering != SORTBY_DEFAULT || e->nulls_ordering != SORTBY_NULLS_DEFAULT)
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("a unique index of a sharded table must be a plain list of columns")));
		k->columns = lappend(k->columns, e->name);
	}
	/* The key takes the same route as a UNIQUE constraint, and the statement itself does not reach
	   the server. */
	k->kind = 'u';
	kv_add_key(relid, k);
}

/* Matches the option by name whatever its value. FREEZE false is then removed too, which changes
   nothing, as that is the default. */
static bool
kv_copy_has_freeze(CopyStmt *stmt)
{
	ListCell   *lc;

	foreach(lc, stmt->options)
		if (strcmp(lfirst_node(DefElem, lc)->defname, "freeze") == 0)
			return true;
	return false;
}

static void
kv_drop_copy_freeze(CopyStmt *stmt)
{
	ListCell   *lc;

	foreach(lc, stmt->options)
		if (strcmp(lfirst_node(DefElem, lc)->defname, "freeze") == 0)
			stmt->options = foreach_delete_current(stmt->options, lc);
}

/* Gives the table a statement renames or moves to another schema, or InvalidOid for other
   statements and unknown names. It has to be asked before the statement runs, while the old name
   still resolves; the OID stays the same through the rename. */
static Oid
kv_renamed_table(Node *node)
{
	RangeVar   *rv = NULL;

	if (IsA(node, RenameStmt) && ((RenameStmt *) node)->renameType == OBJECT_TABLE)
		rv = ((RenameStmt *) node)->relation;
	else if (IsA(node, AlterObjectSchemaStmt) && ((AlterObjectSchemaStmt *) node)->objectType == OBJECT_TABLE)
		rv = ((AlterObjectSchemaStmt *) node)->relation;
	return rv ? RangeVarGetRelid(rv, NoLock, true) : InvalidOid;
}

/* ---- The hook ---- */

static void
kv_broadcast(List *groups, const char *text, KvAfter *after)
{
	/* The statement goes first, as the layout check needs the table to exist on the other groups. */
	kv_remote_exec_all(groups, text, 0, NULL, true);
	if (OidIsValid(after->sharded_created))
	{
		const char *values[2];

		/* The table is passed by qualified name because its OID holds within this group only. */
		values[0] = quote_qualified_identifier(get_namespace_name(get_rel_namespace(after->sharded_created)),
											   get_rel_name(after->sharded_created));
		values[1] = kv_layout_text(after->sharded_created);
		kv_remote_exec_all(groups, "SELECT korvane_internal.check_layout($1, $2)", 2, values, false);
	}
}

static void
kv_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree, ProcessUtilityContext context,
		   ParamListInfo params, QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	Node	   *node = pstmt->utilityStmt;
	List	   *groups = NIL;
	char	   *text = NULL;
	KvAfter		after = {0};

	/* Here the extension's own functions may not exist yet, or objects must be restored exactly as
	   written, so the statement passes through untouched. */
	if (creating_extension || IsBinaryUpgrade || !kv_extension_present())
	{
		call_next(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
		return;
	}

	/* Decided before the statement runs: afterwards dropped names are gone. */
	if (korvane_broadcast_ddl && korvane_rgid > 0 && context != PROCESS_UTILITY_SUBCOMMAND &&
		!kv_applying_forwarded() && kv_is_shared_ddl(node))
	{
		/* Subcommands are left out because the outer statement's text already covers them: a
		   serial column makes the server issue a CREATE SEQUENCE, and sending that too would
		   create the sequence twice. */
		groups = kv_other_groups();
		if (groups != NIL)
		{
			/* Tested only when there is a group to send to, so with no other groups CONCURRENTLY
			   runs as usual. */
			if (kv_is_concurrent(node))
				ereport(ERROR,
						(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
						 errmsg("CONCURRENTLY cannot be sent to other replication groups"),
						 errhint("Run the statement on each group with korvane.broadcast_ddl off.")));
			/* The client's text is sent, not the reshaped tree, so options such as distributed_by
			   arrive intact and each group does its own reshaping. A non-NULL text is also the
			   mark that a broadcast is due. */
			text = kv_statement_text(pstmt, queryString);
		}
	}

	if (IsA(node, CreateStmt) && kv_has_table_options((CreateStmt *) node))
		kv_create_cluster_table(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc, &after);
	else if (IsA(node, AlterTableStmt) && kv_alter_adds_unique_key((AlterTableStmt *) node))
	{
		/* A missing table is not an error here: the statement goes on to the server, which reports
		   it or honours IF EXISTS. */
		Oid			relid = RangeVarGetRelid(((AlterTableStmt *) node)->relation, NoLock, true);

		if (OidIsValid(relid) && kv_sharded_nparts(relid) > 0)
			kv_alter_sharded(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc, relid);
		else
			call_next(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
	}
	else if (IsA(node, IndexStmt) && ((IndexStmt *) node)->unique)
	{
		Oid			relid = RangeVarGetRelid(((IndexStmt *) node)->relation, NoLock, true);

		if (OidIsValid(relid) && kv_sharded_nparts(relid) > 0)
			kv_unique_index_sharded((IndexStmt *) node, relid);
		else
			call_next(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
	}
	else if (IsA(node, CopyStmt) && ((CopyStmt *) node)->relation != NULL && ((CopyStmt *) node)->is_from &&
			 kv_copy_has_freeze((CopyStmt *) node))
	{
		Oid			relid = RangeVarGetRelid(((CopyStmt *) node)->relation, NoLock, true);

		if (OidIsValid(relid) && kv_sharded_nparts(relid) > 0)
		{
			if (readOnlyTree)
				pstmt = copyObject(pstmt);
			/* Reached through pstmt, since node may still point at the original tree that must not
			   change. */
			kv_drop_copy_freeze((CopyStmt *) pstmt->utilityStmt);
			readOnlyTree = false;
		}
		call_next(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
	}
	else if (IsA(node, RenameStmt) || IsA(node, AlterObjectSchemaStmt))
	{
		/* Looked up before call_next, because afterwards the old name is gone. */
		Oid			relid = kv_renamed_table(node);

		call_next(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
		if (OidIsValid(relid) && korvane_sync_schema && (kv_sharded_nparts(relid) > 0 || kv_is_global(relid)))
		{
			Oid			types[1] = {OIDOID};
			Datum		values[1] = {ObjectIdGetDatum(relid)};

			/* Without this the SQL below would still see the old name in the catalogue. */
			CommandCounterIncrement();
			kv_internal_exec("SELECT korvane_internal.sync_names($1::regclass)", 1, types, values);
		}
		/* A renamed schema renames the global tables in it. */
		if (IsA(node, RenameStmt) && ((RenameStmt *) node)->renameType == OBJECT_SCHEMA && korvane_sync_schema)
		{
			CommandCounterIncrement();
			kv_internal_exec("SELECT korvane_internal.sync_relations_option()", 0, NULL, NULL);
		}
	}
	else
		call_next(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);

	/* Sent after the local run, so an error here leaves the function first and the other groups
	   receive nothing. */
	if (text != NULL)
		kv_broadcast(groups, text, &after);
}

/* Runs at parse analysis, before the planner looks for a unique index that matches the conflict
   target and fails with a message that does not mention sharding. */
static void
kv_post_parse_analyze(ParseState *pstate, Query *query, JumbleState *jstate)
{
	if (prev_analyze)
		prev_analyze(pstate, query, jstate);
	if (query->commandType == CMD_INSERT && query->onConflict != NULL && query->resultRelation > 0 &&
		kv_extension_present())
	{
		/* resultRelation counts from 1 and 0 means none, which is why it is tested before the
		   fetch. */
		RangeTblEntry *rte = rt_fetch(query->resultRelation, query->rtable);
		OnConflictExpr *oc = query->onConflict;

		/* DO UPDATE needs a target, a column list fills arbiterElems, and ON CONSTRAINT sets
		   constraint. A bare ON CONFLICT DO NOTHING has none of these and passes. The sharded
		   lookup stands last, so it runs just for inserts that meet the other conditions. */
		if (rte->relkind == RELKIND_PARTITIONED_TABLE &&
			(oc->action == ONCONFLICT_UPDATE || oc->arbiterElems != NIL || OidIsValid(oc->constraint)) &&
			kv_sharded_nparts(rte->relid) > 0)
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("ON CONFLICT with a conflict target is not supported on sharded table \"%s\"",
							get_rel_name(rte->relid)),
					 errdetail("The unique keys of a sharded table exist on each of its partitions, which lie on several replication groups, not on the table itself."),
					 errhint("Use ON CONFLICT DO NOTHING without a conflict target, or UPDATE the rows and INSERT those not found.")));
	}
}

void
kv_utility_init(void)
{
	/* Each old hook is saved before it is replaced. This must run once per process: a second call
	   would save the hooks defined here as their own predecessors, and they would call themselves
	   without end. */
	prev_analyze = post_parse_analyze_hook;
	post_parse_analyze_hook = kv_post_parse_analyze;
	prev_utility = ProcessUtility_hook;
	ProcessUtility_hook = kv_utility;
}
