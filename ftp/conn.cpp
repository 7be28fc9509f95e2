// conn.cpp - the frame of one control connection: the record's life, the
// connection thread with its busy test and greeting, the line reader, the
// dispatcher with its table of 32 commands, and the replies.
//
// Everything here runs on the connection's own thread, except conn_alloc
// (accept thread) and conn_free (reaper, after the join). Admission decides
// whether the client is served or told that the server is busy. The handlers live
// in conn_login.cpp (USER, PASS, BYE, QUIT), conn_info.cpp (TYPE, SYST,
// NOOP, OPTS, FEAT), conn_files.cpp, conn_data.cpp, conn_site.cpp and
// listdir.cpp. With the extended_commands setting, a second table adds NLST,
// MLSD, MLST, MFMT, the rest of RFC 959's minimum (MODE, STRU, ALLO, STAT,
// HELP, REIN, ACCT, SMNT, STOU, SITE) and FEAT and OPTS before login.
#define LOG_SOURCE "conn"

#include "ftp/conn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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
#include "ftp/conn_site.h"
#include "ftp/conn_tls.h"
#include "ftp/conn_xfer.h"
#include "support/tls.h"
#include "support/charset.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/stack.h"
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

// What a read-only account is told for a command that writes.
const char k_write_open[] = "failed to open file.";     // STOR, APPE
const char k_write_other[] = "failed.";

struct command {
    const char* word;
    cmd_group group;
    void (*handler)(conn* c, char* arg);    // nullptr: never served
    // The gates past the login gate; a row that leaves them out reads only
    // and keeps the restart offset.
    const char* write_refusal = nullptr;    // the command writes: a read-only
                                            // account gets 550 with this text,
                                            // whatever it names
    bool spends_rest = false;               // spends the restart offset
                                            // however it ends
};

constexpr bool SPENDS_REST = true;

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
    {"RETR", GROUP_PATH, conn_cmd_retr, nullptr, SPENDS_REST},
    {"STOR", GROUP_PATH, conn_cmd_stor, k_write_open, SPENDS_REST},
    {"SIZE", GROUP_PATH, conn_cmd_size},
    {"DELE", GROUP_PATH, conn_cmd_dele, k_write_other},
    {"RMD", GROUP_PATH, conn_cmd_rmd, k_write_other},
    {"MKD", GROUP_PATH, conn_cmd_mkd, k_write_other},
    {"RNFR", GROUP_PATH, conn_cmd_rnfr, k_write_other},
    {"RNTO", GROUP_PATH, conn_cmd_rnto, k_write_other},
    {"ABOR", GROUP_PATH, nullptr},
    {"SYST", GROUP_DIRECT, conn_cmd_syst},
    {"NOOP", GROUP_DIRECT, conn_cmd_noop},
    {"BYE", GROUP_PRE_LOGIN, conn_cmd_quit},
    {"QUIT", GROUP_PRE_LOGIN, conn_cmd_quit},
    {"XPWD", GROUP_DIRECT, conn_cmd_pwd},
    {"XMKD", GROUP_PATH, conn_cmd_mkd, k_write_other},
    {"XRMD", GROUP_PATH, conn_cmd_rmd, k_write_other},
    {"APPE", GROUP_PATH, conn_cmd_appe, k_write_open, SPENDS_REST},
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
void help(conn* c, char* arg);

const command k_extended_commands[] = {
    {"ABOR", GROUP_DIRECT, conn_cmd_abor},
    {"NLST", GROUP_DIRECT, conn_cmd_nlst},
    {"MLSD", GROUP_DIRECT, conn_cmd_mlsd},
    {"MLST", GROUP_DIRECT, conn_cmd_mlst},
    {"MFMT", GROUP_DIRECT, conn_cmd_mfmt, k_write_other},
    // Clients ask for the features, and switch UTF-8 on, before USER.
    {"FEAT", GROUP_PRE_LOGIN, conn_cmd_feat},
    {"OPTS", GROUP_PRE_LOGIN, conn_cmd_opts},
    // The rest of RFC 959's minimum implementation and its optional
    // commands (section 5.1).
    {"MODE", GROUP_DIRECT, conn_cmd_mode},
    {"STRU", GROUP_DIRECT, conn_cmd_stru},
    {"ALLO", GROUP_DIRECT, conn_cmd_allo},
    {"STAT", GROUP_DIRECT, conn_cmd_stat},
    {"HELP", GROUP_DIRECT, help},
    {"REIN", GROUP_DIRECT, conn_cmd_rein},
    {"ACCT", GROUP_DIRECT, conn_cmd_acct},
    {"SMNT", GROUP_DIRECT, conn_cmd_smnt},
    {"STOU", GROUP_DIRECT, conn_cmd_stou, k_write_open, SPENDS_REST},
    {"SITE", GROUP_DIRECT, conn_cmd_site},
};

