/*
 * blockwatch: tracking of changed data pages for incremental backups.
 *
 * A background worker reads the WAL as it is written (or, on a standby,
 * replayed) and records every block reference of every record in a map in
 * shared memory: for each 1024-block chunk of a relation fork, a bitmap of
 * the changed blocks and the WAL position of the chunk's latest change.
 * blockwatch.changed_blocks(since) then names the pages that changed since
 * a position, so that an incremental backup reads only those.
 *
 * The map is complete from tracked_from on. It starts at the redo position
 * of the latest checkpoint when the worker starts; when it is full it is
 * emptied and starts again at the record being read. A caller whose position lies before tracked_from has to
 * find the changed pages otherwise.
 *
 * Setting: blockwatch.map_size, the map's size in megabytes (0 switches the
 * tracking off).
 */
#include "postgres.h"

#include "access/xlog.h"
#include "access/xlog_internal.h"
#include "access/xlogreader.h"
#include "access/xlogrecovery.h"
#include "access/xlogutils.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/ipc.h"
#include "tcop/tcopprot.h"
#include "storage/latch.h"
#include "storage/lwlock.h"
#include "storage/proc.h"
#include "storage/shmem.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/hsearch.h"
#include "utils/memutils.h"
#include "utils/pg_lsn.h"
#include "utils/timestamp.h"

PG_MODULE_MAGIC;

#define BW_CHUNK_BITS 10
#define BW_CHUNK_BLOCKS (1 << BW_CHUNK_BITS)
#define BW_WORDS (BW_CHUNK_BLOCKS / 64)
#define BW_BATCH 4096

typedef struct BwKey
{
	RelFileNode rnode;
	int32		forknum;
	BlockNumber chunk;
} BwKey;

typedef struct BwEntry
{
	BwKey		key;
	XLogRecPtr	last_lsn;		/* latest change of a block of the chunk */
	uint64		bits[BW_WORDS];
} BwEntry;

typedef struct BwShared
{
	LWLock	   *lock;
	XLogRecPtr	tracked_from;	/* invalid until the worker started */
	XLogRecPtr	tracked_upto;
	int64		resets;
	int64		capacity;
} BwShared;

typedef struct BwRef
{
	BwKey		key;
	uint32		bit;
	XLogRecPtr	lsn;
} BwRef;

void		_PG_init(void);
PGDLLEXPORT void blockwatch_main(Datum arg);

PG_FUNCTION_INFO_V1(blockwatch_status);
PG_FUNCTION_INFO_V1(blockwatch_changed_blocks);

static int	bw_map_size = 16;
static BwShared *bw_shared = NULL;
static HTAB *bw_map = NULL;
static shmem_request_hook_type prev_shmem_request_hook = NULL;
static shmem_startup_hook_type prev_shmem_startup_hook = NULL;

static int64
bw_capacity(void)
{
	return ((int64) bw_map_size * 1024 * 1024) / (sizeof(BwEntry) + 64);
}

static void
bw_shmem_request(void)
{
	if (prev_shmem_request_hook)
		prev_shmem_request_hook();
	if (bw_map_size <= 0)
		return;
	RequestAddinShmemSpace(MAXALIGN(sizeof(BwShared)) + hash_estimate_size(bw_capacity(), sizeof(BwEntry)));
	RequestNamedLWLockTranche("blockwatch", 1);
}

static void
bw_shmem_startup(void)
{
	bool		found;
	HASHCTL		info;

	if (prev_shmem_startup_hook)
		prev_shmem_startup_hook();
	if (bw_map_size <= 0)
		return;
	LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
	bw_shared = ShmemInitStruct("blockwatch", sizeof(BwShared), &found);
	if (!found)
	{
		bw_shared->lock = &(GetNamedLWLockTranche("blockwatch"))->lock;
		bw_shared->tracked_from = InvalidXLogRecPtr;
		bw_shared->tracked_upto = InvalidXLogRecPtr;
		bw_shared->resets = 0;
		bw_shared->capacity = bw_capacity();
	}
	memset(&info, 0, sizeof(info));
	info.keysize = sizeof(BwKey);
	info.entrysize = sizeof(BwEntry);
	bw_map = ShmemInitHash("blockwatch map", bw_capacity(), bw_capacity(), &info, HASH_ELEM | HASH_BLOBS);
	LWLockRelease(AddinShmemInitLock);
}

