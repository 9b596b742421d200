// The log file: framing, append, group commit, reset, the scan at open and payload reads.
#include "sql/src/wal/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/crc32.h"
#include "base/wait_notice.h"
#include "base/settings.h"
#include "sql/src/wal/wal_record.h"

namespace sql {

using namespace fileio;

namespace wal {

uint64_t prealloc_bytes() {
    auto v = base::env("TAVRI_SQL_WAL_PREALLOC");
    if (!v) return 0;
    std::string_view t = *v;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!t.empty() && ws(t.front())) t.remove_prefix(1);
    while (!t.empty() && ws(t.back())) t.remove_suffix(1);
    uint64_t mib = base::parse_u64(t).value_or(0);
    if (mib > (UINT64_MAX >> 20)) return 0;
    return mib << 20;
}

bool plain_fsync() {
    auto v = base::env("TAVRI_SQL_SYNC");
    if (!v) return false;
    std::string lower;
    for (char c : *v) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return lower == "data" || lower == "datasync" || lower == "barrier";
}

}  // namespace wal

namespace {
SqlError log_poisoned() {
    return SqlError::io("write-ahead log unusable after a failed write or flush; reopen the database");
}

// Extends a log file to `to` bytes with zeros actually written, not a hole: a frame later
// written over written blocks changes neither the file's length nor its block map, so a data
// flush of the group commit carries the frame alone, not the file system's metadata for the
// file's growth. `from` is where the zeros start: at most the file's length, or past it when the
// caller writes the gap itself next (a frame that grows the file).
SqlResult<void> zero_fill(int fd, uint64_t from, uint64_t to) {
    static const std::string zeros(size_t{1} << 20, '\0');
    while (from < to) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, zeros.size()));
        if (auto w = pwrite_all(fd, std::string_view(zeros).substr(0, n), from); !w) return w;
        from += n;
    }
    return {};
}

// Blocks reserved from `from` for a log that is not preallocated and held `held` bytes before
// (LogSpace::ahead sizes the run): the reservation's end, or 0 when none was made.
uint64_t reserve_from(uint64_t prealloc_bytes, int fd, uint64_t from, uint64_t held) {
    if (prealloc_bytes > 0) return 0;
    const uint64_t to = from + LogSpace::ahead(held);
    return LogSpace::reserve_now(fd, from, to) ? to : 0;
}

// Descriptions of the log file of their own for the flushes that may run beside the first one,
// opened before any frame is written so that each sees every later write-back error. Fewer when
// an open fails: fewer flushes then run at once.
std::vector<UniqueFd> open_more_descriptions(const std::string& path) {
    std::vector<UniqueFd> more;
    for (int i = 1; i < WalSync::kFlushesInFlight; ++i) {
        auto f = open_file(path, O_RDWR);
        if (!f) break;
        more.push_back(std::move(*f));
    }
    return more;
}
}  // namespace

void WalSync::raise(std::atomic<uint64_t>& a, uint64_t v) {
    uint64_t cur = a.load(std::memory_order_acquire);
    while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
    }
}

