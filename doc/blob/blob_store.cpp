/*
 * Stores objects as a pair of files per numeric id, data plus a JSON sidecar, and keeps an
 * in-memory index per bucket mapping a key to its current id. Opening rebuilds those indexes from
 * the sidecars and clears what interrupted writes left behind. A write prepares both files under
 * temporary names, then install takes a fresh id, renames them into place and publishes the id in
 * the index; whole-buffer and spooled uploads share that last step. Reads resolve the key through
 * locate and undo encryption and compression as needed. Two background threads delete replaced
 * data files and flush changed directories.
 */
#include "doc/blob/blob_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <cstdio>
#include <map>
#include <set>

#include "base/file.h"
#include "base/utf8.h"
#include "base/thread.h"

namespace fs = std::filesystem;

namespace tavri {

namespace {

// Takes an errno value already copied by the caller where cleanup follows, since a call such as
// close may overwrite errno before the error is built.
EngineError io_errno(int code) { return EngineError::io(base::IoError::from_errno(code)); }
EngineError io_text(std::string text) { return EngineError::io(base::IoError::other(std::move(text))); }
EngineError io_of(const base::IoError& e) { return EngineError::io(e); }

// An unsigned decimal id: ASCII digits with an optional leading '+', no overflow, not empty.
std::optional<uint64_t> parse_id(std::string_view s) {
    // from_chars does not accept a leading '+', so it is stripped here: "+7" gives 7, while "+"
    // alone becomes empty and is refused on the next line.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    // With the digits checked first, from_chars can fail only on overflow: 18446744073709551616,
    // one past the 64-bit maximum, yields nullopt rather than a wrapped id.
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Matches the end of the whole name, so "12.meta" with ".meta" gives 12, but "12.meta.corrupt" and
// "12.data.tmp" do not pass for live files. A bare ".meta" leaves an empty id and gives nullopt.
std::optional<uint64_t> id_with_suffix(const std::string& name, std::string_view suffix) {
    if (!name.ends_with(suffix)) return std::nullopt;
    return parse_id(std::string_view(name).substr(0, name.size() - suffix.size()));
}

// Directory names as UTF-8, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(const std::string& s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
        // continuation byte or 0xF8 and above gives 0 and is treated as invalid.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        // Continuation bytes must have the form 10xxxxxx. The length test above comes first, so a
        // sequence cut off by the end of the string is not read past its end.
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        // 0xC0 and 0xC1 could only start an overlong encoding of an ASCII character, which UTF-8
        // forbids.
        if (ok && len == 2 && c < 0xC2) ok = false;
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte, so a valid character right after a bad byte is kept: 'a',
            // 0xFF, 'b' becomes 'a', U+FFFD, 'b'. A truncated sequence of two bytes yields two
            // replacements.
            ++i;
        }
    }
    return out;
}

// A symbolic link has is_dir false even when it points to a directory, so the callers that walk
// the root do not enter linked directories as buckets.
struct DirEntry {
    std::string name;
    bool is_dir = false;
};

// Lists a directory with each entry's type (lstat when the entry does not carry it: links are
// never followed). Fails on the listing or an entry whose type cannot be had.
EngineResult<std::vector<DirEntry>> list_entries(const fs::path& dir, bool skip_unreadable) {
    // With skip_unreadable, an entry whose lstat fails (it may have vanished since the listing) is
    // left out; a failure to open or read the directory itself is still returned as an error.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(io_errno(errno));
    std::vector<DirEntry> out;
    for (;;) {
        // readdir returns null both at the end and on an error; errno tells them apart only if it
        // was zero before the call.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            // Copied before closedir, which may change errno.
            int err = errno;
            ::closedir(d);
            if (err) return std::unexpected(io_errno(err));
            return out;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = false;
        // Some file systems leave the type out of the directory entry (DT_UNKNOWN); only then is
        // the extra lstat paid for.
        if (e->d_type != DT_UNKNOWN) {
            is_dir = e->d_type == DT_DIR;
        } else {
            struct stat st{};
            if (::lstat((dir / name).c_str(), &st) != 0) {
                if (skip_unreadable) continue;
                int err = errno;
                ::closedir(d);
                return std::unexpected(io_errno(err));
            }
            is_dir = S_ISDIR(st.st_mode);
        }
        out.push_back({std::move(name), is_dir});
    }
}

// The newline is joined on first so that a message goes out in a single fwrite and is not split by
// another thread's output.
std::string log_line(const std::string& s) { return s + "\n"; }
void log_store_error(const std::string& s) {
    auto l = log_line(s);
    std::fwrite(l.data(), 1, l.size(), stderr);
}

