// The backup archive: a gzip member (level 6, no name, modification time 0, OS byte 255) around
// a GNU tar stream written by libarchive into a callback, and its restore through libarchive's
// reader and disk writer with its secure extraction flags.
#include "sql/src/db/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/file.h"
#include "base/gzip_check.h"
#include "sql/src/storage/checkpoint_retire.h"
#include "sql/src/storage/file_ops.h"
#include "sql/src/db/database.h"

namespace sql {

namespace {

constexpr size_t kBufferBytes = 32 * 1024;

SqlError backup_unsupported(std::string text) { return SqlError::make(SqlErrorKind::Unsupported, std::move(text)); }

std::string errno_text(int e) { return base::IoError::from_errno(e).text(); }

bool write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Deflates into a 32 KiB buffer that is written to the file whenever it fills.
class GzipFileWriter {
  public:
    explicit GzipFileWriter(int fd) : fd_(fd), out_(kBufferBytes) {}
    ~GzipFileWriter() {
        if (ready_) deflateEnd(&zs_);
    }

    bool init() {
        std::memset(&zs_, 0, sizeof zs_);
        if (deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("gzip init failed");
        ready_ = true;
        std::memset(&header_, 0, sizeof header_);
        header_.time = 0;
        header_.os = 255;
        if (deflateSetHeader(&zs_, &header_) != Z_OK) return fail("gzip header failed");
        reset_out();
        return true;
    }

    bool write(const void* data, size_t n) {
        zs_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        zs_.avail_in = static_cast<uInt>(n);
        while (zs_.avail_in > 0) {
            if (deflate(&zs_, Z_NO_FLUSH) == Z_STREAM_ERROR) return fail("gzip stream error");
            if (zs_.avail_out == 0 && !drain()) return false;
        }
        return true;
    }

    bool finish() {
        for (;;) {
            int r = deflate(&zs_, Z_FINISH);
            if (r == Z_STREAM_ERROR) return fail("gzip stream error");
            if (!drain()) return false;
            if (r == Z_STREAM_END) return true;
        }
    }

    const std::string& error() const { return error_; }

  private:
    void reset_out() {
        zs_.next_out = out_.data();
        zs_.avail_out = static_cast<uInt>(out_.size());
    }
    bool drain() {
        size_t used = out_.size() - zs_.avail_out;
        if (used > 0 && !write_all(fd_, out_.data(), used)) return fail(errno_text(errno));
        reset_out();
        return true;
    }
    bool fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }

