// Editor and writer tests: set operations, the fixed layout, the capacity
// rule and xml_write.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/unit/xml_fixture.h"

namespace {

// Pins down the text that the XML module writes and the edits that feed it. The tests turn a small
// literal into a document, sometimes change it through the set calls, then compare the written
// text with a literal. Layout and set tests look at the form of that text and the order of nodes
// in it. The capacity tests check where a short buffer cuts it, and the last group sends it
// through xml_write to real files. The constant below is the expected form of k_example in several
// of them.
const char* k_example_text =
    "<config>\n"
    "\t<server_port>21</server_port>\n"
    "\t<file_log directory=\"logs\">1</file_log>\n"
    "</config>\n";

TEST(xml_layout, ElementsAreWrittenInTheirFixedForms) {
    // An element without children or value takes the short " />" form only when it has an
    // attribute, so <a/> becomes <a></a> while <a x="" /> stays short. Blank text before a first
    // child is dropped by the parser, and declarations and comments build no node.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"<a/>", "<a></a>\n"},
        {"<a></a><b>t</b>", "<a></a>\n<b>t</b>\n"},
        {"<a x=\"1\"/>", "<a x=\"1\" />\n"},
        {"<a x=\"1\">t</a>", "<a x=\"1\">t</a>\n"},
        {"<a x=\"\"/>", "<a x=\"\" />\n"},
        {"<a><b><c>1</c></b><d/></a>", "<a>\n\t<b>\n\t\t<c>1</c>\n\t</b>\n\t<d></d>\n</a>\n"},
        {"<a>\n  \n<b/></a>", "<a>\n\t<b></b>\n</a>\n"},
        {"<?xml?><!-- c --><a>x</a>", "<a>x</a>\n"},
        // Nothing is escaped.
        {"<a q=\"<&>\">&amp;</a>", "<a q=\"<&>\">&amp;</a>\n"},
    };
    for (const auto& c : cases) {
        doc_ptr d = parse(c.in);
        EXPECT_EQ(serialize(d.get()), c.out) << c.in;
    }
}

TEST(xml_layout, ValueOfAnElementWithChildrenIsNotWritten) {
    doc_ptr d = parse("<a><b>1</b></a>");
    // The path "/" has no segment after the slash, so it names the root itself. The writer goes
    // into first_child before it looks at a value, so the stored text stays readable but is left
    // out.
    ASSERT_NE(xml_set_text(d.get(), "/", "hidden"), nullptr);
    EXPECT_STREQ(xml_get_text(d.get(), "/"), "hidden");
    EXPECT_EQ(serialize(d.get()), "<a>\n\t<b>1</b>\n</a>\n");
}

TEST(xml_layout, WriteReadWriteRestoresAttributeOrder) {
    doc_ptr d = parse("<e a=\"1\" b=\"2\" c=\"3\"><f x=\"1\" y=\"2\"/></e>");
    std::string once = serialize(d.get());
    // Attributes are added at the head of their list, so each parse reverses them and two parses
    // restore the order. Sibling elements are appended after the last closed one and keep theirs.
    EXPECT_EQ(once, "<e c=\"3\" b=\"2\" a=\"1\">\n\t<f y=\"2\" x=\"1\" />\n</e>\n");
    doc_ptr again = parse(once);
    EXPECT_EQ(serialize(again.get()), "<e a=\"1\" b=\"2\" c=\"3\">\n\t<f x=\"1\" y=\"2\" />\n</e>\n");
}

TEST(xml_layout, QuotesAndBracketsInValuesDoNotReadBack) {
    doc_ptr d = parse("<r><a/></r>");
    xml_set_text(d.get(), "a:q", "say \"hi\"");
    xml_set_text(d.get(), "b", "x<y");
    std::string text = serialize(d.get());
    // b is written before a because setting a missing path adds the new child at the head of the
    // list.
    EXPECT_EQ(text, "<r>\n\t<b>x<y</b>\n\t<a q=\"say \"hi\"\" />\n</r>\n");
    testing::internal::CaptureStdout();
    // The "<" in b's text opens a child element, so b ends up without a value and a lands below
    // that child instead of below r. The parser reports this on standard output, hence the
    // capture.
    doc_ptr back = parse(text);
    testing::internal::GetCapturedStdout();
    EXPECT_STRNE(xml_get_text(back.get(), "a:q"), "say \"hi\"");
    EXPECT_STRNE(xml_get_text(back.get(), "b"), "x<y");
}

// ---- Set operations ---------------------------------------------------------

