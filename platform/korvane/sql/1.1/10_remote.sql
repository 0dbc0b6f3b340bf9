
-- ---------------------------------------------------------------------------
-- Sessions with the other replication groups.
--
-- The library keeps one session per other group, made from the group's
-- foreign server and user mapping; statements sent through it run inside
-- the caller's transaction (see remote.c).
-- ---------------------------------------------------------------------------

-- The id of this replication group; an error while it is not set.
CREATE FUNCTION korvane_internal.own_group() RETURNS integer
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    id integer := nullif(current_setting('korvane.rgid', true), '')::integer;
BEGIN
    IF id IS NULL OR id <= 0 THEN
        RAISE EXCEPTION 'korvane.rgid is not set on this server'
            USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;
    RETURN id;
END
$$;

-- Runs sql (with text parameters) on another group in this transaction.
CREATE FUNCTION korvane_internal.remote_exec(rgid integer, sql text, params text[] DEFAULT '{}')
RETURNS void
AS 'MODULE_PATHNAME', 'korvane_remote_exec'
LANGUAGE C STRICT VOLATILE;

-- The first column of each row sql yields on another group; in_xact false
-- uses a session of its own, outside this transaction.
CREATE FUNCTION korvane_internal.remote_query(rgid integer, sql text, in_xact boolean DEFAULT true)
RETURNS SETOF text
AS 'MODULE_PATHNAME', 'korvane_remote_query'
LANGUAGE C STRICT VOLATILE;

-- The group id of the server the options lead to.
CREATE FUNCTION korvane_internal.probe_rgid(server_options text[], mapping_options text[])
RETURNS integer
AS 'MODULE_PATHNAME', 'korvane_probe_rgid'
LANGUAGE C STRICT VOLATILE;

-- Runs sql on one group (this one included) within the caller's transaction.
CREATE FUNCTION korvane.execute_sql(rgid integer, sql text) RETURNS void
AS 'MODULE_PATHNAME', 'korvane_execute_sql'
LANGUAGE C STRICT VOLATILE
SET korvane.broadcast_ddl = off;

-- Runs sql on every group in ascending id order within the caller's
-- transaction; with returns_rows, the first column of every row.
CREATE FUNCTION korvane.broadcast_all_sql(sql text, returns_rows boolean DEFAULT false, serial boolean DEFAULT false)
RETURNS SETOF text
AS 'MODULE_PATHNAME', 'korvane_broadcast_all_sql'
LANGUAGE C STRICT VOLATILE
SET korvane.broadcast_ddl = off;
