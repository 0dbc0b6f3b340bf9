
-- ---------------------------------------------------------------------------
-- Attributes of roles and schemas compared across the groups.
--
-- Each check gathers the object's state from this group and, over sessions
-- of their own, from every other group of korvane.repgroups, and answers
-- with one text: a JSON array of {"name", "type", "errors": [{"message",
-- "rgid"}]}, where an empty "errors" means that every group agrees. A
-- group that cannot be reached ends the check with the connection error.
-- Passwords take no part: their stored forms are salted on each group.
-- ---------------------------------------------------------------------------

-- What this group knows of a role, or NULL when it has none of that name.
CREATE FUNCTION korvane_internal.role_state(role_name text) RETURNS jsonb
LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT jsonb_build_object(
        'superuser', r.rolsuper,
        'inherit', r.rolinherit,
        'createrole', r.rolcreaterole,
        'createdb', r.rolcreatedb,
        'login', r.rolcanlogin,
        'replication', r.rolreplication,
        'bypassrls', r.rolbypassrls,
        'connection limit', r.rolconnlimit,
        'valid until', r.rolvaliduntil,
        'settings', (SELECT coalesce(jsonb_agg(c ORDER BY c), '[]') FROM unnest(r.rolconfig) c),
        'member of', (SELECT coalesce(jsonb_agg(g.rolname::text ORDER BY g.rolname), '[]')
                        FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid
                       WHERE m.member = r.oid))
      FROM pg_roles r WHERE r.rolname = role_name
$$;

-- What this group knows of a schema, or NULL when it has none of that name.
CREATE FUNCTION korvane_internal.schema_state(schema_name text) RETURNS jsonb
LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT jsonb_build_object(
        'owner', pg_get_userbyid(n.nspowner)::text,
        'privileges', (SELECT coalesce(jsonb_agg(a ORDER BY a), '[]')
                         FROM (SELECT x::text AS a FROM unnest(n.nspacl) x) acl))
      FROM pg_namespace n WHERE n.nspname = schema_name
$$;

-- The state of one object on every group: {"<rgid>": state or null}.
-- state_function is one of the two functions above.
-- It runs with the extension owner's rights, as the sessions with the other
-- groups need them; it reads only what every user may read anyway.
CREATE FUNCTION korvane_internal.states_everywhere(state_function text, object_name text) RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    own integer := korvane_internal.own_group();
    states jsonb := '{}';
    st jsonb;
    r record;
BEGIN
    IF state_function NOT IN ('role_state', 'schema_state') THEN
        RAISE EXCEPTION 'unknown state function %', state_function USING ERRCODE = 'invalid_parameter_value';
    END IF;
    EXECUTE format('SELECT korvane_internal.%I($1)', state_function) INTO st USING object_name;
    states := states || jsonb_build_object(own::text, st);
    FOR r IN SELECT g.id FROM korvane.repgroups g WHERE g.srvid IS NOT NULL AND g.id <> own ORDER BY g.id LOOP
        SELECT v::jsonb INTO st
          FROM korvane_internal.remote_query(r.id,
                   format('SELECT korvane_internal.%I(%L)::text', state_function, object_name), false) v;
        states := states || jsonb_build_object(r.id::text, st);
    END LOOP;
    RETURN states;
END
$$;

-- The findings over the states of states_everywhere: the groups lacking the
-- object, then, for every attribute whose value differs between groups, one
-- error per value naming the groups that have it.
CREATE FUNCTION korvane_internal.attribute_findings(object_type text, object_name text, states jsonb) RETURNS text
LANGUAGE plpgsql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    errors jsonb := '[]';
    missing jsonb;
    attr text;
    r record;
BEGIN
    SELECT jsonb_agg(k::integer ORDER BY k::integer) INTO missing
      FROM jsonb_each(states) e(k, v) WHERE jsonb_typeof(v) = 'null';
    IF missing IS NOT NULL THEN
        errors := errors || jsonb_build_array(jsonb_build_object(
            'message', format('%s %s does not exist', object_type, object_name), 'rgid', missing));
    END IF;
    FOR attr IN SELECT DISTINCT a FROM jsonb_each(states) e(k, v), jsonb_object_keys(v) a
                 WHERE jsonb_typeof(v) = 'object' ORDER BY 1 LOOP
        IF (SELECT count(DISTINCT v->attr) FROM jsonb_each(states) e(k, v) WHERE jsonb_typeof(v) = 'object') > 1 THEN
            FOR r IN SELECT v->attr AS val, jsonb_agg(k::integer ORDER BY k::integer) AS groups
                       FROM jsonb_each(states) e(k, v) WHERE jsonb_typeof(v) = 'object'
                      GROUP BY v->attr ORDER BY min(k::integer) LOOP
                errors := errors || jsonb_build_array(jsonb_build_object(
                    'message', format('%s %s: %s is %s', object_type, object_name, attr, coalesce(r.val::text, 'unset')),
                    'rgid', r.groups));
            END LOOP;
        END IF;
    END LOOP;
    RETURN jsonb_build_array(jsonb_build_object('name', object_name, 'type', object_type, 'errors', errors))::text;
END
$$;

-- Whether a role has the same attributes and memberships on every group.
CREATE FUNCTION korvane.check_user_attributes_json(role_name text) RETURNS text
LANGUAGE sql VOLATILE STRICT
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT korvane_internal.attribute_findings('role', role_name,
               korvane_internal.states_everywhere('role_state', role_name))
$$;

-- Whether a schema has the same owner and privileges on every group.
CREATE FUNCTION korvane.check_schema_attributes_json(schema_name text) RETURNS text
LANGUAGE sql VOLATILE STRICT
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT korvane_internal.attribute_findings('schema', schema_name,
               korvane_internal.states_everywhere('schema_state', schema_name))
$$;
