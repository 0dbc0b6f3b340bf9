
-- ---------------------------------------------------------------------------
-- Partition moves. The control tool moves partition n of a sharded table t
-- from a source group to a destination group by logical replication: the
-- destination makes an empty, unattached table t_n (part_create), a
-- subscription korvane_copy_<worker> fills it from the source's t_n, writes
-- to the source's t_n are blocked (write_protection_on) for the last catch
-- up, and part_moved makes the move final on every group: the destination
-- attaches its t_n, the source swaps its t_n for the foreign table t_n_fdw,
-- every other group points its t_n_fdw at the destination. part_drop and
-- rebalance_cleanup_local remove what a failed move left.
-- ---------------------------------------------------------------------------

-- Marks of move jobs, published with the relation a job replicates (each
-- job only its own row): a job bumps its mark on the source once writes
-- are blocked, and the destination holds every row written before the
-- block once it has applied the new mark.
CREATE TABLE korvane_internal.move_marks (job text PRIMARY KEY, n bigint NOT NULL DEFAULT 0);

-- The catalogue row of a sharded table; an error for any other relation.
CREATE FUNCTION korvane_internal.sharded_table(rel regclass, OUT nspname text, OUT relname text, OUT nparts integer)
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    SELECT s.nspname, s.relname, s.nparts INTO nspname, relname, nparts
      FROM korvane.sharded_tables s WHERE s.rel = sharded_table.rel;
    IF NOT FOUND THEN
        RAISE EXCEPTION '% is not a sharded table', rel USING ERRCODE = 'wrong_object_type';
    END IF;
END
$$;

CREATE FUNCTION korvane_internal.check_partition(rel regclass, pnum integer, nparts integer) RETURNS void
LANGUAGE plpgsql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF pnum IS NULL OR pnum < 0 OR pnum >= nparts THEN
        RAISE EXCEPTION 'sharded table % has no partition %', rel, pnum USING ERRCODE = 'invalid_parameter_value';
    END IF;
END
$$;

-- The destination's empty copy of a partition, made before the data is
-- copied into it. A table of that name left unattached by an earlier
-- attempt is made anew.
CREATE FUNCTION korvane.part_create(rel regclass, pnum integer, dst integer) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
SET korvane.sync_schema = off
AS $$
DECLARE
    own integer := korvane_internal.own_group();
    t record := korvane_internal.sharded_table(rel);
    holder integer;
    part text;
    existing regclass;
    owner text;
    k record;
BEGIN
    PERFORM korvane_internal.check_partition(rel, pnum, t.nparts);
    IF dst IS DISTINCT FROM own THEN
        RAISE EXCEPTION 'partition % of % is made on its destination group %, this is group %', pnum, rel, dst, own
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    SELECT p.rgid INTO holder FROM korvane.parts p WHERE p.rel = part_create.rel AND p.pnum = part_create.pnum;
    IF holder = own THEN
        RAISE EXCEPTION 'partition % of % is already on replication group %', pnum, rel, own
            USING ERRCODE = 'duplicate_table';
    END IF;
    part := t.relname || '_' || pnum;
    existing := to_regclass(format('%I.%I', t.nspname, part));
    IF existing IS NOT NULL THEN
        IF NOT EXISTS (SELECT 1 FROM pg_class WHERE oid = existing AND relkind = 'r' AND NOT relispartition) THEN
            RAISE EXCEPTION 'relation %.% already exists', t.nspname, part USING ERRCODE = 'duplicate_table';
        END IF;
        EXECUTE format('DROP TABLE %s', existing);
    END IF;
    EXECUTE format('CREATE TABLE %I.%I (LIKE %s INCLUDING ALL)', t.nspname, part, rel);
    SELECT pg_get_userbyid(relowner) INTO owner FROM pg_class WHERE oid = rel;
    EXECUTE format('ALTER TABLE %I.%I OWNER TO %I', t.nspname, part, owner);
    -- The partition's bound as a constraint of its own, checked row by row
    -- while the copy fills the table, spares the scan when it is attached.
    EXECUTE format('ALTER TABLE %I.%I ADD CONSTRAINT korvane_move_bound CHECK (satisfies_hash_partition(%s::oid, %s, %s, %s))',
                   t.nspname, part, rel::oid, t.nparts, pnum,
                   (SELECT string_agg(format('%I', c), ', ' ORDER BY o)
                      FROM unnest((korvane_internal.partition_key(rel)).names) WITH ORDINALITY AS u(c, o)));
    FOR k IN SELECT sk.kind, sk.columns FROM korvane_internal.sharded_keys sk
              WHERE sk.rel = part_create.rel ORDER BY sk.kind, sk.columns LOOP
        EXECUTE format('ALTER TABLE %I.%I ADD %s (%s)', t.nspname, part,
                       CASE k.kind WHEN 'p' THEN 'PRIMARY KEY' ELSE 'UNIQUE' END,
                       (SELECT string_agg(format('%I', c), ', ' ORDER BY o) FROM unnest(k.columns) WITH ORDINALITY AS u(c, o)));
    END LOOP;
