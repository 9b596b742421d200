// Operator commands: ping, disk_usage, proc_status, archive_status and the WORM lock commands.
#include <sys/stat.h>

#include <filesystem>

#include "server/src/common/core_settings.h"
#include "server/src/native/commands/families.h"
#include "server/src/common/proc_stats.h"
#include "server/src/common/request_fields.h"

namespace tavri::server::handler {

namespace {

// Names and enumerators share one order, because the enumerator indexes both this array and the
// totals. Adding a counter means changing both lists, the array size 11 in walk and
// disk_usage_reply, the bound of the summing loop and the list that builds the reply.
constexpr const char* kCounters[] = {"documents", "documents_mmap", "sql", "tsdb", "rec", "blobs",
                                     "fts", "tavmem", "messaging", "pitr_archive", "system"};
enum { kDocuments, kDocumentsMmap, kSql, kTsdb, kRec, kBlobs, kFts, kTavmem, kMessaging, kPitr, kSystem };

// Descends depth first and adds the size of what is not a directory to the counters. Entries that
// cannot be read are skipped, so the totals are a best effort over a tree that may change during
// the walk.
void walk(const std::filesystem::path& dir, const std::filesystem::path& root, uint64_t (&totals)[11]) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code sec;
        // The status is that of a link itself, so a link to a directory is not entered and cannot
        // cause a loop. The lstat below then counts the link's own size, not its target's.
        auto st = it->symlink_status(sec);
        if (sec) continue;
        if (std::filesystem::is_directory(st)) {
            walk(it->path(), root, totals);
            continue;
        }
        struct stat lst{};
        if (::lstat(it->path().c_str(), &lst) != 0) continue;
        // This is the file's length, not the blocks it occupies, so a sparse file counts in full.
        uint64_t size = static_cast<uint64_t>(lst.st_size);
        // Matching on the path below the root keeps the root's own directories out of it: with
        // root "/srv/sql/data", the file "/srv/sql/data/a.bdat" becomes "a.bdat" and counts as
        // documents, not as sql.
        auto rel = it->path().lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") rel = it->path();
        int counter = -1;
        // The first matching component from the top decides, so "shop/_blobs/sql/x" counts as
        // blobs. The file name is a component too: a file "_audit.log" counts as system.
        for (const auto& comp : rel) {
            std::string c = comp.string();
            if (c == "sql") counter = kSql;
            else if (c == "tsdb") counter = kTsdb;
            else if (c == "rec") counter = kRec;
            else if (c == "_blobs") counter = kBlobs;
            else if (c == "_fts") counter = kFts;
            else if (c == "_archive") counter = kPitr;
            else if (c.starts_with("_auth") || c.starts_with("_audit") || c.starts_with("_profile")) counter = kSystem;
            else if (c.starts_with("_mqtt") || c.starts_with("_amqp")) counter = kMessaging;
            else if (c.starts_with("_tavmem")) counter = kTavmem;
            if (counter >= 0) break;
        }
        if (counter >= 0) {
            totals[counter] += size;
        } else {
            // Whatever matched no name is a document file. A 4096-byte ".bdat" file adds 4096 to
            // documents and again to documents_mmap, which is a part of documents and not a
            // separate share.
            totals[kDocuments] += size;
            auto ext = it->path().extension();
            if (ext == ".bdat" || ext == ".bopts") totals[kDocumentsMmap] += size;
        }
    }
}

std::string disk_usage_reply() {
    std::string dir = startup::env_text("TAVRI_DATA").value_or("./tavri_data");
    uint64_t totals[11] = {};
    walk(dir, dir, totals);
    uint64_t total = 0;
    // The mapped part is left out because documents already holds it: documents 100, of which 60
    // mapped, and sql 40 give a total of 140, not 200.
    for (int i = 0; i < 11; ++i)
        if (i != kDocumentsMmap) total += totals[i];
    base::Object engines;
    for (int i : {kDocuments, kDocumentsMmap, kSql, kTsdb, kRec, kBlobs, kTavmem, kMessaging, kFts, kPitr, kSystem})
        engines.push_back_unchecked(kCounters[i], base::Document::unsigned_integer(totals[i]));
    base::Object o;
    o.push_back_unchecked("path", base::Document(dir));
    o.push_back_unchecked("total_bytes", base::Document::unsigned_integer(total));
    o.push_back_unchecked("engines", base::Document(std::move(engines)));
    return ok_reply(base::Document(std::move(o)));
}

// The document a WORM command names: the collection and its "doc_id".
struct WormTarget {
    std::string collection;
    uint64_t doc_id = 0;
};

// The error side holds a finished reply, so the callers return it as it is.
std::expected<WormTarget, std::string> worm_target(Command& c) {
    if (!c.collection) return std::unexpected(error_reply(kMissingCollection));
    auto id = fields::non_negative_integer(c.request.get("doc_id"));
    if (!id) return std::unexpected(error_reply("missing or invalid 'doc_id' (u64)"));
    return WormTarget{*c.collection, *id};
}

}  // namespace

namespace ops_family {

std::string ping(Command&) { return ok_reply(base::Document("pong")); }

std::string disk_usage(Command&) { return disk_usage_reply(); }

std::string proc_status(Command&) { return ok_reply(proc_stats::proc_status()); }

std::string worm_lock(Command& c) {
    auto t = worm_target(c);
    if (!t) return t.error();
    auto until = fields::non_negative_integer(c.request.get("locked_until_micros"));
    if (!until) return error_reply("missing or invalid 'locked_until_micros' (u64)");
    // Both fields are checked before this call, so a malformed request changes nothing. The
    // collection is not passed because the handle was made for it.
    auto r = c.docs.worm_lock(t->doc_id, *until);
    if (!r) return engine_error_reply(r.error());
    base::Object o;
    o.push_back_unchecked("locked", base::Document(true));
    o.push_back_unchecked("doc_id", base::Document::unsigned_integer(t->doc_id));
    // Echoes the time that was asked for; worm_status reports the engine's value.
    o.push_back_unchecked("locked_until_micros", base::Document::unsigned_integer(*until));
    return ok_reply(base::Document(std::move(o)));
}

std::string worm_release(Command& c) {
    auto t = worm_target(c);
    if (!t) return t.error();
    auto r = c.docs.worm_release(t->doc_id);
    if (!r) return engine_error_reply(r.error());
    base::Object o;
    o.push_back_unchecked("released", base::Document(true));
    o.push_back_unchecked("doc_id", base::Document::unsigned_integer(t->doc_id));
    return ok_reply(base::Document(std::move(o)));
}

std::string worm_status(Command& c) {
    auto t = worm_target(c);
    if (!t) return t.error();
    auto r = c.docs.worm_status(t->doc_id);
    if (!r) return engine_error_reply(r.error());
    base::Object o;
    o.push_back_unchecked("doc_id", base::Document::unsigned_integer(t->doc_id));
    o.push_back_unchecked("locked_until_micros", base::Document::unsigned_integer(*r));
    return ok_reply(base::Document(std::move(o)));
}

// Needs no collection, unlike the WORM commands, and passes the engine's document through as the
// reply.
std::string archive_status(Command& c) {
    auto r = c.docs.archive_status();
    if (!r) return engine_error_reply(r.error());
    return ok_reply(std::move(*r));
}

}  // namespace ops_family

}  // namespace tavri::server::handler