    int fd_;
    z_stream zs_{};
    gz_header header_{};
    bool ready_ = false;
    std::vector<unsigned char> out_;
    std::string error_;
};

la_ssize_t tar_write(struct archive* a, void* ctx, const void* buf, size_t n) {
    auto* gz = static_cast<GzipFileWriter*>(ctx);
    if (!gz->write(buf, n)) {
        archive_set_error(a, EIO, "%s", gz->error().c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(n);
}

struct ArchiveWriteFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ArchiveReadFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryFree>;

class TarWriter {
  public:
    explicit TarWriter(GzipFileWriter& gz) : gz_(gz) {}

    bool open() {
        a_.reset(archive_write_new());
        if (!a_ || archive_write_set_format_gnutar(a_.get()) != ARCHIVE_OK) return fail_archive();
        archive_write_set_bytes_in_last_block(a_.get(), 1);
        if (archive_write_open(a_.get(), &gz_, nullptr, tar_write, nullptr) != ARCHIVE_OK) return fail_archive();
        return true;
    }

    // A regular file of fixed metadata (mode 0644, time 0, no owner) holding `bytes`.
    bool add_bytes(const std::string& name, std::string_view bytes) {
        Entry e(plain_entry(name, bytes.size()));
        if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return fail_archive();
        return data(bytes.data(), bytes.size());
    }

    // The first `limit` bytes of a file (all of it when `limit` is absent), with `meta` as its
    // metadata or the fixed one.
    bool add_file(const std::string& name, const std::string& path, const struct stat* meta,
                  std::optional<uint64_t> limit) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(errno_text(errno));
        fileio::UniqueFd guard(fd);
        uint64_t size = limit ? *limit : static_cast<uint64_t>(meta->st_size);
        Entry e(meta && !limit ? stat_entry(name, *meta) : plain_entry(name, size));
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
        if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return fail_archive();
        std::vector<char> buf(64 * 1024);
        uint64_t left = size;
        while (left > 0) {
            ssize_t r = ::read(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(errno_text(errno));
            if (r == 0) return fail("file " + path + " shrank while it was archived");
            if (!data(buf.data(), static_cast<size_t>(r))) return false;
            left -= static_cast<uint64_t>(r);
        }
        return true;
    }

    bool add_dir(const std::string& name, const struct stat& meta) {
        Entry e(stat_entry(name, meta));
        archive_entry_set_size(e.get(), 0);
        if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return fail_archive();
        return true;
    }

    // Everything below directory `path`, named under `name`; links are followed.
    bool add_tree(const std::string& name, const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
        if (!add_dir(name, st)) return false;
        auto names = base::list_dir(path);
        if (!names) return fail(names.error().text());
        for (const std::string& child : *names) {
            const std::string p = path + "/" + child;
            const std::string n = name + "/" + child;
            struct stat cs {};
            if (::stat(p.c_str(), &cs) != 0) return fail(errno_text(errno));
            if (S_ISDIR(cs.st_mode)) {
                if (!add_tree(n, p)) return false;
            } else if (S_ISREG(cs.st_mode)) {
                if (!add_file(n, p, &cs, std::nullopt)) return false;
            }
        }
        return true;
    }

    bool close() {
        if (archive_write_close(a_.get()) != ARCHIVE_OK) return fail_archive();
        return true;
    }

    const std::string& error() const { return error_; }

  private:
    static archive_entry* plain_entry(const std::string& name, uint64_t size) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_mtime(e, 0, 0);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        return e;
    }
    static archive_entry* stat_entry(const std::string& name, const struct stat& st) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, name.c_str());
        archive_entry_copy_stat(e, &st);
        return e;
    }
    bool data(const void* p, size_t n) {
        if (n == 0) return true;
        if (archive_write_data(a_.get(), p, n) < 0) return fail_archive();
        return true;
    }
    bool fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }
    bool fail_archive() {
        const char* s = a_ ? archive_error_string(a_.get()) : nullptr;
        return fail(s ? s : "archive writer failed");
    }

    GzipFileWriter& gz_;
    std::unique_ptr<struct archive, ArchiveWriteFree> a_;
    std::string error_;
};

std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

