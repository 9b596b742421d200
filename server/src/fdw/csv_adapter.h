// The adapter behind csv:// and file://*.csv links: one comma-separated file under
// "{data}/_csv" seen as a small collection. The first non-empty line names the columns; every
// further non-empty line is one document of string cells. Commands on one file are serialised
// by a process-wide lock per file.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "server/src/fdw/adapter.h"

namespace tavri::server::fdw {

class CsvAdapter : public FdwAdapter {
public:
    // `path` as the link URL gives it; a relative one resolves under `root`, an absolute one must
    // lie there already. The root is created (0700) when missing.
    static std::expected<CsvAdapter, std::string> create(std::string_view path, const std::string& root);

    std::expected<base::Document, std::string> execute(std::string_view command,
                                                       const base::Document& request) override;

    const std::string& path() const { return path_; }

private:
    explicit CsvAdapter(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

namespace csv_adapter {

// Splits at every comma, nothing quoted.
std::vector<std::string> split_line(std::string_view line);
// The cell text of a value: "" for null or absent, a string unchanged, else compact JSON.
std::string cell_text(const base::Document* value);
// The rows of a file's text, one document per non-empty line after the header.
std::vector<base::Document> parse_rows(std::string_view text);
// Whether a row passes an equality filter on cell texts (a non-map or empty filter passes all).
bool row_matches(const base::Document& row, const base::Document& filter);

}  // namespace csv_adapter

}  // namespace tavri::server::fdw
