// The checkpoint's writer for a disk-held table that changed only in part since its snapshot.
//
// Such a table is its mapped snapshot and index files of the live generation plus an overlay of
// the rows written or deleted since. Its next snapshot keeps every untouched record as it is
// (the bytes, CRC included, are copied in runs, never decoded) and encodes only the overlay's
// rows; each next index file is the old file's entries, minus the row ids the overlay rewrote or
// deleted, merged in key order with the overlay rows' keys. The files are the same that a full
// rewrite of the table would give, at the cost of a copy instead of a decode, encode and sort
// of every row.
//
// A table that only gained rows since its snapshot (every overlay entry a live row past the
// snapshot's last id) goes further: its next snapshot is the old file itself, hard-linked into
// the new generation with the new records appended (snapshot_lengths.h says why the old
// generation still reads as it was), so a checkpoint's cost follows the rows added, not the
// table's size.
#pragma once

#include <optional>
#include <string>

#include "sql/src/value/error.h"
#include "sql/src/storage/table_store.h"

namespace sql::checkpoint {

// Whether `store` can be written by write_merged: disk-held over a snapshot in the current
// column layout, with no dropped slots, and every index (PRIMARY KEY, UNIQUE, secondary) backed
// by the file that was written with that snapshot.
bool can_merge(const TableStore& store);

// Writes dir/T.rdat and every index file of the table, in the order of a full rewrite: the
// snapshot, "$pk", the "$uq" files, the secondary indexes in name order.
SqlResult<void> write_merged(const std::string& dir, const std::string& table, const TableStore& store);

// Whether `store` can be written by write_appended: it can be merged, its overlay holds only
// live rows past the snapshot's last row id, and the live generation recorded its snapshot's
// length as `recorded` (the file may be appended to only then).
bool can_append(const TableStore& store, std::optional<uint64_t> recorded);

// Links prev/T.rdat to next/T.rdat, appends the overlay's rows to it and flushes it, then writes
// every index file as write_merged does. Answers the snapshot's new length, or nothing (nothing
// written) when prev/T.rdat is not the file the store maps: the caller then writes the table
// another way.
SqlResult<std::optional<uint64_t>> write_appended(const std::string& prev, const std::string& next,
                                                  const std::string& table, const TableStore& store);

}  // namespace sql::checkpoint
