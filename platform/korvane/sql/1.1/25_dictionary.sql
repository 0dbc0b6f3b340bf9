
-- ---------------------------------------------------------------------------
-- Consistency of the catalogue across the groups.
-- ---------------------------------------------------------------------------

-- What this group's catalogue says, in a form other groups compare with theirs.
CREATE FUNCTION korvane_internal.dictionary_state() RETURNS jsonb
LANGUAGE sql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT jsonb_build_object(
        'rgid', nullif(current_setting('korvane.rgid', true), '')::integer,
        'groups', (SELECT coalesce(jsonb_agg(id ORDER BY id), '[]') FROM korvane.repgroups),
        'sharded', (SELECT coalesce(jsonb_object_agg(format('%I.%I', s.nspname, s.relname), jsonb_build_object(
                        'nparts', s.nparts,
                        'colocated_with', (SELECT format('%I.%I', c.nspname, c.relname)
                                             FROM korvane.sharded_tables c WHERE c.rel = s.colocated_with),
                        'parts', (SELECT coalesce(jsonb_agg(p.rgid ORDER BY p.pnum), '[]')
                                    FROM korvane.parts p WHERE p.rel = s.rel))), '{}')
                      FROM korvane.sharded_tables s),
        'global', (SELECT coalesce(jsonb_agg(format('%I.%I', g.nspname, g.relname) ORDER BY g.nspname, g.relname), '[]')
                     FROM korvane.global_tables g))
$$;

-- Problems of the catalogue, here and against every other group: rows of
-- (relation, message, the groups concerned). A group that cannot be
-- reached ends the check with the connection error.
CREATE FUNCTION korvane.dictionary_check() RETURNS TABLE (relname text, message text, repgroups integer[])
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
#variable_conflict use_column
DECLARE
    own integer := korvane_internal.own_group();
    mine jsonb := korvane_internal.dictionary_state();
    theirs jsonb;
    r record;
    k text;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM korvane.repgroups g WHERE g.id = own) THEN
        RETURN QUERY SELECT 'korvane.repgroups'::text, format('replication group %s is not listed in its own catalogue', own), ARRAY[own];
    END IF;
    FOR r IN SELECT g.id, g.srvid, s.srvname FROM korvane.repgroups g
               LEFT JOIN pg_foreign_server s ON s.oid = g.srvid ORDER BY g.id LOOP
        IF r.id = own AND r.srvid IS NOT NULL THEN
            RETURN QUERY SELECT 'korvane.repgroups'::text, format('replication group %s refers to a foreign server in its own catalogue', own), ARRAY[own];
        ELSIF r.id <> own AND r.srvid IS NULL THEN
            RETURN QUERY SELECT 'korvane.repgroups'::text, format('replication group %s has no foreign server on group %s', r.id, own), ARRAY[own, r.id];
        ELSIF r.id <> own AND r.srvname IS DISTINCT FROM 'korvane_rg_' || r.id THEN
            RETURN QUERY SELECT 'korvane.repgroups'::text, format('the foreign server for replication group %s on group %s is missing or misnamed', r.id, own), ARRAY[own, r.id];
        END IF;
    END LOOP;
    FOR r IN SELECT s.nspname, s.relname, p.pnum, p.rgid, p.partrelid
               FROM korvane.parts p JOIN korvane.sharded_tables s ON s.rel = p.rel
              WHERE NOT EXISTS (SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
                                 WHERE n.nspname = s.nspname
                                   AND c.relname = s.relname || '_' || p.pnum || CASE WHEN p.rgid = own THEN '' ELSE '_fdw' END)
              ORDER BY 1, 2, 3 LOOP
        RETURN QUERY SELECT format('%I.%I', r.nspname, r.relname),
            format('partition %s of %I.%I is missing on replication group %s', r.pnum, r.nspname, r.relname, own), ARRAY[own];
    END LOOP;

    FOR r IN SELECT g.id FROM korvane.repgroups g WHERE g.srvid IS NOT NULL ORDER BY g.id LOOP
        SELECT v::jsonb INTO theirs
          FROM korvane_internal.remote_query(r.id, 'SELECT korvane_internal.dictionary_state()::text', false) v;
        IF (theirs->>'rgid')::integer IS DISTINCT FROM r.id THEN
            RETURN QUERY SELECT 'korvane.repgroups'::text, format('the foreign server for replication group %s on group %s leads to group %s', r.id, own, theirs->>'rgid'), ARRAY[own, r.id];
            CONTINUE;
        END IF;
        IF theirs->'groups' <> mine->'groups' THEN
            RETURN QUERY SELECT 'korvane.repgroups'::text, format('replication groups %s and %s list different groups: %s and %s', own, r.id, mine->'groups', theirs->'groups'), ARRAY[own, r.id];
        END IF;
        FOR k IN SELECT jsonb_object_keys(mine->'sharded') UNION SELECT jsonb_object_keys(theirs->'sharded') ORDER BY 1 LOOP
            IF NOT (theirs->'sharded' ? k) THEN
                RETURN QUERY SELECT k, format('sharded table %s is missing on replication group %s', k, r.id), ARRAY[r.id];
            ELSIF NOT (mine->'sharded' ? k) THEN
                RETURN QUERY SELECT k, format('sharded table %s is missing on replication group %s', k, own), ARRAY[own];
            ELSIF mine->'sharded'->k <> theirs->'sharded'->k THEN
                RETURN QUERY SELECT k, format('sharded table %s is partitioned or placed differently on replication groups %s and %s', k, own, r.id), ARRAY[own, r.id];
            END IF;
        END LOOP;
        FOR k IN SELECT jsonb_array_elements_text(mine->'global') EXCEPT SELECT jsonb_array_elements_text(theirs->'global') ORDER BY 1 LOOP
            RETURN QUERY SELECT k, format('global table %s is missing on replication group %s', k, r.id), ARRAY[r.id];
        END LOOP;
        FOR k IN SELECT jsonb_array_elements_text(theirs->'global') EXCEPT SELECT jsonb_array_elements_text(mine->'global') ORDER BY 1 LOOP
            RETURN QUERY SELECT k, format('global table %s is missing on replication group %s', k, own), ARRAY[own];
        END LOOP;
    END LOOP;
END
$$;