END
$$;

-- Removes the destination's copy after a failed move. A partition this
-- group holds is never removed.
CREATE FUNCTION korvane.part_drop(rel regclass, pnum integer, dst integer) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
SET korvane.sync_schema = off
AS $$
DECLARE
    own integer := korvane_internal.own_group();
    t record := korvane_internal.sharded_table(rel);
    existing regclass;
BEGIN
    PERFORM korvane_internal.check_partition(rel, pnum, t.nparts);
    IF dst IS DISTINCT FROM own THEN
        RAISE EXCEPTION 'partition % of % is dropped on its destination group %, this is group %', pnum, rel, dst, own
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    existing := to_regclass(format('%I.%I', t.nspname, t.relname || '_' || pnum));
    IF existing IS NULL THEN
        RETURN;
    END IF;
    IF EXISTS (SELECT 1 FROM korvane.parts p WHERE p.rel = part_drop.rel AND p.pnum = part_drop.pnum AND p.rgid = own)
       OR EXISTS (SELECT 1 FROM pg_class WHERE oid = existing AND (relispartition OR relkind <> 'r')) THEN
        RAISE EXCEPTION 'partition % of % lives on replication group %: it is not dropped', pnum, rel, own
            USING ERRCODE = 'object_in_use';
    END IF;
    EXECUTE format('DROP TABLE %s', existing);
END
$$;

-- Makes this group's relation for partition pnum match its holder: the
-- local table attached when this group holds it, else the foreign table
-- on the holder's server (a local copy is dropped). table_name is the
-- qualified name, the same on every group.
CREATE FUNCTION korvane_internal.place_part(table_name text, pnum integer, holder integer) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
SET korvane.sync_schema = off
AS $$
DECLARE
    parent regclass := to_regclass(table_name);
    own integer := korvane_internal.own_group();
    t record;
    loc regclass;
    fdw regclass;
    srv text;
    placed regclass;
BEGIN
    IF parent IS NULL THEN
        RAISE EXCEPTION 'sharded table % does not exist on replication group %', table_name, own
            USING ERRCODE = 'undefined_table';
    END IF;
    t := korvane_internal.sharded_table(parent);
    PERFORM korvane_internal.check_partition(parent, pnum, t.nparts);
    loc := to_regclass(format('%I.%I', t.nspname, t.relname || '_' || pnum));
    fdw := to_regclass(format('%I.%I', t.nspname, t.relname || '_' || pnum || '_fdw'));
    IF holder = own THEN
        IF loc IS NULL THEN
            RAISE EXCEPTION 'partition % of % has no table on replication group %', pnum, parent, own
                USING ERRCODE = 'undefined_table';
        END IF;
        IF fdw IS NOT NULL THEN
            EXECUTE format('DROP FOREIGN TABLE %s', fdw);
        END IF;
        IF NOT (SELECT relispartition FROM pg_class WHERE oid = loc) THEN
            EXECUTE format('ALTER TABLE %s ATTACH PARTITION %s FOR VALUES WITH (MODULUS %s, REMAINDER %s)',
                           parent, loc, t.nparts, pnum);
        END IF;
        EXECUTE format('ALTER TABLE %s DROP CONSTRAINT IF EXISTS korvane_move_bound', loc);
        placed := loc;
    ELSE
        SELECT s.srvname INTO srv FROM korvane.repgroups r JOIN pg_foreign_server s ON s.oid = r.srvid
         WHERE r.id = holder;
        IF srv IS NULL THEN
            RAISE EXCEPTION 'replication group % has no foreign server on replication group %', holder, own
                USING ERRCODE = 'undefined_object';
        END IF;
        IF fdw IS NOT NULL AND NOT EXISTS (SELECT 1 FROM pg_foreign_table ft JOIN pg_foreign_server s ON s.oid = ft.ftserver
                                            WHERE ft.ftrelid = fdw AND s.srvname = srv) THEN
            EXECUTE format('DROP FOREIGN TABLE %s', fdw);
            fdw := NULL;
        END IF;
        IF loc IS NOT NULL THEN
            EXECUTE format('DROP TABLE %s', loc);
        END IF;
        IF fdw IS NULL THEN
            fdw := korvane_internal.create_foreign_partition(parent, t.nspname, t.relname, t.nparts, pnum, srv);
        END IF;
        placed := fdw;
    END IF;
    UPDATE korvane.parts p SET rgid = holder, partrelid = placed WHERE p.rel = parent AND p.pnum = place_part.pnum;
