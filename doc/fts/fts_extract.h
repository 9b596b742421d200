// Text extraction for the object full-text index: plain text, HTML/XML markup, JSON strings, PDF
// (poppler), and the text of word-processing and spreadsheet documents (ZIP members read with
// libarchive). Stateless; called by the extraction workers and the object search.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"

namespace tavri::fts {

// The text of `content` for its content type, cut to TAVRI_FTS_MAX_EXTRACT_BYTES at a character
// boundary; nothing when no extractor applies or the content cannot be read.
std::optional<std::string> extract_text(std::string_view content, std::string_view content_type);
// Whether extract_text has an extractor for the content type (so the content is worth reading).
bool has_extractor(std::string_view content_type);
// Drops every character between '<' and the next '>' and writes one space for each '>'.
std::string strip_markup(std::string_view text);
// Appends every string of the value, depth first (object keys are not collected).
void collect_json_strings(const base::Document& v, std::vector<std::string>& out);

}  // namespace tavri::fts
