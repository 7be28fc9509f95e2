// xml.h - the configuration file format: reader, path lookup, editor, writer.
//
// The format is a small subset of XML: elements, attributes whose values
// stand between double quotes, and element text. '<?...>' and '<!...>'
// constructs are skipped. There are no entities, character references,
// CDATA sections or namespaces: every name, value and text is kept exactly
// as written, blanks and line breaks included, and written back unescaped.
//
// Ownership
// ---------
// An xml_doc owns every node of its tree; a node owns its node_value.
// Names live inside the node (at most 31 characters; longer names are cut).
// Texts handed out by xml_get_text, xml_set_int and xml_set_text belong to
// the document: copy them before the value is set again or the document is
// freed, and never modify or release them. Nothing in a tree points into the
// text it was parsed from.
//
// Paths
// -----
// A path is a list of segments separated by '/' (a '/' right after '=' stays
// inside the segment, so a selector value may begin with '/'). It starts at
// the document's root when it begins with '/', else at its current node,
// and every segment names something below the node reached so far:
//   name            the first child element of that name
//   name?k=v&k2=v2  the first child of that name whose attributes k and k2
//                   have exactly the values v and v2 (at most 16 pairs)
//   ?k=v            the same among the node and its siblings
//   name:attr       the attribute attr of the child name
//   :attr           the attribute attr of the node itself
//   ..  .           the parent (the node itself at the top), the node
// The root element's own name never appears in a path: "server_port" and
// "/server_port" both name a child of the root, "/" names the root itself
// and "" the current node. Segments that are empty or longer than 255
// characters are skipped. Nothing lies below an attribute: after an
// attribute segment only "." and ".." (its element) apply, and any other
// segment gives none, with or without creation. With creation,
// missing elements are added first among their siblings and missing
// attributes first in their element's start tag.
//
// Errors
// ------
// Failures of the module (a file that cannot be opened, read or written, an
// allocation) are printed as a line on standard output, and their first 31
// characters kept as the last-error text. The parser's diagnostics begin
// with "## " and are only printed. Malformed text never makes xml_parse
// fail: the document holds what was built.
//
// Every operation that takes a document accepts none in its place and then
// behaves as on a document without elements.
//
// Thread safety
// -------------
// No locks. A document must be used by one thread at a time, and the
// last-error text is one process-wide buffer that every failure overwrites.
// The server only reads its configuration on the main thread at start.
#pragma once

// One record for elements and attributes. An attribute uses only the
// sibling links, parent (the element carrying it), the name and the value.
struct xml_node {
    xml_node* first_attribute;  // head; attributes stand in reverse file order
    xml_node* next_sibling;     // next in the same list (children, top level, attributes)
    xml_node* prev_sibling;     // none for the head of a list
    xml_node* first_child;      // head; children stand in document order
    xml_node* parent;           // containing element, or none at the top level
    char node_name[32];         // empty when a start tag has no name
    char* node_value;           // element text or attribute value, owned; or none
    int value_length;           // characters in node_value; 0 when none
};

struct xml_doc {
    xml_node* root;     // first top-level element, the others follow as siblings
    xml_node* current;  // where relative paths start; root after parsing
};

// ---- Reading ------------------------------------------------------------

// Reads the whole file at path and parses it. None, with the message "file
// could not open.", "no memory to load file data." or "read file error."
// (an empty file, and anything but a regular file such as a directory or a
// FIFO, included) when the text cannot be had. Never waits for a writer.
xml_doc* xml_load(const char* path);

// Parses a zero-terminated text in one pass. None only when the document
// record cannot be allocated ("no memory to allocate for xml"); a null text
// reads as the empty text. current starts at root.
xml_doc* xml_parse(const char* text);

// Releases every node, every value and the handle. Accepts none.
void xml_free(xml_doc* doc);

// The node the path names, or none. With create non-zero, missing elements
// and attributes on the way are created (see Paths above).
xml_node* xml_find(xml_doc* doc, const char* path, int create);

// The value of the node the path names; the empty text when there is no
// such node or it has no value. Never null. Creates nothing.
const char* xml_get_text(xml_doc* doc, const char* path);

