-- korvane 1.0: the catalogue of distributed objects, maintenance mode,
-- two-phase identifiers and the description of the server's settings.

\echo Use "CREATE EXTENSION korvane" to load this file. \quit

-- Internal state that is never dumped with the catalogue.
CREATE SCHEMA korvane_internal;

-- Catalogue. Every table's rows travel with pg_dump of schema korvane.

CREATE TABLE korvane.repgroups (
    id integer PRIMARY KEY,
    srvid oid                        -- foreign server; NULL for the local group
);

CREATE TABLE korvane.sharded_tables (
    rel oid PRIMARY KEY,
    relname text NOT NULL,
    nspname text NOT NULL,
    nparts integer NOT NULL CHECK (nparts > 0),
    colocated_with oid,
    options text
);

CREATE TABLE korvane.global_tables (
    relid oid PRIMARY KEY,
    relname text NOT NULL,
    nspname text NOT NULL
);

CREATE TABLE korvane.parts (
    rel oid NOT NULL,
    pnum integer NOT NULL CHECK (pnum >= 0),
    rgid integer NOT NULL,
    partrelid oid,
    PRIMARY KEY (rel, pnum)
);

CREATE TABLE korvane.subparts (
    rel oid NOT NULL,
    snum integer NOT NULL,
    definition text NOT NULL,
    PRIMARY KEY (rel, snum)
);

CREATE TABLE korvane.sequence (
    seqns text NOT NULL,
    seqname text NOT NULL,
    seqmin bigint NOT NULL,
    seqmax bigint NOT NULL,
    seqblk bigint NOT NULL,
    PRIMARY KEY (seqns, seqname)
);

CREATE TABLE korvane.tablespaces (
    spcoid oid PRIMARY KEY,
    spcname text NOT NULL UNIQUE,
    location text NOT NULL
);

CREATE TABLE korvane.users (
    usename text PRIMARY KEY,
    system boolean NOT NULL DEFAULT false,   -- made by the system itself on every group
    passwd text
);

SELECT pg_catalog.pg_extension_config_dump('korvane.repgroups', '');
SELECT pg_catalog.pg_extension_config_dump('korvane.sharded_tables', '');
SELECT pg_catalog.pg_extension_config_dump('korvane.global_tables', '');
SELECT pg_catalog.pg_extension_config_dump('korvane.parts', '');
SELECT pg_catalog.pg_extension_config_dump('korvane.subparts', '');
SELECT pg_catalog.pg_extension_config_dump('korvane.sequence', '');
SELECT pg_catalog.pg_extension_config_dump('korvane.tablespaces', '');
SELECT pg_catalog.pg_extension_config_dump('korvane.users', 'WHERE NOT system');

-- Maintenance mode.
--
-- Every switch appends a row numbered from a sequence; the mode is the
-- value of the highest-numbered row the caller can see. Sequence numbers
-- follow the order of the calls, not of the commits, so the last call
-- among committed transactions wins, and a switch-off committed while a
-- switch-on is still open is overridden only if that switch-on came later.
-- No switch waits for another: nothing is updated in place and pruning
-- skips rows other sessions hold.

CREATE SEQUENCE korvane_internal.maintenance_seq;

CREATE TABLE korvane_internal.maintenance_log (
    seq bigint PRIMARY KEY,
    enabled boolean NOT NULL,
    switched_at timestamptz NOT NULL DEFAULT clock_timestamp()
);

CREATE FUNCTION korvane_internal.switch_maintenance(on_ boolean) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    my_seq bigint := nextval('korvane_internal.maintenance_seq');
BEGIN
    INSERT INTO korvane_internal.maintenance_log (seq, enabled) VALUES (my_seq, on_);
    -- Older rows no longer decide anything. Pruning is best effort: under
    -- repeatable read a row another session removed meanwhile ends it.
    BEGIN
        DELETE FROM korvane_internal.maintenance_log
         WHERE seq IN (SELECT l.seq FROM korvane_internal.maintenance_log l
                        WHERE l.seq < my_seq
                          FOR UPDATE SKIP LOCKED);
    EXCEPTION WHEN serialization_failure THEN
        NULL;
    END;
END
$$;

CREATE FUNCTION korvane.enable_maintenance() RETURNS void
LANGUAGE sql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$ SELECT korvane_internal.switch_maintenance(true) $$;

CREATE FUNCTION korvane.disable_maintenance() RETURNS void
LANGUAGE sql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$ SELECT korvane_internal.switch_maintenance(false) $$;

CREATE FUNCTION korvane.maintenance_enabled() RETURNS boolean
LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT coalesce((SELECT enabled FROM korvane_internal.maintenance_log
                      ORDER BY seq DESC LIMIT 1), false)
$$;

-- Two-phase commit identifiers:
--   pgfdw:<unix seconds>:<coordinator group id>:<random>:<coordinator xid>:<pid>:<counter>:0
-- The coordinator's transaction id is assigned here, so xact_status can
-- later tell how the coordinator transaction ended.

CREATE SEQUENCE korvane_internal.twophase_gid_seq;

CREATE FUNCTION korvane.get_twophase_gid() RETURNS text
LANGUAGE sql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT format('pgfdw:%s:%s:%s:%s:%s:%s:0',
                  extract(epoch FROM clock_timestamp())::bigint,
                  coalesce(nullif(current_setting('korvane.rgid', true), ''), '0'),
                  floor(random() * 2147483647)::bigint,
                  txid_current(),
                  pg_backend_pid(),
                  nextval('korvane_internal.twophase_gid_seq'))
$$;

-- How a transaction of this server ended: committed, aborted, active
-- (still running) or unknown (too old, or not yet assigned).
CREATE FUNCTION korvane.xact_status(xid bigint) RETURNS text
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    s text;
BEGIN
    BEGIN
        s := txid_status(xid);
    EXCEPTION WHEN invalid_parameter_value THEN
        RETURN 'unknown';
    END;
    RETURN CASE s
        WHEN 'committed' THEN 'committed'
        WHEN 'aborted' THEN 'aborted'
        WHEN 'in progress' THEN 'active'
        ELSE 'unknown'
    END;
END
$$;

-- The settable parameters of this server as a YAML sequence of
-- {name, vartype, minval, maxval, unit, enumvals}. Custom settings whose
-- names have no prefix are left out: the server cannot read them from its
-- configuration files, so they must not be offered for them.

CREATE FUNCTION korvane_internal.yaml_text(v text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT
AS $$ SELECT '''' || replace(replace(replace(v, E'\n', ' '), E'\r', ' '), '''', '''''') || '''' $$;

CREATE FUNCTION korvane.describe_config_yaml() RETURNS text
LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT coalesce(string_agg(
               '- name: ' || korvane_internal.yaml_text(s.name)
            || E'\n  vartype: ' || s.vartype
            || coalesce(E'\n  minval: ' || korvane_internal.yaml_text(s.min_val), '')
            || coalesce(E'\n  maxval: ' || korvane_internal.yaml_text(s.max_val), '')
            || coalesce(E'\n  unit: ' || korvane_internal.yaml_text(s.unit), '')
            || coalesce(E'\n  enumvals: ['
                        || (SELECT string_agg(korvane_internal.yaml_text(e), ', ' ORDER BY o)
                              FROM unnest(s.enumvals) WITH ORDINALITY AS u(e, o))
                        || ']', ''),
               E'\n' ORDER BY s.name), '[]') || E'\n'
      FROM pg_settings s
     WHERE s.context <> 'internal'
       AND NOT (s.category = 'Customized Options' AND strpos(s.name, '.') = 0)
$$;
