// The engine's face for the catalog: table, column, index, view, procedure and sequence
// definitions (sql::Catalog, sql::Table) and their JSON forms, as catalog.json and the log
// records hold them (the cluster's snapshots and replicated commits carry the same forms). Code
// outside sql/ includes this header, not the catalog's or the storage layer's own files.
#pragma once

#include "sql/src/catalog/catalog.h"
#include "sql/src/storage/catalog_files.h"
