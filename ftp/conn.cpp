// conn.cpp - the frame of one control connection: the record's life, the
// connection thread with its busy test and greeting, the line reader, the
// dispatcher with its table of 32 commands, and the replies.
//
// Everything here runs on the connection's own thread, except conn_alloc
// (accept thread) and conn_free (reaper, after the join). Admission decides
// whether the client is served or told that the server is busy. The handlers live
// in conn_login.cpp (USER, PASS, BYE, QUIT), conn_info.cpp (TYPE, SYST,
// NOOP, OPTS, FEAT), conn_files.cpp, conn_data.cpp and listdir.cpp. With
// the extended_commands setting, a second table adds NLST, MLSD, MLST and
// MFMT.
#define LOG_SOURCE "conn"

#include "ftp/conn.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "ftp/conn_access.h"
#include "ftp/conn_data.h"
#include "ftp/conn_files.h"
#include "ftp/conn_xfer.h"
#include "support/charset.h"
#include "support/log.h"
#include "support/sys.h"
#include "support/text.h"

namespace {

// How the dispatcher treats a command (see the table below).
enum cmd_group {
    GROUP_PRE_LOGIN,    // answered before login; no activity recorded
    GROUP_DIRECT,       // handler gets the argument as it came
    GROUP_PATH,         // argument composed into virtual and real path first
    GROUP_CDUP,         // CWD of ".."
};

struct command {
    const char* word;
    cmd_group group;
    void (*handler)(conn* c, char* arg);    // nullptr: never served
};

// The command table; a word's position is its command number.
const command k_commands[] = {
    {"USER", GROUP_PRE_LOGIN, conn_cmd_user},
    {"PASS", GROUP_PRE_LOGIN, conn_cmd_pass},
    {"CWD", GROUP_PATH, conn_cmd_cwd},
    {"PWD", GROUP_DIRECT, conn_cmd_pwd},
    {"PORT", GROUP_DIRECT, conn_cmd_port},
    {"PASV", GROUP_DIRECT, conn_cmd_pasv},
    {"TYPE", GROUP_DIRECT, conn_cmd_type},
    {"LIST", GROUP_DIRECT, conn_cmd_list},
    {"REST", GROUP_DIRECT, conn_cmd_rest},
    {"CDUP", GROUP_CDUP, conn_cmd_cwd},
    {"RETR", GROUP_PATH, conn_cmd_retr},
    {"STOR", GROUP_PATH, conn_cmd_stor},
    {"SIZE", GROUP_PATH, conn_cmd_size},
    {"DELE", GROUP_PATH, conn_cmd_dele},
    {"RMD", GROUP_PATH, conn_cmd_rmd},
    {"MKD", GROUP_PATH, conn_cmd_mkd},
    {"RNFR", GROUP_PATH, conn_cmd_rnfr},
    {"RNTO", GROUP_PATH, conn_cmd_rnto},
    {"ABOR", GROUP_PATH, nullptr},
    {"SYST", GROUP_DIRECT, conn_cmd_syst},
    {"NOOP", GROUP_DIRECT, conn_cmd_noop},
    {"BYE", GROUP_PRE_LOGIN, conn_cmd_quit},
    {"QUIT", GROUP_PRE_LOGIN, conn_cmd_quit},
    {"XPWD", GROUP_DIRECT, conn_cmd_pwd},
    {"XMKD", GROUP_PATH, conn_cmd_mkd},
    {"XRMD", GROUP_PATH, conn_cmd_rmd},
    {"APPE", GROUP_PATH, conn_cmd_appe},
    {"EPRT", GROUP_DIRECT, conn_cmd_eprt},
    {"EPSV", GROUP_DIRECT, conn_cmd_epsv},
    {"MDTM", GROUP_PATH, conn_cmd_mdtm},
    {"OPTS", GROUP_DIRECT, conn_cmd_opts},
    {"FEAT", GROUP_DIRECT, conn_cmd_feat},
};
static_assert(sizeof k_commands / sizeof k_commands[0] == 32, "the table has 32 commands");

// Served only when the extended_commands setting is on; otherwise these
// words are as unknown as any other. An entry here takes the place of the
// main table's entry of the same word.
const command k_extended_commands[] = {
    {"ABOR", GROUP_DIRECT, conn_cmd_abor},
    {"NLST", GROUP_DIRECT, conn_cmd_nlst},
    {"MLSD", GROUP_DIRECT, conn_cmd_mlsd},
    {"MLST", GROUP_DIRECT, conn_cmd_mlst},
    {"MFMT", GROUP_DIRECT, conn_cmd_mfmt},
};

const command* find_command(const conn* c, const char* word) {
    if (conn_extended(c)) {
        // ABOR that arrives after its transfer has ended still carries the
        // Telnet bytes that led it.
        const char* w = conn_skip_telnet(word);
        for (const command& cmd : k_extended_commands) {
            if (strcasecmp(cmd.word, w) == 0) return &cmd;
        }
    }
    for (const command& cmd : k_commands) {
        if (strcasecmp(cmd.word, word) == 0) return &cmd;
    }
    return nullptr;
}

// What a command that passed the login gate leaves behind when it is refused
// before its handler runs: RETR, STOR and APPE spend the restart offset
// however they end, and a refused RNFR forgets the last source, so that
// neither reaches a later command (a later RETR would start in the middle,
// a later RNTO would move the wrong file). The handlers do the same for
// their own refusals.
void forget_refused(conn* c, const command* cmd) {
    if (cmd->handler == conn_cmd_retr || cmd->handler == conn_cmd_stor || cmd->handler == conn_cmd_appe)
        c->rest_offset = 0;
    if (cmd->handler == conn_cmd_rnfr)
        c->rename_from[0] = '\0';
}

// The log lines of a command and of a reply, for the function and line
// that call them. Out of line, so that their escape buffers take stack only
// while logging is on.
__attribute__((noinline)) void log_command(const char* func, int line, const char* word, const char* arg) {
    // No password reaches the log, and no client byte reaches it raw.
    char shown_word[CONN_WORD_MAX * TEXT_ESCAPE_WIDTH + 1];
    char shown_arg[LOG_MSG_CAP];
    text_escape(shown_word, sizeof shown_word, word);
    text_escape(shown_arg, sizeof shown_arg, strcasecmp(word, "PASS") == 0 ? "" : arg);
    log_printf(LOG_SOURCE, func, line, "<< %s %s", shown_word, shown_arg);
}

__attribute__((noinline)) void log_reply(const char* func, int line, int code, const char* text) {
    // Replies echo client bytes (words, paths); line breaks are the reply's own.
    char shown[LOG_MSG_CAP];
    text_escape(shown, sizeof shown, text, true);
    log_printf(LOG_SOURCE, func, line, ">> %d %s", code, shown);
}

const char k_busy_text[] = "dovra server is busy.\r\nplease try it later...";

char ascii_upper(unsigned char ch) {
    return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
}

// A message file is sent as one reply, which holds less than CONN_MSG_MAX
// bytes: format_reply drops every line that does not fit and still tries
// the lines after it. read_reply_text keeps, while it reads, only what can
// still go out, so that a file of any size costs one allocation of
// CONN_MSG_MAX + 1 bytes of text and its read buffer, and gives the same
// reply as its whole text would:
//  - a continuation line is kept when it fits after the kept ones, and
//    dropped (never stored past what shows that it cannot fit) otherwise;
//  - the last line keeps at most one byte more than could still fit, so it
//    fits exactly when the whole line would;
//  - once no line at all can fit, reading stops.
// Replies of message files have three-digit codes: a continuation line
// takes its length + 5 bytes ("%d-" and LF).
struct reply_text {
    char* text;         // CONN_MSG_MAX + 1 bytes
    size_t len;         // bytes kept
    size_t line_start;  // where the current line starts in text
    size_t line_len;    // length of the current line in the file
    size_t wire;        // bytes format_reply writes for the kept lines
};

// Room left for a line after the kept ones: a line of length L fits when
// wire + L + 10 < CONN_MSG_MAX.
size_t reply_room(const reply_text& r) {
    return r.wire + 10 < CONN_MSG_MAX ? CONN_MSG_MAX - 10 - r.wire : 0;
}

// Takes bytes of the current line up to (not including) the next LF.
void reply_take(reply_text& r, const char* p, size_t n) {
    size_t kept = r.len - r.line_start;
    size_t limit = reply_room(r);     // one more than fits
    size_t take = kept < limit ? limit - kept : 0;
    if (take > n) take = n;
    memcpy(r.text + r.len, p, take);
    r.len += take;
    r.line_len += n;
}

// Ends the current line at an LF. Returns false when no further line can fit.
bool reply_end_line(reply_text& r) {
    if (r.line_len < reply_room(r)) {
        r.text[r.len++] = '\n';
        r.wire += r.line_len + 5;
    } else {
        r.len = r.line_start;
    }
    r.line_start = r.len;
    r.line_len = 0;
    return reply_room(r) > 0;
}

// The read buffer of a message file. It follows the text in the text's own
// allocation rather than on the stack: the greeting runs on every
// connection thread, and a stack buffer there would keep one more page of
// every thread's stack resident for the connection's whole life.
constexpr size_t MESSAGE_CHUNK = 4096;

// Reads size bytes of fd into text (CONN_MSG_MAX + 1 bytes, followed by
// MESSAGE_CHUNK bytes to read into) as above; the text ends at the file's
// first zero byte. Returns false when the file cannot be read whole (a read
// error, or it ended early).
bool read_reply_text(int fd, uint64_t size, char* text) {
    reply_text r{text, 0, 0, 0, 0};
    char* chunk = text + CONN_MSG_MAX + 1;
    uint64_t got = 0;
    bool more = true;
    while (more && got < size) {
        size_t want = size - got < MESSAGE_CHUNK ? static_cast<size_t>(size - got) : MESSAGE_CHUNK;
        ssize_t n = sys_read(fd, chunk, want);
        if (n <= 0) return false;
        got += static_cast<uint64_t>(n);
        const char* p = chunk;
        const char* end = chunk + n;
        while (more && p < end) {
            const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = lf != nullptr ? lf : end;
            const char* zero = static_cast<const char*>(memchr(p, '\0', static_cast<size_t>(stop - p)));
            if (zero != nullptr) {
                reply_take(r, p, static_cast<size_t>(zero - p));
                more = false;
                break;
            }
            reply_take(r, p, static_cast<size_t>(stop - p));
            if (lf == nullptr) break;
            more = reply_end_line(r);
            p = lf + 1;
        }
    }
    text[r.len] = '\0';
    return true;
}

}  // namespace

