// A write batch made ready before the store's write lock is taken: the log records of every field
// of every point (the same bytes one record at a time would give) and, for each field, which of the
// batch's distinct series it goes to. Under the lock the store then appends the records at once and
// looks each distinct series up once, instead of building a series key per field twice.
// Built by tsdb/src/lib's write path; reads nothing of the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tsdb/src/model.h"

namespace tsdb {

struct PreparedBatch {
    struct Field {
        uint32_t series = 0;  // index into `series`
        FieldKind kind = FieldKind::Float;
        int64_t ts = 0;
        double value = 0;
        const std::string* text = nullptr;  // String fields: the point's own value
    };
    // The log records of the batch, in point and field order.
    std::string records;
    // The distinct series keys of the batch, in order of first use.
    std::vector<SeriesKey> series;
    std::vector<Field> fields;
};

// Prepares `points`, which must outlive the batch (string fields point into them).
PreparedBatch prepare_batch(const std::vector<Point>& points);

}  // namespace tsdb
