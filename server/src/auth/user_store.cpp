/*
 * Keeps accounts in a map by name and mirrors them to a JSON file. open() reads that file through
 * parse(), or seeds a first account when there is none. The methods that alter accounts edit the
 * map first and end in changed(), which raises the change count and rewrites the whole file
 * through serialize(). Lookups by name go through get(), and a role is settled by trying the
 * database's override before the account's own role. check_password() takes the mutex itself,
 * while the store's own methods take no lock.
 */
#include "server/src/auth/user_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>

#include "base/file.h"
#include "base/json.h"
#include "server/src/auth/password_hash.h"
#include "server/src/auth/scram.h"
#include "server/src/common/server_context.h"
#include "server/src/common/wire_values.h"

namespace tavri::server {

namespace {

constexpr int kFieldCount = 9;
// The order is also the layout of a record written as a JSON array, and record_from_values() picks
// fields by these positions. A new name therefore goes at the end, with kFieldCount raised: moving
// one would make existing arrays read wrongly.
const char* kFields[kFieldCount] = {"username",         "password_hash",    "role",
                                    "db_roles",         "scram_salt",       "scram_iter_count",
                                    "scram_stored_key", "scram_server_key", "id"};

// A new account's identity: 64 bits from the secure source, never 0 (the mark of a record that
// has none).
uint64_t new_account_id() {
    // Draws again on 0, since serialize() leaves a zero id out and the account would read back as
    // one without an identity.
    for (;;) {
        std::string bytes = scram::random_salt();
        uint64_t id = 0;
        std::memcpy(&id, bytes.data(), sizeof id);
        if (id != 0) return id;
    }
}

// Builds one account from pointers in kFields order, where a null pointer means the field was
// absent. The values are copied into the record, so the parsed document need not outlive the call.
std::expected<UserRecord, std::string> record_from_values(const base::Document* values[kFieldCount]) {
    UserRecord r;
    // Only the first three fields are required; records without verifiers, overrides or an id
    // still load.
    for (int i = 0; i < 3; ++i)
        if (values[i] == nullptr) return std::unexpected(std::string("missing field `") + kFields[i] + "`");
    if (!values[0]->is_string()) return std::unexpected(std::string("invalid type for `username`, expected a string"));
    if (!values[1]->is_string())
        return std::unexpected(std::string("invalid type for `password_hash`, expected a string"));
    r.username = values[0]->as_string();
    r.password_hash = values[1]->as_string();
    std::string err;
    auto role = role::from_json(*values[2], &err);
    if (!role) return std::unexpected(err);
    r.role = *role;
    // Absent is fine here, but unlike the optional fields below an explicit JSON null is refused.
    // An array record that skips overrides to reach later fields has to hold {} in this place.
    if (values[3] != nullptr) {
        if (!values[3]->is_object()) return std::unexpected(std::string("invalid type for `db_roles`, expected a map"));
        for (const auto& [db, v] : values[3]->as_object()) {
            auto dr = role::from_json(v, &err);
            if (!dr) return std::unexpected(err);
            r.db_roles[db] = *dr;
        }
    }
    // Absent and null both leave the optional empty; any other non-string value fails the whole
    // record.
    auto opt_string = [&](int i, std::optional<std::string>& out) -> std::expected<void, std::string> {
        if (values[i] == nullptr || values[i]->is_null()) return {};
        if (!values[i]->is_string())
            return std::unexpected(std::string("invalid type for `") + kFields[i] + "`, expected a string");
        out = values[i]->as_string();
        return {};
    };
    if (auto e = opt_string(4, r.scram_salt); !e) return std::unexpected(e.error());
    if (values[5] != nullptr && !values[5]->is_null()) {
        auto n = values[5]->as_u64();
        // The range is checked before the cast below, so 4294967296 is refused instead of being
        // cut down to 0.
        if (!values[5]->is_number() || !values[5]->is_integer_literal() || !n || *n > UINT32_MAX)
            return std::unexpected(std::string("invalid value for `scram_iter_count`, expected u32"));
        r.scram_iter_count = static_cast<uint32_t>(*n);
    }
    if (auto e = opt_string(6, r.scram_stored_key); !e) return std::unexpected(e.error());
    if (auto e = opt_string(7, r.scram_server_key); !e) return std::unexpected(e.error());
    if (values[8] != nullptr && !values[8]->is_null()) {
        auto n = values[8]->as_u64();
        if (!values[8]->is_number() || !values[8]->is_integer_literal() || !n)
            return std::unexpected(std::string("invalid value for `id`, expected u64"));
        r.id = *n;
    }
    return r;
}

}  // namespace

// Accepts each account as an object or as a positional array. One bad element fails the whole
// text, so a caller never gets a partial list. Repeated usernames are not looked for here; open()
// keeps the last of them.
std::expected<std::vector<UserRecord>, std::string> UserStore::parse(std::string_view text) {
    auto doc = base::parse_json(text);
    if (!doc) return std::unexpected(doc.error().text());
    if (!doc->is_array()) return std::unexpected(std::string("invalid type: expected a sequence at line 1 column 1"));
    std::vector<UserRecord> out;
    for (const auto& e : doc->as_array()) {
        // Fresh nulls for each element, so a field missing from one account can't pick up the
        // value of the account before it.
        const base::Document* values[kFieldCount] = {};
        if (e.is_object()) {
            // Keys that match no known field are passed over without an error.
            for (const auto& [k, v] : e.as_object())
                for (int i = 0; i < kFieldCount; ++i)
                    if (k == kFields[i]) values[i] = &v;
        } else if (e.is_array()) {
            const auto& a = e.as_array();
            // Must come before the copy loop, as `values` has just kFieldCount slots. A shorter
            // array is fine: with three elements, slots 3 to 8 stay null and count as absent.
            if (a.size() > kFieldCount)
                return std::unexpected("invalid length: expected at most " + std::to_string(kFieldCount) + " elements");
            for (size_t i = 0; i < a.size(); ++i) values[i] = &a[i];
        } else {
            return std::unexpected(std::string("invalid type: expected struct UserRecord"));
        }
        auto r = record_from_values(values);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// Writes the username held in the record, not the map key, so the two must agree. Empty optionals,
// empty overrides and a zero id are left out, which parse() reads back as the same state. Accounts
// come out in the map's own order, which is not sorted.
std::string UserStore::serialize(const std::unordered_map<std::string, UserRecord>& users) {
    base::Array arr;
    for (const auto& [name, r] : users) {
        base::Object o;
        o.push_back_unchecked("username", base::Document(r.username));
        o.push_back_unchecked("password_hash", base::Document(r.password_hash));
        o.push_back_unchecked("role", base::Document(std::string(role::stored_name(r.role))));
        if (!r.db_roles.empty()) {
            base::Object dr;
            for (const auto& [db, role] : r.db_roles)
                dr.push_back_unchecked(db, base::Document(std::string(role::stored_name(role))));
            o.push_back_unchecked("db_roles", base::Document(std::move(dr)));
        }
        if (r.scram_salt) o.push_back_unchecked("scram_salt", base::Document(*r.scram_salt));
        if (r.scram_iter_count) o.push_back_unchecked("scram_iter_count", base::Document(*r.scram_iter_count));
        if (r.scram_stored_key) o.push_back_unchecked("scram_stored_key", base::Document(*r.scram_stored_key));
        if (r.scram_server_key) o.push_back_unchecked("scram_server_key", base::Document(*r.scram_server_key));
        if (r.id != 0) o.push_back_unchecked("id", base::Document::unsigned_integer(r.id));
        arr.push_back(base::Document(std::move(o)));
    }
    return base::to_json_pretty(base::Document(std::move(arr)));
}

std::expected<UserStore, std::string> UserStore::open(const std::string& data_root) {
    UserStore store;
    std::string dir = data_root + "/_auth";
    if (auto r = base::make_dirs(dir, 0700); !r) return std::unexpected("failed to create auth dir: " + r.error().text());
    // Set before any account is added: with an empty path save() writes nothing, and the first
    // account would exist in memory only.
    store.path_ = dir + "/users.json";
    struct stat st{};
    if (::stat(store.path_.c_str(), &st) == 0) {
        auto text = base::read_file(store.path_);
        if (!text) return std::unexpected("failed to read users.json: " + text.error().text());
        if (auto bad = wire::utf8_error(*text)) return std::unexpected("failed to read users.json: " + *bad);
        auto records = parse(*text);
        if (!records) return std::unexpected("failed to parse users.json: " + records.error());
        // The map key is taken from the record before its contents are moved, because std::move
        // alone moves nothing until the assignment runs.
        for (auto& r : *records) store.users_[r.username] = std::move(r);
    } else if (errno != ENOENT) {
        // A file that exists but cannot be examined is not a first start.
        return std::unexpected(std::string("failed to read users.json: ") + std::strerror(errno));
    }
    // Tests for accounts, not for the file, so a users.json holding an empty list also leads to a
    // new admin.
    if (store.users_.empty()) {
        std::string password = scram::base64_encode(scram::random_salt() + scram::random_salt().substr(0, 8));
        if (auto r = store.add_user("admin", password, Role::Admin); !r) return std::unexpected(r.error());
        // The password goes to a file only the server's user can read, never to the log.
        std::string secret_path = dir + "/initial_admin_password";
        if (auto w = base::atomic_write_file(secret_path, password + "\n", 0600); !w)
            return std::unexpected("failed to write " + secret_path + ": " + w.error().text());
        std::fprintf(stderr,
                     "=== FIRST STARTUP: default admin user created ===\n"
                     "  username: admin\n"
                     "  password: written to %s (readable by the server's user only)\n"
                     "  CHANGE THIS PASSWORD IMMEDIATELY\n"
                     "================================================\n",
                     secret_path.c_str());
    }
    return store;
}

// The pointer leads into the map and stays good until that account is erased or the store goes
// away. A later update changes the record behind it, so hold the mutex for as long as it is used.
const UserRecord* UserStore::get(const std::string& username) const {
    auto it = users_.find(username);
    return it == users_.end() ? nullptr : &it->second;
}

// Answers with the account's own role; overrides for a database come from role_for().
std::optional<Role> UserStore::authenticate(const std::string& username, std::string_view password) const {
    const UserRecord* r = get(username);
    if (r == nullptr) return std::nullopt;
    if (!auth::verify_password(r->password_hash, password)) return std::nullopt;
    return r->role;
}

namespace {
// The default database answers to three names; a role override on any of them is one override.
bool is_default_database(std::string_view name) { return name.empty() || name == "postgres" || name == "tavri"; }
}  // namespace

// The match is exact and case-sensitive: "" and "postgres" become "tavri", while "Postgres" and
// "sales" stay as they are.
std::string UserStore::canonical_database(std::string_view name) {
    return is_default_database(name) ? std::string("tavri") : std::string(name);
}

std::optional<Role> LockedUserStore::check_password(const std::string& username, std::string_view password,
                                                    uint64_t* account_id) {
    std::optional<UserRecord> record;
    {
        // The lock ends with this block, so the whole record is copied: a pointer from get() could
        // dangle once another connection drops the account.
        std::lock_guard lock(mutex);
        if (const UserRecord* r = store->get(username)) record = *r;
    }
    // Judged on the copy, so the account may have changed or gone by the time this returns.
    // Handing out the id lets session_role() notice that later. On failure `account_id` is left
    // untouched.
    if (!record || !auth::verify_password(record->password_hash, password)) return std::nullopt;
    if (account_id) *account_id = record->id;
    return record->role;
}

void pause_after_failed_login(uint32_t& failures) {
    // Stops at the maximum, as wrapping round to 0 would bring back the attempts that cost no
    // wait.
    if (failures < UINT32_MAX) ++failures;
    if (failures < 2) return;
    // The early return above keeps this unsigned subtraction from going below zero. Five failures
    // give shift 3 and 200 << 3 = 1600 ms; from six on the shift stays at 4, or 3200 ms.
    const uint32_t shift = std::min<uint32_t>(failures - 2, 4);
    // Blocks the calling thread, so call it without the store's mutex, or the other connections
    // wait as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(200u << shift));
}

std::optional<Role> UserStore::role_for(const std::string& username, const std::string& database) const {
    const UserRecord* r = get(username);
    if (r == nullptr) return std::nullopt;
    const std::string key = canonical_database(database);
    // The canonical name wins over an alias. If a loaded record has an override only under
    // "postgres", a lookup for "" becomes "tavri", misses here and finds it in the loop below.
    if (auto it = r->db_roles.find(key); it != r->db_roles.end()) return it->second;
    // Overrides granted before names were normalised may sit under an alias of the default.
    if (key == "tavri")
        for (std::string_view alias : {"postgres", ""})
            if (auto it = r->db_roles.find(std::string(alias)); it != r->db_roles.end()) return it->second;
    return r->role;
}

std::optional<Role> UserStore::session_role(const std::string& username, uint64_t id,
                                            const std::string& database) const {
    const UserRecord* r = get(username);
    // The id is compared first because role_for() knows accounts by name alone. If "ann" with id 7
    // is dropped and made again with id 9, a session holding 7 gets nothing. update_user() keeps
    // the id, so a new password or role doesn't cut sessions off.
    if (r == nullptr || r->id != id) return std::nullopt;
    return role_for(username, database);
}

std::expected<void, std::string> UserStore::create_user(const std::string& username, std::string_view password,
                                                        Role role) {
    // This check is what sets it apart from add_user(), which replaces an account of the same
    // name.
    if (users_.contains(username)) return std::unexpected("user '" + username + "' already exists");
    return add_user(username, password, role);
}

// The hash and verifier are made before the map is touched, so a hashing error leaves the store as
// it was.
std::expected<void, std::string> UserStore::add_user(const std::string& username, std::string_view password, Role role) {
    auto hash = auth::hash_password(password);
    if (!hash) return std::unexpected(hash.error());
    auto v = scram::derive_verifier(password);
    UserRecord r;
    r.username = username;
    r.password_hash = std::move(*hash);
    r.role = role;
    r.scram_salt = v.salt_b64;
    r.scram_iter_count = v.iterations;
    r.scram_stored_key = v.stored_key_b64;
    r.scram_server_key = v.server_key_b64;
    // Drawn anew even when the name was already taken, so sessions of the replaced account no
    // longer match.
    r.id = new_account_id();
    users_[username] = std::move(r);
    return changed();
}

// An argument without a value leaves that part alone. If hashing fails, the role isn't changed
// either.
std::expected<void, std::string> UserStore::update_user(const std::string& username, std::optional<std::string> password,
                                                        std::optional<Role> role) {
    auto it = users_.find(username);
    if (it == users_.end()) return std::unexpected("user '" + username + "' not found");
    if (password) {
        auto hash = auth::hash_password(*password);
        if (!hash) return std::unexpected(hash.error());
        auto v = scram::derive_verifier(*password);
        // The hash and the four SCRAM fields come from one password and must change together;
        // otherwise a SCRAM login would go on being checked against the old one.
        it->second.password_hash = std::move(*hash);
        it->second.scram_salt = v.salt_b64;
        it->second.scram_iter_count = v.iterations;
        it->second.scram_stored_key = v.stored_key_b64;
        it->second.scram_server_key = v.server_key_b64;
    }
    if (role) it->second.role = *role;
    return changed();
}

std::expected<void, std::string> UserStore::drop_user(const std::string& username) {
    if (users_.erase(username) == 0) return std::unexpected("user '" + username + "' not found");
    return changed();
}

// Leaves out hashes, verifiers and ids. Role names come from as_str(), not from the stored_name()
// used for the file.
base::Document UserStore::list_users() const {
    base::Array out;
    for (const auto& [name, r] : users_) {
        base::Object o;
        o.push_back_unchecked("username", base::Document(r.username));
        o.push_back_unchecked("role", base::Document(std::string(role::as_str(r.role))));
        if (!r.db_roles.empty()) {
            base::Object dr;
            for (const auto& [db, role] : r.db_roles)
                dr.push_back_unchecked(db, base::Document(std::string(role::as_str(role))));
            o.push_back_unchecked("db_roles", base::Document(std::move(dr)));
        }
        out.push_back(base::Document(std::move(o)));
    }
    return base::Document(std::move(out));
}

std::expected<void, std::string> UserStore::grant_db_role(const std::string& username, const std::string& database,
                                                          Role role) {
    auto it = users_.find(username);
    if (it == users_.end()) return std::unexpected("user '" + username + "' not found");
    auto& roles = it->second.db_roles;
    const std::string key = canonical_database(database);
    if (key == "tavri") {
        // Drops entries left under the aliases, so the default database ends up with a single
        // override.
        roles.erase("postgres");
        roles.erase("");
    }
    roles[key] = role;
    return changed();
}

std::expected<void, std::string> UserStore::revoke_db_role(const std::string& username, const std::string& database) {
    auto it = users_.find(username);
    if (it == users_.end()) return std::unexpected("user '" + username + "' not found");
    auto& roles = it->second.db_roles;
    const std::string key = canonical_database(database);
    size_t erased = roles.erase(key);
    // The aliases must go too: if just "tavri" were erased, role_for() would fall through to an
    // old "postgres" entry and the override would live on. A sum of 0 means nothing was there, and
    // nothing is saved.
    if (key == "tavri") erased += roles.erase("postgres") + roles.erase("");
    if (erased == 0)
        return std::unexpected("user '" + username + "' has no role override for database '" + database + "'");
    return changed();
}

UserStore UserStore::detached() const {
    UserStore copy = *this;
    // The empty path is what turns save() into a no-op. The copy's change count starts from the
    // original's value and then runs separately.
    copy.path_.clear();
    return copy;
}

// Stores the record as given, id included, so an account replicated from elsewhere keeps its
// identity and its sessions still match.
std::expected<void, std::string> UserStore::put_record(UserRecord record) {
    if (record.username.empty()) return std::unexpected(std::string("missing 'username'"));
    std::string name = record.username;
    users_[name] = std::move(record);
    return changed();
}

// Goes through serialize() and back, so the form can't drift from that of users.json. Returns a
// default Document if the text doesn't read back as one element.
base::Document UserStore::record_value(const UserRecord& record) {
    auto parsed = base::parse_json(serialize({{record.username, record}}));
    if (!parsed || !parsed->is_array() || parsed->as_array().size() != 1) return base::Document();
    return parsed->as_array()[0];
}

// Wraps the value in a list of one because parse() reads lists; the record then passes the same
// checks as one loaded from disk.
std::expected<UserRecord, std::string> UserStore::record_from_value(const base::Document& value) {
    base::Array one;
    one.push_back(value);
    auto records = parse(base::to_json(base::Document(std::move(one))));
    if (!records) return std::unexpected(records.error());
    if (records->size() != 1) return std::unexpected(std::string("expected one account record"));
    return std::move(records->front());
}

// Call it last, once the map is altered. The count goes up before the save and whatever its
// result, since readers of the memory already see the change; an error here is about the file
// alone.
std::expected<void, std::string> UserStore::changed() {
    // Raised after the records changed: a reader that sees the new count reads the new records.
    changes_.value.fetch_add(1, std::memory_order_release);
    return save();
}

// Rewrites the full set of accounts each time, so the cost of a single change grows with their
// number.
std::expected<void, std::string> UserStore::save() const {
    if (path_.empty()) return {};
    std::string text = serialize(users_);
    if (auto w = base::atomic_write_file(path_, text, 0600); !w)
        return std::unexpected("failed to write users.json: " + w.error().text());
    return {};
}

}  // namespace tavri::server
