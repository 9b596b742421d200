// Backup archive of a store (gzip-compressed GNU tar of its own files) and its restore.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/gzip_check.h"
#include "tsdb/src/persist.h"

namespace tsdb::persist {

namespace {

namespace fs = std::filesystem;

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// Freeing a writer that is still open also closes it, which can write remaining output, so its
// descriptor has to outlive it.
struct ArchiveWriteDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ArchiveReadDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string archive_error(struct archive* a) {
    // libarchive returns null when no message was set, and building a std::string from null is
    // undefined.
    const char* s = archive_error_string(a);
    return s ? s : "archive error";
}

std::string errno_text(int e) { return base::IoError::from_errno(e).text(); }

// One member: `len` bytes of `path` (or `text` when path is empty), streamed in pieces.
std::expected<void, std::string> add_member(struct archive* a, const std::string& name, const std::string& path,
                                            std::string_view text, uint64_t len, const struct stat* st) {
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    // The size goes into the tar header ahead of the data, so exactly `len` bytes have to follow;
    // this is why a short source file is an error below and not a shorter member.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(len));
    if (st != nullptr) {
        archive_entry_set_perm(e.get(), st->st_mode & 07777);
        archive_entry_set_mtime(e.get(), st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
        archive_entry_set_atime(e.get(), st->st_atim.tv_sec, st->st_atim.tv_nsec);
    } else {
        // Without a stat the member gets a fixed mode and a zero time, so its header does not vary
        // between runs over the same content.
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_mtime(e.get(), 0, 0);
    }
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) return std::unexpected(archive_error(a));
    if (path.empty()) {
        for (size_t at = 0; at < text.size(); at += 8192) {
            auto piece = text.substr(at, 8192);
            if (archive_write_data(a, piece.data(), piece.size()) < 0) return std::unexpected(archive_error(a));
        }
        return {};
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    char buf[32768];
    uint64_t done = 0;
    // Reads stop at `len` even if the file is longer, so bytes appended behind that point stay out
    // of the archive.
    while (done < len) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, len - done));
        ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before close can overwrite it. A read of 0 means the file ended
            // before `len` and sets no errno, so it gets its own message.
            int e2 = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(n < 0 ? errno_text(e2) : "file shorter than expected: " + path);
        }
        if (archive_write_data(a, buf, static_cast<size_t>(n)) < 0) {
            ::close(fd);
            return std::unexpected(archive_error(a));
        }
        done += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return {};
}

// True for the names a store directory holds: MANIFEST, rollups.json, blocks.N.tsb,
// wal.N[.S].log and rollup_wm.N[.S].json (decimal numbers).
bool is_store_member(std::string_view name) {
    if (name == "MANIFEST" || name == "rollups.json") return true;
    auto numbers = [](std::string_view mid, int max_parts) {
        int parts = 0;
        size_t i = 0;
        // The <= makes a trailing dot visible: for the middle part "1." the loop runs once more
        // with i equal to the size, finds an empty part and refuses the name.
        while (i <= mid.size()) {
            size_t dot = mid.find('.', i);
            std::string_view part = mid.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
            if (part.empty()) return false;
            for (char c : part)
                if (c < '0' || c > '9') return false;
            ++parts;
            if (dot == std::string_view::npos) break;
            i = dot + 1;
        }
        return parts >= 1 && parts <= max_parts;
    };
    auto between = [&](std::string_view pre, std::string_view post, int max_parts) {
        // The strict length test comes first because prefix and suffix may overlap: "wal.log"
        // starts with "wal." and ends with ".log", yet is shorter than both together, and the
        // length passed to substr would wrap around.
        return name.size() > pre.size() + post.size() && name.starts_with(pre) && name.ends_with(post) &&
               numbers(name.substr(pre.size(), name.size() - pre.size() - post.size()), max_parts);
    };
    // A block file carries one number, the other two kinds one or two: wal.3.12.log passes,
    // blocks.3.12.tsb does not. As only digits and single dots may stand in the middle, no slash
    // can get through.
    return between("blocks.", ".tsb", 1) || between("wal.", ".log", 2) || between("rollup_wm.", ".json", 2);
}

// Unpacks the store files of an archive into the (empty) directory `target`, each flushed.
std::expected<void, std::string> unpack_into(const std::string& archive_path, const std::string& target);

}  // namespace

