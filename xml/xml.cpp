// xml.cpp - parser state machine, path walk, editor and writer of xml.h.
//
// The module stands alone: plain standard-library code, no server or ftp
// headers, so the configuration loader can use it before anything else is
// set up. Failures go to standard output (see xml.h), not to the log.
#include "xml/xml.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char g_last_error[32];  // process-wide, see xml.h

const char k_empty[] = "";

// Lookups copy one path segment into a buffer of this size, which is why
// longer segments are skipped.
constexpr size_t k_segment_cap = 256;
constexpr int k_max_pairs = 16;
// xml_write starts with this capacity and grows only when the text is longer.
constexpr int k_write_cap = 4096;

// Copies at most cap - 1 bytes of src and terminates.
void copy_bounded(char* dst, size_t cap, const char* src, size_t len) {
    if (cap == 0) return;
    if (len > cap - 1) len = cap - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

void set_name(xml_node* n, const char* src, size_t len) {
    copy_bounded(n->node_name, sizeof n->node_name, src, len);
}

// Replaces n's value with a copy of len bytes of src. When the copy cannot
// be allocated the node keeps no value, silently (the caller decides
// whether that is worth a message). The copy is made before the old value
// is released, so src may point into it.
bool set_value(xml_node* n, const char* src, size_t len) {
    char* v = static_cast<char*>(malloc(len + 1));
    if (v) {
        memcpy(v, src, len);
        v[len] = '\0';
    }
    free(n->node_value);
    n->node_value = v;
    n->value_length = v ? static_cast<int>(len) : 0;
    return v != nullptr;
}

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// An attribute is a node found in its parent's attribute list.
bool is_attribute(const xml_node* n) {
    if (!n || !n->parent) return false;
    for (const xml_node* a = n->parent->first_attribute; a; a = a->next_sibling)
        if (a == n) return true;
    return false;
}

bool name_is(const xml_node* n, const char* name, size_t len) {
    return strlen(n->node_name) == len && memcmp(n->node_name, name, len) == 0;
}

// ---- Parser ---------------------------------------------------------------

enum parse_state {
    ST_BETWEEN = 0,  // between elements
    ST_NAME = 1,     // element name
    ST_END_TAG = 2,  // inside '</...>'
    ST_CONTENT = 3,  // element content before its first child
    ST_TAG = 4,      // inside a start tag, between attributes
    ST_VALUE = 5,    // after an attribute's '='
    ST_DECL = 6,     // after '<?'
    ST_MARKUP = 7,   // after '<!'
};

// End-tag check: tag (len characters, blanks included) closes element when
// the element's name begins with it, over at most 31 characters, the
// stored name's terminator counting as a character. So '</ab>' closes
// <abc>, and a name cut to 31 characters is closed by its full end tag.
bool end_tag_matches(const xml_node* element, const char* tag, size_t len) {
    if (!element) return false;  // an end tag with no element open
    size_t n = len < 31 ? len : 31;
    return memcmp(element->node_name, tag, n) == 0 &&
           (n == len || strlen(element->node_name) == 31);
}

// Text of an element's content collected around skipped '<!' / '<?'
// constructs, so '<port>21<!-- default --></port>' keeps '21'. Only used
// when a construct interrupts the content; plain content is copied straight
// from the text.
struct text_acc {
    char* buf;
    size_t len;
    bool used;    // a construct interrupted the content
    bool failed;  // an allocation failed: the element keeps no value
};

void acc_append(text_acc* t, const char* s, size_t len) {
    if (t->failed || len == 0) return;
    char* b = static_cast<char*>(realloc(t->buf, t->len + len + 1));
    if (!b) {
        t->failed = true;
        return;
    }
    memcpy(b + t->len, s, len);
    t->len += len;
    b[t->len] = '\0';
    t->buf = b;
}

void acc_reset(text_acc* t) {
    free(t->buf);
    t->buf = nullptr;
    t->len = 0;
    t->used = false;
    t->failed = false;
}

// The state machine. Inputs outside the grammar, and what they build:
// - An end tag with no element open ('</x>' at the top level, or one more
//   end tag than start tags) never matches: like any unmatched end tag it
//   is reported (with an empty name) and nothing more is built.
// - '=' with no attribute name before it: the quoted value is read and
//   dropped.
// - An attribute name not followed by '=' and a quoted value stays as an
//   attribute without value; the element, not that attribute, receives what
//   follows (further attributes, its text, its children).
// - A '<!' or '<?' construct inside content, before the first child, is
//   skipped as between elements; the text on both sides of it is kept.
// - The text ending anywhere leaves the elements open as built.
void parse_text(xml_doc* doc, const char* text) {
    int state = ST_BETWEEN;
    int skip_return = ST_BETWEEN;  // where ST_DECL / ST_MARKUP go back to
    bool value_open = false;       // ST_VALUE: the opening quote was seen
    xml_node* cur = nullptr;       // the element being read or last closed
    xml_node* attr = nullptr;      // attribute waiting for its '=' and value
    const char* tok = text;
    text_acc acc = {nullptr, 0, false, false};

    for (const char* p = text; *p; ++p) {
        char c = *p;
        switch (state) {
        case ST_BETWEEN:
            if (is_blank(c)) break;
            if (c == '<' && p[1] == '/') {
                cur = cur ? cur->parent : nullptr;
                ++p;  // the '/'
                tok = p + 1;
                state = ST_END_TAG;
            } else if (c == '<' && (p[1] == '?' || p[1] == '!')) {
                skip_return = ST_BETWEEN;
                state = p[1] == '?' ? ST_DECL : ST_MARKUP;
            } else if (c == '<') {
                xml_node* n = xml_add_sibling(doc, cur);
                if (!n) goto out;
                cur = n;
                tok = p + 1;
                state = ST_NAME;
            } else {
                printf("## incorrect character: %c\n", c);
            }
            break;

        case ST_NAME:
            if (!is_blank(c) && c != '/' && c != '>') break;
            if (p > tok) set_name(cur, tok, p - tok);
            tok = p + 1;
            if (c == '>') {
                state = ST_CONTENT;
                break;
            }
            state = ST_TAG;
            if (c != '/') break;
            // A '/' ends the name and is read as inside the tag.
            [[fallthrough]];

        case ST_TAG:
            if (c == '/') {
                attr = nullptr;
                if (p[1] == '>') {
                    ++p;
                    state = ST_BETWEEN;  // empty element, stays cur
                } else {
                    puts("## no > after /");
                    if (!p[1]) goto out;
                    ++p;  // skipped
                }
            } else if (c == '>') {
                attr = nullptr;
                tok = p + 1;
                state = ST_CONTENT;
            } else if (is_blank(c) || c == '=') {
                if (p > tok) {
                    attr = xml_add_attribute(doc, cur);
                    if (!attr) goto out;
                    set_name(attr, tok, p - tok);
                }
                tok = p + 1;
                if (c == '=') {
                    value_open = false;
                    state = ST_VALUE;
                }
            }
            break;

        case ST_VALUE:
            if (c != '"') break;
            if (!value_open) {
                value_open = true;
                tok = p + 1;
                break;
            }
            if (attr) set_value(attr, tok, p - tok);
            attr = nullptr;
            tok = p + 1;
            state = ST_TAG;
            break;

        case ST_CONTENT:
            if (c != '<') break;
            if (p[1] == '/') {
                if (acc.used) {
                    acc_append(&acc, tok, p - tok);
                    if (!acc.failed && acc.len > 0) set_value(cur, acc.buf, acc.len);
                } else if (p > tok) {
                    set_value(cur, tok, p - tok);
                }
                acc_reset(&acc);
                ++p;
                tok = p + 1;
                state = ST_END_TAG;
            } else if (p[1] == '!' || p[1] == '?') {
                acc_append(&acc, tok, p - tok);
                acc.used = true;
                skip_return = ST_CONTENT;
                state = p[1] == '?' ? ST_DECL : ST_MARKUP;
            } else {
                // Text before a first child is dropped.
                acc_reset(&acc);
                xml_node* n = xml_add_child(doc, cur);
                if (!n) goto out;
                cur = n;
                tok = p + 1;
                state = ST_NAME;
            }
            break;

        case ST_END_TAG:
            if (c != '>') break;
            if (end_tag_matches(cur, tok, p - tok)) {
                state = ST_BETWEEN;
            } else {
                // No recovery: stay here; every later '>' checks the longer
                // run since '</' again and fails again.
                printf("## incorrect end tag for <%s>\n", cur ? cur->node_name : "");
            }
            break;

        case ST_DECL:
        case ST_MARKUP:
            if (c != '>') break;
            state = skip_return;
            tok = p + 1;
            break;
        }
    }
out:
    acc_reset(&acc);
    fflush(stdout);
}

// ---- Path walk ------------------------------------------------------------

struct pair {
    const char* name;
    size_t name_len;
    const char* value;
    size_t value_len;
};

int read_selector(const char* sel, pair* pairs) {
    int count = 0;
    if (!sel) return 0;
    const char* s = sel;
    for (;;) {
        const char* end = strchr(s, '&');
        size_t len = end ? static_cast<size_t>(end - s) : strlen(s);
        const char* eq = static_cast<const char*>(memchr(s, '=', len));
        if (!eq) {
            puts("## syntax error: lack '='.");
        } else {
            pairs[count].name = s;
            pairs[count].name_len = eq - s;
            pairs[count].value = eq + 1;
            pairs[count].value_len = len - (eq - s) - 1;
            if (++count == k_max_pairs) break;
        }
        if (!end) break;
        s = end + 1;
    }
    return count;
}

xml_node* find_attribute_n(xml_node* element, const char* name, size_t len) {
    for (xml_node* a = element->first_attribute; a; a = a->next_sibling)
        if (name_is(a, name, len)) return a;
    return nullptr;
}

bool pairs_hold(xml_node* e, const pair* pairs, int count) {
    for (int i = 0; i < count; ++i) {
        xml_node* a = find_attribute_n(e, pairs[i].name, pairs[i].name_len);
        if (!a || !a->node_value || static_cast<size_t>(a->value_length) != pairs[i].value_len ||
            memcmp(a->node_value, pairs[i].value, pairs[i].value_len) != 0)
            return false;
    }
    return true;
}

xml_node* find_attribute_create(xml_doc* doc, xml_node* element, const char* name,
                                size_t len, int create) {
    if (!element) return nullptr;
    xml_node* a = find_attribute_n(element, name, len);
    if (a || !create) return a;
    a = xml_add_attribute(doc, element);
    if (a) set_name(a, name, len);
    return a;
}

// ".." and "." as whole segments or as the element part before ':'.
xml_node* step_dots(xml_node* n, const char* part) {
    if (strcmp(part, "..") == 0) return n->parent ? n->parent : n;
    return n;  // "."
}

bool is_dots(const char* part) { return strcmp(part, "..") == 0 || strcmp(part, ".") == 0; }

// Applies one segment (copied into a writable buffer) to n.
xml_node* apply_segment(xml_doc* doc, xml_node* n, char* seg, int create) {
    // Nothing lies below an attribute: only '.' and '..' apply to one.
    if (is_attribute(n) && !is_dots(seg)) return nullptr;

    if (char* q = strchr(seg, '?')) {
        *q = '\0';
        const char* selector = q + 1;
        if (seg[0]) return xml_find_child(doc, n, seg, selector, create);
        if (!n->parent) return n;
        return xml_find_child(doc, n->parent, n->node_name, selector, create);
    }
    if (char* colon = strchr(seg, ':')) {
        *colon = '\0';
        const char* attr_name = colon + 1;
        xml_node* e = n;
        if (is_dots(seg))
            e = step_dots(n, seg);
        else if (seg[0])
            e = xml_find_child(doc, n, seg, nullptr, create);
        return find_attribute_create(doc, e, attr_name, strlen(attr_name), create);
    }
    if (is_dots(seg)) return step_dots(n, seg);
    return xml_find_child(doc, n, seg, nullptr, create);
}

// Reads a value the way atol does, kept within the 32-bit range.
int read_int(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    return static_cast<int>(v);
}

// ---- Writer ---------------------------------------------------------------

// The running state of one serialisation: the capacity rule of xml.h. The
// count is 64-bit so that a deep or huge tree cannot overflow it.
struct out_buf {
    char* buf;
    size_t pos;
    long long remaining;
};

struct part {
    const char* text;
    size_t len;
};

// One piece of the text: its tabs and parts. Its cost, the characters it
// adds, is subtracted first, and it is appended only when the remainder
// stays above 0; so once one piece is left out every later one is too.
void piece(out_buf* o, int tabs, std::initializer_list<part> parts) {
    long long cost = tabs;
    for (const part& p : parts) cost += static_cast<long long>(p.len);
    o->remaining -= cost;
    if (o->remaining <= 0 || !o->buf) return;
    char* w = o->buf + o->pos;
    for (int i = 0; i < tabs; ++i) *w++ = '\t';
    for (const part& p : parts) {
        if (p.len) memcpy(w, p.text, p.len);
        w += p.len;
    }
    o->pos = static_cast<size_t>(w - o->buf);
}

part name_of(const xml_node* n) { return {n->node_name, strlen(n->node_name)}; }

// A value as written: none counts as the empty value.
part value_of(const xml_node* n) {
    if (!n->node_value || n->value_length <= 0) return {"", 0};
    return {n->node_value, static_cast<size_t>(n->value_length)};
}

// Serialises node and the rest of its list without recursion: children
// are entered through first_child and left through parent, so the stack
// does not grow with the depth of the tree.
void serialize_list(out_buf* o, const xml_node* node, int depth) {
    if (!node) return;
    const xml_node* stop = node->parent;
    const xml_node* n = node;
    int d = depth;
    while (n) {
        piece(o, d, {{"<", 1}, name_of(n)});
        for (const xml_node* a = n->first_attribute; a; a = a->next_sibling)
            piece(o, 0, {{" ", 1}, name_of(a), {"=\"", 2}, value_of(a), {"\"", 1}});
        if (n->first_child) {
            piece(o, 0, {{">\n", 2}});
            n = n->first_child;
            ++d;
            continue;
        }
        if (!n->first_attribute || n->value_length > 0) {
            piece(o, 0, {{">", 1}});
            piece(o, 0, {value_of(n)});
            piece(o, 0, {{"</", 2}, name_of(n), {">\n", 2}});
        } else {
            piece(o, 0, {{" />\n", 4}});
        }
        // Close every element whose last child this was, then go on.
        while (!n->next_sibling) {
            const xml_node* up = n->parent;
            if (up == stop || d == depth) return;
            --d;
            piece(o, d, {{"</", 2}, name_of(up), {">\n", 2}});
            n = up;
        }
        n = n->next_sibling;
    }
}

int clamp_int(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

// ---- Errors -----------------------------------------------------------------

void xml_set_error(const char* message) {
    if (!message) message = "";
    copy_bounded(g_last_error, sizeof g_last_error, message, strlen(message));
    puts(message);
    fflush(stdout);
}

const char* xml_last_error(void) { return g_last_error; }

// ---- Nodes ------------------------------------------------------------------

xml_node* xml_new_node(xml_doc* doc) {
    xml_node* n = static_cast<xml_node*>(calloc(1, sizeof(xml_node)));
    if (!n) {
        xml_set_error("no memory to allocate node.");
        return nullptr;
    }
    if (doc && !doc->root) doc->root = n;
    return n;
}

static xml_node* add_at_head(xml_doc* doc, xml_node* element, xml_node** head) {
    xml_node* n = xml_new_node(doc);
    if (!n) return nullptr;
    n->next_sibling = *head;
    if (*head) (*head)->prev_sibling = n;
    *head = n;
    n->parent = element;
    return n;
}

xml_node* xml_add_child(xml_doc* doc, xml_node* element) {
    if (!element) return nullptr;
    return add_at_head(doc, element, &element->first_child);
}

xml_node* xml_add_attribute(xml_doc* doc, xml_node* element) {
    if (!element) return nullptr;
    return add_at_head(doc, element, &element->first_attribute);
}

xml_node* xml_add_sibling(xml_doc* doc, xml_node* node) {
    if (!node && doc && doc->root) {
        node = doc->root;
        while (node->next_sibling) node = node->next_sibling;
    }
    xml_node* n = xml_new_node(doc);
    if (!n || !node) return n;
    n->next_sibling = node->next_sibling;
    if (node->next_sibling) node->next_sibling->prev_sibling = n;
    node->next_sibling = n;
    n->prev_sibling = node;
    n->parent = node->parent;
    return n;
}

void xml_free_nodes(xml_node* node) {
    if (!node) return;
    // Descend into attribute and child lists by detaching them, free a node
    // once both are gone, and climb back through parent when a list ends.
    xml_node* stop = node->parent;
    xml_node* n = node;
    while (n) {
        if (xml_node* a = n->first_attribute) {
            n->first_attribute = nullptr;
            n = a;
            continue;
        }
        if (xml_node* c = n->first_child) {
            n->first_child = nullptr;
            n = c;
            continue;
        }
        xml_node* next = n->next_sibling;
        xml_node* up = n->parent;
        free(n->node_value);
        free(n);
        if (next)
            n = next;
        else
            n = up == stop ? nullptr : up;
    }
}

// ---- Reading ----------------------------------------------------------------

xml_doc* xml_parse(const char* text) {
    xml_doc* doc = static_cast<xml_doc*>(calloc(1, sizeof(xml_doc)));
    if (!doc) {
        xml_set_error("no memory to allocate for xml");
        return nullptr;
    }
    parse_text(doc, text ? text : "");
    doc->current = doc->root;
    return doc;
}

namespace {

// The line after a load failure's message: which file, and why, so that an
// operator sees at once where the server looked.
void print_load_reason(const char* path, const char* reason) {
    if (!path) return;
    char cwd[PATH_MAX];
    if (path[0] != '/' && getcwd(cwd, sizeof cwd)) {
        if (path[0] == '.' && path[1] == '/') path += 2;
        printf("%s/%s: %s\n", cwd, path, reason);
    } else {
        printf("%s: %s\n", path, reason);
    }
}

}  // namespace

xml_doc* xml_load(const char* path) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer for ever.
    int fd = path ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    FILE* f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        int err = errno;
        if (fd >= 0) close(fd);
        xml_set_error("file could not open.");
        print_load_reason(path, strerror(err));
        return nullptr;
    }
    // A directory, a FIFO or a device opens, but has no text of a known
    // length to read.
    struct stat st{};
    bool is_file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    long len = -1;
    if (is_file && fseek(f, 0, SEEK_END) == 0) len = ftell(f);
    if (len < 0 || fseek(f, 0, SEEK_SET) != 0) {
        int err = errno;
        xml_set_error("read file error.");
        if (!is_file && S_ISDIR(st.st_mode))
            print_load_reason(path, strerror(EISDIR));
        else if (!is_file)
            print_load_reason(path, "not a regular file");
        else
            print_load_reason(path, strerror(err));
        fclose(f);
        return nullptr;
    }
    // A length the int counts of values cannot hold is refused like one
    // that cannot be allocated.
    char* text = len < INT_MAX ? static_cast<char*>(malloc(static_cast<size_t>(len) + 1)) : nullptr;
    if (!text) {
        xml_set_error("no memory to load file data.");
        fclose(f);
        return nullptr;
    }
    xml_doc* doc = nullptr;
    if (len == 0 || fread(text, 1, static_cast<size_t>(len), f) != static_cast<size_t>(len)) {
        xml_set_error("read file error.");
        print_load_reason(path, len == 0 ? "the file is empty" : strerror(ferror(f) ? EIO : EINVAL));
    } else {
        text[len] = '\0';
        doc = xml_parse(text);
    }
    free(text);
    fclose(f);
    return doc;
}

