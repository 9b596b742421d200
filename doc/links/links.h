// Collection links of one database: the table that binds a local collection name to an outside
// source (another tavri-server, a REST resource, a CSV file), kept in `_links.json` of the
// database directory. The engine loads the table when it opens; the link commands of the native
// dispatcher create, list and remove links; the dispatcher looks a request's collection up here
// before it routes the request to the link's adapter (server/src/fdw).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri {
class Engine;
}

namespace tavri::links {

struct LinkConfig {
    std::string name;
    std::string url;
    std::string created_at;
    bool operator==(const LinkConfig&) const = default;
};

// The parsed form of a tavri:// link URL.
struct RemoteTarget {
    std::string host;
    std::string collection;
    std::optional<std::string> user;
    std::optional<std::string> password;
    uint16_t port = 0;
};

class LinkStore {
public:
    // The table of the directory's `_links.json` (empty when the file is missing). An empty
    // directory gives a table with no file: changes stay in memory.
    static std::expected<std::shared_ptr<LinkStore>, EngineError> load(const std::filesystem::path& dir);

    // A copy of the link of that name (real URL), under the read lock.
    std::optional<LinkConfig> find(std::string_view name) const;
    // Every link, sorted by name in byte order (real URLs).
    std::vector<LinkConfig> snapshot() const;

    const std::optional<std::string>& path() const { return path_; }

private:
    friend std::expected<LinkConfig, EngineError> create_link(LinkStore&, std::string_view, std::string_view);
    friend std::expected<bool, EngineError> drop_link(LinkStore&, std::string_view);
    friend std::expected<void, EngineError> save_links(LinkStore&);

    std::optional<std::string> path_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, LinkConfig> map_;
    // Serialises changes with their saves, so saves never overlap and a failed one can be undone.
    std::mutex change_mu_;
};

// Creates or replaces the link and saves the table; the returned URL is in displayed form. A
// failed save puts the table back as it was and returns the error.
std::expected<LinkConfig, EngineError> create_link(LinkStore& store, std::string_view name, std::string_view url);
// Every link with its URL in displayed form, by name.
std::vector<LinkConfig> list_links(const LinkStore& store);
// Whether a link of that name existed; a failed save restores it and returns the error.
std::expected<bool, EngineError> drop_link(LinkStore& store, std::string_view name);
// Writes the table to `_links.json` atomically (temporary file, flush, rename, directory flush).
std::expected<void, EngineError> save_links(LinkStore& store);

std::expected<RemoteTarget, EngineError> parse_remote_url(std::string_view url);

// The URL with the password of its user information (up to the first '@' after "://", split at
// its first ':') shown as "***".
std::string display_url(std::string_view url);
// The text in double quotes, with '"', '\' and control characters escaped by a backslash.
std::string quoted_form(std::string_view text);
// {"name", "url", "created_at"} in this order.
base::Document to_document(const LinkConfig& link);
// The bytes `_links.json` holds for these links (sorted by the caller).
std::string serialize(const std::vector<LinkConfig>& links);
// The links a `_links.json` text holds, later duplicates replacing earlier ones.
std::expected<std::vector<LinkConfig>, std::string> parse(std::string_view text);

// The table of an open engine (every engine opened after install_link_loader has one).
std::shared_ptr<LinkStore> store_of(const Engine& engine);
// Makes every engine load its directory's links when it opens.
void install_link_loader();

}  // namespace tavri::links
