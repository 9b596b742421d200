/*
 * Reads a plain SELECT over one catalog relation into a CatalogSelect, and tests rows against its
 * conditions. The text is cut into tokens, which a reader consumes from left to right while it
 * puts parameters and session values in place of their names. Whatever the small grammar does not
 * cover makes the whole read return nothing, so a query is never half understood. The row test
 * runs afterwards, once for a row, and needs that relation's column list in the same order as the
 * cells. Sorting is only recorded here, not done.
 */
#include "server/src/pg/catalog_select.h"

#include <cstdlib>

namespace tavri::pg_catalog {

namespace {

struct Token {
    // Quoted is kept apart from Word so that a name such as "select" in double quotes is never
    // taken for the keyword.
    enum class Kind : uint8_t { Word, Quoted, String, Number, Param, Punct };
    Kind kind;
    std::string text;  // words lower-cased; strings, quoted names and punctuation as written
};

// Bytes from 0x80 up count as word characters, so UTF-8 names stay in one piece. The cast is
// needed because char may be signed, and such bytes would then be negative.
bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Tokens of the text, comments dropped; nothing when a literal or comment does not end.
std::optional<std::vector<Token>> tokenize(std::string_view t) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
        } else if (c == '-' && i + 1 < t.size() && t[i + 1] == '-') {
            size_t e = t.find('\n', i);
            i = e == std::string_view::npos ? t.size() : e;
        } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
            size_t e = t.find("*/", i + 2);
            if (e == std::string_view::npos) return std::nullopt;
            i = e + 2;
        } else if (c == '\'' || c == '"') {
            std::string text;
            size_t j = i + 1;
            for (;;) {
                if (j >= t.size()) return std::nullopt;
                // A doubled quote stands for one and does not end the literal: 'it''s' becomes
                // it's. Backslashes have no special meaning here.
                if (t[j] == c) {
                    if (j + 1 < t.size() && t[j + 1] == c) {
                        text.push_back(c);
                        j += 2;
                        continue;
                    }
                    break;
                }
                text.push_back(t[j++]);
            }
            out.push_back({c == '\'' ? Token::Kind::String : Token::Kind::Quoted, std::move(text)});
            i = j + 1;
        } else if (c == '$' && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
            size_t j = i + 1;
            while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
            out.push_back({Token::Kind::Param, std::string(t.substr(i + 1, j - i - 1))});
            i = j;
        } else if (c >= '0' && c <= '9') {
            size_t j = i;
            while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
            // A number that runs into a word, such as 1e5 or 12ab, refuses the whole text instead
            // of being split in two.
            if (j < t.size() && word_char(t[j])) return std::nullopt;
            out.push_back({Token::Kind::Number, std::string(t.substr(i, j - i))});
            i = j;
        } else if (word_char(c)) {
            size_t j = i;
            while (j < t.size() && word_char(t[j])) ++j;
            std::string w(t.substr(i, j - i));
            for (char& ch : w)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            out.push_back({Token::Kind::Word, std::move(w)});
            i = j;
        } else {
            // These pairs become one token; any other character stands alone. So ">=" arrives as
            // ">" and "=", which no rule of the Reader accepts, and the query is refused.
            static constexpr std::string_view kTwo[] = {"<>", "!=", "::"};
            std::string p(1, c);
            for (auto two : kTwo)
                if (t.substr(i, 2) == two) p = std::string(two);
            out.push_back({Token::Kind::Punct, p});
            i += p.size();
        }
    }
    while (!out.empty() && out.back().kind == Token::Kind::Punct && out.back().text == ";") out.pop_back();
    // Only semicolons at the end are gone. One between two statements is still a token, and the
    // Reader refuses it.
    return out;
}

// Words that cannot be a bare name. Without this test, the "where" in "from pg_class where" would
// be read as an alias of the relation.
bool reserved(std::string_view w) {
    static constexpr std::string_view kWords[] = {"select", "from", "where", "and", "or", "not", "in", "as",
                                                  "join", "on", "order", "group", "limit", "union", "left",
                                                  "inner", "right", "full", "cross", "having", "offset", "is"};
    for (auto k : kWords)
        if (w == k) return true;
    return false;
}