END
$$;

-- The session of a move job that blocked writes to a partition holds this
-- lock for the partition until the job ends: a partition whose write
-- protection nobody guards belongs to a job that is gone.
CREATE FUNCTION korvane_internal.move_guard_key(rel regclass) RETURNS bigint
LANGUAGE sql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$ SELECT (('korvane.parts'::regclass::oid::bigint) << 32) | rel::oid::bigint $$;

CREATE FUNCTION korvane.move_guard(rel regclass) RETURNS void
LANGUAGE sql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$ SELECT pg_advisory_lock(korvane_internal.move_guard_key(rel)) $$;

-- Lifts the write protection of the partitions this group holds whose move
-- job is gone (no session guards them); returns their names.
CREATE FUNCTION korvane.lift_stale_write_protection() RETURNS SETOF text
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
AS $$
DECLARE
    own integer := korvane_internal.own_group();
    r record;
BEGIN
    FOR r IN SELECT DISTINCT c.oid::regclass AS part
               FROM korvane.parts p JOIN korvane.sharded_tables s ON s.rel = p.rel
               JOIN pg_class c ON c.oid = to_regclass(format('%I.%I', s.nspname, s.relname || '_' || p.pnum))
               JOIN pg_trigger t ON t.tgrelid = c.oid AND t.tgname = 'korvane_write_protection'
              WHERE p.rgid = own ORDER BY 1 LOOP
        IF pg_try_advisory_lock(korvane_internal.move_guard_key(r.part)) THEN
            PERFORM pg_advisory_unlock(korvane_internal.move_guard_key(r.part));
            PERFORM korvane.write_protection_off(r.part);
            RETURN NEXT r.part::text;
        END IF;
    END LOOP;
END
$$;

CREATE FUNCTION korvane_internal.remote_exec_many(rgids integer[], sql text, params text[] DEFAULT '{}')
RETURNS void
AS 'MODULE_PATHNAME', 'korvane_remote_exec_many'
LANGUAGE C STRICT VOLATILE;

-- The partition's lock of a move's commit on its source, taken once the
-- parents are locked everywhere, and the check that its write protection
-- is still there (its job still guards it, so the destination holds every
-- row).
CREATE FUNCTION korvane_internal.lock_source_part(part text, lock_wait text) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    PERFORM set_config('lock_timeout', lock_wait, true);
    EXECUTE format('LOCK TABLE ONLY %s IN SHARE ROW EXCLUSIVE MODE', part);
    IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = to_regclass(part) AND tgname = 'korvane_write_protection') THEN
        RAISE EXCEPTION 'writes to % are not blocked on replication group %', part, korvane_internal.own_group()
            USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;
END
$$;