SqlResult<void> WalSync::sync_to(uint64_t target) {
    if (durable_lsn.load(std::memory_order_acquire) >= target) return {};
    std::unique_lock<std::mutex> lock(sync_lock);
    while (true) {
        if (durable_lsn.load(std::memory_order_acquire) >= target) return {};
        if (failed.load()) return std::unexpected(log_poisoned());
        // A running flush covers the frame, or none may start now: wait for one to end.
        if (target <= started_lsn || !may_start_flush()) {
            auto me = std::make_shared<FlushWaiter>();
            me->target = target;
            waiters.push_back(me);
            lock.unlock();
            base::notice_wait();
            FlushWaiter::State st;
            {
                std::unique_lock<std::mutex> own(me->mu);
                me->woken.wait(own, [&] { return me->state != FlushWaiter::State::Waiting; });
                st = me->state;
            }
            if (st == FlushWaiter::State::Covered) {
                if (durable_lsn.load(std::memory_order_acquire) >= target) return {};
                if (failed.load()) return std::unexpected(log_poisoned());
            }
            lock.lock();
            continue;
        }
        ++in_flight;
        uint64_t w = written_lsn.load(std::memory_order_acquire);
        started_lsn = std::max(started_lsn, w);
        // Sealed segments first: no later frame counts as durable before every earlier one is.
        // The descriptors stay open until this flush has covered them (only a flusher closes
        // them, and a flush with sealed segments runs alone).
        std::vector<int> fds;
        for (const UniqueFd& r : retired) fds.push_back(r.get());
        const size_t sealed_now = retired.size();
        // may_start_flush: a description is free (the first, when this flush is alone).
        size_t slot = 0;
        while (busy[slot]) ++slot;
        busy[slot] = true;
        fds.push_back(slot == 0 ? fd.get() : more_fds[slot - 1].get());
        lock.unlock();
        base::notice_wait();
        SqlResult<void> r;
        for (int f : fds) {
            r = sync_fd(f, plain_fsync);
            if (!r) break;
        }
        lock.lock();
        --in_flight;
        busy[slot] = false;
        if (!r) {
            // The dirty pages may be gone: a later flush that succeeds proves nothing.
            failed.store(true);
            finish_flush(lock, 0);
            return r;
        }
        retired.erase(retired.begin(), retired.begin() + static_cast<std::ptrdiff_t>(sealed_now));
        raise(durable_lsn, w);
        finish_flush(lock, w);
        if (durable_lsn.load(std::memory_order_acquire) >= target) return {};
        lock.lock();
    }
}

namespace {

void wake(WalSync::FlushWaiter& w, WalSync::FlushWaiter::State state) {
    {
        std::lock_guard<std::mutex> own(w.mu);
        w.state = state;
    }
    w.woken.notify_one();
}

}  // namespace

void WalSync::finish_flush(std::unique_lock<std::mutex>& lock, uint64_t covered) {
    const bool all = failed.load();
    // Another flush may have ended first with more: wake whatever is durable now.
    covered = std::max(covered, durable_lsn.load(std::memory_order_acquire));
    std::vector<std::shared_ptr<FlushWaiter>> covered_now;
    size_t kept = 0;
    for (auto& w : waiters) {
        if (all || w->target <= covered) covered_now.push_back(std::move(w));
        else waiters[kept++] = std::move(w);
    }
    waiters.resize(kept);
    // The oldest waiter no running flush covers leads the next one, if one may start (those a
    // running flush covers wait for its end).
    std::shared_ptr<FlushWaiter> next;
    if (may_start_flush()) {
        auto it = std::find_if(waiters.begin(), waiters.end(),
                               [&](const std::shared_ptr<FlushWaiter>& w) { return w->target > started_lsn; });
        if (it != waiters.end()) {
            next = std::move(*it);
            waiters.erase(it);
        }
    }
    lock.unlock();
    // The next flush first: woken after the committers this one covered, its leader would wait
    // for each of their wake-ups and then for a core behind them while the log stands idle.
    if (next) wake(*next, FlushWaiter::State::Lead);
    for (auto& w : covered_now) wake(*w, FlushWaiter::State::Covered);
}

void WalSync::switch_segment(UniqueFd next, std::vector<UniqueFd> next_more) {
    std::lock_guard<std::mutex> lock(sync_lock);
    retired.push_back(std::move(fd));
    // Flushes may still be running on them; the flush that covers the sealed segment flushes
    // them too (an error one took is reported to no other description) and closes them.
    for (UniqueFd& f : more_fds) retired.push_back(std::move(f));
    fd = std::move(next);
    more_fds = std::move(next_more);
}

SqlResult<void> Wal::write_header(int fd) {
    std::string h = "TASW";
    put_u32(h, 1);
    if (auto w = write_all(fd, h); !w) return w;
    return sync_fd(fd, false);
}

SqlResult<void> Wal::encode_frame(uint64_t lsn, const WalRecord& record, std::string& frame) {
    return encode_payload(lsn, [&](std::string& out) { return record.write_json(out); }, frame);
}

