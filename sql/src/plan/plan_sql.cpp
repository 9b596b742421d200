// The parse entry: SQL text to engine statements. Two forms are recognised before the SQL parser
// sees the text: SHOW INDEX[ES] [FROM t] (by words, so any table word is taken as written) and
// CREATE [OR ALTER] PROCEDURE ... LANGUAGE ZEFRA AS '<base64>' [SOURCE '<base64>'], whose body the
// SQL grammar has no place for; it may stand anywhere in a statement list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "sql/src/plan/statement.h"
#include "sql/src/syntax/parser.h"
#include "sql/src/syntax/token.h"
#include "sql/src/value/types.h"

namespace sql::parser {

namespace {

namespace sx = syntax;

SqlError parse_err(std::string m) { return SqlError::make(SqlErrorKind::Parse, std::move(m)); }

// The length of the white-space character at `s[i]`, or 0: ASCII tab to carriage return and
// space, and the Unicode White_Space characters above U+007F.
size_t white_space_at(std::string_view s, size_t i) {
    // The index must lie inside the text, since this byte is read without a check; the bytes after
    // it go through `at`.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Reads 0 past the end, so a sequence cut off by the end of the text is not taken for white
    // space.
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    // The test for 0x8A or less also lets through low bytes and the 0 of a cut-off sequence; the
    // return below turns those into "no white space".
    if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return at(2) >= 0x80 ? 3 : 0;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The length of a white-space character ending at byte `end` (exclusive), or 0.
size_t white_space_before(std::string_view s, size_t end) {
    // Tries one, two and three bytes back and accepts a start only if the character there fills
    // the gap exactly. For U+2003 (E2 80 83) the first two tries give 0 and the third gives 3.
    for (size_t len = 1; len <= 3 && len <= end; ++len)
        if (white_space_at(s, end - len) == len) return len;
    return 0;
}

// The result is a view into the same text, empty if there is nothing but white space.
std::string_view trim_white(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e) {
        size_t n = white_space_at(s, b);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        size_t n = white_space_before(s, e);
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

// The words are views into the text and are never empty. Quotes have no meaning here, so a quoted
// name with a space in it becomes two words.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t n = white_space_at(s, i);
        if (n) {
            i += n;
            continue;
        }
        size_t b = i;
        while (i < s.size() && white_space_at(s, i) == 0) ++i;
        out.push_back(s.substr(b, i - b));
    }
    return out;
}

// Only a text that is this one command as a whole matches. Everything else gives nullopt and is
// left to the rest of parse_sql, so no error is reported from here.
std::optional<Statement> show_indexes(std::string_view text) {
    std::string_view cleaned = trim_white(text);
    while (!cleaned.empty() && cleaned.back() == ';') cleaned.remove_suffix(1);
    // White space that stood before the removed ';' needs no second trim, since splitting drops
    // it.
    auto w = split_words(cleaned);
    if (w.size() < 2 || !sx::keyword_equals(w[0], "SHOW")) return std::nullopt;
    if (!sx::keyword_equals(w[1], "INDEX") && !sx::keyword_equals(w[1], "INDEXES")) return std::nullopt;
    if (w.size() == 2) return Show{{ShowKind::Kind::Indexes, std::nullopt}};
    // The form with a table has exactly four words; a name with a space in it makes five and does
    // not match.
    if (w.size() != 4 || !sx::keyword_equals(w[2], "FROM")) return std::nullopt;
    // Quote marks are stripped from the ends, double quotes first and then backticks, and the rest
    // is kept unchanged: "Orders" in quotes gives Orders.
    std::string_view t = w[3];
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    while (!t.empty() && t.front() == '`') t.remove_prefix(1);
    while (!t.empty() && t.back() == '`') t.remove_suffix(1);
    // A name made of nothing but quote marks is not this form.
    if (t.empty()) return std::nullopt;
    return Show{{ShowKind::Kind::Indexes, std::string(t)}};
}

// Types are known by a single word and reduced to the engine's own: every integer width becomes
// Int, and DECIMAL becomes Double. The caller expects ',' or ')' right after that word, so a type
// of two words does not fit.
std::optional<SqlType> zefra_param_type(std::string_view w) {
    for (std::string_view k : {"INT", "INTEGER", "BIGINT", "SMALLINT", "TINYINT"})
        if (sx::keyword_equals(w, k)) return SqlType::Int;
    for (std::string_view k : {"REAL", "FLOAT", "DOUBLE", "DEC", "DECIMAL", "NUMERIC"})
        if (sx::keyword_equals(w, k)) return SqlType::Double;
    for (std::string_view k : {"TEXT", "CHAR", "VARCHAR", "NVARCHAR", "STRING"})
        if (sx::keyword_equals(w, k)) return SqlType::Text;
    for (std::string_view k : {"BOOL", "BOOLEAN"})
        if (sx::keyword_equals(w, k)) return SqlType::Bool;
    for (std::string_view k : {"TIMESTAMP", "DATETIME"})
        if (sx::keyword_equals(w, k)) return SqlType::Timestamp;
    for (std::string_view k : {"BLOB", "BYTEA", "BINARY", "VARBINARY"})
        if (sx::keyword_equals(w, k)) return SqlType::Blob;
    return std::nullopt;
}

// A cheap filter to run before tokenizing. It also finds the word inside names, strings and
// comments, which does no harm because the tokens are checked afterwards; it must only never miss
// a real LANGUAGE, in whatever case.
bool contains_language(std::string_view s) {
    constexpr std::string_view kw = "language";
    if (s.size() < kw.size()) return false;
    for (size_t i = 0; i + kw.size() <= s.size(); ++i) {
        size_t k = 0;
        while (k < kw.size()) {
            char c = s[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != kw[k]) break;
            ++k;
        }
        if (k == kw.size()) return true;
    }
    return false;
}

// Not this form: nullopt. This form: the statement or its error.
std::optional<SqlResult<Statement>> zefra_procedure(std::string_view text) {
    // Only white space may come before CREATE here, not a comment. zefra_spans meets this by
    // passing the text from the CREATE token on.
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t n = white_space_at(rest, 0);
        if (n == 0) break;
        rest.remove_prefix(n);
    }
    if (rest.size() < 6 || !sx::keyword_equals(rest.substr(0, 6), "CREATE")) return std::nullopt;
    if (!contains_language(text)) return std::nullopt;
    auto tokens = sx::tokenize(text);
    if (!tokens) return std::nullopt;
    // These point into `tokens`, which must stay alive and unchanged while `t` is used.
    std::vector<const sx::Token*> t;
    for (const sx::Token& tok : *tokens) {
        if (tok.is_trivia()) continue;
        // The definition ends at the first ';' token, so later statements have no influence on the
        // result.
        if (tok.is_punct(";")) break;
        // These are all the token kinds the form can contain. Anything else, such as the number in
        // VARCHAR(20), shows that it is another statement and leaves it to the SQL grammar.
        if (tok.kind == sx::TokenKind::Word || tok.kind == sx::TokenKind::SingleQuotedString || tok.is_punct("(") ||
            tok.is_punct(")") || tok.is_punct(","))
            t.push_back(&tok);
        else
            return std::nullopt;
    }
    size_t i = 0;
    // The three helpers answer false past the last token, so the checks below can look ahead
    // without testing the length first.
    auto word = [&](size_t k) { return k < t.size() && t[k]->kind == sx::TokenKind::Word; };
    auto kw = [&](size_t k, std::string_view upper) { return word(k) && sx::keyword_equals(t[k]->text, upper); };
    auto punct = [&](size_t k, std::string_view p) { return k < t.size() && t[k]->is_punct(p); };
    if (!kw(0, "CREATE")) return std::nullopt;
    bool or_alter = false;
    i = 1;
    // `i` ends up on the word PROCEDURE in both forms: index 1 after CREATE, index 3 after CREATE
    // OR ALTER.
    if (t.size() >= 2 && kw(1, "OR")) {
        if (!kw(2, "ALTER")) return std::nullopt;
        or_alter = true;
        i = 3;
    }
    if (!kw(i, "PROCEDURE") || !word(i + 1)) return std::nullopt;
    CreateProcedure out;
    out.name = t[i + 1]->text;
    out.or_alter = or_alter;
    out.def.language = ProcedureLanguage::Zefra;
    i += 2;
    // An error in the parameters is held back, because until LANGUAGE ZEFRA has been read this may
    // be a procedure in another language, which the SQL grammar must get. The first error found is
    // the one kept.
    std::optional<SqlError> recorded;
    if (punct(i, "(")) {
        ++i;
        if (i >= t.size()) return std::nullopt;
        if (punct(i, ")")) {
            ++i;
        } else {
            for (;;) {
                if (!word(i) || !word(i + 1)) return std::nullopt;
                const std::string& name = t[i]->text;
                const std::string& type_word = t[i + 1]->text;
                i += 2;
                auto ty = zefra_param_type(type_word);
                if (!ty && !recorded)
                    recorded = SqlError::make(SqlErrorKind::Unsupported,
                                              "data type " + type_word + " in a ZEFRA procedure parameter");
                // Names are compared without regard to ASCII case, so Id and ID clash. The equal
                // length tested first keeps the index valid in both names.
                for (const auto& p : out.def.params)
                    if (!recorded && p.first.size() == name.size()) {
                        bool same = true;
                        for (size_t k = 0; k < name.size() && same; ++k) {
                            auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
                            same = lo(p.first[k]) == lo(name[k]);
                        }
                        if (same) recorded = parse_err("duplicate procedure parameter " + quoted_name(name));
                    }
                // Int only fills the place of an unknown type; `recorded` is set in that case, so
                // the definition is not returned.
                out.def.params.emplace_back(name, ty.value_or(SqlType::Int));
                if (punct(i, ")")) {
                    ++i;
                    break;
                }
                // A comma needs something after it. With "(a INT,)" the next round finds ')' where
                // a name must be and gives nullopt.
                if (!punct(i, ",") || i + 1 >= t.size()) return std::nullopt;
                ++i;
            }
        }
    }
    // The turning point: up to here a mismatch means "not this form", and from here on the
    // statement is known to be one, so mistakes are returned as errors.
    if (!kw(i, "LANGUAGE") || !word(i + 1) || !sx::keyword_equals(t[i + 1]->text, "ZEFRA")) return std::nullopt;
    i += 2;
    if (recorded) return std::unexpected(*recorded);
    if (!kw(i, "AS")) return std::unexpected(parse_err("LANGUAGE ZEFRA procedure: expected AS '<base64 .zefrac>'"));
    ++i;
    if (i >= t.size() || t[i]->kind != sx::TokenKind::SingleQuotedString)
        return std::unexpected(parse_err("LANGUAGE ZEFRA body must be a single-quoted base64 string"));
    // The body stays in its base64 form and is not decoded here, unlike the source below.
    out.def.body = t[i]->text;
    ++i;
    if (kw(i, "SOURCE")) {
        ++i;
        if (i >= t.size() || t[i]->kind != sx::TokenKind::SingleQuotedString)
            return std::unexpected(parse_err("ZEFRA procedure SOURCE must be a single-quoted base64 string"));
        // The source is stored decoded, so it must be both valid base64 and valid UTF-8 before it
        // is accepted.
        auto decoded = base64_decode(t[i]->text);
        if (!decoded) return std::unexpected(parse_err("ZEFRA procedure SOURCE is not valid base64"));
        if (!base::is_valid_utf8(*decoded)) return std::unexpected(parse_err("ZEFRA procedure SOURCE is not valid UTF-8"));
        out.def.source = std::move(*decoded);
        ++i;
    }
    // `t` stops before the ';', so this rejects only leftovers of the same statement.
    if (i != t.size()) return std::unexpected(parse_err("unexpected tokens after the ZEFRA procedure body"));
    return SqlResult<Statement>(std::move(out));
}

}  // namespace

