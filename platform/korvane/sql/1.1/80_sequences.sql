
-- ---------------------------------------------------------------------------
-- Global sequences.
--
-- A global sequence exists under one name on every group and hands out
-- values no other group hands out. Its range is cut into blocks of seqblk
-- values; each group draws from one block at a time with its own sequence
-- (the block's bounds are the sequence's MINVALUE and MAXVALUE there), and
-- claims the next free block from the group with the lowest id when its
-- block is used up. Claims are committed at once, whatever becomes of the
-- claiming transaction, so that no block is ever handed out twice.
--
-- korvane.sequence lists every global sequence on every group; the state
-- below is each group's own and is not dumped.
-- ---------------------------------------------------------------------------

-- This group's global sequences by object id, with the names korvane.sequence
-- knows them by (kept in step by the event trigger below).
CREATE TABLE korvane_internal.sequence_state (
    seqrel oid PRIMARY KEY,
    seqns text NOT NULL,
    seqname text NOT NULL
);

-- On the group with the lowest id: the number of the next free block.
CREATE TABLE korvane_internal.sequence_claims (
    seqns text NOT NULL,
    seqname text NOT NULL,
    next_block bigint NOT NULL,
    PRIMARY KEY (seqns, seqname)
);

-- The bounds of block n of a sequence: its first value, and the lower and
-- upper bound of the values in it. Ascending sequences fill their range
-- from seqmin up, descending ones from seqmax down.
CREATE FUNCTION korvane_internal.sequence_block(seqmin bigint, seqmax bigint, seqblk bigint, inc bigint, n bigint,
                                                OUT first_value bigint, OUT low bigint, OUT high bigint)
LANGUAGE plpgsql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    span numeric := seqblk::numeric * inc::numeric;
    start numeric;
    last numeric;
BEGIN
    IF inc > 0 THEN
        start := seqmin + n * span;
    ELSE
        start := seqmax + n * span;
    END IF;
    last := start + span - inc;
    IF least(start, last) < seqmin OR greatest(start, last) > seqmax THEN
        IF least(start, last) > seqmax OR greatest(start, last) < seqmin THEN
            RAISE EXCEPTION 'global sequence has no values left'
                USING ERRCODE = 'sequence_generator_limit_exceeded';
        END IF;
        start := greatest(least(start, seqmax), seqmin);
        last := greatest(least(last, seqmax), seqmin);
    END IF;
    first_value := start;
    low := least(start, last);
    high := greatest(start, last);
END
$$;

-- The statement that points this group's sequence at block n.
CREATE FUNCTION korvane_internal.sequence_block_sql(seqns text, seqname text, seqmin bigint, seqmax bigint,
                                                    seqblk bigint, inc bigint, n bigint)
RETURNS text
LANGUAGE sql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT format('ALTER SEQUENCE %I.%I MINVALUE %s MAXVALUE %s START %s RESTART %s', seqns, seqname, b.low, b.high, b.first_value,
                  b.first_value)
      FROM korvane_internal.sequence_block(seqmin, seqmax, seqblk, inc, n) b
$$;

-- The group that hands out blocks.
CREATE FUNCTION korvane_internal.claims_group() RETURNS integer
LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
    SELECT coalesce((SELECT min(id) FROM korvane.repgroups), korvane_internal.own_group())
$$;

-- Claims the next free block of a sequence; runs on the claims group.
CREATE FUNCTION korvane_internal.claim_block(seq_schema text, seq_name text) RETURNS bigint
LANGUAGE sql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
    UPDATE korvane_internal.sequence_claims SET next_block = next_block + 1
     WHERE seqns = seq_schema AND seqname = seq_name
    RETURNING next_block - 1
$$;

-- Makes a global sequence on every group. Options, as 'name=value':
-- as, minvalue, maxvalue, increment, cache, block_size, owned_by (a
-- column, schema-qualified where needed) and existsok (true: nothing
-- happens when the sequence is already global).
CREATE FUNCTION korvane.create_sequence(seq_schema text, seq_name text, options text[] DEFAULT '{}')
RETURNS void
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    opt text;
    key text;
    val text;
    typ text := 'bigint';
    minv bigint;
    maxv bigint;
    inc bigint := 1;
    cache bigint := 1;
    blk bigint := 65536;
    owned text := '';
    existsok boolean := false;
    groups integer[];
    claims integer;
    n integer := 0;
    g integer;
    create_sql text;
