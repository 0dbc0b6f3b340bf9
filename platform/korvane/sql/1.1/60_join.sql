
-- ---------------------------------------------------------------------------
-- A group joining the cluster receives the schema of the whole server and
-- the rows of the catalogue from a ready group (pg_dumpall --schema-only,
-- then pg_dump --data-only --schema=korvane). The catalogue then holds the
-- source's object ids and its partitions as the source saw them:
--
--   restamp_oids()            object ids of this server, found by name;
--   attach_node_to_cluster()  foreign servers to and from every group;
--   restore_foreign_tables()  partitions held elsewhere as foreign tables,
--                             keys and forwarding of this group.
--
-- None of them takes the extension lock or more than row locks on the
-- catalogue, so they run while the joining transaction holds the lock.
-- ---------------------------------------------------------------------------

-- The relation of a schema and name, or NULL.
CREATE FUNCTION korvane_internal.relation_named(nsp text, rel text) RETURNS oid
LANGUAGE sql STABLE STRICT
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
     WHERE n.nspname = nsp AND c.relname = rel
$$;

-- Whether this group's catalogue may be copied to a joining group: its own
-- row and a korvane_rg_<id> server for every other group, no partition move
-- under way, and every relation the catalogue names present and in place.
CREATE FUNCTION korvane.is_schema_valid_for_dump() RETURNS boolean
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    own integer := nullif(current_setting('korvane.rgid', true), '')::integer;
BEGIN
    IF own IS NULL OR own <= 0 THEN
        RETURN false;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM korvane.repgroups WHERE id = own AND srvid IS NULL) THEN
        RETURN false;
    END IF;
    IF EXISTS (SELECT 1 FROM korvane.repgroups r LEFT JOIN pg_foreign_server s ON s.oid = r.srvid
                WHERE r.id <> own AND s.srvname IS DISTINCT FROM 'korvane_rg_' || r.id) THEN
        RETURN false;
    END IF;
    IF EXISTS (SELECT 1 FROM pg_subscription
                WHERE subdbid = (SELECT oid FROM pg_database WHERE datname = current_database())
                  AND subname LIKE 'korvane\_copy\_%') THEN
        RETURN false;
    END IF;
    IF EXISTS (SELECT 1 FROM korvane.sharded_tables t
                WHERE korvane_internal.relation_named(t.nspname, t.relname) IS DISTINCT FROM t.rel)
       OR EXISTS (SELECT 1 FROM korvane.global_tables t
                   WHERE korvane_internal.relation_named(t.nspname, t.relname) IS DISTINCT FROM t.relid) THEN
        RETURN false;
    END IF;
    -- Every partition: the relation of its expected name, attached to its
    -- table, local where this group holds it and foreign elsewhere.
    IF EXISTS (SELECT 1 FROM korvane.parts p JOIN korvane.sharded_tables t ON t.rel = p.rel
                WHERE NOT EXISTS (
                    SELECT 1 FROM pg_class c JOIN pg_inherits i ON i.inhrelid = c.oid
                     WHERE c.oid = p.partrelid AND i.inhparent = p.rel
                       AND c.oid = korvane_internal.relation_named(t.nspname,
                               t.relname || '_' || p.pnum || CASE WHEN p.rgid = own THEN '' ELSE '_fdw' END)
                       AND c.relkind = CASE WHEN p.rgid = own THEN 'r' ELSE 'f' END::"char")) THEN
        RETURN false;
    END IF;
    IF EXISTS (SELECT 1 FROM korvane.sharded_tables t
                WHERE (SELECT count(*) FROM korvane.parts p WHERE p.rel = t.rel) <> t.nparts) THEN
        RETURN false;
    END IF;
    RETURN true;
END
$$;

