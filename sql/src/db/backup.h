// Backup and restore of a whole SQL database as one gzip-compressed tar archive.
//
// SqlDatabase::backup (declared with the database) pins the current checkpoint generation and
// the log length under the database mutex, then writes, without the mutex, MANIFEST, the
// generation directory, the log prefix and sequences.json into a new archive. restore_backup
// unpacks such an archive into a new or empty directory that a later open loads; it needs no
// open engine. Both take paths the caller has already confined (the server's command handlers
// resolve request paths below "{data}/_backups").
#pragma once

#include <string>

#include "sql/src/value/error.h"

namespace sql {

// Unpacks `archive` into `target` (a new directory 0700, or one that exists empty; refused when
// not empty). Only regular files (0600) and directories (0700) are written; a leading "/" is
// dropped, entries with ".." components are skipped and any other kind of entry (links, devices,
// fifos) ends the restore. The archive is unpacked into a temporary sibling of `target` that
// takes its place only when the whole archive was read and flushed; any failure removes it and
// leaves `target` as it was.
SqlResult<void> restore_backup(const std::string& archive, const std::string& target);

}  // namespace sql
