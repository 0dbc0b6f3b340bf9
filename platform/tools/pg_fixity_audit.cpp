// pg_fixity_audit: checksum utility for the files and catalogs of an instance.
#include "tool_main.h"

int main(int argc, char** argv) {
  const tool::Info info{
      "pg_fixity_audit", "pg_fixity_audit 0.1.0 (PostgreSQL " PG_MAJOR ")",
      "pg_fixity_audit: checksums of the files and catalogs of a PostgreSQL instance\n"
      "\n"
      "Usage:\n"
      "  pg_fixity_audit [OPTIONS]\n"
      "  pg_fixity_audit --version\n"};
  int rc = tool::HandleCommon(info, argc, argv);
  if (rc >= 0) return rc;
  return tool::Unsupported(info, "checking");
}
