/*
 * Reads and writes two kinds of binary index file. The open functions map a file and check once
 * that the areas its header announces add up to the file's size; after that, lookups bisect the
 * sorted tables in the mapped bytes, and offsets inside an entry are checked when that entry is
 * used. A writer goes through create, push_doc for the documents, push_term for the terms, then
 * finish. Document records and postings stream out through a small buffer, while tables that come
 * later in the file are gathered in memory. Counts not known at the start are written as zeros and
 * patched by finish, which then renames the temporary file over the target.
 */
#include "doc/fts/mmap_text_index.h"
#include "base/utf8.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavri {

namespace {

FtsIoError os_error(const std::string& what) {
    // errno is copied first because strerror and the string building below may change it.
    int e = errno;
    return FtsIoError{e, what + ": " + std::strerror(e)};
}

FtsIoError format_error(std::string msg) { return FtsIoError{0, std::move(msg)}; }


// The put functions append the lowest byte first whatever the host's byte order, so 0x0102 goes
// out as 02 01. MmapTextIndex::read_u32 and read_u64 undo exactly this order.
void put_u16(std::vector<uint8_t>& b, uint16_t v) { for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i))); }
void put_u32(std::vector<uint8_t>& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i))); }
void put_u64(std::vector<uint8_t>& b, uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i))); }

// memcmp compares unsigned bytes, and when one text is a prefix of the other the shorter sorts
// first: "ab" comes before "abc". The tables must be written in this same order or bisection
// misses entries.
int compare_bytes(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    // With an empty side there is nothing to compare, so memcmp is skipped and the lengths alone
    // decide; an empty view may hold a null pointer.
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return c;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The index of the entry whose text is `term` in a term table sorted by bytes; nothing when it is
// absent or an entry on the way cannot be read.
template <class EntryAt>
std::optional<uint32_t> find_sorted_term(uint32_t count, std::string_view term, EntryAt entry_at) {
    // The candidates are the half-open range [lo, hi). With "ant", "bee", "cat", a search for
    // "cat" tries index 1, moves lo to 2 and returns 2; a search for "bat" tries 1, then 0, and
    // ends with lo = hi = 1.
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        // Written this way because lo + hi could overflow 32 bits in a table of more than 2^31
        // entries.
        uint32_t mid = lo + (hi - lo) / 2;
        auto e = entry_at(mid);
        if (!e) return std::nullopt;
        int c = compare_bytes(e->text, term);
        if (c > 0) hi = mid;
        else if (c < 0) lo = mid + 1;
        else return mid;
    }
    return std::nullopt;
}

}  // namespace

std::string text_index_tmp_path(const std::string& path) {
    // Only the last extension is replaced, so "d/a.mtidx" gives "d/a.mtidx.tmp". The result stays
    // in the target's directory, which keeps the final rename within one file system.
    std::filesystem::path p(path);
    p.replace_extension("mtidx.tmp");
    return p.string();
}

// The descriptor is needed only until mmap succeeds: the mapping stays valid after close, so no
// file stays open for the life of an index. Each failure path after open closes it too.
std::expected<std::shared_ptr<const FileMapping>, FtsIoError> FileMapping::map(const std::string& path, size_t min_size,
                                                                              const std::string& too_small_message) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("open " + path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The error is built before close, which could overwrite errno.
        auto e = os_error("stat " + path);
        ::close(fd);
        return std::unexpected(e);
    }
    // This size is fixed for the life of the mapping; the readers compare their header against it,
    // and the destructor passes it to munmap.
    size_t size = static_cast<size_t>(st.st_size);
    // An empty file cannot be mapped on Linux; a file this short is not ours anyway.
    if (size < min_size) {
        ::close(fd);
        return std::unexpected(format_error(too_small_message));
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        auto e = os_error("mmap " + path);
        ::close(fd);
        return std::unexpected(e);
    }
    ::close(fd);
    return std::make_shared<const FileMapping>(static_cast<const uint8_t*>(p), size);
}

FileMapping::~FileMapping() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