-- The parent table alone, in EXCLUSIVE or ACCESS EXCLUSIVE mode.
CREATE FUNCTION korvane_internal.lock_parent(parent text, lock_wait text, mode text) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF mode NOT IN ('EXCLUSIVE', 'ACCESS EXCLUSIVE') THEN
        RAISE EXCEPTION 'a parent table is not locked in % mode', mode USING ERRCODE = 'invalid_parameter_value';
    END IF;
    PERFORM set_config('lock_timeout', lock_wait, true);
    EXECUTE format('LOCK TABLE ONLY %s IN %s MODE', parent, mode);
END
$$;

-- Opens this session's connections to every other group, those of a
-- transaction's statements and those that finish a transaction written
-- on several groups, so that a commit made next does not connect to the
-- groups one by one while writes are blocked. The transaction gets an id
-- of its own, so that it ends in two phases even with one other group.
CREATE FUNCTION korvane.open_group_sessions() RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    others integer[];
BEGIN
    SELECT array_agg(r.id ORDER BY r.id) INTO others FROM korvane.repgroups r WHERE r.srvid IS NOT NULL;
    PERFORM pg_current_xact_id();
    PERFORM korvane_internal.remote_exec_many(coalesce(others, '{}'), 'SELECT 1');
END
$$;

-- Makes a move final on every group, run on the destination once its t_n
-- holds every row of the source's: every group is sent its part at once,
-- and all of them commit with this transaction. Before anything changes
-- the parent tables alone (not their partitions) of it and of the tables
-- colocated with it are locked on every group, and on the source the
-- partition too, where its write protection is checked.
--
-- A writer holds the parent of its own group (ROW EXCLUSIVE) while its
-- rows go to partitions on other groups, and there each statement, which
-- names the partition, takes the parent in ACCESS SHARE mode. So the
-- parents are first taken everywhere in EXCLUSIVE mode, which waits for
-- the writers of each group and lets no new one in, but does not stop the
-- statements of writers elsewhere: a writer that holds a parent this
-- commit waits for is never kept from finishing by a lock the commit holds
-- on another group. Once no writer is left the locks are raised to ACCESS
-- EXCLUSIVE, for the partitions changed. A lock not granted within
-- lock_wait (a reader that holds one group's parent and waits for
-- another's) releases all of them and the set is asked for again until
-- commit_wait has passed; then the commit fails with lock_not_available
-- and the caller lifts its block and tries later.
CREATE FUNCTION korvane.part_moved(rel regclass, pnum integer, src integer, dst integer,
                                   commit_wait interval DEFAULT '3s') RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
SET korvane.sync_schema = off
AS $$
DECLARE
    own integer := korvane_internal.own_group();
    t record := korvane_internal.sharded_table(rel);
    qualified text;
    part text;
    holder integer;
    others integer[];
    lock_wait constant text := '200ms';
    mode text;
    parents text[];
    parent text;
    deadline timestamptz := clock_timestamp() + commit_wait;
    g integer;
    began timestamptz := clock_timestamp();
    tries integer := 0;
    phase timestamptz[];
BEGIN
    PERFORM korvane_internal.check_partition(rel, pnum, t.nparts);
    IF dst IS DISTINCT FROM own THEN
        RAISE EXCEPTION 'a move of partition % of % is committed on its destination group %, this is group %',
                        pnum, rel, dst, own USING ERRCODE = 'invalid_parameter_value';
    END IF;
    qualified := format('%I.%I', t.nspname, t.relname);
    part := format('%I.%I', t.nspname, t.relname || '_' || pnum);
    SELECT p.rgid INTO holder FROM korvane.parts p WHERE p.rel = part_moved.rel AND p.pnum = part_moved.pnum;
    IF holder = dst AND EXISTS (SELECT 1 FROM pg_class c WHERE c.oid = to_regclass(part) AND c.relispartition) THEN
        RETURN;  -- already final
    END IF;
    IF holder IS DISTINCT FROM src AND holder IS DISTINCT FROM dst THEN
        RAISE EXCEPTION 'partition % of % is on replication group %, not on %', pnum, rel, holder, src
            USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;
    IF src = dst OR NOT EXISTS (SELECT 1 FROM korvane.repgroups r WHERE r.id = src AND r.srvid IS NOT NULL) THEN
        RAISE EXCEPTION 'replication group % is not another group of the cluster', src
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF to_regclass(part) IS NULL THEN
        RAISE EXCEPTION 'partition % of % has no table on replication group %', pnum, rel, own
            USING ERRCODE = 'undefined_table';
    END IF;
    SELECT array_agg(r.id ORDER BY r.id) INTO others FROM korvane.repgroups r WHERE r.srvid IS NOT NULL;
    others := coalesce(others, '{}');
    -- The tables colocated with it move their partition in the same
    -- commit: all their parents are taken in each step, so that a writer
    -- of two of them never holds one while waiting for another.
    SELECT array_agg(format('%I.%I', c.nspname, c.relname) ORDER BY c.nspname, c.relname) INTO parents
      FROM korvane.sharded_tables c, korvane.sharded_tables me
     WHERE me.rel = part_moved.rel
       AND coalesce(c.colocated_with, c.rel) = coalesce(me.colocated_with, me.rel);

    LOOP
        tries := tries + 1;
        phase := ARRAY[clock_timestamp()];
        BEGIN
            -- The parents, everywhere, first against writers, then for
            -- the change. Then the source's partition, whose writers are
            -- gone with the parents' (a writer that waited for it while it
            -- held a parent elsewhere would never end). The statements to
            -- the other groups carry their values as literals: one with
            -- parameters would go to one group after another.
            FOREACH mode IN ARRAY ARRAY['EXCLUSIVE', 'ACCESS EXCLUSIVE'] LOOP
                FOREACH parent IN ARRAY parents LOOP
                    PERFORM korvane_internal.lock_parent(parent, lock_wait, mode);
                    PERFORM korvane_internal.remote_exec_many(others,
                        format('SELECT korvane_internal.lock_parent(%L, %L, %L)', parent, lock_wait, mode));
                END LOOP;
                phase := phase || clock_timestamp();
            END LOOP;
            PERFORM korvane_internal.remote_exec(src,
                'SELECT korvane_internal.lock_source_part($1, $2)', ARRAY[part, lock_wait]);
            phase := phase || clock_timestamp();
            -- Every group changes at once; they all commit with this
            -- transaction.
            PERFORM korvane_internal.place_part(qualified, pnum, dst);
            PERFORM korvane_internal.remote_exec_many(others,
                format('SELECT korvane_internal.place_part(%L, %s, %s)', qualified, pnum, dst));
            phase := phase || clock_timestamp();
            RAISE LOG 'move of partition % ready to commit: try %, % ms; parents locked in % ms (raised in % ms), source partition in % ms, every group changed in % ms',
                part, tries, round(extract(epoch from clock_timestamp() - began) * 1000),
                round(extract(epoch from phase[2] - phase[1]) * 1000), round(extract(epoch from phase[3] - phase[2]) * 1000),
                round(extract(epoch from phase[4] - phase[3]) * 1000), round(extract(epoch from phase[5] - phase[4]) * 1000);
            RETURN;
        EXCEPTION WHEN lock_not_available OR deadlock_detected THEN
            RAISE LOG 'move of partition %: try % given up after % ms in step % of 4: %', part, tries,
                round(extract(epoch from clock_timestamp() - phase[1]) * 1000), array_length(phase, 1), SQLERRM;
            IF clock_timestamp() >= deadline THEN
                EXIT;
            END IF;
            PERFORM pg_sleep(random() * 0.05);
        END;
    END LOOP;
    RAISE EXCEPTION 'could not lock % on every replication group within % to commit the move of partition %',
                    rel, commit_wait, pnum
        USING ERRCODE = 'lock_not_available';
