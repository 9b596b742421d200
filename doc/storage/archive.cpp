// Point-in-time archive: segment copies, manifest, prune, archiver loop, backup files.
#include "doc/storage/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/byte_order.h"
#include "base/crc32.h"
#include "base/file.h"
#include "base/gzip_check.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/utf8.h"
#include "doc/storage/gsn.h"
#include "doc/storage/wal.h"

namespace tavri::archive {

namespace fs = std::filesystem;

namespace {

// Keeps a second copy of finished log segments, so that data can be brought back to a chosen
// point, and also writes and unpacks whole backup files. An archive pass copies each non-empty
// numbered segment once, adds a trailer describing it, and rebuilds the manifest from those
// trailers; pruning then drops old copies together with their originals. Passes and prunes share
// one mutex per archive directory. Backups and restores are built under temporary names and
// renamed when complete, and the same name test lets later code skip, refuse or clear leftovers.
// Point-in-time replay reads the logs of a restored directory plus the archived copies, then
// rewrites one log per collection.
EngineError io_msg(std::string m) { return EngineError::io(base::IoError::other(std::move(m))); }
EngineError archive_io_errno(int e) { return EngineError::io(base::IoError::from_errno(e)); }

bool ends_with(std::string_view s, std::string_view suf) {
    return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}


// The order matters: the position of a key here is also its index in the array form that
// parse_entry accepts. Strings sit at 0 and 1, the six 64-bit numbers at 2 to 7, the CRC at 8.
const char* const kEntryKeys[] = {"segment",          "original",       "start_gsn",    "end_gsn",    "start_wall_clock",
                                  "end_wall_clock",   "record_count",   "wal_byte_len", "content_crc"};

base::Document entry_doc(const ManifestEntry& e) {
    base::Object o;
    o.push_back_unchecked("segment", base::Document(e.segment));
    o.push_back_unchecked("original", base::Document(e.original));
    o.push_back_unchecked("start_gsn", base::Document::unsigned_integer(e.start_gsn));
    o.push_back_unchecked("end_gsn", base::Document::unsigned_integer(e.end_gsn));
    o.push_back_unchecked("start_wall_clock", base::Document::unsigned_integer(e.start_wall_clock));
    o.push_back_unchecked("end_wall_clock", base::Document::unsigned_integer(e.end_wall_clock));
    o.push_back_unchecked("record_count", base::Document::unsigned_integer(e.record_count));
    o.push_back_unchecked("wal_byte_len", base::Document::unsigned_integer(e.wal_byte_len));
    o.push_back_unchecked("content_crc", base::Document::unsigned_integer(e.content_crc));
    return base::Document(std::move(o));
}

// The nine fields of an entry from object or array form.
std::optional<std::string> parse_entry(const base::Document& d, ManifestEntry& e) {
    std::vector<const base::Document*> f(9, nullptr);
    if (d.is_array()) {
        if (d.as_array().size() != 9) return "invalid length of manifest entry";
        for (size_t i = 0; i < 9; ++i) f[i] = &d.as_array()[i];
    } else if (d.is_object()) {
        for (size_t i = 0; i < 9; ++i) {
            f[i] = d.get(kEntryKeys[i]);
            if (!f[i]) return std::string("missing field `") + kEntryKeys[i] + "`";
        }
    } else {
        return "invalid type: expected struct ManifestEntry";
    }
    if (!f[0]->is_string() || !f[1]->is_string()) return "invalid type: expected a string";
    e.segment = f[0]->as_string();
    e.original = f[1]->as_string();
    uint64_t* nums[] = {&e.start_gsn, &e.end_gsn, &e.start_wall_clock, &e.end_wall_clock, &e.record_count, &e.wal_byte_len};
    // Slot i reads field 2 + i, so i = 0 fills start_gsn from f[2] and i = 5 fills wal_byte_len
    // from f[7]. Reordering either list alone would put values into the wrong members.
    for (size_t i = 0; i < 6; ++i) {
        auto v = f[2 + i]->as_u64();
        if (!f[2 + i]->is_number() || !v) return "invalid type: expected u64";
        *nums[i] = *v;
    }
    auto crc = f[8]->as_u64();
    // The range is checked before the cast below, which would otherwise cut a larger number down
    // to its low 32 bits and accept it.
    if (!f[8]->is_number() || !crc || *crc > UINT32_MAX) return "invalid type: expected u32";
    e.content_crc = static_cast<uint32_t>(*crc);
    return std::nullopt;
}

// Passes and prunes on one archive directory run one at a time: the engine's shutdown pass can
// meet the archiver's final cycle, and databases sharing TAVRI_ARCHIVE_DIR share the directory;
// neither may delete or overwrite the other's ".seg.tmp" mid-write.
std::mutex& directory_lock(const std::string& archive_dir) {
    // table_mutex guards only the map and is released on return; the caller locks the mutex it
    // gets back. That reference stays valid because slots are never erased. The locks work within
    // one process and are not recursive, so a holder must not call run_archive_pass.
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::error_code ec;
    // Resolving the path lets a relative and an absolute spelling of one directory find the same
    // mutex. If resolution yields nothing, the text as given becomes the key.
    std::string key = fs::weakly_canonical(fs::absolute(archive_dir, ec), ec).string();
    if (key.empty()) key = archive_dir;
    std::lock_guard g(table_mutex);
    auto& slot = table[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

EngineResult<void> write_durable(const std::string& path, std::string_view bytes) {
    if (auto w = base::atomic_write_file(path, bytes); !w) return fail(EngineError::io(w.error()));
    return {};
}

}  // namespace

std::string archive_dir(const std::string& data_dir) {
    // An unset, empty or non-UTF-8 value falls back to "_archive" inside the data directory, the
    // same folder that replay_to_point deletes from a restored target.
    auto v = base::env("TAVRI_ARCHIVE_DIR");
    if (v && !v->empty() && base::is_valid_utf8(*v)) return *v;
    return (fs::path(data_dir) / "_archive").string();
}

// Unset, unparsable and zero values all give 10 seconds. Letting zero through would leave
// run_archiver_loop with no pause between passes.
std::chrono::seconds interval_from_env() {
    auto v = base::env("TAVRI_ARCHIVE_INTERVAL");
    auto n = v ? base::parse_u64(*v) : std::nullopt;
    return std::chrono::seconds(n && *n != 0 ? *n : 10);
}

// Zero means that nothing is pruned, and an unset or unparsable value also ends up there, so a
// mistyped setting keeps data rather than deleting it.
uint64_t retention_hours_from_env() {
    auto v = base::env("TAVRI_ARCHIVE_RETENTION_HOURS");
    auto n = v ? base::parse_u64(*v) : std::nullopt;
    return n.value_or(0);
}

// Splits at the last dot and wants a number after it and ".wal" before it. "users.wal.3" gives
// {true, 3}, while "users.wal" gives {false, 0} because "wal" is no number. Since 0 is also a real
// segment number, callers must look at the flag first.
std::pair<bool, uint64_t> parse_wal_segment_name(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {false, 0};
    auto n = base::parse_u64(name.substr(dot + 1));
    if (!n || !ends_with(name.substr(0, dot), ".wal")) return {false, 0};
    return {true, *n};
}

// For "users.wal.3" the stem is "users.wal", and dropping its last four characters leaves "users".
// A plain "users.wal" yields nothing, which is why replay_to_point handles live logs in a separate
// branch.
std::optional<std::string> segment_collection(std::string_view name) {
    if (!parse_wal_segment_name(name).first) return std::nullopt;
    std::string_view stem = name.substr(0, name.rfind('.'));
    return std::string(stem.substr(0, stem.size() - 4));
}

// There are three outcomes: an error when the file cannot be read, an empty optional when it is
// not a finished segment copy (other suffix, too short, no "SAAT" mark), or the entry. Callers
// skip the empty case and stop on the error. The content CRC is returned as stored, not
// recomputed.
EngineResult<std::optional<ManifestEntry>> read_segment_trailer(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    if (!ends_with(name, ".seg")) return std::optional<ManifestEntry>();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(archive_io_errno(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        int e = errno;
        ::close(fd);
        return fail(archive_io_errno(e));
    }
    // The trailer fields end at byte 56 (the mark starts at 52 and is 4 long), so a shorter file
    // cannot hold one. Without this test the offset subtraction below could wrap around.
    if (static_cast<uint64_t>(st.st_size) <= 55) {
        ::close(fd);
        return std::optional<ManifestEntry>();
    }
    auto t = base::pread_exact(fd, static_cast<uint64_t>(st.st_size) - kTrailerLen, kTrailerLen);
    ::close(fd);
    if (!t) return fail(EngineError::io(t.error()));
    if (t->substr(52, 4) != "SAAT") return std::optional<ManifestEntry>();
    ManifestEntry e;
    e.segment = name;
    // Removing the four characters of ".seg" gives back the log's own file name: "users.wal.3.seg"
    // becomes "users.wal.3".
    e.original = name.substr(0, name.size() - 4);
    const char* p = t->data();
    // The offsets mirror the append order in run_archive_pass: six 8-byte numbers from 0 to 40,
    // the CRC at 48 and the mark at 52. Both places must change together, or copies already on
    // disk will be misread.
    e.start_gsn = base::load_native64(p);
    e.end_gsn = base::load_native64(p + 8);
    e.start_wall_clock = base::load_native64(p + 16);
    e.end_wall_clock = base::load_native64(p + 24);
    e.record_count = base::load_native64(p + 32);
    e.wal_byte_len = base::load_native64(p + 40);
    std::memcpy(&e.content_crc, p + 48, 4);
    return std::optional<ManifestEntry>(std::move(e));
}

std::string manifest_json(const Manifest& m) {
    base::Object o;
    o.push_back_unchecked("format_version", base::Document::unsigned_integer(m.format_version));
    base::Array segs;
    for (const auto& e : m.segments) segs.push_back(entry_doc(e));
    o.push_back_unchecked("segments", base::Document(std::move(segs)));
    return base::to_json_pretty(base::Document(std::move(o)));
}

// The manifest is derived data, rebuilt from the trailers found on disk rather than edited. A
// trailer that cannot be read makes this return before the write, so the previous manifest stays
// in place.
EngineResult<void> write_manifest(const std::string& archive_dir, const std::string& segments_dir) {
    Manifest m;
    if (auto names = base::list_dir(segments_dir)) {
        for (const auto& n : *names) {
            // A half-written "x.seg.tmp" has the extension ".tmp" and is left out here.
            if (fs::path(n).extension() != ".seg") continue;
            auto e = read_segment_trailer((fs::path(segments_dir) / n).string());
            if (!e) return fail(e.error());
            if (*e) m.segments.push_back(std::move(**e));
        }
    }
    // Sorting makes the result independent of directory order. Ties on start_gsn go by original
    // name, and copies whose records carry no GSN have start_gsn 0 and come first.
    std::stable_sort(m.segments.begin(), m.segments.end(), [](const ManifestEntry& a, const ManifestEntry& b) {
        if (a.start_gsn != b.start_gsn) return a.start_gsn < b.start_gsn;
        return a.original < b.original;
    });
    return write_durable((fs::path(archive_dir) / "manifest.json").string(), manifest_json(m));
}

// A manifest that cannot be read as a file counts as an empty one, which is the normal state of a
// new archive. One that is present but malformed is an error, so callers can tell the two apart.
EngineResult<Manifest> read_manifest(const std::string& archive_dir) {
    auto text = base::read_file((fs::path(archive_dir) / "manifest.json").string());
    if (!text) return Manifest{};
    auto doc = base::parse_json(*text);
    if (!doc) return fail(io_msg(doc.error().text()));
    const base::Document* fv = nullptr;
    const base::Document* segs = nullptr;
    // The two-element array form holds the version first and the segment list second. Any other
    // shape leaves both pointers null and is refused below.
    if (doc->is_array() && doc->as_array().size() == 2) {
        fv = &doc->as_array()[0];
        segs = &doc->as_array()[1];
    } else if (doc->is_object()) {
        fv = doc->get("format_version");
        segs = doc->get("segments");
    }
    if (!fv || !segs) return fail(io_msg("missing field in manifest"));
    auto v = fv->as_u64();
    if (!fv->is_number() || !v || *v > UINT32_MAX || !segs->is_array()) return fail(io_msg("invalid manifest"));
    Manifest m;
    m.format_version = static_cast<uint32_t>(*v);
    for (const auto& s : segs->as_array()) {
        ManifestEntry e;
        if (auto err = parse_entry(s, e)) return fail(io_msg(*err));
        m.segments.push_back(std::move(e));
    }
    return m;
}

// Archives every numbered segment in data_dir that has no copy yet. The first failure ends the
// pass, but copies already written stay and are skipped next time, so repeating a pass is cheap.
// Holds the directory lock throughout.
EngineResult<PassCounts> run_archive_pass(const std::string& data_dir, const std::string& archive_dir,
                                          const SharedKey& key) {
    std::lock_guard serial(directory_lock(archive_dir));
    std::string seg_dir = (fs::path(archive_dir) / "segments").string();
    if (auto r = base::make_dirs(seg_dir); !r) return fail(EngineError::io(r.error()));
    // Leftovers of interrupted writes are removed here. This depends on the lock taken above:
    // without it, the file could be one that another pass is still writing.
    if (auto names = base::list_dir(seg_dir))
        for (const auto& n : *names)
            if (ends_with(n, ".seg.tmp")) (void)base::remove_file((fs::path(seg_dir) / n).string());
    // Only numbered names are collected. The live "<name>.wal" fails the name test and is not
    // archived.
    std::vector<std::pair<std::string, uint64_t>> segments;
    if (auto names = base::list_dir(data_dir))
        for (const auto& n : *names)
            if (auto [ok, num] = parse_wal_segment_name(n); ok) segments.emplace_back(n, num);
    PassCounts counts;
    for (const auto& [name, num] : segments) {
        std::string path = (fs::path(data_dir) / name).string();
        auto size = base::file_size(path);
        if (!size) return fail(EngineError::io(size.error()));
        // An empty segment has nothing to copy. It is deleted unless its number is 0; that file
        // stays, matching run_pass_and_prune, which empties segment 0 instead of removing it.
        if (*size == 0) {
            if (num != 0) {
                (void)base::remove_file(path);
                ++counts.empty_removed;
            }
            continue;
        }
        std::string copy = (fs::path(seg_dir) / (name + ".seg")).string();
        // The final name appears only through the rename at the end of a complete write, so its
        // presence alone shows that this segment is done. The contents are not compared.
        if (base::file_exists(copy)) {
            ++counts.already_archived;
            continue;
        }
        // The raw bytes are what gets stored; the replay below only supplies the record count and
        // the ranges. A segment that fails to replay therefore ends the pass before a copy of it
        // is made.
        auto content = base::read_file(path);
        if (!content) return fail(EngineError::io(content.error()));
        auto wal = DocWal::open(path, key);
        if (!wal) return fail(wal.error());
        auto entries = (*wal)->replay();
        if (!entries) return fail(entries.error());
        // Zero stands for "none seen", so records without a GSN or a time are left out of the
        // ranges. GSNs 0, 7, 5 give sg = 7 and then 5, with eg staying at 7; a plain minimum would
        // have stuck at 0.
        uint64_t sg = 0, eg = 0, sw = 0, ew = 0;
        for (const auto& e : *entries) {
            if (e.gsn) {
                sg = sg ? std::min(sg, e.gsn) : e.gsn;
                eg = std::max(eg, e.gsn);
            }
            if (e.wall_micros) {
                sw = sw ? std::min(sw, e.wall_micros) : e.wall_micros;
                ew = std::max(ew, e.wall_micros);
            }
        }
        std::string out = *content;
        base::append_native64(out, sg);
        base::append_native64(out, eg);
        base::append_native64(out, sw);
        base::append_native64(out, ew);
        base::append_native64(out, entries->size());
        // The length before the trailer is recorded because replay_to_point passes it as the read
        // limit. A 1,000-byte segment becomes a 1,056-byte copy, and the limit of 1,000 keeps the
        // trailer from being read as log records.
        base::append_native64(out, content->size());
        uint32_t crc = base::crc32(*content);
        out.append(reinterpret_cast<const char*>(&crc), 4);
        out.append("SAAT", 4);
        // Written to "{copy}.tmp", flushed, renamed, directory flushed.
        if (auto w = write_durable(copy, out); !w) return fail(w.error());
        ++counts.archived;
    }
    // A missing file also reads back as a valid empty manifest, hence the extra existence check.
    // The manifest is rebuilt when it is missing or malformed or when this pass changed something,
    // so an idle pass writes nothing.
    auto existing = read_manifest(archive_dir);
    bool have_manifest = existing && base::file_exists((fs::path(archive_dir) / "manifest.json").string());
    if (!have_manifest || counts.archived != 0 || counts.empty_removed != 0)
        if (auto w = write_manifest(archive_dir, seg_dir); !w) return fail(w.error());
    return counts;
}

// Nothing is returned: failures are logged with the reason text. A failed archive pass does not
// stop the prune, which works only from copies that already exist.
void run_pass_and_prune(const std::string& reason, const std::string& data_dir, const std::string& archive_dir,
                        const SharedKey& key, uint64_t retention_hours) {
    if (auto r = run_archive_pass(data_dir, archive_dir, key); !r)
        base::logf("[archiver] ", "{} archive pass failed: {}", reason, r.error().message());
    if (retention_hours == 0) return;
    uint64_t now = wall_clock_micros();
    // The product is formed in 128 bits because it can exceed 64: from 5,124,095,577 hours on, the
    // microseconds no longer fit. In that case prune is false and nothing is removed, instead of a
    // wrapped small span deleting recent copies.
    unsigned __int128 span = static_cast<unsigned __int128>(retention_hours) * 3600000000ull;
    bool prune = span <= UINT64_MAX;
    // With 24 hours the span is 86,400,000,000 microseconds and the cutoff is now minus that. If
    // the span reaches back past zero the cutoff is 0, and no end time lies below it, so
    // everything is kept.
    uint64_t cutoff = prune && now > static_cast<uint64_t>(span) ? now - static_cast<uint64_t>(span) : 0;
    // run_archive_pass has released this lock by the time it returns. Taking it earlier in this
    // function would deadlock on the same mutex.
    std::lock_guard serial(directory_lock(archive_dir));
    std::string seg_dir = (fs::path(archive_dir) / "segments").string();
    auto names = base::list_dir(seg_dir);
    if (!names) return;
    uint64_t pruned = 0;
    for (const auto& n : *names) {
        if (fs::path(n).extension() != ".seg") continue;
        auto e = read_segment_trailer((fs::path(seg_dir) / n).string());
        if (!e) {
            base::logf("[archiver] ", "{} prune failed: {}", reason, e.error().message());
            return;
        }
        if (!*e || !prune) continue;
        // A copy goes only when its newest record is older than the cutoff; one ending exactly at
        // the cutoff stays. An end time of 0 means no record carried a time, so its age is unknown
        // and it is kept.
        if ((*e)->end_wall_clock == 0 || (*e)->end_wall_clock >= cutoff) continue;
        (void)base::remove_file((fs::path(seg_dir) / n).string());
        // The original has to go along with the copy. Left in place, the next pass would find a
        // segment without a copy and archive it again.
        std::string original = (fs::path(data_dir) / (*e)->original).string();
        if (base::file_exists(original)) {
            // Segment 0 is cut to zero length rather than deleted. The next pass sees size 0 with
            // number 0 and leaves it alone.
            if (parse_wal_segment_name((*e)->original).second == 0 && parse_wal_segment_name((*e)->original).first)
                (void)base::write_file(original, "");
            else
                (void)base::remove_file(original);
        }
        ++pruned;
    }
    if (pruned > 0)
        if (auto w = write_manifest(archive_dir, seg_dir); !w)
            base::logf("[archiver] ", "{} prune failed: {}", reason, w.error().message());
}

// The first pass runs only after one full interval. When the wait reports a stop, the loop ends
// and one last pass follows, so segments finished since the previous cycle are still archived. The
// arguments are taken by value, so the loop works on its own copies.
void run_archiver_loop(StopReceiver stop, std::string data_dir, std::string archive_dir, SharedKey key,
                       std::chrono::seconds interval, uint64_t retention_hours) {
    while (!stop.wait_for(interval)) run_pass_and_prune("periodic", data_dir, archive_dir, key, retention_hours);
    run_pass_and_prune("final", data_dir, archive_dir, key, retention_hours);
}

// ---- Backup files ----

namespace {

// Frees the libarchive handle on every return path. The file descriptor given to
// archive_write_open_fd is not owned by the handle, so write_backup_file closes it itself.
struct ArchiveWriter {
    struct archive* a = archive_write_new();
    ~ArchiveWriter() { archive_write_free(a); }
};
struct ArchiveReader {
    struct archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};

// `self`: device and inode of the backup being written, never packed into itself when it lies
// inside the data directory.
EngineResult<void> add_dir_to_tar(struct archive* a, const fs::path& dir, const fs::path& base_dir,
                                  std::pair<dev_t, ino_t> self) {
    // Walks the tree by recursion and makes entries only for regular files. Directories get no
    // entry of their own; extract_entries recreates them from the file paths, so an empty
    // directory is not carried over.
    auto names = base::list_dir(dir.string());
    if (!names) return fail(EngineError::io(names.error()));
    for (const auto& n : *names) {
        fs::path p = dir / n;
        // The extension test alone would miss a backup in progress: "b.tgz.tmp-Ab12Cd" has the
        // extension ".tmp-Ab12Cd". The name test covers it, along with unfinished restore folders.
        if (p.extension() == ".tmp" || is_unfinished_name(n)) continue;
        // A log's spare file holds only a past segment's frames, which no open replays (the next
        // open removes it): it would only make the backup larger.
        if (n.ends_with(".wal.spare")) continue;
        struct stat st {};
        // A file that vanished between the listing and this call is skipped, as is normal in a
        // live data directory. lstat does not follow links, so a symbolic link fails the
        // regular-file test below and is left out.
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (auto r = add_dir_to_tar(a, p, base_dir, self); !r) return r;
            continue;
        }
        if (!S_ISREG(st.st_mode) || (st.st_dev == self.first && st.st_ino == self.second)) continue;
        // Streamed in chunks; the header carries the size seen now, and a file that grows
        // meanwhile (a live log) is cut there, one that shrinks is padded by the tar writer.
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // O_NOFOLLOW makes the open fail if the name has been replaced by a link since lstat.
        // Unlike a vanished entry at lstat, a failure here fails the whole backup.
        if (fd < 0) return fail(EngineError::backup(base::IoError::from_errno(errno).text()));
        // Entries are named relative to the data directory. A file outside it cannot be listed
        // here; a name that merely starts with two dots ("..x") is a name like any other.
        fs::path rel_path = p.lexically_relative(base_dir);
        if (rel_path.empty() || *rel_path.begin() == "..")
            return fail(EngineError::backup("file outside the data directory: " + p.string()));
        std::string rel = rel_path.generic_string();
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, rel.c_str());
        archive_entry_set_size(e, static_cast<la_int64_t>(st.st_size));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, st.st_mode & 0777);
        archive_entry_set_mtime(e, st.st_mtime, 0);
        bool ok = archive_write_header(a, e) == ARCHIVE_OK;
        archive_entry_free(e);
        std::string read_error;
        std::vector<char> buf(1 << 16);
        // Counts down the size promised in the header, never the current one. For 100,000 bytes
        // the loop asks for 65,536 and then 34,464, even if the file has grown to 150,000
        // meanwhile; writing more would not match the header.
        uint64_t left = static_cast<uint64_t>(st.st_size);
        while (ok && left > 0) {
            ssize_t n = ::read(fd, buf.data(), std::min<uint64_t>(buf.size(), left));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                read_error = base::IoError::from_errno(errno).text();
                break;
            }
            if (n == 0) break;
            // libarchive returns the number of bytes taken, or a negative code. Anything but the
            // full chunk clears ok, which ends the loop and is reported after the descriptor is
            // closed.
            ok = archive_write_data(a, buf.data(), static_cast<size_t>(n)) == n;
            left -= static_cast<uint64_t>(n);
        }
        ::close(fd);
        if (!read_error.empty()) return fail(EngineError::backup(read_error));
        if (!ok) return fail(EngineError::backup(archive_error_string(a) ? archive_error_string(a) : "tar write failed"));
    }
    return {};
}

// A relative entry path with no "..", ".", empty or absolute component.
bool safe_relative(std::string_view p) {
    if (p.empty() || p[0] == '/') return false;
    size_t start = 0;
    // Each part between slashes is compared as a whole: "a/../b" is refused at its second part,
    // while "..x" passes. Using <= also visits the empty part after a trailing slash, after which
    // start moves past the end and the loop stops.
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        std::string_view part = p.substr(start, end - start);
        if (part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

// The archive is written under "<output>.tmp-XXXXXX" (which a backup never packs) and renamed to its
// name only once complete and flushed, so a failed or interrupted backup leaves nothing that
// could later be restored as if it were whole.
EngineResult<uint64_t> write_backup_file(const std::string& data_dir, const std::string& output) {
    // symlink_status does not follow links, so even a dangling link counts as existing. This is
    // only an early answer that saves work; the rename at the end makes the binding check.
    if (fs::exists(fs::symlink_status(output))) return fail(EngineError::backup("output path already exists: " + output));
    fs::path out(output);
    if (out.has_parent_path() && !fs::exists(out.parent_path()))
        if (auto r = base::make_dirs(out.parent_path().string()); !r) return fail(EngineError::io(r.error()));
    // The temporary file lies beside the output so that the final rename stays on one file system.
    // The suffix must keep the form that is_unfinished_name recognises.
    std::string partial = output + ".tmp-XXXXXX";
    ArchiveWriter w;
    archive_write_add_filter_gzip(w.a);
    archive_write_set_format_pax_restricted(w.a);
    // Names are stored as their bytes (pax "hdrcharset=BINARY"): no conversion through the
    // process locale, which would refuse every name outside ASCII.
    if (archive_write_set_format_option(w.a, "pax", "hdrcharset", "BINARY") != ARCHIVE_OK)
        return fail(EngineError::backup(archive_error_string(w.a) ? archive_error_string(w.a) : "tar options refused"));
    int fd = ::mkostemp(partial.data(), O_CLOEXEC);
    if (fd < 0) return fail(archive_io_errno(errno));
    // Used for failures while fd is open. After the descriptor is closed further down, the error
    // path removes the file by hand instead, because calling this would close the descriptor
    // twice.
    auto abandon = [&](EngineError e) {
        ::close(fd);
        (void)base::remove_file(partial);
        return fail(std::move(e));
    };
    if (archive_write_open_fd(w.a, fd) != ARCHIVE_OK) return abandon(EngineError::backup(archive_error_string(w.a)));
    struct stat self {};
    // The identity of the partial file is passed to the walk, which compares device and inode and
    // so recognises it whatever path leads there.
    if (::fstat(fd, &self) != 0) return abandon(archive_io_errno(errno));
    auto r = add_dir_to_tar(w.a, fs::path(data_dir), fs::path(data_dir), {self.st_dev, self.st_ino});
    // Closing writes the end of the tar and gzip streams, so it has to come before the flush
    // below. It runs even when the walk failed, but the walk's error is the one reported.
    bool closed = archive_write_close(w.a) == ARCHIVE_OK;
    if (!r) return abandon(r.error());
    if (!closed)
        return abandon(EngineError::backup(archive_error_string(w.a) ? archive_error_string(w.a) : "close failed"));
    if (auto s = base::full_sync(fd); !s) return abandon(EngineError::io(s.error()));
    ::close(fd);
    // RENAME_NOREPLACE makes the kernel refuse if the output has appeared since the first check,
    // so a file created during a long backup is not overwritten.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        (void)base::remove_file(partial);
        if (e == EEXIST) return fail(EngineError::backup("output path already exists: " + output));
        return fail(archive_io_errno(e));
    }
    (void)base::sync_dir(out.has_parent_path() ? out.parent_path().string() : std::string("."));
    // The result is the size of the finished compressed file, not the amount of data packed.
    auto size = base::file_size(output);
    if (!size) return fail(EngineError::io(size.error()));
    return *size;
}

namespace {

// The whole gzip stream with its CRC and length trailer, before anything is unpacked.
EngineResult<void> check_gzip_stream(const std::string& backup_file) {
    if (auto r = base::check_gzip_file(backup_file); !r)
        return fail(io_msg("damaged archive " + backup_file + ": " + r.error()));
    return {};
}

// Unpacks into `target`, which extract_archive has checked to be new or empty.
EngineResult<void> extract_entries(const std::string& backup_file, const std::string& target) {
    ArchiveReader r;
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
    if (archive_read_open_filename(r.a, backup_file.c_str(), 65536) != ARCHIVE_OK)
        return fail(io_msg(archive_error_string(r.a) ? archive_error_string(r.a) : "cannot open archive"));
    archive_entry* e = nullptr;
    for (;;) {
        // A warning still delivers a usable entry, so only other codes stop the extraction.
        int rc = archive_read_next_header(r.a, &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(io_msg(archive_error_string(r.a)));
        const char* name = archive_entry_pathname(e);
        // An entry without a readable name becomes an empty path, which safe_relative refuses.
        std::string path = name ? name : "";
        if (!safe_relative(path))
            return fail(EngineError::backup("archive entry outside the target refused: " + path));
        auto type = archive_entry_filetype(e);
        if (type == AE_IFDIR) {
            if (auto m = base::make_dirs((fs::path(target) / path).string()); !m) return fail(EngineError::io(m.error()));
            continue;
        }
        // Links, devices and other special entries are refused. The hard-link test is separate
        // because such an entry can still report itself as a regular file.
        if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr)
            return fail(EngineError::backup("archive entry is not a regular file: " + path));
        fs::path dest = fs::path(target) / path;
        if (auto m = base::make_dirs(dest.parent_path().string()); !m) return fail(EngineError::io(m.error()));
        // Parents made by us are real directories; refuse to follow anything else placed there.
        int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // O_EXCL makes a second entry with the same path fail here with EEXIST instead of
        // overwriting the first. Files are created with mode 0600; the permissions and time
        // recorded in the archive are not applied.
        if (fd < 0) return fail(archive_io_errno(errno));
        const void* buf;
        size_t size;
        la_int64_t offset;
        for (;;) {
            // libarchive hands out blocks with their own offsets, and a sparse file may have gaps
            // between them. Writing at the given offset leaves such gaps as zeros.
            int d = archive_read_data_block(r.a, &buf, &size, &offset);
            if (d == ARCHIVE_EOF) break;
            if (d != ARCHIVE_OK) {
                ::close(fd);
                return fail(io_msg(archive_error_string(r.a)));
            }
            const char* p = static_cast<const char*>(buf);
            size_t left = size;
            off_t at = static_cast<off_t>(offset);
            while (left > 0) {
                // A short write continues where it stopped: if 4,096 of 10,000 bytes at offset 0
                // are taken, the next call writes 5,904 bytes at offset 4,096.
                ssize_t wr = ::pwrite(fd, p, left, at);
                if (wr < 0 && errno == EINTR) continue;
                if (wr <= 0) {
                    // A write that returns 0 need not set errno, so EIO stands in to keep the
                    // error from reading as success.
                    int err = errno ? errno : EIO;
                    ::close(fd);
                    return fail(archive_io_errno(err));
                }
                p += wr;
                left -= static_cast<size_t>(wr);
                at += wr;
            }
        }
        if (auto s = base::full_sync(fd); !s) {
            ::close(fd);
            return fail(EngineError::io(s.error()));
        }
        ::close(fd);
    }
    return {};
}

}  // namespace

namespace {

// Flushes every directory from `dir` down (files are flushed as they are written), so that the
// names in them are durable before the tree is renamed into place.
EngineResult<void> sync_tree(const fs::path& dir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code e2;
        // Links to directories are not followed, so nothing outside the tree is flushed through
        // them.
        if (it->is_directory(e2) && !it->is_symlink(e2))
            if (auto r = base::sync_dir(it->path().string()); !r) return fail(EngineError::io(r.error()));
    }
    // An iteration error ends the loop quietly through its condition. Reporting it here keeps a
    // partly walked tree from passing as flushed. The root comes last because the iterator does
    // not yield it.
    if (ec) return fail(EngineError::io(base::IoError::from_errno(ec.value())));
    if (auto r = base::sync_dir(dir.string()); !r) return fail(EngineError::io(r.error()));
    return {};
}

}  // namespace

// Ownership of the folders on disk moves with the object. A moved-from optional stays engaged and
// a moved-from string has unspecified contents, so both are cleared; otherwise the old object's
// destructor would delete the restore that the new one holds.
StagedRestore::StagedRestore(StagedRestore&& o) noexcept
    : target_(std::move(o.target_)), parent_(std::move(o.parent_)), dir_(std::move(o.dir_)),
      created_(std::move(o.created_)), target_existed_(o.target_existed_) {
    o.dir_.clear();
    o.created_.reset();
}

// Discards whatever has not been placed: first the unpacked folder, then any parent directories
// made for it. place() empties both members on success, so nothing is removed then. The error-code
// overloads keep file system errors from throwing out of a destructor.
StagedRestore::~StagedRestore() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    if (created_) fs::remove_all(*created_, ec);
}

