#include "doc/automation/tavscript_lexer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavri::tavscript {

namespace {

constexpr std::string_view kNames[] = {
    "Proc", "Let", "If", "Else", "Return", "Abort", "For", "In", "True", "False", "Null",
    "Number", "Str", "Ident", "DollarIdent",
    "Plus", "Minus", "Star", "Slash", "Percent", "Lt", "Gt", "LtEq", "GtEq", "EqEq", "BangEq", "And", "Or", "Bang",
    "Eq", "LParen", "RParen", "LBrace", "RBrace", "LBracket", "RBracket", "Comma", "Colon", "Dot", "Semicolon", "Eof",
};

bool is_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
bool is_ascii_letter(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(UChar32 c) { return c >= '0' && c <= '9'; }
bool ident_start(UChar32 c) { return is_ascii_letter(c) || c == '_' || (c >= 0x80 && u_isUAlphabetic(c)); }
bool ident_char(UChar32 c) {
    if (is_ascii_letter(c) || is_digit(c) || c == '_') return true;
    if (c < 0x80) return false;
    if (u_isUAlphabetic(c)) return true;
    int8_t t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Shortest text that reads back to `v`, a point and zero kept on whole numbers, exponent form
// at 1e16 and above or below 1e-4 ("1e16", "5e-5").
std::string number_text(double v) {
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (std::isnan(v)) return "NaN";
    double a = std::fabs(v);
    char buf[64];
    if (a != 0 && (a >= 1e16 || a < 1e-4)) {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        // to_chars writes "1e+16" and "5e-05": the exponent without "+" and leading zeros.
        size_t e = s.find('e');
        std::string mant = s.substr(0, e), exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
        while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
        return mant + "e" + (neg ? "-" : "") + exp;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    int32_t i = 0, n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0 || u_iscntrl(c) || !u_isprint(c)) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c < 0 ? 0xFFFD : static_cast<unsigned>(c));
            out += buf;
        } else {
            char buf[4];
            int32_t len = 0;
            U8_APPEND_UNSAFE(buf, len, c);
            out.append(buf, static_cast<size_t>(len));
        }
    }
    return out + "\"";
}

std::string line_error(uint64_t line, std::string_view rest) { return "line " + std::to_string(line) + ": " + std::string(rest); }

TokenKind keyword(std::string_view w, bool& found) {
    static constexpr std::pair<std::string_view, TokenKind> kWords[] = {
        {"proc", TokenKind::Proc},     {"let", TokenKind::Let},     {"if", TokenKind::If},
        {"else", TokenKind::Else},     {"return", TokenKind::Return}, {"abort", TokenKind::Abort},
        {"for", TokenKind::For},       {"in", TokenKind::In},       {"true", TokenKind::True},
        {"false", TokenKind::False},   {"null", TokenKind::Null}};
    for (const auto& [text, kind] : kWords)
        if (w == text) {
            found = true;
            return kind;
        }
    found = false;
    return TokenKind::Ident;
}

}  // namespace

bool Token::operator==(const Token& o) const {
    if (kind != o.kind) return false;
    if (kind == TokenKind::Number) return number == o.number;
    if (kind == TokenKind::Str || kind == TokenKind::Ident || kind == TokenKind::DollarIdent) return text == o.text;
    return true;
}

std::string_view kind_name(TokenKind kind) { return kNames[static_cast<size_t>(kind)]; }

std::string display(const Token& t) {
    std::string name(kind_name(t.kind));
    if (t.kind == TokenKind::Number) return name + "(" + number_text(t.number) + ")";
    if (t.kind == TokenKind::Str || t.kind == TokenKind::Ident || t.kind == TokenKind::DollarIdent)
        return name + "(" + quoted_text(t.text) + ")";
    return name;
}

