
-- ---------------------------------------------------------------------------
-- Sharded tables: CREATE TABLE ... WITH (distributed_by = '...',
-- num_parts = N [, colocate_with = '...']) makes a table hash-partitioned
-- on the distribution columns. Partition n is the table <t>_n on the group
-- that holds it and the foreign table <t>_n_fdw elsewhere. Every group
-- builds the same layout from its own catalogue; the group where the
-- statement was issued checks that the others agree.
-- ---------------------------------------------------------------------------

-- Primary keys and unique constraints, which live on the local partitions.
CREATE TABLE korvane_internal.sharded_keys (
    rel oid NOT NULL,
    kind "char" NOT NULL CHECK (kind IN ('p', 'u')),
    columns text[] NOT NULL,
    PRIMARY KEY (rel, kind, columns)
);

CREATE FUNCTION korvane_internal.partition_key(rel regclass, OUT names text[], OUT types oid[])
LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT array_agg(a.attname::text ORDER BY k.ord), array_agg(a.atttypid ORDER BY k.ord)
      FROM pg_partitioned_table p,
           unnest(p.partattrs::int2[]) WITH ORDINALITY AS k(att, ord)
      JOIN pg_attribute a ON a.attnum = k.att
     WHERE p.partrelid = rel AND a.attrelid = rel
$$;

-- The group that holds each partition: those of the colocated table, or
-- the groups taken in turn in ascending id order.
CREATE FUNCTION korvane_internal.placement(nparts integer, colocated oid) RETURNS integer[]
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    ids integer[];
    result integer[] := '{}';
BEGIN
    IF colocated IS NOT NULL THEN
        SELECT array_agg(p.rgid ORDER BY p.pnum) INTO result FROM korvane.parts p WHERE p.rel = colocated;
        IF cardinality(result) IS DISTINCT FROM nparts THEN
            RAISE EXCEPTION 'the partitions of % are not all placed', colocated::regclass
                USING ERRCODE = 'object_not_in_prerequisite_state';
        END IF;
        RETURN result;
    END IF;
    SELECT array_agg(id ORDER BY id) INTO ids FROM korvane.repgroups;
    IF ids IS NULL THEN
        ids := ARRAY[korvane_internal.own_group()];
    END IF;
    FOR n IN 0 .. nparts - 1 LOOP
        result := result || ids[(n % cardinality(ids)) + 1];
    END LOOP;
    RETURN result;
END
$$;

-- Partition pnum of sharded table nsp.tbl (parent) as the foreign table
-- nsp.tbl_<pnum>_fdw on server srv, reading nsp.tbl_<pnum> there, owned
-- by the owner of the parent.
CREATE FUNCTION korvane_internal.create_foreign_partition(parent regclass, nsp text, tbl text, nparts integer,
                                                          pnum integer, srv text) RETURNS regclass
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    part text := tbl || '_' || pnum || '_fdw';
BEGIN
    EXECUTE format('CREATE FOREIGN TABLE %I.%I PARTITION OF %s FOR VALUES WITH (MODULUS %s, REMAINDER %s)'
                   ' SERVER %I OPTIONS (schema_name %L, table_name %L)',
                   nsp, part, parent, nparts, pnum, srv, nsp, tbl || '_' || pnum);
    EXECUTE format('ALTER FOREIGN TABLE %I.%I OWNER TO %I', nsp, part,
                   (SELECT pg_get_userbyid(c.relowner) FROM pg_class c WHERE c.oid = parent));
    RETURN format('%I.%I', nsp, part)::regclass;
END
$$;

-- Creates the partitions of a new sharded table and its catalogue rows.
CREATE FUNCTION korvane_internal.setup_sharded(rel regclass, nparts integer, colocated oid, options text)
RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    own integer := korvane_internal.own_group();
    place integer[] := korvane_internal.placement(nparts, colocated);
    nsp text;
    tbl text;
    owner text;
    part text;
    srv text;
BEGIN
    SELECT n.nspname, c.relname, pg_get_userbyid(c.relowner) INTO nsp, tbl, owner
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = rel;
    IF colocated IS NOT NULL AND
       (korvane_internal.partition_key(rel)).types IS DISTINCT FROM (korvane_internal.partition_key(colocated)).types THEN
        RAISE EXCEPTION 'colocated tables need distribution columns of the same types: % and %', rel, colocated::regclass
            USING ERRCODE = 'invalid_table_definition';
    END IF;
    IF octet_length(tbl || '_' || (nparts - 1) || '_fdw') > 63 THEN
        RAISE EXCEPTION 'table name "%" is too long to name its partitions', tbl
            USING ERRCODE = 'name_too_long';
    END IF;
    FOR n IN 0 .. nparts - 1 LOOP
        IF place[n + 1] = own THEN
            part := tbl || '_' || n;
            EXECUTE format('CREATE TABLE %I.%I PARTITION OF %s FOR VALUES WITH (MODULUS %s, REMAINDER %s)',
                           nsp, part, rel, nparts, n);
            EXECUTE format('ALTER TABLE %I.%I OWNER TO %I', nsp, part, owner);
        ELSE
            SELECT s.srvname INTO srv
              FROM korvane.repgroups r JOIN pg_foreign_server s ON s.oid = r.srvid WHERE r.id = place[n + 1];
            IF srv IS NULL THEN
                RAISE EXCEPTION 'replication group % holds partition % of % but has no foreign server here',
                                place[n + 1], n, rel USING ERRCODE = 'object_not_in_prerequisite_state';
            END IF;
            part := tbl || '_' || n || '_fdw';
            PERFORM korvane_internal.create_foreign_partition(rel, nsp, tbl, nparts, n, srv);
        END IF;
        INSERT INTO korvane.parts (rel, pnum, rgid, partrelid)
            VALUES (rel, n, place[n + 1], format('%I.%I', nsp, part)::regclass);
    END LOOP;
    INSERT INTO korvane.sharded_tables (rel, relname, nspname, nparts, colocated_with, options)
        VALUES (rel, tbl, nsp, nparts, colocated, options);