// Recursive descent over the tokens, with k_ as the next one to read. word() and punct() move k_
// only when they match, but the larger rules may fail halfway with k_ already moved, so their
// failure must end the statement. Parameters and session are referred to, not held, and must
// outlive the Reader.
class Reader {
  public:
    Reader(std::vector<Token> tokens, std::span<const sql::Value> params, const SessionValues& session)
        : t_(std::move(tokens)), params_(params), session_(session) {}

    std::optional<CatalogSelect> statement() {
        CatalogSelect q;
        if (!word("select")) return std::nullopt;
        do {
            auto item = select_item();
            if (!item) return std::nullopt;
            q.items.push_back(std::move(*item));
        } while (punct(","));
        if (!word("from")) return std::nullopt;
        // Only the pg_catalog schema is dropped. With "public.t" the relation becomes "public" and
        // the dot stays unread, so the final check refuses the query.
        if (auto n = name(); n && *n == "pg_catalog" && punct(".")) {
            auto rel = name();
            if (!rel) return std::nullopt;
            q.relation = *rel;
        } else if (n) {
            q.relation = *n;
        } else {
            return std::nullopt;
        }
        // The alias is read and forgotten: with a single relation, column() can ignore qualifiers
        // without checking them.
        if (word("as")) {
            if (!name()) return std::nullopt;
        } else if (at_name()) {
            name();
        }
        if (word("where")) {
            do {
                auto c = condition();
                if (!c) return std::nullopt;
                q.conditions.push_back(std::move(*c));
            } while (word("and"));
        }
        if (word("order")) {
            if (!word("by")) return std::nullopt;
            do {
                CatalogSelect::Order o;
                if (!at_end() && t_[k_].kind == Token::Kind::Number) {
                    // Positions count select items from 1, so ORDER BY 3 over two items is
                    // refused. A number too large for the type becomes its maximum and fails the
                    // same test.
                    o.position = std::strtoull(t_[k_++].text.c_str(), nullptr, 10);
                    if (o.position == 0 || o.position > q.items.size()) return std::nullopt;
                } else {
                    auto c = column();
                    if (!c) return std::nullopt;
                    o.column = *c;
                }
                if (word("desc")) o.desc = true;
                else word("asc");
                q.order.push_back(std::move(o));
            } while (punct(","));
        }
        // Tokens left over belong to something not handled, such as OR, LIMIT or a join, and
        // ignoring them would give a wrong answer.
        if (k_ != t_.size()) return std::nullopt;
        return q;
    }

  private:
    bool at_end() const { return k_ >= t_.size(); }
    bool word(std::string_view w) {
        if (at_end() || t_[k_].kind != Token::Kind::Word || t_[k_].text != w) return false;
        ++k_;
        return true;
    }
    bool punct(std::string_view p) {
        if (at_end() || t_[k_].kind != Token::Kind::Punct || t_[k_].text != p) return false;
        ++k_;
        return true;
    }
    bool at_name() const {
        return !at_end() && ((t_[k_].kind == Token::Kind::Word && !reserved(t_[k_].text)) ||
                             t_[k_].kind == Token::Kind::Quoted);
    }
    std::optional<std::string> name() {
        if (!at_name()) return std::nullopt;
        return t_[k_++].text;
    }

    // A column reference: name, qualifier.name or pg_catalog.relation.name; the last part.
    std::optional<std::string> column() {
        auto n = name();
        if (!n) return std::nullopt;
        std::string last = *n;
        for (int parts = 1; parts < 3 && punct("."); ++parts) {
            auto next = name();
            if (!next) return std::nullopt;
            last = *next;
        }
        return last;
    }