// Goes from the highest byte down, shifting as it goes: bytes 05 01 followed by six zeros give
// 0x0105, or 261. Reading bytewise also avoids unaligned loads, since 12- and 22-byte records put
// numbers at odd addresses.
uint64_t MmapTextIndex::read_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint32_t MmapTextIndex::read_u32(const uint8_t* p) {
    // Each byte is widened to uint32_t before the shift; a plain uint8_t would become a signed
    // int, and a top byte of 0x80 or more would be shifted into its sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

std::expected<MmapTextIndex, FtsIoError> MmapTextIndex::open(const std::string& path) {
    // The minimum of 10 bytes covers magic, version and field count, so the reads up to the field
    // loop need no check of their own.
    auto m = FileMapping::map(path, 10, "not an TATI file");
    if (!m) return std::unexpected(m.error());
    MmapTextIndex idx;
    idx.map_ = std::move(*m);
    const uint8_t* b = idx.base();
    size_t n = idx.map_->size();
    if (std::memcmp(b, "TATI", 4) != 0) return std::unexpected(format_error("not an TATI file"));
    if (read_u32(b + 4) != 1) return std::unexpected(format_error("unsupported TATI version"));
    uint16_t fcount = static_cast<uint16_t>(b[8] | (b[9] << 8));
    size_t pos = 10;
    for (uint16_t i = 0; i < fcount; ++i) {
        // Both the length and the name it announces are checked against the file size before they
        // are read, as either may run past the end.
        if (pos + 2 > n) return std::unexpected(format_error("truncated field table"));
        size_t len = static_cast<size_t>(b[pos] | (b[pos + 1] << 8));
        pos += 2;
        if (pos + len > n) return std::unexpected(format_error("truncated field name"));
        std::string_view name(reinterpret_cast<const char*>(b + pos), len);
        if (!base::is_valid_utf8(name)) return std::unexpected(format_error("field name not UTF-8"));
        // The name is copied out of the mapping, unlike term texts, which are handed out as views
        // into it.
        idx.fields_.emplace_back(name);
        pos += len;
    }
    // The 32 bytes are total terms (8), documents (4), terms (4), postings bytes (8) and term text
    // bytes (8).
    if (pos + 32 > n) return std::unexpected(format_error("truncated header"));
    idx.total_terms_ = read_u64(b + pos);
    idx.doc_count_ = read_u32(b + pos + 8);
    idx.term_count_ = read_u32(b + pos + 12);
    uint64_t P = read_u64(b + pos + 16);
    uint64_t X = read_u64(b + pos + 24);
    // Computed in 128 bits so that a corrupt count cannot wrap into a matching length.
    unsigned __int128 expect = static_cast<unsigned __int128>(pos) + 32 + 12ULL * idx.doc_count_ + P +
                               22ULL * idx.term_count_ + X;
    // The length must match exactly, with no spare bytes at the end. With no fields, 2 documents,
    // 3 postings and one 5-byte term: 10 + 32 + 24 + 36 + 22 + 5 = 129.
    if (expect != n) return std::unexpected(format_error("TATI length mismatch"));
    // Each area starts where the one before it ends. In the 129-byte example the offsets are 42,
    // 66, 102 and 124, and the length check above guarantees that none passes the end.
    idx.docs_off_ = pos + 32;
    idx.postings_off_ = idx.docs_off_ + 12ULL * idx.doc_count_;
    idx.terms_off_ = idx.postings_off_ + static_cast<size_t>(P);
    idx.text_off_ = idx.terms_off_ + 22ULL * idx.term_count_;
    idx.end_ = n;
    return idx;
}

// Does not test i itself. doc_length keeps to the rule because mid stays below hi, which starts at
// doc_count_.
std::pair<uint64_t, uint32_t> MmapTextIndex::doc_record(uint32_t i) const {
    const uint8_t* p = base() + docs_off_ + 12ULL * i;
    return {read_u64(p), read_u32(p + 8)};
}

// Relies on ids being stored in ascending order, which is the order in which push_doc was called.
std::optional<uint32_t> MmapTextIndex::doc_length(uint64_t doc_id) const {
    uint32_t lo = 0, hi = doc_count_;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        auto [id, len] = doc_record(mid);
        if (id > doc_id) hi = mid;
        else if (id < doc_id) lo = mid + 1;
        else return len;
    }
    return std::nullopt;
}

