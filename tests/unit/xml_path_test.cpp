// Path lookup tests: segments, selectors, creation and the current node.
#include <string>

#include "tests/unit/xml_fixture.h"

namespace {

// The order and number of entries matter to the tests below: two items share id=2 and differ only
// in kind, the fourth has a '/' in its id and is the only one with a child, and file_log must stay
// last, right after the items.
const char* k_items =
    "<list name=\"top\">"
    "<item id=\"1\" kind=\"a\">one</item>"
    "<item id=\"2\" kind=\"b\">two</item>"
    "<item id=\"2\" kind=\"c\">three</item>"
    "<item id=\"/b\"><c>below</c></item>"
    "<file_log directory=\"logs\">1</file_log>"
    "</list>";

TEST(xml_path, SegmentsNameTheExpectedNode) {
    doc_ptr d = parse(k_items);
    struct {
        const char* path;
        const char* text;
    } cases[] = {
        {"item", "one"},
        {"/item", "one"},
        {"//item", "one"},              // empty segments are skipped
        {"item?id=2", "two"},
        {"item?id=2&kind=c", "three"},
        {"item?kind=c&id=2", "three"},
        {"item?id=3", ""},
        {"item?id", "one"},             // pair without '=' is left out
        {"item?", "one"},
        {"item?id=/b/c", "below"},      // '/' right after '=' stays in the value
        {"file_log:directory", "logs"},
        {"file_log/..:name", "top"},
        {":name", "top"},
        {"./item/.", "one"},
        {"item/..:name", "top"},
        {"..:name", "top"},             // '..' at the root stays there
        {"item:id/c", ""},              // nothing lies below an attribute
        {"item:id/:kind", ""},
        {"item:id/..:kind", ""},
        {"item:id/.", "1"},
        {"item:id/../..:name", "top"},  // but '..' climbs back
        {"item:missing", ""},
        {"Item", ""},
    };
    // The capture keeps diagnostics such as the one for "item?id" out of the test output. An
    // expected "" cannot tell a missing node from a node without a value, so these rows only check
    // the text.
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const char* got = xml_get_text(d.get(), c.path);
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(got, c.text) << c.path;
    }
    // A path that names no segment gives its start node, and right after parsing the current node
    // is the root too.
    EXPECT_EQ(xml_find(d.get(), "/", 0), d->root);
    EXPECT_EQ(xml_find(d.get(), "", 0), d->root);
    EXPECT_EQ(xml_find(d.get(), "..", 0), d->root);
    xml_node* slash = xml_find(d.get(), "item?id=/b", 0);
    ASSERT_NE(slash, nullptr);
    EXPECT_STREQ(slash->first_child->node_name, "c");
}

TEST(xml_path, SelectorDiagnosticsArePrinted) {
    doc_ptr d = parse(k_items);
    for (const char* p : {"item?id", "item?id=2&", "item?&id=2"}) {
        testing::internal::CaptureStdout();
        xml_node* n = xml_find(d.get(), p, 0);
        // Each path holds exactly one pair without '=': the bare "id", the empty pair after the
        // last '&', or the empty pair before the first. It costs one message, and the remaining
        // pairs still select a node.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "## syntax error: lack '='.\n") << p;
        EXPECT_NE(n, nullptr) << p;
    }
    // A value may hold further '=' characters.
    doc_ptr e = parse("<r><a q=\"x=y\">1</a></r>");
    // The pair splits at its first '=', giving the name q and the value "x=y".
    EXPECT_STREQ(xml_get_text(e.get(), "a?q=x=y"), "1");
}

TEST(xml_path, OnlySixteenSelectorPairsCount) {
    std::string attrs, sel;
    // Builds matching halves: attributes k0="0" to k15="15", and the selector
    // "k0=0&k1=1...&k15=15".
    for (int i = 0; i < 16; ++i) {
        std::string k = "k" + std::to_string(i);
        attrs += " " + k + "=\"" + std::to_string(i) + "\"";
        sel += (i ? "&" : "") + k + "=" + std::to_string(i);
    }
    doc_ptr d = parse("<r><e" + attrs + ">hit</e></r>");
    EXPECT_STREQ(xml_get_text(d.get(), ("e?" + sel).c_str()), "hit");
    // A seventeenth pair, even one that does not hold, is ignored...
    EXPECT_STREQ(xml_get_text(d.get(), ("e?" + sel + "&k99=no").c_str()), "hit");
    // ...while a failing sixteenth is not.
    std::string fifteen = sel.substr(0, sel.rfind('&'));
    // Cutting at the last '&' drops "k15=15" and leaves k0 to k14, so "k15=no" is pair sixteen and
    // still counts; the element has k15="15", so nothing matches.
    EXPECT_STREQ(xml_get_text(d.get(), ("e?" + fifteen + "&k15=no").c_str()), "");
}

TEST(xml_path, SegmentsOfMoreThan255CharactersAreSkipped) {
    doc_ptr d = parse("<r><a><b>1</b></a></r>");
    std::string s255(255, 's'), s256(256, 's');
    // Dropping the 256-character segment leaves "a/b". One of 255 is looked up as a name, and a
    // has no such child.
    EXPECT_STREQ(xml_get_text(d.get(), ("a/" + s256 + "/b").c_str()), "1");
    EXPECT_STREQ(xml_get_text(d.get(), ("a/" + s255 + "/b").c_str()), "");
}

TEST(xml_path, SiblingSelectorSearchesAmongTheNodeAndItsSiblings) {
    doc_ptr d = parse(k_items);
    // With the first item current, a selector without a name looks through that item's own list,
    // not its children.
    ASSERT_EQ(xml_set_current(d.get(), "item", 0), 1);
    EXPECT_STREQ(xml_get_text(d.get(), "?kind=c"), "three");
    EXPECT_STREQ(xml_get_text(d.get(), "?kind=z"), "");
    // At the top level there is no parent: the node stays.
    EXPECT_EQ(xml_find(d.get(), "/?x=1", 0), d->root);
}

