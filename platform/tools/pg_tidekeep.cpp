// pg_tidekeep: backup utility of the installation.
#include "tool_main.h"

int main(int argc, char** argv) {
  const tool::Info info{
      "pg_tidekeep", "pg_tidekeep 0.1.0 (PostgreSQL " PG_MAJOR ") (compressions: zlib, pglz)",
      "pg_tidekeep: backup and restore of PostgreSQL instances\n"
      "\n"
      "Usage:\n"
      "  pg_tidekeep COMMAND [OPTIONS]\n"
      "  pg_tidekeep --version\n"};
  int rc = tool::HandleCommon(info, argc, argv);
  if (rc >= 0) return rc;
  return tool::Unsupported(info, argv[1]);
}
