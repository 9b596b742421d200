// Persistence steps of the engine's sync thread and shutdown pass over one store: the
// checkpoint of a large write-ahead log, and the writing of every collection's index snapshots.
#pragma once

#include <functional>

#include "doc/common/engine_error.h"

namespace tavri {

class BtreeStorage;
class Engine;

namespace engine_persist {

// Rotates the live log under the store's write gate, saves the store (abandoned while commits
// apply), flushes side index files and removes the rotated segments unless archiving keeps
// them. true = checkpointed; false = skipped for now. `settle`, when given, runs under the gate
// first: commits it ends no longer count as in flight; false from it skips the checkpoint.
EngineResult<bool> checkpoint_wal(BtreeStorage& store, const std::function<bool()>& settle = {});

// Writes every loaded collection's field- and composite-index snapshot files; reports nothing.
void persist_all_indexes(Engine& engine);

}  // namespace engine_persist
}  // namespace tavri
