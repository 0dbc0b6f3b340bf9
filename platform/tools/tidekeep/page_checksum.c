/*
 * The page checksum of the server, from its own implementation header, for
 * the utility's block validation.
 */
#include "postgres_fe.h"

#include "storage/checksum_impl.h"

uint16_t tidekeep_page_checksum(char *page, uint32_t blkno);

uint16_t
tidekeep_page_checksum(char *page, uint32_t blkno)
{
	return pg_checksum_page(page, blkno);
}
