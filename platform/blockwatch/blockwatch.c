/*
 * blockwatch: tracking of changed data pages for incremental backups.
 * This version only loads; page tracking comes later.
 */
#include "postgres.h"

#include "fmgr.h"

PG_MODULE_MAGIC;

void _PG_init(void);

void
_PG_init(void)
{
}
