/*
 * Feeds small documents, built in memory, to the text extractor and compares what comes back. The
 * content type picks the treatment: plain text, markup, JSON, Office ZIP packages or PDF. The
 * result is optional, so the checks keep an empty text apart from no text at all. Two helpers
 * build real ZIP and PDF bytes, so no sample files are needed on disk.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

#include "doc/fts/fts_extract.h"

namespace {

using tavri::fts::extract_text;

// A ZIP archive (deflate) holding the given members.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members) {
    // A fixed 1 MiB output buffer: the finished archive has to fit in it.
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& [name, data] : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        // The size has to be set before the header is written, since libarchive accepts no more
        // data for an entry than its header announced.
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    }
    // Closing writes the ZIP central directory, so `used` holds the full archive length only from
    // here on.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

// A one-page PDF showing `text`, with a correct cross-reference table.
std::string make_pdf(const std::string& text) {
    // `text` goes unescaped into a PDF literal string, so it must hold no backslash or unbalanced
    // parenthesis.
    std::string stream = "BT /F1 12 Tf 72 712 Td (" + text + ") Tj ET";
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objs.size(); ++i) {
        // The offset is taken before the object is appended, because the cross-reference table
        // needs the position of its first byte. Object numbers start at 1, so objs[0] is object 1,
        // the catalog named by /Root.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        // A cross-reference entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space,
        // the letter, a space and the newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace

TEST(FtsExtract, ContentTypeSelection) {
    // The type is matched without regard to case, and each tag turns into one space.
    EXPECT_EQ(extract_text("<b>x</b>", "TEXT/HTML"), " x ");
    EXPECT_EQ(extract_text("<b>x</b>", "text/html; charset=utf-8"), " x ");
    EXPECT_EQ(extract_text("<b>x</b>", "application/xml"), " x ");
    // With this type the markup comes back untouched, as plain text, unlike application/xml above.
    EXPECT_EQ(extract_text("<b>x</b>", "text/xml; charset=utf-8"), "<b>x</b>");
    EXPECT_FALSE(extract_text(R"({"a":"x"})", "application/json; charset=utf-8"));
    EXPECT_FALSE(extract_text("<p>x</p>", "application/xhtml+xml"));
    // A mere beginning of a known type does not count as a match.
    EXPECT_FALSE(extract_text("abc", "app"));
    EXPECT_EQ(extract_text("", "text/plain"), "");
}

TEST(FtsExtract, MarkupPlainAndJson) {
    EXPECT_EQ(tavri::fts::strip_markup("<p>Hello</p><p>World</p>"), " Hello  World ");
    // The space is put out at '>', even without an opening '<', so "a > b" gets three spaces. An
    // unclosed tag, as in the next check, is dropped and adds none.
    EXPECT_EQ(tavri::fts::strip_markup("a > b"), "a   b");
    EXPECT_EQ(tavri::fts::strip_markup("<b>un</b>finished <i"), " un finished ");
    // Bytes that are not UTF-8 make plain text fail, while in markup each bad byte becomes U+FFFD.
    EXPECT_FALSE(extract_text("\xFF\xFE", "text/plain"));
    EXPECT_EQ(extract_text("\xFF\xFE", "text/html"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // String values are joined by one space in document order; keys, numbers and null add nothing.
    EXPECT_EQ(extract_text(R"({"a": "x", "b": [1, "y", {"c": "z"}], "d": null})", "application/json"), "x y z");
    EXPECT_FALSE(extract_text("[1, 2, true]", "application/json"));
    // An empty string keeps its place in the join, hence two spaces.
    EXPECT_EQ(extract_text(R"(["a", "", "b"])", "application/json"), "a  b");
    EXPECT_FALSE(extract_text("{broken", "application/json"));
}

TEST(FtsExtract, OfficeDocumentsFromZipMembers) {
    const char* sheet = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    const char* word = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    std::string xlsx = make_zip({{"xl/sharedStrings.xml",
                                  R"(<?xml version="1.0"?><sst><si><t>Name</t></si><si><t xml:space="preserve">  Price </t></si><si><t></t></si></sst>)"}});
    // Cell strings are trimmed and empty ones skipped, so neither the padding around Price nor the
    // third cell leaves extra spaces.
    EXPECT_EQ(extract_text(xlsx, sheet), "Name Price");
    EXPECT_FALSE(extract_text(make_zip({{"xl/other.xml", "<t>x</t>"}}), sheet));
    std::string docx = make_zip({{"word/document.xml", "<w:document><w:p><w:t>Hello docx</w:t></w:p></w:document>"}});
    EXPECT_EQ(extract_text(docx, word), "Hello docx");
    // A document with nothing but blanks gives no text, not an empty one.
    EXPECT_FALSE(extract_text(make_zip({{"word/document.xml", "<w:p>  </w:p>"}}), word));
    EXPECT_FALSE(extract_text("not a zip at all", word));
}

TEST(FtsExtract, PdfText) {
    auto t = extract_text(make_pdf("Quarterly report"), "application/pdf");
    ASSERT_TRUE(t);
    // Searches for the phrase instead of comparing the whole text, so whitespace added around it
    // by the PDF reader does not matter.
    EXPECT_NE(t->find("Quarterly report"), std::string::npos) << *t;
    EXPECT_FALSE(extract_text("%PDF-1.4 garbage", "application/pdf"));
}
