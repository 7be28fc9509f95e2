// main.cpp - the process entry of dovrad: reads the command line, prepares
// the process, creates and starts the one server, then waits until the
// server is stopped.
//
// Runs on the main thread. Without arguments it starts the server at once;
// the options only change the working directory (-C) or do something else
// than serving (--help, --version, --check). Every setting of the server
// comes from ./config.xml; no environment variable is read.
#define LOG_SOURCE "main"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "server/config.h"
#include "server/server.h"
#include "support/log.h"
#include "support/sys.h"

namespace {

// A socket field of 0 means "no socket", so the process must never get a
// socket numbered 0 (or write log lines into one numbered 1 or 2).
void fill_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0) return;
        if (null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

// max_conns can only be reached when the soft open-file limit allows it:
// every connection holds one or two descriptors.
void raise_open_file_limit() {
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        LOG("getrlimit(RLIMIT_NOFILE) failed: %s", strerror(errno));
        return;
    }
    if (lim.rlim_cur == lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        LOG("setrlimit(RLIMIT_NOFILE) failed: %s", strerror(errno));
    }
}

// The one server of the process.
server g_server;

void usage(FILE* out) {
    fprintf(out,
            "usage: dovrad [-C DIR] [--check | --help | --version]\n"
            "Serves FTP as ./config.xml says; without options it starts at once.\n"
            "  -C DIR     work in DIR (config.xml and relative paths are read there)\n"
            "  --check    print every setting with its value and its source, warn about\n"
            "             mistakes in config.xml; exit 0 when there are none, else 1\n"
            "  --help     print this help\n"
            "  --version  print the version\n"
            "Manual pages: dovrad(8), dovrad-config.xml(5), dovrad-passwd(8).\n");
}

struct options {
    const char* dir = nullptr;
    bool check = false;
    bool help = false;
    bool version = false;
};

// 0 when argv is well formed; else the usage goes to standard error and
// the exit status is 2.
int parse_options(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--check") == 0) {
            o->check = true;
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            o->help = true;
        } else if (strcmp(a, "--version") == 0) {
            o->version = true;
        } else if (strcmp(a, "-C") == 0 && i + 1 < argc) {
            o->dir = argv[++i];
        } else if (strncmp(a, "-C", 2) == 0 && a[2] != '\0') {
            o->dir = a + 2;
        } else {
            if (strcmp(a, "-C") == 0) {
                fprintf(stderr, "dovrad: -C needs a directory\n");
            } else {
                fprintf(stderr, "dovrad: unknown option %s\n", a);
            }
            usage(stderr);
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    int bad = parse_options(argc, argv, &opt);
    if (bad != 0) return bad;
    if (opt.help) {
        usage(stdout);
        return 0;
    }
    if (opt.version) {
        printf("dovrad %s\n", DOVRA_VERSION);
        return 0;
    }
    if (opt.dir && chdir(opt.dir) != 0) {
        fprintf(stderr, "dovrad: cannot work in %s: %s\n", opt.dir, strerror(errno));
        return 1;
    }
    if (opt.check) return config_check(stdout);

    fill_standard_descriptors();
    // Each terminal line appears at once, also when stdout is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A peer that has gone away makes a send fail, never the process die.
    signal(SIGPIPE, SIG_IGN);
    // An upload past the file size limit (ulimit -f, systemd's LimitFSIZE=)
    // makes its write fail with EFBIG, which the upload reports; by default
    // the signal would end the process and every session with it.
    signal(SIGXFSZ, SIG_IGN);
    // File names are in the code page of the process locale.
    setlocale(LC_CTYPE, "");
    // The allocator would give connection threads arenas of their own, up
    // to eight per core, and each arena keeps the pages its threads' peaks
    // left free: a TLS handshake's peak is twice what an idle TLS session
    // holds, so with an arena for every few sessions an idle one cost 69
    // KiB instead of 63. Eight arenas hold that off; the transfer loops
    // allocate nothing, and logins showed no contention.
    mallopt(M_ARENA_MAX, 8);

    log_terminal_on();
    raise_open_file_limit();
    // POSIX sockets need no library start-up.

    int ret = server_create(&g_server);
    if (ret != 0) {
        LOG("failed to create server, ret=%d", ret);
        return 1;
    }
    ret = server_start(&g_server);
    if (ret != 0) {
        LOG("failed to create server, ret=%d", ret);
        // A server that cannot serve ends, so that a supervisor sees it.
        // Only a failed bind leaves it idling without a listener, as it
        // always has, unless exit_on_bind_error says otherwise.
        if (!g_server.bind_failed || g_server.exit_on_bind_error) return 1;
    }

    while (!g_server.stop_flag) sys_sleep_ms(1000);
    return 0;
}
