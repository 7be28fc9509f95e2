// main.cpp - the process entry of dovrad: prepares the process, creates and
// starts the one server, then waits until the server is stopped.
//
// Runs on the main thread. There are no command-line options and no
// environment variables: every setting comes from ./config.xml.
#define LOG_SOURCE "main"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "server/server.h"
#include "support/log.h"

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

}  // namespace

int main() {
    fill_standard_descriptors();
    // Each terminal line appears at once, also when stdout is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A peer that has gone away makes a send fail, never the process die.
    signal(SIGPIPE, SIG_IGN);
    // File names are in the code page of the process locale.
    setlocale(LC_CTYPE, "");

    log_terminal_on();
    raise_open_file_limit();
    // POSIX sockets need no library start-up.

    int ret = server_create(&g_server);
    if (ret != 0) LOG("failed to create server, ret=%d", ret);
    ret = server_start(&g_server);
    if (ret != 0) LOG("failed to create server, ret=%d", ret);

    while (!g_server.stop_flag) {
        timespec ts{1, 0};
        nanosleep(&ts, nullptr);
    }
    return 0;
}
