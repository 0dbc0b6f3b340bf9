
-- ---------------------------------------------------------------------------
-- Global tables: CREATE TABLE ... WITH (global) makes the same table on
-- every group. Statement triggers send what each statement wrote to the
-- groups the table forwards to (forward.c), which apply it without sending
-- it on. The groups a table forwards to are fixed when its objects are
-- (re)created, so a joining group is reached only once it holds a copy.
-- ---------------------------------------------------------------------------

CREATE TABLE korvane_internal.global_targets (
    relid oid NOT NULL,
    rgid integer NOT NULL,
    PRIMARY KEY (relid, rgid)
);

CREATE FUNCTION korvane_internal.forward_writes() RETURNS trigger
AS 'MODULE_PATHNAME', 'korvane_forward_writes'
LANGUAGE C;

CREATE FUNCTION korvane_internal.apply_rows(schema_name text, table_name text, operation text, rows text)
RETURNS bigint
AS 'MODULE_PATHNAME', 'korvane_apply_rows'
LANGUAGE C VOLATILE;

CREATE FUNCTION korvane_internal.refuse_writes() RETURNS trigger
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    RAISE EXCEPTION 'writes to %.% are blocked on this replication group', TG_TABLE_SCHEMA, TG_TABLE_NAME
        USING ERRCODE = 'read_only_sql_transaction';
END
$$;

CREATE FUNCTION korvane_internal.drop_trigger(rel regclass, name text) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = rel AND tgname = name AND tgparentid = 0) THEN
        EXECUTE format('DROP TRIGGER %I ON %s', name, rel);
    END IF;
END
$$;

CREATE FUNCTION korvane_internal.create_forwarding(rel regclass) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
BEGIN
    PERFORM korvane_internal.drop_trigger(rel, t)
       FROM unnest(ARRAY['korvane_forward_insert', 'korvane_forward_update',
                         'korvane_forward_delete', 'korvane_forward_truncate']) AS t;
    EXECUTE format('CREATE TRIGGER korvane_forward_insert AFTER INSERT ON %s'
                   ' REFERENCING NEW TABLE AS korvane_new'
                   ' FOR EACH STATEMENT EXECUTE FUNCTION korvane_internal.forward_writes()', rel);
    EXECUTE format('CREATE TRIGGER korvane_forward_update AFTER UPDATE ON %s'
                   ' REFERENCING OLD TABLE AS korvane_old NEW TABLE AS korvane_new'
                   ' FOR EACH STATEMENT EXECUTE FUNCTION korvane_internal.forward_writes()', rel);
    EXECUTE format('CREATE TRIGGER korvane_forward_delete AFTER DELETE ON %s'
                   ' REFERENCING OLD TABLE AS korvane_old'
                   ' FOR EACH STATEMENT EXECUTE FUNCTION korvane_internal.forward_writes()', rel);
    EXECUTE format('CREATE TRIGGER korvane_forward_truncate AFTER TRUNCATE ON %s'
                   ' FOR EACH STATEMENT EXECUTE FUNCTION korvane_internal.forward_writes()', rel);
END
$$;

CREATE FUNCTION korvane_internal.set_forward_targets(rel regclass) RETURNS void
LANGUAGE sql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
    DELETE FROM korvane_internal.global_targets WHERE relid = rel;
    INSERT INTO korvane_internal.global_targets (relid, rgid)
        SELECT rel, id FROM korvane.repgroups WHERE srvid IS NOT NULL;
$$;

-- The relations option of the servers of the other groups: every global
-- table as schema.name, each quoted unless it is made of lower-case
-- letters, digits and underscores only, by schema and then name, joined by
-- ", " -- the text the control tool forms from the catalogue and compares
-- with the servers' option.
CREATE FUNCTION korvane_internal.relations_option() RETURNS text
LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
    WITH q AS (
        SELECT n.nspname, c.relname,
               CASE WHEN translate(n.nspname, 'abcdefghijklmnopqrstuvwxyz0123456789_', '') = ''
                    THEN n.nspname::text ELSE '"' || replace(n.nspname, '"', '""') || '"' END
               || '.' ||
               CASE WHEN translate(c.relname, 'abcdefghijklmnopqrstuvwxyz0123456789_', '') = ''
                    THEN c.relname::text ELSE '"' || replace(c.relname, '"', '""') || '"' END AS item
          FROM korvane.global_tables g
          JOIN pg_class c ON c.oid = g.relid
          JOIN pg_namespace n ON n.oid = c.relnamespace)
    SELECT coalesce(string_agg(item, ', ' ORDER BY nspname, relname), '') FROM q
$$;