// --- Record ---------------------------------------------------------------

conn* conn_alloc() {
    // Value-initialised: zero everywhere but the session's sock_lock, which
    // its own initialiser sets up.
    return new (std::nothrow) conn();
}

void conn_free(conn* c) {
    if (c == nullptr) return;
    pthread_mutex_destroy(&c->sock_lock);
    delete c;
}

void conn_close_ctrl(conn* c) {
    pthread_mutex_lock(&c->sock_lock);
    int fd = c->ctrl_fd.exchange(0);
    if (fd != 0) close(fd);
    pthread_mutex_unlock(&c->sock_lock);
}

void conn_close_data(conn* c) {
    pthread_mutex_lock(&c->sock_lock);
    int fd = c->data_fd.exchange(0);
    if (fd != 0) close(fd);
    pthread_mutex_unlock(&c->sock_lock);
}

// --- Connection thread ----------------------------------------------------

void conn_thread(conn* c, conn_verdict verdict) {
    if (verdict == CONN_BUSY) {
        conn_sendmsg(c, FTP_ERROR, k_busy_text);
        c->closed = true;
        conn_close_ctrl(c);
        return;
    }
    char* text = conn_read_message(c->settings->server_root, "dovra.welcome", "dovra ready.");
    conn_sendmsg(c, FTP_GREETING, text != nullptr ? text : "dovra ready.");
    free(text);
    conn_read_commands(c);
}