-- The statements that make the cluster's tablespaces on the server a psql
-- script runs on, in place of the tablespace section of a pg_dumpall
-- dump: one query whose rows psql runs (\gexec). "{rgid}" in a location
-- stands for the id of the group the script runs on. NULL when the
-- catalogue lists no tablespace.
CREATE FUNCTION korvane.dump_tablespaces() RETURNS text
LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT string_agg(format(
               'SELECT pg_catalog.format(%L, pg_catalog.replace(%L, %L, pg_catalog.current_setting(%L)))'
               ' WHERE NOT EXISTS (SELECT 1 FROM pg_catalog.pg_tablespace WHERE spcname = %L)' || E'\n\\gexec\n',
               'CREATE TABLESPACE ' || quote_ident(t.spcname)
                   || coalesce(' OWNER ' || quote_ident(pg_get_userbyid(s.spcowner)), '')
                   || ' LOCATION %L',
               t.location, '{rgid}', 'korvane.rgid', t.spcname),
           '' ORDER BY t.spcname)
      FROM korvane.tablespaces t LEFT JOIN pg_tablespace s ON s.spcname = t.spcname
$$;

-- The catalogue copied from another group, with this server's object ids:
-- tables and partitions by name (a partition by the name it has here,
-- local or foreign), tablespaces by name, foreign servers by group. A
-- table or tablespace of the catalogue missing here is an error; so is a
-- catalogue that names this group as held by a foreign server.
CREATE FUNCTION korvane.restamp_oids() RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
SET korvane.sync_schema = off
AS $$
DECLARE
    own integer := korvane_internal.own_group();
    missing record;
BEGIN
    CREATE TEMP TABLE korvane_restamp (old oid PRIMARY KEY, new oid) ON COMMIT DROP;
    INSERT INTO korvane_restamp (old, new)
        SELECT t.rel, korvane_internal.relation_named(t.nspname, t.relname) FROM korvane.sharded_tables t
        UNION
        SELECT g.relid, korvane_internal.relation_named(g.nspname, g.relname) FROM korvane.global_tables g
        ON CONFLICT DO NOTHING;
    SELECT t.nspname, t.relname INTO missing
      FROM korvane.sharded_tables t LEFT JOIN korvane_restamp m ON m.old = t.rel WHERE m.new IS NULL LIMIT 1;
    IF FOUND THEN
        RAISE EXCEPTION 'sharded table %.% of the catalogue does not exist here', quote_ident(missing.nspname), quote_ident(missing.relname)
            USING ERRCODE = 'undefined_table';
    END IF;
    SELECT g.nspname, g.relname INTO missing
      FROM korvane.global_tables g LEFT JOIN korvane_restamp m ON m.old = g.relid WHERE m.new IS NULL LIMIT 1;
    IF FOUND THEN
        RAISE EXCEPTION 'global table %.% of the catalogue does not exist here', quote_ident(missing.nspname), quote_ident(missing.relname)
            USING ERRCODE = 'undefined_table';
    END IF;
    SELECT t.spcname INTO missing
      FROM korvane.tablespaces t WHERE NOT EXISTS (SELECT 1 FROM pg_tablespace s WHERE s.spcname = t.spcname) LIMIT 1;
    IF FOUND THEN
        RAISE EXCEPTION 'tablespace % of the catalogue does not exist here', quote_ident(missing.spcname)
            USING ERRCODE = 'undefined_object';
    END IF;
    IF EXISTS (SELECT 1 FROM korvane.repgroups WHERE id = own AND srvid IS NOT NULL) THEN
        -- The copied row of this group's own id says another server holds
        -- it: the copy came from a group that took this id for another.
        RAISE EXCEPTION 'the copied catalogue reaches replication group % through a foreign server', own
            USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;

    -- Colocation first, while the old ids still tell the tables apart.
    UPDATE korvane.sharded_tables t SET colocated_with = m.new
      FROM korvane_restamp m WHERE m.old = t.colocated_with AND m.old <> m.new;
    UPDATE korvane.parts p SET rel = m.new FROM korvane_restamp m WHERE m.old = p.rel AND m.old <> m.new;
    UPDATE korvane.subparts p SET rel = m.new FROM korvane_restamp m WHERE m.old = p.rel AND m.old <> m.new;
    UPDATE korvane.sharded_tables t SET rel = m.new FROM korvane_restamp m WHERE m.old = t.rel AND m.old <> m.new;
    UPDATE korvane.global_tables g SET relid = m.new FROM korvane_restamp m WHERE m.old = g.relid AND m.old <> m.new;

    UPDATE korvane.parts p
       SET partrelid = coalesce(
               korvane_internal.relation_named(t.nspname, t.relname || '_' || p.pnum
                   || CASE WHEN p.rgid = own THEN '' ELSE '_fdw' END),
               korvane_internal.relation_named(t.nspname, t.relname || '_' || p.pnum
                   || CASE WHEN p.rgid = own THEN '_fdw' ELSE '' END))
      FROM korvane.sharded_tables t WHERE t.rel = p.rel;
    UPDATE korvane.tablespaces t SET spcoid = s.oid FROM pg_tablespace s WHERE s.spcname = t.spcname AND t.spcoid <> s.oid;
    UPDATE korvane.repgroups r
       SET srvid = CASE WHEN r.id = own THEN NULL
                        ELSE (SELECT s.oid FROM pg_foreign_server s WHERE s.srvname = 'korvane_rg_' || r.id) END;
    DROP TABLE korvane_restamp;
