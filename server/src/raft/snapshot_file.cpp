/*
 * Writes snapshot files, reads them back with checks, and assembles one from chunks. On the
 * writing side bytes pass through a buffer while a running CRC and size are kept, and finish turns
 * these into the trailer before the file is synced and renamed into place. On the receiving side
 * accept appends chunks in offset order and, at the last one, runs the file through the same
 * parser that loads a snapshot from disk; install_as moves it only after that.
 */
#include "server/src/raft/snapshot_file.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/crc32.h"
#include "base/json.h"

namespace raft {

namespace {

using base::Document;
using base::Object;

template <typename T>
using Res = std::expected<T, std::string>;

constexpr size_t kWriteBuffer = 1 << 20;

// "/data/a.snap" gives "/data", "a.snap" gives "." and "/a.snap" gives "/", where cutting at the
// slash would leave an empty name.
std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string header_line(const RaftSnapshotMeta& meta) {
    Object o;
    o.push_back_unchecked("magic", kSnapshotMagic);
    o.push_back_unchecked("version", Document::unsigned_integer(kSnapshotVersion));
    o.push_back_unchecked("meta", to_value(meta));
    return base::to_json(Document(std::move(o))) + "\n";
}

std::string trailer_line(uint64_t bytes, uint32_t crc) {
    Object end;
    end.push_back_unchecked("bytes", Document::unsigned_integer(bytes));
    end.push_back_unchecked("crc32", Document::unsigned_integer(crc));
    Object o;
    o.push_back_unchecked("end", Document(std::move(end)));
    return base::to_json(Document(std::move(o))) + "\n";
}

std::optional<uint64_t> u64_field(const Document& o, std::string_view key) {
    const Document* v = o.is_object() ? o.get(key) : nullptr;
    if (!v || !v->is_integer_literal()) return std::nullopt;
    return v->as_u64();
}

}  // namespace

Res<void> SnapshotFile::for_each_record(const std::function<Res<void>(std::string_view)>& fn) const {
    size_t pos = body_begin;
    while (pos < body_end) {
        size_t nl = bytes.find('\n', pos);
        // The search runs over the whole file, so a match past the body is clipped to body_end and
        // the trailer is not handed out as a record.
        if (nl == std::string::npos || nl >= body_end) nl = body_end;
        std::string_view line(bytes.data() + pos, nl - pos);
        pos = nl + 1;
        if (line.empty()) continue;
        if (auto r = fn(line); !r) return r;
    }
    return {};
}

Res<SnapshotFile> parse_snapshot(std::string bytes) {
    if (bytes.empty() || bytes.back() != '\n') return std::unexpected(std::string("snapshot file has no trailer"));
    // Starting at size - 2 steps over the final line feed. For "H\nR\nT\n" (6 bytes) the search
    // finds index 3, so the trailer begins at 4 and its text is the single byte there.
    size_t trailer = bytes.rfind('\n', bytes.size() - 2);
    trailer = trailer == std::string::npos ? 0 : trailer + 1;
    auto end = base::parse_json(std::string_view(bytes).substr(trailer, bytes.size() - 1 - trailer));
    const Document* fields = end && end->is_object() ? end->get("end") : nullptr;
    auto count = fields ? u64_field(*fields, "bytes") : std::nullopt;
    auto crc = fields ? u64_field(*fields, "crc32") : std::nullopt;
    if (!count || !crc) return std::unexpected(std::string("snapshot file has no trailer"));
    if (*count != trailer)
        return std::unexpected("snapshot file is cut short: " + std::to_string(trailer) + " bytes before the trailer, " +
                               std::to_string(*count) + " expected");
    if (base::crc32(std::string_view(bytes).substr(0, trailer)) != *crc)
        return std::unexpected(std::string("snapshot file fails its checksum"));
    size_t first = bytes.find('\n');
    auto header = base::parse_json(std::string_view(bytes).substr(0, first));
    if (!header || !header->is_object()) return std::unexpected(std::string("snapshot file has no header"));
    const Document* magic = header->get("magic");
    if (!magic || !magic->is_string() || magic->as_string() != kSnapshotMagic)
        return std::unexpected(std::string("not a snapshot file"));
    auto version = u64_field(*header, "version");
    // An absent version compares unequal too and is reported as "?".
    if (version != kSnapshotVersion)
        return std::unexpected("snapshot file version " + (version ? std::to_string(*version) : std::string("?")) +
                               " is not supported");
    const Document* meta = header->get("meta");
    if (!meta) return std::unexpected(std::string("snapshot file header has no meta"));
    auto m = snapshot_meta_from_value(*meta);
    if (!m) return std::unexpected("snapshot file header: " + m.error());
    SnapshotFile f;
    f.meta = std::move(*m);
    f.body_begin = first + 1;
    f.body_end = trailer;
    f.bytes = std::move(bytes);
    return f;
}

Res<SnapshotFile> read_snapshot_file(const std::string& path) {
    auto bytes = base::read_file(path);
    if (!bytes) return std::unexpected("read " + path + ": " + bytes.error().text());
    auto f = parse_snapshot(std::move(*bytes));
    if (!f) return std::unexpected(path + ": " + f.error());
    return f;
}

// --- writer -------------------------------------------------------------------------------------

Res<SnapshotWriter> SnapshotWriter::create(const std::string& path, const RaftSnapshotMeta& meta) {
    SnapshotWriter w;
    w.path_ = path;
    w.tmp_ = path + ".tmp";
    // tmp_ is already set, so on a failure from here on the destructor of `w` removes the file.
    // Clearing a leftover first lets the file and the byte count both start at zero.
    if (auto r = base::remove_file(w.tmp_); !r) return std::unexpected("remove " + w.tmp_ + ": " + r.error().text());
    auto f = base::AppendFile::open(w.tmp_);
    if (!f) return std::unexpected("create " + w.tmp_ + ": " + f.error().text());
    w.file_ = std::move(*f);
    if (auto r = w.write(header_line(meta)); !r) return std::unexpected(r.error());
    return w;
}

// Takes tmp_ away from the source, whose destructor would otherwise delete the file the new writer
// is still filling, for instance when create returns `w`.
SnapshotWriter::SnapshotWriter(SnapshotWriter&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::exchange(other.tmp_, std::string())),
      file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      crc_(other.crc_),
      size_(other.size_),
      written_from_(other.written_from_),
      finished_(other.finished_) {}

SnapshotWriter::~SnapshotWriter() {
    if (!finished_ && !tmp_.empty()) {
        file_.close();
        (void)base::remove_file(tmp_);
    }
}

// The CRC and size advance when bytes enter the buffer, so the trailer can be built while part of
// the body is still unwritten. A record larger than the 1 MiB limit is not split; it makes one
// larger write.
Res<void> SnapshotWriter::write(std::string_view bytes) {
    crc_ = base::crc32_update(crc_, bytes);
    size_ += bytes.size();
    buffer_.append(bytes);
    if (buffer_.size() >= kWriteBuffer) return flush_buffer();
    return {};
}

Res<void> SnapshotWriter::flush_buffer() {
    if (buffer_.empty()) return {};
    // `at` is the file's length before this part. With parts of 1 MiB, the first has at = 0 and
    // waits for nothing; the second has at = 1 MiB, waits for the first MiB and starts writeback
    // of its own.
    uint64_t at = file_.size();
    if (auto r = file_.append(buffer_); !r) return std::unexpected("write " + tmp_ + ": " + r.error().text());
    // Each part goes to the device as it is written, and the next waits for it: the final flush
    // finds little left, and the file never fills the device's queue ahead of the log flushes
    // that writers wait for (the snapshot thread is off their path, so it can wait).
    if (at > 0) base::await_writeback(file_.fd(), written_from_, at - written_from_);
    base::start_writeback(file_.fd(), at, buffer_.size());
    written_from_ = at;
    buffer_.clear();
    return {};
}

Res<void> SnapshotWriter::add(std::string_view record) {
    // Records are told apart by line feeds alone, so one inside a record would make it read back
    // as two.
    if (record.find('\n') != std::string_view::npos)
        return std::unexpected(std::string("a snapshot record holds a line feed"));
    if (auto r = write(record); !r) return r;
    return write("\n");
}

Res<uint64_t> SnapshotWriter::finish() {
    std::string trailer = trailer_line(size_, crc_);
    // The trailer bypasses write() because the CRC it carries must not cover the trailer itself;
    // its length is added to size_ only for the returned file size.
    buffer_ += trailer;
    size_ += trailer.size();
    if (auto r = flush_buffer(); !r) return std::unexpected(r.error());
    // The sync has to precede the rename, or a crash could leave the final name on a file whose
    // contents never reached the device.
    if (auto r = file_.sync(); !r) return std::unexpected("flush " + tmp_ + ": " + r.error().text());
    file_.close();
    if (std::rename(tmp_.c_str(), path_.c_str()) != 0)
        return std::unexpected("rename " + tmp_ + ": " + base::IoError::from_errno(errno).text());
    finished_ = true;
    if (auto r = base::sync_dir(parent_of(path_)); !r)
        return std::unexpected("flush the directory of " + path_ + ": " + r.error().text());
    return size_;
}

// --- receiver -----------------------------------------------------------------------------------

void SnapshotReceiver::reset() {
    file_.close();
    (void)base::remove_file(path_);
    // Without meta_, a chunk at a non-zero offset is refused, so the sender has to begin again at
    // 0.
    meta_.reset();
    received_ = 0;
    last_offset_ = 0;
    complete_ = false;
}

// Say 100 bytes arrive at offset 0, then 50 at offset 100 with `done`: received_ goes to 100, then
// 150, and last_offset_ to 100. If the second chunk comes again, 100 + 50 equals received_ and
// nothing is appended.
Res<SnapshotReceiver::Step> SnapshotReceiver::accept(const RaftSnapshotMeta& meta, uint64_t offset,
                                                     std::string_view data, bool done) {
    auto refuse = [&](std::string why) -> Res<Step> {
        return std::unexpected("snapshot chunk at offset " + std::to_string(offset) + " of " + meta.snapshot_id +
                               " refused: " + why);
    };
    if (offset == 0) {
        reset();
        auto f = base::AppendFile::open(path_);
        if (!f) return refuse("create " + path_ + ": " + f.error().text());
        file_ = std::move(*f);
        meta_ = meta;
    } else if (!meta_ || *meta_ != meta) {
        return refuse("it does not belong to the snapshot being received");
    } else if (offset == last_offset_ && offset + data.size() == received_) {
        // The same chunk again: its answer was lost on the way.
        if (!done) return Step::More;
        // A repeat that carries `done` when the first sending did not falls through: the append is
        // skipped, but the file is still synced and checked.
        if (complete_) return Step::Complete;
    } else if (offset != received_ || complete_) {
        return refuse("expected offset " + std::to_string(received_));
    }
    if (offset == received_ && !complete_) {
        if (auto r = file_.append(data); !r) {
            // A failed append may have written part of the data, so the file's length can no
            // longer be assumed to match received_.
            reset();
            return refuse("write " + path_ + ": " + r.error().text());
        }
        last_offset_ = offset;
        received_ += data.size();
    }
    if (!done) return Step::More;
    if (auto r = file_.sync(); !r) {
        reset();
        return refuse("flush " + path_ + ": " + r.error().text());
    }
    file_.close();
    auto checked = read_snapshot_file(path_);
    // A file can pass its own checks and still describe a snapshot other than the one its chunks
    // were announced for, so the metadata is compared too.
    if (!checked || checked->meta != meta) {
        std::string why = checked ? std::string("the file's header names another snapshot") : checked.error();
        reset();
        return refuse(why);
    }
    complete_ = true;
    return Step::Complete;
}

Res<void> SnapshotReceiver::install_as(const std::string& target) {
    if (!complete_) return std::unexpected(std::string("no complete snapshot was received"));
    if (std::rename(path_.c_str(), target.c_str()) != 0)
        return std::unexpected("rename " + path_ + ": " + base::IoError::from_errno(errno).text());
    // A failed rename returns before this point and leaves the received file complete, so the call
    // can be repeated. After a successful one path_ names nothing, and only the state needs
    // clearing.
    meta_.reset();
    received_ = 0;
    last_offset_ = 0;
    complete_ = false;
    if (auto r = base::sync_dir(parent_of(target)); !r)
        return std::unexpected("flush the directory of " + target + ": " + r.error().text());
    return {};
}

}  // namespace raft