void
_PG_init(void)
{
	BackgroundWorker worker;

	DefineCustomIntVariable("blockwatch.map_size",
							"Size of the map of changed pages, in megabytes (0 turns tracking off).",
							NULL, &bw_map_size, 16, 0, 64 * 1024, PGC_POSTMASTER, GUC_UNIT_MB, NULL, NULL, NULL);
	MarkGUCPrefixReserved("blockwatch");
	if (!process_shared_preload_libraries_in_progress || bw_map_size <= 0)
		return;

	prev_shmem_request_hook = shmem_request_hook;
	shmem_request_hook = bw_shmem_request;
	prev_shmem_startup_hook = shmem_startup_hook;
	shmem_startup_hook = bw_shmem_startup;

	memset(&worker, 0, sizeof(worker));
	worker.bgw_flags = BGWORKER_SHMEM_ACCESS;
	worker.bgw_start_time = BgWorkerStart_ConsistentState;
	worker.bgw_restart_time = 1;
	snprintf(worker.bgw_library_name, BGW_MAXLEN, "blockwatch");
	snprintf(worker.bgw_function_name, BGW_MAXLEN, "blockwatch_main");
	snprintf(worker.bgw_name, BGW_MAXLEN, "blockwatch page tracker");
	snprintf(worker.bgw_type, BGW_MAXLEN, "blockwatch");
	RegisterBackgroundWorker(&worker);
}

/* Empties the map; the caller holds the lock exclusively. */
static void
bw_clear(XLogRecPtr from)
{
	HASH_SEQ_STATUS seq;
	BwEntry    *e;

	hash_seq_init(&seq, bw_map);
	while ((e = hash_seq_search(&seq)) != NULL)
		hash_search(bw_map, &e->key, HASH_REMOVE, NULL);
	bw_shared->tracked_from = from;
	bw_shared->resets++;
}

/* Records a batch of references and the position reached. */
static void
bw_apply(BwRef *refs, int n, XLogRecPtr upto)
{
	int			i;

	LWLockAcquire(bw_shared->lock, LW_EXCLUSIVE);
	for (i = 0; i < n; i++)
	{
		bool		found;
		BwEntry    *e = hash_search(bw_map, &refs[i].key, HASH_ENTER_NULL, &found);

		if (e == NULL)
		{
			/* Full: start again from this record on. */
			bw_clear(refs[i].lsn);
			e = hash_search(bw_map, &refs[i].key, HASH_ENTER_NULL, &found);
			if (e == NULL)
				break;
		}
		if (!found)
			memset(e->bits, 0, sizeof(e->bits));
		e->bits[refs[i].bit / 64] |= UINT64CONST(1) << (refs[i].bit % 64);
		if (refs[i].lsn > e->last_lsn || !found)
			e->last_lsn = refs[i].lsn;
	}
	if (upto > bw_shared->tracked_upto)
		bw_shared->tracked_upto = upto;
	LWLockRelease(bw_shared->lock);
}

static XLogRecPtr
bw_current_end(void)
{
	if (RecoveryInProgress())
		return GetXLogReplayRecPtr(NULL);
	return GetFlushRecPtr(NULL);
}

