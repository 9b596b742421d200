// The engine's face for its log records: sql::WalRecord, one change of a database's rows or
// catalog, and its JSON form, which the cluster replicates in transaction commits and writes into
// its snapshots. Code outside sql/ includes this header, not the log layer's own files.
#pragma once

#include "sql/src/wal/wal_record.h"
