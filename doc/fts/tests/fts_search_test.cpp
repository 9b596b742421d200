/*
 * Checks BM25 ranking and snippet building for the text index of JSON documents. Rankings are
 * compared with a second, plain computation and with values worked out by hand, for documents in
 * the index file, in memory, or in both. The index counts and tokenizes; the search turns those
 * counts into scores, sorted from high to low with ties by id. Snippets need no index: they match
 * the stemmed query words against a raw text and cut passages around the matches.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "doc/fts/fts_search.h"
#include "doc/fts/fts_text_index.h"
#include "doc/fts/fts_tokenizer.h"

namespace {

// Wraps the text in field "t", the one field that the indexes here are built over.
base::Document doc_of(const std::string& text) {
    base::Document d = base::Document::object();
    d.set("t", base::Document(text));
    return d;
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/tavri_bm25_XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Independent BM25 over plain token lists (k1 1.2, b 0.75), for comparison.
std::map<uint64_t, double> reference_scores(const std::map<uint64_t, std::vector<std::string>>& docs,
                                            const std::vector<std::string>& query) {
    const double k1 = 1.2, b = 0.75;
    double n = static_cast<double>(docs.size()), total = 0;
    for (const auto& [id, toks] : docs) total += static_cast<double>(toks.size());
    // The average length is kept at 1 or more, so it can be divided by.
    double avgdl = std::max(1.0, total / n);
    std::map<uint64_t, double> out;
    // A word given twice in the query is scored twice, which the "brown brown" query relies on.
    for (const auto& q : query) {
        double df = 0;
        for (const auto& [id, toks] : docs) df += std::count(toks.begin(), toks.end(), q) > 0 ? 1 : 0;
        if (df == 0) continue;
        // The 1 inside the logarithm keeps the weight above zero even for a word found in every
        // document: with n = 1 and df = 1 it is ln(0.5 / 1.5 + 1) = ln(4/3).
        double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
        for (const auto& [id, toks] : docs) {
            double tf = static_cast<double>(std::count(toks.begin(), toks.end(), q));
            // Skipping documents without the word keeps them out of the map, so its size is the
            // expected number of hits.
            if (tf == 0) continue;
            double dl = static_cast<double>(toks.size());
            // For one occurrence in a document of average length the factor is 2.2 / (1 + 1.2) =
            // 1, leaving just the idf.
            out[id] += idf * (tf * (k1 + 1)) / (tf + k1 * (1 - b + b * dl / avgdl));
        }
    }
    return out;
}

}  // namespace

TEST(Bm25, OneDocumentOneWordScoresLnFourThirds) {
    tavri::TextIndex idx({"t"});
    idx.index_document(1, doc_of("zebra"));
    auto hits = tavri::fts::search(idx, "zebra", 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_DOUBLE_EQ(hits[0].score, 0.28768207245178085);
    // Ten tokens, one of them the term: avgdl = dl, so the score is the idf again.
    tavri::TextIndex ten({"t"});
    ten.index_document(4, doc_of("zebra lion tiger horse camel llama sheep goat mouse eagle"));
    EXPECT_DOUBLE_EQ(tavri::fts::search(ten, "zebra", 10).at(0).score, std::log(4.0 / 3.0));
}

TEST(Bm25, MatchesAnIndependentReferenceAcrossBothLayers) {
    TempDir d;
    const std::vector<std::string> texts = {
        "quick brown fox jumps over lazy dog", "lazy dog sleeps", "brown bear eats honey honey honey",
        "fox and hound", "quick quick quick", "nothing relevant here at all",
    };
    tavri::TextIndex idx({"t"});
    // The path has to be set before write_file(), which puts the index there.
    idx.set_path(d.path + "/c.mtidx");
    std::map<uint64_t, std::vector<std::string>> ref;
    for (size_t i = 0; i < texts.size(); ++i) {
        idx.index_document(i + 1, doc_of(texts[i]));
        ref[i + 1] = tavri::fts::tokenize(texts[i]);
        if (i == 3) {
            ASSERT_TRUE(idx.write_file());  // first four in the file, the rest resident
        }
    }
    // Re-index a resident document.
    idx.index_document(6, doc_of("lazy lazy cat"));
    ref[6] = tavri::fts::tokenize("lazy lazy cat");

    for (const char* q : {"quick fox", "lazy dog", "honey", "brown brown", "missing words"}) {
        auto want = reference_scores(ref, tavri::fts::tokenize(q));
        // The limit is far above the number of documents, so no hit is cut off.
        auto hits = tavri::fts::search(idx, q, 100);
        ASSERT_EQ(hits.size(), want.size()) << q;
        for (size_t i = 0; i < hits.size(); ++i) {
            // Compared by id, not by rank, with a small tolerance for rounding when the terms are
            // added up in another order.
            EXPECT_NEAR(hits[i].score, want[hits[i].doc_id], 1e-12) << q;
            if (i > 0) {
                EXPECT_GE(hits[i - 1].score, hits[i].score) << q;
            }
        }
    }
}

TEST(Bm25, ReindexedFileDocumentIsScoredOnceFromItsResidentState) {
    TempDir d;
    tavri::TextIndex idx({"t"});
    idx.set_path(d.path + "/c.mtidx");
    idx.index_document(1, doc_of("owl owl owl"));
    idx.index_document(2, doc_of("owl"));
    ASSERT_TRUE(idx.write_file());
    idx.index_document(1, doc_of("owl cat"));
    // The file still has a posting for document 1 with three occurrences. It must be passed over,
    // or the document would show up twice or with its old count.
    auto hits = tavri::fts::search(idx, "owl", 10);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_NE(hits[0].doc_id, hits[1].doc_id);
    // Doc 1 now has tf 1 and length 2, doc 2 tf 1 and length 1: doc 2 ranks first.
    EXPECT_EQ(hits[0].doc_id, 2u);
}

TEST(Bm25, TiesByIdLimitAndEmptyQueries) {
    tavri::TextIndex idx({"t"});
    // Added in descending id order, so the ascending result cannot come from insertion order.
    idx.index_document(9, doc_of("same words"));
    idx.index_document(3, doc_of("same words"));
    idx.index_document(5, doc_of("other words"));
    auto hits = tavri::fts::search(idx, "same", 10);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].doc_id, 3u);
    EXPECT_EQ(hits[1].doc_id, 9u);
    EXPECT_EQ(tavri::fts::search(idx, "words", 1).size(), 1u);
    EXPECT_TRUE(tavri::fts::search(idx, "words", 0).empty());
    EXPECT_TRUE(tavri::fts::search(idx, "the and of", 10).empty());
    // An index without documents has no average length to work with and simply gives no hits.
    EXPECT_TRUE(tavri::fts::search(tavri::TextIndex({"t"}), "words", 10).empty());
}

TEST(Bm25, RemovedFileDocumentsNeverScoreAndIdfStaysNonNegative) {
    TempDir d;
    tavri::TextIndex idx({"t"});
    idx.set_path(d.path + "/c.mtidx");
    for (uint64_t id = 1; id <= 5; ++id) idx.index_document(id, doc_of("common"));
    idx.index_document(6, doc_of("rare"));
    ASSERT_TRUE(idx.write_file());
    for (uint64_t id = 2; id <= 5; ++id) idx.remove_document(id);
    idx.remove_document(6);
    // N = 1 while the file still counts df = 5 for the term.
    auto hits = tavri::fts::search(idx, "common", 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].doc_id, 1u);
    EXPECT_GE(hits[0].score, 0.0);
    // Removed documents stay in the file's df until the next write, so df can exceed N. The bare
    // formula would give ln(-3.5 / 5.5 + 1), about -1.01, so the function has to hold the weight
    // at zero or above.
    EXPECT_GE(tavri::fts::bm25_idf(1, 5), 0.0);
    EXPECT_DOUBLE_EQ(tavri::fts::bm25_idf(1, 1), std::log(4.0 / 3.0));
}

TEST(Snippets, MarksStemmedMatchesKeepingCase) {
    // Matching goes by stem, so both forms of "run" are marked, while the text keeps its own
    // spelling. The last two arguments are the window size and the highest number of passages.
    auto s = tavri::fts::build_snippets("Running runs fast", "run", 100, 3);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].text, "<mark>Running</mark> <mark>runs</mark> fast");
    EXPECT_EQ(s[0].matches, 2u);
    EXPECT_EQ(s[0].start, 0u);
}

TEST(Snippets, WindowsMergeOrderAndCut) {
    std::string text = std::string(50, 'a') + " match " + std::string(100, 'b') + " match match " + std::string(50, 'c');
    auto s = tavri::fts::build_snippets(text, "match", 10, 5);
    // Half the window, 5 bytes, goes on each side of a match. The first match covers bytes 51 to
    // 55, so its passage starts at 46. The two later matches are close enough for their windows to
    // overlap and become one passage, giving 2 in all.
    ASSERT_EQ(s.size(), 2u);
    // The passage with two distinct... both passages hold one distinct word; the earlier first.
    EXPECT_LT(s[0].start, s[1].start);
    EXPECT_EQ(s[0].text, "aaaa <mark>match</mark> bbbb");
    EXPECT_EQ(s[0].start, 46u);
    auto one = tavri::fts::build_snippets(text, "match", 10, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].start, 46u);
    // A match at the very end ends the passage at the text length.
    auto end = tavri::fts::build_snippets("xx yy zz match", "match", 4, 1);
    ASSERT_EQ(end.size(), 1u);
    // The match starts at byte 9 and the half window is 2, so the passage starts at byte 7, the
    // second z.
    EXPECT_EQ(end[0].text, "z <mark>match</mark>");
}

TEST(Snippets, TextAroundMarksIsHtmlEscaped) {
    auto s = tavri::fts::build_snippets("<b>fox</b> & \"dog\"", "fox dog", 100, 1);
    ASSERT_EQ(s.size(), 1u);
    // The pieces of text are escaped, but not the mark tags put between them, so the result can be
    // used as HTML with just the marks active.
    EXPECT_EQ(s[0].text, "&lt;b&gt;<mark>fox</mark>&lt;/b&gt; &amp; &quot;<mark>dog</mark>&quot;");
}

TEST(Snippets, NothingToShow) {
    EXPECT_TRUE(tavri::fts::build_snippets("", "fox", 10, 1).empty());
    // Whole words are compared, so the x inside "fox" is no match.
    EXPECT_TRUE(tavri::fts::build_snippets("a fox", "x", 10, 1).empty());
    EXPECT_TRUE(tavri::fts::build_snippets("a fox", "the", 10, 1).empty());
    EXPECT_TRUE(tavri::fts::build_snippets("a fox", "fox", 0, 1).empty());
    EXPECT_TRUE(tavri::fts::build_snippets("a fox", "fox", 10, 0).empty());
}

TEST(Snippets, WindowEdgesNeverSplitCharacters) {
    std::string text = "ééééé fox ééééé";
    auto s = tavri::fts::build_snippets(text, "fox", 5, 1);  // half = 2 bytes: lands inside é
    ASSERT_EQ(s.size(), 1u);
    // The edges land at bytes 9 and 16, each in the middle of a two-byte é. Both move outward, to
    // 8 and 17, so the passage is slightly longer than asked but keeps whole characters.
    EXPECT_EQ(s[0].text, "é <mark>fox</mark> é");
}