    std::optional<CatalogSelect::Item> select_item() {
        if (punct("*")) return CatalogSelect::Item{true, "", ""};
        // "c.relname" and "c.*" start alike, so the star is tried first. When it fails, the name
        // and dot may be consumed already, and k_ has to go back.
        size_t mark = k_;
        if (auto q = name(); q && punct(".") && punct("*")) return CatalogSelect::Item{true, "", ""};
        k_ = mark;
        auto c = column();
        if (!c) return std::nullopt;
        CatalogSelect::Item item{false, *c, *c};
        if (word("as")) {
            auto a = name();
            if (!a) return std::nullopt;
            item.name = *a;
        } else if (at_name()) {
            item.name = *name();
        }
        return item;
    }

    // Casts that leave a constant's value as it is compared.
    bool cast_suffix() {
        // Any number of casts may follow, or none. A type outside the list, such as regclass, is
        // refused because it would turn the constant into another value.
        while (punct("::")) {
            auto type = name();
            static constexpr std::string_view kKept[] = {"text", "name", "oid", "char", "int2", "int4", "int8",
                                                         "integer", "bigint", "smallint", "varchar", "bool",
                                                         "boolean"};
            bool kept = false;
            for (auto w : kKept) kept = kept || (type && *type == w);
            if (!kept) return false;
        }
        return true;
    }

    std::optional<sql::Value> constant(std::vector<size_t>* positions = nullptr) {
        if (at_end()) return std::nullopt;
        const Token tok = t_[k_];
        std::optional<sql::Value> v;
        if (tok.kind == Token::Kind::String) {
            ++k_;
            v = sql::Value::text(tok.text);
        } else if (tok.kind == Token::Kind::Number) {
            ++k_;
            v = sql::Value::integer(std::strtoll(tok.text.c_str(), nullptr, 10));
        } else if (tok.kind == Token::Kind::Param) {
            ++k_;
            // $1 is params_[0], and $0 is refused. With one value bound, $2 reads as NULL instead
            // of failing, and its position 1 is still recorded for the caller.
            size_t n = std::strtoull(tok.text.c_str(), nullptr, 10);
            if (n == 0) return std::nullopt;
            if (positions) positions->push_back(n - 1);
            v = n <= params_.size() ? params_[n - 1] : sql::Value();
        } else if (tok.kind == Token::Kind::Word) {
            if (word("true")) return sql::Value::boolean(true);
            if (word("false")) return sql::Value::boolean(false);
            if (word("current_user") || word("session_user") || word("user")) return sql::Value::text(session_.user);
            if (word("current_catalog")) return sql::Value::text(session_.database);
            if (word("current_schema")) {
                if (punct("(") && !punct(")")) return std::nullopt;
                return sql::Value::text("public");
            }
            // The schema prefix is accepted only before current_database(), which must have its
            // parentheses; current_schema above may go without.
            if (word("pg_catalog")) {
                if (!punct(".")) return std::nullopt;
            }
            if (word("current_database")) {
                if (!punct("(") || !punct(")")) return std::nullopt;
                return sql::Value::text(session_.database);
            }
            return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (!cast_suffix()) return std::nullopt;
        return v;
    }

    std::optional<CatalogSelect::Condition> condition() {
        using Op = CatalogSelect::Condition::Op;
        if (!at_end() && t_[k_].kind == Token::Kind::Number) {
            // 1<>1 and 1=1, the conditions drivers use to read a relation's columns alone.
            auto a = constant();
            bool ne = punct("<>") || punct("!=");
            if (!ne && !punct("=")) return std::nullopt;
            auto b = constant();
            if (!a || !b || a->kind() != sql::Value::Kind::Int || b->kind() != sql::Value::Kind::Int) return std::nullopt;
            // For 1<>1 both same and ne are true, which gives Never; for 1=1 only same is true,
            // which gives Always.
            bool same = a->as_int() == b->as_int();
            return CatalogSelect::Condition{(same != ne) ? Op::Always : Op::Never, "", {}};
        }
        auto c = column();
        if (!c) return std::nullopt;
        CatalogSelect::Condition out{Op::Eq, *c, {}};
        // The comma expressions set the operator and yield true, so both spellings of "not equal"
        // enter the same branch as "=".
        if (punct("=") || (punct("<>") ? (out.op = Op::Ne, true) : punct("!=") ? (out.op = Op::Ne, true) : false)) {
            auto v = constant(&out.params);
            if (!v) return std::nullopt;
            out.values.push_back(std::move(*v));
            return out;
        }
        // NOT is good only before IN here, so NOT LIKE is refused. An empty list is refused too,
        // as constant() cannot read ")".
        bool negated = word("not");
        if (!word("in") || !punct("(")) return std::nullopt;
        out.op = negated ? Op::NotIn : Op::In;
        do {
            auto v = constant(&out.params);
            if (!v) return std::nullopt;
            out.values.push_back(std::move(*v));
        } while (punct(","));
        if (!punct(")")) return std::nullopt;
        return out;
    }

    std::vector<Token> t_;
    size_t k_ = 0;
    std::span<const sql::Value> params_;
    const SessionValues& session_;
};

// Equal as PostgreSQL would compare the two after reading the constant as the column's type.
bool same(const sql::Value& cell, const sql::Value& constant) {
    using K = sql::Value::Kind;
    if (cell.is_null() || constant.is_null()) return false;
    if (cell.kind() == K::Int) {
        if (constant.kind() == K::Int) return cell.as_int() == constant.as_int();
        // The text must be the plain decimal form: 16385 equals '16385' but not '016385'.
        if (constant.kind() == K::Text) return std::to_string(cell.as_int()) == constant.as_text();
        return false;
    }
    if (cell.kind() == K::Bool) {
        if (constant.kind() == K::Bool) return cell.as_bool() == constant.as_bool();
        if (constant.kind() != K::Text) return false;
        const std::string& t = constant.as_text();
        return cell.as_bool() ? (t == "t" || t == "true") : (t == "f" || t == "false");
    }
    if (cell.kind() == K::Text) {
        if (constant.kind() == K::Text) return cell.as_text() == constant.as_text();
        if (constant.kind() == K::Int) return cell.as_text() == std::to_string(constant.as_int());
    }
    // Cells of other kinds equal nothing, such as the real row count in pg_class.
    return false;
}

}  // namespace