// Decodes a stream whose decompressed size need not be known, one output buffer at a time. Empty
// input returns an empty string; a decoder error or a frame that stops short returns an I/O error.
// The context is freed by hand, so each exit after its creation has to free it.
EngineResult<std::string> zstd_decode(std::string_view in) {
    std::string out;
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (!ctx) return std::unexpected(io_text("zstd decode: out of memory"));
    std::vector<char> buf(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    // Holds the decoder's last return value: 0 once a frame is fully decoded and written out,
    // above 0 while more input or output is expected.
    size_t last = 0;
    // Ends when the input is consumed, which can be before all output is delivered: a full output
    // buffer leaves the rest inside the decoder for the loop below.
    while (input.pos < input.size) {
        ZSTD_outBuffer output{buf.data(), buf.size(), 0};
        last = ZSTD_decompressStream(ctx, &output, &input);
        if (ZSTD_isError(last)) {
            std::string msg = ZSTD_getErrorName(last);
            ZSTD_freeDCtx(ctx);
            return std::unexpected(io_text("zstd decode: " + msg));
        }
        out.append(buf.data(), output.pos);
    }
    // Drain what the decoder still holds for the last frame.
    while (last != 0) {
        ZSTD_outBuffer output{buf.data(), buf.size(), 0};
        size_t before = output.pos;
        last = ZSTD_decompressStream(ctx, &output, &input);
        if (ZSTD_isError(last)) {
            std::string msg = ZSTD_getErrorName(last);
            ZSTD_freeDCtx(ctx);
            return std::unexpected(io_text("zstd decode: " + msg));
        }
        out.append(buf.data(), output.pos);
        // The input is used up, so a call that produces nothing while the frame is still open can
        // make no progress. The data was cut short, and without this exit the loop would spin
        // forever.
        if (output.pos == before && last != 0) {
            ZSTD_freeDCtx(ctx);
            return std::unexpected(io_text("zstd decode: incomplete frame"));
        }
    }
    ZSTD_freeDCtx(ctx);
    return out;
}

// ZSTD_compressBound gives the worst-case size, so the buffer cannot be too small; the result is
// then cut to the real length. nullopt tells the caller to store the bytes uncompressed.
std::optional<std::string> zstd_encode(std::string_view in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
}

// Supplies the number in temporary file names, so concurrent writes in one bucket directory do not
// share a file and no counter has to be kept for them.
uint64_t random_u64() {
    uint64_t v = 0;
    crypto::random_bytes(&v, sizeof v);
    return v;
}

// A sidecar written before its data file is flushed. With sync on its bytes are handed to the
// device at once, so the data file's flush (on a journaling file system, its commit) already
// carries them, and the sidecar's own flush after it finds little left to do.
class SidecarWrite {
public:
    // Owns one descriptor, hence no copying. The calls are begin once, then finish once after the
    // data file has been flushed. If either fails or finish is not reached, the destructor closes
    // the descriptor; removing the file is left to the caller.
    SidecarWrite() = default;
    SidecarWrite(const SidecarWrite&) = delete;
    SidecarWrite& operator=(const SidecarWrite&) = delete;
    ~SidecarWrite() {
        if (fd_ >= 0) ::close(fd_);
    }

    base::IoResult<void> begin(const fs::path& path, std::string_view bytes, bool sync) {
        sync_ = sync;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) return std::unexpected(base::IoError::from_errno(errno));
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
            // A signal may interrupt the write before any byte is taken; the same range is tried
            // again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(base::IoError::from_errno(errno));
            // write may accept fewer bytes than offered, so the loop goes on from the new offset
            // until all are in.
            off += static_cast<size_t>(n);
        }
        if (sync_) base::start_writeback(fd_, 0, bytes.size());
        return {};
    }

    // Flushes the sidecar (with sync on) and closes it.
    base::IoResult<void> finish() {
        if (sync_)
            if (auto r = base::full_sync(fd_); !r) return r;
        // fd_ is cleared before close, so the destructor does not close the same number again,
        // which by then could belong to another thread's file. When the flush above fails, fd_
        // stays set and the destructor does the closing.
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return std::unexpected(base::IoError::from_errno(errno));
        return {};
    }

private:
    int fd_ = -1;
    bool sync_ = false;
};

}  // namespace

namespace blob {

// Creates or truncates the file, writes every byte and, with sync, returns success only after the
// flush. On failure a partial file stays behind: write_object removes it through drop_tmp.
base::IoResult<void> write_file(const fs::path& path, std::string_view bytes, bool sync) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The error is saved first because close may replace errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(base::IoError::from_errno(err));
        }
        off += static_cast<size_t>(n);
    }
    if (sync) {
        if (auto r = base::full_sync(fd); !r) {
            ::close(fd);
            return std::unexpected(r.error());
        }
    }
    if (::close(fd) != 0) return std::unexpected(base::IoError::from_errno(errno));
    return {};
}

}  // namespace blob

// Filters the whole key map; both bounds are optional and start_after is exclusive. With keys a/1,
// a/2, a/3 and b/1, prefix "a/" and start_after "a/2", only a/3 is returned. It takes no lock
// itself, and install changes keys under the index's lock, so the caller has to hold that lock
// during the call.
std::vector<std::pair<std::string, uint64_t>> BucketIndex::matching_keys(
    const std::optional<std::string>& prefix, const std::optional<std::string>& start_after) const {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& [k, id] : keys) {
        if (prefix && !k.starts_with(*prefix)) continue;
        if (start_after && !(k > *start_after)) continue;
        out.emplace_back(k, id);
    }
    return out;
}

