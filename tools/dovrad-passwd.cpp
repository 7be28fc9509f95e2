// dovrad-passwd.cpp - sets the password of one dovrad user.
//
//   dovrad-passwd [--allow-empty] USER_DIR
//   dovrad-passwd --help | --version
//
// Writes USER_DIR/.dovra/password: the MD5 digest of the password as 32
// lowercase hexadecimal digits and a line feed, which is what the server
// compares PASS against. The password comes from the terminal with echo off
// (asked twice), or as the first line of standard input when that is not a
// terminal, so scripts can pipe it in.
//
// The tool runs as an operator, often as root, inside a tree that FTP users
// can write to. So it never follows a symbolic link planted there: it opens
// .dovra without following links, writes a fresh temporary file next to the
// password file and renames it into place, which also means the server never
// reads a half-written digest. .dovra is created with mode 0700 and the file
// gets 0600; when root writes them into a directory owned by another account
// (the server's user), they are handed to that account, so the server can
// read them. When the owner of the user directory still could not read the
// file (a .dovra left by root, a directory of another owner), the tool says
// so: the server, running as that owner, would then refuse every login.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "support/log.h"
#include "support/md5.h"
#include "support/sys.h"

namespace {

// The server keeps at most this many bytes of a PASS argument; a longer
// password could never be sent whole.
constexpr size_t kMaxPassword = 1024;

struct termios g_saved_tty;
volatile sig_atomic_t g_tty_changed = 0;

void restore_tty_and_exit(int sig) {
    if (g_tty_changed) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
    const char nl = '\n';
    ssize_t ignored = write(STDERR_FILENO, &nl, 1);
    (void)ignored;
    _exit(128 + sig);
}

void usage(FILE* out) {
    fprintf(out,
            "usage: dovrad-passwd [--allow-empty] USER_DIR\n"
            "Writes USER_DIR/.dovra/password with the MD5 digest of a password read\n"
            "from the terminal (without echo) or from the first line of standard input.\n"
            "  --allow-empty  accept an empty password\n"
            "  --help         print this help\n"
            "  --version      print the version\n"
            "Manual page: dovrad-passwd(8).\n");
}

// Reads one line from fd into line, without its line end. Returns 0 on a
// line (also one ended by end of input), -1 on a read error, 1 on end of
// input before any byte. Bytes beyond kMaxPassword + 1 are read and dropped,
// so an over-long line is still noticed by its length.
int read_line(int fd, std::string* line) {
    line->clear();
    bool any = false;
    for (;;) {
        char ch;
        ssize_t n = sys_read(fd, &ch, 1);
        if (n < 0) return -1;
        if (n == 0) return any ? 0 : 1;
        any = true;
        if (ch == '\n') break;
        if (line->size() <= kMaxPassword) line->push_back(ch);
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return 0;
}

int read_from_terminal(std::string* password) {
    if (tcgetattr(STDIN_FILENO, &g_saved_tty) != 0) {
        fprintf(stderr, "dovrad-passwd: tcgetattr: %s\n", strerror(errno));
        return -1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = restore_tty_and_exit;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    struct termios quiet = g_saved_tty;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
        fprintf(stderr, "dovrad-passwd: tcsetattr: %s\n", strerror(errno));
        return -1;
    }
    g_tty_changed = 1;
    std::string again;
    fputs("New password: ", stderr);
    int rc = read_line(STDIN_FILENO, password);
    if (rc == 0) {
        fputs("Retype new password: ", stderr);
        rc = read_line(STDIN_FILENO, &again);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
    g_tty_changed = 0;
    if (rc != 0) {
        fprintf(stderr, "dovrad-passwd: no password read\n");
        return -1;
    }
    if (again != *password) {
        fprintf(stderr, "dovrad-passwd: the passwords do not match\n");
        return -1;
    }
    return 0;
}

// Refuses what the server could never match: it drops CR bytes from a
// command line, ends the argument at a NUL and keeps 1,024 bytes of it.
int check_password(const std::string& password, bool allow_empty) {
    if (password.empty() && !allow_empty) {
        fprintf(stderr, "dovrad-passwd: empty password refused (--allow-empty accepts it)\n");
        return -1;
    }
    if (password.size() > kMaxPassword) {
        fprintf(stderr, "dovrad-passwd: password longer than %zu bytes\n", kMaxPassword);
        return -1;
    }
    if (password.find('\r') != std::string::npos || password.find('\0') != std::string::npos) {
        fprintf(stderr, "dovrad-passwd: password holds a CR or NUL byte, which FTP cannot carry\n");
        return -1;
    }
    return 0;
}

// Whether the account uid, member of groups, may do what want (4 read, 1
// search) to an entry of stat st, by its permission bits (ACLs aside).
bool may(const struct stat& st, uid_t uid, const gid_t* groups, int ngroups, unsigned want) {
    if (uid == 0) return true;
    if (st.st_uid == uid) return ((st.st_mode >> 6) & want) == want;
    for (int i = 0; i < ngroups; ++i)
        if (groups[i] == st.st_gid) return ((st.st_mode >> 3) & want) == want;
    return (st.st_mode & want) == want;
}

// Warns when the owner of the user directory cannot reach the password
// file: the directory and .dovra searchable, the file readable.
void check_owner_can_read(int cfg_fd, const char* user_dir, const struct stat& home) {
    gid_t groups[64];
    int ngroups = 1;
    groups[0] = home.st_gid;
    if (const struct passwd* pw = getpwuid(home.st_uid)) {
        ngroups = static_cast<int>(sizeof groups / sizeof groups[0]);
        if (getgrouplist(pw->pw_name, pw->pw_gid, groups, &ngroups) < 0) {
            ngroups = 1;
            groups[0] = pw->pw_gid;
        }
    }
    struct stat cfg, file;
    bool ok = fstat(cfg_fd, &cfg) == 0 && fstatat(cfg_fd, "password", &file, AT_SYMLINK_NOFOLLOW) == 0 &&
              may(home, home.st_uid, groups, ngroups, 1) && may(cfg, home.st_uid, groups, ngroups, 1) &&
              may(file, home.st_uid, groups, ngroups, 4);
    if (!ok)
        fprintf(stderr,
                "dovrad-passwd: warning: the owner of %s (uid %u) cannot read %s/.dovra/password; "
                "a server running as that user refuses every login of this account\n",
                user_dir, static_cast<unsigned>(home.st_uid), user_dir);
}

// Writes line as USER_DIR/.dovra/password. Returns 0 or 1 after a message.
int store(const char* user_dir, const char* line) {
    int dir_fd = open(user_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        fprintf(stderr, "dovrad-passwd: open %s: %s\n", user_dir, strerror(errno));
        return 1;
    }
    struct stat owner;
    if (fstat(dir_fd, &owner) != 0) {
        fprintf(stderr, "dovrad-passwd: stat %s: %s\n", user_dir, strerror(errno));
        close(dir_fd);
        return 1;
    }
    // Root writing for another account hands the results to that account.
    const bool hand_over = geteuid() == 0 && owner.st_uid != 0;

    bool created = false;
    if (mkdirat(dir_fd, ".dovra", 0700) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        fprintf(stderr, "dovrad-passwd: mkdir %s/.dovra: %s\n", user_dir, strerror(errno));
        close(dir_fd);
        return 1;
    }
    int cfg_fd = openat(dir_fd, ".dovra", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir_fd);
    if (cfg_fd < 0) {
        fprintf(stderr, "dovrad-passwd: open %s/.dovra: %s%s\n", user_dir, strerror(errno),
                errno == ELOOP || errno == ENOTDIR ? " (not a plain directory)" : "");
        return 1;
    }
    if (created && hand_over && fchown(cfg_fd, owner.st_uid, owner.st_gid) != 0) {
        fprintf(stderr, "dovrad-passwd: chown %s/.dovra: %s\n", user_dir, strerror(errno));
        close(cfg_fd);
        return 1;
    }

    char tmp_name[64];
    snprintf(tmp_name, sizeof tmp_name, "password.new.%ld", static_cast<long>(getpid()));
    int fd = openat(cfg_fd, tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "dovrad-passwd: create %s/.dovra/%s: %s\n", user_dir, tmp_name,
                strerror(errno));
        close(cfg_fd);
        return 1;
    }
    const char* failed = nullptr;
    if (fchmod(fd, 0600) != 0) failed = "chmod";
    else if (hand_over && fchown(fd, owner.st_uid, owner.st_gid) != 0) failed = "chown";
    else if (!sys_write_all(fd, line, strlen(line))) failed = "write";
    else if (fsync(fd) != 0) failed = "fsync";
    if (close(fd) != 0 && !failed) failed = "close";
    if (!failed && renameat(cfg_fd, tmp_name, cfg_fd, "password") != 0) failed = "rename";
    if (failed) {
        fprintf(stderr, "dovrad-passwd: %s %s/.dovra/password: %s\n", failed, user_dir,
                strerror(errno));
        unlinkat(cfg_fd, tmp_name, 0);
        close(cfg_fd);
        return 1;
    }
    check_owner_can_read(cfg_fd, user_dir, owner);
    close(cfg_fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool allow_empty = false;
    bool options_done = false;
    const char* user_dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!options_done && strcmp(a, "--") == 0) {
            options_done = true;
        } else if (!options_done && strcmp(a, "--allow-empty") == 0) {
            allow_empty = true;
        } else if (!options_done && (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0)) {
            usage(stdout);
            return 0;
        } else if (!options_done && strcmp(a, "--version") == 0) {
            printf("dovrad-passwd %s\n", DOVRA_VERSION);
            return 0;
        } else if (!options_done && a[0] == '-' && a[1] != '\0') {
            fprintf(stderr, "dovrad-passwd: unknown option %s\n", a);
            usage(stderr);
            return 2;
        } else if (user_dir) {
            usage(stderr);
            return 2;
        } else {
            user_dir = a;
        }
    }
    if (!user_dir) {
        usage(stderr);
        return 2;
    }

    std::string password;
    if (isatty(STDIN_FILENO)) {
        if (read_from_terminal(&password) != 0) return 1;
    } else {
        int rc = read_line(STDIN_FILENO, &password);
        if (rc < 0) {
            fprintf(stderr, "dovrad-passwd: read standard input: %s\n", strerror(errno));
            return 1;
        }
    }
    if (check_password(password, allow_empty) != 0) return 1;

    md5_ctx ctx;
    unsigned char digest[16];
    md5_init(&ctx);
    md5_update(&ctx, reinterpret_cast<const unsigned char*>(password.data()),
               static_cast<int>(password.size()));
    md5_final(&ctx, digest);
    // The password leaves memory as soon as its digest exists.
    volatile char* wipe = &password[0];
    for (size_t i = 0; i < password.size(); ++i) wipe[i] = 0;

    char line[2 * sizeof digest + 2];
    hex_encode(digest, static_cast<int>(sizeof digest), line);
    line[2 * sizeof digest] = '\n';
    line[2 * sizeof digest + 1] = '\0';
    return store(user_dir, line);
}
