// Database and user statement recognisers: a cheap prefix test, then the SQL parser (database
// statements) or a token grammar (user statements, whose passwords are plain string literals).
#include "sql/src/plan/admin.h"

#include <vector>

#include "sql/src/value/decimal.h"
#include "sql/src/syntax/parser.h"
#include "sql/src/syntax/token.h"

namespace sql::parser {

namespace {

// The first `n` bytes of the text after leading white space (the whole rest when shorter or
// when byte n is inside a character), ASCII-lowered.
std::string lowered_prefix(std::string_view text, size_t n) {
    // Only the start of the trimmed view is used; white space at the end of the text stays in the
    // prefix. The pointer difference holds because the view points into text, and an empty view is
    // handled apart since it has no start to measure from.
    std::string_view trimmed = trim_unicode(text);
    std::string_view rest = trimmed.empty() ? trimmed : text.substr(static_cast<size_t>(trimmed.data() - text.data()));
    // A byte of the form 10xxxxxx continues a UTF-8 character, so a cut in front of it would split
    // that character.
    if (rest.size() >= n && (rest.size() == n || (static_cast<unsigned char>(rest[n]) & 0xC0) != 0x80))
        rest = rest.substr(0, n);
    std::string out(rest);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A qualified name is reduced to its last part: a.b gives b.
std::optional<std::string> last_part(const syntax::ObjectName& n) {
    if (n.parts.empty()) return std::nullopt;
    return n.parts.back().value;
}

// The flag keeps literals apart from words, so a quoted 'ROLE' is never taken for the keyword.
struct Tok {
    bool is_string = false;
    std::string text;
};

// The word and string tokens up to the first ';'; nothing on any other token.
std::optional<std::vector<Tok>> user_tokens(std::string_view text) {
    // The whole text is tokenized before the loop stops at the first ';', so text that cannot be
    // tokenized is refused even when the trouble comes after the semicolon.
    auto toks = syntax::tokenize(text);
    if (!toks) return std::nullopt;
    std::vector<Tok> out;
    for (const auto& t : *toks) {
        if (t.is_trivia()) continue;
        if (t.is_punct(";")) break;
        if (t.kind == syntax::TokenKind::Word) out.push_back({false, t.text});
        else if (t.kind == syntax::TokenKind::SingleQuotedString) out.push_back({true, t.text});
        else return std::nullopt;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Reads the tokens from left to right. A method that consumes moves on only when the token fits
// and otherwise leaves the position alone, so the grammar can try one alternative after another.
// The token vector is held by reference and must outlive the cursor.
class Cursor {
  public:
    explicit Cursor(const std::vector<Tok>& t) : t_(t) {}
    bool keyword(std::string_view upper) {
        if (i_ < t_.size() && !t_[i_].is_string && syntax::keyword_equals(t_[i_].text, upper)) {
            ++i_;
            return true;
        }
        return false;
    }
    // Looks ahead without consuming, so a clause of several tokens can be tested whole before any
    // of it is taken.
    bool peek_keyword(std::string_view upper, size_t ahead = 0) const {
        size_t j = i_ + ahead;
        return j < t_.size() && !t_[j].is_string && syntax::keyword_equals(t_[j].text, upper);
    }
    // Any word will do, keywords included, so a user may be called role; only a string literal is
    // refused.
    std::optional<std::string> word() {
        if (i_ < t_.size() && !t_[i_].is_string) return t_[i_++].text;
        return std::nullopt;
    }
    std::optional<std::string> string() {
        if (i_ < t_.size() && t_[i_].is_string) return t_[i_++].text;
        return std::nullopt;
    }
    bool has_string_at(size_t ahead) const { return i_ + ahead < t_.size() && t_[i_ + ahead].is_string; }
    bool has_word_at(size_t ahead) const { return i_ + ahead < t_.size() && !t_[i_ + ahead].is_string; }
    bool done() const { return i_ == t_.size(); }

  private:
    const std::vector<Tok>& t_;
    size_t i_ = 0;
};

// The first keyword picks the statement and there is no way back: a mismatch after it returns
// nothing with the cursor left in the middle. A returned statement may still have tokens behind
// it, which the caller must test with done().
std::optional<UserStatement> user_grammar(Cursor& c) {
    if (c.keyword("CREATE")) {
        if (!c.keyword("USER")) return std::nullopt;
        auto name = c.word();
        if (!name || !c.keyword("WITH") || !c.keyword("PASSWORD")) return std::nullopt;
        auto pw = c.string();
        if (!pw) return std::nullopt;
        CreateUser u{*name, *pw, std::nullopt};
        // In CREATE USER the role is optional and can only follow the password.
        if (c.keyword("ROLE")) {
            auto role = c.word();
            if (!role) return std::nullopt;
            u.role = *role;
        }
        return u;
    }
    if (c.keyword("ALTER")) {
        if (!c.keyword("USER")) return std::nullopt;
        auto name = c.word();
        if (!name) return std::nullopt;
        AlterUser u{*name, std::nullopt, std::nullopt};
        // Clauses may come in either order and may repeat, the last one winning. Each is taken
        // only when all its tokens are there. In ALTER USER bob PASSWORD 'x' ROLE the loop stops
        // at ROLE, and the leftover word makes the caller refuse the text.
        for (;;) {
            if (c.peek_keyword("WITH") && c.peek_keyword("PASSWORD", 1) && c.has_string_at(2)) {
                c.keyword("WITH");
                c.keyword("PASSWORD");
                u.password = c.string();
            } else if (c.peek_keyword("PASSWORD") && c.has_string_at(1)) {
                c.keyword("PASSWORD");
                u.password = c.string();
            } else if (c.peek_keyword("ROLE") && c.has_word_at(1)) {
                c.keyword("ROLE");
                u.role = c.word();
            } else {
                break;
            }
        }
        // An ALTER USER that changes nothing is not a statement; this keeps the promise that
        // AlterUser has a password or a role.
        if (!u.password && !u.role) return std::nullopt;
        return u;
    }
    if (c.keyword("DROP")) {
        if (!c.keyword("USER")) return std::nullopt;
        bool if_exists = false;
        // IF directly after USER always begins IF EXISTS and is not read as a user name.
        if (c.keyword("IF")) {
            if (!c.keyword("EXISTS")) return std::nullopt;
            if_exists = true;
        }
        auto name = c.word();
        if (!name) return std::nullopt;
        return DropUser{*name, if_exists};
    }
    if (c.keyword("SHOW")) {
        if (!c.keyword("USERS")) return std::nullopt;
        return ShowUsers{};
    }
    if (c.keyword("GRANT")) {
        auto role = c.word();
        if (!role || !c.keyword("ON") || !c.keyword("DATABASE")) return std::nullopt;
        auto db = c.word();
        if (!db || !c.keyword("TO")) return std::nullopt;
        auto user = c.word();
        if (!user) return std::nullopt;
        return Grant{*role, *db, *user};
    }
    if (c.keyword("REVOKE")) {
        // Both REVOKE ON DATABASE d FROM u and REVOKE reader ON DATABASE d FROM u are accepted and
        // give the same result.
        if (!c.keyword("ON")) {
            if (!c.word() || !c.keyword("ON")) return std::nullopt;  // the role is read, not kept
        }
        if (!c.keyword("DATABASE")) return std::nullopt;
        auto db = c.word();
        if (!db || !c.keyword("FROM")) return std::nullopt;
        auto user = c.word();
        if (!user) return std::nullopt;
        return Revoke{*db, *user};
    }
    return std::nullopt;
}

}  // namespace

// The prefix test spares ordinary SQL a full parse here, and the parsed statement then decides. A
// parse error gives nothing, as does a text of several statements, so the caller treats both as
// ordinary SQL.
std::optional<AdminStatement> parse_admin_statement(std::string_view text) {
    // The longest prefix tested, "create database", has 15 bytes, so 16 are enough; for user
    // statements "create user" has 11 and 12 are taken.
    std::string p = lowered_prefix(text, 16);
    bool worth = starts_with(p, "create database") || starts_with(p, "drop database") ||
                 starts_with(p, "show databases") || starts_with(p, "use ") || trim_unicode(text) == "use";
    if (!worth) return std::nullopt;
    auto parsed = syntax::parse(text);
    if (!parsed || parsed->size() != 1) return std::nullopt;
    const syntax::Statement& st = (*parsed)[0];
    if (const auto* s = st.as<syntax::CreateDatabaseStmt>()) {
        auto name = last_part(s->name);
        if (!name) return std::nullopt;
        return CreateDatabase{*name, s->if_not_exists};
    }
    if (const auto* s = st.as<syntax::DropStmt>()) {
        // DROP DATABASE with two names is not recognised, because DropDatabase carries just one.
        if (s->object_type != syntax::ObjectType::Database || s->names.size() != 1) return std::nullopt;
        auto name = last_part(s->names[0]);
        if (!name) return std::nullopt;
        return DropDatabase{*name, s->if_exists};
    }
    if (const auto* s = st.as<syntax::ShowStmt>()) {
        if (s->kind != syntax::ShowKind::Databases) return std::nullopt;
        return ShowDatabases{};
    }
    if (const auto* s = st.as<syntax::UseStmt>()) {
        auto name = last_part(s->name);
        if (!name) return std::nullopt;
        return Use{*name};
    }
    return std::nullopt;
}

std::optional<UserStatement> parse_user_statement(std::string_view text) {
    std::string p = lowered_prefix(text, 12);
    bool worth = starts_with(p, "create user") || starts_with(p, "alter user") || starts_with(p, "drop user") ||
                 starts_with(p, "show users") || starts_with(p, "grant ") || starts_with(p, "revoke ");
    if (!worth) return std::nullopt;
    auto toks = user_tokens(text);
    if (!toks) return std::nullopt;
    Cursor c(*toks);
    auto st = user_grammar(c);
    // Leftover tokens refuse the whole text, so SHOW USERS now is not read as SHOW USERS.
    if (!st || !c.done()) return std::nullopt;
    return st;
}

}  // namespace sql::parser