// Served only while the server offers TLS (RFC 4217); otherwise unknown.
// All four are answered before login: a client secures the connection
// before it sends its password.
const command k_tls_commands[] = {
    {"AUTH", GROUP_PRE_LOGIN, conn_cmd_auth},
    {"PBSZ", GROUP_PRE_LOGIN, conn_cmd_pbsz},
    {"PROT", GROUP_PRE_LOGIN, conn_cmd_prot},
    {"CCC", GROUP_PRE_LOGIN, conn_cmd_ccc},
};

// HELP: every word served, eight to a line (RFC 959, section 4.1.3). A
// basic entry that the extended table replaces is named once, and the
// basic ABOR, which is never served, not at all.
void help(conn* c, char*) {
    char* out = c->work_buf;
    size_t cap = sizeof c->work_buf;
    text_copy(out, cap, "the following commands are served:");
    int n = 0;
    auto put = [&](const char* word) {
        text_append(out, cap, n++ % 8 == 0 ? "\r\n " : " ");
        text_append(out, cap, word);
    };
    for (const command& cmd : k_commands) {
        bool replaced = false;
        for (const command& ext : k_extended_commands) replaced |= strcmp(ext.word, cmd.word) == 0;
        if (cmd.handler != nullptr && !replaced) put(cmd.word);
    }
    for (const command& ext : k_extended_commands) put(ext.word);
    if (conn_tls_offered(c))
        for (const command& tls : k_tls_commands) put(tls.word);
    text_append(out, cap, "\r\nhelp ok.");
    conn_sendmsg(c, FTP_HELP, out);
}

const command* find_command(const conn* c, const char* word) {
    if (conn_tls_offered(c)) {
        for (const command& cmd : k_tls_commands) {
            if (strcasecmp(cmd.word, word) == 0) return &cmd;
        }
    }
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
    if (cmd->spends_rest) c->rest_offset = 0;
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

const char k_busy_text[] = "dovra server is busy.\r\nplease try it later...";

char ascii_upper(unsigned char ch) {
    return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
}

}  // namespace

// --- Record ---------------------------------------------------------------

conn* conn_alloc() {
    // Value-initialised: zero everywhere but the session's sock_lock and
    // the home's descriptor, which their own initialisers set up.
    return new (std::nothrow) conn();
}

void conn_free(conn* c) {
    if (c == nullptr) return;
    if (c->home_fd >= 0) close(c->home_fd);
    tls_session_free(c->ctrl_tls);
    tls_session_free(c->data_tls);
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
    // Its thread's alone, or the reaper's after the join.
    tls_session_free(c->data_tls);
    c->data_tls = nullptr;
    pthread_mutex_lock(&c->sock_lock);
    int fd = c->data_fd.exchange(0);
    if (fd != 0) close(fd);
    pthread_mutex_unlock(&c->sock_lock);
}

// --- Connection thread ----------------------------------------------------

void conn_thread(conn* c, conn_verdict verdict) {
    // On the implicit port everything is TLS, the busy reply too.
    if (c->tls_implicit && conn_tls_start_implicit(c) != 0) {
        // The handshake failed (logged): nothing can be said in the clear.
        c->closed = true;
        conn_close_ctrl(c);
        return;
    }
    if (verdict == CONN_BUSY) {
        // 421 is what RFC 959 asks of a server that closes because it
        // cannot serve now (section 4.2): clients retry on it.
        conn_sendmsg(c, conn_extended(c) ? FTP_UNAVAILABLE : FTP_ERROR, k_busy_text);
        c->closed = true;
        conn_close_ctrl(c);
        return;
    }
    char* text = conn_read_message(c->settings->server_root, "dovra.welcome", "dovra ready.");
    conn_sendmsg(c, FTP_GREETING, text != nullptr ? text : "dovra ready.");
    free(text);
    conn_read_commands(c);
#ifdef DOVRA_TEST_HOOKS
    // DOVRA_TEST_STACK=1: how deep the session went, for the small-stack test.
    if (getenv("DOVRA_TEST_STACK") != nullptr) {
        size_t size = 0;
        size_t used = stack_used(&size);
        LOG("stack used: %zu of %zu bytes", used, size);
    }
#endif
}

