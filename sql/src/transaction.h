// SqlTransaction: the state of one open SQL transaction between BEGIN and COMMIT or ROLLBACK.
// `id` owns the transaction's row locks. The entry point keeps it as the current transaction of
// one call or parks it in the database's open-transaction map between calls; dropping it
// discards its writes but does not release its row locks (SqlDatabase::roll_back does both).
#pragma once

#include <cstdint>

namespace sql {

struct SqlTransaction {
    uint64_t id = 0;
};

}  // namespace sql