SqlResult<uint64_t> SqlDatabase::backup(const std::string& path) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        return std::unexpected(backup_unsupported("backup target already exists: " + path));
    }
    const std::string parent = parent_of(path);
    if (!parent.empty()) {
        if (auto r = fileio::make_dirs(parent); !r) return std::unexpected(r.error());
    }

    std::string root, wal_path;
    uint64_t generation = 0, wal_seq = 0, wal_len = 0;
    {
        // No checkpoint runs while the pin is taken: the log is then one segment (a checkpoint
        // first when it is not, or when there is no generation yet), which no checkpoint
        // switches or empties while the pin stands.
        std::lock_guard ck(checkpoint_mu);
        checkpoint::RetireAfterUnlock retired;  // closes after the lock guard below
        std::lock_guard lock(mu);
        if (state.generation == 0 || !state.wal.sealed.empty()) {
            if (auto r = checkpoint(state, *sync, false, 0); !r) return std::unexpected(r.error());
        }
        generation = state.generation;
        ++state.pinned[generation];
        root = state.root;
        wal_seq = state.wal_seq;
        wal_len = state.wal.tail;
        wal_path = state.wal.path;
    }
    auto unpin = [&] {
        std::lock_guard lock(mu);
        auto it = state.pinned.find(generation);
        if (it != state.pinned.end() && --it->second == 0) state.pinned.erase(it);
        if (!state.pinned.contains(generation) && state.generation != generation) {
            std::error_code ec;
            std::filesystem::remove_all(root + "/gen." + std::to_string(generation), ec);
        }
    };

    // Written under a fresh temporary sibling name and linked into place only once whole and
    // flushed: a backup cut short never lies under the final name (start-up removes what a
    // killed one left).
    std::string partial = path + ".tmp-XXXXXX";
    int fd = ::mkostemp(partial.data(), O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        unpin();
        return std::unexpected(SqlError::from_errno(e));
    }
    fileio::UniqueFd file(fd);

    std::string failure;
    {
        GzipFileWriter gz(fd);
        TarWriter tar(gz);
        Manifest m;
        m.generation = generation;
        m.wal_seq = wal_seq;
        const std::string gen_name = "gen." + std::to_string(generation);
        const std::string seq_path = root + "/sequences.json";
        bool ok = gz.init() && tar.open() && tar.add_bytes("MANIFEST", m.to_json()) &&
                  tar.add_tree(gen_name, root + "/" + gen_name);
        if (ok && wal_len != 0 && base::file_exists(wal_path)) {
            ok = tar.add_file("wal/live.wal", wal_path, nullptr, wal_len);
        }
        struct stat seq {};
        if (ok && ::stat(seq_path.c_str(), &seq) == 0) ok = tar.add_file("sequences.json", seq_path, &seq, std::nullopt);
        ok = ok && tar.close() && gz.finish();
        if (!ok) failure = !tar.error().empty() ? tar.error() : gz.error();
    }
    if (failure.empty()) {
        if (auto r = fileio::sync_fd(fd); !r) failure = r.error().message();
    }
    unpin();
    if (!failure.empty()) {
        // A partial archive must not pass for a backup.
        file.reset();
        ::unlink(partial.c_str());
        return std::unexpected(backup_unsupported("backup archive failed: " + failure));
    }
    struct stat done {};
    if (::fstat(fd, &done) != 0) {
        const int e = errno;
        ::unlink(partial.c_str());
        return std::unexpected(SqlError::from_errno(e));
    }
    file.reset();
    // A file or link that appeared meanwhile under the name is kept.
    if (auto placed = base::link_into_place(partial, path); !placed) {
        ::unlink(partial.c_str());
        if (placed.error().code == EEXIST)
            return std::unexpected(backup_unsupported("backup target already exists: " + path));
        return std::unexpected(SqlError::from_errno(placed.error().code != 0 ? placed.error().code : EIO));
    }
    return static_cast<uint64_t>(done.st_size);
}