-- Brings the relations option of every server of another group in line
-- with the global tables of this group (an absent option counts as empty).
-- Servers are visited in group order; one already right is not touched.
CREATE FUNCTION korvane_internal.sync_relations_option() RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    wanted text := korvane_internal.relations_option();
    s record;
BEGIN
    FOR s IN SELECT f.srvname,
                    (SELECT substr(o, length('relations=') + 1) FROM unnest(f.srvoptions) o
                      WHERE o LIKE 'relations=%' LIMIT 1) AS current
               FROM korvane.repgroups r JOIN pg_foreign_server f ON f.oid = r.srvid
              ORDER BY r.id LOOP
        IF s.current IS NULL THEN
            IF wanted <> '' THEN
                EXECUTE format('ALTER SERVER %I OPTIONS (ADD relations %L)', s.srvname, wanted);
            END IF;
        ELSIF s.current <> wanted THEN
            EXECUTE format('ALTER SERVER %I OPTIONS (SET relations %L)', s.srvname, wanted);
        END IF;
    END LOOP;
END
$$;

CREATE FUNCTION korvane_internal.setup_global(rel regclass) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
BEGIN
    INSERT INTO korvane.global_tables (relid, relname, nspname)
        SELECT c.oid, c.relname, n.nspname
          FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = rel;
    PERFORM korvane_internal.set_forward_targets(rel);
    PERFORM korvane_internal.create_forwarding(rel);
    PERFORM korvane_internal.sync_relations_option();
END
$$;

-- Rebuilds this group's objects of a global table: its forwarding to every
-- group now in the cluster. With check_remote, the table must exist on
-- each of them (asked on sessions outside this transaction, which may
-- therefore be prepared).
CREATE FUNCTION korvane.recreate_global_table_objects(rel regclass, check_remote boolean DEFAULT true)
RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    qualified text;
    g integer;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM korvane.global_tables WHERE relid = rel) THEN
        RAISE EXCEPTION '% is not a global table', rel USING ERRCODE = 'invalid_parameter_value';
    END IF;
    SELECT format('%I.%I', n.nspname, c.relname) INTO qualified
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = rel;
    IF check_remote THEN
        FOR g IN SELECT id FROM korvane.repgroups WHERE srvid IS NOT NULL ORDER BY id LOOP
            IF NOT EXISTS (SELECT 1 FROM korvane_internal.remote_query(g,
                               format('SELECT 1 WHERE to_regclass(%L) IS NOT NULL', qualified), false)) THEN
                RAISE EXCEPTION 'global table % is missing on replication group %', qualified, g
                    USING ERRCODE = 'undefined_table';
            END IF;
        END LOOP;
    END IF;
    UPDATE korvane.global_tables t SET relname = c.relname, nspname = n.nspname
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
     WHERE c.oid = rel AND t.relid = rel AND (t.relname, t.nspname) IS DISTINCT FROM (c.relname, n.nspname);
    PERFORM korvane_internal.set_forward_targets(rel);
    PERFORM korvane_internal.create_forwarding(rel);
    PERFORM korvane_internal.sync_relations_option();
END
$$;

-- Blocks every write to a relation on this group (also those forwarded
-- from other groups) until write_protection_off. Replication apply is not
-- blocked.
CREATE FUNCTION korvane.write_protection_on(rel regclass) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = rel AND tgname = 'korvane_write_protection') THEN
        EXECUTE format('CREATE TRIGGER korvane_write_protection BEFORE INSERT OR UPDATE OR DELETE ON %s'
                       ' FOR EACH ROW EXECUTE FUNCTION korvane_internal.refuse_writes()', rel);
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = rel AND tgname = 'korvane_write_protection_truncate') THEN
        EXECUTE format('CREATE TRIGGER korvane_write_protection_truncate BEFORE TRUNCATE ON %s'
                       ' FOR EACH STATEMENT EXECUTE FUNCTION korvane_internal.refuse_writes()', rel);
    END IF;
END
$$;

CREATE FUNCTION korvane.write_protection_off(rel regclass) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
BEGIN
    PERFORM korvane_internal.drop_trigger(rel, 'korvane_write_protection');
    PERFORM korvane_internal.drop_trigger(rel, 'korvane_write_protection_truncate');
END
$$;

-- Write protection of every global table of this group, on (true) or off.
CREATE FUNCTION korvane.lock_global_tables(protect boolean DEFAULT true) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    rel regclass;
BEGIN
    FOR rel IN SELECT c.oid::regclass FROM korvane.global_tables g JOIN pg_class c ON c.oid = g.relid ORDER BY g.relid LOOP
        IF protect THEN
            PERFORM korvane.write_protection_on(rel);
        ELSE
            PERFORM korvane.write_protection_off(rel);
        END IF;
    END LOOP;
END
$$;
