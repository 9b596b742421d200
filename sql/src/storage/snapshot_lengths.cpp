// snapshot_lengths.json: written by every checkpoint, read when a generation is opened.
#include "sql/src/storage/snapshot_lengths.h"

#include <cerrno>

#include "base/document.h"
#include "base/file.h"
#include "base/json.h"
#include "sql/src/storage/file_ops.h"

namespace sql::snapshot_lengths {

SqlResult<void> save(const std::string& dir, const Lengths& lengths) {
    base::Object tables;
    for (const auto& [name, bytes] : lengths) tables.push_back_unchecked(name, base::Document(bytes));
    base::Object o;
    o.push_back_unchecked("version", base::Document(uint64_t{1}));
    o.push_back_unchecked("tables", base::Document(std::move(tables)));
    return fileio::atomic_replace(dir, kFileName, base::to_json(base::Document(std::move(o))));
}

SqlResult<std::optional<Lengths>> load(const std::string& dir) {
    auto text = base::read_file(dir + "/" + kFileName);
    if (!text) {
        if (text.error().code == ENOENT) return std::optional<Lengths>();
        return std::unexpected(SqlError::io(text.error()));
    }
    auto bad = [&](const std::string& why) {
        return std::unexpected(SqlError::corrupt(std::string(kFileName) + " of " + dir + ": " + why));
    };
    auto doc = base::parse_json(*text);
    if (!doc) return bad("not JSON");
    const base::Document* version = doc->get("version");
    if (!version || version->as_u64() != std::optional<uint64_t>(1)) return bad("unknown version");
    const base::Document* tables = doc->get("tables");
    if (!tables || !tables->is_object()) return bad("no tables");
    Lengths out;
    for (const auto& [name, bytes] : tables->as_object()) {
        auto n = bytes.as_u64();
        if (!n) return bad("length of " + name + " is not a byte count");
        out[name] = *n;
    }
    return std::optional<Lengths>(std::move(out));
}

std::optional<uint64_t> of(const std::optional<Lengths>& lengths, const std::string& table) {
    if (!lengths) return std::nullopt;
    auto it = lengths->find(table);
    if (it == lengths->end()) return std::nullopt;
    return it->second;
}

}  // namespace sql::snapshot_lengths
