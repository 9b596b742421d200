// The adapter behind http:// and https:// links: six document commands mapped onto a JSON REST
// resource (GET the listing and filter it here, GET/PATCH/DELETE one item by its id, POST a new
// one), one HTTP exchange per command.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/document.h"
#include "server/src/fdw/adapter.h"

namespace tavri::server::fdw {

class RestAdapter : public FdwAdapter {
public:
    static std::expected<RestAdapter, std::string> create(std::string_view url);

    std::expected<base::Document, std::string> execute(std::string_view command,
                                                       const base::Document& request) override;

    const std::string& host() const { return host_; }
    const std::string& path() const { return path_; }
    const std::string& id_field() const { return id_field_; }
    uint16_t port() const { return port_; }
    bool tls() const { return tls_; }

private:
    RestAdapter() = default;
    std::expected<std::string, std::string> request(const char* method, const std::string& path,
                                                    std::optional<std::string> body) const;

    std::string host_;
    std::string path_;
    std::string id_field_ = "id";
    std::string url_;
    uint16_t port_ = 80;
    bool tls_ = false;
};

namespace rest_adapter {

// No id, the id text, or the refusal of a query that selects by anything else.
std::expected<std::optional<std::string>, std::string> id_from_query(const RestAdapter& a, const base::Document& query);
// The documents of a listing body: an array, the first array under data/items/results, or the value.
base::Array listing(base::Document body);
// Structural JSON equality of each query member with the document's (absent counts as null).
bool matches(const base::Document& doc, const base::Document& query);
// One path segment, every byte outside the unreserved set percent-encoded.
std::string encode_segment(std::string_view id);
// The body as JSON (empty: null), or "REST response not JSON: ...".
std::expected<base::Document, std::string> parse_body(std::string_view body);

}  // namespace rest_adapter

}  // namespace tavri::server::fdw
