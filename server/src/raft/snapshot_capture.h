// The records of a snapshot, read on the apply thread and written out on another.
//
// A snapshot must show the state at one log entry, so its records are read on the apply thread,
// the only writer of replicated data, while the entries after that one wait. The reading is cheap;
// what costs is encoding every document as JSON and writing and flushing the file. A
// SnapshotCapture therefore keeps each document as a copy of its stored payload and every other
// record as its text, and `finish` encodes and writes them later, on the snapshot thread, while
// the apply thread goes on. Once it holds more than its budget it writes through instead
// (encoding in place, as a plain dump does), so the memory it takes stays bounded however large
// the state grows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "server/src/raft/snapshot_file.h"

namespace raft {

// Where the state's records go, in order.
class RecordSink {
  public:
    virtual ~RecordSink() = default;
    // One record: compact JSON without a line feed.
    virtual std::expected<void, std::string> add(std::string_view record) = 0;
    // One document record, given as the document's stored payload.
    virtual std::expected<void, std::string> add_document(std::string_view payload) = 0;
};

// The record {key: value}, as its compact JSON.
std::string record_text(const char* key, base::Document value);
// Adds that record to `out`.
std::expected<void, std::string> add_record(RecordSink& out, const char* key, base::Document value);
// The record {"doc": document} of a stored payload.
std::expected<std::string, std::string> document_record(std::string_view payload);

class SnapshotCapture final : public RecordSink {
  public:
    SnapshotCapture(SnapshotWriter writer, uint64_t budget_bytes);

    std::expected<void, std::string> add(std::string_view record) override;
    std::expected<void, std::string> add_document(std::string_view payload) override;

    // Writes the records held, then finishes the file as SnapshotWriter::finish does (its size).
    // Touches nothing but the capture and its file, so it may run on any thread.
    std::expected<uint64_t, std::string> finish();

  private:
    struct Held {
        uint64_t begin;
        uint32_t size;
        bool payload;
    };
    std::expected<void, std::string> hold(std::string_view bytes, bool payload);
    std::expected<void, std::string> write(std::string_view bytes, bool payload);
    std::expected<void, std::string> write_held();

    SnapshotWriter writer_;
    uint64_t budget_;
    bool through_ = false;
    std::string arena_;  // the held bytes, back to back
    std::vector<Held> held_;
};

}  // namespace raft