SqlResult<void> Wal::encode_payload(uint64_t lsn, const PayloadWriter& write, std::string& frame) {
    frame.assign(kFrameHeaderLen, '\0');
    auto j = write(frame);
    if (!j) return std::unexpected(SqlError::serialization(j.error()));
    uint64_t n = frame.size() - kFrameHeaderLen;
    if (n > UINT32_MAX) {
        return std::unexpected(SqlError::serialization("log record of " + std::to_string(n) +
                                                       " bytes exceeds the 4294967295-byte frame limit"));
    }
    std::string lsn_bytes;
    put_u64(lsn_bytes, lsn);
    uint32_t crc = base::crc32_update(base::crc32(lsn_bytes), std::string_view(frame).substr(kFrameHeaderLen));
    std::string head;
    put_u32(head, crc);
    put_u32(head, static_cast<uint32_t>(n));
    head += lsn_bytes;
    std::memcpy(frame.data(), head.data(), kFrameHeaderLen);
    return {};
}

SqlResult<uint64_t> Wal::write_record(WalSync& sync, const WalRecord& record) {
    return write_payload(sync, [&](std::string& out) { return record.write_json(out); });
}

SqlResult<uint64_t> Wal::write_insert_batch(WalSync& sync, const std::string& table, uint64_t first_id,
                                            std::span<const Row> rows) {
    return write_payload(
        sync, [&](std::string& out) { return WalRecord::write_insert_batch_json(table, first_id, rows, out); });
}

SqlResult<uint64_t> Wal::write_payload(WalSync& sync, const PayloadWriter& write) {
    if (failed || sync.failed.load()) return std::unexpected(log_poisoned());
    uint64_t lsn = next_lsn++;
    // The frame is built in a buffer kept from the last record (writes are serialized by the
    // database mutex), so a many-row record neither allocates nor faults in fresh pages each
    // time; one that grew past kKeptFrameBytes is not kept.
    std::string& frame = frame_buffer;
    struct Trim {
        std::string& b;
        ~Trim() {
            if (b.capacity() > kKeptFrameBytes) std::string().swap(b);
        }
    } trim{frame};
    if (auto e = encode_payload(lsn, write, frame); !e) return std::unexpected(e.error());
    if (prealloc_bytes > 0 && tail + frame.size() > allocated_len) {
        // The frame writes its own bytes: only the region past it needs the zeros.
        uint64_t want = prealloc_bytes * ((tail + frame.size()) / prealloc_bytes + 1);
        if (auto t = zero_fill(fd.get(), tail + frame.size(), want); !t) return std::unexpected(t.error());
        allocated_len = want;
    }
    if (auto w = pwrite_all(fd.get(), frame, tail); !w) return std::unexpected(w.error());
    tail += frame.size();
    last_written = lsn;
    sync.log_bytes.store(size(), std::memory_order_relaxed);
    WalSync::raise(sync.written_lsn, lsn);
    keep_space_ahead();
    return lsn;
}

void Wal::keep_space_ahead(bool cut) {
    if (prealloc_bytes > 0) return;
    if (cut) reserved_to = 0;
    const uint64_t ahead = LogSpace::ahead(std::max(held_before, tail));
    if (tail + ahead / 2 <= reserved_to) return;
    if (!space) space = std::make_unique<LogSpace>();
    reserved_to = tail + ahead;
    space->reserve_ahead(fd.get(), tail, reserved_to);
}