// --- Control read-ahead -----------------------------------------------------

int conn_input_pending(const conn* c) { return c->in_end - c->in_start; }

const char* conn_input_peek(const conn* c) { return c->in_buf + c->in_start; }

void conn_input_consume(conn* c, int n) {
    int pending = conn_input_pending(c);
    c->in_start += n < pending ? (n > 0 ? n : 0) : pending;
    if (c->in_start == c->in_end) c->in_start = c->in_end = 0;
}

void conn_input_cut(conn* c, int at, int n, const char* with, int len) {
    int pending = conn_input_pending(c);
    if (at < 0 || n < 0 || at + n > pending || len > n) return;
    char* p = c->in_buf + c->in_start + at;
    if (len > 0) memcpy(p, with, static_cast<size_t>(len));
    memmove(p + len, p + n, static_cast<size_t>(pending - at - n));
    c->in_end -= n - len;
    if (c->in_start == c->in_end) c->in_start = c->in_end = 0;
}

namespace {

// Drops the newly received bytes from offset from on that belong to a line
// put aside as too long (in_skip_line), up to and including its LF.
void skip_long_line(conn* c, int from) {
    if (!c->in_skip_line) return;
    int pending = conn_input_pending(c);
    const char* p = conn_input_peek(c) + from;
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(pending - from)));
    int drop = lf != nullptr ? static_cast<int>(lf - p) + 1 : pending - from;
    if (lf != nullptr) c->in_skip_line = false;
    conn_input_cut(c, from, drop, nullptr, 0);
}

}  // namespace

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
    if (c->ctrl_tls != nullptr) {
        int n = conn_tls_fill(c, c->in_buf + c->in_end, CONN_INPUT_CAP - c->in_end, flags);
        if (n > 0) skip_long_line(c, pending);
        return n;
    }
    ssize_t n = sys_recv(c->ctrl_fd, c->in_buf + c->in_end,
                         static_cast<size_t>(CONN_INPUT_CAP - c->in_end), flags);
    if (n > 0) {
        c->in_end += static_cast<int>(n);
        skip_long_line(c, pending);
    }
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
            if (conn_input_pending(c) == 0) continue;   // all of a skipped line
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

namespace {

// Whether this command line goes to the log. Before a login a client can
// send lines as fast as it likes and the log would take them all: the
// first CONN_QUIET_AFTER are logged, then one line says the rest are not,
// until a login succeeds. Replies go out as ever.
bool log_this_command(conn* c) {
    if (c->logged_in) return true;
    if (c->quiet_lines < CONN_QUIET_AFTER) {
        ++c->quiet_lines;
        return true;
    }
    if (c->quiet_lines == CONN_QUIET_AFTER) {
        ++c->quiet_lines;
        LOG("%d commands before login: further commands before login are not logged", CONN_QUIET_AFTER);
    }
    return false;
}

}  // namespace

int conn_log_muted(const conn* c) {
    return !c->logged_in && c->quiet_lines > CONN_QUIET_AFTER;
}

void conn_command(conn* c, const char* word, char* arg) {
    bool unconvertible = false;
    if (arg[0] != '\0' && conn_converts(c)) {
        // A name that cannot be converted exactly would reach the file
        // system as some other name, so it is refused (below) instead.
        if (!conn_extended(c) || utf8_to_local_exact(arg, arg, CONN_ARG_MAX) != 0) {
            unconvertible = conn_extended(c);
            utf8_to_local(arg, arg, CONN_ARG_MAX);
        }
    }
    if (log_enabled() && log_this_command(c)) log_command(__func__, __LINE__, word, arg);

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
    c->last_active = clock_ms();
    if (unconvertible) {
        forget_refused(c, cmd);
        conn_sendmsg(c, FTP_NAME_NOT_ALLOWED, "file name not allowed.");
        return;
    }
    // A read-only account's writing command is refused whatever it names.
    if (conn_refuse_write(c, cmd->write_refusal)) {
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

int conn_extended(const conn* c) {
    return c->settings != nullptr && c->settings->extended_commands != 0;
}

int conn_converts(const conn* c) {
    return c->utf8 && !(conn_extended(c) && charset_local_is_utf8());
}

ssize_t conn_ctrl_send(conn* c, const char* data, size_t len) {
    if (c->ctrl_tls != nullptr) return conn_tls_send(c, data, len);
    return sys_send_all(c->ctrl_fd, data, len);
}
