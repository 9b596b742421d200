/*
 * Writes small index files into temporary directories and opens them again, checking both the
 * values read back and the refusal of damaged files. A writer is created with its totals, takes
 * documents and then terms, and makes the file with finish; only then can the reader map it. The
 * damage cases reuse one good file and cut or patch its bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "doc/fts/mmap_text_index.h"

namespace {

// Gives a test its own directory and removes it with its contents on scope exit, including the
// early return of a failed ASSERT.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/tavri_mtidx_XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::string read_all(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Truncation matters because the damage cases reuse one path: a short case must not keep the tail
// of a longer one.
void write_all(const std::string& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// Uses EXPECT because ASSERT only compiles in functions returning void. The terms are not in
// sorted order, which is harmless here since the damage cases look up no term.
std::string write_sample(const std::string& dir) {
    std::string path = dir + "/coll.mtidx";
    auto w = tavri::TextIndexFileWriter::create(path, {"title", "meta.author"}, 5, 2);
    EXPECT_TRUE(w.has_value());
    EXPECT_TRUE(w->push_doc(3, 2).has_value());
    EXPECT_TRUE(w->push_doc(9, 3).has_value());
    EXPECT_TRUE(w->push_term("apple", {{3, 1}, {9, 2}}).has_value());
    EXPECT_TRUE(w->push_term("app", {{9, 1}}).has_value());  // order is the caller's; lookups bisect
    EXPECT_TRUE(w->finish().has_value());
    return path;
}

}  // namespace

TEST(MmapTextIndex, WriteThenOpenRoundTrip) {
    TempDir d;
    std::string path = d.path + "/coll.mtidx";
    // The totals are announced up front: 5 terms is the sum of the document lengths 2 and 3, over
    // 2 documents.
    auto w = tavri::TextIndexFileWriter::create(path, {"title", "meta.author"}, 5, 2);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->push_doc(3, 2));
    ASSERT_TRUE(w->push_doc(9, 3));
    // Terms go in sorted order because find_term bisects; their positions 0, 1 and 2 are the
    // results expected below.
    ASSERT_TRUE(w->push_term("app", {{9, 1}}));
    ASSERT_TRUE(w->push_term("apple", {{3, 1}, {9, 2}}));
    ASSERT_TRUE(w->push_term("b", {{3, 1}}));
    ASSERT_TRUE(w->finish());
    EXPECT_FALSE(std::filesystem::exists(d.path + "/coll.mtidx.tmp"));

    auto idx = tavri::MmapTextIndex::open(path);
    ASSERT_TRUE(idx.has_value()) << idx.error().message;
    EXPECT_EQ(idx->fields(), (std::vector<std::string>{"title", "meta.author"}));
    EXPECT_EQ(idx->total_terms(), 5u);
    EXPECT_EQ(idx->doc_count(), 2u);
    EXPECT_EQ(idx->term_count(), 3u);
    EXPECT_EQ(idx->doc_length(9), 3u);
    EXPECT_EQ(idx->doc_length(3), 2u);
    // Id 4 lies between the stored ids 3 and 9, so the lookup must miss and not return a
    // neighbour.
    EXPECT_FALSE(idx->doc_length(4));
    EXPECT_EQ(idx->find_term("app"), 0u);
    EXPECT_EQ(idx->find_term("apple"), 1u);
    EXPECT_EQ(idx->find_term("b"), 2u);
    // "ap" sorts before the first term and "c" after the last, which covers both ends of the
    // bisection.
    EXPECT_FALSE(idx->find_term("ap"));
    EXPECT_FALSE(idx->find_term("c"));
    auto e = idx->term_entry(1);
    ASSERT_TRUE(e);
    auto posts = idx->postings(*e);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].doc_id, 9u);
    EXPECT_EQ(posts[1].frequency, 2u);
    // The offset counts bytes within the postings: "app" comes first, and its single posting takes
    // 12 bytes.
    EXPECT_EQ(e->postings_offset, 12u);
}

TEST(MmapTextIndex, EmptyIndexOpensCleanly) {
    TempDir d;
    std::string path = d.path + "/e.mtidx";
    auto w = tavri::TextIndexFileWriter::create(path, {}, 0, 0);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->finish());
    // With no fields, documents or terms, just the 10 leading bytes and the 32-byte counts block
    // remain.
    EXPECT_EQ(std::filesystem::file_size(path), 10u + 32u);
    auto idx = tavri::MmapTextIndex::open(path);
    ASSERT_TRUE(idx.has_value());
    EXPECT_EQ(idx->doc_count(), 0u);
    EXPECT_FALSE(idx->find_term("x"));
}

TEST(MmapTextIndex, IncompleteDocTableIsRefused) {
    TempDir d;
    auto w = tavri::TextIndexFileWriter::create(d.path + "/x.mtidx", {"f"}, 1, 2);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->push_doc(1, 1));
    auto r = w->finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "doc table incomplete: 1 of 2 pushed");
    // A failed finish must leave nothing at the final path for a later open to pick up.
    EXPECT_FALSE(std::filesystem::exists(d.path + "/x.mtidx"));
}

TEST(MmapTextIndex, DamagedFramesAreRefusedWithExactMessages) {
    TempDir d;
    std::string good = read_all(write_sample(d.path));
    // Offset of the counts block: 10 + (2 + 5) + (2 + 11).
    const size_t counts = 10 + 7 + 13;
    struct Case { std::string name, bytes, message; };
    // Field names start at byte 10, each with a 2-byte length. Cutting at 11 splits the first
    // length, cutting at 14 leaves two letters of "title", and byte 12 is its first letter. The
    // version bytes need an explicit length of 4 because they contain zeros.
    std::vector<Case> cases = {
        {"empty", "", "not an TATI file"},
        {"nine bytes", good.substr(0, 9), "not an TATI file"},
        {"bad magic", "TATX" + good.substr(4), "not an TATI file"},
        {"version", good.substr(0, 4) + std::string("\x02\0\0\0", 4) + good.substr(8), "unsupported TATI version"},
        {"field table", good.substr(0, 11), "truncated field table"},
        {"field name", good.substr(0, 14), "truncated field name"},
        {"field utf8", good.substr(0, 12) + "\xff" + good.substr(13), "field name not UTF-8"},
        {"inside counts", good.substr(0, counts + 20), "truncated header"},
        {"one byte more", good + "x", "TATI length mismatch"},
        {"one byte less", good.substr(0, good.size() - 1), "TATI length mismatch"},
    };
    for (const auto& c : cases) {
        std::string p = d.path + "/case.mtidx";
        write_all(p, c.bytes);
        auto r = tavri::MmapTextIndex::open(p);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    EXPECT_FALSE(tavri::MmapTextIndex::open(d.path + "/missing.mtidx").has_value());
}