// --- Control read-ahead -----------------------------------------------------

int conn_input_pending(const conn* c) { return c->in_end - c->in_start; }

const char* conn_input_peek(const conn* c) { return c->in_buf + c->in_start; }

void conn_input_consume(conn* c, int n) {
    int pending = conn_input_pending(c);
    c->in_start += n < pending ? (n > 0 ? n : 0) : pending;
    if (c->in_start == c->in_end) c->in_start = c->in_end = 0;
}

int conn_input_fill(conn* c, int flags) {
    int pending = conn_input_pending(c);
    if (c->in_start > 0) {
        memmove(c->in_buf, c->in_buf + c->in_start, static_cast<size_t>(pending));
        c->in_start = 0;
        c->in_end = pending;
    }
    if (pending >= CONN_INPUT_CAP) {
        errno = ENOBUFS;
        return -1;
    }
    ssize_t n = sys_recv(c->ctrl_fd, c->in_buf + c->in_end,
                         static_cast<size_t>(CONN_INPUT_CAP - c->in_end), flags);
    if (n > 0) c->in_end += static_cast<int>(n);
    return static_cast<int>(n);
}

// --- Line reader ------------------------------------------------------------

void conn_read_commands(conn* c) {
    char word[CONN_WORD_MAX + 1];
    char arg[CONN_ARG_MAX + 1];
    bool in_arg = false;
    bool cut = false;
    int i = 0;
    while (!c->closed) {
        if (conn_input_pending(c) == 0) {
            int n = conn_input_fill(c, 0);
            if (n == 0) {
                conn_close_ctrl(c);
                c->closed = true;
                break;
            }
            if (n < 0) {
                c->closed = true;   // the reaper closes the socket
                break;
            }
        }
        // Each byte is consumed before its line is dispatched: the handler
        // finds only what follows the line in the read-ahead.
        unsigned char ch = static_cast<unsigned char>(*conn_input_peek(c));
        conn_input_consume(c, 1);
        if (!in_arg) {
            if (ch == '\r') continue;
            if (ch == ' ') {
                word[i] = '\0';
                in_arg = true;
                i = 0;
            } else if (ch == '\n') {
                word[i] = '\0';
                arg[0] = '\0';
                i = 0;
                c->arg_cut = false;
                conn_command(c, word, arg);
            } else if (i < CONN_WORD_MAX) {
                word[i++] = ascii_upper(ch);
            }
        } else {
            if (ch == '\n') {
                arg[i] = '\0';
                in_arg = false;
                i = 0;
                c->arg_cut = cut;
                cut = false;
                conn_command(c, word, arg);
            } else if (ch != '\r') {
                if (i < CONN_ARG_MAX)
                    arg[i++] = static_cast<char>(ch);
                else
                    cut = true;
            }
        }
    }
}

