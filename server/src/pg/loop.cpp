#include "server/src/pg/loop.h"

#include "base/utf8.h"
#include "server/src/pg/catalog.h"
#include "server/src/pg/types.h"

namespace tavri::pg_wire {

namespace {

using pg::PgError;
using pg::PgResult;

PgError from_io(const IoError& e) { return PgError{"08P01", e.text}; }

std::string message_type_char(char c) {
    std::string out;
    base::append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

// Signed 16-bit count; below 1 means an empty list.
PgResult<size_t> read_count(BodyReader& r) {
    auto n = r.read_u16();
    if (!n) return std::unexpected(from_io(n.error()));
    int16_t c = static_cast<int16_t>(*n);
    return c < 1 ? size_t{0} : static_cast<size_t>(c);
}

// Into `out` (cleared first, its room kept).
PgResult<void> read_formats(BodyReader& r, std::vector<int16_t>& out) {
    out.clear();
    auto n = read_count(r);
    if (!n) return std::unexpected(n.error());
    auto codes = r.take(2 * *n);
    if (!codes) return std::unexpected(from_io(codes.error()));
    for (size_t i = 0; i < *n; ++i)
        out.push_back(static_cast<int16_t>((static_cast<unsigned char>((*codes)[2 * i]) << 8) |
                                           static_cast<unsigned char>((*codes)[2 * i + 1])));
    return {};
}

// A statement's or a portal's name: a view into the message when it is valid UTF-8, as names
// almost always are, else its lossy form kept in `room` (the form Parse and Bind named it by).
PgResult<std::string_view> read_name(BodyReader& r, std::string& room) {
    auto raw = r.read_raw_cstring();
    if (!raw) return std::unexpected(from_io(raw.error()));
    if (base::is_valid_utf8(*raw)) return *raw;
    room = lossy_utf8(*raw);
    return std::string_view(room);
}

PgError missing_statement(std::string_view name) {
    return PgError{"08P01", "prepared statement " + pg::quote_name(name) + " does not exist"};
}

PgResult<void> handle_parse(PgStream& s, pg::PgSession& session, BodyReader& r) {
    auto name = r.read_cstring();
    if (!name) return std::unexpected(from_io(name.error()));
    auto query = r.read_cstring();
    if (!query) return std::unexpected(from_io(query.error()));
    auto n = read_count(r);
    if (!n) return std::unexpected(n.error());
    std::vector<uint32_t> declared;
    for (size_t i = 0; i < *n; ++i) {
        auto v = r.read_i32();
        if (!v) return std::unexpected(from_io(v.error()));
        declared.push_back(static_cast<uint32_t>(*v));
    }
    auto described = session.engine->prepare_described(*query);
    if (described && (*described)->size() > 1)
        return std::unexpected(PgError{"42601", "cannot insert multiple commands into a prepared statement"});
    // A catalog query's parameters are typed by the relation's columns; every other text by the
    // engine. Only a text that mentions a catalog name is normalized to tell.
    auto mentions_catalog = [](std::string_view q) {
        for (size_t at = q.find('_'); at != std::string_view::npos; at = q.find('_', at + 1))
            if (at >= 2 && (q[at - 2] == 'p' || q[at - 2] == 'P') && (q[at - 1] == 'g' || q[at - 1] == 'G')) return true;
        return q.find("nformation_schema") != std::string_view::npos ||
               q.find("NFORMATION_SCHEMA") != std::string_view::npos;
    };
    auto types = mentions_catalog(*query) && pg_catalog::names_catalog(pg_catalog::normalize(*query))
                     ? pg_catalog::catalog_parameter_types(*query, std::move(declared))
                     : session.engine->infer_parameter_types(*query, std::move(declared));
    session.statements[*name] = pg::PreparedStatement{*query, std::move(types)};
    write_empty(s, '1');
    return {};
}

PgResult<void> handle_bind(PgStream& s, pg::PgSession& session, BodyReader& r) {
    std::string portal_room, stmt_room;
    auto portal = read_name(r, portal_room);
    if (!portal) return std::unexpected(portal.error());
    auto stmt_name = read_name(r, stmt_room);
    if (!stmt_name) return std::unexpected(stmt_name.error());
    pg::PreparedStatement* st = session.statements.find(*stmt_name);
    if (st == nullptr) return std::unexpected(missing_statement(*stmt_name));
    // A statement whose tables changed since its Describe is checked before it is bound.
    if (auto valid = session.revalidate_statement(*st); !valid) return std::unexpected(valid.error());
    st = session.statements.find(*stmt_name);
    if (st == nullptr) return std::unexpected(missing_statement(*stmt_name));
    // Built in the spare portal, whose room the last replaced portal left, and swapped in whole
    // once the Bind is read: a failed Bind leaves the portal of that name as it was.
    pg::Portal& p = session.spare_portal;
    p.reset_run();
    // The parameters' formats first, then the results' in the same vector.
    std::vector<int16_t>& formats = p.result_formats;
    if (auto f = read_formats(r, formats); !f) return std::unexpected(f.error());
    auto n = read_count(r);
    if (!n) return std::unexpected(n.error());
    p.params.clear();
    p.params.reserve(*n);
    for (size_t i = 0; i < *n; ++i) {
        auto len = r.read_i32();
        if (!len) return std::unexpected(from_io(len.error()));
        // A view into the message: the value is decoded from it in place.
        std::optional<std::string_view> bytes;
        if (*len >= 0) {
            auto b = r.take(static_cast<size_t>(*len));
            if (!b) return std::unexpected(from_io(b.error()));
            bytes = *b;
        }
        const auto& types = st->param_types;
        uint32_t oid = i < types.size() ? types[i] : 0;
        auto v = pg_types::decode_parameter(bytes, oid, pg_types::format_for(formats, i));
        if (!v) return std::unexpected(PgError{"22P02", "parameter $" + std::to_string(i + 1) + ": " + v.error()});
        p.params.push_back(std::move(*v));
    }
    if (auto f = read_formats(r, formats); !f) return std::unexpected(f.error());
    p.sql = st->sql;
    if (st->row_description && *st->row_description)
        p.statement_columns = **st->row_description;
    else
        p.statement_columns.reset();
    p.statement.assign(*stmt_name);
    // Drivers bind a named statement again without describing it; the unnamed one is parsed anew
    // each time, and one bound again is checked against its tables at that Bind.
    if (!st->row_description && !stmt_name->empty()) {
        p.schema_changes = session.engine->catalog_changes();
        p.schema = session.engine->schema_stamp(p.sql);
    } else {
        p.schema_changes = 0;
        p.schema.clear();
    }
    session.portals[*portal].swap(p);
    // What comes back is the replaced portal (or an empty one): its rows go now, its room stays.
    p.reset_run();
    p.params.clear();
    write_empty(s, '2');
    return {};
}

PgResult<std::pair<char, std::string>> read_target(BodyReader& r) {
    auto kind = r.take(1);
    if (!kind) return std::unexpected(from_io(kind.error()));
    auto name = r.read_cstring();
    if (!name) return std::unexpected(from_io(name.error()));
    return std::pair{(*kind)[0], std::move(*name)};
}

PgResult<void> handle_describe(PgStream& s, pg::PgSession& session, BodyReader& r) {
    auto t = read_target(r);
    if (!t) return std::unexpected(t.error());
    auto& [kind, name] = *t;
    if (kind == 'S') {
        const pg::PreparedStatement* st = session.statements.find(name);
        if (st == nullptr) return std::unexpected(missing_statement(name));
        std::vector<uint32_t> oids = st->param_types;
        for (auto& o : oids)
            if (o == 0) o = pg_types::kText;
        auto cols = session.describe_statement(name);
        if (!cols) return std::unexpected(cols.error());
        write_parameter_description(s, oids);
        if (*cols)
            write_row_description(s, **cols);
        else
            write_empty(s, 'n');
        return {};
    }
    if (kind == 'P') {
        auto cols = session.describe_portal(name);
        if (!cols) return std::unexpected(cols.error());
        if (*cols)
            write_row_description(s, **cols);
        else
            write_empty(s, 'n');
        return {};
    }
    return std::unexpected(
        PgError{"08P01", "Describe target '" + message_type_char(kind) + "' is neither a statement nor a portal"});
}

PgResult<void> handle_close(PgStream& s, pg::PgSession& session, BodyReader& r) {
    auto t = read_target(r);
    if (!t) return std::unexpected(t.error());
    auto& [kind, name] = *t;
    if (kind == 'S')
        session.statements.erase(name);
    else if (kind == 'P')
        session.portals.erase(name);
    else
        return std::unexpected(
            PgError{"08P01", "Close target '" + message_type_char(kind) + "' is neither a statement nor a portal"});
    write_empty(s, '3');
    return {};
}

PgResult<void> handle_execute(PgStream& s, pg::PgSession& session, BodyReader& r) {
    std::string room;
    auto name = read_name(r, room);
    if (!name) return std::unexpected(name.error());
    auto limit = r.read_i32();
    if (!limit) return std::unexpected(from_io(limit.error()));
    // Execute sends the rows alone: their description came from a Describe, as PostgreSQL does.
    return session.execute_portal(*name, *limit < 1 ? 0 : static_cast<uint64_t>(*limit),
                                  [&](const pg::PgOutcome& o, std::span<const sql::Row> rows, bool suspended) {
                                      if (o.kind != pg::PgOutcome::Kind::Rows) {
                                          (void)write_result(s, o, false);
                                          return;
                                      }
                                      write_rows(s, o.columns, rows, suspended ? nullptr : o.tag ? &*o.tag : nullptr);
                                      if (suspended) write_empty(s, 's');
                                  });
}

// Trims white space (ASCII and the common Unicode spaces) and then trailing ';' characters.
bool is_empty_query(std::string_view q) {
    auto is_ws = [](std::string_view s, size_t i, size_t& len) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            len = 1;
            return true;
        }
        // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
        static constexpr std::string_view kSpaces[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                       "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
        for (auto sp : kSpaces)
            if (s.substr(i, sp.size()) == sp) {
                len = sp.size();
                return true;
            }
        if (s.size() >= i + 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
            len = 3;
            return true;
        }
        return false;
    };
    size_t len = 0;
    while (!q.empty() && is_ws(q, 0, len)) q.remove_prefix(len);
    for (bool again = true; again && !q.empty();) {
        again = false;
        for (size_t back = 1; back <= 3 && back <= q.size(); ++back)
            if (is_ws(q, q.size() - back, len) && len == back) {
                q.remove_suffix(back);
                again = true;
                break;
            }
    }
    while (!q.empty() && q.back() == ';') q.remove_suffix(1);
    return q.empty();
}

// A changed TimeZone is reported before the next ReadyForQuery, as PostgreSQL reports it:
// drivers convert binary timestamps into the zone the server names.
void report_time_zone(PgStream& s, pg::PgSession& session) {
    if (session.time_zone.name() == session.reported_time_zone) return;
    session.reported_time_zone = session.time_zone.name();
    write_parameter_status(s, "TimeZone", session.reported_time_zone);
}

}  // namespace

IoResult<LoopStep> run_buffered(PgStream& s, pg::PgSession& session, LoopState& state) {
    // The engine reads the session's zone through this thread, whatever SET does to it.
    sql::TimeZoneScope zone_scope(&session.time_zone);
    // Each point where a reply is due goes out at once, as before a blocking read: a client may
    // act on one reply (in another connection, too) before it sends what follows.
    auto send = [&]() -> IoResult<bool> { return s.flush_some(); };
    for (;;) {
        auto next = s.next_message();
        if (!next) return std::unexpected(next.error());
        if (!*next) return LoopStep::NeedInput;
        const MessageView m = **next;
        char type = m.type;
        if (type == 'H') {
            auto f = send();
            if (!f) return std::unexpected(f.error());
            if (!*f) return LoopStep::NeedOutput;
            continue;
        }
        if (type == 'S') {
            if (auto done = session.end_implicit_transaction(); !done && !state.skipping)
                write_error_message(s, 'E', "ERROR", done.error().code, done.error().message);
            report_time_zone(s, session);
            write_ready_for_query(s, session.transaction_status());
            state.skipping = false;
            auto f = send();
            if (!f) return std::unexpected(f.error());
            if (!*f) return LoopStep::NeedOutput;
            continue;
        }
        if (type == 'X') return LoopStep::Terminated;
        // CopyData, CopyDone and CopyFail outside a COPY are ignored, as PostgreSQL does: a
        // client whose COPY was refused may still send them (asyncpg sends CopyFail).
        if (type == 'd' || type == 'c' || type == 'f') continue;
        if (state.skipping) continue;
        BodyReader r(m.body);
        if (type == 'Q') {
            auto text = r.read_cstring();
            if (!text) return std::unexpected(text.error());
            // A Query ends the extended-protocol messages' implicit transaction, as a Sync does.
            if (auto done = session.end_implicit_transaction(); !done) {
                write_error_message(s, 'E', "ERROR", done.error().code, done.error().message);
            } else if (is_empty_query(*text)) {
                write_empty(s, 'I');
            } else {
                auto outcomes = session.simple_query(*text);
                if (outcomes) {
                    for (const auto& o : *outcomes)
                        if (auto w = write_result(s, o, true); !w) return std::unexpected(w.error());
                } else {
                    write_error_message(s, 'E', "ERROR", outcomes.error().code, outcomes.error().message,
                                        outcomes.error().routine);
                }
            }
            report_time_zone(s, session);
            write_ready_for_query(s, session.transaction_status());
            state.skipping = false;
            auto f = send();
            if (!f) return std::unexpected(f.error());
            if (!*f) return LoopStep::NeedOutput;
            continue;
        }
        PgResult<void> handled;
        switch (type) {
            case 'P': handled = handle_parse(s, session, r); break;
            case 'B': handled = handle_bind(s, session, r); break;
            case 'D':
                // A portal's Describe runs its statement; its own Execute may follow.
                session.last_before_sync = s.executes_before_sync().value_or(2) <= 1;
                handled = handle_describe(s, session, r);
                break;
            case 'E':
                session.last_before_sync = s.executes_before_sync() == std::optional<size_t>(0);
                handled = handle_execute(s, session, r);
                break;
            case 'C': handled = handle_close(s, session, r); break;
            default:
                handled = std::unexpected(PgError{"08P01", "unsupported message type '" + message_type_char(type) + "'"});
        }
        if (!handled) {
            // Everything up to the Sync is skipped, and what ran of it since the last is undone.
            session.drop_implicit_transaction();
            write_error_message(s, 'E', "ERROR", handled.error().code, handled.error().message,
                                handled.error().routine);
            state.skipping = true;
            auto f = send();
            if (!f) return std::unexpected(f.error());
            if (!*f) return LoopStep::NeedOutput;
        }
    }
}

IoResult<void> message_loop(PgStream& s, pg::PgSession& session) {
    LoopState state;
    for (;;) {
        auto step = run_buffered(s, session, state);
        if (!step) return std::unexpected(step.error());
        if (*step == LoopStep::Terminated) return {};
        // A blocking stream sends its whole output, so only input can be wanting here.
        if (auto f = s.fill(); !f) return f;
    }
}

}  // namespace tavri::pg_wire