namespace {

// Statements of SQL text through the SQL grammar, appended to `out`.
SqlResult<void> parse_chunk(std::string_view text, uint64_t& placeholders, std::vector<Statement>& out) {
    // The caller passes the same `placeholders` and `out` for every piece of the text, so the
    // count carries on from one piece to the next. On an error `out` may already hold some
    // statements, and the caller discards it.
    auto parsed = sx::parse(text);
    if (!parsed) return std::unexpected(parse_err("sql parser error: " + parsed.error().message));
    out.reserve(out.size() + parsed->size());
    for (sx::Statement& s : *parsed) {
        auto st = translate_statement(std::move(s), placeholders);
        if (!st) return std::unexpected(st.error());
        out.push_back(std::move(*st));
    }
    return {};
}

// Where each ZEFRA procedure definition of a statement list starts and ends: a statement that
// opens with CREATE and reads as one; empty when there is none.
struct ZefraSpan {
    // Byte offsets in the whole text; `end` is the position of the closing ';', or the text's
    // length if there is none.
    size_t begin = 0, end = 0;
    SqlResult<Statement> statement;
};
std::vector<ZefraSpan> zefra_spans(std::string_view text) {
    std::vector<ZefraSpan> out;
    if (!contains_language(text)) return out;
    auto tokens = sx::tokenize(text);
    if (!tokens) return out;
    // True at the start of the text and after each ';', so a CREATE in the middle of a statement
    // is not tried.
    bool at_start = true;
    std::optional<size_t> skip_to;  // inside a recognised definition: its end
    for (const sx::Token& tok : *tokens) {
        if (tok.is_trivia()) continue;
        // Tokens inside the definition are passed over, but the ';' at its end is not: with an end
        // of 40, the token at offset 40 is handled below and opens the next statement.
        if (skip_to && tok.offset < *skip_to) continue;
        skip_to.reset();
        if (tok.is_punct(";")) {
            at_start = true;
            continue;
        }
        if (at_start && tok.kind == sx::TokenKind::Word && sx::keyword_equals(tok.text, "CREATE")) {
            if (auto p = zefra_procedure(text.substr(tok.offset))) {
                // The definition holds no ';' of its own: it ends at the next one.
                size_t end = text.size();
                // Searches tokens rather than characters, so a ';' inside a quoted string does not
                // end the definition.
                for (const sx::Token& t : *tokens)
                    if (t.offset > tok.offset && t.is_punct(";")) {
                        end = t.offset;
                        break;
                    }
                // A definition with an error is recorded too, so that parse_sql can report it in
                // its turn.
                out.push_back({tok.offset, end, std::move(*p)});
                skip_to = end;
            }
        }
        at_start = false;
    }
    return out;
}

// Tells whether a piece has more than white space, comments and semicolons, so that the gaps
// around definitions need not go to the SQL parser.
bool has_statement_text(std::string_view text) {
    auto tokens = sx::tokenize(text);
    if (!tokens) return true;  // the SQL parser reports it
    for (const sx::Token& t : *tokens)
        if (!t.is_trivia() && !t.is_punct(";")) return true;
    return false;
}

}  // namespace

