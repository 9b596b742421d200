/*
 * Serves collection commands from one CSV file, read afresh for each command, so the file itself
 * is the only data kept between them. CsvAdapter::create settles the path, and execute takes that
 * path's lock and works through a CsvFile. The csv_adapter functions turn lines into documents and
 * values back into cells. Inserts append to the file in place, while updates and deletes write a
 * whole new file and rename it over the old one. The format has no quoting, so values that would
 * break a line apart are refused before anything is written.
 */
#include "server/src/fdw/csv_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"
#include "doc/links/links.h"
#include "doc/storage/archive.h"

namespace tavri::server::fdw {

namespace fs = std::filesystem;

namespace {

std::string os_error(int code) { return std::strerror(code); }

// One lock per file path for the life of the process.
std::shared_ptr<std::mutex> file_lock(const std::string& path) {
    // Guards only the lookup. The caller locks the returned mutex after this one is released, so a
    // long command on one file does not hold up commands on others.
    static std::mutex table_mu;
    static std::map<std::string, std::shared_ptr<std::mutex>> table;
    // Works on the text of the path alone: "/d/x/../a.csv" and "/d/a.csv" give the same key and so
    // the same lock.
    std::string key = fs::path(path).lexically_normal().string();
    std::lock_guard lock(table_mu);
    auto& slot = table[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// The file's text: nothing when it does not exist (`missing_ok`), else the read or UTF-8 error.
std::expected<std::optional<std::string>, std::string> read_text(const std::string& path, bool missing_ok) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. create has
    // already resolved the links of a file that existed then.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the message or closing the file may change errno.
        int e = errno;
        if (e == ENOENT && missing_ok) return std::optional<std::string>();
        return std::unexpected("read " + path + ": " + os_error(e));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return std::unexpected("read " + path + ": " + os_error(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a multi-byte character may be split between two reads.
    if (!base::is_valid_utf8(out)) return std::unexpected("read " + path + ": stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(out));
}

// Non-empty lines, LF-terminated with one CR before it removed.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // Without a line feed this takes all that is left, so an unterminated last line still
        // counts. "a,b\r\n\r\n1,2" gives "a,b" and "1,2".
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// A comma would split the cell, a line feed would end the row, and a CR at the end of a line is
// stripped on reading. Double quotes have no special meaning here and pass.
bool unrepresentable(std::string_view cell) { return cell.find_first_of(",\r\n") != std::string_view::npos; }

std::expected<void, std::string> check_cell(const std::string& column, const std::string& cell) {
    if (unrepresentable(cell))
        return std::unexpected("CSV cell for column " + links::quoted_form(column) +
                               " holds a comma, CR or LF, which this file format cannot store");
    return {};
}

base::Document ok(base::Document data) {
    base::Object o;
    o.push_back_unchecked("ok", base::Document(true));
    o.push_back_unchecked("data", std::move(data));
    return base::Document(std::move(o));
}

base::Document csv_reply_field(const char* key, base::Document v) {
    base::Object o;
    o.push_back_unchecked(key, std::move(v));
    return base::Document(std::move(o));
}

// Writes cells in column order, with an empty cell for a missing field: {"b":2} under the columns
// a,b becomes ",2". The row must have passed check_row, as nothing is escaped here.
std::string row_line(const std::vector<std::string>& columns, const base::Document& row) {
    std::string line;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) line += ',';
        line += csv_adapter::cell_text(row.is_object() ? row.get(columns[i]) : nullptr);
    }
    line += '\n';
    return line;
}

std::expected<void, std::string> check_row(const std::vector<std::string>& columns, const base::Document& row) {
    for (const auto& c : columns)
        if (auto r = check_cell(c, csv_adapter::cell_text(row.get(c))); !r) return r;
    return {};
}

// Takes no lock itself. The caller must hold the file's lock over a whole read-and-write sequence,
// or a change made in between could be lost.
class CsvFile {
public:
    explicit CsvFile(const std::string& path) : path_(path) {}

    // A missing file counts as an empty collection, since the first insert creates it.
    std::expected<std::vector<base::Document>, std::string> read_rows() const {
        auto t = read_text(path_, true);
        if (!t) return std::unexpected(t.error());
        if (!*t) return std::vector<base::Document>{};
        return csv_adapter::parse_rows(**t);
    }

    // Unlike read_rows, this reports a missing file as an error; execute calls it only after
    // read_rows has found rows.
    std::expected<std::vector<std::string>, std::string> read_header() const {
        auto t = read_text(path_, false);
        if (!t) return std::unexpected(t.error());
        auto lines = lines_of(**t);
        if (lines.empty()) return std::vector<std::string>{};
        return csv_adapter::split_line(lines.front());
    }

    // Returns the 1-based position of the new row among the data rows. With a header and two rows
    // the file has three non-empty lines, so the new row is number 3. The number is not stored in
    // the file.
    std::expected<uint64_t, std::string> append_row(const base::Document& doc) const {
        auto t = read_text(path_, true);
        if (!t) return std::unexpected(t.error());
        std::vector<std::string> columns;
        std::string bytes;
        uint64_t row = 1;
        // A missing or zero-length file takes its header from the keys of this document, in their
        // order. {"a":1,"b":"x"} yields "a,b", then "1,x", both in one buffer.
        if (!*t || (*t)->empty()) {
            for (const auto& [k, _] : doc.as_object()) {
                if (unrepresentable(k))
                    return std::unexpected("CSV column name " + links::quoted_form(k) +
                                           " holds a comma, CR or LF, which this file format cannot store");
                columns.push_back(k);
            }
            for (size_t i = 0; i < columns.size(); ++i) bytes += (i ? "," : "") + columns[i];
            bytes += '\n';
        } else {
            auto lines = lines_of(**t);
            if (!lines.empty()) columns = csv_adapter::split_line(lines.front());
            row = lines.empty() ? 1 : lines.size();
        }
        // Checked before the open below, so a refused row neither creates nor changes the file.
        if (auto r = check_row(columns, doc); !r) return std::unexpected(r.error());
        bytes += row_line(columns, doc);

        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return std::unexpected("open " + path_ + " for append: " + os_error(errno));
        struct stat st{};
        off_t before = ::fstat(fd, &st) == 0 ? st.st_size : 0;
        // A file that had no line feed at its end would join the new row to its last line.
        if (before > 0 && *t && !(*t)->empty() && (*t)->back() != '\n') bytes.insert(bytes.begin(), '\n');
        std::string_view rest = bytes;
        // write may accept only part of the buffer, so the loop goes on with the remainder.
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write of zero bytes sets no errno, so it is reported as an I/O error instead
                // of being retried endlessly.
                int e = n < 0 ? errno : EIO;
                (void)::ftruncate(fd, before);
                ::close(fd);
                return std::unexpected("write " + path_ + ": " + os_error(e));
            }
            rest.remove_prefix(static_cast<size_t>(n));
        }
        ::close(fd);
        return row;
    }

    // Replaces the file in one step: the full text goes to a temporary file, which is synced and
    // then renamed over the path. A reader that opens the path finds either the old content or the
    // new, and a failure before the rename leaves the old file as it was.
    std::expected<void, std::string> rewrite(const std::vector<std::string>& header,
                                             const std::vector<base::Document>& rows) const {
        std::string text;
        for (size_t i = 0; i < header.size(); ++i) text += (i ? "," : "") + header[i];
        text += '\n';
        for (const auto& r : rows) {
            // Rows are checked while the text is built, before the temporary file is opened.
            if (auto c = check_row(header, r); !c) return c;
            text += row_line(header, r);
        }
        fs::path p(path_);
        // The temporary file lies in the same folder because rename cannot cross file systems.
        std::string tmp = p.has_extension() ? path_ + ".tmp" : path_ + ".csv.tmp";
        // O_TRUNC clears what an earlier failed rewrite may have left under this name.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return std::unexpected("write " + tmp + ": " + os_error(errno));
        std::string_view rest = text;
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int e = n < 0 ? errno : EIO;
                ::close(fd);
                return std::unexpected("write " + tmp + ": " + os_error(e));
            }
            rest.remove_prefix(static_cast<size_t>(n));
        }
        // Must come before the rename; otherwise a crash could leave the path naming a file whose
        // content never reached the device.
        auto synced = base::full_sync(fd);
        ::close(fd);
        if (!synced) return std::unexpected("write " + tmp + ": " + synced.error().text());
        if (::rename(tmp.c_str(), path_.c_str()) != 0)
            return std::unexpected("rename " + tmp + " \xE2\x86\x92 " + path_ + ": " + os_error(errno));
        (void)base::sync_dir(p.parent_path().string());
        return {};
    }

private:
    // A reference to the caller's string, so a CsvFile must not outlive it; execute keeps one on
    // its stack for a single command.
    const std::string& path_;
};

}  // namespace