BEGIN
    FOREACH opt IN ARRAY options LOOP
        key := lower(btrim(split_part(opt, '=', 1)));
        val := btrim(substr(opt, strpos(opt, '=') + 1));
        IF strpos(opt, '=') = 0 THEN
            RAISE EXCEPTION 'sequence option % has no value', opt USING ERRCODE = 'invalid_parameter_value';
        END IF;
        CASE key
            WHEN 'as' THEN typ := lower(val);
            WHEN 'minvalue' THEN minv := val::bigint;
            WHEN 'maxvalue' THEN maxv := val::bigint;
            WHEN 'increment' THEN inc := val::bigint;
            WHEN 'cache' THEN cache := val::bigint;
            WHEN 'block_size' THEN blk := val::bigint;
            WHEN 'owned_by' THEN
                SELECT ' OWNED BY ' || string_agg(quote_ident(p), '.' ORDER BY i) INTO owned
                  FROM unnest(parse_ident(val)) WITH ORDINALITY AS x(p, i);
            WHEN 'existsok' THEN existsok := val::boolean;
            ELSE RAISE EXCEPTION 'unknown sequence option %', opt USING ERRCODE = 'invalid_parameter_value';
        END CASE;
    END LOOP;
    IF typ NOT IN ('smallint', 'integer', 'bigint', 'int2', 'int4', 'int8') THEN
        RAISE EXCEPTION 'sequence type % is not an integer type', typ USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF inc = 0 OR blk <= 0 THEN
        RAISE EXCEPTION 'increment must not be zero and block_size must be positive'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF EXISTS (SELECT 1 FROM korvane.sequence WHERE seqns = seq_schema AND seqname = seq_name) THEN
        IF existsok THEN
            RETURN;
        END IF;
        RAISE EXCEPTION 'global sequence %.% already exists', seq_schema, seq_name
            USING ERRCODE = 'duplicate_object';
    END IF;

    -- The bounds the server gives a sequence of that type and direction.
    create_sql := format('CREATE SEQUENCE %I.%I AS %s INCREMENT %s', seq_schema, seq_name, typ, inc)
        || coalesce(' MINVALUE ' || minv, '') || coalesce(' MAXVALUE ' || maxv, '')
        || format(' CACHE %s', cache) || owned;
    EXECUTE create_sql;
    SELECT s.min_value, s.max_value INTO minv, maxv
      FROM pg_sequences s WHERE s.schemaname = seq_schema AND s.sequencename = seq_name;

    SELECT array_agg(id ORDER BY id) INTO groups FROM korvane.repgroups;
    IF groups IS NULL THEN
        groups := ARRAY[korvane_internal.own_group()];
    END IF;
    claims := groups[1];

    -- Block k for the k-th group; the claims start after them.
    FOREACH g IN ARRAY groups LOOP
        IF g <> korvane_internal.own_group() THEN
            PERFORM korvane.execute_sql(g, create_sql);
        END IF;
        PERFORM korvane.execute_sql(g, korvane_internal.sequence_block_sql(seq_schema, seq_name, minv, maxv, blk,
                                                                            inc, n));
        PERFORM korvane.execute_sql(g, format(
            'INSERT INTO korvane.sequence(seqns, seqname, seqmin, seqmax, seqblk) VALUES (%L, %L, %s, %s, %s)',
            seq_schema, seq_name, minv, maxv, blk));
        PERFORM korvane.execute_sql(g, format(
            'INSERT INTO korvane_internal.sequence_state(seqrel, seqns, seqname) VALUES (%L::regclass, %L, %L)',
            format('%I.%I', seq_schema, seq_name), seq_schema, seq_name));
        n := n + 1;
    END LOOP;
    PERFORM korvane.execute_sql(claims, format(
        'INSERT INTO korvane_internal.sequence_claims(seqns, seqname, next_block) VALUES (%L, %L, %s)',
        seq_schema, seq_name, n));
END
$$;

-- The next value of a global sequence (a name the search path resolves,
-- or a schema-qualified one).
CREATE FUNCTION korvane.next_value(seq text) RETURNS bigint
LANGUAGE plpgsql
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    rel regclass := seq::regclass;
    st korvane_internal.sequence_state;
    meta korvane.sequence;
    inc bigint;
    blk bigint;
    claims integer;