END
$$;

-- Whether the initial copy of a subscription is finished.
CREATE FUNCTION korvane.is_subscription_ready(name text) RETURNS boolean
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    sub oid;
BEGIN
    SELECT s.oid INTO sub FROM pg_subscription s
     WHERE s.subname = is_subscription_ready.name
       AND s.subdbid = (SELECT d.oid FROM pg_database d WHERE d.datname = current_database());
    IF sub IS NULL THEN
        RAISE EXCEPTION 'subscription "%" does not exist', name USING ERRCODE = 'undefined_object';
    END IF;
    RETURN NOT EXISTS (SELECT 1 FROM pg_subscription_rel r WHERE r.srsubid = sub AND r.srsubstate NOT IN ('r', 's'));
END
$$;

CREATE FUNCTION korvane_internal.drop_copy_subscriptions() RETURNS void
AS 'MODULE_PATHNAME', 'korvane_drop_copy_subscriptions'
LANGUAGE C VOLATILE;

-- Removes what interrupted partition moves left on this group: their
-- subscriptions (by a worker of its own, see rebalance.c), publications and
-- replication slots, copies of partitions this group does not hold, and
-- write protection of the partitions it holds. Safe inside a transaction
-- that is later prepared.
CREATE FUNCTION korvane.rebalance_cleanup_local() RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
SET korvane.broadcast_ddl = off
SET korvane.sync_schema = off
AS $$
DECLARE
    own integer := korvane_internal.own_group();
    r record;
    active boolean;
    pid integer;
    leftover regclass;