SqlResult<Wal::Segment> Wal::prepare_segment(uint64_t expected_bytes) const {
    Segment seg;
    seg.path = segment_path(dir, next_segment);
    auto f = open_file(seg.path, O_RDWR | O_CREAT | O_TRUNC);
    if (!f) return std::unexpected(f.error());
    seg.fd = std::move(*f);
    seg.more = open_more_descriptions(seg.path);
    // Reserved before the header is written, so that the header's block is the run's first.
    seg.reserved_to = reserve_from(prealloc_bytes, seg.fd.get(), 0, expected_bytes);
    if (auto h = write_header(seg.fd.get()); !h) return std::unexpected(h.error());
    if (prealloc_bytes > 0) {
        seg.allocated_len = prealloc_bytes;
        if (auto t = zero_fill(seg.fd.get(), kHeaderLen, seg.allocated_len); !t) return std::unexpected(t.error());
        // Made ready outside the database mutex: the zeros are on the device before the
        // segment takes frames, so no group commit pays for them.
        if (auto s = sync_fd(seg.fd.get()); !s) return std::unexpected(s.error());
    }
    if (auto d = sync_dir(dir); !d) return std::unexpected(d.error());
    return seg;
}

SqlResult<uint64_t> Wal::switch_to(Segment seg, WalSync& sync) {
    if (failed || sync.failed.load()) return std::unexpected(log_poisoned());
    const uint64_t covered = last_written;
    std::string frame;
    if (auto e = encode_frame(covered, WalRecord::batch({}), frame); !e) return std::unexpected(e.error());
    if (auto w = pwrite_all(seg.fd.get(), frame, kHeaderLen); !w) return std::unexpected(w.error());
    int dup = ::fcntl(seg.fd.get(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return std::unexpected(SqlError::from_errno(errno));
    sync.switch_segment(UniqueFd(dup), std::move(seg.more));
    held_before = tail;
    sealed.push_back(SealedSegment{std::move(path), tail});
    path = std::move(seg.path);
    fd = std::move(seg.fd);
    tail = kHeaderLen + frame.size();
    marker_end = tail;
    allocated_len = seg.allocated_len;
    reserved_to = seg.reserved_to;
    if (space) space->cancel();  // a request for the sealed segment
    ++next_segment;
    return covered;
}

void Wal::drop_marker() {
    if (marker_end == 0 || tail != marker_end || !sealed.empty() || dir.empty() || path != live_path(dir)) return;
    if (prealloc_bytes > 0 && allocated_len >= marker_end) {
        // A preallocated log keeps its written zeros: only the frame is zeroed again.
        if (!zero_fill(fd.get(), kHeaderLen, marker_end)) return;
        tail = kHeaderLen;
        marker_end = 0;
        return;
    }
    if (!truncate_fd(fd.get(), kHeaderLen)) return;
    tail = kHeaderLen;
    marker_end = 0;
    allocated_len = kHeaderLen;
    if (prealloc_bytes > 0 && zero_fill(fd.get(), kHeaderLen, prealloc_bytes)) allocated_len = prealloc_bytes;
    keep_space_ahead(true);  // the cut freed the reserved blocks
}

Wal::Cleanup Wal::remove_sealed_files(const std::vector<SealedSegment>& sealed_now,
                                      const std::string& active_now) const {
    const std::string live = live_path(dir);
    Cleanup done{{}, active_now};
    // Every sealed segment but live.wal goes first (the rename replaces live.wal), and the
    // removals are flushed before the rename, so that no older segment outlasts it.
    bool ok = true;
    const SealedSegment* live_sealed = nullptr;
    bool removed_any = false;
    for (const SealedSegment& seg : sealed_now) {
        if (seg.path == live) {
            live_sealed = &seg;
        } else if (unlink_path(seg.path)) {
            removed_any = true;
        } else {
            ok = false;
            done.remaining.push_back(seg);
        }
    }
    if (ok && removed_any && !sync_dir(dir)) ok = false;
    if (ok && active_now != live) {
        ok = static_cast<bool>(rename_path(active_now, live));
        if (ok) {
            done.active = live;
            live_sealed = nullptr;
            (void)sync_dir(dir);
        }
    }
    if (live_sealed) done.remaining.insert(done.remaining.begin(), *live_sealed);
    return done;
}

SqlResult<void> Wal::reset() {
    // Any failure part-way leaves a file whose length and header no longer match `tail`; the log
    // refuses appends from then on and the next open starts from the file as it is.
    auto fail = [&](SqlError e) -> SqlResult<void> {
        failed = true;
        return std::unexpected(std::move(e));
    };
    held_before = size();
    if (auto t = truncate_fd(fd.get(), 0); !t) return fail(t.error());
    // The truncation freed the reserved blocks. A new run is reserved before the header is
    // written, so that the header's block is its first.
    if (space) space->cancel();
    reserved_to = reserve_from(prealloc_bytes, fd.get(), 0, held_before);
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return fail(SqlError::from_errno(errno));
    if (auto h = write_header(fd.get()); !h) return fail(h.error());
    tail = kHeaderLen;
    marker_end = 0;
    if (prealloc_bytes > 0) {
        allocated_len = prealloc_bytes;
        if (auto t = zero_fill(fd.get(), kHeaderLen, allocated_len); !t) return fail(t.error());
    }
    if (::lseek(fd.get(), static_cast<off_t>(kHeaderLen), SEEK_SET) < 0) return fail(SqlError::from_errno(errno));
    if (!dir.empty() && (!sealed.empty() || path != live_path(dir))) {
        // The checkpoint holds every frame of every segment: one file is enough again.
        Cleanup c = remove_sealed_files(sealed, path);
        sealed = std::move(c.remaining);
        path = std::move(c.active);
        if (path != live_path(dir)) {
            // Still a segment (the rename failed): its first frame names what precedes it.
            std::string frame;
            if (auto e = encode_frame(last_written, WalRecord::batch({}), frame); !e) return fail(e.error());
            if (auto w = pwrite_all(fd.get(), frame, kHeaderLen); !w) return fail(w.error());
            tail += frame.size();
            marker_end = tail;
        }
    }
    return {};
}

namespace {

// Reads through an 8 KiB buffer; the CRC of a payload is computed as it streams by.
class ScanReader {
  public:
    explicit ScanReader(int fd) : fd_(fd) {}
    enum class Got { Complete, CleanEnd, Torn };
    // Fills `out` (may be null: only the CRC is kept) with n bytes.
    Got read_full(char* out, uint64_t n, uint32_t* crc) {
        uint64_t done = 0;
        while (done < n) {
            if (pos_ == len_) {
                ssize_t r = ::read(fd_, buf_, sizeof buf_);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    return Got::Torn;
                }
                if (r == 0) return done == 0 ? Got::CleanEnd : Got::Torn;
                pos_ = 0;
                len_ = static_cast<size_t>(r);
            }
            size_t take = static_cast<size_t>(std::min<uint64_t>(n - done, len_ - pos_));
            if (out) std::memcpy(out + done, buf_ + pos_, take);
            if (crc) *crc = base::crc32_update(*crc, buf_ + pos_, take);
            pos_ += take;
            done += take;
        }
        return Got::Complete;
    }

  private:
    int fd_;
    char buf_[8192];
    size_t pos_ = 0;
    size_t len_ = 0;
};

}  // namespace

SqlResult<WalScan> Wal::scan(const std::string& path, uint64_t wal_seq) {
    WalScan out;
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT) return out;
        return std::unexpected(SqlError::from_errno(errno));
    }
    UniqueFd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(SqlError::from_errno(errno));
    uint64_t file_len = static_cast<uint64_t>(st.st_size);
    if (file_len < kHeaderLen) return out;
    ScanReader r(fd.get());
    char header[8];
    if (r.read_full(header, 8, nullptr) != ScanReader::Got::Complete) return std::unexpected(SqlError::short_read());
    if (std::memcmp(header, "TASW", 4) != 0) return std::unexpected(SqlError::corrupt("bad WAL magic"));
    uint16_t version = get_u16(header + 4);
    if (version != 1) return std::unexpected(SqlError::corrupt("unknown WAL version " + std::to_string(version)));
    uint64_t offset = kHeaderLen;
    std::vector<WalFrameRef> all;
    while (true) {
        char fh[16];
        if (r.read_full(fh, 16, nullptr) != ScanReader::Got::Complete) break;
        uint32_t crc = get_u32(fh);
        uint32_t n = get_u32(fh + 4);
        uint64_t lsn = get_u64(fh + 8);
        // A length beyond the file's end cannot be a good frame: stop without reading it.
        if (offset + 16 > file_len || n > file_len - offset - 16) break;
        uint32_t got = base::crc32(fh + 8, 8);
        if (r.read_full(nullptr, n, &got) != ScanReader::Got::Complete) break;
        if (got != crc) break;
        all.push_back(WalFrameRef{lsn, offset + 16, n});
        if (!out.first_lsn) out.first_lsn = lsn;
        out.highest_lsn = std::max(out.highest_lsn, lsn);
        offset += 16 + static_cast<uint64_t>(n);
    }
    out.valid_end = offset;
    for (const WalFrameRef& f : all) {
        if (f.lsn > wal_seq) out.frames.push_back(f);
    }
    if (!out.frames.empty()) {
        int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (rfd < 0) return std::unexpected(SqlError::from_errno(errno));
        out.replay_fd.reset(rfd);
    }
    return out;
}

