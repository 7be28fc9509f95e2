// Reader tests: loading, the parser's tree and diagnostics, and values.
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "tests/unit/xml_fixture.h"

namespace {

using xml_load_test = xml_scratch;

TEST_F(xml_load_test, ExampleConfigurationAnswersItsKeys) {
    write_file(path("config.xml"), k_example);
    doc_ptr d(xml_load(path("config.xml").c_str()));
    ASSERT_TRUE(d);
    ASSERT_NE(d->root, nullptr);
    EXPECT_STREQ(d->root->node_name, "config");
    EXPECT_EQ(d->current, d->root);

    EXPECT_EQ(xml_get_int(d.get(), "server_port"), 21);
    EXPECT_STREQ(xml_get_text(d.get(), "server_port"), "21");
    EXPECT_STREQ(xml_get_text(d.get(), "file_log:directory"), "logs");
    EXPECT_EQ(xml_get_int(d.get(), "file_log"), 1);
    EXPECT_EQ(xml_get_int(d.get(), "/server_port"), 21);
    // The root's own name is not part of a path; missing keys read as absent.
    for (const char* absent : {"config/server_port", "max_conns", "SERVER_PORT", "file_log:dir"}) {
        EXPECT_STREQ(xml_get_text(d.get(), absent), "") << absent;
        EXPECT_EQ(xml_get_int(d.get(), absent), 0) << absent;
    }
}

TEST_F(xml_load_test, BinaryReadKeepsCarriageReturns) {
    write_file(path("crlf.xml"), "<c>\r\n<root>/srv\r\n</root></c>");
    doc_ptr d(xml_load(path("crlf.xml").c_str()));
    ASSERT_TRUE(d);
    EXPECT_STREQ(xml_get_text(d.get(), "root"), "/srv\r\n");
}

TEST_F(xml_load_test, FailuresGiveNoDocumentAndTheirMessage) {
    write_file(path("empty.xml"), "");
    // The second line names the file and the reason.
    struct {
        std::string file;
        const char* message;
        const char* reason;
    } cases[] = {
        {path("missing.xml"), "file could not open.", strerror(ENOENT)},
        {path("empty.xml"), "read file error.", "the file is empty"},
        {dir_, "read file error.", strerror(EISDIR)},  // a directory opens but has no text
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        xml_doc* d = xml_load(c.file.c_str());
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(d, nullptr) << c.file;
        EXPECT_EQ(printed, std::string(c.message) + "\n" + c.file + ": " + c.reason + "\n");
        EXPECT_STREQ(xml_last_error(), c.message);
        // The configuration loader reads every key of the missing document
        // as absent.
        EXPECT_STREQ(xml_get_text(d, "server_port"), "");
        EXPECT_EQ(xml_get_int(d, "server_port"), 0);
        xml_free(d);
    }
}

TEST(xml_error, LastErrorKeepsThirtyOneCharacters) {
    testing::internal::CaptureStdout();
    xml_set_error("cannot allocate buf. buf == NULL.");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "cannot allocate buf. buf == NULL.\n");
    EXPECT_STREQ(xml_last_error(), "cannot allocate buf. buf == NUL");
    EXPECT_EQ(strlen(xml_last_error()), 31u);
}

TEST(xml_no_document, EveryOperationBehavesAsOnAnEmptyDocument) {
    doc_ptr blank = parse(" \t\r\n ");
    doc_ptr decl = parse("<?xml version=\"1.0\"?>\n");
    for (xml_doc* d : {static_cast<xml_doc*>(nullptr), blank.get(), decl.get()}) {
        if (d) {
            EXPECT_EQ(d->root, nullptr);
        }
        EXPECT_EQ(xml_find(d, "a", 1), nullptr);
        EXPECT_EQ(xml_find(d, "/", 0), nullptr);
        EXPECT_STREQ(xml_get_text(d, "a"), "");
        EXPECT_EQ(xml_get_int(d, "a"), 0);
        EXPECT_EQ(xml_set_current(d, "a", 1), 0);
        EXPECT_EQ(xml_next_sibling(d), 0);
        EXPECT_EQ(xml_set_text(d, "a", "x"), nullptr);
        EXPECT_EQ(serialize(d), "");
    }
    xml_free(nullptr);
}

