// Roles, password hashes, SCRAM-SHA-256 and the user store.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/file.h"
#include "base/json.h"
#include "server/src/auth/password_hash.h"
#include "server/src/auth/roles.h"
#include "server/src/auth/scram.h"
#include "server/src/auth/user_store.h"

using namespace tavri::server;

namespace {

// A private directory for one test, removed when the test leaves its scope, also after a failed
// ASSERT. Declared ahead of the store in the tests, it is destroyed after it, so the files outlive
// the object that uses them.
struct TempDir {
    std::string path;
    TempDir() {
        // A writable array, not a pointer to a literal: mkdtemp replaces the X characters in place
        // and returns the same buffer, which path then copies.
        char tmpl[] = "/tmp/tavri_accounts_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(Roles, ParseDisplayAndTable) {
    EXPECT_EQ(role::parse("readwrite"), Role::ReadWrite);
    EXPECT_EQ(role::parse("readWrite"), Role::ReadWrite);
    // Matching is not simply case-insensitive: two spellings of the role pass above, yet
    // "ReadWrite" and "READ" are refused, and a trailing space is not trimmed.
    for (const char* bad : {"ReadWrite", "READ", "Admin", "read ", ""}) EXPECT_FALSE(role::parse(bad)) << bad;
    // The two names differ on purpose of use: as_str gives the display form with a capital W,
    // stored_name the lower-case form. parse takes both.
    EXPECT_EQ(role::as_str(Role::ReadWrite), "readWrite");
    EXPECT_EQ(role::stored_name(Role::ReadWrite), "readwrite");

    // What a grant admits per role; which command has which grant is the command table's.
    struct Case {
        role::Grant grant;
        bool read, read_write;
    };
    // The columns are the grant, then what Read and ReadWrite get. The last row shows that roles
    // are not a ladder: a kReaderRole grant admits Read and refuses ReadWrite.
    for (auto [g, read, read_write] : {Case{role::kAdminOnly, false, false}, Case{role::kAnyRole, true, true},
                                       Case{role::kWriterRole, false, true}, Case{role::kReaderRole, true, false}}) {
        EXPECT_TRUE(role::permits(Role::Admin, g));
        EXPECT_EQ(role::permits(Role::Read, g), read);
        // Authenticated is expected to get the same answer as Read for every grant in the table.
        EXPECT_EQ(role::permits(Role::Authenticated, g), read);
        EXPECT_EQ(role::permits(Role::ReadWrite, g), read_write);
    }
}

TEST(Roles, FromStoredJson) {
    std::string err;
    // Stored roles are read more strictly than parse reads them: the display spelling, which parse
    // accepts, is refused here.
    EXPECT_FALSE(role::from_json(base::Document("readWrite"), &err));
    // A role may also be stored as an object with the role name as key and null as value. Any
    // other value, such as the 1 below, makes it invalid.
    EXPECT_EQ(role::from_json(*base::parse_json(R"({"read":null})"), &err), Role::Read);
    EXPECT_FALSE(role::from_json(*base::parse_json(R"({"read":1})"), &err));
}

TEST(Passwords, HashShapeAndForeignHashes) {
    auto h = auth::hash_password("pencil");
    ASSERT_TRUE(h);
    // The prefix checked below takes 31 characters. The other 66 fit a 16-byte salt as 22 Base64
    // characters, a "$" and a 32-byte hash as 43.
    EXPECT_EQ(h->size(), 97u);
    EXPECT_TRUE(h->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_TRUE(auth::verify_password(*h, "pencil"));
    EXPECT_FALSE(auth::verify_password(*h, "pencil2"));
    // Hashing the same password twice gives different text, so a stored hash can be checked only
    // through verify_password, not by comparing strings.
    EXPECT_NE(*h, *auth::hash_password("pencil"));
    // Hashes in a form this code does not take (empty, another scheme, another Argon2 version)
    // count as a wrong password.
    for (const char* bad : {"", "$2b$12$abcdefghijklmnopqrstuv", "$argon2id$v=17$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA"})
        EXPECT_FALSE(auth::verify_password(bad, "pencil"));
    // An empty password is hashed and verified like any other; it is not treated as missing.
    auto empty = auth::hash_password("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(auth::verify_password(*empty, ""));
}

// RFC 7677 section 3: user "user", password "pencil".
TEST(Scram, Rfc7677Vector) {
    // Salt, nonces, proof and signature are those of the RFC example, so the key derivation is
    // checked against outside values and not just against itself.
    auto salt = scram::base64_decode("W22ZaJ0SNY7soEsUEjb6gQ==");
    ASSERT_TRUE(salt);
    std::string salted = scram::pbkdf2_sha256("pencil", *salt, 4096);
    std::string client_key = scram::hmac_sha256(salted, "Client Key");
    std::string server_key = scram::hmac_sha256(salted, "Server Key");

    // The account supplies only an identity and a role. The keys that the proof is checked against
    // come from the state built by hand below, which is why the proof from the RFC can fit.
    TempDir dir;
    auto store = UserStore::open(dir.path);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->add_user("user", "pencil", Role::ReadWrite));

    // This takes the place of the state server_first would return. client_nonce, server_nonce and
    // salt stay empty: the final step succeeds without them.
    ScramServerState st;
    st.username = "user";
    st.account_id = store->get("user")->id;
    st.combined_nonce = "rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
    // Three pieces joined by commas: the client-first message without "n,,", the server-first
    // message, and the client-final message without its proof. ScramClient::client_final joins
    // them in the same order.
    st.auth_message =
        "n=user,r=rOprNGfwEbeRWgbNEkqO,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,"
        "i=4096,c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
    // The state holds the hash of the client key, as raw bytes. The proof lets the server work out
    // the client key itself, which it can then hash and compare.
    st.stored_key = scram::sha256(client_key);
    st.server_key = server_key;
    std::string final_msg =
        "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
    auto r = scram::server_final(st, final_msg, *store);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->first, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
    EXPECT_EQ(r->second, Role::ReadWrite);

    // The cases also pin the order of the checks. The third has both a short nonce and a short
    // proof, and the nonce is reported. "AAAA" decodes to 3 bytes where 32 are needed. The last
    // has the right nonce and proof and differs only in c=, so a change there fails the login too.
    struct {
        std::string msg;
        const char* error;
    } failures[] = {
        {"p=abc", "missing nonce in client-final"},
        {"c=biws,r=rOprNGfwEbeRWgbNEkqO", "missing proof in client-final"},
        {"c=biws,r=rOprNGfwEbeRWgbNEkqO,p=AAAA", "nonce mismatch"},
        {"c=biws,r=" + st.combined_nonce + ",p=ab-c", "invalid base64 char: -"},
        {"c=biws,r=" + st.combined_nonce + ",p=AAAA", "proof length mismatch"},
        {"c=eSws,r=" + st.combined_nonce + ",p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=", "authentication failed"},
    };
    for (const auto& f : failures) {
        auto e = scram::server_final(st, f.msg, *store);
        ASSERT_FALSE(e) << f.msg;
        EXPECT_EQ(e.error(), f.error);
    }
    // The proof is of the account the first step found: made again between the two steps, under
    // the same name and password, it is another account.
    ASSERT_TRUE(store->drop_user("user"));
    ASSERT_TRUE(store->add_user("user", "pencil", Role::ReadWrite));
    // State and message are the ones that succeeded above; only the account's id has changed.
    auto again = scram::server_final(st, final_msg, *store);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "user disappeared during auth");
}

TEST(Scram, FirstStepChecksAndUnknownUsers) {
    TempDir dir;
    auto store = UserStore::open(dir.path);
    ASSERT_TRUE(store);
    // Besides truncated text, this covers a header that names a second identity (a=x) and one that
    // asks for channel binding (p=); neither is supported.
    for (const char* bad : {"", "n,", "n,a=x,n=u,r=1", "p=tls-unique,,n=u,r=1"})
        EXPECT_EQ(scram::server_first(bad, *store).error(), "invalid client-first: must start with 'n,,' or 'y,,'");
    EXPECT_EQ(scram::server_first("n,,r=abc", *store).error(), "missing username in client-first");
    EXPECT_EQ(scram::server_first("n,,n=admin", *store).error(), "missing nonce in client-first");
    // An attribute without "=" is passed over, so "x" counts as no user name. The nonce is missing
    // as well, but the name is checked first.
    EXPECT_EQ(scram::server_first("n,,x", *store).error(), "missing username in client-first");

    // Nobody added "admin" here: opening a store in an empty directory creates that account.
    auto known = scram::server_first("n,,n=admin,r=abc", *store);
    ASSERT_TRUE(known);
    // The client's nonce must lead the combined one, since ScramClient::client_final refuses a
    // reply where it does not.
    EXPECT_TRUE(known->first.starts_with("r=abc"));
    EXPECT_NE(known->first.find(",i=4096"), std::string::npos);
    auto again = scram::server_first("n,,n=admin,r=abc", *store);
    // The same request gets a different reply because the server adds its own nonce. A
    // client-final message recorded from one exchange therefore does not fit the next.
    EXPECT_NE(known->first, again->first);

    // An unknown user is answered like a known one (same shape, stable salt) and fails at the end.
    auto a = scram::server_first("n,,n=ghost,r=abc", *store);
    auto b = scram::server_first("n,,n=ghost,r=abc", *store);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // Cuts from ",s=" up to ",i=": a message "r=abcX,s=QQ==,i=4096" gives ",s=QQ==". The nonces
    // differ between calls, so whole messages cannot be compared.
    auto salt_of = [](const std::string& m) { return m.substr(m.find(",s="), m.find(",i=") - m.find(",s=")); };
    // A salt that changed from call to call would tell a made-up name from a real account, whose
    // salt stays the same until the password is set again.
    EXPECT_EQ(salt_of(a->first), salt_of(b->first));
    EXPECT_NE(a->first.find(",i=4096"), std::string::npos);
    // 32 bytes, the length of a real proof. A shorter one would stop at "proof length mismatch"
    // and not reach the comparison.
    std::string proof = scram::base64_encode(std::string(32, 'x'));
    // The nonce is taken from the returned state so that the nonce check passes as well.
    auto fin = scram::server_final(a->second, "c=biws,r=" + a->second.combined_nonce + ",p=" + proof, *store);
    ASSERT_FALSE(fin);
    // This is the same text a known user gets for a failed proof, so the error does not reveal
    // that the account is missing.
    EXPECT_EQ(fin.error(), "authentication failed");
}

TEST(Scram, Base64Decode) {
    EXPECT_EQ(*scram::base64_decode("cGVuY2ls"), "pencil");
    EXPECT_EQ(*scram::base64_decode("cGVuY2lsMQ=="), "pencil1");
    // Once the trailing "=" are stripped nothing is left, and that is a successful decode to an
    // empty string.
    EXPECT_EQ(*scram::base64_decode("==="), "");
    // Only "=" at the end is stripped; one in the middle is an ordinary character outside the
    // alphabet.
    EXPECT_EQ(scram::base64_decode("a=b").error(), "invalid base64 char: =");
    EXPECT_EQ(scram::base64_decode("a b").error(), "invalid base64 char:  ");
}

TEST(UserStore, FirstStartFileAndOperations) {
    TempDir dir;
    {
        // The inner block ends the store's life, so the open further down has only the files to
        // read from.
        auto store = UserStore::open(dir.path);
        ASSERT_TRUE(store) << store.error();
        struct stat st{};
        ASSERT_EQ(::stat(store->path().c_str(), &st), 0);
        // The mask removes the file type bits; 0600 leaves reading and writing to the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The first start makes up the administrator's password and leaves it in this file, the
        // only place where the test can learn it.
        std::string secret = dir.path + "/_auth/initial_admin_password";
        ASSERT_EQ(::stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto pw = base::read_file(secret);
        ASSERT_TRUE(pw);
        // The file holds one more character after the password. Left in, it would make 33
        // characters and the login would fail.
        std::string password = pw->substr(0, pw->size() - 1);
        EXPECT_EQ(password.size(), 32u);
        EXPECT_EQ(store->authenticate("admin", password), Role::Admin);
        // The clear password is nowhere in users.json.
        EXPECT_EQ(base::read_file(store->path())->find(password), std::string::npos);

        EXPECT_EQ(store->create_user("admin", "x", Role::Read).error(), "user 'admin' already exists");
        ASSERT_TRUE(store->create_user("bob", "pw", Role::ReadWrite));
        ASSERT_TRUE(store->grant_db_role("bob", "sales", Role::Read));
        // The override replaces the account's role and is not merged with it: bob is ReadWrite,
        // yet gets only Read on this database.
        EXPECT_EQ(store->role_for("bob", "sales"), Role::Read);
        // Database names are compared with case, so "Sales" has no override and falls back to the
        // account's own role.
        EXPECT_EQ(store->role_for("bob", "Sales"), Role::ReadWrite);
        EXPECT_FALSE(store->role_for("nobody", "sales"));
        EXPECT_EQ(store->revoke_db_role("bob", "hr").error(), "user 'bob' has no role override for database 'hr'");
        EXPECT_EQ(store->drop_user("carol").error(), "user 'carol' not found");
        std::string hash = store->get("bob")->password_hash;
        ASSERT_TRUE(store->update_user("bob", std::nullopt, Role::Read));
        // The hash text is compared because hashing "pw" again would give a new one: equality
        // shows that a role change leaves the password untouched.
        EXPECT_EQ(store->get("bob")->password_hash, hash);
    }
    // A restart reads the accounts back and creates no new administrator.
    auto again = UserStore::open(dir.path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->authenticate("bob", "pw"), Role::Read);
    EXPECT_EQ(again->role_for("bob", "sales"), Role::Read);
    auto listed = again->list_users().to_json();
    // This compares raw text, so the order of the members is fixed by the test along with their
    // values.
    EXPECT_NE(listed.find(R"("username":"bob","role":"read","db_roles":{"sales":"read"})"), std::string::npos);
}

// An account's identity is drawn when it is made, kept through every change and a restart, and
// never that of an earlier account of the same name; a session's role is looked up by it.
TEST(UserStore, AccountsKeepTheirIdentity) {
    TempDir dir;
    uint64_t first = 0;
    {
        auto store = UserStore::open(dir.path);
        ASSERT_TRUE(store) << store.error();
        ASSERT_TRUE(store->create_user("bob", "pw", Role::ReadWrite));
        first = store->get("bob")->id;
        // Zero is what a record without an id loads with, as shown further down, so a new account
        // must not get it.
        EXPECT_NE(first, 0u);
        EXPECT_NE(first, store->get("admin")->id);
        ASSERT_TRUE(store->update_user("bob", std::string("pw2"), Role::Read));
        ASSERT_TRUE(store->grant_db_role("bob", "sales", Role::ReadWrite));
        EXPECT_EQ(store->get("bob")->id, first);
        // The id only selects the account; the database override and the fallback to the account's
        // role work as they do in role_for.
        EXPECT_EQ(store->session_role("bob", first, "sales"), Role::ReadWrite);
        EXPECT_EQ(store->session_role("bob", first, "tavri"), Role::Read);
        // The right name with a wrong id gives no role at all, not the role of the account that
        // bears the name.
        EXPECT_FALSE(store->session_role("bob", first + 1, "tavri"));
        // Writing a record to JSON and reading it back must give an equal record, id included.
        auto copy = UserStore::record_from_value(UserStore::record_value(*store->get("bob")));
        ASSERT_TRUE(copy) << copy.error();
        EXPECT_EQ(*copy, *store->get("bob"));
    }
    auto store = UserStore::open(dir.path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get("bob")->id, first);
    ASSERT_TRUE(store->drop_user("bob"));
    // Name, password and role match the dropped account, so the id alone keeps a session of the
    // earlier bob from getting a role.
    ASSERT_TRUE(store->create_user("bob", "pw2", Role::Read));
    EXPECT_NE(store->get("bob")->id, first);
    EXPECT_FALSE(store->session_role("bob", first, "tavri"));
    // A record written before accounts had an identity loads with none; a malformed one fails.
    std::string path = dir.path + "/_auth/users.json";
    ASSERT_TRUE(base::write_file(path, R"([{"username":"old","password_hash":"h","role":"read"}])"));
    auto legacy = UserStore::open(dir.path);
    ASSERT_TRUE(legacy) << legacy.error();
    EXPECT_EQ(legacy->get("old")->id, 0u);
    // A session that also carries id 0 still matches such an older record.
    EXPECT_EQ(legacy->session_role("old", 0, "tavri"), Role::Read);
    // A missing id is accepted, but one that is present must be an unsigned 64-bit number; -1
    // makes the whole file fail to load.
    ASSERT_TRUE(base::write_file(path, R"([{"username":"old","password_hash":"h","role":"read","id":-1}])"));
    auto bad = UserStore::open(dir.path);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "failed to parse users.json: invalid value for `id`, expected u64");
}

// Sessions reuse an account's role while the store's change count stands still: every change of
// a record raises it, whatever road made it, and an answer that changes nothing leaves it.
TEST(UserStore, EveryChangeRaisesTheChangeCount) {
    TempDir dir;
    auto store = UserStore::open(dir.path);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->create_user("bob", "pw", Role::ReadWrite));
    // Copied before the changes run, so it keeps bob's id and his first password hash. When
    // "replace" is reached bob is already Read with no override, and the old hash is what makes
    // this record differ.
    UserRecord replaced = *store->get("bob");
    replaced.role = Role::Read;
    // The entries run in this order on one store and build on each other: "revoke" needs the
    // override that "grant" made, and "drop" needs the carol that "create" added.
    const std::pair<const char*, std::function<bool(UserStore&)>> changes[] = {
        {"create", [](UserStore& s) { return s.create_user("carol", "pw", Role::Read).has_value(); }},
        {"role", [](UserStore& s) { return s.update_user("bob", std::nullopt, Role::Read).has_value(); }},
        {"password", [](UserStore& s) { return s.update_user("bob", std::string("pw2"), std::nullopt).has_value(); }},
        {"grant", [](UserStore& s) { return s.grant_db_role("bob", "sales", Role::Read).has_value(); }},
        {"revoke", [](UserStore& s) { return s.revoke_db_role("bob", "sales").has_value(); }},
        {"replace", [&](UserStore& s) { return s.put_record(replaced).has_value(); }},
        {"drop", [](UserStore& s) { return s.drop_user("carol").has_value(); }},
    };
    for (const auto& [what, change] : changes) {
        const uint64_t before = store->changes();
        ASSERT_TRUE(change(*store)) << what;
        // Only growth is required, not a step of one, so an operation may raise the count more
        // than once.
        EXPECT_GT(store->changes(), before) << what;
    }
    const uint64_t before = store->changes();
    EXPECT_FALSE(store->drop_user("nobody"));
    EXPECT_FALSE(store->revoke_db_role("bob", "hr"));
    EXPECT_FALSE(store->create_user("bob", "pw", Role::Read));
    // Looking up a role is a read and must not move the count. It succeeds because put_record kept
    // bob's id.
    EXPECT_TRUE(store->session_role("bob", replaced.id, "tavri"));
    EXPECT_EQ(store->changes(), before);
    // A copy carries the count along.
    EXPECT_EQ(store->detached().changes(), before);
}

TEST(UserStore, BadFilesAreNotAFirstStart) {
    TempDir dir;
    ASSERT_TRUE(base::make_dirs(dir.path + "/_auth"));
    std::string path = dir.path + "/_auth/users.json";
    // An existing file that is empty or of the wrong shape is an error. Taken for a first start,
    // it would bring a new administrator and lose the accounts. The third text fails on its role,
    // which is in the display spelling.
    for (const char* text : {"", "{}", R"([{"username":"a","password_hash":"h","role":"readWrite"}])"}) {
        ASSERT_TRUE(base::write_file(path, text));
        auto s = UserStore::open(dir.path);
        ASSERT_FALSE(s) << text;
        EXPECT_TRUE(s.error().starts_with("failed to parse users.json: ")) << s.error();
    }
    // Records without verifier fields, extra members and repeated names load; the later wins.
    ASSERT_TRUE(base::write_file(
        path, R"([{"username":"a","password_hash":"h1","role":"read","extra":1},{"username":"a","password_hash":"h2","role":{"admin":null}}])"));
    auto s = UserStore::open(dir.path);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->get("a")->password_hash, "h2");
    EXPECT_EQ(s->get("a")->role, Role::Admin);
    // The file was read successfully, so no administrator is added even though none of that name
    // is listed.
    EXPECT_FALSE(s->get("admin"));
    // A known account without a verifier gets an open error, unlike an unknown name, which is
    // answered with a fake verifier.
    auto first = scram::server_first("n,,n=a,r=x", *s);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with("user 'a' has no SCRAM verifier"));
}
