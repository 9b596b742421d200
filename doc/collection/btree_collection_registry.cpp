// Registry checks of a database's collections: per-name open locks, the collection and document
// quotas, and the listing of collection names from memory and the directory.
#include <algorithm>
#include <set>
#include <string>
#include <system_error>

#include "base/utf8.h"
#include "doc/collection/btree_collection.h"

namespace tavri::btree_collection {
namespace {

// System collections (leading "_") are exempt from the quotas; the empty name is not one.
bool is_system(std::string_view name) { return !name.empty() && name.front() == '_'; }

// The collection a directory entry marks, if any.
std::optional<std::string> collection_of_file(const std::string& file) {
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string_view ext = std::string_view(file).substr(dot + 1);
    if (ext != "wal" && ext != "dat" && ext != "bdat" && ext != "btree") return std::nullopt;
    return file.substr(0, dot);
}

bool valid_utf8(std::string_view s) { return base::is_valid_utf8(s); }

}  // namespace

std::shared_ptr<std::mutex> CollectionOpenLocks::lock_for(std::string_view name) {
    std::lock_guard g(mu_);
    auto it = locks_.find(std::string(name));
    if (it != locks_.end()) return it->second;
    auto lock = std::make_shared<std::mutex>();
    locks_.emplace(std::string(name), lock);
    return lock;
}

std::vector<std::string> list_collection_names(const std::vector<std::string>& loaded,
                                               const std::optional<std::filesystem::path>& dir) {
    std::set<std::string> names(loaded.begin(), loaded.end());
    if (dir) {
        std::set<std::string> found;
        std::error_code ec;
        std::filesystem::directory_iterator it(*dir, ec);
        bool failed = false;
        if (!ec) {
            for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                std::string file = it->path().filename().string();
                if (auto name = collection_of_file(file); name && valid_utf8(*name)) found.insert(*name);
            }
            failed = static_cast<bool>(ec);
        }
        // A missing directory gives no names; a failed scan drops what it found.
        if (!failed) names.insert(found.begin(), found.end());
    }
    return {names.begin(), names.end()};  // std::set<std::string> orders by bytes
}

std::expected<void, EngineError> check_collection_limit(uint64_t limit, std::string_view name,
                                                        const std::vector<std::string>& names) {
    if (limit == 0 || is_system(name)) return {};
    if (std::find(names.begin(), names.end(), name) != names.end()) return {};
    uint64_t user = 0;
    for (const auto& n : names)
        if (!is_system(n)) ++user;
    if (user < limit) return {};
    return std::unexpected(EngineError::collection_limit_exceeded(limit));
}

std::expected<void, EngineError> check_document_limit(
    uint64_t limit, std::string_view name, uint64_t n, const std::vector<std::string>& names,
    const std::function<std::expected<uint64_t, EngineError>(const std::string&)>& count_of) {
    if (limit == 0 || is_system(name)) return {};
    uint64_t total = 0;
    for (const auto& c : names) {
        if (is_system(c)) continue;
        auto cnt = count_of(c);
        if (cnt) total = *cnt > UINT64_MAX - total ? UINT64_MAX : total + *cnt;
    }
    if (total > UINT64_MAX - n || limit < total + n) return std::unexpected(EngineError::document_limit_exceeded(limit));
    return {};
}

}  // namespace tavri::btree_collection