// ---- Tree shape -------------------------------------------------------------

TEST(xml_parse_tree, ListsAreLinkedBothWays) {
    doc_ptr d = parse("<r><a/><b /><c></c>\n<d>4</d></r><s/>");
    xml_node* r = d->root;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(names(r), "r,s");
    EXPECT_EQ(names(r->first_child), "a,b,c,d");
    EXPECT_EQ(r->next_sibling->parent, nullptr);
    xml_node* prev = nullptr;
    for (xml_node* c = r->first_child; c; c = c->next_sibling) {
        EXPECT_EQ(c->parent, r);
        EXPECT_EQ(c->prev_sibling, prev);
        EXPECT_EQ(c->first_child, nullptr);
        prev = c;
    }
    // Empty elements and '<c></c>' have no value at all.
    for (const char* k : {"a", "b", "c"}) {
        EXPECT_EQ(xml_find(d.get(), k, 0)->node_value, nullptr) << k;
        EXPECT_STREQ(xml_get_text(d.get(), k), "");
    }
    EXPECT_STREQ(xml_get_text(d.get(), "d"), "4");
}

TEST(xml_parse_tree, AttributesStandInReverseOrder) {
    doc_ptr d = parse("<e a=\"1\" b=\"2\" c=\"\"/>");
    xml_node* e = d->root;
    EXPECT_EQ(names(e->first_attribute), "c,b,a");
    xml_node* c = e->first_attribute;
    EXPECT_EQ(c->parent, e);
    EXPECT_EQ(c->next_sibling->prev_sibling, c);
    // An empty value is a value, not a missing one.
    ASSERT_NE(c->node_value, nullptr);
    EXPECT_EQ(c->value_length, 0);
    EXPECT_STREQ(xml_get_text(d.get(), "/:b"), "2");
    EXPECT_EQ(e->first_child, nullptr);
}

TEST(xml_parse_tree, AttributeValuesAreTakenAsWritten) {
    struct {
        const char* text;
        const char* value;
    } cases[] = {
        {"<a x= y\"v\"/>", "v"},              // junk before the quote is ignored
        {"<a x = \"v\"/>", "v"},              // blanks around '='
        {"<a x=\"<b>/&amp;='\n\"/>", "<b>/&amp;='\n"},
        {"<a x='q' y=\"v\"/>", "v"},          // single quotes do not delimit
    };
    for (const auto& c : cases) {
        doc_ptr d;
        parse_output(c.text, &d);
        EXPECT_STREQ(xml_get_text(d.get(), "/:x"), c.value) << c.text;
    }
}

TEST(xml_parse_tree, TextKeepsItsBlanks) {
    doc_ptr d = parse("<c><n> 21 </n><m>\n  x\n</m><v>-7 apples</v></c>");
    EXPECT_STREQ(xml_get_text(d.get(), "n"), " 21 ");
    EXPECT_EQ(xml_find(d.get(), "n", 0)->value_length, 4);
    EXPECT_EQ(xml_get_int(d.get(), "n"), 21);
    EXPECT_STREQ(xml_get_text(d.get(), "m"), "\n  x\n");
    EXPECT_EQ(xml_get_int(d.get(), "v"), -7);
}