SqlResult<Wal::Opened> Wal::open(const std::string& path, const WalScan& scan, uint64_t wal_seq) {
    auto fd = open_file(path, O_RDWR | O_CREAT);
    if (!fd) return std::unexpected(fd.error());
    Opened o;
    Wal& w = o.wal;
    w.prealloc_bytes = wal::prealloc_bytes();
    if (scan.valid_end == 0) {
        if (auto t = truncate_fd(fd->get(), 0); !t) return std::unexpected(t.error());
        // Before the header, so that the header's block is the run's first.
        w.reserved_to = reserve_from(w.prealloc_bytes, fd->get(), 0, 0);
        if (::lseek(fd->get(), 0, SEEK_SET) < 0) return std::unexpected(SqlError::from_errno(errno));
        if (auto h = write_header(fd->get()); !h) return std::unexpected(h.error());
        w.tail = kHeaderLen;
    } else {
        if (auto t = truncate_fd(fd->get(), scan.valid_end); !t) return std::unexpected(t.error());
        w.tail = scan.valid_end;
    }
    if (w.prealloc_bytes > 0) {
        w.allocated_len = w.prealloc_bytes * (w.tail / w.prealloc_bytes + 1);
        if (auto t = zero_fill(fd->get(), w.tail, w.allocated_len); !t) return std::unexpected(t.error());
    } else if (w.reserved_to == 0) {
        // Before the first frame, so that it already lands on reserved blocks.
        w.reserved_to = reserve_from(w.prealloc_bytes, fd->get(), w.tail, w.tail);
    }
    if (::lseek(fd->get(), static_cast<off_t>(w.tail), SEEK_SET) < 0) {
        return std::unexpected(SqlError::from_errno(errno));
    }
    o.sync = std::make_unique<WalSync>();
    o.sync->plain_fsync = wal::plain_fsync();
    w.next_lsn = std::max(scan.highest_lsn, wal_seq) + 1;
    int dup = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return std::unexpected(SqlError::from_errno(errno));
    o.sync->fd.reset(dup);
    o.sync->more_fds = open_more_descriptions(path);
    o.sync->durable_lsn = w.next_lsn - 1;
    o.sync->written_lsn = w.next_lsn - 1;
    w.last_written = w.next_lsn - 1;
    w.path = path;
    if (auto slash = path.rfind('/'); slash != std::string::npos) w.dir = path.substr(0, slash);
    w.fd = std::move(*fd);
    // The cut of a torn tail and a fresh header must be durable before new frames follow them.
    if (auto s = sync_fd(w.fd.get()); !s) return std::unexpected(s.error());
    return o;
}

SqlResult<std::string> Wal::read_payload(int replay_fd, const WalFrameRef& frame) {
    std::string out(frame.payload_len, '\0');
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(replay_fd, out.data() + done, out.size() - done,
                            static_cast<off_t>(frame.payload_offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(SqlError::from_errno(errno));
        }
        if (n == 0) return std::unexpected(SqlError::short_read());
        done += static_cast<size_t>(n);
    }
    return out;
}

}  // namespace sql