std::optional<MmapTextIndex::TermEntry> MmapTextIndex::term_entry(uint32_t i) const {
    if (i >= term_count_) return std::nullopt;
    // An entry is 22 bytes: text offset at 0 (8), text length at 8 (2), postings offset at 10 (8),
    // posting count at 18 (4).
    const uint8_t* p = base() + terms_off_ + 22ULL * i;
    uint64_t text_off = read_u64(p);
    uint16_t text_len = static_cast<uint16_t>(p[8] | (p[9] << 8));
    TermEntry e;
    e.postings_offset = read_u64(p + 10);
    e.posting_count = read_u32(p + 18);
    size_t text_area = end_ - text_off_;
    // The offset is tested first so that the subtraction cannot go below zero; adding offset and
    // length instead could wrap for a huge stored offset.
    if (text_off > text_area || text_len > text_area - text_off) return std::nullopt;
    // The view points into the mapping, so it must not outlive the last index object that shares
    // it.
    e.text = std::string_view(reinterpret_cast<const char*>(base() + text_off_ + text_off), text_len);
    return e;
}

bool MmapTextIndex::postings_in_bounds(const TermEntry& e) const {
    uint64_t area = terms_off_ - postings_off_;
    // The product is 64-bit and cannot overflow for a 32-bit count. With an area of 36 bytes and
    // an offset of 24, one posting fits (12 <= 12) and two do not (24 > 12).
    return e.postings_offset <= area && 12ULL * e.posting_count <= area - e.postings_offset;
}

std::vector<TextPosting> MmapTextIndex::postings(const TermEntry& e) const {
    std::vector<TextPosting> out;
    // Checked here as well as in for_each_posting, because reserve would otherwise allocate for
    // whatever count the entry claims.
    if (!postings_in_bounds(e)) return out;
    out.reserve(e.posting_count);
    for_each_posting(e, [&](uint64_t id, uint32_t tf) { out.push_back(TextPosting{id, tf}); });
    return out;
}

std::optional<uint32_t> MmapTextIndex::find_term(std::string_view term) const {
    return find_sorted_term(term_count_, term, [this](uint32_t i) { return term_entry(i); });
}

// ---- writer ---------------------------------------------------------------------------------

TextIndexFileWriter::TextIndexFileWriter(TextIndexFileWriter&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), tmp_path_(std::move(o.tmp_path_)), buf_(std::move(o.buf_)),
      term_table_(std::move(o.term_table_)), term_text_(std::move(o.term_text_)), k_offset_(o.k_offset_),
      expected_docs_(o.expected_docs_), pushed_docs_(o.pushed_docs_), terms_(o.terms_), postings_(o.postings_) {
    // create returns its local writer by move, so the source must give up the descriptor;
    // otherwise its destructor would close the file under the new owner.
    o.fd_ = -1;
}

TextIndexFileWriter::~TextIndexFileWriter() {
    // Still open here means finish did not get as far as closing the file. The target path is
    // untouched in that case, and a later create for the same path truncates the temporary file.
    if (fd_ >= 0) ::close(fd_);
}

// write may take only part of the data, so the loop continues from the first unwritten byte, and a
// call interrupted by a signal is repeated. The buffer is emptied only once everything has gone
// out.
std::expected<void, FtsIoError> TextIndexFileWriter::flush_buffer() {
    size_t off = 0;
    while (off < buf_.size()) {
        ssize_t w = ::write(fd_, buf_.data() + off, buf_.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("write " + tmp_path_));
        }
        off += static_cast<size_t>(w);
    }
    buf_.clear();
    return {};
}

std::expected<void, FtsIoError> TextIndexFileWriter::write_bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
    // The test comes after the append, so the buffer can pass the limit: 8,184 bytes plus a
    // 12-byte record makes 8,196, and all of it is flushed. A large block, such as the term table
    // in finish, goes out whole.
    if (buf_.size() >= 8192) return flush_buffer();
    return {};
}

