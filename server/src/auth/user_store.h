// The accounts of the native protocol (and of the other front ends that authenticate): records
// with Argon2id hashes, SCRAM verifiers and per-database role overrides, kept in memory and
// saved to `_auth/users.json` under the data root after every change. One store per process;
// every operation but open runs with the caller holding the store's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/document.h"
#include "server/src/auth/roles.h"

namespace tavri::server {

struct UserRecord {
    std::string username;
    std::string password_hash;
    Role role = Role::Read;
    std::map<std::string, Role> db_roles;
    std::optional<std::string> scram_salt;
    std::optional<uint32_t> scram_iter_count;
    std::optional<std::string> scram_stored_key;
    std::optional<std::string> scram_server_key;
    // The account's identity: drawn when the account is made and kept through every change, so a
    // session that logged in to a dropped account never passes for one made later under its name.
    // 0 for a record written before accounts had one.
    uint64_t id = 0;
    bool operator==(const UserRecord&) const = default;
};

class UserStore {
public:
    // Opens the store under `data_root`; on first start (no accounts) creates "admin" with a
    // generated password, written once to a 0600 file in `_auth` whose path is printed.
    static std::expected<UserStore, std::string> open(const std::string& data_root);

    const UserRecord* get(const std::string& username) const;
    // Runs the Argon2id check in the caller's lock: connections use LockedUserStore::check_password.
    std::optional<Role> authenticate(const std::string& username, std::string_view password) const;
    // The role for `database`, whose name is normalised first ("", "postgres" and "tavri" are one
    // database), else the user's own role.
    std::optional<Role> role_for(const std::string& username, const std::string& database) const;
    // As role_for(), for a session that logged in to the account with identity `id`: nothing once
    // that account is gone, also when another has since been made under its name.
    std::optional<Role> session_role(const std::string& username, uint64_t id, const std::string& database) const;
    // "tavri" for the default database's aliases, the name itself otherwise.
    static std::string canonical_database(std::string_view name);
    std::expected<void, std::string> create_user(const std::string& username, std::string_view password, Role role);
    std::expected<void, std::string> add_user(const std::string& username, std::string_view password, Role role);
    std::expected<void, std::string> update_user(const std::string& username, std::optional<std::string> password,
                                                 std::optional<Role> role);
    std::expected<void, std::string> drop_user(const std::string& username);
    base::Document list_users() const;
    std::expected<void, std::string> grant_db_role(const std::string& username, const std::string& database, Role role);
    std::expected<void, std::string> revoke_db_role(const std::string& username, const std::string& database);
    // Writes every account to users.json (0600, atomic replace); a detached copy writes nothing.
    std::expected<void, std::string> save() const;

    // A copy whose changes are never saved: cluster mode runs an account command on it to learn
    // the records the change produces, then replicates those records.
    UserStore detached() const;
    const std::unordered_map<std::string, UserRecord>& records() const { return users_; }
    // Adds the account or replaces the one of the same name, then saves.
    std::expected<void, std::string> put_record(UserRecord record);
    // The users.json form of one account (hashes and verifiers only) and its reader.
    static base::Document record_value(const UserRecord& record);
    static std::expected<UserRecord, std::string> record_from_value(const base::Document& value);

    const std::string& path() const { return path_; }

    // A count raised by every change of the records (made, changed, dropped, granted, revoked,
    // replaced), after the change and under the caller's hold of the store's mutex. Read without
    // the mutex: while it reads what it read before, every answer the store gave since stands.
    uint64_t changes() const { return changes_.value.load(std::memory_order_acquire); }

    // users.json text of the given records (pretty-printed, no trailing newline).
    static std::string serialize(const std::unordered_map<std::string, UserRecord>& users);
    // Parses users.json text; the error is the reader's description.
    static std::expected<std::vector<UserRecord>, std::string> parse(std::string_view text);

private:
    // Raises the change count, then saves.
    std::expected<void, std::string> changed();

    // An atomic the store's copies and moves carry along.
    struct ChangeCount {
        std::atomic<uint64_t> value{0};
        ChangeCount() = default;
        ChangeCount(const ChangeCount& o) : value(o.value.load()) {}
        ChangeCount& operator=(const ChangeCount& o) {
            value.store(o.value.load());
            return *this;
        }
    };

    std::string path_;
    std::unordered_map<std::string, UserRecord> users_;
    ChangeCount changes_;
};

// A user store together with the one mutex every caller holds for a single operation.
struct LockedUserStore {
    std::mutex mutex;
    // Installed once before any connection is served, and never replaced while one runs.
    std::unique_ptr<UserStore> store;

    // The account's role when the password matches, and its identity in `account_id` when given.
    // The record is copied under the mutex and the slow Argon2id check runs outside it, so password
    // guessing never holds up the commands of other connections, which take the mutex too.
    std::optional<Role> check_password(const std::string& username, std::string_view password,
                                       uint64_t* account_id = nullptr);
};

// Counts a failed login of one connection and waits before it is answered: nothing for the
// first, then 200 ms doubling up to 3.2 s, so repeated guessing costs the guesser time. A
// success resets the count to 0.
void pause_after_failed_login(uint32_t& failures);

}  // namespace tavri::server