// Prepares a restore without changing an existing target: checks it, makes a folder beside it,
// verifies the gzip stream and unpacks. From the declaration of staged on, an early return runs
// its destructor, which removes what it has recorded. Call place() on the result to put the data
// in position.
EngineResult<StagedRestore> StagedRestore::unpack(const std::string& backup_file, const std::string& target) {
    struct stat st {};
    if (::stat(backup_file.c_str(), &st) != 0) return fail(EngineError::backup("archive not found: " + backup_file));
    StagedRestore staged;
    staged.target_ = target;
    std::error_code ec;
    staged.target_existed_ = fs::exists(fs::symlink_status(target, ec));
    if (staged.target_existed_) {
        auto names = base::list_dir(target);
        if (!names) return fail(EngineError::io(names.error()));
        if (!names->empty()) return fail(EngineError::backup("target directory is not empty: " + target));
    }
    // A trailing slash leaves an empty last component, so "/srv/db/" is reduced to "/srv/db" with
    // parent "/srv". A bare "db" has no parent and uses the current directory.
    fs::path named = fs::path(target).lexically_normal();
    if (named.filename().empty()) named = named.parent_path();
    fs::path parent = named.has_parent_path() ? named.parent_path() : fs::path(".");
    if (!fs::exists(parent, ec)) {
        // The outermost directory this restore creates: on failure it goes, with all below it.
        fs::path top = parent;
        // Climbs while the next directory up is also missing. For the target "/srv/a/b/db" with
        // only "/srv" present, top goes from "/srv/a/b" to "/srv/a", and that is what a failed
        // restore removes.
        while (top.has_parent_path() && top.parent_path() != top && !fs::exists(top.parent_path(), ec))
            top = top.parent_path();
        if (auto r = base::make_dirs(parent.string()); !r) return fail(EngineError::io(r.error()));
        staged.created_ = top.string();
    }
    staged.parent_ = parent.string();
    // A fresh folder beside the target, under a name start-up clears (is_unfinished_name): a
    // restore cut short, even by a kill, never leaves a directory that opens with part of the data.
    std::string dir = (parent / (named.filename().string() + ".restore-XXXXXX")).string();
    // mkdtemp fills in the X characters in the string itself. dir_ is set only after it succeeds,
    // so the destructor never acts on a path this object did not create.
    if (::mkdtemp(dir.data()) == nullptr) return fail(archive_io_errno(errno));
    staged.dir_ = dir;
    // A damaged or cut archive fails as a whole before anything is unpacked.
    if (auto r = check_gzip_stream(backup_file); !r) return fail(r.error());
    if (auto r = extract_entries(backup_file, staged.dir_); !r) return fail(r.error());
    return staged;
}