TEST(xml_path, CurrentMovesOnlyOnSuccess) {
    doc_ptr d = parse(k_items);
    EXPECT_EQ(xml_set_current(d.get(), "nothing", 0), 0);
    EXPECT_EQ(d->current, d->root);
    ASSERT_EQ(xml_set_current(d.get(), "item?id=/b", 0), 1);
    EXPECT_STREQ(xml_get_text(d.get(), "c"), "below");  // relative to current
    EXPECT_STREQ(xml_get_text(d.get(), "/item"), "one");   // absolute from root
    ASSERT_EQ(xml_next_sibling(d.get()), 1);
    EXPECT_STREQ(d->current->node_name, "file_log");
    xml_node* last = d->current;
    EXPECT_EQ(xml_next_sibling(d.get()), 0);
    EXPECT_EQ(d->current, last);
    // Walking a list from its head.
    ASSERT_EQ(xml_set_current(d.get(), "/item", 0), 1);
    int items = 1;
    while (xml_next_sibling(d.get()) && std::string(d->current->node_name) == "item") ++items;
    // The count starts at 1 for the node already current. The loop moves first and checks the name
    // afterwards, so it ends with file_log current.
    EXPECT_EQ(items, 4);
}

// ---- Creation ---------------------------------------------------------------

TEST(xml_path_create, NewNodesComeFirstInTheirLists) {
    doc_ptr d = parse("<r><a x=\"1\"><c>1</c><d>2</d></a></r>");
    xml_node* b = xml_find(d.get(), "a/b", 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(names(xml_find(d.get(), "a", 0)->first_child), "b,c,d");
    EXPECT_EQ(b->parent, xml_find(d.get(), "a", 0));
    // Inserting at the head must also set the back link of the old head, here c.
    EXPECT_EQ(b->next_sibling->prev_sibling, b);
    EXPECT_EQ(xml_find(d.get(), "a/b", 1), b);  // found the second time

    xml_node* y = xml_find(d.get(), "a:y", 1);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(names(xml_find(d.get(), "a", 0)->first_attribute), "y,x");
    // A created attribute has no value at all, unlike a parsed x="", whose value is an empty
    // string.
    EXPECT_EQ(y->node_value, nullptr);

    // Missing elements on the way are created too, each first.
    ASSERT_NE(xml_find(d.get(), "p/q/r", 1), nullptr);
    EXPECT_EQ(names(d->root->first_child), "p,a");
    // Creating nodes through a lookup leaves the current node where it was.
    EXPECT_EQ(d->current, d->root);
}

TEST(xml_path_create, SelectorCreatesAnElementWithItsAttributes) {
    doc_ptr d = parse("<r><a k=\"u\">1</a></r>");
    // The existing a has k="u", so the selector fails on it and a second a is made. Its pairs are
    // added in path order, each at the head: k, then m in front of it.
    xml_node* n = xml_find(d.get(), "a?k=v&m=/w", 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(names(d->root->first_child), "a,a");
    EXPECT_EQ(d->root->first_child, n);
    EXPECT_EQ(names(n->first_attribute), "m,k");
    // After '?', the ':' belongs to the value, so this looks for k equal to "v:m".
    EXPECT_STREQ(xml_get_text(d.get(), "a?k=v:m"), "");  // '?' form wins over ':'
    EXPECT_STREQ(n->first_attribute->node_value, "/w");
    EXPECT_EQ(xml_find(d.get(), "a?k=v&m=/w", 0), n);
    EXPECT_STREQ(xml_get_text(d.get(), "a?k=u"), "1");
}

TEST(xml_path_create, LongNamesAreCutWhenCreated) {
    doc_ptr d = parse("<r/>");
    std::string name(40, 'z');
    xml_node* n = xml_find(d.get(), name.c_str(), 1);
    ASSERT_NE(n, nullptr);
    // Only the first 31 of the 40 characters are stored.
    EXPECT_EQ(std::string(n->node_name), name.substr(0, 31));
}

TEST(xml_path_create, NothingIsCreatedBelowAnAttribute) {
    doc_ptr d = parse("<r><a x=\"1\"/></r>");
    EXPECT_EQ(xml_find(d.get(), "a:x/b", 1), nullptr);
    EXPECT_EQ(xml_find(d.get(), "a:x/:y", 1), nullptr);
    EXPECT_EQ(xml_set_text(d.get(), "a:x/b", "v"), nullptr);
    xml_node* x = xml_find(d.get(), "a:x", 0);
    // The refused calls must not leave a partly built node under the attribute.
    EXPECT_EQ(x->first_child, nullptr);
    EXPECT_EQ(x->first_attribute, nullptr);
    // Also when the attribute is the current node.
    ASSERT_EQ(xml_set_current(d.get(), "a:x", 0), 1);
    EXPECT_EQ(xml_find(d.get(), "b", 1), nullptr);
    // An empty path gives the current node, here the attribute and not the root.
    EXPECT_EQ(xml_find(d.get(), "", 0), x);
    EXPECT_EQ(x->first_child, nullptr);
}

TEST(xml_path_create, SetCurrentCanCreate) {
    doc_ptr d = parse("<r/>");
    EXPECT_EQ(xml_set_current(d.get(), "s/t", 0), 0);
    // Both missing levels are made, and current moves to the last one.
    ASSERT_EQ(xml_set_current(d.get(), "s/t", 1), 1);
    EXPECT_STREQ(d->current->node_name, "t");
    EXPECT_STREQ(d->current->parent->node_name, "s");
}

}  // namespace
