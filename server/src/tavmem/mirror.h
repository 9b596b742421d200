// Write-behind mirroring of TavMem keys into the document collections "_kv", "_hash", "_list",
// "_set" and "_zset", and the start-up load that rebuilds a keyspace from them. The executor
// mirrors every key a successful command wrote (and every key expired on access or by the expiry
// thread): one whole key at a time, under a per-key lock so that two writers of one key cannot
// leave two documents. Values that are not UTF-8 and hash fields named "_..." are kept in side
// members so that they survive a restart.
#pragma once

#include <memory>
#include <string_view>

#include "server/src/tavmem/keyspace.h"

namespace tavri::tavmem {

// Rewrites the key's documents from its current values (deleting those of kinds it no longer
// holds). Engine failures are counted (mirror_failures) and logged once per burst.
void mirror_key(Keyspace& ks, std::string_view key);
// Drops the five collections (FLUSHDB / FLUSHALL).
void mirror_flush(Keyspace& ks);
uint64_t mirror_failures();

// Builds a keyspace from the five collections with `engine` as its mirror.
std::shared_ptr<Keyspace> load_from_collections(std::shared_ptr<Engine> engine);

}  // namespace tavri::tavmem
