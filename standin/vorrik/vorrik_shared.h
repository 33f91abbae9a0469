/*
 * The C interface of libvorrik_shared, the storage engine's library, as this stand-in offers it:
 * an SSTable reader that walks a table's records in ascending sequence-number order.
 *
 * Contract:
 * - NewVorrikSSTableReader never fails with NULL (only when memory runs out): a reader that could
 *   not open its table is returned in its error state. VSR_HasError tells; VSR_GetError gives the
 *   text in memory from malloc that the caller releases with free (an empty text when there is no
 *   error). An error is final: afterwards the reader is never valid and moves no more.
 * - A reader is used by one thread at a time; any number of readers, on the same table or on
 *   different ones, may be used at once from different threads. The library keeps no mutable
 *   state of its own.
 * - Ranges handed out by VSR_GetRecord point into the reader's view of the table and stay valid
 *   until the reader is released. The table file must not be changed while a reader has it open.
 * - Every reader is released with DeleteVorrikSSTableReader. The functions take a NULL reader as
 *   one in its error state.
 */
#ifndef STANDIN_VORRIK_VORRIK_SHARED_H_
#define STANDIN_VORRIK_VORRIK_SHARED_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define VORRIK_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VorrikSSTableReader _vorrikSSTableReader;

/* A byte range owned by the library. */
typedef struct {
  const char* data;
  size_t len;
} VorrikSlice;

/* Sets up the library for the process. Idempotent and safe to call from several threads at once;
 * the stand-in's readers work without it. */
VORRIK_EXPORT void InitVorrikExecutionEnv(void);

/* Opens the table "sstable.<table_id>.data" in the directory `path`. */
VORRIK_EXPORT _vorrikSSTableReader* NewVorrikSSTableReader(const char* path, uint64_t table_id);

VORRIK_EXPORT bool VSR_HasError(_vorrikSSTableReader* reader);
/* The error text, malloc'd; the caller frees it. */
VORRIK_EXPORT char* VSR_GetError(_vorrikSSTableReader* reader);

/* Positions the reader on the first record whose sequence number is at least `seqno`; when there
 * is none the reader is not valid (and has no error). */
VORRIK_EXPORT void VSR_SeekTo(_vorrikSSTableReader* reader, uint64_t seqno);
/* Whether the reader is positioned on a record. */
VORRIK_EXPORT bool VSR_Valid(_vorrikSSTableReader* reader);
/* The current record: its key (LEB128 collection id, then the document key), its metadata block,
 * its value and its sequence number. On a reader that is not valid this is an error. */
VORRIK_EXPORT void VSR_GetRecord(_vorrikSSTableReader* reader, VorrikSlice* key, VorrikSlice* meta,
                                 VorrikSlice* value, uint64_t* seqno);
/* Moves to the next record; past the last one the reader is not valid. Does nothing on a reader
 * that is not valid. */
VORRIK_EXPORT void VSR_Next(_vorrikSSTableReader* reader);

/* Releases the reader and its view of the table; NULL is allowed. */
VORRIK_EXPORT void DeleteVorrikSSTableReader(_vorrikSSTableReader* reader);

#ifdef __cplusplus
}
#endif

#endif /* STANDIN_VORRIK_VORRIK_SHARED_H_ */