std::expected<std::vector<Token>, std::string> tokenize(std::string_view text) {
    std::vector<Token> out;
    const char* s = text.data();
    const int32_t n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    uint64_t line = 1;
    auto peek = [&](int32_t at) -> UChar32 {
        if (at >= n) return -2;
        UChar32 c;
        U8_NEXT(s, at, n, c);
        return c;
    };
    auto next_at = [&](int32_t at) {
        U8_FWD_1(s, at, n);
        return at;
    };
    auto simple = [&](TokenKind k) { out.push_back(Token{k, 0, {}, line}); };
    while (true) {
        // Whitespace and comments.
        while (i < n) {
            UChar32 c = peek(i);
            if (c >= 0 && is_space(c)) {
                if (c == '\n') ++line;
                i = next_at(i);
            } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
                while (i < n && s[i] != '\n') ++i;
            } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
                i += 2;
                while (i < n && !(s[i] == '*' && i + 1 < n && s[i + 1] == '/')) {
                    if (s[i] == '\n') ++line;
                    ++i;
                }
                i = i < n ? i + 2 : n;
            } else {
                break;
            }
        }
        if (i >= n) {
            simple(TokenKind::Eof);
            return out;
        }
        UChar32 c = peek(i);
        if (is_digit(c)) {
            int32_t start = i;
            while (i < n && is_digit(s[i])) ++i;
            if (i + 1 < n && s[i] == '.' && is_digit(s[i + 1])) {
                ++i;
                while (i < n && is_digit(s[i])) ++i;
            }
            std::string t(s + start, s + i);
            out.push_back(Token{TokenKind::Number, std::strtod(t.c_str(), nullptr), {}, line});
            continue;
        }
        if (c == '\'' || c == '"') {
            char q = static_cast<char>(c);
            ++i;
            std::string value;
            bool closed = false;
            while (i < n) {
                char ch = s[i];
                if (ch == q) {
                    ++i;
                    closed = true;
                    break;
                }
                if (ch == '\\') {
                    if (i + 1 >= n) {
                        i = n;
                        break;
                    }
                    char e = s[i + 1];
                    if (e == '\\') value += '\\';
                    else if (e == 'n') value += '\n';
                    else if (e == 't') value += '\t';
                    else if (e == q) value += q;
                    else {
                        value += '\\';
                        value += e;
                        if (e == '\n') ++line;
                    }
                    i += 2;
                    continue;
                }
                if (ch == '\n') ++line;
                value += ch;
                ++i;
            }
            if (!closed) return std::unexpected(line_error(line, "unterminated string"));
            out.push_back(Token{TokenKind::Str, 0, std::move(value), line});
            continue;
        }
        if (c == '$' || (c >= 0 && ident_start(c))) {
            int32_t start = i;
            if (c == '$') ++i;
            while (i < n) {
                UChar32 d = peek(i);
                if (d < 0 || !ident_char(d)) break;
                i = next_at(i);
            }
            std::string word(s + start, s + i);
            if (c == '$') {
                out.push_back(Token{TokenKind::DollarIdent, 0, std::move(word), line});
            } else {
                bool kw = false;
                TokenKind k = keyword(word, kw);
                out.push_back(kw ? Token{k, 0, {}, line} : Token{TokenKind::Ident, 0, std::move(word), line});
            }
            continue;
        }
        char ch = c >= 0 && c < 0x80 ? static_cast<char>(c) : 0;
        char second = i + 1 < n ? s[i + 1] : 0;
        auto two = [&](char want, TokenKind pair, TokenKind single) {
            if (second == want) {
                simple(pair);
                i += 2;
            } else {
                simple(single);
                i += 1;
            }
        };
        switch (ch) {
            case '<': two('=', TokenKind::LtEq, TokenKind::Lt); continue;
            case '>': two('=', TokenKind::GtEq, TokenKind::Gt); continue;
            case '=': two('=', TokenKind::EqEq, TokenKind::Eq); continue;
            case '!': two('=', TokenKind::BangEq, TokenKind::Bang); continue;
            case '&':
                if (second != '&') return std::unexpected(line_error(line, "unexpected '&', did you mean '&&'?"));
                simple(TokenKind::And);
                i += 2;
                continue;
            case '|':
                if (second != '|') return std::unexpected(line_error(line, "unexpected '|', did you mean '||'?"));
                simple(TokenKind::Or);
                i += 2;
                continue;
            default: break;
        }
        static constexpr std::pair<char, TokenKind> kSingles[] = {
            {'+', TokenKind::Plus},     {'-', TokenKind::Minus},    {'*', TokenKind::Star},   {'/', TokenKind::Slash},
            {'%', TokenKind::Percent},  {'(', TokenKind::LParen},   {')', TokenKind::RParen}, {'{', TokenKind::LBrace},
            {'}', TokenKind::RBrace},   {'[', TokenKind::LBracket}, {']', TokenKind::RBracket}, {',', TokenKind::Comma},
            {':', TokenKind::Colon},    {'.', TokenKind::Dot},      {';', TokenKind::Semicolon}};
        bool matched = false;
        for (const auto& [p, k] : kSingles)
            if (ch == p) {
                simple(k);
                ++i;
                matched = true;
                break;
            }
        if (matched) continue;
        int32_t end = next_at(i);
        std::string shown = c < 0 ? std::string("\xEF\xBF\xBD") : std::string(s + i, s + end);
        return std::unexpected(line_error(line, "unexpected character '" + shown + "'"));
    }
}

}  // namespace tavri::tavscript
