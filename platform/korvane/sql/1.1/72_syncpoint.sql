
-- ---------------------------------------------------------------------------
-- Syncpoints: one commit sequence number together with the WAL position
-- every replication group had reached, so that a restore can bring all
-- groups to the same point.
--
-- The CSN is the microseconds since the epoch of the moment the syncpoint
-- is taken. The positions are read on every group first (the insert
-- position: where the group's next record goes), then every group writes
-- the syncpoint into its WAL as a logical message whose prefix is
--   KORVANE_SYNCPOINT csn <csn> ts: <YYYY-MM-DD hh:mm:ss.ffffff> UTC, <id> <lsn>, <id> <lsn>...
-- followed by a line break, so that the WAL dump prints the whole marker,
-- the record's own position included, on one line that ends right after
-- the last position. The messages are transactional and each group's
-- commit is flushed, so a syncpoint that was answered stays in every
-- group's WAL through a crash; a failure on any group answers none.
-- ---------------------------------------------------------------------------

CREATE PROCEDURE korvane.create_syncpoint(INOUT csn bigint, INOUT lsns text)
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    taken timestamptz := clock_timestamp();
    ids integer[] := '{}';
    positions text[] := '{}';
    pairs text[] := '{}';
    marker text;
    line text;
    id integer;
BEGIN
    PERFORM korvane_internal.own_group();
    FOR line IN
        SELECT * FROM korvane.broadcast_all_sql(
            $q$SELECT pg_catalog.current_setting('korvane.rgid') || ' ' || pg_catalog.pg_current_wal_insert_lsn()$q$,
            true, false)
    LOOP
        id := nullif(split_part(line, ' ', 1), '')::integer;
        IF id IS NULL OR id <= 0 THEN
            RAISE EXCEPTION 'a replication group without a group id answered the syncpoint: %', line
                USING ERRCODE = 'object_not_in_prerequisite_state';
        END IF;
        IF id = ANY (ids) THEN
            RAISE EXCEPTION 'replication group % answered the syncpoint twice', id
                USING ERRCODE = 'object_not_in_prerequisite_state';
        END IF;
        ids := ids || id;
        positions := positions || split_part(line, ' ', 2);
    END LOOP;
    IF cardinality(ids) = 0 THEN
        RAISE EXCEPTION 'no replication group answered the syncpoint'
            USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;

    csn := (extract(epoch FROM taken) * 1000000)::bigint;
    marker := format('KORVANE_SYNCPOINT csn %s ts: %s UTC', csn,
                     to_char(taken AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'));
    FOR i IN 1 .. cardinality(ids) LOOP
        marker := marker || format(', %s %s', ids[i], positions[i]);
        pairs := pairs || format('(%s,%s)', ids[i], positions[i]);
    END LOOP;

    -- Each group's commit flushes its marker, whatever the server's
    -- synchronous_commit, before the syncpoint is answered.
    PERFORM korvane.broadcast_all_sql(
        format('SELECT pg_catalog.set_config(%L, %L, true), pg_catalog.pg_logical_emit_message(true, %L, %L)',
               'synchronous_commit', 'local', marker || E'\n', ''),
        false, false);
    lsns := pairs::text;
END
$$;

REVOKE EXECUTE ON PROCEDURE korvane.create_syncpoint(bigint, text) FROM PUBLIC;