TEST(xml_values, IntegersReadLikeAtolWithinThirtyTwoBits) {
    struct {
        const char* text;
        int value;
    } cases[] = {
        {"0", 0},           {"\t\n +42x", 42},      {"-0017", -17},
        {"abc", 0},         {"- 5", 0},             {"65536", 65536},
        {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
        {"99999999999999999999", INT_MAX}, {"-99999999999999999999", INT_MIN},
    };
    for (const auto& c : cases) {
        doc_ptr d = parse(std::string("<c><n>") + c.text + "</n></c>");
        EXPECT_EQ(xml_get_int(d.get(), "n"), c.value) << c.text;
    }
}

TEST(xml_parse_tree, ContentBeforeTheFirstChildIsDroppedSilently) {
    doc_ptr d;
    EXPECT_EQ(parse_output("<a>head<b>1</b></a>", &d), "");
    EXPECT_EQ(d->root->node_value, nullptr);
    EXPECT_STREQ(xml_get_text(d.get(), "b"), "1");
}

TEST(xml_parse_tree, LongNamesAreCutAndClosedByTheFullEndTag) {
    std::string full(40, 'n');
    full[35] = 'X';
    std::string cut = full.substr(0, 31);
    doc_ptr d;
    EXPECT_EQ(parse_output("<c><" + full + ">5</" + full + "><next>6</next></c>", &d), "");
    xml_node* e = xml_find(d.get(), cut.c_str(), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->node_name, cut.c_str());
    EXPECT_STREQ(e->node_value, "5");
    EXPECT_EQ(xml_find(d.get(), full.c_str(), 0), nullptr);
    EXPECT_EQ(names(d->root->first_child), cut + ",next");
    // Attribute names follow the same rule.
    doc_ptr a = parse("<c " + full + "=\"v\"/>");
    EXPECT_EQ(std::string(a->root->first_attribute->node_name), cut);
}

TEST(xml_parse_tree, EndTagClosesWhenItIsAPrefixOfTheName) {
    doc_ptr d;
    EXPECT_EQ(parse_output("<r><abc>x</ab><d>y</d></r>", &d), "");
    EXPECT_STREQ(xml_get_text(d.get(), "abc"), "x");
    EXPECT_STREQ(xml_get_text(d.get(), "d"), "y");
    // A longer end tag is no prefix: the stored terminator differs.
    EXPECT_EQ(parse_output("<ab>x</abc>"), "## incorrect end tag for <ab>\n");
}

// ---- Skipped constructs -----------------------------------------------------

TEST(xml_parse_skip, DeclarationsAndCommentsBetweenElements) {
    doc_ptr d;
    EXPECT_EQ(parse_output("<?xml version=\"1.0\"?>\n<!-- top -->\n<c><!DOCTYPE x>"
                           "<a>1</a><!-- after a --><b>2</b></c>",
                           &d),
              "");
    EXPECT_EQ(names(d->root->first_child), "a,b");
    // A comment ends at its first '>'; the rest is read between elements.
    EXPECT_EQ(parse_output("<!-- a>b --><c/>", &d),
              "## incorrect character: b\n## incorrect character: -\n"
              "## incorrect character: -\n## incorrect character: >\n");
    EXPECT_STREQ(d->root->node_name, "c");
}

TEST(xml_parse_skip, ConstructsInsideContentAreSkippedToo) {
    doc_ptr d;
    EXPECT_EQ(parse_output("<c><port>21<!-- default --></port><ip><!-- x -->1.2<?p?>.3</ip>"
                           "<a><!-- first --><b>1</b></a></c>",
                           &d),
              "");
    EXPECT_STREQ(xml_get_text(d.get(), "port"), "21");
    EXPECT_STREQ(xml_get_text(d.get(), "ip"), "1.2.3");
    EXPECT_STREQ(xml_get_text(d.get(), "a/b"), "1");
    EXPECT_EQ(names(d->root->first_child), "port,ip,a");
    // A comment as the whole content leaves no value.
    d = parse("<c><n><!-- none --></n></c>");
    EXPECT_EQ(xml_find(d.get(), "n", 0)->node_value, nullptr);
}

// ---- Diagnostics ------------------------------------------------------------

TEST(xml_parse_diagnostics, EachMalformedInputPrintsItsMessage) {
    struct {
        const char* text;
        const char* printed;
        const char* tree;  // names of the root's children after parsing
    } cases[] = {
        {"\xEF\xBB\xBF<c><a/></c>",
         "## incorrect character: \xEF\n## incorrect character: \xBB\n"
         "## incorrect character: \xBF\n",
         "a"},
        {"<c><b>1</b>xy</c>", "## incorrect character: x\n## incorrect character: y\n", "b"},
        // The character after a lone '/' is skipped; the '>' then opens a's
        // content, so b becomes a's child and '</c>' cannot close a.
        {"<c><a/ ><b/></c>", "## no > after /\n## incorrect end tag for <a>\n", "a"},
        {"<c><a/", "## no > after /\n", "a"},
        {"<c><a /", "## no > after /\n", "a"},
        // No recovery: every later '>' checks the longer run and fails again.
        {"<c><b>1</b></x><d>2</d></c>",
         "## incorrect end tag for <c>\n## incorrect end tag for <c>\n"
         "## incorrect end tag for <c>\n## incorrect end tag for <c>\n",
         "b"},
    };
    for (const auto& c : cases) {
        doc_ptr d;
        EXPECT_EQ(parse_output(c.text, &d), c.printed) << c.text;
        ASSERT_NE(d->root, nullptr) << c.text;
        EXPECT_STREQ(d->root->node_name, "c");
        EXPECT_EQ(names(d->root->first_child), c.tree) << c.text;
    }
}

TEST(xml_parse_diagnostics, NoRecoveryKeepsOnlyWhatWasBuilt) {
    doc_ptr d;
    parse_output("<a><b>1</b></c><d>2</d></a>", &d);
    EXPECT_EQ(names(d->root), "a");
    EXPECT_EQ(names(d->root->first_child), "b");
    EXPECT_STREQ(xml_get_text(d.get(), "b"), "1");
    EXPECT_EQ(xml_find(d.get(), "d", 0), nullptr);
}

// Input outside the grammar: the parser stays inside the text, ends, and
// the sanitizers see no leak. The exact trees are the simple ones the
// parser documents.
TEST(xml_parse_diagnostics, InputOutsideTheGrammarIsReadSafely) {
    doc_ptr d;
    // An end tag with no element open never matches: no recovery, so the
    // later '>' reports it again and nothing more is built.
    const std::string twice = "## incorrect end tag for <>\n## incorrect end tag for <>\n";
    EXPECT_EQ(parse_output("<a/></b><c/>", &d), twice);
    EXPECT_EQ(names(d->root), "a");
    EXPECT_EQ(parse_output("</x><a/>", &d), twice);
    EXPECT_EQ(d->root, nullptr);
    // '=' without a name: the value is dropped.
    parse_output("<a =\"v\" k=\"w\">t</a>", &d);
    EXPECT_EQ(names(d->root->first_attribute), "k");
    EXPECT_STREQ(xml_get_text(d.get(), "/"), "t");
    // A name without '=' stays as an attribute without value; the element
    // keeps its text and children.
    parse_output("<a flag k=\"w\"><b>1</b></a>", &d);
    EXPECT_EQ(names(d->root->first_attribute), "k,flag");
    EXPECT_EQ(d->root->first_attribute->next_sibling->node_value, nullptr);
    EXPECT_STREQ(xml_get_text(d.get(), "b"), "1");
    parse_output("<a flag>t</a>", &d);
    EXPECT_STREQ(xml_get_text(d.get(), "/"), "t");
}

TEST(xml_parse_diagnostics, EveryPrefixOfADocumentParsesSafely) {
    const std::string text =
        "<?xml v?><!-- c --><config a=\"1\" b = \"x/y\"><n> 2 </n><e/><f k=\"\" />"
        "<g><!-- i --><h>3</h></g><ab>v</a></config><tail x=\"1\">t</tail>";
    for (size_t len = 0; len <= text.size(); ++len) {
        testing::internal::CaptureStdout();
        doc_ptr d = parse(text.substr(0, len));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(d);
        serialize(d.get());
        xml_get_text(d.get(), "g/h");
    }
}

// Deep nesting must not exhaust the stack in parsing, freeing or writing.
TEST(xml_parse_tree, DeepNestingIsHandledWithoutRecursion) {
    const int depth = 100000;
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    text += "x";
    for (int i = 0; i < depth; ++i) text += "</a>";
    doc_ptr d = parse(text);
    xml_node* n = d->root;
    int levels = 1;
    while (n->first_child) n = n->first_child, ++levels;
    EXPECT_EQ(levels, depth);
    EXPECT_STREQ(n->node_value, "x");
    int cost = xml_serialize(d.get(), nullptr, 0);
    // Each of the depth - 1 outer levels costs two tab-indented lines.
    EXPECT_GT(cost, depth);
}

}  // namespace