// Puts the unpacked tree at the target. The order is what makes it durable: flush the tree, remove
// an empty target, rename, then flush the parent so the new name itself survives a crash.
EngineResult<void> StagedRestore::place() {
    if (auto r = sync_tree(dir_); !r) return r;
    // An empty target directory is replaced by the restored one (rename cannot do that itself
    // when it is not empty, and refuses then).
    if (target_existed_ && ::rmdir(target_.c_str()) != 0 && errno != ENOENT) {
        // rmdir removes only an empty directory, so files that appeared in the target after
        // unpack() stop the restore and are kept. A target that has meanwhile disappeared is no
        // error.
        const int e = errno;
        if (e == ENOTEMPTY || e == EEXIST) return fail(EngineError::backup("target directory is not empty: " + target_));
        return fail(archive_io_errno(e));
    }
    if (::rename(dir_.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        if (e == ENOTEMPTY || e == EEXIST) return fail(EngineError::backup("target directory is not empty: " + target_));
        return fail(archive_io_errno(e));
    }
    // Ownership ends here, before the parent is flushed. created_ may be an ancestor of the
    // target, so leaving it set would make the destructor delete the data just placed, even if
    // only the flush failed.
    dir_.clear();
    created_.reset();
    if (auto r = base::sync_dir(parent_); !r) return fail(EngineError::io(r.error()));
    return {};
}

// Does both steps in one call. If place() fails before the rename, staged still owns the unpacked
// folder and removes it on return.
EngineResult<void> extract_archive(const std::string& backup_file, const std::string& target) {
    auto staged = StagedRestore::unpack(backup_file, target);
    if (!staged) return fail(staged.error());
    return staged->place();
}

namespace {

// "<name><marker>XXXXXX" with six letters or digits, as mkstemp and mkdtemp make them.
bool has_temp_suffix(std::string_view name, std::string_view marker) {
    // The 7 is six random characters plus at least one character of real name. "db.restore-Ab12Cd"
    // has 17 characters and needs 16, so it can match; a bare ".tmp-Ab12Cd" has 11 and needs 12,
    // so it does not.
    if (name.size() < marker.size() + 7) return false;
    std::string_view tail = name.substr(name.size() - 6);
    // The cast is required because isalnum is undefined for negative char values, which bytes
    // outside ASCII can be.
    for (char c : tail)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return name.substr(name.size() - 6 - marker.size(), marker.size()) == marker;
}

}  // namespace

// One test serves three places: backups skip these names, clear_unfinished deletes them and
// confine_path refuses them. The templates in write_backup_file and StagedRestore::unpack must
// keep matching it.
bool is_unfinished_name(std::string_view name) {
    return has_temp_suffix(name, ".tmp-") || has_temp_suffix(name, ".restore-");
}

// Deletes by name alone, so it must not run while a backup or restore is working under root. The
// result counts matching entries, not the files inside them, and entries that could not be fully
// removed are not counted.
uint64_t clear_unfinished(const std::string& root) {
    uint64_t removed = 0;
    std::error_code ec;
    // Not following links: only what lies under the root itself is looked at.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!is_unfinished_name(it->path().filename().string())) continue;
        std::error_code e2;
        const bool dir = it->is_directory(e2) && !it->is_symlink(e2);
        // The folder is about to be deleted, so the iterator must not descend into it on the next
        // step.
        if (dir) it.disable_recursion_pending();
        if (fs::remove_all(it->path(), e2) > 0 && !e2) ++removed;
    }
    return removed;
}