TEST(xml_set, ValuesReplaceAndCreate) {
    doc_ptr d = parse(k_example);
    xml_node* before = d->current;
    const char* v = xml_set_int(d.get(), "max_conns", 50);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "50");
    // Setting by path creates what is missing but leaves the current node alone, so later relative
    // paths still start at the same place.
    EXPECT_EQ(d->current, before);
    EXPECT_EQ(serialize(d.get()),
              "<config>\n\t<max_conns>50</max_conns>\n\t<server_port>21</server_port>\n"
              "\t<file_log directory=\"logs\">1</file_log>\n</config>\n");

    struct {
        int value;
        const char* text;
    } ints[] = {{0, "0"}, {-5, "-5"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const auto& c : ints) {
        xml_set_int(d.get(), "server_port", c.value);
        EXPECT_STREQ(xml_get_text(d.get(), "server_port"), c.text);
        EXPECT_EQ(xml_find(d.get(), "server_port", 0)->value_length, (int)strlen(c.text));
        // INT_MIN survives because read_int collects 2147483648 in a long long before it applies
        // the sign.
        EXPECT_EQ(xml_get_int(d.get(), "server_port"), c.value);
    }
}

TEST(xml_set, NewAttributeComesFirstInTheStartTag) {
    doc_ptr d = parse(k_example);
    ASSERT_NE(xml_set_text(d.get(), "file_log:mode", "daily"), nullptr);
    EXPECT_NE(serialize(d.get()).find("<file_log mode=\"daily\" directory=\"logs\">1</file_log>"),
              std::string::npos);
}

TEST(xml_set, SettingANodeToItsOwnValueIsSafe) {
    doc_ptr d = parse("<r><a>keep me</a></r>");
    const char* old = xml_get_text(d.get(), "a");
    // old points into the value being replaced and dangles after this call; only now may be read.
    const char* now = xml_set_text(d.get(), "a", old);
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, "keep me");
    // An empty text is a value of length 0; the element then writes as text.
    EXPECT_STREQ(xml_set_text(d.get(), "a", ""), "");
    EXPECT_EQ(serialize(d.get()), "<r>\n\t<a></a>\n</r>\n");
}

// ---- Capacity rule ----------------------------------------------------------

TEST(xml_serialize_capacity, TenCharactersHoldTheFirstLine) {
    doc_ptr d = parse(k_example);
    char buf[10];
    memset(buf, 'x', sizeof buf);
    // "<config" costs 7 and leaves 3, ">\n" costs 2 and leaves 1, which is still above 0. That
    // makes 9 characters and the terminator; the next piece no longer fits.
    int need = xml_serialize(d.get(), buf, sizeof buf);
    EXPECT_EQ(need, (int)strlen(k_example_text));
    EXPECT_STREQ(buf, "<config>\n");
}

// At every capacity the buffer holds a prefix of the whole text that ends
// at a piece boundary, no more than capacity - 1 characters, terminated,
// and the result is always the whole cost.
TEST(xml_serialize_capacity, EveryCapacityGivesAWholePiecePrefix) {
    doc_ptr d = parse("<r a=\"1\"><b>xy</b><c k=\"v\"/><d><e/></d></r>");
    const std::string full = serialize(d.get());
    // Ends of the pieces of this document, as offsets into full.
    const char* piece_ends[] = {"<r", " a=\"1\"", ">\n", "\t<b", ">", "xy", "</b>\n", "\t<c",
                                " k=\"v\"", " />\n", "\t<d", ">\n", "\t\t<e", ">", "</e>\n",
                                "\t</d>\n", "</r>\n"};
    std::string joined;
    // Offset 0 stands for the buffer that holds no piece at all.
    std::vector<size_t> bounds = {0};
    for (const char* p : piece_ends) bounds.push_back((joined += p).size());
    // Guards the handwritten list: a change of layout has to be repeated there before the loop
    // below means anything. Empty values are not listed since they add no boundary.
    ASSERT_EQ(joined, full);

    // The text has 60 characters, so 61 is the first capacity that holds it whole, and 62 shows
    // that more room changes nothing.
    for (int cap = 0; cap <= (int)full.size() + 2; ++cap) {
        // The extra byte gives capacity 0 an element to inspect.
        std::vector<char> buf(cap + 1, 'x');
        int need = xml_serialize(d.get(), buf.data(), cap);
        EXPECT_EQ(need, (int)full.size()) << cap;
        if (cap == 0) {
            EXPECT_EQ(buf[0], 'x');  // nothing touched
            continue;
        }
        std::string got(buf.data());
        ASSERT_LE((int)got.size(), cap - 1) << cap;
        EXPECT_EQ(full.compare(0, got.size(), got), 0) << cap;
        // The longest run of whole pieces that fits.
        size_t expect = 0;
        // With capacity 10 at most 9 characters may stand; the bounds run 0, 2, 8, 10, so 8 is
        // expected.
        for (size_t b : bounds)
            if ((int)b <= cap - 1) expect = b;
        EXPECT_EQ(got.size(), expect) << cap;
    }
}