void xml_free(xml_doc* doc) {
    if (!doc) return;
    xml_free_nodes(doc->root);
    free(doc);
}

// ---- Lookup -----------------------------------------------------------------

xml_node* xml_find_attribute(xml_doc* doc, xml_node* element, const char* name, int create) {
    if (!name) return nullptr;
    return find_attribute_create(doc, element, name, strlen(name), create);
}

xml_node* xml_find_child(xml_doc* doc, xml_node* element, const char* name,
                         const char* selector, int create) {
    if (!element || !name) return nullptr;
    pair pairs[k_max_pairs];
    int count = read_selector(selector, pairs);
    size_t len = strlen(name);
    for (xml_node* c = element->first_child; c; c = c->next_sibling)
        if (name_is(c, name, len) && pairs_hold(c, pairs, count)) return c;
    if (!create) return nullptr;

    xml_node* e = xml_add_child(doc, element);
    if (!e) return nullptr;
    set_name(e, name, len);
    for (int i = 0; i < count; ++i) {
        xml_node* a = find_attribute_create(doc, e, pairs[i].name, pairs[i].name_len, 1);
        if (!a) return nullptr;
        set_value(a, pairs[i].value, pairs[i].value_len);
    }
    return e;
}

xml_node* xml_find(xml_doc* doc, const char* path, int create) {
    if (!doc) return nullptr;
    if (!path) path = "";
    xml_node* n = doc->current;
    if (*path == '/') {
        n = doc->root;
        ++path;
    }
    if (!n) return nullptr;

    char seg[k_segment_cap];
    const char* s = path;
    while (*s) {
        // A segment ends at a '/' that does not directly follow '='.
        const char* e = s;
        while (*e && !(*e == '/' && !(e > s && e[-1] == '='))) ++e;
        size_t len = e - s;
        if (len > 0 && len < k_segment_cap) {
            copy_bounded(seg, sizeof seg, s, len);
            n = apply_segment(doc, n, seg, create);
            if (!n) return nullptr;
        }
        s = *e ? e + 1 : e;
    }
    return n;
}

