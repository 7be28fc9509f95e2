// conn.cpp - the frame of one control connection: the record's life, the
// connection thread with its busy test and greeting, the line reader, the
// dispatcher with its table of 32 commands, and the replies.
//
// Everything here runs on the connection's own thread, except conn_alloc
// (accept thread) and conn_free (reaper, after the join). The handlers live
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

#include "ftp/conn_data.h"
#include "ftp/conn_files.h"
#include "server/server.h"
#include "support/charset.h"
#include "support/log.h"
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
// words are as unknown as any other.
const command k_extended_commands[] = {
    {"NLST", GROUP_DIRECT, conn_cmd_nlst},
    {"MLSD", GROUP_DIRECT, conn_cmd_mlsd},
    {"MLST", GROUP_DIRECT, conn_cmd_mlst},
    {"MFMT", GROUP_DIRECT, conn_cmd_mfmt},
};

const command* find_command(const conn* c, const char* word) {
    for (const command& cmd : k_commands) {
        if (strcasecmp(cmd.word, word) == 0) return &cmd;
    }
    if (conn_extended(c)) {
        for (const command& cmd : k_extended_commands) {
            if (strcasecmp(cmd.word, word) == 0) return &cmd;
        }
    }
    return nullptr;
}

const char k_busy_text[] = "dovra server is busy.\r\nplease try it later...";

char ascii_upper(unsigned char ch) {
    return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
}

// The busy test: any count above its limit less the reserve. Limits and
// counts are 16-bit; the differences are signed, so a reserve larger than a
// limit makes every connection busy.
bool server_is_busy(const conn* c) {
    const server* srv = c->srv;
    int reserve = srv->reserved_ips;
    int per_ip = c->ip_rec != nullptr ? static_cast<int>(c->ip_rec->conn_count) : 0;
    return static_cast<int>(srv->ip_count) > srv->max_ips - reserve ||
           per_ip > srv->max_conns_per_ip - reserve ||
           static_cast<int>(srv->conn_count) > srv->max_conns - reserve;
}

}  // namespace

// --- Record ---------------------------------------------------------------

conn* conn_alloc() {
    conn* c = new (std::nothrow) conn();    // value-initialised: all zero
    if (c == nullptr) return nullptr;
    pthread_mutex_init(&c->sock_lock, nullptr);
    return c;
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

void* conn_thread(void* arg) {
    conn* c = static_cast<conn*>(arg);
    if (server_is_busy(c)) {
        conn_sendmsg(c, FTP_ERROR, k_busy_text);
        c->closed = true;
        conn_close_ctrl(c);
    } else {
        char* text = conn_read_message(c->srv->server_root, "dovra.welcome", "dovra ready.");
        conn_sendmsg(c, FTP_GREETING, text != nullptr ? text : "dovra ready.");
        free(text);
        conn_read_commands(c);
    }
    // The reaper may free the record as soon as it sees this flag.
    c->thread_done = true;
    return nullptr;
}

void conn_read_commands(conn* c) {
    char word[CONN_WORD_MAX + 1];
    char arg[CONN_ARG_MAX + 1];
    bool in_arg = false;
    int i = 0;
    while (!c->closed) {
        unsigned char ch;
        ssize_t n = recv(c->ctrl_fd, &ch, 1, 0);
        if (n == 0) {
            conn_close_ctrl(c);
            c->closed = true;
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            c->closed = true;   // the reaper closes the socket
            break;
        }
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
                conn_command(c, word, arg);
            } else if (i < CONN_WORD_MAX) {
                word[i++] = ascii_upper(ch);
            }
        } else {
            if (ch == '\n') {
                arg[i] = '\0';
                in_arg = false;
                i = 0;
                conn_command(c, word, arg);
            } else if (ch != '\r' && i < CONN_ARG_MAX) {
                arg[i++] = static_cast<char>(ch);
            }
        }
    }
}

void conn_command(conn* c, const char* word, char* arg) {
    if (arg[0] != '\0' && c->utf8) utf8_to_local(arg, arg, CONN_ARG_MAX);
    // No password reaches the log.
    LOG("<< %s %s", word, strcasecmp(word, "PASS") == 0 ? "" : arg);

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

    if (cmd->group == GROUP_DIRECT) {
        cmd->handler(c, arg);
        return;
    }
    if (cmd->group == GROUP_CDUP) text_copy(arg, CONN_ARG_MAX + 1, "..");
    if (arg[0] == '\0') {
        text_format(c->work_buf, sizeof c->work_buf, "%s not implemented.", cmd->word);
        conn_sendmsg(c, FTP_ERROR, c->work_buf);
        return;
    }
    // A cut path has been answered 550 by the composition itself.
    if (conn_compose_path(c, arg) != 0) return;
    if (cmd->handler == nullptr) {
        text_format(c->work_buf, sizeof c->work_buf, "%s not implemented.", cmd->word);
        conn_sendmsg(c, FTP_ERROR, c->work_buf);
        return;
    }
    cmd->handler(c, arg);
}

// --- Replies and message files --------------------------------------------

int format_reply(int code, const char* text, char* out, int capacity) {
    if (capacity <= 0) return 0;
    out[0] = '\0';
    int n = 0;
    const char* p = text;
    for (const char* lf = strchr(p, '\n'); lf != nullptr; lf = strchr(p, '\n')) {
        int len = static_cast<int>(lf - p);
        if (n + len + 10 < capacity) {
            n += text_format(out + n, static_cast<size_t>(capacity - n), "%d-%.*s\n", code, len, p);
        }
        p = lf + 1;
    }
    int len = static_cast<int>(strlen(p));
    if (n + len + 10 < capacity) {
        n += text_format(out + n, static_cast<size_t>(capacity - n), "%d %s\r\n", code, p);
    }
    return n;
}

int conn_extended(const conn* c) {
    return c->srv != nullptr && c->srv->extended_commands != 0;
}

int conn_sendmsg(conn* c, int code, const char* text) {
    LOG(">> %d %s", code, text != nullptr ? text : "");
    if (text == nullptr) return 0;
    format_reply(code, text, c->msg_buf, CONN_MSG_MAX);
    return conn_send_prepared(c);
}

int conn_send_prepared(conn* c) {
    if (c->utf8) local_to_utf8(c->msg_buf, c->msg_buf, CONN_MSG_MAX);
    // An empty wire text (no line fitted) counts as a failed send.
    size_t len = strlen(c->msg_buf);
    if (len > 0 && conn_send_all(c->ctrl_fd, c->msg_buf, len) == static_cast<ssize_t>(len)) return 0;
    c->closed = true;
    return 1;
}

ssize_t conn_send_all(int fd, const char* data, size_t len) {
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, data + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n;
        sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

char* conn_read_message(const char* dir, const char* name, const char* default_text) {
    char path[CONN_PATH_MAX];
    text_format(path, sizeof path, "%s/%s", dir, name);
    // Non-blocking open: a FIFO of that name must not stall the thread.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            size_t len = static_cast<size_t>(st.st_size);
            char* text = static_cast<char*>(malloc(len + 1));
            size_t got = 0;
            while (text != nullptr && got < len) {
                ssize_t n = read(fd, text + got, len - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (text != nullptr && got == len) {
                close(fd);
                text[len] = '\0';
                return text;
            }
            free(text);
        }
        close(fd);
    }
    return strdup(default_text);
}