END
$$;

-- What another group's catalogue keeps besides the dumped tables: the
-- unique keys of the sharded tables, by table name.
CREATE FUNCTION korvane_internal.sharded_keys_state() RETURNS jsonb
LANGUAGE sql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT coalesce(jsonb_agg(jsonb_build_object('nsp', t.nspname, 'rel', t.relname, 'kind', k.kind::text,
                                                 'columns', to_jsonb(k.columns))
                              ORDER BY t.nspname, t.relname, k.kind, k.columns), '[]')
      FROM korvane_internal.sharded_keys k JOIN korvane.sharded_tables t ON t.rel = k.rel
$$;

-- One partition of a sharded table made the way this group must hold it:
-- local when the catalogue places it here, else a foreign table on the
-- server of its group. A local table that is to become foreign must be
-- empty (the copy of a schema brings none of its rows).
CREATE FUNCTION korvane_internal.restore_partition(rel oid, pnum integer, rgid integer) RETURNS oid
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
SET korvane.sync_schema = off
AS $$
DECLARE
    own integer := korvane_internal.own_group();
    t record;
    local_oid oid;
    foreign_oid oid;
    srv text;
    has_rows boolean;
BEGIN
    SELECT s.nspname, s.relname, s.nparts INTO t
      FROM korvane.sharded_tables s JOIN pg_class c ON c.oid = s.rel WHERE s.rel = restore_partition.rel;
    local_oid := korvane_internal.relation_named(t.nspname, t.relname || '_' || pnum);
    foreign_oid := korvane_internal.relation_named(t.nspname, t.relname || '_' || pnum || '_fdw');
    IF rgid = own THEN
        IF local_oid IS NULL THEN
            RAISE EXCEPTION 'partition % of %.% is placed on replication group % but does not exist there',
                            pnum, quote_ident(t.nspname), quote_ident(t.relname), own
                USING ERRCODE = 'undefined_table';
        END IF;
        IF foreign_oid IS NOT NULL THEN
            EXECUTE format('DROP FOREIGN TABLE %I.%I', t.nspname, t.relname || '_' || pnum || '_fdw');
        END IF;
        IF NOT EXISTS (SELECT 1 FROM pg_inherits WHERE inhrelid = local_oid AND inhparent = rel) THEN
            EXECUTE format('ALTER TABLE %I.%I ATTACH PARTITION %I.%I FOR VALUES WITH (MODULUS %s, REMAINDER %s)',
                           t.nspname, t.relname, t.nspname, t.relname || '_' || pnum, t.nparts, pnum);
        END IF;
        RETURN local_oid;
    END IF;

    SELECT s.srvname INTO srv
      FROM korvane.repgroups r JOIN pg_foreign_server s ON s.oid = r.srvid WHERE r.id = rgid;
    IF srv IS NULL THEN
        RAISE EXCEPTION 'replication group % holds partition % of %.% but has no foreign server here',
                        rgid, pnum, quote_ident(t.nspname), quote_ident(t.relname)
            USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;
    IF local_oid IS NOT NULL THEN
        EXECUTE format('SELECT EXISTS (SELECT 1 FROM ONLY %I.%I)', t.nspname, t.relname || '_' || pnum) INTO has_rows;
        IF has_rows THEN
            RAISE EXCEPTION 'partition % of %.% holds rows here but is placed on replication group %',
                            pnum, quote_ident(t.nspname), quote_ident(t.relname), rgid
                USING ERRCODE = 'object_not_in_prerequisite_state';
        END IF;
        EXECUTE format('DROP TABLE %I.%I', t.nspname, t.relname || '_' || pnum);
    END IF;
    IF foreign_oid IS NOT NULL AND EXISTS (
           SELECT 1 FROM pg_foreign_table f JOIN pg_inherits i ON i.inhrelid = f.ftrelid
            WHERE f.ftrelid = foreign_oid AND i.inhparent = rel
              AND f.ftserver = (SELECT oid FROM pg_foreign_server WHERE srvname = srv)) THEN
        EXECUTE format('ALTER FOREIGN TABLE %I.%I OPTIONS (SET schema_name %L, SET table_name %L)',
                       t.nspname, t.relname || '_' || pnum || '_fdw', t.nspname, t.relname || '_' || pnum);
        RETURN foreign_oid;
    END IF;
    IF foreign_oid IS NOT NULL THEN
        EXECUTE format('DROP FOREIGN TABLE %I.%I', t.nspname, t.relname || '_' || pnum || '_fdw');
    END IF;
    RETURN korvane_internal.create_foreign_partition(rel::regclass, t.nspname, t.relname, t.nparts, pnum, srv);