std::optional<CatalogSelect> read_catalog_select(std::string_view raw, std::span<const sql::Value> params,
                                                 const SessionValues& session) {
    auto tokens = tokenize(raw);
    if (!tokens) return std::nullopt;
    return Reader(std::move(*tokens), params, session).statement();
}

bool passes(const CatalogSelect& q, const std::vector<std::pair<std::string, uint32_t>>& columns, const sql::Row& row) {
    using Op = CatalogSelect::Condition::Op;
    for (const auto& c : q.conditions) {
        if (c.op == Op::Always) continue;
        if (c.op == Op::Never) return false;
        // The size of the list serves as "not found", since no column can have that index.
        size_t col = columns.size();
        for (size_t k = 0; k < columns.size(); ++k)
            if (columns[k].first == c.column) col = k;
        // An unknown column or a NULL cell drops the row under every operator left here, <> and
        // NOT IN included.
        if (col == columns.size() || col >= row.size() || row[col].is_null()) return false;
        bool member = false;
        // "=" and "<>" carry a single value, so one membership test serves all four operators. A
        // NULL constant never matches: IN ('r', NULL) still keeps the 'r' rows.
        for (const auto& v : c.values) member = member || same(row[col], v);
        // NOT IN and <> with a NULL among the constants keep nothing, as in SQL.
        bool any_null = false;
        for (const auto& v : c.values) any_null = any_null || v.is_null();
        switch (c.op) {
            case Op::Eq:
            case Op::In:
                if (!member) return false;
                break;
            case Op::Ne:
            case Op::NotIn:
                if (member || any_null) return false;
                break;
            default: break;
        }
    }
    return true;
}

}  // namespace tavri::pg_catalog
