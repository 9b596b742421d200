// Sequences: CREATE SEQUENCE, DROP SEQUENCE and SELECT NEXT VALUE FOR, recognised on the text
// before the parser, kept in the catalog state and made durable in sequences.json after every
// change (no log record, no transaction).
#include <optional>
#include <string>
#include <vector>

#include "sql/src/value/decimal.h"
#include "sql/src/db/database.h"

namespace sql {

namespace {

SqlError sequence_err(SqlErrorKind k, std::string text) { return SqlError::make(k, std::move(text)); }

bool is_sequence_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One code point at `i` (advancing it); a malformed byte reads as itself.
char32_t next_code_point(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

std::vector<std::string> words_of(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < s.size();) {
        size_t at = i;
        if (is_sequence_space(next_code_point(s, i))) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(s.substr(at, i - at));
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::string upper_ascii(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return u;
}

std::string clean_name(std::string_view w) {
    auto quote = [](char c) { return c == '"' || c == '`' || c == '[' || c == ']'; };
    while (!w.empty() && quote(w.front())) w.remove_prefix(1);
    while (!w.empty() && quote(w.back())) w.remove_suffix(1);
    return std::string(w);
}

int64_t clean_number(std::string_view w) {
    auto keep = [](char c) { return c == '-' || (c >= '0' && c <= '9'); };
    while (!w.empty() && !keep(w.front())) w.remove_prefix(1);
    while (!w.empty() && !keep(w.back())) w.remove_suffix(1);
    bool neg = !w.empty() && w.front() == '-';
    if (neg) w.remove_prefix(1);
    if (w.empty()) return 1;
    uint64_t mag = 0;
    for (char c : w) {
        if (c < '0' || c > '9') return 1;
        if (mag > (uint64_t{1} << 63) / 10) return 1;
        mag = mag * 10 + static_cast<uint64_t>(c - '0');
        if (mag > (uint64_t{1} << 63)) return 1;
    }
    if (!neg && mag > static_cast<uint64_t>(INT64_MAX)) return 1;
    return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

SqlError trailing(std::string_view what, const std::vector<std::string>& words, size_t from) {
    std::string rest;
    for (size_t i = from; i < words.size(); ++i) rest += (rest.empty() ? "" : " ") + words[i];
    return sequence_err(SqlErrorKind::Unsupported, std::string(what) + " does not take \"" + rest + "\"");
}

}  // namespace

std::optional<std::string> sequence_statement_text(std::string_view sql) {
    std::string_view t = trim_unicode(sql);
    while (!t.empty() && t.back() == ';') t.remove_suffix(1);
    t = trim_unicode(t);
    // Only the opening words decide, compared where they lie: asked before every statement.
    auto opens = [&](std::string_view words) {
        if (t.size() < words.size()) return false;
        for (size_t i = 0; i < words.size(); ++i) {
            const char c = t[i] >= 'a' && t[i] <= 'z' ? static_cast<char>(t[i] - 32) : t[i];
            if (c != words[i]) return false;
        }
        return true;
    };
    if (opens("CREATE SEQUENCE") || opens("DROP SEQUENCE") || opens("SELECT NEXT VALUE FOR")) return std::string(t);
    return std::nullopt;
}

SqlResult<QueryOutcome> SqlDatabase::run_sequence_statement(std::string_view text) {
    const std::vector<std::string> w = words_of(text);
    const std::string upper = upper_ascii(text);
    auto is = [&](size_t k, std::string_view word) { return k < w.size() && upper_ascii(w[k]) == word; };
    if (upper.starts_with("CREATE SEQUENCE")) {
        // CREATE SEQUENCE [IF NOT EXISTS] name [START WITH n] [INCREMENT BY n]
        size_t k = 2;
        bool if_not_exists = false;
        if (is(2, "IF") && is(3, "NOT") && is(4, "EXISTS")) {
            if_not_exists = true;
            k = 5;
        }
        if (w.size() <= k || clean_name(w[k]).empty())
            return std::unexpected(sequence_err(SqlErrorKind::Parse, "CREATE SEQUENCE: missing name"));
        std::string name = clean_name(w[k]);
        SequenceDef def;
        for (size_t i = k + 1; i < w.size();) {
            if (is(i, "START") && is(i + 1, "WITH") && i + 2 < w.size()) {
                def.next = clean_number(w[i + 2]);
                i += 3;
            } else if (is(i, "INCREMENT") && is(i + 1, "BY") && i + 2 < w.size()) {
                def.increment = clean_number(w[i + 2]);
                i += 3;
            } else {
                return std::unexpected(trailing("CREATE SEQUENCE", w, i));
            }
        }
        std::lock_guard lock(mu);
        auto& seqs = state.catalog.sequences;
        if (if_not_exists && seqs.contains(name)) return QueryOutcome::ddl();
        seqs.insert_or_assign(name, def);
        if (auto r = Catalog::save_sequences(state.root, seqs); !r) return std::unexpected(r.error());
        return QueryOutcome::ddl();
    }
    if (upper.starts_with("DROP SEQUENCE")) {
        // DROP SEQUENCE [IF EXISTS] name
        size_t k = 2;
        bool if_exists = false;
        if (is(2, "IF") && is(3, "EXISTS")) {
            if_exists = true;
            k = 4;
        }
        if (w.size() <= k || clean_name(w[k]).empty())
            return std::unexpected(sequence_err(SqlErrorKind::Parse, "DROP SEQUENCE: missing name"));
        if (w.size() > k + 1) return std::unexpected(trailing("DROP SEQUENCE", w, k + 1));
        std::string name = clean_name(w[k]);
        std::lock_guard lock(mu);
        auto& seqs = state.catalog.sequences;
        if (!seqs.erase(name)) {
            if (if_exists) return QueryOutcome::ddl();
            return std::unexpected(sequence_err(SqlErrorKind::Unsupported, "no such sequence: " + name));
        }
        if (auto r = Catalog::save_sequences(state.root, seqs); !r) return std::unexpected(r.error());
        return QueryOutcome::ddl();
    }
    // SELECT NEXT VALUE FOR name
    if (w.size() < 5 || clean_name(w[4]).empty())
        return std::unexpected(sequence_err(SqlErrorKind::Parse, "NEXT VALUE FOR: missing sequence"));
    if (w.size() > 5) return std::unexpected(trailing("SELECT NEXT VALUE FOR", w, 5));
    std::string name = clean_name(w[4]);
    std::lock_guard lock(mu);
    auto& seqs = state.catalog.sequences;
    auto it = seqs.find(name);
    if (it == seqs.end()) return std::unexpected(sequence_err(SqlErrorKind::Unsupported, "no such sequence: " + name));
    const int64_t v = it->second.next;
    int64_t after = 0;
    // A sequence whose next value leaves the 64-bit range is exhausted: handing out the same
    // value again would break its uniqueness.
    if (__builtin_add_overflow(v, it->second.increment, &after))
        return std::unexpected(sequence_err(SqlErrorKind::Evaluation, "sequence " + name + " is exhausted"));
    it->second.next = after;
    if (auto r = Catalog::save_sequences(state.root, seqs); !r) return std::unexpected(r.error());
    return QueryOutcome::make_rows({""}, {static_cast<uint8_t>(SqlType::Int)}, {{Value::integer(v)}});
}

}  // namespace sql
