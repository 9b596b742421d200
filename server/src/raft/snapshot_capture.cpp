/*
 * Records enter through hold, which either appends their bytes to one arena or, once the budget is
 * passed, sends them straight on to the snapshot writer. Both ways end in write, where a stored
 * payload becomes its JSON record, so the file comes out the same either way. finish has to come
 * last, since the writer adds its trailer there.
 */
#include "server/src/raft/snapshot_capture.h"

#include <limits>

#include "base/json.h"
#include "doc/common/doc_codec.h"

namespace raft {

std::string record_text(const char* key, base::Document value) {
    base::Object o;
    o.push_back_unchecked(key, std::move(value));
    return base::to_json(base::Document(std::move(o)));
}

std::expected<void, std::string> add_record(RecordSink& out, const char* key, base::Document value) {
    return out.add(record_text(key, std::move(value)));
}

std::expected<std::string, std::string> document_record(std::string_view payload) {
    auto doc = tavri::doc_codec::decode(payload);
    if (!doc) return std::unexpected("a stored document does not decode: " + doc.error().message());
    return record_text("doc", std::move(*doc));
}

SnapshotCapture::SnapshotCapture(SnapshotWriter writer, uint64_t budget_bytes)
    : writer_(std::move(writer)), budget_(budget_bytes) {}

std::expected<void, std::string> SnapshotCapture::add(std::string_view record) { return hold(record, false); }

std::expected<void, std::string> SnapshotCapture::add_document(std::string_view payload) { return hold(payload, true); }

// With a budget of 100 and 80 bytes held, a 20-byte record still fits; a 30-byte one first drains
// the 80 and then goes out directly, which keeps the order of adding. A record too long for the
// 32-bit size in Held also switches to writing through, and nothing switches back.
std::expected<void, std::string> SnapshotCapture::hold(std::string_view bytes, bool payload) {
    if (!through_ && (arena_.size() + bytes.size() > budget_ || bytes.size() > std::numeric_limits<uint32_t>::max())) {
        if (auto r = write_held(); !r) return r;
        through_ = true;
    }
    if (through_) return write(bytes, payload);
    held_.push_back(Held{arena_.size(), static_cast<uint32_t>(bytes.size()), payload});
    arena_.append(bytes);
    return {};
}

std::expected<void, std::string> SnapshotCapture::write(std::string_view bytes, bool payload) {
    if (!payload) return writer_.add(bytes);
    auto record = document_record(bytes);
    if (!record) return std::unexpected(record.error());
    return writer_.add(*record);
}

std::expected<void, std::string> SnapshotCapture::write_held() {
    for (const Held& h : held_)
        if (auto r = write(std::string_view(arena_).substr(h.begin, h.size), h.payload); !r) return r;
    held_.clear();
    held_.shrink_to_fit();
    // Swapping with a temporary releases the capacity, which clear() would keep.
    std::string().swap(arena_);
    return {};
}

std::expected<uint64_t, std::string> SnapshotCapture::finish() {
    if (auto r = write_held(); !r) return std::unexpected(r.error());
    return writer_.finish();
}

}  // namespace raft