const char* xml_get_text(xml_doc* doc, const char* path) {
    xml_node* n = xml_find(doc, path, 0);
    return n && n->node_value ? n->node_value : k_empty;
}

int xml_get_int(xml_doc* doc, const char* path) {
    xml_node* n = xml_find(doc, path, 0);
    return n && n->node_value ? read_int(n->node_value) : 0;
}

int xml_set_current(xml_doc* doc, const char* path, int create) {
    xml_node* n = xml_find(doc, path, create);
    if (!n) return 0;
    doc->current = n;
    return 1;
}

int xml_next_sibling(xml_doc* doc) {
    if (!doc || !doc->current || !doc->current->next_sibling) return 0;
    doc->current = doc->current->next_sibling;
    return 1;
}

// ---- Editing ----------------------------------------------------------------

const char* xml_set_text(xml_doc* doc, const char* path, const char* text) {
    xml_node* n = xml_find(doc, path, 1);
    if (!n) return nullptr;
    if (!text) text = "";
    return set_value(n, text, strlen(text)) ? n->node_value : nullptr;
}

const char* xml_set_int(xml_doc* doc, const char* path, int value) {
    char digits[16];
    snprintf(digits, sizeof digits, "%d", value);
    return xml_set_text(doc, path, digits);
}

// ---- Writing ----------------------------------------------------------------

