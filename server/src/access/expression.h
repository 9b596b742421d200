// The security-rule expression language: checking a rule text and evaluating it for a caller and
// up to two documents. Nothing is compiled or cached; the text is interpreted on every call.
// Nesting is bounded (kMaxRuleDepth): a deeper rule fails the check and evaluates to false.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/document.h"
#include "server/src/access/identity.h"

namespace tavri::server::rules {

inline constexpr int kMaxRuleDepth = 64;

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);
// The text before and after the first `op` at parenthesis depth 0 outside single quotes.
std::optional<std::pair<std::string_view, std::string_view>> split_top_level(std::string_view text, std::string_view op);
// The items of a list literal's inside, split at commas outside quotes, trimmed, empty ones dropped.
std::vector<std::string_view> split_list(std::string_view inside);

// Ok, or a short reason (never shown to clients).
std::expected<void, std::string> validate_term(std::string_view term);
std::expected<void, std::string> validate_rule(std::string_view rule);

// The value a term names (null when it names nothing).
base::Document resolve_term(std::string_view term, const RequestIdentity& who, const base::Document* doc,
                            const base::Document* new_doc);
// Numbers that read as finite doubles compare numerically; otherwise JSON structural equality with
// object member order ignored.
bool values_equal(const base::Document& a, const base::Document& b);
// The value at a dotted path of objects (arrays are not indexed).
std::optional<base::Document> lookup_field(const base::Document& doc, std::string_view path);
bool evaluate_rule(std::string_view rule, const RequestIdentity& who, const base::Document* doc,
                   const base::Document* new_doc);

}  // namespace tavri::server::rules