void conn_command(conn* c, const char* word, char* arg) {
    if (arg[0] != '\0' && c->utf8) utf8_to_local(arg, arg, CONN_ARG_MAX);
    if (log_enabled()) log_command(__func__, __LINE__, word, arg);

    const command* cmd = find_command(c, word);
    if (cmd == nullptr) {
        text_format(c->work_buf, sizeof c->work_buf, "syntax error. command %s unrecognized.",
                    word);
        conn_sendmsg(c, FTP_ERROR, c->work_buf);
        return;
    }
    if (cmd->group == GROUP_PRE_LOGIN) {
        cmd->handler(c, arg);
        return;
    }
    if (!c->logged_in) {
        conn_sendmsg(c, FTP_NOT_LOGGED_IN, "please login with USER and PASS.");
        return;
    }
    c->last_active = time(nullptr);
    // A read-only account's writing command is refused whatever it names.
    if (conn_refuse_write(c, cmd->word)) {
        forget_refused(c, cmd);
        return;
    }

    if (cmd->group == GROUP_DIRECT) {
        cmd->handler(c, arg);
        return;
    }
    if (cmd->group == GROUP_CDUP) {
        text_copy(arg, CONN_ARG_MAX + 1, "..");
        c->arg_cut = false;     // CDUP's own argument is ignored
    }
    if (arg[0] == '\0') {
        forget_refused(c, cmd);
        text_format(c->work_buf, sizeof c->work_buf, "%s not implemented.", cmd->word);
        conn_sendmsg(c, FTP_ERROR, c->work_buf);
        return;
    }
    // A cut argument or path has been answered 550 by the composition itself.
    if (conn_compose_path(c, arg) != 0) {
        forget_refused(c, cmd);
        return;
    }
    if (cmd->handler == nullptr) {
        text_format(c->work_buf, sizeof c->work_buf, "%s not implemented.", cmd->word);
        conn_sendmsg(c, FTP_ERROR, c->work_buf);
        return;
    }
    cmd->handler(c, arg);
}