// The name becomes one directory component under root_, so it must not be able to name another
// directory. "logs.2024_a" passes; "a..b", "-a", "a/b" and a 64-character name are refused.
EngineResult<void> BlobStore::validate_bucket_name(std::string_view name) {
    auto refuse = [](const char* msg) { return std::unexpected(io_text(msg)); };
    // Must stay ahead of the checks below: front() and back() are undefined on an empty name.
    if (name.empty() || name.size() > 63) return refuse("bucket name must be 1-63 characters");
    if (name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return refuse("bucket name contains invalid characters");
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (name == "." || !alnum(name.front()) || !alnum(name.back()))
        return refuse("bucket name must start and end with an alphanumeric character");
    for (char c : name)
        if (!alnum(c) && c != '-' && c != '.' && c != '_')
            return refuse("bucket name must be alphanumeric, hyphens, dots, or underscores");
    return {};
}

// The data file and sidecar of one version share the same decimal id; open pairs them by that
// number alone, and the key is stored only inside the sidecar.
fs::path BlobStore::data_path(const std::string& bucket, uint64_t id) const {
    return root_ / bucket / (std::to_string(id) + ".data");
}
fs::path BlobStore::meta_path(const std::string& bucket, uint64_t id) const {
    return root_ / bucket / (std::to_string(id) + ".meta");
}

// Rebuilds each bucket in stages: read all sidecars, decide whether the key fits, quarantine or
// index them, settle duplicate keys, then sweep leftovers. The order matters because nothing in a
// bucket is renamed or deleted until its sidecars have been read and the key check has passed. An
// error in one bucket fails the whole open.
EngineResult<std::shared_ptr<BlobStore>> BlobStore::open(const fs::path& db_dir, SharedKey key) {
    std::shared_ptr<BlobStore> store(new BlobStore());
    store->root_ = db_dir / "_blobs";
    store->key_ = std::move(key);
    // Owner-only, like every directory under the data root.
    if (auto r = base::make_dirs(store->root_.string(), 0700); !r) return std::unexpected(io_of(r.error()));

    auto top = list_entries(store->root_, false);
    if (!top) return std::unexpected(top.error());
    for (const auto& entry : *top) {
        if (!entry.is_dir) continue;
        const fs::path dir = store->root_ / entry.name;
        const std::string bucket = lossy_utf8(entry.name);
        auto files = list_entries(dir, false);
        if (!files) return std::unexpected(files.error());

        // First read every sidecar; decide on quarantines only once it is known whether any of
        // them deciphers, so a wrong at-rest key refuses the bucket instead of setting aside all.
        struct Loaded {
            uint64_t id;
            fs::path path;
            std::optional<ObjectMeta> meta;
            std::string failure;
            bool undecryptable = false;
        };
        std::vector<Loaded> loaded;
        std::set<uint64_t> quarantined_before;
        for (const auto& f : *files) {
            // A sidecar quarantined by an earlier open still protects its data file; without its
            // id here the sweep at the end would delete bytes that may yet be recovered.
            if (auto qid = id_with_suffix(f.name, ".meta.corrupt")) quarantined_before.insert(*qid);
            auto id = id_with_suffix(f.name, ".meta");
            if (!id) continue;
            Loaded l{*id, dir / f.name, std::nullopt, "", false};
            auto bytes = base::read_file(l.path.string());
            if (!bytes) return std::unexpected(io_of(bytes.error()));
            std::string text = std::move(*bytes);
            if (store->key_) {
                auto plain = crypto::decrypt(*store->key_, text);
                if (!plain) {
                    // Recorded rather than returned, because one bad sidecar among good ones is
                    // damage to that object, while all of them failing points to the key.
                    l.undecryptable = true;
                    l.failure = plain.error().message();
                    loaded.push_back(std::move(l));
                    continue;
                }
                text = std::move(*plain);
            }
            auto meta = ObjectMeta::from_json(text);
            // JSON may start with whitespace, so the test for '{' looks at the first byte after
            // it; npos means the text is empty or blank and counts as corrupt, not as enciphered.
            const size_t first = text.find_first_not_of(" \t\r\n");
            if (!meta && !store->key_ && first != std::string::npos &&
                (text[first] != '{' || !base::is_valid_utf8(text))) {
                // Not JSON at all: most likely enciphered under a key this open was not given. An
                // envelope starts with a random nonce, so its first byte is '{' one time in 256;
                // the bytes after it are then still not UTF-8, which a sidecar we wrote always is.
                l.undecryptable = true;
                l.failure = meta.error();
            } else if (!meta) {
                l.failure = meta.error();
            } else {
                // Refuses before anything in this bucket is touched, so a newer engine's files are
                // not quarantined or swept by this one.
                if (meta->format_version > 1)
                    return std::unexpected(EngineError::incompatible_format(
                        "blob meta for id " + std::to_string(*id) + " has format_version=" +
                        std::to_string(meta->format_version) +
                        " which is newer than this engine supports (max 1). Refusing to open to prevent silent "
                        "corruption."));
                l.meta = std::move(*meta);
            }
            loaded.push_back(std::move(l));
        }
        size_t deciphered = 0, undecipherable = 0;
        // Only a sidecar that parsed proves the key right; a torn one proves nothing either way.
        for (const auto& l : loaded) {
            if (l.undecryptable) ++undecipherable;
            else if (l.meta) ++deciphered;
        }
        // With three sidecars, two undecipherable and one parsed, the bucket opens and the two are
        // quarantined. With two undecipherable and one that deciphers but does not parse,
        // deciphered is 0 and the open is refused.
        if (undecipherable > 0 && deciphered == 0)
            return std::unexpected(io_text("blob bucket " + dir.string() + ": none of its " +
                                           std::to_string(undecipherable) +
                                           " sidecars deciphers with the at-rest key (wrong or missing key?); refusing to open"));

        std::set<uint64_t> data_ids;
        for (const auto& f : *files)
            if (auto id = id_with_suffix(f.name, ".data")) data_ids.insert(*id);
        auto index = std::make_shared<BucketIndex>();
        // Ids whose data file must survive the sweep below: earlier quarantines now, then live and
        // newly quarantined objects as they are handled.
        std::set<uint64_t> seen = quarantined_before;
        for (auto& l : loaded) {
            // Done before any sidecar is dropped or quarantined, so the next id is above all the
            // sidecar ids found: if the highest is 7, next_id becomes at least 8 and those files'
            // names are not taken by a new write.
            index->next_id = std::max(index->next_id, l.id + 1);
            if (l.meta && !data_ids.contains(l.id)) {
                // A write whose sidecar's rename reached the disk before its data file's: it was
                // never answered, and the key keeps the version it had.
                log_store_error("[blob] " + l.path.string() + ": sidecar without its data file (an interrupted write); removed");
                std::error_code rec;
                fs::remove(l.path, rec);
                continue;
            }
            // Set before the quarantine branch on purpose: a corrupt sidecar loses its place in
            // the index, but its data file is kept.
            seen.insert(l.id);
            if (!l.meta) {
                log_store_error("[blob] " + l.path.string() + ": " + (l.undecryptable ? "undecryptable" : "corrupt") +
                        " meta (" + l.failure + "); quarantining");
                std::error_code rec;
                fs::rename(l.path, fs::path(l.path.string() + ".corrupt"), rec);
                continue;
            }
            ObjectMeta meta = std::move(*l.meta);
            // A sidecar without a stored size gets it from the data file. If that file's size
            // cannot be read, the field stays unset and the object is still indexed.
            if (!meta.stored_size) {
                std::error_code sec;
                auto n = fs::file_size(dir / (std::to_string(l.id) + ".data"), sec);
                if (!sec) meta.stored_size = n;
            }
            index->objects[l.id] = std::move(meta);
        }
        // One visible id per key: the highest, since every write takes a fresh, larger id. A lower
        // id under the same key is a version a later write replaced before it could retire it.
        std::vector<uint64_t> superseded;
        for (const auto& [id, meta] : index->objects) {
            // Works in whatever order the ids come. With ids 4 and 9 both holding key "a", the key
            // ends at 9 and 4 is listed as superseded, whichever is met first.
            auto [it, fresh] = index->keys.try_emplace(meta.key, id);
            if (fresh) continue;
            if (id > it->second) {
                superseded.push_back(it->second);
                it->second = id;
            } else {
                superseded.push_back(id);
            }
        }
        // A separate pass, since erasing from objects inside the loop above could invalidate its
        // iterator. Taking the id out of seen makes the sweep below remove its data file as well.
        for (uint64_t id : superseded) {
            index->objects.erase(id);
            seen.erase(id);
            std::error_code rec;
            fs::remove(dir / (std::to_string(id) + ".meta"), rec);
        }

        size_t cleaned = 0;
        // Listed afresh because the steps above have renamed and removed files since the first
        // listing.
        auto again = list_entries(dir, false);
        if (!again) return std::unexpected(again.error());
        for (const auto& f : *again) {
            bool remove = f.name.ends_with(".tmp");
            if (!remove)
                if (auto id = id_with_suffix(f.name, ".data")) remove = !seen.contains(*id);
            if (!remove) continue;
            std::error_code rec;
            fs::remove(dir / f.name, rec);
            ++cleaned;
        }
        if (cleaned > 0) log_store_error("[blob] cleaned " + std::to_string(cleaned) + " orphan/temp files from " + dir.string());
        store->buckets_[bucket] = std::move(index);
    }

    // Read once per open. compress_ affects new writes only: a read follows the codec named in the
    // object's own sidecar, so objects written under either setting stay readable.
    store->compress_ = blob::env_flag("TAVRI_BLOB_COMPRESS");
    store->sync_ = blob::env_flag("TAVRI_BLOB_SYNC");
    // Started last, so an early error return above drops a store without threads, which the
    // destructor handles through its gc_tx_ and joinable checks.
    store->start_threads();
    return store;
}

void BlobStore::start_threads() {
    gc_tx_ = base::make_channel<fs::path>();
    // Deletes data files off the writer's path. The thread holds its own reference to the channel
    // and ends when the destructor closes it and recv returns nothing. A removal that fails is
    // ignored here; the next open sweeps the file as an orphan.
    gc_thread_ = base::spawn_named("blob-gc", [rx = gc_tx_] {
        while (auto path = rx->recv()) {
            std::error_code ec;
            fs::remove(*path, ec);
        }
    });
    // Runs whether or not sync_ is set, so without it new names still get flushed in the
    // background. It uses the store's stop members through this, so the destructor must join it
    // before they are destroyed.
    sync_thread_ = base::spawn_named("blob-sync", [this, root = root_] {
        // Each directory is flushed while its entries change: a quiet store costs the device no
        // flush (and the file system no journal commit) at every pass. A directory whose change
        // time is recent is flushed again, as the clock may not tick between two changes.
        std::map<fs::path, struct timespec> flushed;
        auto flush_if_changed = [&](const fs::path& dir) {
            struct stat st {};
            if (::stat(dir.c_str(), &st) != 0) return;
            struct timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            auto it = flushed.find(dir);
            const bool same = it != flushed.end() && it->second.tv_sec == st.st_ctim.tv_sec &&
                              it->second.tv_nsec == st.st_ctim.tv_nsec;
            // An unchanged directory is skipped once its change is more than 2 seconds old:
            // changed at second 100, it is flushed again at 102 but skipped at 103.
            if (same && now.tv_sec - st.st_ctim.tv_sec > 2) return;
            // The recorded time was read before the flush, so an entry changed during the flush
            // shows a newer time at the next pass and is not missed. A failed flush records
            // nothing and is tried again.
            if (!blob::flush_directory(dir)) flushed[dir] = st.st_ctim;
        };
        std::unique_lock lock(stop_mutex_);
        for (;;) {
            // The predicate is checked before sleeping as well, so a stop requested while a pass
            // was running ends the thread at once.
            if (stop_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; })) return;
            // The disk work runs without the mutex; otherwise the destructor could not set
            // stopping_ until a whole pass had finished.
            lock.unlock();
            flush_if_changed(root);
            // Unreadable entries are skipped since a bucket may be removed while the root is
            // listed. If the listing itself fails, the buckets wait for the next pass.
            if (auto entries = list_entries(root, true))
                for (const auto& e : *entries)
                    if (e.is_dir) flush_if_changed(root / e.name);
            lock.lock();
        }
    });
}