void
blockwatch_main(Datum arg)
{
	sigjmp_buf	local_sigjmp_buf;
	static MemoryContext work;
	static XLogReaderState *reader = NULL;
	static XLogRecPtr next = InvalidXLogRecPtr;
	static BwRef *refs;

	pqsignal(SIGHUP, SignalHandlerForConfigReload);
	pqsignal(SIGTERM, die);
	BackgroundWorkerUnblockSignals();

	work = AllocSetContextCreate(TopMemoryContext, "blockwatch", ALLOCSET_DEFAULT_SIZES);
	refs = MemoryContextAlloc(TopMemoryContext, sizeof(BwRef) * BW_BATCH);

	/*
	 * Error recovery: a failed read (WAL removed before it was read, a
	 * damaged record) is reported, the map starts afresh at the current end
	 * of the WAL, and the loop goes on.
	 */
	if (sigsetjmp(local_sigjmp_buf, 1) != 0)
	{
		HOLD_INTERRUPTS();
		EmitErrorReport();
		FlushErrorState();
		if (reader != NULL && reader->seg.ws_file >= 0)
			close(reader->seg.ws_file);
		reader = NULL;			/* its memory goes with the context */
		MemoryContextSwitchTo(TopMemoryContext);
		MemoryContextReset(work);
		next = InvalidXLogRecPtr;
		RESUME_INTERRUPTS();
		(void) WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 1000L, PG_WAIT_EXTENSION);
		ResetLatch(MyLatch);
	}
	PG_exception_stack = &local_sigjmp_buf;

	for (;;)
	{
		XLogRecord *record;
		char	   *errormsg = NULL;
		int			n = 0;
		XLogRecPtr	reached = InvalidXLogRecPtr;

		CHECK_FOR_INTERRUPTS();
		if (ConfigReloadPending)
		{
			ConfigReloadPending = false;
			ProcessConfigFile(PGC_SIGHUP);
		}
		if (reader == NULL)
		{
			ReadLocalXLogPageNoWaitPrivate *priv;
			XLogRecPtr	start;

			MemoryContextSwitchTo(work);
			priv = palloc0(sizeof(ReadLocalXLogPageNoWaitPrivate));
			reader = XLogReaderAllocate(wal_segment_size, NULL,
										XL_ROUTINE(.page_read = read_local_xlog_page_no_wait,
												   .segment_open = wal_segment_open,
												   .segment_close = wal_segment_close),
										priv);
			if (reader == NULL)
				ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
			if (XLogRecPtrIsInvalid(next))
			{
				/*
				 * A fresh start: from the redo position of the latest
				 * checkpoint (or restartpoint), whose WAL the server keeps.
				 * The current end of the WAL will not do: no record begins
				 * there until one is written, which on an idle server may
				 * take long.
				 */
				start = XLogFindNextRecord(reader, GetRedoRecPtr());
				if (XLogRecPtrIsInvalid(start))
				{
					XLogReaderFree(reader);
					reader = NULL;
					MemoryContextSwitchTo(TopMemoryContext);
					(void) WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 100L, PG_WAIT_EXTENSION);
					ResetLatch(MyLatch);
					continue;
				}
				LWLockAcquire(bw_shared->lock, LW_EXCLUSIVE);
				bw_clear(start);
				bw_shared->tracked_upto = start;
				LWLockRelease(bw_shared->lock);
				next = start;
				ereport(LOG, (errmsg("blockwatch: tracking changed pages from %X/%X", LSN_FORMAT_ARGS(start))));
			}
			XLogBeginRead(reader, next);
			MemoryContextSwitchTo(TopMemoryContext);
		}

		/* Read what is there, a batch at a time. */
		while (n < BW_BATCH - XLR_MAX_BLOCK_ID - 1)
		{
			int			block_id;

			record = XLogReadRecord(reader, &errormsg);
			if (record == NULL)
				break;
			for (block_id = 0; block_id <= XLogRecMaxBlockId(reader); block_id++)
			{
				RelFileNode rnode;
				ForkNumber	forknum;
				BlockNumber blkno;

				if (!XLogRecGetBlockTagExtended(reader, block_id, &rnode, &forknum, &blkno, NULL))
					continue;
				refs[n].key.rnode = rnode;
				refs[n].key.forknum = forknum;
				refs[n].key.chunk = blkno >> BW_CHUNK_BITS;
				refs[n].bit = blkno & (BW_CHUNK_BLOCKS - 1);
				refs[n].lsn = reader->ReadRecPtr;
				n++;
			}
			reached = reader->EndRecPtr;
		}
		if (!XLogRecPtrIsInvalid(reached) || n > 0)
		{
			bw_apply(refs, n, reached);
			next = reached;
		}
		if (record == NULL)
		{
			ReadLocalXLogPageNoWaitPrivate *priv = reader->private_data;

			if (errormsg != NULL && !priv->end_of_wal)
				ereport(ERROR, (errmsg("blockwatch: cannot read WAL at %X/%X: %s",
									   LSN_FORMAT_ARGS(next), errormsg)));
			/* The end of the WAL written so far: wait for more. */
			XLogReaderFree(reader);
			reader = NULL;
			MemoryContextReset(work);
			(void) WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 100L, PG_WAIT_EXTENSION);
			ResetLatch(MyLatch);
		}
	}
}

static void
bw_check_enabled(void)
{
	if (bw_shared == NULL || bw_map == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("blockwatch is not tracking pages"),
				 errhint("Load it through shared_preload_libraries with blockwatch.map_size above 0.")));
}