BEGIN
    SELECT * INTO st FROM korvane_internal.sequence_state WHERE seqrel = rel;
    IF NOT FOUND THEN
        RAISE EXCEPTION '% is not a global sequence', seq USING ERRCODE = 'wrong_object_type';
    END IF;
    BEGIN
        RETURN pg_catalog.nextval(rel);
    EXCEPTION WHEN sequence_generator_limit_exceeded THEN
        NULL;
    END;
    -- The group's block is used up: the next free one.
    SELECT * INTO meta FROM korvane.sequence WHERE seqns = st.seqns AND seqname = st.seqname;
    SELECT s.increment_by INTO inc FROM pg_catalog.pg_sequences s
     WHERE s.schemaname = st.seqns AND s.sequencename = st.seqname;
    claims := korvane_internal.claims_group();
    IF claims = korvane_internal.own_group() THEN
        -- Claimed in this transaction: a rollback gives the block back
        -- together with the sequence's move to it.
        blk := korvane_internal.claim_block(st.seqns, st.seqname);
    ELSE
        -- Claimed over a session of its own and committed at once.
        SELECT r::bigint INTO blk FROM korvane_internal.remote_query(claims,
            format('SELECT korvane_internal.claim_block(%L, %L)', st.seqns, st.seqname), false) r;
    END IF;
    IF blk IS NULL THEN
        RAISE EXCEPTION 'no block claim for global sequence %.%', st.seqns, st.seqname
            USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;
    EXECUTE korvane_internal.sequence_block_sql(st.seqns, st.seqname, meta.seqmin, meta.seqmax, meta.seqblk, inc, blk);
    RETURN pg_catalog.nextval(rel);
END
$$;

-- A renamed or moved global sequence keeps its entry.
CREATE FUNCTION korvane_internal.on_sequence_ddl() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    r record;
    st korvane_internal.sequence_state;
    nsp text;
    rel text;
BEGIN
    IF to_regclass('korvane_internal.sequence_state') IS NULL THEN
        RETURN;
    END IF;
    FOR r IN SELECT objid FROM pg_event_trigger_ddl_commands() WHERE classid = 'pg_class'::regclass LOOP
        SELECT * INTO st FROM korvane_internal.sequence_state WHERE seqrel = r.objid;
        CONTINUE WHEN NOT FOUND;
        SELECT n.nspname, c.relname INTO nsp, rel
          FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = r.objid;
        CONTINUE WHEN nsp = st.seqns AND rel = st.seqname;
        UPDATE korvane.sequence SET seqns = nsp, seqname = rel WHERE seqns = st.seqns AND seqname = st.seqname;
        UPDATE korvane_internal.sequence_claims SET seqns = nsp, seqname = rel
         WHERE seqns = st.seqns AND seqname = st.seqname;
        UPDATE korvane_internal.sequence_state SET seqns = nsp, seqname = rel WHERE seqrel = r.objid;
    END LOOP;
END
$$;

-- A dropped global sequence leaves the list.
CREATE FUNCTION korvane_internal.on_sequence_drop() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    st korvane_internal.sequence_state;
BEGIN
    IF to_regclass('korvane_internal.sequence_state') IS NULL THEN
        RETURN;
    END IF;
    FOR st IN SELECT s.* FROM korvane_internal.sequence_state s
               JOIN pg_event_trigger_dropped_objects() d ON d.classid = 'pg_class'::regclass AND d.objid = s.seqrel
    LOOP
        DELETE FROM korvane.sequence WHERE seqns = st.seqns AND seqname = st.seqname;
        DELETE FROM korvane_internal.sequence_claims WHERE seqns = st.seqns AND seqname = st.seqname;
        DELETE FROM korvane_internal.sequence_state WHERE seqrel = st.seqrel;
    END LOOP;
END
$$;

CREATE EVENT TRIGGER korvane_sequence_ddl ON ddl_command_end
    WHEN TAG IN ('ALTER SEQUENCE', 'ALTER TABLE')
    EXECUTE FUNCTION korvane_internal.on_sequence_ddl();
CREATE EVENT TRIGGER korvane_sequence_drop ON sql_drop EXECUTE FUNCTION korvane_internal.on_sequence_drop();

REVOKE EXECUTE ON FUNCTION korvane_internal.on_sequence_ddl(), korvane_internal.on_sequence_drop() FROM PUBLIC;
-- Which sequences are global is no secret; drawing values from them needs
-- the sequence's own privileges.
GRANT SELECT ON korvane_internal.sequence_state TO PUBLIC;
