
-- ---------------------------------------------------------------------------
-- What the instance keeper relies on.
-- ---------------------------------------------------------------------------

-- The high-availability extension's callback before this instance leads
-- its group: korvane.pre_promote_mode = 'on' in postgresql.auto.conf, and a
-- reload.
CREATE FUNCTION korvane.set_pre_promote_mode() RETURNS void
AS 'MODULE_PATHNAME', 'korvane_set_pre_promote_mode'
LANGUAGE C VOLATILE;

-- The server's own superuser is a user of every group.
INSERT INTO korvane.users (usename, system, passwd)
    SELECT rolname, true, NULL FROM pg_catalog.pg_authid WHERE oid = 10
    ON CONFLICT (usename) DO NOTHING;

-- Relations the administrative users are given read access to: the
-- password profile of each login role, and the roles' stored passwords.
CREATE VIEW public.pg_profile AS
    SELECT r.rolname, 'default'::name AS profile, r.rolvaliduntil AS valid_until,
           pg_catalog.current_setting('password_encryption') AS password_encryption
      FROM pg_catalog.pg_roles r WHERE r.rolcanlogin;

CREATE VIEW public.pg_role_password AS
    SELECT a.rolname, a.rolpassword, a.rolvaliduntil
      FROM pg_catalog.pg_authid a;

REVOKE ALL ON public.pg_profile, public.pg_role_password FROM PUBLIC;
