/*
 * Holds one SQL script that builds the schema with its tables, views and functions. A test fills
 * velha.node_status and its callers read that through the two views; nodes_v shows the activity
 * column under the name state, while status_v shows the real state column. The request functions
 * check the caller, log the call and then apply at most a small effect. set_leader only logs, so a
 * test that wants a new leader must update leader_id itself. remove_node deletes the row and
 * returns true even for an unknown id.
 */
#pragma once
// A stand-in for the SQL face of the velha extension (schema velha in
// database velha_db), for tests of its callers that must put the group
// into states a real group shows only after faults: a read-only leader,
// an offline follower, a node the view does not hold. The status rows are
// whatever the test writes into velha.node_status; requests are recorded
// in velha.requests and accepted. Tests of the extension itself run the
// real one (platform/tests).

#include <string_view>

namespace vvz::testsupport::postgres {

// Runs once per database, since CREATE SCHEMA fails if the schema exists. Role checks use
// session_user because inside a SECURITY DEFINER function current_user is the owner. Those
// functions can still call the helpers revoked from PUBLIC, as they run with the owner's rights.
// Logging comes before the value checks: set_nquorum_and_minnodes(0, 1) returns false and changes
// no configuration, yet leaves a request with args {0,1}. A raised exception, such as a refused
// role, rolls the log row back too. $1 and $2 stand in where parameter and column names collide.
// The SQL must not contain the raw string's closing delimiter.
inline constexpr std::string_view kVelhaDoubleSQL = R"velha(
CREATE SCHEMA velha;
-- One row per node of the group, as this instance sees it.
CREATE TABLE velha.node_status (
    id integer PRIMARY KEY,                 -- the keeper number
    host text NOT NULL DEFAULT '',
    leader_id integer NOT NULL DEFAULT 0,
    term integer NOT NULL DEFAULT 1,
    online boolean NOT NULL DEFAULT false,
    state text NOT NULL DEFAULT 'UNKNOWN',
    last_known_state text NOT NULL DEFAULT 'UNKNOWN',
    error text,                             -- why the node is in NODE_ERROR
    activity text NOT NULL DEFAULT 'IDLE' CHECK (activity IN ('ACTIVE', 'IDLE'))
);

-- This instance's own configuration: one row.
CREATE TABLE velha.local_config (
    one boolean PRIMARY KEY DEFAULT true CHECK (one),
    id integer NOT NULL DEFAULT 0,
    term integer NOT NULL DEFAULT 1,
    nquorum integer NOT NULL DEFAULT 1,
    minnodes integer NOT NULL DEFAULT 1,
    sync_standbys_min integer NOT NULL DEFAULT 0
);
INSERT INTO velha.local_config DEFAULT VALUES;

-- Functions run on leadership events.
CREATE TABLE velha.callbacks (
    event text NOT NULL CHECK (event IN ('CANDIDATE_TO_LEADER', 'OFFERED_TO_LEADER')),
    func text NOT NULL,
    db text NOT NULL,
    executor text NOT NULL,
    PRIMARY KEY (event, func, db)
);

-- Every request received, oldest first.
CREATE TABLE velha.requests (
    seq bigserial PRIMARY KEY,
    call text NOT NULL,
    args text[] NOT NULL DEFAULT '{}',
    requested_by text NOT NULL DEFAULT session_user,
    requested_at timestamptz NOT NULL DEFAULT clock_timestamp()
);

CREATE VIEW velha.status_v AS
    SELECT id, leader_id, term, online, state, last_known_state, error
      FROM velha.node_status;

CREATE VIEW velha.nodes_v AS
    SELECT id, host, activity AS state
      FROM velha.node_status;

CREATE FUNCTION velha.config()
RETURNS TABLE (id integer, term integer, nquorum integer, minnodes integer)
LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$ SELECT c.id, c.term, c.nquorum, c.minnodes FROM velha.local_config c $$;

-- Requests change the group, so only superusers and replication roles
-- (the group's own users) may make them.
CREATE FUNCTION velha.check_caller() RETURNS void
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles
                    WHERE rolname = session_user AND (rolsuper OR rolreplication)) THEN
        RAISE EXCEPTION 'permission denied: role "%" may not change the group', session_user
              USING ERRCODE = 'insufficient_privilege';
    END IF;
END
$$;

CREATE FUNCTION velha.record_request(call text, args text[]) RETURNS void
LANGUAGE sql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$ INSERT INTO velha.requests (call, args) VALUES (call, args) $$;

CREATE FUNCTION velha.remove_node(node_id integer) RETURNS boolean
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    PERFORM velha.check_caller();
    PERFORM velha.record_request('remove_node', ARRAY[node_id::text]);
    DELETE FROM velha.node_status WHERE id = node_id;
    RETURN true;
END
$$;

CREATE FUNCTION velha.set_leader(node_id integer) RETURNS boolean
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    PERFORM velha.check_caller();
    PERFORM velha.record_request('set_leader', ARRAY[node_id::text]);
    RETURN true;
END
$$;

CREATE FUNCTION velha.set_nquorum_and_minnodes(nquorum integer, minnodes integer) RETURNS boolean
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    PERFORM velha.check_caller();
    PERFORM velha.record_request('set_nquorum_and_minnodes', ARRAY[nquorum::text, minnodes::text]);
    IF nquorum IS NULL OR minnodes IS NULL OR nquorum < 1 OR minnodes < 1 THEN
        RETURN false;
    END IF;
    UPDATE velha.local_config c SET nquorum = $1, minnodes = $2;
    RETURN true;
END
$$;

CREATE FUNCTION velha.set_sync_standbys_min(minimum integer) RETURNS boolean
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    PERFORM velha.check_caller();
    PERFORM velha.record_request('set_sync_standbys_min', ARRAY[minimum::text]);
    IF minimum IS NULL OR minimum < 0 THEN
        RETURN false;
    END IF;
    UPDATE velha.local_config SET sync_standbys_min = minimum;
    RETURN true;
END
$$;

CREATE FUNCTION velha.register_callback(event text, func text, db text, executor text) RETURNS boolean
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = session_user AND rolsuper) THEN
        RAISE EXCEPTION 'permission denied: only superusers may register callbacks'
              USING ERRCODE = 'insufficient_privilege';
    END IF;
    PERFORM velha.record_request('register_callback', ARRAY[event, func, db, executor]);
    INSERT INTO velha.callbacks AS c (event, func, db, executor)
         VALUES ($1, $2, $3, $4)
    ON CONFLICT ON CONSTRAINT callbacks_pkey DO UPDATE SET executor = EXCLUDED.executor;
    RETURN true;
END
$$;

REVOKE ALL ON FUNCTION velha.check_caller() FROM PUBLIC;
REVOKE ALL ON FUNCTION velha.record_request(text, text[]) FROM PUBLIC;
GRANT USAGE ON SCHEMA velha TO PUBLIC;
GRANT SELECT ON velha.status_v, velha.nodes_v, velha.local_config TO PUBLIC;
)velha";

}  // namespace vvz::testsupport::postgres