std::expected<uint64_t, std::string> write_backup_archive(const BackupSnapshot& snap, const std::string& target) {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling symlink counts as an existing
    // target.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found)
        return std::unexpected("backup target already exists: " + target);
    fs::path parent = fs::path(target).parent_path();
    if (!parent.empty()) {
        if (auto r = base::make_dirs(parent.string()); !r) return std::unexpected(r.error().text());
    }
    // The archive is written under a temporary sibling name and renamed into place once whole and
    // flushed: a backup cut short never lies under the final name.
    std::string partial = target + ".tmp-XXXXXX";
    // mkostemp fills in the X characters in place, so `partial` holds the real file name only from
    // here on; the guard must copy it afterwards.
    int fd = ::mkostemp(partial.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    // Removes the temporary file on every early return. It is declared before the archive writer
    // and therefore runs after the writer has been destroyed.
    struct PartialGuard {
        std::string path;
        ~PartialGuard() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } guard{partial};
    std::unique_ptr<struct archive, ArchiveWriteDeleter> a(archive_write_new());
    archive_write_set_format_gnutar(a.get());
    archive_write_add_filter_gzip(a.get());
    // Leaving the timestamp out of the gzip header keeps the time of the backup from changing the
    // output bytes.
    archive_write_set_options(a.get(), "gzip:!timestamp,gzip:compression-level=6");
    archive_write_set_bytes_per_block(a.get(), 32768);
    if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
        ::close(fd);
        return std::unexpected(archive_error(a.get()));
    }
    auto fail = [&](std::string msg) -> std::expected<uint64_t, std::string> {
        // The writer goes first because freeing it may still write to fd; after the close that
        // number could already belong to another file.
        a.reset();
        ::close(fd);
        return std::unexpected(std::move(msg));
    };
    // The manifest is generated from the snapshot and not copied from disk, so its lengths and
    // numbers match the prefixes packed below even if the store has moved on.
    std::string manifest = manifest_text(snap.generation, snap.blocks_len, snap.wal_seq);
    if (auto r = add_member(a.get(), "MANIFEST", "", manifest, manifest.size(), nullptr); !r) return fail(r.error());
    // Packs just the length recorded in the snapshot: with log_bytes = 4096 and a log grown to
    // 5000, 4096 bytes go in. A zero length or a missing file adds no member and is no error.
    auto copy_prefix = [&](const std::string& name, uint64_t len) -> std::expected<void, std::string> {
        std::string path = join(snap.dir, name);
        if (len == 0 || !base::file_exists(path)) return {};
        return add_member(a.get(), name, path, {}, len, nullptr);
    };
    if (auto r = copy_prefix(blocks_name(snap.generation), snap.blocks_len); !r) return fail(r.error());
    if (auto r = copy_prefix(log_name(snap.generation, snap.wal_seq), snap.log_bytes); !r) return fail(r.error());
    // The snapshot gives no length for these two, so they are packed at their current size with
    // their own mode and times. Either may be absent.
    for (const std::string& name : {watermark_name(snap.generation, snap.wal_seq), std::string("rollups.json")}) {
        std::string path = join(snap.dir, name);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (auto r = add_member(a.get(), name, path, {}, static_cast<uint64_t>(st.st_size), &st); !r)
            return fail(r.error());
    }
    // Closing writes the end of the archive and the gzip trailer, so its result has to be checked,
    // and the sync below has to come after it.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(archive_error(a.get()));
    a.reset();
    if (auto r = base::full_sync(fd); !r) {
        ::close(fd);
        return std::unexpected(r.error().text());
    }
    ::close(fd);
    // The size is read while the file still has its temporary name: if this fails, the guard
    // removes the file and the target never appears.
    auto size = base::file_size(partial);
    if (!size) return std::unexpected(size.error().text());
    // A target made meanwhile is never replaced.
    auto placed = base::link_into_place(partial, target);
    if (!placed) {
        if (placed.error().code == EEXIST) return std::unexpected("backup target already exists: " + target);
        return std::unexpected(placed.error().text());
    }
    // An empty path disarms the guard, so this may happen only once the archive is in place.
    guard.path.clear();
    return *size;
}

