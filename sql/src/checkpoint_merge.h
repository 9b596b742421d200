// The checkpoint's writer for a disk-held table that changed only in part since its snapshot.
//
// Such a table is its mapped snapshot and index files of the live generation plus an overlay of
// the rows written or deleted since. Its next snapshot keeps every untouched record as it is
// (the bytes, CRC included, are copied in runs, never decoded) and encodes only the overlay's
// rows; each next index file is the old file's entries, minus the row ids the overlay rewrote or
// deleted, merged in key order with the overlay rows' keys. The files are the same that a full
// rewrite of the table would give, at the cost of a copy instead of a decode, encode and sort
// of every row.
#pragma once

#include <string>

#include "sql/src/error.h"
#include "sql/src/store.h"

namespace sql::checkpoint {

// Whether `store` can be written by write_merged: disk-held over a snapshot in the current
// column layout, with no dropped slots, and every index (PRIMARY KEY, UNIQUE, secondary) backed
// by the file that was written with that snapshot.
bool can_merge(const TableStore& store);

// Writes dir/T.rdat and every index file of the table, in the order of a full rewrite: the
// snapshot, "$pk", the "$uq" files, the secondary indexes in name order.
SqlResult<void> write_merged(const std::string& dir, const std::string& table, const TableStore& store);

}  // namespace sql::checkpoint
