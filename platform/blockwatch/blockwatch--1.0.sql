-- blockwatch 1.0: the map of pages changed since a WAL position, kept by the
-- library's background worker (the library is loaded through
-- shared_preload_libraries).

\echo Use "CREATE EXTENSION blockwatch" to load this file. \quit

-- What the map covers: every page changed by WAL records from tracked_from
-- up to tracked_upto is in it.
CREATE FUNCTION @extschema@.status(
    OUT tracked_from pg_lsn, OUT tracked_upto pg_lsn, OUT entries bigint, OUT capacity bigint, OUT resets bigint)
RETURNS record
AS 'MODULE_PATHNAME', 'blockwatch_status'
LANGUAGE C STRICT VOLATILE;

-- The pages changed since "since" (possibly more: pages are kept by chunks
-- of 1024), once the map has reached "upto" (waits for it). Fails when the
-- map starts after "since".
CREATE FUNCTION @extschema@.changed_blocks(since pg_lsn, upto pg_lsn DEFAULT NULL,
    OUT spcnode oid, OUT dbnode oid, OUT relnode oid, OUT forknum integer, OUT blkno bigint)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'blockwatch_changed_blocks'
LANGUAGE C CALLED ON NULL INPUT VOLATILE;

REVOKE ALL ON FUNCTION @extschema@.status() FROM PUBLIC;
REVOKE ALL ON FUNCTION @extschema@.changed_blocks(pg_lsn, pg_lsn) FROM PUBLIC;