// Turns a requested path into a canonical one that lies under root, or refuses it. An absolute
// request is accepted if it lands under root; a relative one is taken from root.
EngineResult<std::string> confine_path(const std::string& root, const std::string& requested) {
    if (requested.empty()) return fail(EngineError::backup("empty path"));
    // Such names are what a backup or restore works under until it is whole; start-up removes them.
    if (is_unfinished_name(fs::path(requested).filename().string()))
        return fail(EngineError::backup("name reserved for unfinished backups and restores: " + requested));
    // The file system reads a name only up to a NUL: "x\0y" would silently become "x".
    if (requested.find('\0') != std::string::npos) return fail(EngineError::backup("path contains a NUL character"));
    // Any ".." component is refused outright, even where the path would end up inside, as with
    // "a/../b". A name that merely contains dots is allowed.
    fs::path req(requested);
    for (const auto& part : req)
        if (part == "..") return fail(EngineError::backup("path escapes the backup directory: " + requested));
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::path(root), ec);
    if (ec) return fail(EngineError::backup("backup directory unavailable: " + root));
    fs::path full = req.is_absolute() ? req : r / req;
    // Links in the existing part are resolved and a tail that does not exist yet is kept, so new
    // files can be named. Because both sides are resolved, a link inside root that points
    // elsewhere shows up in the comparison below: with root "/b", "/etc/x" becomes "../etc/x" and
    // is refused.
    fs::path canon = fs::weakly_canonical(full, ec);
    if (ec) return fail(EngineError::backup("invalid path: " + requested));
    auto rel = canon.lexically_relative(r);
    if (rel.empty() || *rel.begin() == "..")
        return fail(EngineError::backup("path escapes the backup directory: " + requested));
    return canon.string();
}

}  // namespace tavri::archive

