-- velha 1.0: the SQL face of a replication group's high availability,
-- created in database velha_db. The status and the configuration come from
-- the library's shared state, kept current by its background worker.

\echo Use "CREATE EXTENSION velha" to load this file. \quit

CREATE FUNCTION velha.status_rows(
    OUT id integer, OUT leader_id integer, OUT term integer, OUT online boolean,
    OUT state text, OUT last_known_state text, OUT error text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'velha_status_rows'
LANGUAGE C VOLATILE;

CREATE FUNCTION velha.nodes_rows(OUT id integer, OUT host text, OUT state text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'velha_nodes_rows'
LANGUAGE C VOLATILE;

-- Every member of the group as this node sees it; error says why this
-- node is in NODE_ERROR.
CREATE VIEW velha.status_v AS
    SELECT id, leader_id, term, online, state, last_known_state, error FROM velha.status_rows();

CREATE VIEW velha.nodes_v AS
    SELECT id, host, state FROM velha.nodes_rows();

CREATE FUNCTION velha.config(OUT id integer, OUT term integer, OUT nquorum integer, OUT minnodes integer)
RETURNS record
AS 'MODULE_PATHNAME', 'velha_config'
LANGUAGE C VOLATILE;

-- Changes to the group; each answers false when it was not done.
CREATE FUNCTION velha.remove_node(node_id integer) RETURNS boolean
AS 'MODULE_PATHNAME', 'velha_remove_node'
LANGUAGE C VOLATILE STRICT;

CREATE FUNCTION velha.set_leader(node_id integer) RETURNS boolean
AS 'MODULE_PATHNAME', 'velha_set_leader'
LANGUAGE C VOLATILE STRICT;

CREATE FUNCTION velha.set_nquorum_and_minnodes(nquorum integer, minnodes integer) RETURNS boolean
AS 'MODULE_PATHNAME', 'velha_set_nquorum_and_minnodes'
LANGUAGE C VOLATILE STRICT;

CREATE FUNCTION velha.set_sync_standbys_min(minimum integer) RETURNS boolean
AS 'MODULE_PATHNAME', 'velha_set_sync_standbys_min'
LANGUAGE C VOLATILE STRICT;

-- Used by velhactl add on the leader.
CREATE FUNCTION velha.add_node(node_id integer, host text, velha_port integer, pg_port integer, mode text)
RETURNS text
AS 'MODULE_PATHNAME', 'velha_add_node'
LANGUAGE C VOLATILE STRICT;

-- Called by every peer once a second.
CREATE FUNCTION velha.rpc_heartbeat(
    from_id integer, from_term bigint, from_state text, from_leader integer,
    config_version bigint, config text, lsn text,
    OUT id integer, OUT term bigint, OUT state text, OUT leader_id integer,
    OUT config_version bigint, OUT lsn text)
RETURNS record
AS 'MODULE_PATHNAME', 'velha_rpc_heartbeat'
LANGUAGE C VOLATILE;

-- Functions run on this node's way to leadership. Kept in a table, so
-- every follower has the rows the leader registered.
CREATE TABLE velha.callbacks (
    event text NOT NULL CHECK (event IN ('CANDIDATE_TO_LEADER', 'OFFERED_TO_LEADER')),
    func text NOT NULL CHECK (func <> ''),
    db text NOT NULL CHECK (db <> ''),
    executor text NOT NULL CHECK (executor <> ''),
    PRIMARY KEY (event, func, db)
);

CREATE FUNCTION velha.register_callback(event text, func text, db text, executor text) RETURNS boolean
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = session_user AND rolsuper) THEN
        RAISE EXCEPTION 'permission denied: only superusers may register callbacks'
              USING ERRCODE = 'insufficient_privilege';
    END IF;
    IF $1 IS NULL OR $2 IS NULL OR $3 IS NULL OR $4 IS NULL THEN
        RAISE EXCEPTION 'register_callback: arguments must not be null'
              USING ERRCODE = 'null_value_not_allowed';
    END IF;
    IF $1 NOT IN ('CANDIDATE_TO_LEADER', 'OFFERED_TO_LEADER') THEN
        RAISE EXCEPTION 'register_callback: unknown event "%"', $1
              USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF $2 !~ '^[A-Za-z_][A-Za-z0-9_$]*(\.[A-Za-z_][A-Za-z0-9_$]*)?$' THEN
        RAISE EXCEPTION 'register_callback: "%" is not a function name', $2
              USING ERRCODE = 'invalid_parameter_value';
    END IF;
    INSERT INTO velha.callbacks AS c (event, func, db, executor)
         VALUES ($1, $2, $3, $4)
    ON CONFLICT ON CONSTRAINT callbacks_pkey DO UPDATE SET executor = EXCLUDED.executor;
    RETURN true;
END
$$;

-- Every function checks its caller itself: the replication user need not
-- exist when the extension is created. The callback table is the
-- superusers' alone.
REVOKE ALL ON FUNCTION velha.register_callback(text, text, text, text) FROM PUBLIC;
GRANT USAGE ON SCHEMA velha TO PUBLIC;
GRANT SELECT ON velha.status_v, velha.nodes_v, velha.callbacks TO PUBLIC;

-- Between the leader and the follower taking over in a switchover.
CREATE FUNCTION velha.rpc_offer(from_id integer, from_term bigint) RETURNS boolean
AS 'MODULE_PATHNAME', 'velha_rpc_offer'
LANGUAGE C VOLATILE STRICT;

CREATE FUNCTION velha.rpc_commit(from_id integer, new_term bigint, fence_lsn text) RETURNS boolean
AS 'MODULE_PATHNAME', 'velha_rpc_commit'
LANGUAGE C VOLATILE STRICT;

-- Asked by a follower or a former leader that rejoins: how far a timeline
-- reaches in this node's history, as an LSN in bytes: where this node left
-- it, or the WAL it has on its current one; NULL when it is not part of it.
CREATE FUNCTION velha.rpc_timeline_end(
    tli integer, OUT current_tli integer, OUT leads boolean, OUT in_recovery boolean, OUT tli_end text)
RETURNS record
AS 'MODULE_PATHNAME', 'velha_rpc_timeline_end'
LANGUAGE C VOLATILE STRICT;

-- What velhactl add needs to build a referee, a node without the group's
-- data: the bootstrap superuser and the login roles with their password
-- verifiers (so the group's users reach it as they reach any member), and
-- the leader's server and access settings. For superusers and replication
-- roles, which can copy the whole cluster anyway.
CREATE FUNCTION velha.referee_bootstrap(OUT item text, OUT name text, OUT value text)
RETURNS SETOF record
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = session_user AND (rolsuper OR rolreplication)) THEN
        RAISE EXCEPTION 'permission denied: only superusers and replication roles may build a referee'
              USING ERRCODE = 'insufficient_privilege';
    END IF;
    RETURN QUERY SELECT 'superuser'::text, a.rolname::text, coalesce(a.rolpassword, '')
                   FROM pg_authid a WHERE a.oid = 10;
    RETURN QUERY SELECT 'role'::text, a.rolname::text,
                        concat_ws(' ', 'LOGIN',
                                  CASE WHEN a.rolsuper THEN 'SUPERUSER' END,
                                  CASE WHEN a.rolreplication THEN 'REPLICATION' END,
                                  CASE WHEN a.rolcreaterole THEN 'CREATEROLE' END,
                                  CASE WHEN a.rolcreatedb THEN 'CREATEDB' END,
                                  CASE WHEN a.rolbypassrls THEN 'BYPASSRLS' END) || '|' || coalesce(a.rolpassword, '')
                   FROM pg_authid a WHERE a.rolcanlogin AND a.oid <> 10 AND a.rolname !~ '^pg_' ORDER BY a.rolname;
    RETURN QUERY SELECT 'file'::text, 'postgresql.conf'::text, pg_read_file(current_setting('config_file'));
    RETURN QUERY SELECT 'file'::text, 'pg_hba.conf'::text, pg_read_file(current_setting('hba_file'));
END
$$;

-- Read by velhactl add as the replication user; nobody else needs it.
REVOKE ALL ON FUNCTION velha.referee_bootstrap() FROM PUBLIC;
DO $$
BEGIN
    IF EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = 'velha_replication_user') THEN
        GRANT EXECUTE ON FUNCTION velha.referee_bootstrap() TO velha_replication_user;
    END IF;
END
$$;

-- Elections: a candidate asks every member for its vote (trial round with
-- dry_run), and the elected node prepares its leadership on its own server.
CREATE FUNCTION velha.rpc_vote(
    candidate integer, term bigint, config_version bigint, tli integer, lsn text, dry_run boolean,
    OUT granted boolean, OUT voter_term bigint, OUT reason text)
RETURNS record
AS 'MODULE_PATHNAME', 'velha_rpc_vote'
LANGUAGE C VOLATILE STRICT;

CREATE FUNCTION velha.rpc_candidate(term bigint) RETURNS boolean
AS 'MODULE_PATHNAME', 'velha_rpc_candidate'
LANGUAGE C VOLATILE STRICT;