Datum
blockwatch_status(PG_FUNCTION_ARGS)
{
	TupleDesc	tupdesc;
	Datum		values[5];
	bool		nulls[5] = {false, false, false, false, false};
	XLogRecPtr	from,
				upto;
	int64		entries,
				resets;

	bw_check_enabled();
	if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");
	LWLockAcquire(bw_shared->lock, LW_SHARED);
	from = bw_shared->tracked_from;
	upto = bw_shared->tracked_upto;
	entries = hash_get_num_entries(bw_map);
	resets = bw_shared->resets;
	LWLockRelease(bw_shared->lock);
	if (XLogRecPtrIsInvalid(from))
		nulls[0] = nulls[1] = true;
	values[0] = LSNGetDatum(from);
	values[1] = LSNGetDatum(upto);
	values[2] = Int64GetDatum(entries);
	values[3] = Int64GetDatum(bw_shared->capacity);
	values[4] = Int64GetDatum(resets);
	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}

Datum
blockwatch_changed_blocks(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	XLogRecPtr	since,
				upto;
	BwEntry    *copy;
	int64		n = 0,
				i;
	HASH_SEQ_STATUS seq;
	BwEntry    *e;
	XLogRecPtr	from;
	int			waits;

	bw_check_enabled();
	if (PG_ARGISNULL(0))
		ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("since must not be null")));
	since = PG_GETARG_LSN(0);
	upto = PG_ARGISNULL(1) ? bw_current_end() : PG_GETARG_LSN(1);
	/*
	 * A position just past a page header (where the insert position of the
	 * server stands at a page's start) is the end of the record before it.
	 */
	if (XLogSegmentOffset(upto, wal_segment_size) == SizeOfXLogLongPHD)
		upto -= SizeOfXLogLongPHD;
	else if (upto % XLOG_BLCKSZ == SizeOfXLogShortPHD)
		upto -= SizeOfXLogShortPHD;

	/*
	 * Wait until the worker has read up to upto; a worker that has not
	 * started tracking within 10 s is not waited for.
	 */
	for (waits = 0;; waits++)
	{
		XLogRecPtr	reached;

		LWLockAcquire(bw_shared->lock, LW_SHARED);
		reached = bw_shared->tracked_upto;
		from = bw_shared->tracked_from;
		LWLockRelease(bw_shared->lock);
		if (!XLogRecPtrIsInvalid(from) && reached >= upto)
			break;
		if (XLogRecPtrIsInvalid(from) && waits >= 200)
			ereport(ERROR,
					(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
					 errmsg("blockwatch has not started tracking pages")));
		(void) WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 50L, PG_WAIT_EXTENSION);
		ResetLatch(MyLatch);
		CHECK_FOR_INTERRUPTS();
	}

	InitMaterializedSRF(fcinfo, 0);

	/* Copy the chunks under the lock, build the rows after it. */
	LWLockAcquire(bw_shared->lock, LW_SHARED);
	from = bw_shared->tracked_from;
	if (since < from)
	{
		LWLockRelease(bw_shared->lock);
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("blockwatch: the map starts at %X/%X, after %X/%X",
						LSN_FORMAT_ARGS(from), LSN_FORMAT_ARGS(since))));
	}
	copy = palloc_extended(sizeof(BwEntry) * Max(1, hash_get_num_entries(bw_map)), MCXT_ALLOC_HUGE);
	hash_seq_init(&seq, bw_map);
	while ((e = hash_seq_search(&seq)) != NULL)
		if (e->last_lsn >= since)
			copy[n++] = *e;
	LWLockRelease(bw_shared->lock);

	for (i = 0; i < n; i++)
	{
		int			w;

		for (w = 0; w < BW_WORDS; w++)
		{
			uint64		bits = copy[i].bits[w];

			while (bits)
			{
				int			b = pg_rightmost_one_pos64(bits);
				Datum		values[5];
				bool		nulls[5] = {false, false, false, false, false};

				bits &= bits - 1;
				values[0] = ObjectIdGetDatum(copy[i].key.rnode.spcNode);
				values[1] = ObjectIdGetDatum(copy[i].key.rnode.dbNode);
				values[2] = ObjectIdGetDatum(copy[i].key.rnode.relNode);
				values[3] = Int32GetDatum(copy[i].key.forknum);
				values[4] = Int64GetDatum(((int64) copy[i].key.chunk << BW_CHUNK_BITS) + w * 64 + b);
				tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
			}
		}
	}
	pfree(copy);
	return (Datum) 0;
}
