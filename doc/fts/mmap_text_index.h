// The collection text index file ("TATI" version 1): a read-only memory-mapped reader with
// bisection lookups of documents and terms, and the streaming writer that builds a new file
// beside the old one and renames it into place. The merge of file and resident layer that feeds
// the writer is TextIndex::write_file (doc/fts/fts_text_index.h).
//
// Layout (little-endian, unaligned): "TATI", u32 version, u16 field count, fields (u16 length +
// UTF-8), u64 total terms, u32 docs, u32 terms, u64 postings bytes, u64 term text bytes, the
// document table (12-byte records), the postings (12-byte), the term table (22-byte entries) and
// the term texts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavri {

// An I/O failure of a full-text index file: the operating system's errno (0 for a format error)
// and the message.
struct FtsIoError {
    int os_error = 0;
    std::string message;
};

struct TextPosting {
    uint64_t doc_id = 0;
    uint32_t frequency = 0;
};

// A read-only mapping of a whole file; unmapped when the last holder goes.
class FileMapping {
public:
    static std::expected<std::shared_ptr<const FileMapping>, FtsIoError> map(const std::string& path, size_t min_size,
                                                                              const std::string& too_small_message);
    ~FileMapping();
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    FileMapping(const uint8_t* d, size_t n) : data_(d), size_(n) {}
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

private:
    const uint8_t* data_;
    size_t size_;
};

class MmapTextIndex {
public:
    // Maps the file and validates its frame. Format errors: "not an TATI file", "unsupported TATI
    // version", "truncated field table", "truncated field name", "field name not UTF-8",
    // "truncated header", "TATI length mismatch". A file too short for the magic (an empty file
    // too) is refused without mapping it.
    static std::expected<MmapTextIndex, FtsIoError> open(const std::string& path);

    const std::vector<std::string>& fields() const { return fields_; }
    uint64_t total_terms() const { return total_terms_; }
    uint32_t doc_count() const { return doc_count_; }
    uint32_t term_count() const { return term_count_; }

    // Bisection over the document table: the length when the id is there.
    std::optional<uint32_t> doc_length(uint64_t doc_id) const;
    // Document record i (i < doc_count()).
    std::pair<uint64_t, uint32_t> doc_record(uint32_t i) const;

    struct TermEntry {
        std::string_view text;
        uint64_t postings_offset = 0;  // relative to the postings area
        uint32_t posting_count = 0;
    };
    // Entry i (i < term_count()); nothing when the entry points outside its area.
    std::optional<TermEntry> term_entry(uint32_t i) const;
    // Bisection over the term table by unsigned byte order.
    std::optional<uint32_t> find_term(std::string_view term) const;
    // The postings of an entry, read in place; empty when they would leave the postings area.
    std::vector<TextPosting> postings(const TermEntry& e) const;
    // Calls f(doc_id, frequency) for each posting of the entry, in file order.
    template <class F>
    void for_each_posting(const TermEntry& e, F&& f) const {
        if (!postings_in_bounds(e)) return;
        const uint8_t* p = base() + postings_off_ + e.postings_offset;
        for (uint32_t k = 0; k < e.posting_count; ++k, p += 12) f(read_u64(p), read_u32(p + 8));
    }

    static uint64_t read_u64(const uint8_t* p);
    static uint32_t read_u32(const uint8_t* p);

private:
    bool postings_in_bounds(const TermEntry& e) const;
    const uint8_t* base() const { return map_->data(); }

    std::shared_ptr<const FileMapping> map_;
    std::vector<std::string> fields_;
    uint64_t total_terms_ = 0;
    uint32_t doc_count_ = 0, term_count_ = 0;
    size_t docs_off_ = 0, postings_off_ = 0, terms_off_ = 0, text_off_ = 0, end_ = 0;
};

// Streams a new "TATI" file to `path` with its extension replaced by "mtidx.tmp", then renames
// it over `path` and flushes the directory. Documents in ascending id order, then terms in
// ascending byte order.
class TextIndexFileWriter {
public:
    static std::expected<TextIndexFileWriter, FtsIoError> create(const std::string& path,
                                                                 const std::vector<std::string>& fields,
                                                                 uint64_t total_terms, uint32_t doc_count);
    std::expected<void, FtsIoError> push_doc(uint64_t doc_id, uint32_t length);
    std::expected<void, FtsIoError> push_term(std::string_view term, const std::vector<TextPosting>& postings);
    // Patches the counts, flushes to the device and renames into place. Refuses
    // "doc table incomplete: {pushed} of {expected} pushed".
    std::expected<void, FtsIoError> finish();

