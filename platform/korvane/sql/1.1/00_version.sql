-- korvane 1.0 -> 1.1: the library reports its own version.

\echo Use "ALTER EXTENSION korvane UPDATE TO '1.1'" to load this file. \quit

CREATE FUNCTION korvane.get_library_version(full boolean DEFAULT false) RETURNS text
AS 'MODULE_PATHNAME', 'korvane_get_library_version'
LANGUAGE C STRICT VOLATILE;
