
-- ---------------------------------------------------------------------------
-- Membership: every group reaches every other one through a foreign server
-- korvane_rg_<id> of the wrapper korvane_fdw, listed in korvane.repgroups.
--
-- The wrapper uses postgres_fdw's handler without its validator, which
-- would refuse the options the cluster keeps on the servers (relations,
-- lumo_port). Options that are not connection or postgres_fdw options are
-- ignored when connecting.
-- ---------------------------------------------------------------------------

-- The stock wrapper for PostgreSQL servers with a few callbacks of the
-- library's around it (fdw.c).
CREATE FUNCTION korvane_internal.fdw_handler() RETURNS fdw_handler
AS 'MODULE_PATHNAME', 'korvane_fdw_handler'
LANGUAGE C STRICT;

CREATE FOREIGN DATA WRAPPER korvane_fdw HANDLER korvane_internal.fdw_handler;

-- The key=value elements of a text-array literal, checked. Values are not
-- repeated in errors: a user mapping's hold a password.
CREATE FUNCTION korvane_internal.option_list(literal text) RETURNS text[]
LANGUAGE plpgsql IMMUTABLE STRICT
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    items text[];
    item text;
    key text;
BEGIN
    BEGIN
        items := literal::text[];
    EXCEPTION WHEN OTHERS THEN
        RAISE EXCEPTION 'options are not a text-array literal of key=value elements'
            USING ERRCODE = 'invalid_parameter_value';
    END;
    FOREACH item IN ARRAY coalesce(items, '{}') LOOP
        IF item IS NULL OR position('=' IN item) = 0 THEN
            RAISE EXCEPTION 'an option is not of the form key=value'
                USING ERRCODE = 'invalid_parameter_value';
        END IF;
        key := split_part(item, '=', 1);
        IF key !~ '^[a-z_][a-z0-9_]*$' THEN
            RAISE EXCEPTION 'option name "%" is not valid', left(key, 63)
                USING ERRCODE = 'invalid_parameter_value';
        END IF;
    END LOOP;
    RETURN coalesce(items, '{}');
END
$$;

-- "name 'value', ..." of checked options, every name and value quoted.
CREATE FUNCTION korvane_internal.option_defs(items text[]) RETURNS text
LANGUAGE sql IMMUTABLE STRICT
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT string_agg(format('%I %L', split_part(i, '=', 1), substr(i, position('=' IN i) + 1)), ', ' ORDER BY o)
      FROM unnest(items) WITH ORDINALITY AS u(i, o)
$$;

-- Makes or re-sets this group's server for another group, its user mapping
-- for PUBLIC and its repgroups row. Called here by attach_node_to_cluster
-- and by the attach run on a joining group, as the user of the mapping:
-- whoever may attach groups may call it.
CREATE FUNCTION korvane_internal.define_group(group_id integer, server_options text[], mapping_options text[])
RETURNS void
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    srv text := 'korvane_rg_' || group_id;
    srv_oid oid;
    fdw text;
    drops text;
BEGIN
    IF NOT has_function_privilege(session_user, 'korvane.attach_node_to_cluster(text,text[],text)', 'EXECUTE') THEN
        RAISE EXCEPTION 'permission denied to change the replication groups of this group'
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    IF group_id <= 0 OR group_id = korvane_internal.own_group() THEN
        RAISE EXCEPTION 'replication group % cannot be defined here', group_id
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    server_options := korvane_internal.option_list(server_options::text);
    mapping_options := korvane_internal.option_list(mapping_options::text);

    SELECT s.oid, w.fdwname INTO srv_oid, fdw
      FROM pg_foreign_server s JOIN pg_foreign_data_wrapper w ON w.oid = s.srvfdw
     WHERE s.srvname = srv;
    IF srv_oid IS NULL THEN
        EXECUTE format('CREATE SERVER %I FOREIGN DATA WRAPPER korvane_fdw', srv);
        SELECT oid INTO srv_oid FROM pg_foreign_server WHERE srvname = srv;
    ELSIF fdw <> 'korvane_fdw' THEN
        RAISE EXCEPTION 'server "%" exists but does not belong to korvane', srv
            USING ERRCODE = 'duplicate_object';
    ELSE
        PERFORM korvane.drop_server_options(srv);
    END IF;
    IF cardinality(server_options) > 0 THEN
        EXECUTE format('ALTER SERVER %I OPTIONS (%s)', srv, korvane_internal.option_defs(server_options));
    END IF;

    IF NOT EXISTS (SELECT 1 FROM pg_user_mapping WHERE umserver = srv_oid AND umuser = 0) THEN
        EXECUTE format('CREATE USER MAPPING FOR PUBLIC SERVER %I', srv);
    ELSE
        SELECT string_agg(format('DROP %I', o.option_name), ', ') INTO drops
          FROM pg_user_mapping m, pg_options_to_table(m.umoptions) o
         WHERE m.umserver = srv_oid AND m.umuser = 0;
        IF drops IS NOT NULL THEN
            EXECUTE format('ALTER USER MAPPING FOR PUBLIC SERVER %I OPTIONS (%s)', srv, drops);
        END IF;
    END IF;
    IF cardinality(mapping_options) > 0 THEN
        EXECUTE format('ALTER USER MAPPING FOR PUBLIC SERVER %I OPTIONS (%s)', srv,
                       korvane_internal.option_defs(mapping_options));
    END IF;

    INSERT INTO korvane.repgroups (id, srvid) VALUES (group_id, srv_oid)
        ON CONFLICT (id) DO UPDATE SET srvid = EXCLUDED.srvid;