std::expected<TextIndexFileWriter, FtsIoError> TextIndexFileWriter::create(const std::string& path,
                                                                           const std::vector<std::string>& fields,
                                                                           uint64_t total_terms, uint32_t doc_count) {
    // Field count and field lengths are stored in 16 bits. Testing them before the open means a
    // refused call leaves no temporary file behind.
    if (fields.size() > 0xFFFF) return std::unexpected(FtsIoError{EINVAL, "too many text index fields"});
    for (const auto& f : fields)
        if (f.size() > 0xFFFF) return std::unexpected(FtsIoError{EINVAL, "text index field path too long"});
    TextIndexFileWriter w;
    w.path_ = path;
    w.tmp_path_ = text_index_tmp_path(path);
    w.fd_ = ::open(w.tmp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (w.fd_ < 0) return std::unexpected(os_error("create " + w.tmp_path_));
    w.expected_docs_ = doc_count;
    w.buf_.reserve(8192 + 64);
    std::vector<uint8_t> h;
    h.insert(h.end(), {'T', 'A', 'T', 'I'});
    put_u32(h, 1);
    put_u16(h, static_cast<uint16_t>(fields.size()));
    for (const auto& f : fields) {
        put_u16(h, static_cast<uint16_t>(f.size()));
        h.insert(h.end(), f.begin(), f.end());
    }
    put_u64(h, total_terms);
    put_u32(h, doc_count);
    // Remembers where the 20 bytes of zeros that follow begin, since the field names make the
    // header's length vary. Without fields this is 4 + 4 + 2 + 8 + 4 = 22; one field named "title"
    // adds 2 + 5 and makes it 29.
    w.k_offset_ = h.size();
    put_u32(h, 0);
    put_u64(h, 0);
    put_u64(h, 0);
    if (auto r = w.write_bytes(h.data(), h.size()); !r) return std::unexpected(r.error());
    return w;
}

// The record goes straight into the stream, so all documents must be pushed before the first term,
// whose postings follow directly. Ids must ascend for doc_length to find them.
std::expected<void, FtsIoError> TextIndexFileWriter::push_doc(uint64_t doc_id, uint32_t length) {
    std::vector<uint8_t> r;
    r.reserve(12);
    put_u64(r, doc_id);
    put_u32(r, length);
    ++pushed_docs_;
    return write_bytes(r.data(), r.size());
}

std::expected<void, FtsIoError> TextIndexFileWriter::push_term(std::string_view term, const std::vector<TextPosting>& postings) {
    // The format holds at most 65,535 bytes of term text: a longer term is cut at a character boundary.
    if (term.size() > 0xFFFF) {
        // Steps back while the first byte to be dropped is a UTF-8 continuation byte. If a
        // three-byte character starts at 65,534, the cut moves from 65,535 to 65,534 and the whole
        // character goes.
        size_t cut = 0xFFFF;
        while (cut > 0 && (static_cast<unsigned char>(term[cut]) & 0xC0) == 0x80) --cut;
        term = term.substr(0, cut);
    }
    // Taken before the text is appended, so it is the offset at which this term begins.
    uint64_t text_off = term_text_.size();
    term_text_.insert(term_text_.end(), term.begin(), term.end());
    std::vector<uint8_t> p;
    p.reserve(12);
    for (const auto& post : postings) {
        p.clear();
        put_u64(p, post.doc_id);
        put_u32(p, post.frequency);
        if (auto r = write_bytes(p.data(), p.size()); !r) return r;
    }
    put_u64(term_table_, text_off);
    put_u16(term_table_, static_cast<uint16_t>(term.size()));
    // postings_ does not yet include this term, so the product is where its postings start within
    // their area: after 2 earlier postings, 24.
    put_u64(term_table_, 12ULL * postings_);
    put_u32(term_table_, static_cast<uint32_t>(postings.size()));
    postings_ += postings.size();
    ++terms_;
    return {};
}

std::expected<void, FtsIoError> TextIndexFileWriter::finish() {
    // The document count was already written by create, and the reader derives the later offsets
    // from it. With 3 announced and 2 pushed, it would look for the postings 12 bytes too far on.
    if (pushed_docs_ != expected_docs_)
        return std::unexpected(FtsIoError{EINVAL, "doc table incomplete: " + std::to_string(pushed_docs_) + " of " +
                                                      std::to_string(expected_docs_) + " pushed"});
    if (auto r = write_bytes(term_table_.data(), term_table_.size()); !r) return r;
    if (auto r = write_bytes(term_text_.data(), term_text_.size()); !r) return r;
    // The header itself may still be in the buffer. It must reach the file before pwrite, or the
    // later flush would put the zeros back over the counts.
    if (auto r = flush_buffer(); !r) return r;
    std::vector<uint8_t> counts;
    put_u32(counts, terms_);
    put_u64(counts, 12ULL * postings_);
    put_u64(counts, term_text_.size());
    if (::pwrite(fd_, counts.data(), counts.size(), static_cast<off_t>(k_offset_)) != static_cast<ssize_t>(counts.size()))
        return std::unexpected(os_error("write " + tmp_path_));
    // The contents are flushed to the device before the rename, so that the final name is not
    // given to data that a crash could still lose.
    while (::fsync(fd_) != 0)
        if (errno != EINTR) return std::unexpected(os_error("fsync " + tmp_path_));
    if (::close(fd_) != 0) {
        // The descriptor is given up even when close reports an error, as Linux has released it by
        // then; a second close in the destructor could hit an unrelated file that reused the
        // number.
        fd_ = -1;
        return std::unexpected(os_error("close " + tmp_path_));
    }
    fd_ = -1;
    // Replaces the target in one step. An index that is already open keeps reading the old file
    // through its mapping and sees the new one only after another open.
    if (::rename(tmp_path_.c_str(), path_.c_str()) != 0) return std::unexpected(os_error("rename " + tmp_path_));
    std::string dir = std::filesystem::path(path_).parent_path().string();
    if (dir.empty()) dir = ".";
    // Flushing the directory makes the rename itself durable. This is best effort: the new file is
    // already in place, so a failure here is not reported.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace tavri

// ---- object index file ----------------------------------------------------------------------

namespace tavri {

namespace {

// Turns a name that is not valid UTF-8 into an empty one, so that one bad entry does not make the
// whole file unreadable.
std::string_view utf8_or_empty(std::string_view s) { return base::is_valid_utf8(s) ? s : std::string_view(); }

std::expected<void, FtsIoError> write_all_fd(int fd, const uint8_t* data, size_t n, const std::string& what) {
    size_t off = 0;
    while (off < n) {
        ssize_t w = ::write(fd, data + off, n - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("write " + what));
        }
        off += static_cast<size_t>(w);
    }
    return {};
}

}  // namespace

std::expected<FtsIndexFile, FtsIoError> FtsIndexFile::open(const std::string& path) {
    auto m = FileMapping::map(path, 8, "not an TATB file");
    if (!m) return std::unexpected(m.error());
    FtsIndexFile f;
    f.map_ = std::move(*m);
    const uint8_t* b = f.map_->data();
    size_t n = f.map_->size();
    if (std::memcmp(b, "TATB", 4) != 0) return std::unexpected(format_error("not an TATB file"));
    if (MmapTextIndex::read_u32(b + 4) != 1) return std::unexpected(format_error("unsupported TATB version"));
    // Eight bytes are enough to tell the format and version apart; the rest of the fixed header is
    // read only after this second check.
    if (n < 48) return std::unexpected(format_error("truncated header"));
    f.term_total_ = MmapTextIndex::read_u64(b + 8);
    f.doc_count_ = MmapTextIndex::read_u32(b + 16);
    f.term_count_ = MmapTextIndex::read_u32(b + 20);
    uint64_t P = MmapTextIndex::read_u64(b + 24), N = MmapTextIndex::read_u64(b + 32), X = MmapTextIndex::read_u64(b + 40);
    unsigned __int128 expect = static_cast<unsigned __int128>(48) + 24ULL * f.doc_count_ + P + 22ULL * f.term_count_ + N + X;
    // Same exact-length rule as for the other format. With 2 documents, 3 postings, 1 term, 10
    // name bytes and 5 text bytes: 48 + 48 + 24 + 22 + 10 + 5 = 157.
    if (expect != n) return std::unexpected(format_error("TATB length mismatch"));
    f.postings_off_ = 48 + 24ULL * f.doc_count_;
    f.terms_off_ = f.postings_off_ + static_cast<size_t>(P);
    f.names_off_ = f.terms_off_ + 22ULL * f.term_count_;
    f.text_off_ = f.names_off_ + static_cast<size_t>(N);
    f.end_ = n;
    return f;
}

// An index out of range gives a default entry. When only the names lie outside their area, the two
// numbers are still filled in and bucket and key stay empty.
FtsIndexFile::DocEntry FtsIndexFile::doc_entry(uint32_t i) const {
    DocEntry e;
    if (i >= doc_count_) return e;
    const uint8_t* p = map_->data() + docs_off_ + 24ULL * i;
    uint64_t off = MmapTextIndex::read_u64(p);
    uint16_t bl = static_cast<uint16_t>(p[8] | (p[9] << 8)), kl = static_cast<uint16_t>(p[10] | (p[11] << 8));
    e.total_terms = MmapTextIndex::read_u32(p + 12);
    e.text_bytes = MmapTextIndex::read_u64(p + 16);
    uint64_t area = text_off_ - names_off_;
    if (off <= area && static_cast<uint64_t>(bl) + kl <= area - off) {
        const char* names = reinterpret_cast<const char*>(map_->data() + names_off_ + off);
        // Bucket and key are stored back to back without a separator, and the two lengths split
        // them: "b1k" with lengths 2 and 1 is bucket "b1" and key "k".
        e.bucket = utf8_or_empty(std::string_view(names, bl));
        e.key = utf8_or_empty(std::string_view(names + bl, kl));
    }
    return e;
}

std::optional<uint32_t> FtsIndexFile::find_doc(std::string_view bucket, std::string_view key) const {
    uint32_t lo = 0, hi = doc_count_;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        auto e = doc_entry(mid);
        int c = compare_bytes(e.bucket, bucket);
        // The key decides only between equal buckets. Comparing the parts separately keeps ("a",
        // "bc") and ("ab", "c") apart, although both are stored as "abc".
        if (c == 0) c = compare_bytes(e.key, key);
        if (c > 0) hi = mid;
        else if (c < 0) lo = mid + 1;
        else return mid;
    }
    return std::nullopt;
}

std::optional<FtsIndexFile::TermEntry> FtsIndexFile::term_entry(uint32_t i) const {
    if (i >= term_count_) return std::nullopt;
    const uint8_t* p = map_->data() + terms_off_ + 22ULL * i;
    uint64_t toff = MmapTextIndex::read_u64(p);
    uint16_t tl = static_cast<uint16_t>(p[8] | (p[9] << 8));
    TermEntry e;
    e.postings_offset = MmapTextIndex::read_u64(p + 10);
    e.posting_count = MmapTextIndex::read_u32(p + 18);
    uint64_t area = end_ - text_off_;
    // Same order of tests as in MmapTextIndex::term_entry: the subtraction is valid only once the
    // offset is known to lie within the area.
    if (toff > area || tl > area - toff) return std::nullopt;
    e.text = std::string_view(reinterpret_cast<const char*>(map_->data() + text_off_ + toff), tl);
    return e;
}

std::optional<uint32_t> FtsIndexFile::find_term(std::string_view term) const {
    return find_sorted_term(term_count_, term, [this](uint32_t i) { return term_entry(i); });
}

FtsIndexWriter::FtsIndexWriter(FtsIndexWriter&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), tmp_path_(std::move(o.tmp_path_)), buf_(std::move(o.buf_)),
      term_entries_(std::move(o.term_entries_)), names_(std::move(o.names_)), term_text_(std::move(o.term_text_)),
      postings_(o.postings_), announced_(o.announced_), pushed_(o.pushed_), terms_(o.terms_) {
    // Leaves one owner of the descriptor; with -1 the source's destructor neither flushes nor
    // closes.
    o.fd_ = -1;
}

FtsIndexWriter::~FtsIndexWriter() {
    if (fd_ >= 0) {
        (void)flush_buffer();
        ::close(fd_);
    }
}

// The buffer is emptied whether or not the write succeeded, so the destructor does not send the
// same bytes again after a failure.
std::expected<void, FtsIoError> FtsIndexWriter::flush_buffer() {
    auto r = write_all_fd(fd_, buf_.data(), buf_.size(), tmp_path_);
    buf_.clear();
    return r;
}

std::expected<void, FtsIoError> FtsIndexWriter::write_bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
    if (buf_.size() >= 8192) return flush_buffer();
    return {};
}