std::expected<void, std::string> restore_backup(const std::string& archive_path, const std::string& target) {
    std::error_code ec;
    if (fs::symlink_status(archive_path, ec).type() == fs::file_type::not_found)
        return std::unexpected("backup archive not found: " + archive_path);
    // The tar reader stops before the gzip trailer: the whole stream is checked first.
    if (auto checked = base::check_gzip_file(archive_path); !checked)
        return std::unexpected("damaged backup archive " + archive_path + ": " + checked.error());
    const bool existed = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
    if (existed) {
        // Checked early to refuse before anything is unpacked; the rmdir further down repeats the
        // test at the moment of replacement.
        auto names = base::list_dir(target);
        if (!names) return std::unexpected(names.error().text());
        if (!names->empty()) return std::unexpected("restore target is not empty: " + target);
    }
    // The archive is unpacked into a fresh sibling folder and moved into place only once all of it
    // has been read and flushed: a restore cut short or refused leaves the target as it was
    // (absent, or empty), never a store that opens holding part of the data.
    fs::path parent = fs::path(target).parent_path();
    std::string parent_dir = parent.empty() ? std::string(".") : parent.string();
    if (auto r = base::make_dirs(parent_dir); !r) return std::unexpected(r.error().text());
    // A sibling of the target normally shares its file system, which rename requires. mkdtemp
    // creates the folder with mode 0700, and the restored directory keeps that mode even when it
    // replaces an existing one.
    std::string staging = target + ".restore-XXXXXX";
    if (::mkdtemp(staging.data()) == nullptr) return std::unexpected(errno_text(errno));
    struct StagingGuard {
        std::string path;
        ~StagingGuard() {
            // The error_code overload keeps remove_all from reporting a failure by exception,
            // which must not leave a destructor.
            std::error_code ec;
            if (!path.empty()) fs::remove_all(path, ec);
        }
    } guard{staging};
    if (auto r = unpack_into(archive_path, staging); !r) return r;
    // An empty target directory is replaced by the restored one (rename cannot do that itself).
    if (existed && ::rmdir(target.c_str()) != 0) {
        const int e = errno;
        return std::unexpected(e == ENOTEMPTY || e == EEXIST ? "restore target is not empty: " + target
                                                             : errno_text(e));
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
    guard.path.clear();
    // Makes the rename itself durable. The guard is already disarmed, so an error here still
    // leaves the restored directory in place.
    if (auto r = base::sync_dir(parent_dir); !r) return std::unexpected(r.error().text());
    return {};
}

namespace {

std::expected<void, std::string> unpack_into(const std::string& archive_path, const std::string& target) {
    std::unique_ptr<struct archive, ArchiveReadDeleter> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 32768) != ARCHIVE_OK)
        return std::unexpected(archive_error(a.get()));
    // The reader owns the entry and reuses it for the next header, so it is not freed here, and
    // `name`, a view into it, is good for the current round only.
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning still delivers a usable entry, so only codes below ARCHIVE_WARN end the
        // restore.
        if (rc < ARCHIVE_WARN) return std::unexpected(archive_error(a.get()));
        // A pathname may be null; the empty name used instead fails is_store_member, and the
        // member is skipped.
        std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        while (name.starts_with("./")) name.remove_prefix(2);
        // Only regular files with a store's own names are written, each as a new file directly in
        // the target: no path component, link or device member from the archive reaches the disk.
        if (archive_entry_filetype(entry) != AE_IFREG || !is_store_member(name)) {
            archive_read_data_skip(a.get());
            continue;
        }
        std::string out_path = join(target, std::string(name));
        // With O_EXCL a second member of the same name fails to open, which ends the whole
        // restore. The mode comes from here, not from the archive.
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(out_path + ": " + errno_text(errno));
        char buf[32768];
        for (;;) {
            la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) {
                ::close(fd);
                return std::unexpected(archive_error(a.get()));
            }
            size_t done = 0;
            // write may take fewer bytes than asked for, so the rest is offered again from `done`.
            while (done < static_cast<size_t>(n)) {
                ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n) - done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    int e = errno;
                    ::close(fd);
                    return std::unexpected(errno_text(e));
                }
                done += static_cast<size_t>(w);
            }
        }
        // The result is kept so that the descriptor is closed on success and on failure alike.
        auto synced = base::full_sync(fd);
        ::close(fd);
        if (!synced) return std::unexpected(synced.error().text());
    }
    // The new names have to be durable before restore_backup renames the folder into place.
    if (auto d = base::sync_dir(target); !d) return std::unexpected(d.error().text());
    return {};
}

}  // namespace

}  // namespace tsdb::persist