// Cuts the text at the ZEFRA definitions, sends the pieces between them through the SQL grammar
// and collects everything in the order written. The first error ends the work, and no partial list
// is returned. Without a definition the whole text is a single piece.
SqlResult<std::vector<Statement>> parse_sql(std::string_view text) {
    if (auto s = show_indexes(text)) return std::vector<Statement>{std::move(*s)};
    uint64_t placeholders = 0;
    std::vector<Statement> out;
    // A ZEFRA procedure definition may stand anywhere in a statement list; the text around it
    // goes through the SQL grammar.
    size_t from = 0;
    for (ZefraSpan& z : zefra_spans(text)) {
        std::string_view before = text.substr(from, z.begin - from);
        if (has_statement_text(before))
            if (auto ok = parse_chunk(before, placeholders, out); !ok) return std::unexpected(ok.error());
        // Checked after the text before it has been parsed, so an error in an earlier statement is
        // reported first.
        if (!z.statement) return std::unexpected(z.statement.error());
        out.push_back(std::move(*z.statement));
        // With its ';' at offset 40, the next piece starts at 41. At the end of the text the rest
        // is an empty view, which substr allows.
        from = z.end < text.size() ? z.end + 1 : z.end;  // past its ';'

    }
    // If nothing has been read yet, even a blank text goes to the SQL parser, which then decides
    // the result; after a definition, a blank rest is skipped.
    if (out.empty() || has_statement_text(text.substr(from)))
        if (auto ok = parse_chunk(text.substr(from), placeholders, out); !ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace sql::parser