END
$$;

-- A primary key ('p') or unique constraint ('u') of a sharded table: on
-- each local partition, and remembered for partitions made later.
CREATE FUNCTION korvane_internal.add_sharded_key(rel regclass, kind "char", columns text[]) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    dist text[] := (korvane_internal.partition_key(rel)).names;
    own integer := korvane_internal.own_group();
    cols text;
    col text;
    part regclass;
BEGIN
    IF NOT (dist <@ columns) THEN
        RAISE EXCEPTION 'a unique key of sharded table % must include its distribution columns (%)',
                        rel, array_to_string(dist, ', ') USING ERRCODE = 'invalid_table_definition';
    END IF;
    SELECT string_agg(format('%I', c), ', ' ORDER BY o) INTO cols FROM unnest(columns) WITH ORDINALITY AS u(c, o);
    IF kind = 'p' THEN
        FOREACH col IN ARRAY columns LOOP
            EXECUTE format('ALTER TABLE %s ALTER COLUMN %I SET NOT NULL', rel, col);
        END LOOP;
    END IF;
    FOR part IN SELECT p.partrelid::regclass FROM korvane.parts p WHERE p.rel = add_sharded_key.rel AND p.rgid = own
                 ORDER BY p.pnum LOOP
        EXECUTE format('ALTER TABLE %s ADD %s (%s)', part, CASE kind WHEN 'p' THEN 'PRIMARY KEY' ELSE 'UNIQUE' END, cols);
    END LOOP;
    INSERT INTO korvane_internal.sharded_keys (rel, kind, columns) VALUES (rel, kind, columns)
        ON CONFLICT DO NOTHING;
END
$$;

-- Run by the group that created a sharded table on every other one: the
-- partitions must be placed alike everywhere.
CREATE FUNCTION korvane_internal.check_layout(table_name text, layout text) RETURNS void
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    mine text;
BEGIN
    SELECT array_agg(p.rgid ORDER BY p.pnum)::text INTO mine FROM korvane.parts p WHERE p.rel = to_regclass(table_name);
    IF mine IS DISTINCT FROM layout THEN
        RAISE EXCEPTION 'partitions of % are placed differently on replication group %: % there, % where the table was created',
                        table_name, korvane_internal.own_group(), coalesce(mine, '{}'), layout
            USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;
END
$$;

-- After a sharded or global table was renamed or moved to another schema:
-- its partitions follow and the catalogue keeps the new names.
CREATE FUNCTION korvane_internal.sync_names(rel regclass) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    nsp text;
    tbl text;
    p record;
    kind text;
    wanted text;
BEGIN
    SELECT n.nspname, c.relname INTO nsp, tbl
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = rel;
    FOR p IN SELECT k.pnum, c.relname AS pname, n.nspname AS pnsp, c.relkind
               FROM korvane.parts k JOIN pg_class c ON c.oid = k.partrelid
               JOIN pg_namespace n ON n.oid = c.relnamespace
              WHERE k.rel = sync_names.rel ORDER BY k.pnum LOOP
        kind := CASE p.relkind WHEN 'f' THEN 'FOREIGN TABLE' ELSE 'TABLE' END;
        wanted := tbl || '_' || p.pnum || CASE p.relkind WHEN 'f' THEN '_fdw' ELSE '' END;
        IF p.pnsp <> nsp THEN
            EXECUTE format('ALTER %s %I.%I SET SCHEMA %I', kind, p.pnsp, p.pname, nsp);
        END IF;
        IF p.pname <> wanted THEN
            EXECUTE format('ALTER %s %I.%I RENAME TO %I', kind, nsp, p.pname, wanted);
        END IF;
        IF p.relkind = 'f' THEN
            EXECUTE format('ALTER FOREIGN TABLE %I.%I OPTIONS (SET schema_name %L, SET table_name %L)',
                           nsp, wanted, nsp, tbl || '_' || p.pnum);
        END IF;
    END LOOP;
    UPDATE korvane.sharded_tables s SET nspname = nsp, relname = tbl WHERE s.rel = sync_names.rel;
    UPDATE korvane.global_tables g SET nspname = nsp, relname = tbl WHERE g.relid = sync_names.rel;
    IF FOUND THEN
        PERFORM korvane_internal.sync_relations_option();
    END IF;
END
$$;

-- Dropped tables leave the catalogue (unless korvane.sync_schema is off).
CREATE FUNCTION korvane_internal.on_sql_drop() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    dropped oid[];
BEGIN
    IF current_setting('korvane.sync_schema', true) = 'off' OR to_regclass('korvane.parts') IS NULL THEN
        RETURN;
    END IF;
    SELECT array_agg(objid) INTO dropped
      FROM pg_event_trigger_dropped_objects()
     WHERE classid = 'pg_class'::regclass AND objsubid = 0;
    IF dropped IS NULL THEN
        RETURN;
    END IF;
    DELETE FROM korvane.parts WHERE rel = ANY (dropped);
    DELETE FROM korvane.sharded_tables WHERE rel = ANY (dropped);
    DELETE FROM korvane_internal.sharded_keys WHERE rel = ANY (dropped);
    DELETE FROM korvane.global_tables WHERE relid = ANY (dropped);
    IF FOUND THEN
        PERFORM korvane_internal.sync_relations_option();
    END IF;
    DELETE FROM korvane_internal.global_targets WHERE relid = ANY (dropped);
END
$$;