std::expected<FtsIndexWriter, FtsIoError> FtsIndexWriter::create(const std::string& path, uint64_t term_total,
                                                                 uint32_t doc_count) {
    FtsIndexWriter w;
    w.path_ = path;
    w.tmp_path_ = text_index_tmp_path(path);
    w.announced_ = doc_count;
    w.fd_ = ::open(w.tmp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (w.fd_ < 0) return std::unexpected(os_error("create " + w.tmp_path_));
    std::vector<uint8_t> h;
    h.insert(h.end(), {'T', 'A', 'T', 'B'});
    put_u32(h, 1);
    put_u64(h, term_total);
    put_u32(h, doc_count);
    // From here on, 28 bytes of zeros hold the place of the term count and the sizes of the
    // postings, names and term text areas.
    put_u32(h, 0);
    put_u64(h, 0);
    put_u64(h, 0);
    put_u64(h, 0);
    if (auto r = w.write_bytes(h.data(), h.size()); !r) return std::unexpected(r.error());
    return w;
}

std::expected<uint32_t, FtsIoError> FtsIndexWriter::push_doc(std::string_view bucket, std::string_view key,
                                                             uint32_t total_terms, uint64_t text_bytes) {
    // A name over the 16-bit length is refused, not shortened as a term is. The test precedes any
    // change, so a refused document leaves the writer as it was.
    if (bucket.size() > 0xFFFF || key.size() > 0xFFFF)
        return std::unexpected(FtsIoError{EINVAL, "bucket or key too long for the object index"});
    std::vector<uint8_t> e;
    // The offset is the size of the names area before this pair is added: after bucket "b" and key
    // "k1", the next document's names start at 3.
    put_u64(e, names_.size());
    put_u16(e, static_cast<uint16_t>(bucket.size()));
    put_u16(e, static_cast<uint16_t>(key.size()));
    put_u32(e, total_terms);
    put_u64(e, text_bytes);
    names_.insert(names_.end(), bucket.begin(), bucket.end());
    names_.insert(names_.end(), key.begin(), key.end());
    if (auto r = write_bytes(e.data(), e.size()); !r) return std::unexpected(r.error());
    // Returns the index before the increment. Postings passed to push_term refer to documents by
    // this number.
    return pushed_++;
}

std::expected<void, FtsIoError> FtsIndexWriter::push_term(std::string_view term,
                                                          const std::vector<std::pair<uint32_t, uint32_t>>& postings) {
    if (term.size() > 0xFFFF) {
        size_t cut = 0xFFFF;
        while (cut > 0 && (static_cast<unsigned char>(term[cut]) & 0xC0) == 0x80) --cut;
        term = term.substr(0, cut);
    }
    put_u64(term_entries_, term_text_.size());
    put_u16(term_entries_, static_cast<uint16_t>(term.size()));
    // Postings here are 8 bytes, so after 5 earlier ones this term's start at 40. The total is
    // raised only after the loop, once they have been written.
    put_u64(term_entries_, postings_ * 8);
    put_u32(term_entries_, static_cast<uint32_t>(postings.size()));
    term_text_.insert(term_text_.end(), term.begin(), term.end());
    std::vector<uint8_t> p;
    for (const auto& [idx, freq] : postings) {
        p.clear();
        put_u32(p, idx);
        put_u32(p, freq);
        if (auto r = write_bytes(p.data(), p.size()); !r) return r;
    }
    postings_ += postings.size();
    ++terms_;
    return {};
}

std::expected<void, FtsIoError> FtsIndexWriter::finish() {
    if (pushed_ != announced_)
        return std::unexpected(FtsIoError{EINVAL, "doc table incomplete: " + std::to_string(pushed_) + " of " +
                                                      std::to_string(announced_) + " pushed"});
    // This order is part of the format: FtsIndexFile::open places term entries, names and term
    // texts one after another behind the postings.
    for (auto* area : {&term_entries_, &names_, &term_text_})
        if (auto r = write_bytes(area->data(), area->size()); !r) return r;
    if (auto r = flush_buffer(); !r) return r;
    std::vector<uint8_t> counts;
    put_u32(counts, terms_);
    put_u64(counts, postings_ * 8);
    put_u64(counts, names_.size());
    put_u64(counts, term_text_.size());
    // This header has no variable part, so the place is fixed: 4 + 4 + 8 + 4 = 20. The 28 bytes
    // written end at 48, where the document entries begin.
    if (::pwrite(fd_, counts.data(), counts.size(), 20) != static_cast<ssize_t>(counts.size()))
        return std::unexpected(os_error("write " + tmp_path_));
    while (::fsync(fd_) != 0)
        if (errno != EINTR) return std::unexpected(os_error("fsync " + tmp_path_));
    int fd = fd_;
    // Cleared before close, so the destructor does not touch the descriptor again whichever way
    // close ends.
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(os_error("close " + tmp_path_));
    if (::rename(tmp_path_.c_str(), path_.c_str()) != 0) return std::unexpected(os_error("rename " + tmp_path_));
    std::string dir = std::filesystem::path(path_).parent_path().string();
    // A bare file name has an empty parent path, which stands for the current directory.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace tavri