namespace {

// The entry name below the target: leading "/" dropped; nothing when it is empty or has a ".."
// component (such entries are skipped).
std::optional<std::string> entry_name(const char* raw) {
    if (raw == nullptr) return std::nullopt;
    std::string_view n(raw);
    while (!n.empty() && n.front() == '/') n.remove_prefix(1);
    while (!n.empty() && n.back() == '/') n.remove_suffix(1);
    if (n.empty()) return std::nullopt;
    size_t start = 0;
    while (start <= n.size()) {
        size_t end = n.find('/', start);
        if (end == std::string_view::npos) end = n.size();
        if (n.substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    return std::string(n);
}

}  // namespace

namespace {

// Unpacks the whole archive below `target`, an empty directory of the restore's own, and flushes
// every file and directory it wrote.
SqlResult<void> extract_into(const std::string& archive_path, const std::string& target) {
    int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SqlError::from_errno(errno));
    fileio::UniqueFd in(fd);

    auto failed = [](const std::string& text) {
        return std::unexpected(backup_unsupported("restore extract failed: " + text));
    };
    // The tar reader stops before the gzip trailer: the whole stream is checked first.
    if (auto checked = base::check_gzip_file(archive_path); !checked) return failed("damaged archive: " + checked.error());
    std::unique_ptr<struct archive, ArchiveReadFree> r(archive_read_new());
    archive_read_support_filter_gzip(r.get());
    archive_read_support_format_tar(r.get());
    if (archive_read_open_fd(r.get(), fd, kBufferBytes) != ARCHIVE_OK) {
        return failed(archive_error_string(r.get()) ? archive_error_string(r.get()) : "cannot read archive");
    }
    std::unique_ptr<struct archive, ArchiveWriteFree> disk(archive_write_disk_new());
    // Entry names are made relative and checked before the target is put in front of them, so
    // the written path is absolute by design; the disk writer still refuses ".." and any link
    // on the way (the caller's target path is canonical) and never replaces an existing file.
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
    auto disk_error = [&] {
        const char* s = archive_error_string(disk.get());
        return std::string(s ? s : "cannot write entry");
    };

    std::vector<std::string> files;
    std::vector<std::string> dirs = {target};
    for (;;) {
        archive_entry* e = nullptr;
        int h = archive_read_next_header(r.get(), &e);
        if (h == ARCHIVE_EOF) break;
        if (h != ARCHIVE_OK && h != ARCHIVE_WARN) {
            const char* s = archive_error_string(r.get());
            return failed(s ? s : "damaged archive");
        }
        auto name = entry_name(archive_entry_pathname(e));
        if (!name) continue;
        const auto type = archive_entry_filetype(e);
        if (archive_entry_hardlink(e) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
            return failed("entry " + *name + " is not a regular file or directory");
        }
        const std::string out = target + "/" + *name;
        archive_entry_copy_pathname(e, out.c_str());
        archive_entry_set_perm(e, type == AE_IFDIR ? 0700 : 0600);
        archive_entry_set_uid(e, 0);
        archive_entry_set_gid(e, 0);
        if (archive_write_header(disk.get(), e) != ARCHIVE_OK) return failed(disk_error());
        if (type == AE_IFREG) {
            const void* buf = nullptr;
            size_t len = 0;
            la_int64_t off = 0;
            for (;;) {
                int d = archive_read_data_block(r.get(), &buf, &len, &off);
                if (d == ARCHIVE_EOF) break;
                if (d != ARCHIVE_OK) {
                    const char* s = archive_error_string(r.get());
                    return failed(s ? s : "damaged archive");
                }
                if (archive_write_data_block(disk.get(), buf, len, off) != ARCHIVE_OK) return failed(disk_error());
            }
            files.push_back(out);
        } else {
            dirs.push_back(out);
        }
        if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK) return failed(disk_error());
    }
    if (archive_write_close(disk.get()) != ARCHIVE_OK) return failed(disk_error());

    // Flushed before the restore is reported: files, then every directory that names them.
    for (const std::string& f : files) {
        int wfd = ::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (wfd < 0) return std::unexpected(SqlError::from_errno(errno));
        fileio::UniqueFd g(wfd);
        if (auto s = fileio::sync_fd(wfd); !s) return std::unexpected(s.error());
        const std::string p = parent_of(f);
        if (std::find(dirs.begin(), dirs.end(), p) == dirs.end()) dirs.push_back(p);
    }
    for (const std::string& d : dirs) {
        if (auto s = fileio::sync_dir(d); !s) return std::unexpected(s.error());
    }
    return {};
}

}  // namespace

SqlResult<void> restore_backup(const std::string& archive_path, const std::string& target) {
    struct stat st {};
    if (::stat(archive_path.c_str(), &st) != 0) {
        return std::unexpected(backup_unsupported("backup archive not found: " + archive_path));
    }
    const bool existed = ::stat(target.c_str(), &st) == 0;
    if (existed) {
        auto names = base::list_dir(target);
        if (!names) return std::unexpected(SqlError::io(names.error()));
        if (!names->empty()) return std::unexpected(backup_unsupported("restore target is not empty: " + target));
    }
    // The archive is unpacked into a fresh sibling folder and moved into place only once all of
    // it has been read, checked and flushed: a refused or damaged archive leaves the target as it
    // was (absent, or empty), never half restored.
    std::string parent = parent_of(target);
    if (parent.empty()) parent = ".";
    if (auto r = fileio::make_dirs(parent); !r) return std::unexpected(r.error());
    std::string staging = target + ".restore-XXXXXX";
    if (::mkdtemp(staging.data()) == nullptr) return std::unexpected(SqlError::from_errno(errno));
    auto discard = [&] {
        std::error_code ec;
        std::filesystem::remove_all(staging, ec);
    };
    if (auto r = extract_into(archive_path, staging); !r) {
        discard();
        return r;
    }
    // An empty target directory is replaced by the restored one (rename cannot do that itself).
    if (existed && ::rmdir(target.c_str()) != 0) {
        const int e = errno;
        discard();
        return std::unexpected(e == ENOTEMPTY || e == EEXIST
                                   ? backup_unsupported("restore target is not empty: " + target)
                                   : SqlError::from_errno(e));
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        const int e = errno;
        discard();
        return std::unexpected(SqlError::from_errno(e));
    }
    if (auto s = fileio::sync_dir(parent); !s) return std::unexpected(s.error());
    return {};
}

}  // namespace sql