// --- Replies and message files --------------------------------------------

namespace {

// Adds len bytes of s at out + *n, as many as fit before the last byte of
// out's capacity, and terminates.
void reply_put(char* out, int capacity, int* n, const char* s, size_t len) {
    size_t room = static_cast<size_t>(capacity - 1 - *n);
    if (len > room) len = room;
    memcpy(out + *n, s, len);
    *n += static_cast<int>(len);
    out[*n] = '\0';
}

// One reply line, "%d<sep>%.*s<end>" cut as text_format would cut it, put
// together without printf: every reply passes here, and printf's own stack
// would be the deepest point of an idle connection's thread.
void reply_line(char* out, int capacity, int* n, int code, char sep, const char* p, int len, const char* end) {
    char digits[12];
    size_t k = sizeof digits;
    unsigned u = code < 0 ? 0u - static_cast<unsigned>(code) : static_cast<unsigned>(code);
    do {
        digits[--k] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (code < 0) digits[--k] = '-';
    reply_put(out, capacity, n, digits + k, sizeof digits - k);
    reply_put(out, capacity, n, &sep, 1);
    reply_put(out, capacity, n, p, static_cast<size_t>(len));
    reply_put(out, capacity, n, end, strlen(end));
}

}  // namespace

int format_reply(int code, const char* text, char* out, int capacity) {
    if (capacity <= 0) return 0;
    out[0] = '\0';
    int n = 0;
    const char* p = text;
    for (const char* lf = strchr(p, '\n'); lf != nullptr; lf = strchr(p, '\n')) {
        int len = static_cast<int>(lf - p);
        if (n + len + 10 < capacity) reply_line(out, capacity, &n, code, '-', p, len, "\n");
        p = lf + 1;
    }
    int len = static_cast<int>(strlen(p));
    if (n + len + 10 < capacity) reply_line(out, capacity, &n, code, ' ', p, len, "\r\n");
    return n;
}

int conn_extended(const conn* c) {
    return c->settings != nullptr && c->settings->extended_commands != 0;
}

int conn_sendmsg(conn* c, int code, const char* text) {
    if (log_enabled()) log_reply(__func__, __LINE__, code, text);
    if (text == nullptr) return 0;
    format_reply(code, text, c->msg_buf, CONN_MSG_MAX);
    return conn_send_prepared(c);
}

int conn_send_prepared(conn* c) {
    if (c->utf8) local_to_utf8(c->msg_buf, c->msg_buf, CONN_MSG_MAX);
    // An empty wire text (no line fitted) counts as a failed send.
    size_t len = strlen(c->msg_buf);
    if (len > 0 && sys_send_all(c->ctrl_fd, c->msg_buf, len) == static_cast<ssize_t>(len)) return 0;
    c->closed = true;
    return 1;
}

char* conn_read_message(const char* dir, const char* name, const char* default_text) {
    // Without printf, whose stack would lie below this frame's buffer.
    char path[CONN_PATH_MAX];
    text_copy(path, sizeof path, dir);
    text_append(path, sizeof path, "/");
    text_append(path, sizeof path, name);
    struct stat st;
    int fd = sys_open_small_file(path, &st);
    if (fd < 0) return strdup(default_text);
    char* text = nullptr;
    if (st.st_size > 0) {
        text = static_cast<char*>(malloc(CONN_MSG_MAX + 1 + MESSAGE_CHUNK));
        if (text != nullptr && !read_reply_text(fd, static_cast<uint64_t>(st.st_size), text)) {
            free(text);
            text = nullptr;
        }
    }
    close(fd);
    return text != nullptr ? text : strdup(default_text);
}
