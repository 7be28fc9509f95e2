// ceiling.cpp - the throughput ceiling of dovrad's transfer design.
//
//   dovra-ceiling FILE
//
// Listens on 127.0.0.1 at a port the system chooses, prints that port on a
// line of its own, and then sends FILE to every client that connects, one
// after the other, the way a download leaves dovrad: read() of 2,048 bytes,
// that chunk handed to send() whole, then the next read(). Nothing else happens per chunk, so the rate this loop reaches over
// loopback bounds what the server's transfer loop can reach on the same
// machine. The benchmark starts it, measures it with the same client as the
// servers, and ends it by its PID.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kChunk = 2048;  // dovrad's transfer chunk

int send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return 0;
}

void serve(int fd, const char* path) {
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        fprintf(stderr, "open %s: %s\n", path, strerror(errno));
        return;
    }
    char buf[kChunk];
    for (;;) {
        ssize_t n = read(file, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || send_all(fd, buf, static_cast<size_t>(n)) != 0) break;
    }
    close(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: dovra-ceiling FILE\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    if (lfd < 0) {
        fprintf(stderr, "socket: %s\n", strerror(errno));
        return 1;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 8) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        fprintf(stderr, "bind/listen 127.0.0.1: %s\n", strerror(errno));
        return 1;
    }
    printf("%d\n", ntohs(addr.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "accept: %s\n", strerror(errno));
            return 1;
        }
        serve(fd, argv[1]);
        close(fd);
    }
}