namespace csv_adapter {

// Empty cells are kept, also at the end: "a,,b," gives "a", "", "b" and "". The result has at
// least one cell, even for an empty line.
std::vector<std::string> split_line(std::string_view line) {
    std::vector<std::string> out;
    for (;;) {
        size_t comma = line.find(',');
        out.emplace_back(line.substr(0, comma));
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
    }
    return out;
}

// The mapping loses types: null and "" both become an empty cell, and the number 5 and the string
// "5" both become 5.
std::string cell_text(const base::Document* value) {
    if (value == nullptr || value->is_null()) return "";
    if (value->is_string()) return value->as_string();
    return base::to_json(*value);
}

std::vector<base::Document> parse_rows(std::string_view text) {
    auto lines = lines_of(text);
    std::vector<base::Document> rows;
    if (lines.empty()) return rows;
    auto header = split_line(lines.front());
    // The return on an empty list above keeps this subtraction from wrapping around.
    rows.reserve(lines.size() - 1);
    for (size_t i = 1; i < lines.size(); ++i) {
        auto cells = split_line(lines[i]);
        base::Document row = base::Document::object();
        // A row shorter than the header is filled up with null: under a,b,c the line "1,2" gives a
        // "1", b "2" and c null.
        for (size_t c = 0; c < header.size(); ++c)
            row.set(header[c], c < cells.size() ? base::Document(std::move(cells[c])) : base::Document());
        rows.push_back(std::move(row));
    }
    return rows;
}

// Every filter key must match, compared as text. {"n":5} matches the cell "5", and {"c":null}
// matches a cell that is empty, null or absent. Query operators are not interpreted: {"$gt":1} is
// compared as its JSON text.
bool row_matches(const base::Document& row, const base::Document& filter) {
    if (!filter.is_object() || filter.as_object().size() == 0) return true;
    for (const auto& [k, v] : filter.as_object())
        if (cell_text(row.get(k)) != cell_text(&v)) return false;
    return true;
}

}  // namespace csv_adapter