    TextIndexFileWriter(TextIndexFileWriter&&) noexcept;
    TextIndexFileWriter& operator=(TextIndexFileWriter&&) = delete;
    ~TextIndexFileWriter();

private:
    TextIndexFileWriter() = default;
    std::expected<void, FtsIoError> write_bytes(const void* data, size_t n);
    std::expected<void, FtsIoError> flush_buffer();

    int fd_ = -1;
    std::string path_, tmp_path_;
    std::vector<uint8_t> buf_;
    std::vector<uint8_t> term_table_, term_text_;
    uint64_t k_offset_ = 0;
    uint32_t expected_docs_ = 0, pushed_docs_ = 0, terms_ = 0;
    uint64_t postings_ = 0;
};

// The object full-text index file ("TATB" version 1) of a database's "_fts": a 48-byte header,
// 24-byte document entries sorted by bucket then key, 8-byte postings (document index,
// frequency), 22-byte term entries sorted by term bytes, the names area and the term texts.
class FtsIndexFile {
public:
    // Maps and validates: "not an TATB file", "unsupported TATB version", "truncated header",
    // "TATB length mismatch". An empty or too short file is refused without mapping it.
    static std::expected<FtsIndexFile, FtsIoError> open(const std::string& path);

    uint64_t term_total() const { return term_total_; }
    uint32_t doc_count() const { return doc_count_; }
    uint32_t term_count() const { return term_count_; }

    struct DocEntry {
        std::string_view bucket, key;  // empty when not valid UTF-8 or outside the names area
        uint32_t total_terms = 0;
        uint64_t text_bytes = 0;
    };
    DocEntry doc_entry(uint32_t i) const;
    // Document index of (bucket, key) by bisection in (bucket, key) byte order.
    std::optional<uint32_t> find_doc(std::string_view bucket, std::string_view key) const;

    struct TermEntry {
        std::string_view text;
        uint64_t postings_offset = 0;
        uint32_t posting_count = 0;
    };
    std::optional<TermEntry> term_entry(uint32_t i) const;
    std::optional<uint32_t> find_term(std::string_view term) const;
    // Calls f(doc_index, frequency) for each posting in file order; nothing when out of bounds.
    template <class F>
    void for_each_posting(const TermEntry& e, F&& f) const {
        uint64_t area = terms_off_ - postings_off_;
        if (e.postings_offset > area || 8ULL * e.posting_count > area - e.postings_offset) return;
        const uint8_t* p = map_->data() + postings_off_ + e.postings_offset;
        for (uint32_t k = 0; k < e.posting_count; ++k, p += 8)
            f(MmapTextIndex::read_u32(p), MmapTextIndex::read_u32(p + 4));
    }

private:
    std::shared_ptr<const FileMapping> map_;
    uint64_t term_total_ = 0;
    uint32_t doc_count_ = 0, term_count_ = 0;
    size_t docs_off_ = 48, postings_off_ = 0, terms_off_ = 0, names_off_ = 0, text_off_ = 0, end_ = 0;
};

// Streams a new "TATB" file through "<path with extension mtidx.tmp>" and renames it into place.
// Documents first (sorted by bucket, key), then terms (sorted) with postings sorted by index.
class FtsIndexWriter {
public:
    static std::expected<FtsIndexWriter, FtsIoError> create(const std::string& path, uint64_t term_total,
                                                            uint32_t doc_count);
    // The new document's index (0, 1, 2, ... in push order).
    std::expected<uint32_t, FtsIoError> push_doc(std::string_view bucket, std::string_view key, uint32_t total_terms,
                                                 uint64_t text_bytes);
    std::expected<void, FtsIoError> push_term(std::string_view term, const std::vector<std::pair<uint32_t, uint32_t>>& postings);
    // Refuses "doc table incomplete: {pushed} of {announced} pushed"; otherwise patches the
    // header, flushes to the device and renames into place.
    std::expected<void, FtsIoError> finish();

    FtsIndexWriter(FtsIndexWriter&&) noexcept;
    FtsIndexWriter& operator=(FtsIndexWriter&&) = delete;
    ~FtsIndexWriter();

private:
    FtsIndexWriter() = default;
    std::expected<void, FtsIoError> write_bytes(const void* data, size_t n);
    std::expected<void, FtsIoError> flush_buffer();

    int fd_ = -1;
    std::string path_, tmp_path_;
    std::vector<uint8_t> buf_, term_entries_, names_, term_text_;
    uint64_t postings_ = 0;
    uint32_t announced_ = 0, pushed_ = 0, terms_ = 0;
};

// "{dir}/{name}.mtidx" with the extension replaced by "mtidx.tmp".
std::string text_index_tmp_path(const std::string& path);

}  // namespace tavri
