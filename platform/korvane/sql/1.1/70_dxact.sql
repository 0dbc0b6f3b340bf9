
-- ---------------------------------------------------------------------------
-- Distributed transactions. The coordinator transaction of a two-phase
-- commit takes its global identifier here; the identifier carries the
-- coordinator's transaction id, which is made durable first, and the
-- coordinator's commit is flushed before it is reported, so that the
-- monitor (monitor.c) can tell how that transaction ended even after a
-- crash of the coordinator's server.
-- ---------------------------------------------------------------------------

CREATE FUNCTION korvane_internal.coordinator_xid() RETURNS bigint
AS 'MODULE_PATHNAME', 'korvane_coordinator_xid'
LANGUAGE C VOLATILE;

-- pgfdw:<unix seconds>:<coordinator group id>:<random>:<coordinator xid>:<pid>:<counter>:0
CREATE OR REPLACE FUNCTION korvane.get_twophase_gid() RETURNS text
LANGUAGE sql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT format('pgfdw:%s:%s:%s:%s:%s:%s:0',
                  extract(epoch FROM clock_timestamp())::bigint,
                  coalesce(nullif(current_setting('korvane.rgid', true), ''), '0'),
                  floor(random() * 2147483647)::bigint,
                  korvane_internal.coordinator_xid(),
                  pg_backend_pid(),
                  nextval('korvane_internal.twophase_gid_seq'))
$$;