// The root is created before the path is confined to it. A file that exists is then resolved to
// its canonical path; one that does not yet exist keeps the confined path, as canonical needs an
// existing file.
std::expected<CsvAdapter, std::string> CsvAdapter::create(std::string_view path, const std::string& root) {
    if (path.empty()) return std::unexpected(std::string("csv link URL has empty path"));
    if (auto r = base::make_dirs(root); !r) return std::unexpected("CSV folder " + root + ": " + r.error().text());
    auto confined = archive::confine_path(root, std::string(path));
    if (!confined)
        return std::unexpected("CSV files of links must lie under " + root + " \xE2\x80\x94 got " +
                               links::quoted_form(path));
    std::error_code ec;
    if (fs::exists(*confined, ec)) {
        auto canon = fs::canonical(*confined, ec);
        if (ec) return std::unexpected("canonicalise " + std::string(path) + ": " + ec.message());
        return CsvAdapter(canon.string());
    }
    return CsvAdapter(*confined);
}

std::expected<base::Document, std::string> CsvAdapter::execute(std::string_view command,
                                                              const base::Document& request) {
    // Declared before the guard, so the shared pointer is released only after the mutex is
    // unlocked.
    auto lock_of_file = file_lock(path_);
    std::lock_guard lock(*lock_of_file);
    CsvFile file(path_);
    const base::Document* q = request.is_object() ? request.get("query") : nullptr;
    // Without a query the filter is an empty object, which matches all rows.
    base::Document filter = q ? *q : base::Document::object();

    if (command == "find" || command == "count" || command == "find_one") {
        auto rows = file.read_rows();
        if (!rows) return std::unexpected(rows.error());
        if (command == "find_one") {
            for (auto& r : *rows)
                if (csv_adapter::row_matches(r, filter)) return ok(std::move(r));
            // No match is still a success, with null as its data.
            return ok(base::Document());
        }
        base::Array hits;
        uint64_t n = 0;
        for (auto& r : *rows) {
            if (!csv_adapter::row_matches(r, filter)) continue;
            ++n;
            // Only find hands the rows out; count needs just the number.
            if (command == "find") hits.push_back(std::move(r));
        }
        if (command == "count") return ok(csv_reply_field("count", base::Document::unsigned_integer(n)));
        return ok(base::Document(std::move(hits)));
    }
    if (command == "insert") {
        const auto* doc = request.get("doc");
        if (doc == nullptr) return std::unexpected(std::string("missing 'doc'"));
        if (!doc->is_object()) return std::unexpected(std::string("'doc' must be an object"));
        auto id = file.append_row(*doc);
        if (!id) return std::unexpected(id.error());
        return ok(csv_reply_field("id", base::Document::unsigned_integer(*id)));
    }
    if (command == "insert_many") {
        const auto* docs = request.get("docs");
        if (docs == nullptr || !docs->is_array()) return std::unexpected(std::string("missing or invalid 'docs' array"));
        base::Array ids;
        // Each document is a separate append under the one lock, so the numbers run on without
        // gaps: after two existing rows, two documents get 3 and 4.
        for (const auto& d : docs->as_array()) {
            if (!d.is_object()) return std::unexpected(std::string("each 'docs' entry must be an object"));
            auto id = file.append_row(d);
            if (!id) return std::unexpected(id.error());
            ids.push_back(base::Document::unsigned_integer(*id));
        }
        return ok(csv_reply_field("ids", base::Document(std::move(ids))));
    }
    if (command == "update_one" || command == "delete_one") {
        // From here on a null set means delete_one, since update_one returns early unless it has a
        // $set object.
        const base::Document* set = nullptr;
        if (command == "update_one") {
            const auto* u = request.get("update");
            if (u == nullptr) return std::unexpected(std::string("missing 'update'"));
            set = u->is_object() ? u->get("$set") : nullptr;
            if (set == nullptr || !set->is_object())
                return std::unexpected(std::string("CSV FDW supports only the $set update operator"));
        }
        const char* key = set ? "modified" : "deleted";
        auto rows = file.read_rows();
        if (!rows) return std::unexpected(rows.error());
        // Returns before read_header, which would turn a missing file into an error.
        if (rows->empty()) return ok(csv_reply_field(key, base::Document::unsigned_integer(0)));
        auto header = file.read_header();
        if (!header) return std::unexpected(header.error());
        bool hit = false;
        // Only the first matching row is changed or removed, so the reply's count is 0 or 1.
        for (auto it = rows->begin(); it != rows->end(); ++it) {
            if (!csv_adapter::row_matches(*it, filter)) continue;
            hit = true;
            if (set) {
                for (const auto& [k, v] : set->as_object()) it->set(k, v);
            } else {
                // erase invalidates the iterator, so the break below must follow before the loop
                // advances it.
                rows->erase(it);
            }
            break;
        }
        if (auto w = file.rewrite(*header, *rows); !w) return std::unexpected(w.error());
        return ok(csv_reply_field(key, base::Document::unsigned_integer(hit ? 1 : 0)));
    }
    return std::unexpected("CSV FDW adapter does not implement command " + links::quoted_form(command));
}

}  // namespace tavri::server::fdw