END
$$;

-- After restamp_oids and the attach: every partition in the form the
-- catalogue places it (the local copies the schema copy made of partitions
-- held elsewhere become foreign tables), the unique keys of the sharded
-- tables as another group keeps them, and the forwarding of every global
-- table to every other group. Running it again changes nothing.
CREATE FUNCTION korvane.restore_foreign_tables() RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
SET korvane.sync_schema = off
AS $$
DECLARE
    pt record;
    k record;
    g regclass;
    peer integer;
    keys jsonb;
    table_oid oid;
BEGIN
    FOR pt IN SELECT x.rel, x.pnum, x.rgid FROM korvane.parts x ORDER BY x.rel, x.pnum LOOP
        UPDATE korvane.parts x SET partrelid = korvane_internal.restore_partition(pt.rel, pt.pnum, pt.rgid)
         WHERE x.rel = pt.rel AND x.pnum = pt.pnum;
    END LOOP;

    SELECT min(id) INTO peer FROM korvane.repgroups WHERE srvid IS NOT NULL;
    IF peer IS NOT NULL AND EXISTS (SELECT 1 FROM korvane.sharded_tables) THEN
        SELECT v::jsonb INTO keys
          FROM korvane_internal.remote_query(peer, 'SELECT korvane_internal.sharded_keys_state()::text') v;
        FOR k IN SELECT e->>'nsp' AS nsp, e->>'rel' AS relname, (e->>'kind')::"char" AS kind,
                        ARRAY(SELECT jsonb_array_elements_text(e->'columns')) AS columns
                   FROM jsonb_array_elements(coalesce(keys, '[]')) e LOOP
            table_oid := korvane_internal.relation_named(k.nsp, k.relname);
            IF table_oid IS NOT NULL AND EXISTS (SELECT 1 FROM korvane.sharded_tables s WHERE s.rel = table_oid) THEN
                INSERT INTO korvane_internal.sharded_keys (rel, kind, columns) VALUES (table_oid, k.kind, k.columns)
                    ON CONFLICT DO NOTHING;
            END IF;
        END LOOP;
    END IF;

    FOR g IN SELECT c.oid::regclass FROM korvane.global_tables t JOIN pg_class c ON c.oid = t.relid ORDER BY t.relid LOOP
        PERFORM korvane_internal.set_forward_targets(g);
        PERFORM korvane_internal.create_forwarding(g);
    END LOOP;
END
$$;

REVOKE EXECUTE ON FUNCTION korvane.restamp_oids(), korvane.restore_foreign_tables() FROM PUBLIC;
REVOKE EXECUTE ON FUNCTION korvane_internal.relation_named(text, text),
    korvane_internal.restore_partition(oid, integer, integer) FROM PUBLIC;