BEGIN
    IF EXISTS (SELECT 1 FROM pg_subscription s JOIN pg_database d ON d.oid = s.subdbid
                WHERE d.datname = current_database() AND starts_with(s.subname::text, 'korvane_copy_')) THEN
        PERFORM korvane_internal.drop_copy_subscriptions();
        IF EXISTS (SELECT 1 FROM pg_subscription s JOIN pg_database d ON d.oid = s.subdbid
                    WHERE d.datname = current_database() AND starts_with(s.subname::text, 'korvane_copy_')) THEN
            RAISE EXCEPTION 'subscriptions of partition moves could not be dropped on replication group % (see its server log)', own
                USING ERRCODE = 'object_in_use';
        END IF;
    END IF;

    FOR r IN SELECT p.pubname FROM pg_publication p WHERE starts_with(p.pubname::text, 'korvane_copy_') ORDER BY 1 LOOP
        EXECUTE format('DROP PUBLICATION %I', r.pubname);
    END LOOP;
    DELETE FROM korvane_internal.move_marks;

    -- A slot still in use belongs to a subscription that another group's
    -- cleanup is dropping; its sender is ended if it does not stop by itself.
    FOR r IN SELECT s.slot_name FROM pg_replication_slots s
              WHERE starts_with(s.slot_name::text, 'korvane_copy_')
                AND (s.database IS NULL OR s.database = current_database()) ORDER BY 1 LOOP
        FOR i IN 1 .. 100 LOOP
            SELECT s.active, s.active_pid INTO active, pid FROM pg_replication_slots s WHERE s.slot_name = r.slot_name;
            EXIT WHEN NOT FOUND OR NOT active;
            IF i % 25 = 0 THEN
                PERFORM pg_terminate_backend(pid);
            END IF;
            PERFORM pg_sleep(0.1);
        END LOOP;
        IF active THEN
            RAISE EXCEPTION 'replication slot "%" is still in use on replication group %', r.slot_name, own
                USING ERRCODE = 'object_in_use';
        END IF;
        BEGIN
            PERFORM pg_drop_replication_slot(r.slot_name);
        EXCEPTION WHEN undefined_object THEN
            NULL;
        END;
    END LOOP;

    FOR r IN SELECT s.nspname, s.relname, p.pnum, p.rgid FROM korvane.parts p JOIN korvane.sharded_tables s ON s.rel = p.rel
              ORDER BY 1, 2, 3 LOOP
        leftover := to_regclass(format('%I.%I', r.nspname, r.relname || '_' || r.pnum));
        CONTINUE WHEN leftover IS NULL;
        IF r.rgid <> own THEN
            IF EXISTS (SELECT 1 FROM pg_class c WHERE c.oid = leftover AND c.relkind = 'r' AND NOT c.relispartition) THEN
                EXECUTE format('DROP TABLE %s', leftover);
            END IF;
        ELSE
            PERFORM korvane.write_protection_off(leftover);
        END IF;
    END LOOP;
END
$$;

REVOKE EXECUTE ON FUNCTION
    korvane.part_create(regclass, integer, integer),
    korvane.part_drop(regclass, integer, integer),
    korvane.part_moved(regclass, integer, integer, integer, interval),
    korvane.rebalance_cleanup_local(),
    korvane.move_guard(regclass),
    korvane.open_group_sessions(),
    korvane.lift_stale_write_protection()
    FROM PUBLIC;
