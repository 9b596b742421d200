// Store open and recovery: MANIFEST, watermarks, the committed part of the block file, log
// replay, stray sweep, the live log opened for appending.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/json.h"
#include "tsdb/src/persist.h"
#include "tsdb/src/persist_io.h"
#include "tsdb/src/persist_reader.h"

namespace tsdb::persist {

namespace {

std::string open_path(const std::string& dir, const std::string& name) { return dir + "/" + name; }

struct Manifest {
    uint64_t generation = 0;
    uint64_t wal_seq = 0;
    std::optional<uint64_t> blocks_len;
};

std::optional<uint64_t> manifest_number(const base::Document* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    std::string_view t = v->number_text();
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    return base::Document::number_from_text(std::string(t)).as_u64();
}

// The MANIFEST, nothing when there is none. A MANIFEST that exists but cannot be read or lacks
// its generation or sequence refuses the open: falling back to generation 0 would sweep away the
// files of the generation it names.
std::expected<std::optional<Manifest>, std::string> read_manifest(const std::string& dir) {
    std::string path = open_path(dir, "MANIFEST");
    auto text = base::read_file(path);
    if (!text) {
        if (text.error().code == ENOENT) return std::optional<Manifest>{};
        return std::unexpected("cannot read MANIFEST: " + text.error().text());
    }
    auto doc = base::parse_json(*text);
    if (!doc || !doc->is_object()) return std::unexpected(std::string("MANIFEST is damaged (not a JSON object)"));
    auto g = manifest_number(doc->get("generation"));
    auto s = manifest_number(doc->get("wal_seq"));
    if (!g || !s) return std::unexpected(std::string("MANIFEST is damaged (no generation or wal_seq)"));
    return std::optional<Manifest>{Manifest{*g, *s, manifest_number(doc->get("blocks_len"))}};
}

void load_watermarks(Store& store, const std::string& path) {
    auto text = base::read_file(path);
    if (!text) return;
    auto doc = base::parse_json(*text);
    if (!doc || !doc->is_object()) return;
    std::map<std::string, int64_t> wm;
    for (const auto& [k, v] : doc->as_object()) {
        auto i = v.as_i64();
        if (!i || !v.is_integer_literal()) return;
        wm[k] = *i;
    }
    store.watermarks = std::move(wm);
}

// Loads the block file up to `limit` bytes (the whole file when none); the bytes of complete
// records. A torn last record is cut.
base::IoResult<uint64_t> load_blocks(Store& store, const std::string& path, std::optional<uint64_t> limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        // An unreadable block file must not be taken as empty: the next checkpoint would cut it.
        return std::unexpected(base::IoError::from_errno(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(base::IoError::from_errno(e));
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t range = limit ? std::min(size, *limit) : size;
    RecordReader r(fd, range);
    uint64_t good = 0;
    for (;;) {
        SeriesKey key;
        uint8_t flag = 0;
        if (!r.read_series_key(key) || !r.read_u8(flag)) break;
        if (flag == 3) {
            uint32_t n = 0;
            if (!r.read_u32(n)) break;
            std::vector<std::pair<int64_t, std::string>> pts;
            bool complete = true;
            for (uint32_t i = 0; i < n && complete; ++i) {
                int64_t ts = 0;
                uint32_t len = 0;
                std::string s;
                complete = r.read_i64(ts) && r.read_u32(len) && r.read_string(len, s);
                if (complete) pts.emplace_back(ts, lossy_utf8(s));
            }
            if (!complete) break;
            auto& series = store.strings[std::move(key)];
            for (auto& p : pts) series.points.push_back(std::move(p));
            series.persisted = series.points.size();
        } else {
            int64_t lo = 0;
            int64_t hi = 0;
            uint32_t count = 0;
            uint32_t len = 0;
            if (!r.read_i64(lo) || !r.read_i64(hi) || !r.read_u32(count) || !r.read_u32(len)) break;
            std::optional<BlockSummary> summary;
            if (flag & 0x80) {
                BlockSummary s;
                if (!r.read_f64(s.sum) || !r.read_f64(s.min) || !r.read_f64(s.max) || !r.read_i64(s.first_ts) ||
                    !r.read_f64(s.first_value) || !r.read_i64(s.last_ts) || !r.read_f64(s.last_value))
                    break;
                summary = s;
            }
            std::string data;
            if (!r.read_string(len, data)) break;
            // The count kept beside a block is what a decode can yield, so a forged count cannot
            // promise more points than the block gives.
            count = std::min(count, gorilla::decoded_count(data));
            uint8_t kind = flag & 0x7F;
            auto& series = store.numeric[std::move(key)];
            series.kind = kind > 3 ? 0 : kind;
            Block b = Block::make(std::move(data), lo, hi, count, summary);
            b.persisted = true;
            series.blocks.push_back(std::move(b));
        }
        good = r.position();
    }
    ::close(fd);
    if (r.error()) return std::unexpected(*r.error());
    if (good < range) {
        if (auto cut = cut_file(path, good); !cut) return std::unexpected(cut.error());
    }
    return good;
}

bool is_store_file(const std::string& name) {
    auto starts = [&](std::string_view p) { return name.starts_with(p); };
    auto ends = [&](std::string_view s) { return name.ends_with(s); };
    return (starts("blocks.") && ends(".tsb")) || (starts("wal.") && ends(".log")) ||
           (starts("rollup_wm.") && ends(".json"));
}

}  // namespace

std::expected<Store, std::string> open_store(const std::string& dir) {
    if (auto r = base::make_dirs(dir); !r) return std::unexpected(r.error().text());
    auto manifest = read_manifest(dir);
    if (!manifest) return std::unexpected(manifest.error());
    Store store;
    Manifest m = manifest->value_or(Manifest{});
    if (!*manifest) {
        // A block file of generation 0 without a MANIFEST comes from a first checkpoint that
        // stopped before publishing: the log of generation 0 still holds all of its points, so
        // its records are cut rather than read twice.
        std::string stray = open_path(dir, blocks_name(0));
        if (base::file_exists(stray)) {
            int fd = ::open(stray.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::ftruncate(fd, 0) != 0) {
                int e = errno;
                if (fd >= 0) ::close(fd);
                return std::unexpected(base::IoError::from_errno(e).text());
            }
            ::close(fd);
        }
        m.blocks_len = 0;
    }
    load_watermarks(store, open_path(dir, watermark_name(m.generation, m.wal_seq)));
    auto blocks = load_blocks(store, open_path(dir, blocks_name(m.generation)), m.blocks_len);
    if (!blocks) return std::unexpected(blocks.error().text());
    std::string live = log_name(m.generation, m.wal_seq);
    auto replayed = replay_log(store, open_path(dir, live));
    if (!replayed) return std::unexpected(replayed.error().text());

    auto names = base::list_dir(dir);
    if (names) {
        std::string current_blocks = blocks_name(m.generation);
        std::string current_wm = watermark_name(m.generation, m.wal_seq);
        for (const auto& raw : *names) {
            std::string name = lossy_utf8(raw);
            if (!is_store_file(name) || name == current_blocks || name == live || name == current_wm) continue;
            std::error_code ec;
            std::filesystem::remove(open_path(dir, raw), ec);
        }
    }
    auto writer = FileWriter::open(open_path(dir, live), FileWriter::Mode::Append, 64 << 10, FaultOp::LogWrite);
    if (!writer) return std::unexpected(writer.error().text());
    LogState log;
    log.dir = dir;
    log.use_writer(std::move(*writer));
    log.last_sync = std::chrono::steady_clock::now();
    log.generation = m.generation;
    log.wal_seq = m.wal_seq;
    log.blocks_len = *blocks;
    log.bytes_since_checkpoint = *replayed;
    log.log_bytes = *replayed;
    store.log = std::move(log);
    return store;
}

}  // namespace tsdb::persist
