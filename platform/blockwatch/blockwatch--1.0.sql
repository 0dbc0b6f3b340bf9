-- blockwatch 1.0: the library is loaded through shared_preload_libraries;
-- the extension has no SQL objects yet.

\echo Use "CREATE EXTENSION blockwatch" to load this file. \quit