int xml_serialize_node(xml_node* node, int depth, char* buf, int remaining) {
    out_buf o = {buf, buf ? strlen(buf) : 0, remaining};
    serialize_list(&o, node, depth < 0 ? 0 : depth);
    return clamp_int(o.remaining);
}

int xml_serialize(xml_doc* doc, char* buf, int capacity) {
    if (capacity < 0) capacity = 0;
    if (buf && capacity > 0) memset(buf, 0, capacity);
    out_buf o = {capacity > 0 ? buf : nullptr, 0, capacity};
    if (doc) serialize_list(&o, doc->root, 0);
    return clamp_int(capacity - o.remaining);
}

void xml_write(xml_doc* doc, const char* path) {
    if (!doc) return;
    // Build the whole text before touching the file, so a document longer
    // than the first buffer is never written cut and a failed allocation
    // leaves the old file as it was.
    int cap = k_write_cap;
    char* buf = static_cast<char*>(malloc(cap + 1));
    if (!buf) {
        xml_set_error("no memory to allocate buf.");
        return;
    }
    int need = xml_serialize(doc, buf, cap);
    if (need > cap - 1) {
        free(buf);
        buf = need < INT_MAX ? static_cast<char*>(malloc(static_cast<size_t>(need) + 1)) : nullptr;
        if (!buf) {
            xml_set_error("no memory to allocate buf.");
            return;
        }
        cap = need + 1;
        xml_serialize(doc, buf, cap);
    }

    FILE* f = path ? fopen(path, "wb") : nullptr;
    if (!f) {
        xml_set_error("file could not open.");
        free(buf);
        return;
    }
    size_t len = strlen(buf);
    bool ok = fwrite(buf, 1, len, f) == len;
    if (fclose(f) != 0) ok = false;
    if (!ok) xml_set_error("write file error.");
    free(buf);
}