// A document of exactly n characters of text: one element with a value.
doc_ptr document_of(int n) {
    // "<v>" + value + "</v>\n" costs 3 + len + 5.
    std::string text = "<v>" + std::string(n - 8, 'x') + "</v>";
    // n must be at least 8, or n - 8 turns into a huge size. It counts the written text, whose
    // final line feed is not in the input.
    return parse(text);
}

TEST(xml_serialize_capacity, FourThousandNinetyFiveCharactersFitTheWriteBuffer) {
    std::vector<char> buf(4097);
    doc_ptr fits = document_of(4095);
    // One character is left for the terminator. With 4096 characters the closing piece brings the
    // remainder to exactly 0 and is dropped.
    EXPECT_EQ(xml_serialize(fits.get(), buf.data(), 4096), 4095);
    EXPECT_EQ(strlen(buf.data()), 4095u);
    doc_ptr over = document_of(4096);
    EXPECT_EQ(xml_serialize(over.get(), buf.data(), 4096), 4096);
    // Cut before the closing piece, which did not fit.
    EXPECT_EQ(std::string(buf.data()), "<v>" + std::string(4088, 'x'));
}

// ---- xml_write --------------------------------------------------------------

using xml_write_test = xml_scratch;

TEST_F(xml_write_test, LoadWriteLoadRoundTrip) {
    write_file(path("in.xml"), k_example);
    doc_ptr d(xml_load(path("in.xml").c_str()));
    ASSERT_TRUE(d);
    xml_write(d.get(), path("out.xml").c_str());
    EXPECT_EQ(read_file(path("out.xml")), k_example_text);
    doc_ptr back(xml_load(path("out.xml").c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(xml_get_int(back.get(), "server_port"), 21);
    EXPECT_STREQ(xml_get_text(back.get(), "file_log:directory"), "logs");
    EXPECT_EQ(serialize(back.get()), k_example_text);
}

TEST_F(xml_write_test, DocumentsOfAnyLengthAreWrittenWhole) {
    // 4095 is the longest text that fits the first buffer of xml_write; from 4096 on it allocates
    // a second one and serialises again.
    for (int n : {4095, 4096, 4097}) {
        doc_ptr d = document_of(n);
        xml_write(d.get(), path("one.xml").c_str());
        EXPECT_EQ(read_file(path("one.xml")).size(), (size_t)n);
    }
    doc_ptr d = parse("<r/>");
    for (int i = 0; i < 2000; ++i) xml_set_int(d.get(), ("e" + std::to_string(i)).c_str(), i);
    const std::string full = serialize(d.get());
    // The thousand entries with four digits take 21 characters each, which alone exceeds this
    // bound and is far beyond the first buffer.
    ASSERT_GT(full.size(), 20000u);
    xml_write(d.get(), path("long.xml").c_str());
    EXPECT_EQ(read_file(path("long.xml")), full);
}

TEST_F(xml_write_test, FailuresAndEmptyDocuments) {
    // A document without elements writes an empty file.
    write_file(path("old.xml"), "previous");
    doc_ptr empty = parse("  ");
    xml_write(empty.get(), path("old.xml").c_str());
    EXPECT_EQ(read_file(path("old.xml")), "");

    // No document: nothing is opened, so nothing is created.
    xml_write(nullptr, path("none.xml").c_str());
    EXPECT_NE(access(path("none.xml").c_str(), F_OK), 0);

    doc_ptr d = parse("<a/>");
    testing::internal::CaptureStdout();
    // fopen creates the file but not the directories above it, so the open fails.
    xml_write(d.get(), path("no/such/dir.xml").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "file could not open.\n");
    EXPECT_STREQ(xml_last_error(), "file could not open.");

    testing::internal::CaptureStdout();
    // On Linux this device opens normally and fails on writing. So short a text waits in the stdio
    // buffer, so the error shows up only when fclose flushes it.
    xml_write(d.get(), "/dev/full");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "write file error.\n");
}

}  // namespace