// The value read as a decimal integer the way atol reads it (leading blanks,
// an optional sign, digits up to the first other character; no digits give
// 0), kept within the signed 32-bit range. 0 when nothing is found.
int xml_get_int(xml_doc* doc, const char* path);

// 1 when the path names a node (found, or created under create), which then
// becomes current; 0 otherwise, with current unchanged.
int xml_set_current(xml_doc* doc, const char* path, int create);

// 1 when current has a next sibling, which then becomes current; else 0.
int xml_next_sibling(xml_doc* doc);

// The last reported failure, first 31 characters; empty until the first.
const char* xml_last_error(void);

// ---- Building blocks (used by the parser, the lookup and the editor) -----

// Keeps the first 31 characters of message as the last-error text and
// prints the whole message as one line on standard output.
void xml_set_error(const char* message);

// A zeroed node, which becomes root when the document has none yet; none,
// with "no memory to allocate node.", when it cannot be allocated. doc may
// be none.
xml_node* xml_new_node(xml_doc* doc);

// A new node at the head of element's child list / attribute list, parent
// element. None when element is none or the node cannot be allocated.
xml_node* xml_add_child(xml_doc* doc, xml_node* element);
xml_node* xml_add_attribute(xml_doc* doc, xml_node* element);

// A new node linked directly after node, with the same parent. Without a
// node, the new node becomes root when the document has none, else it is
// linked after the last top-level element (so the document still owns it).
xml_node* xml_add_sibling(xml_doc* doc, xml_node* node);

// Releases node and every node after it in its list, each with its
// attributes, its children and its value. Does not touch the links of the
// node's parent or predecessor: the caller unlinks first. Iterative, so deep
// trees do not exhaust the stack.
void xml_free_nodes(xml_node* node);

// The first attribute of element named exactly name; if none and create is
// set, a new one (first in the list) named with name's first 31 characters
// and no value; else none.
xml_node* xml_find_attribute(xml_doc* doc, xml_node* element, const char* name, int create);

// The first child of element named exactly name (a name above 31 characters
// never matches) whose attributes satisfy selector ("k=v&k2=v2", may be
// null). A pair without '=' prints "## syntax error: lack '='." and is left
// out; at most 16 pairs count. When nothing matches and create is set, a
// new child (first in the list) named with name's first 31 characters gets
// one attribute per pair with its value.
xml_node* xml_find_child(xml_doc* doc, xml_node* element, const char* name,
                         const char* selector, int create);

// ---- Editing and writing ------------------------------------------------

// The node the path names, found or created, gets the integer's "%d" text
// (resp. a copy of text; null reads as "") as its value. Result: the new
// value text (owned by the document), or none when the path leads to no
// node or the copy cannot be allocated (the node then has no value).
// current does not move. An earlier xml_get_text of that node is invalid.
const char* xml_set_int(xml_doc* doc, const char* path, int value);
const char* xml_set_text(xml_doc* doc, const char* path, const char* text);

// Writes the document as indented text into buf: one element per line, one
// tab per level, attributes in list order, lines ended by a line feed. The
// text is made of pieces (a start tag opening, each attribute, '>' + line
// feed before children, the closing line, ...); each piece's cost is
// subtracted from the remaining capacity and the piece appended only while
// the remainder stays above 0. So buf receives at most capacity - 1
// characters, always terminated, holding the longest run of whole pieces
// that fits. Result: the number of characters the whole text takes;
// above capacity - 1 exactly when the text was cut.
int xml_serialize(xml_doc* doc, char* buf, int capacity);

// Appends node, everything below it and every node after it in its list at
// depth, to the text already in buf, under the same rule. remaining is the
// count left before the first piece; the result is the count left after the
// last (0 or below once anything was left out).
int xml_serialize_node(xml_node* node, int depth, char* buf, int remaining);

// Writes the document's whole text to path, replacing its content. The text
// is built in full (the buffer grows past 4,096 characters when needed)
// before the file is opened, so a failed allocation ("no memory to allocate
// buf.") leaves the old file as it was. Other failures: "file could not
// open.", "write file error.". Given no document, nothing is opened.
void xml_write(xml_doc* doc, const char* path);