BlobStore::~BlobStore() {
    {
        // stopping_ changes under the mutex so the sync thread cannot test it, miss the
        // notification and then sleep out its second.
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    // Closing the channel lets the blob-gc loop end; without it the join below would wait forever.
    // The pointer is null if open failed before the threads were started.
    if (gc_tx_) gc_tx_->close();
    for (auto* t : {&gc_thread_, &sync_thread_})
        if (t->joinable()) t->join();
}

EngineResult<void> BlobStore::sync_dir(const fs::path& dir) {
    if (auto failed = dir_flusher_.flush(dir)) return std::unexpected(io_text(*failed));
    return {};
}

EngineResult<std::shared_ptr<BucketIndex>> BlobStore::bucket_index(const std::string& name) const {
    // Covers just the map lookup. The returned shared_ptr keeps the index alive for the caller
    // even if the bucket leaves the map afterwards; the index contents have their own lock.
    std::shared_lock lock(buckets_lock_);
    auto it = buckets_.find(name);
    if (it == buckets_.end()) return std::unexpected(EngineError::bucket_not_found(name));
    return it->second;
}

std::shared_ptr<BucketIndex> BlobStore::ensure_bucket(const std::string& name) {
    std::unique_lock lock(buckets_lock_);
    auto& slot = buckets_[name];
    if (!slot) {
        slot = std::make_shared<BucketIndex>();
        // A name listed in retired_next_ids_ continues from that id instead of starting over. The
        // blob-gc queue holds plain paths, so a reused id could let a removal queued for an old
        // data file delete a new one.
        if (auto it = retired_next_ids_.find(name); it != retired_next_ids_.end()) slot->next_id = it->second;
    }
    return slot;
}

// Without a key this returns the bytes as they are, so callers can seal sidecars unconditionally;
// write_object checks key_ itself for the data to spare a large object the copy.
EngineResult<std::string> BlobStore::seal(std::string_view plain) const {
    if (!key_) return std::string(plain);
    return crypto::encrypt(*key_, plain);
}

// Reads metadata back from disk for a key whose id is indexed but whose record is not in memory.
// Unlike open, it returns a decryption or parse failure to the caller and leaves the file in
// place.
EngineResult<ObjectMeta> BlobStore::load_sidecar(const std::string& bucket, uint64_t id) const {
    auto bytes = base::read_file(meta_path(bucket, id).string());
    if (!bytes) return std::unexpected(io_of(bytes.error()));
    std::string text = std::move(*bytes);
    if (key_) {
        auto plain = crypto::decrypt(*key_, text);
        if (!plain) return std::unexpected(plain.error());
        text = std::move(*plain);
    }
    auto meta = ObjectMeta::from_json(text);
    if (!meta) return std::unexpected(EngineError::json(base::JsonError{meta.error()}));
    return std::move(*meta);
}

// Drops one replaced version. The sidecar goes first and at once, the data file later on the
// blob-gc thread: a crash in between leaves a data file without a sidecar, which open sweeps. The
// caller must already have taken the id out of the index.
void BlobStore::retire(const std::string& bucket, uint64_t id) {
    std::error_code ec;
    fs::remove(meta_path(bucket, id), ec);
    if (!gc_tx_->send(data_path(bucket, id))) {
        // The data file stays; the next open removes it as an orphan.
    }
}

EngineResult<ObjectMeta> BlobStore::write_object(const std::string& bucket, const std::string& key,
                                                 std::string_view data, const std::string& content_type,
                                                 std::map<std::string, std::string> metadata,
                                                 std::optional<std::string> etag,
                                                 std::optional<std::string> created_at, WriteCondition* condition,
                                                 std::map<std::string, std::string> headers) {
    if (auto r = validate_bucket_name(bucket); !r) return std::unexpected(r.error());
    const fs::path dir = root_ / bucket;
    std::shared_ptr<BucketIndex> index;
    {
        // Creating the directory and the index entry is one step to other holders of this mutex,
        // so they do not see one without the other.
        std::lock_guard ddl(bucket_ddl_mutex_);
        if (auto r = base::make_dirs(dir.string(), 0700); !r) return std::unexpected(io_of(r.error()));
        index = ensure_bucket(bucket);
    }

    ObjectMeta rec;
    rec.key = key;
    rec.bucket = bucket;
    rec.size = data.size();
    rec.content_type = content_type;
    // Computed over the caller's bytes, before compression or encryption, so the etag does not
    // depend on how the object is stored. An etag given by the caller is used unchecked.
    rec.etag = etag ? *etag : blob::md5_etag(data);
    rec.created_at = created_at ? std::move(*created_at) : blob::utc_timestamp_now();
    rec.metadata = std::move(metadata);
    rec.headers = std::move(headers);

    // The bytes go to the file as given unless compression or the at-rest key changes them: a
    // large object is not copied once more on its way to the disk.
    std::string transformed;
    std::string_view payload = data;
    if (compress_ && data.size() >= 256 && !blob::is_compressed_content_type(content_type)) {
        // Compression is kept only when it saves more than 5 percent. For 1000 bytes, 949 is kept
        // (94900 < 95000) and 950 is not, so a reader does not pay for decoding with next to no
        // gain.
        if (auto z = zstd_encode(data); z && z->size() * 100 < data.size() * 95) {
            transformed = std::move(*z);
            payload = transformed;
            rec.storage_compression = "zstd";
        }
    }
    // Encryption comes after compression because ciphertext hardly compresses; read_object undoes
    // the two in the opposite order.
    if (key_) {
        auto sealed = seal(payload);
        if (!sealed) return std::unexpected(sealed.error());
        transformed = std::move(*sealed);
        // payload still views the buffer that the assignment above replaced, so it has to be
        // pointed at the new bytes.
        payload = transformed;
    }
    // size is what the caller sent, stored_size what the file holds; they differ once the data is
    // compressed or sealed. Both must be set before the record is serialized on the next line.
    rec.stored_size = payload.size();
    auto side = seal(rec.to_text());
    if (!side) return std::unexpected(side.error());

    // One number names both temporary files. The ".tmp" ending keeps them from being read as an id
    // and lets the next open remove them.
    const std::string n = std::to_string(random_u64());
    const fs::path data_tmp = dir / (n + ".data.tmp"), meta_tmp = dir / (n + ".meta.tmp");
    // A write that fails (a full disk) takes its partial files with it rather than leave them
    // holding space until the next open.
    auto drop_tmp = [&] {
        std::error_code ignored;
        fs::remove(data_tmp, ignored);
        fs::remove(meta_tmp, ignored);
    };
    SidecarWrite sidecar;
    if (auto r = sidecar.begin(meta_tmp, *side, sync_); !r) {
        drop_tmp();
        return std::unexpected(io_of(r.error()));
    }
    if (auto r = blob::write_file(data_tmp, payload, sync_); !r) {
        drop_tmp();
        return std::unexpected(io_of(r.error()));
    }
    if (auto r = sidecar.finish(); !r) {
        drop_tmp();
        return std::unexpected(io_of(r.error()));
    }

    auto installed = install(bucket, *index, data_tmp, meta_tmp, std::move(rec), condition);
    // Also right when install failed after a rename: it moves the data file back to data_tmp if
    // the sidecar's rename failed, and removing a name that is gone does nothing.
    if (!installed) drop_tmp();
    return installed;
}

// Compares the request with the key's current version and leaves the result in condition->outcome,
// so a caller can tell a missing object from a mismatch. install calls it under the key's stripe;
// otherwise another write could change the key between this check and the publish.
EngineResult<void> BlobStore::check_condition(const std::string& bucket, const std::string& key,
                                              WriteCondition* condition) {
    if (!condition) return {};
    condition->outcome = WriteCondition::Outcome::Met;
    if (!condition->must_be_absent && !condition->etag) return {};
    auto current = locate(bucket, key);
    // A missing object is a valid answer to the condition; any other lookup error is passed on,
    // since the condition cannot be judged.
    if (!current && !current.error().is(EngineError::Kind::BlobNotFound)) return std::unexpected(current.error());
    if (!current) {
        if (condition->etag) condition->outcome = WriteCondition::Outcome::Missing;
    } else if (condition->must_be_absent || (*condition->etag != "*" && *condition->etag != current->second.etag)) {
        condition->outcome = WriteCondition::Outcome::Failed;
    }
    if (condition->met()) return {};
    return std::unexpected(EngineError::invalid_query("precondition failed"));
}

EngineResult<ObjectMeta> BlobStore::install(const std::string& bucket, BucketIndex& index, const fs::path& data_tmp,
                                            const fs::path& meta_tmp, ObjectMeta rec, WriteCondition* condition) {
    const fs::path dir = root_ / bucket;
    // A reference into rec, so rec must not be moved from while key is in use; that is why the
    // index gets a copy of it below.
    const std::string& key = rec.key;
    std::lock_guard stripe(index.key_stripe(key));
    // Runs before index.lock is taken, because locate takes that lock itself and it must not be
    // locked twice by one thread.
    if (auto r = check_condition(bucket, key, condition); !r) return std::unexpected(r.error());
    uint64_t id;
    {
        std::unique_lock lock(index.lock);
        // Taken once the condition is met and not given back if a later step fails. Gaps in the
        // ids do no harm; reuse would let one version's files overwrite another's.
        id = index.next_id++;
    }
    // Both files were flushed before they got here; one directory flush makes both names durable
    // before the write is answered. Until then a crash may keep either rename without the other:
    // a data file without its sidecar is an orphan and a sidecar without its data file an
    // interrupted write, and open removes both, so the key keeps the version it had.
    std::error_code ec;
    fs::rename(data_tmp, data_path(bucket, id), ec);
    if (ec) return std::unexpected(io_errno(ec.value()));
    fs::rename(meta_tmp, meta_path(bucket, id), ec);
    if (ec) {
        // The data file goes back to a temporary name, which the caller removes.
        std::error_code back;
        fs::rename(data_path(bucket, id), data_tmp, back);
        return std::unexpected(io_errno(ec.value()));
    }
    // Comes before the index update, so with sync on a reader is not shown a version that a crash
    // could still take away.
    if (sync_)
        if (auto r = sync_dir(dir); !r) return std::unexpected(r.error());

    // The highest id of a key wins, here as at open: a slower concurrent write of the same key
    // that took a lower id retires itself instead of hiding the newer one.
    std::optional<uint64_t> retired;
    {
        std::unique_lock lock(index.lock);
        auto it = index.keys.find(key);
        if (it == index.keys.end()) {
            index.keys.emplace(key, id);
            index.objects[id] = rec;
        } else if (it->second < id) {
            retired = it->second;
            index.objects.erase(it->second);
            it->second = id;
            // The key and its record change under one exclusive lock, so locate sees either the
            // old id with its record or the new one with its own. With key "a" at 4 and this write
            // holding 6, 4 is retired; had the key already moved to 8, this write would retire 6
            // and still report success.
            index.objects[id] = rec;
        } else {
            retired = id;
        }
    }
    // Done after index.lock is released, so the file removal does not hold up readers of the
    // bucket.
    if (retired) retire(bucket, *retired);
    return rec;
}

EngineResult<std::unique_ptr<BlobSpool>> BlobStore::open_spool(const std::string& bucket) {
    // A null pointer here is a result, not an error: the stored bytes would differ from the
    // arriving ones, so the caller has to gather them and use write_object.
    if (key_ || compress_) return std::unique_ptr<BlobSpool>();
    auto index = bucket_index(bucket);
    if (!index) return std::unexpected(index.error());
    const fs::path path = root_ / bucket / (std::to_string(random_u64()) + ".data.tmp");
    // O_EXCL makes a name that already exists an error instead of sharing the file with another
    // upload. Opened for reading too, since a spool's bytes can be read back and copied into
    // another spool.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(io_errno(errno));
    return std::unique_ptr<BlobSpool>(new BlobSpool(fd, path, bucket, sync_));
}

// Stores bytes that are already in the spool's file, so no data is copied here. The etag must come
// from the caller, as the file is not read again to compute one. The bucket must still be indexed;
// it is not created here as in write_object.
EngineResult<ObjectMeta> BlobStore::write_spooled(std::unique_ptr<BlobSpool> spool, const std::string& key,
                                                  const std::string& content_type,
                                                  std::map<std::string, std::string> metadata, std::string etag,
                                                  WriteCondition* condition, std::map<std::string, std::string> headers) {
    const std::string bucket = spool->bucket();
    // A bucket removed while the bytes were coming took the spool's file with it.
    auto index = bucket_index(bucket);
    if (!index) return std::unexpected(index.error());
    ObjectMeta rec;
    rec.key = key;
    rec.bucket = bucket;
    rec.size = spool->size();
    rec.stored_size = spool->size();
    rec.content_type = content_type;
    rec.etag = std::move(etag);
    rec.created_at = blob::utc_timestamp_now();
    rec.metadata = std::move(metadata);
    rec.headers = std::move(headers);
    auto side = seal(rec.to_text());
    if (!side) return std::unexpected(side.error());
    const fs::path meta_tmp = root_ / bucket / (std::to_string(random_u64()) + ".meta.tmp");
    auto drop_meta = [&] {
        std::error_code ignored;
        fs::remove(meta_tmp, ignored);
    };
    SidecarWrite sidecar;
    if (auto r = sidecar.begin(meta_tmp, *side, sync_); !r) {
        drop_meta();
        return std::unexpected(io_of(r.error()));
    }
    // Must succeed before install: it waits for or performs the last flush and closes the
    // descriptor, so the file that gets renamed is complete and, with sync on, durable.
    if (auto r = spool->close_for_install(); !r) {
        drop_meta();
        return std::unexpected(io_of(r.error()));
    }
    if (auto r = sidecar.finish(); !r) {
        drop_meta();
        return std::unexpected(io_of(r.error()));
    }
    auto rec_out = install(bucket, **index, spool->path_, meta_tmp, std::move(rec), condition);
    if (rec_out) {
        // Tells the spool that its file now belongs to the store. On any other path the flag stays
        // false and the spool, destroyed on return, removes its own file, so only the sidecar has
        // to be cleaned up here.
        spool->installed_ = true;
    } else {
        std::error_code ignored;
        fs::remove(meta_tmp, ignored);
    }
    return rec_out;
}

// Hands out a descriptor for the raw data file, which the caller must close. It yields nullopt
// when the file's bytes are not the object's own (sealed or compressed), and the caller has to go
// through read_object. Once open, the descriptor stays readable even if the version is retired and
// its file unlinked.
EngineResult<std::optional<std::pair<int, ObjectMeta>>> BlobStore::open_object(const std::string& bucket,
                                                                               const std::string& key) {
    if (key_) return std::nullopt;
    // A write of the same key may retire the file between the lookup and the open: look again.
    for (int attempt = 0;; ++attempt) {
        auto found = locate(bucket, key);
        if (!found) return std::unexpected(found.error());
        if (found->second.storage_compression) return std::nullopt;
        int fd = ::open(data_path(bucket, found->first).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return std::optional(std::pair{fd, std::move(found->second)});
        // Only a vanished file is worth another lookup; other errors are returned at once.
        // Attempts run from 0 to 3, so a file missing four times in a row is reported.
        if (errno != ENOENT || attempt == 3) return std::unexpected(io_errno(errno));
    }
}

// Resolves a key to its current id and a copy of its record, which stay usable after the lock is
// gone. The files behind the id are not pinned: a later write of the key may retire them.
EngineResult<std::pair<uint64_t, ObjectMeta>> BlobStore::locate(const std::string& bucket, const std::string& key) {
    auto index = bucket_index(bucket);
    if (!index) return std::unexpected(index.error());
    uint64_t id;
    std::optional<ObjectMeta> rec;
    {
        std::shared_lock lock((*index)->lock);
        auto it = (*index)->keys.find(key);
        if (it == (*index)->keys.end()) return std::unexpected(EngineError::blob_not_found(bucket, key));
        id = it->second;
        if (auto o = (*index)->objects.find(id); o != (*index)->objects.end()) rec = o->second;
    }
    // The sidecar is read without index.lock held, so a slow disk does not block writers; the
    // record is then kept in memory for the next lookup.
    if (!rec) {
        auto loaded = load_sidecar(bucket, id);
        if (!loaded) return std::unexpected(loaded.error());
        rec = std::move(*loaded);
        std::unique_lock lock((*index)->lock);
        (*index)->objects[id] = *rec;
    }
    return std::pair{id, std::move(*rec)};
}

EngineResult<std::pair<std::string, ObjectMeta>> BlobStore::read_object(const std::string& bucket,
                                                                         const std::string& key) {
    auto found = locate(bucket, key);
    if (!found) return std::unexpected(found.error());
    auto& [id, meta] = *found;
    std::optional<ObjectMeta> rec(std::move(meta));
    // Reads the entire stored file into memory, then undoes what write_object did: decrypt first,
    // decompress second.
    auto bytes = base::read_file(data_path(bucket, id).string());
    if (!bytes) return std::unexpected(io_of(bytes.error()));
    std::string data = std::move(*bytes);
    if (key_) {
        auto plain = crypto::decrypt(*key_, data);
        if (!plain) return std::unexpected(plain.error());
        data = std::move(*plain);
    }
    if (rec->storage_compression) {
        // A codec this code cannot decode is an error; returning the bytes as they are would pass
        // compressed data off as the object.
        if (*rec->storage_compression != "zstd")
            return std::unexpected(io_text("unknown storage_compression codec: " + *rec->storage_compression));
        auto plain = zstd_decode(data);
        if (!plain) return std::unexpected(plain.error());
        data = std::move(*plain);
    }
    return std::pair{std::move(data), std::move(*rec)};
}

EngineResult<std::optional<std::pair<std::string, ObjectMeta>>> BlobStore::read_range(const std::string& bucket,
                                                                                      const std::string& key,
                                                                                      uint64_t offset,
                                                                                      uint64_t length) {
    // Offsets into the object match offsets in the file only when it is neither sealed nor
    // compressed; otherwise nullopt sends the caller to read_object for the whole.
    if (key_) return std::nullopt;
    auto found = locate(bucket, key);
    if (!found) return std::unexpected(found.error());
    auto& [id, meta] = *found;
    std::optional<ObjectMeta> rec(std::move(meta));
    if (rec->storage_compression) return std::nullopt;
    int fd = ::open(data_path(bucket, id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_errno(errno));
    if (offset >= rec->size) length = 0;
    // Clips the range to the object. For size 100, offset 90 and length 50, 10 bytes are read; at
    // offset 150 the length is already 0. The inner min keeps the unsigned subtraction from
    // wrapping when the offset lies past the end.
    length = std::min(length, rec->size - std::min(offset, rec->size));
    std::string out(length, '\0');
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // pread returning 0 means the file ends before the recorded size, which sets no errno,
            // so it is reported as EIO rather than returned as a short or zero-filled result.
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(io_errno(err));
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return std::optional(std::pair{std::move(out), std::move(*rec)});
}

std::expected<std::string, EngineError> BlobObjectReader::read_object(const std::string& bucket,
                                                                       const std::string& key) {
    // The reader does not keep the store alive by itself; lock() holds it for the length of this
    // read. Once the store is gone, the object is reported as not found.
    auto store = store_.lock();
    if (!store) return std::unexpected(EngineError::blob_not_found(bucket, key));
    auto r = store->read_object(bucket, key);
    if (!r) return std::unexpected(r.error());
    return std::move(r->first);
}

}  // namespace tavri