END
$$;

-- This group's own row, and no rows of groups outside the given members.
CREATE FUNCTION korvane_internal.set_members(members integer[]) RETURNS void
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    own integer := korvane_internal.own_group();
BEGIN
    IF NOT has_function_privilege(session_user, 'korvane.attach_node_to_cluster(text,text[],text)', 'EXECUTE') THEN
        RAISE EXCEPTION 'permission denied to change the replication groups of this group'
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    DELETE FROM korvane.repgroups WHERE id <> own AND id <> ALL (members);
    INSERT INTO korvane.repgroups (id, srvid) VALUES (own, NULL)
        ON CONFLICT (id) DO UPDATE SET srvid = NULL;
END
$$;

-- Joins this (new) group to the others: new_server holds the options by
-- which the others reach this group, other_servers those by which it
-- reaches each of them, user_mapping the credentials for all servers.
-- Each group's id is asked of the group itself. Everything happens in the
-- caller's transaction, here and on the other groups.
CREATE FUNCTION korvane.attach_node_to_cluster(new_server text, other_servers text[], user_mapping text)
RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    own integer := korvane_internal.own_group();
    self text[] := korvane_internal.option_list(new_server);
    mapping text[] := korvane_internal.option_list(user_mapping);
    ids integer[] := '{}';
    id integer;
BEGIN
    FOR i IN 1 .. coalesce(cardinality(other_servers), 0) LOOP
        id := korvane_internal.probe_rgid(korvane_internal.option_list(other_servers[i]), mapping);
        IF id = own THEN
            RAISE EXCEPTION 'server options % lead to this replication group (%)', i, own
                USING ERRCODE = 'invalid_parameter_value';
        END IF;
        IF id = ANY (ids) THEN
            RAISE EXCEPTION 'replication group % is given twice', id
                USING ERRCODE = 'invalid_parameter_value';
        END IF;
        ids := ids || id;
    END LOOP;

    PERFORM korvane_internal.set_members(ids);
    FOR i IN 1 .. cardinality(ids) LOOP
        PERFORM korvane_internal.define_group(ids[i], korvane_internal.option_list(other_servers[i]), mapping);
    END LOOP;
    FOR i IN 1 .. cardinality(ids) LOOP
        PERFORM korvane_internal.remote_exec(ids[i],
            'SELECT korvane_internal.define_group($1::integer, $2::text[], $3::text[])',
            ARRAY[own::text, self::text, mapping::text]);
    END LOOP;
END
$$;

-- Removes every option of a foreign server, so that the caller can set
-- them anew in the same transaction.
CREATE FUNCTION korvane.drop_server_options(server_name text) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    drops text;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_foreign_server WHERE srvname = server_name) THEN
        RAISE EXCEPTION 'server "%" does not exist', server_name USING ERRCODE = 'undefined_object';
    END IF;
    SELECT string_agg(format('DROP %I', o.option_name), ', ') INTO drops
      FROM pg_foreign_server s, pg_options_to_table(s.srvoptions) o
     WHERE s.srvname = server_name;
    IF drops IS NOT NULL THEN
        EXECUTE format('ALTER SERVER %I OPTIONS (%s)', server_name, drops);
    END IF;
END
$$;

-- Points this group's server for group rgid at a new primary. Waits at
-- most timeout seconds for locks (a concurrent update of the servers holds
-- their rows).
CREATE PROCEDURE korvane.update_foreign_server(rgid integer, host text, port integer, lumo_port integer, timeout integer)
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    srv text;
    opts text[];
    changes text[] := '{}';
    kv record;
BEGIN
    SELECT s.srvname, s.srvoptions INTO srv, opts
      FROM korvane.repgroups r JOIN pg_foreign_server s ON s.oid = r.srvid
     WHERE r.id = rgid;
    IF srv IS NULL THEN
        RAISE EXCEPTION 'replication group % has no foreign server here', rgid USING ERRCODE = 'undefined_object';
    END IF;
    IF host IS NULL OR port IS NULL OR lumo_port IS NULL THEN
        RAISE EXCEPTION 'host, port and lumo_port must be given' USING ERRCODE = 'null_value_not_allowed';
    END IF;
    IF coalesce(timeout, 0) > 0 THEN
        PERFORM set_config('lock_timeout', (timeout * 1000)::text, true);
    END IF;
    FOR kv IN SELECT * FROM (VALUES ('host', host), ('port', port::text), ('lumo_port', lumo_port::text)) AS v(k, v) LOOP
        changes := changes || format('%s %I %L',
            CASE WHEN EXISTS (SELECT 1 FROM pg_options_to_table(opts) o WHERE o.option_name = kv.k)
                 THEN 'SET' ELSE 'ADD' END, kv.k, kv.v);
    END LOOP;
    EXECUTE format('ALTER SERVER %I OPTIONS (%s)', srv, array_to_string(changes, ', '));
END
$$;
