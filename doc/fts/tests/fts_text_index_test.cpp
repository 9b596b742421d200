#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "base/json.h"
#include "doc/fts/fts_text_index.h"
#include "doc/fts/fts_tokenizer.h"

namespace {

base::Document J(const char* text) { return *base::parse_json(text); }

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/tavri_fts_XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Every file and resident posting of the term, as (id, tf), skipping removed file documents.
std::vector<std::pair<uint64_t, uint32_t>> live_postings(const tavri::TextIndex& idx, const std::string& term) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    if (idx.file())
        if (auto i = idx.file()->find_term(term))
            for (auto p : idx.file()->postings(*idx.file()->term_entry(*i)))
                if (!idx.removed().contains(p.doc_id)) out.emplace_back(p.doc_id, p.frequency);
    if (auto it = idx.postings().find(term); it != idx.postings().end())
        for (auto p : it->second) out.emplace_back(p.doc_id, p.frequency);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(TextIndex, DocumentTextTakesStringsAndStringElementsOnly) {
    tavri::TextIndex idx({"title", "tags", "items.name", "meta.author", "n"});
    auto doc = J(R"({"title":"Quick fox","tags":["red",5,["blue"],"green"],"items":[{"name":"x"}],
                    "meta":{"author":"Ann"},"n":42})");
    EXPECT_EQ(idx.document_text(doc), "Quick fox red green Ann");
}

TEST(TextIndex, IndexReindexAndRemoveKeepTheInvariants) {
    tavri::TextIndex idx({"t"});
    idx.index_document(1, J(R"({"t":"fox fox dog"})"));
    idx.index_document(2, J(R"({"t":"dog"})"));
    EXPECT_EQ(idx.total_terms(), 4u);
    EXPECT_EQ(idx.doc_freq("dog"), 2u);
    EXPECT_EQ(live_postings(idx, "fox"), (std::vector<std::pair<uint64_t, uint32_t>>{{1, 2}}));

    idx.index_document(1, J(R"({"t":"cat"})"));  // re-index replaces postings and length
    EXPECT_EQ(idx.total_terms(), 2u);
    EXPECT_EQ(idx.postings().count("fox"), 0u);
    EXPECT_EQ(idx.doc_freq("dog"), 1u);

    idx.index_document(2, J(R"({"t":"the and of"})"));  // only stop words: out of the index
    EXPECT_EQ(idx.live_doc_count(), 1u);
    EXPECT_EQ(idx.postings().count("dog"), 0u);
    idx.remove_document(77);  // not indexed: nothing
    idx.remove_document(1);
    EXPECT_EQ(idx.live_doc_count(), 0u);
    EXPECT_TRUE(idx.postings().empty());
    EXPECT_EQ(idx.total_terms(), 0u);
}

TEST(TextIndex, FileAndResidentLayersMergeOnWrite) {
    TempDir d;
    tavri::TextIndex idx({"t"});
    idx.set_path(d.path + "/c.mtidx");
    idx.index_document(1, J(R"({"t":"apple banana"})"));
    idx.index_document(2, J(R"({"t":"apple cherry cherry"})"));
    idx.index_document(3, J(R"({"t":"zebra"})"));
    ASSERT_TRUE(idx.write_file());
    ASSERT_TRUE(idx.file());
    EXPECT_EQ(idx.resident_doc_count(), 0u);
    EXPECT_EQ(idx.live_doc_count(), 3u);
    EXPECT_EQ(idx.live_term_total(), 6u);

    // Remove a file document twice (counted once), re-index another, add a new one.
    idx.remove_document(3);
    idx.remove_document(3);
    EXPECT_EQ(idx.removed_terms(), 1u);
    idx.index_document(1, J(R"({"t":"apple apple"})"));
    EXPECT_EQ(idx.live_doc_count(), 2u);  // doc 1 moved from the file to the resident layer
    idx.index_document(0, J(R"({"t":"apple"})"));
    EXPECT_EQ(idx.doc_freq("appl"), 2u + 2u);  // file postings of removed docs still count

    ASSERT_TRUE(idx.write_file());
    const auto& f = *idx.file();
    EXPECT_EQ(f.doc_count(), 3u);
    EXPECT_EQ(f.doc_record(0).first, 0u);
    EXPECT_EQ(f.doc_record(1), (std::pair<uint64_t, uint32_t>{1, 2}));
    EXPECT_EQ(f.doc_record(2).first, 2u);
    EXPECT_FALSE(f.find_term("zebra"));   // all its postings belonged to the removed document
    EXPECT_FALSE(f.find_term("banana"));  // doc 1 no longer holds it
    EXPECT_EQ(live_postings(idx, "appl"), (std::vector<std::pair<uint64_t, uint32_t>>{{0, 1}, {1, 2}, {2, 1}}));
    EXPECT_EQ(f.total_terms(), 1u + 2u + 3u);
    // Terms are in unsigned byte order.
    std::string prev;
    for (uint32_t i = 0; i < f.term_count(); ++i) {
        std::string t(f.term_entry(i)->text);
        EXPECT_LT(prev, t);
        prev = t;
    }
}

TEST(TextIndex, UnchangedIndexIsNotRewrittenButAMissingFileIs) {
    TempDir d;
    std::string path = d.path + "/c.mtidx";
    tavri::TextIndex idx({"t"});
    idx.set_path(path);
    idx.index_document(5, J(R"({"t":"hello world"})"));
    ASSERT_TRUE(idx.write_file());
    // A rewrite renames a new file into place, so the inode tells whether one happened.
    struct stat before {}, after {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(idx.write_file());
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    std::filesystem::remove(path);
    ASSERT_TRUE(idx.write_file());
    auto reopened = tavri::MmapTextIndex::open(path);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->doc_length(5), 2u);
}

TEST(TextIndex, FailedWriteRemovesTheStaleFile) {
    TempDir d;
    std::string path = d.path + "/c.mtidx";
    tavri::TextIndex idx({"t"});
    idx.set_path(path);
    idx.index_document(1, J(R"({"t":"first"})"));
    ASSERT_TRUE(idx.write_file());
    idx.index_document(2, J(R"({"t":"second"})"));
    // The temporary name is taken by a directory, so the next write fails.
    std::filesystem::create_directory(d.path + "/c.mtidx.tmp");
    ASSERT_FALSE(idx.write_file());
    EXPECT_FALSE(std::filesystem::exists(path));
    // The index itself still answers from its old mapping and resident layer.
    EXPECT_EQ(idx.live_doc_count(), 2u);
}