namespace tavri::archive {

EngineResult<void> write_base_meta(const std::string& data_dir, const BaseMeta& meta) {
    base::Object o;
    o.push_back_unchecked("format_version", base::Document::unsigned_integer(meta.format_version));
    o.push_back_unchecked("base_gsn", base::Document::unsigned_integer(meta.base_gsn));
    o.push_back_unchecked("base_wall_clock", base::Document::unsigned_integer(meta.base_wall_clock));
    auto w = base::atomic_write_file((fs::path(data_dir) / "base.meta").string(),
                                     base::to_json_pretty(base::Document(std::move(o))));
    if (!w) return fail(EngineError::io(w.error()));
    return {};
}

// A base.meta that cannot be read as a file gives an empty optional, which replay_to_point treats
// as base GSN 0. One that is present but malformed is an error.
EngineResult<std::optional<BaseMeta>> read_base_meta(const std::string& data_dir) {
    auto text = base::read_file((fs::path(data_dir) / "base.meta").string());
    if (!text) return std::optional<BaseMeta>();
    auto doc = base::parse_json(*text);
    if (!doc) return fail(EngineError::io(base::IoError::other(doc.error().text())));
    const char* keys[] = {"format_version", "base_gsn", "base_wall_clock"};
    uint64_t v[3];
    for (size_t i = 0; i < 3; ++i) {
        // Array form is matched by position and object form by key, so the order of keys must
        // equal the order of the values written back in the result. A short array gives a null
        // field and is refused.
        const base::Document* f = doc->is_array() ? (i < doc->as_array().size() ? &doc->as_array()[i] : nullptr)
                                                  : doc->get(keys[i]);
        auto n = f ? f->as_u64() : std::nullopt;
        if (!f || !f->is_number() || !n)
            return fail(EngineError::io(base::IoError::other(std::string("invalid base.meta: ") + keys[i])));
        v[i] = *n;
    }
    return std::optional<BaseMeta>(BaseMeta{static_cast<uint32_t>(v[0]), v[1], v[2]});
}

// Rebuilds the logs in target so that they end at the chosen point. All records are read into
// memory first, then the cut-off GSN is found, and only after that are old logs deleted and
// rewritten. target is changed in place, so a failure in the later stages can leave it partly
// rewritten.
EngineResult<ReplayResult> replay_to_point(const std::string& target, const std::string& archive_dir,
                                           const RestoreTarget& point, const SharedKey& key) {
    auto meta = read_base_meta(target);
    if (!meta) return fail(meta.error());
    uint64_t base_gsn = *meta ? (*meta)->base_gsn : 0;
    std::map<std::string, std::vector<DocWalEntry>> by_coll;
    // Appends the records of one log to the list of its collection. The same record may arrive
    // from target and from the archive; duplicates are dropped later. The limit is the number of
    // bytes to read, which matters for archived copies with a trailer.
    auto read_log = [&](const std::string& coll, const std::string& path, uint64_t limit) -> EngineResult<void> {
        auto w = DocWal::open(path, key);
        if (!w) return fail(w.error());
        auto entries = (*w)->replay(limit);
        if (!entries) return fail(entries.error());
        auto& list = by_coll[coll];
        for (auto& e : *entries) list.push_back(std::move(e));
        return {};
    };
    auto names = base::list_dir(target);
    if (names) {
        for (const auto& n : *names) {
            std::string path = (fs::path(target) / n).string();
            if (ends_with(n, ".wal") && n.size() > 4) {
                if (auto r = read_log(n.substr(0, n.size() - 4), path, UINT64_MAX); !r) return fail(r.error());
            } else if (auto c = segment_collection(n)) {
                if (auto r = read_log(*c, path, UINT64_MAX); !r) return fail(r.error());
            }
        }
        // Indexing the map creates an empty list for a collection that has a ".btree" file but no
        // log. It is then counted and gets a fresh log like the others.
        for (const auto& n : *names)
            if (ends_with(n, ".btree") && n.size() > 6) by_coll[n.substr(0, n.size() - 6)];
    }
    auto manifest = read_manifest(archive_dir);
    if (!manifest) return fail(manifest.error());
    for (const auto& m : manifest->segments) {
        auto c = segment_collection(m.original);
        if (!c) continue;
        std::string path = (fs::path(archive_dir) / "segments" / m.segment).string();
        if (!base::file_exists(path)) continue;  // a listed copy that is gone contributes nothing
        if (auto r = read_log(*c, path, m.wal_byte_len); !r) return fail(r.error());
    }
    ReplayResult res;
    uint64_t latest = 0, earliest = 0;
    for (auto& [c, list] : by_coll)
        for (auto& e : list) {
            latest = std::max(latest, e.gsn);
            if (e.gsn) earliest = earliest ? std::min(earliest, e.gsn) : e.gsn;
            // Time only selects the cut-off GSN; the filtering below goes by GSN. With a limit of
            // 500 and records 10 at time 400, 11 at 600 and 12 at 450, the target is 12, so record
            // 11 is kept too. Records without a time do not take part.
            if (point.kind == RestoreTarget::Kind::AtWallClock && e.wall_micros >= 1 && e.wall_micros <= point.value)
                res.target_gsn = std::max(res.target_gsn, e.gsn);
        }
    if (point.kind == RestoreTarget::Kind::AtGsn) res.target_gsn = point.value;
    if (point.kind == RestoreTarget::Kind::Latest) res.target_gsn = latest;
    // Only warns, and the replay goes on. With a base GSN of 100, an earliest record of 101
    // follows directly and is silent, while 105 leaves 101 to 104 unaccounted for and is logged if
    // the target reaches 105.
    if (base_gsn != 0 && !by_coll.empty() && base_gsn + 1 < earliest && earliest <= res.target_gsn)
        base::logf("[pitr] ",
                   "WARNING: base backup watermark is GSN {} but the earliest replayable record is GSN {} \u2014 history "
                   "in between (if any) is not in the archive (pruned or missing segments); the restored state may "
                   "silently skip it",
                   base_gsn, earliest);
    // Holds the last GSN of each transaction over all collections, so it must be complete before
    // the first one is filtered. If a transaction wrote GSN 20 in one collection and 25 in
    // another, a target of 22 drops both, not just the second.
    std::map<uint64_t, uint64_t> tx_end;
    for (auto& [c, list] : by_coll)
        for (auto& e : list)
            if (e.tx_id) tx_end[e.tx_id] = std::max(tx_end[e.tx_id], e.gsn);
    // The commit log goes with the derived state and the archive holds none, so a restored
    // transaction is written back as plain entries: the restore keeps whole transactions only,
    // and the next open must apply them rather than skip them as uncommitted.
    for (auto& [coll, list] : by_coll) {
        // Equal GSNs keep their reading order, so target's own copy of a record comes before the
        // archived one and is the one kept. The list must not change after this, since kept points
        // into it.
        std::stable_sort(list.begin(), list.end(), [](const DocWalEntry& a, const DocWalEntry& b) { return a.gsn < b.gsn; });
        std::vector<const DocWalEntry*> kept;
        std::set<std::pair<uint64_t, uint64_t>> seen;
        for (const auto& e : list) {
            if (e.gsn > res.target_gsn || (e.tx_id && tx_end[e.tx_id] > res.target_gsn)) {
                ++res.skipped;
                continue;
            }
            // A record is identified by GSN and document together. Records with GSN 0 have no
            // identity to compare, so they are all kept.
            if (e.gsn != 0 && !seen.insert({e.gsn, e.doc_id}).second) continue;
            kept.push_back(&e);
        }
        // The old logs can go now because their records are in memory. Every numbered segment of
        // the collection must go too, or the next open could replay records beyond the target.
        std::string live = (fs::path(target) / (coll + ".wal")).string();
        (void)base::remove_file(live);
        for (auto& [n, seg] : DocWal::list_segments(live)) (void)base::remove_file(seg);
        if (auto others = base::list_dir(target))
            for (const auto& n : *others)
                if (auto c = segment_collection(n); c && *c == coll) (void)base::remove_file((fs::path(target) / n).string());
        auto w = DocWal::open(live, key);
        if (!w) return fail(w.error());
        if (!kept.empty()) {
            std::lock_guard g((*w)->lock());
            if (auto r = (*w)->ensure_header(); !r) return fail(r.error());
            std::string buf;
            for (const auto* e : kept) {
                DocWalEntry plain = *e;
                plain.tx_id = 0;
                // The original GSN and time are written again, so restored records keep their
                // place in the history; only the transaction id changes.
                auto bytes = DocWalEntry::encode(plain, GsnStamp{e->gsn, e->wall_micros}, key.get());
                if (!bytes) return fail(bytes.error());
                buf += DocWal::frame_record(*bytes);
            }
            // All frames go out in one append and are flushed once, while the log's lock is held.
            if (auto r = (*w)->append_bytes(buf); !r) return fail(r.error());
            if (auto r = base::full_sync((*w)->fd_for_restore()); !r) return fail(EngineError::io(r.error()));
        }
        res.records_applied += kept.size();
    }
    if (names)
        for (const auto& n : *names)
            if (ends_with(n, ".fidx") || ends_with(n, ".cidx") || ends_with(n, ".vidx"))
                (void)base::remove_file((fs::path(target) / n).string());
    // A directory that does not exist is not an error here. "_archive" may be the very directory
    // the segments came from, so it can only be removed now that everything has been read.
    std::error_code ec;
    fs::remove_all(fs::path(target) / "_fts", ec);
    fs::remove_all(fs::path(target) / "_tx_commit_log", ec);
    fs::remove_all(fs::path(target) / "_archive", ec);
    // Counts every collection found, including those for which no record was kept.
    res.collections = by_coll.size();
    return res;
}

}  // namespace tavri::archive
