// tls.cpp - the TLS module on OpenSSL 3: the process's context and one
// session per TLS socket (see tls.h for the contract).
//
// The context is made once at start. Its sessions release their record
// buffers whenever they hold nothing (SSL_MODE_RELEASE_BUFFERS), so an idle
// TLS session costs little more than the library's per-connection record.
// A data connection, which lives for one transfer, keeps its buffers and
// trades memory for fewer system calls (tls_session_new).
// Reads and writes are non-blocking and never partial; the caller waits.
#include "support/tls.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <new>

#include "support/text.h"

struct tls_context {
    SSL_CTX* ctx;
};

struct tls_session {
    SSL* ssl;
    bool failed;        // a fatal error: no close_notify any more
    bool renegotiate;   // the client sent a handshake record after the handshake
    bool data;          // a data connection (tls_session_new)
    bool gathered;      // writes gather in a buffer BIO (gather_writes)
    size_t unsent;      // a write's length, its records still in the buffer BIO
    int deferred;       // errno of a failure met after a read's first record
    char why[128];      // the last failure (tls_failure)
};

namespace {

// The context a session's SSL can be told apart by, for the session cache:
// every session of this server resumes every other.
const unsigned char k_session_context[] = "dovrad";

// A data connection's read buffer: with read-ahead, one read() takes up to
// four full records of an upload instead of one.
constexpr size_t k_data_read_buffer = 4 * (SSL3_RT_MAX_ENCRYPTED_LENGTH + SSL3_RT_HEADER_LENGTH);

// A data connection's write-side buffer: room for the records of one
// write of up to 64 KiB (four records and their overhead), sent in one
// send() by the flush that ends each tls_write.
constexpr int k_data_write_buffer = 4 * (SSL3_RT_MAX_PLAIN_LENGTH + 256) + 1024;

// Appends the library's reasons that are queued on this thread to why, and
// empties the queue.
void append_reasons(char* why, size_t cap) {
    unsigned long e;
    bool first = true;
    while ((e = ERR_get_error()) != 0) {
        char one[TLS_REASON_CAP];
        const char* reason = ERR_reason_error_string(e);
        if (reason == nullptr) {
            ERR_error_string_n(e, one, sizeof one);
            reason = one;
        }
        text_append(why, cap, first ? ": " : "; ");
        text_append(why, cap, reason);
        first = false;
    }
}

// A key file with a pass phrase cannot be read unattended: the library must
// not ask on the terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

// TLS 1.2 ends a handshake record's life with the handshake: one that a
// client sends afterwards is a ClientHello asking for a renegotiation,
// which the library would answer with a warning and go on. The session is
// ended instead. (TLS 1.3 records all travel as application data.)
void watch_records(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                   void* arg) {
    (void)arg;
    if (write_p || content_type != SSL3_RT_HEADER || len < 1 || version == TLS1_3_VERSION) return;
    if (static_cast<const unsigned char*>(buf)[0] != SSL3_RT_HANDSHAKE || !SSL_is_init_finished(ssl)) return;
    tls_session* s = static_cast<tls_session*>(SSL_get_app_data(ssl));
    if (s != nullptr) s->renegotiate = true;
}

// After a data connection's handshake, the library writes each record of a
// download with its own send(); a buffer BIO in front of the socket
// gathers the records of one SSL_write for a single send. Not while the
// kernel encrypts (its records must each go out as written), and not on
// the control connection, whose replies are small and whose idle memory
// counts.
void gather_writes(tls_session* s) {
    if (s->gathered || !s->data) return;
#ifndef OPENSSL_NO_KTLS
    if (BIO_get_ktls_send(SSL_get_wbio(s->ssl))) return;
#endif
    BIO* sock = SSL_get_wbio(s->ssl);
    BIO* buf = BIO_new(BIO_f_buffer());
    if (buf == nullptr || BIO_set_write_buffer_size(buf, k_data_write_buffer) != 1 || BIO_up_ref(sock) != 1) {
        BIO_free(buf);
        ERR_clear_error();
        return;     // records go out one by one, as without the buffer
    }
    // SSL_set0_wbio drops the library's reference to the old wbio; the
    // socket BIO lives on as the read side and under the buffer.
    SSL_set0_wbio(s->ssl, BIO_push(buf, sock));
    s->gathered = true;
}

// Sends what the buffer BIO of s holds. Returns 1 once it is empty; 0 with
// errno EAGAIN and *events POLLOUT while the socket is full; -1 with the
// socket's errno.
int flush_gathered(tls_session* s, short* events) {
    if (!s->gathered) return 1;
    errno = 0;
    BIO* b = SSL_get_wbio(s->ssl);
    if (BIO_flush(b) > 0) return 1;
    if (BIO_should_retry(b)) {
        *events = POLLOUT;
        errno = EAGAIN;
        return 0;
    }
    int saved = errno != 0 ? errno : EPIPE;
    ERR_clear_error();
    s->failed = true;
    text_copy(s->why, sizeof s->why, strerror(saved));
    errno = saved;
    return -1;
}

// Turns the outcome rc of an SSL call on s into tls.h's convention.
ssize_t outcome(tls_session* s, int rc, short* events) {
    int saved = errno;
    int err = SSL_get_error(s->ssl, rc);
    if (s->renegotiate) {
        ERR_clear_error();
        s->failed = true;
        text_copy(s->why, sizeof s->why, "the client asked for a renegotiation, which is refused");
        errno = EPROTO;
        return -1;
    }
    switch (err) {
    case SSL_ERROR_WANT_READ:
        *events = POLLIN;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        *events = POLLOUT;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        s->failed = true;
        errno = saved != 0 ? saved : ECONNRESET;
        text_copy(s->why, sizeof s->why, strerror(errno));
        return -1;
    default:
        s->why[0] = '\0';
        text_copy(s->why, sizeof s->why, "TLS");
        append_reasons(s->why, sizeof s->why);
        s->failed = true;
        errno = EPROTO;
        return -1;
    }
}

bool readable(const char* path, const char* key, char* why, size_t cap) {
    FILE* f = fopen(path, "r");
    if (f != nullptr) {
        fclose(f);
        return true;
    }
    text_format(why, cap, "%s %s cannot be read: %s", key, path, strerror(errno));
    return false;
}

}  // namespace

int tls_built_in() { return 1; }

tls_context* tls_context_load(const char* cert_file, const char* key_file, char* why, size_t cap) {
    why[0] = '\0';
    if (!readable(cert_file, "tls_cert_file", why, cap) || !readable(key_file, "tls_key_file", why, cap))
        return nullptr;
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        text_copy(why, cap, "the TLS library cannot make a context");
        append_reasons(why, cap);
        return nullptr;
    }
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    const char* failed = nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1) {
        text_format(why, cap, "tls_cert_file %s holds no usable PEM certificate", cert_file);
        failed = why;
    } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
        text_format(why, cap, "tls_key_file %s holds no usable PEM key (one without a pass phrase)", key_file);
        failed = why;
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        // The library drops a certificate whose key does not match and then
        // only says that none is assigned; the mismatch is the reason.
        ERR_clear_error();
        text_format(why, cap, "tls_key_file %s does not belong to the certificate of tls_cert_file %s: key values mismatch",
                    key_file, cert_file);
        failed = why;
    }
    if (failed != nullptr) {
        append_reasons(why, cap);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Renegotiation is refused outright (watch_records ends the session);
    // a TLS 1.2 client's missing close_notify is an ordinary end.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Forward-secret AEAD suites only, AES-128-GCM first: as safe as the
    // 256-bit one for a session's life, and a third less CPU per byte,
    // which a download spends on nothing else.
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_cipher_list(ctx, "ECDHE+AES128+AESGCM:ECDHE+AES256+AESGCM:ECDHE+CHACHA20:DHE+AES128+AESGCM:"
                                 "DHE+AES256+AESGCM:DHE+CHACHA20:!aNULL");
    SSL_CTX_set_dh_auto(ctx, 1);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_session_id_context(ctx, k_session_context, sizeof k_session_context - 1);
    SSL_CTX_set_msg_callback(ctx, watch_records);
    tls_context* t = new (std::nothrow) tls_context{ctx};
    if (t == nullptr) {
        SSL_CTX_free(ctx);
        text_copy(why, cap, "out of memory");
    }
    return t;
}

void tls_context_free(tls_context* ctx) {
    if (ctx == nullptr) return;
    SSL_CTX_free(ctx->ctx);
    delete ctx;
}

tls_session* tls_session_new(tls_context* ctx, int fd, bool data) {
    if (ctx == nullptr) return nullptr;
    tls_session* s = new (std::nothrow) tls_session{nullptr, false, false, data, false, 0, 0, ""};
    if (s == nullptr) return nullptr;
    s->ssl = SSL_new(ctx->ctx);
    // The socket BIO of SSL_set_fd leaves the descriptor open when freed.
    if (s->ssl == nullptr || SSL_set_fd(s->ssl, fd) != 1) {
        ERR_clear_error();
        SSL_free(s->ssl);
        delete s;
        return nullptr;
    }
    SSL_set_app_data(s->ssl, s);
    if (data) {
        // A data connection lives for one transfer: it resumes the control
        // connection's session and needs no tickets of its own.
        SSL_set_num_tickets(s->ssl, 0);
        // It moves bulk data for its whole life: its record buffers stay
        // (no malloc and free per record), and reads take what the socket
        // holds, several records per read().
        SSL_clear_mode(s->ssl, SSL_MODE_RELEASE_BUFFERS);
        SSL_set_default_read_buffer_len(s->ssl, k_data_read_buffer);
        SSL_set_read_ahead(s->ssl, 1);
#ifdef SSL_OP_ENABLE_KTLS
        SSL_set_options(s->ssl, SSL_OP_ENABLE_KTLS);
#endif
    }
    SSL_set_accept_state(s->ssl);
    return s;
}

void tls_session_free(tls_session* s) {
    if (s == nullptr) return;
    SSL_free(s->ssl);
    delete s;
}

int tls_handshake(tls_session* s, short* events, char* why, size_t cap) {
    why[0] = '\0';
    ERR_clear_error();
    int rc = SSL_do_handshake(s->ssl);
    if (rc == 1) {
        gather_writes(s);
        return 1;
    }
    int saved = errno;
    int err = SSL_get_error(s->ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        *events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        errno = EAGAIN;
        return 0;
    }
    s->failed = true;
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        text_copy(why, cap, saved != 0 ? strerror(saved) : "the client closed the connection");
    } else if (err == SSL_ERROR_ZERO_RETURN) {
        text_copy(why, cap, "the client closed the connection");
    } else {
        text_copy(why, cap, "TLS handshake");
        append_reasons(why, cap);
    }
    ERR_clear_error();
    errno = saved != 0 ? saved : EPROTO;
    return -1;
}

ssize_t tls_read(tls_session* s, void* buf, size_t n, short* events) {
    ERR_clear_error();
    if (s->deferred != 0) {     // the failure behind the last read's bytes
        errno = s->deferred;
        return -1;
    }
    size_t got = 0;
    int rc = SSL_read_ex(s->ssl, buf, n, &got);
    if (rc != 1 || s->renegotiate) return outcome(s, rc, events);
    // A record holds 16 KiB at most: a data connection goes on through the
    // records its read-ahead holds already, so the caller's buffer fills
    // and the file gets one write per buffer. What stops that is for the
    // next call: a record still arriving or the peer's end the library
    // meets again, a failure is kept for it.
    while (s->data && got < n && SSL_has_pending(s->ssl)) {
        size_t more = 0;
        rc = SSL_read_ex(s->ssl, static_cast<char*>(buf) + got, n - got, &more);
        if (rc == 1 && !s->renegotiate) {
            got += more;
            continue;
        }
        short ignored = 0;
        if (outcome(s, rc, &ignored) < 0 && errno != EAGAIN) s->deferred = errno;
        ERR_clear_error();
        break;
    }
    return static_cast<ssize_t>(got);
}

ssize_t tls_write(tls_session* s, const void* buf, size_t n, short* events) {
    ERR_clear_error();
    if (s->unsent > 0) {    // the same write again: its records are encrypted already
        int f = flush_gathered(s, events);
        if (f <= 0) return -1;
        size_t done = s->unsent;
        s->unsent = 0;
        return static_cast<ssize_t>(done);
    }
    size_t put = 0;
    int rc = SSL_write_ex(s->ssl, buf, n, &put);
    if (rc == 1) {
        int f = flush_gathered(s, events);
        if (f == 0) s->unsent = put;
        return f > 0 ? static_cast<ssize_t>(put) : -1;
    }
    ssize_t r = outcome(s, rc, events);
    if (r == 0) {   // the peer's close_notify met our write
        s->failed = true;
        errno = EPIPE;
        r = -1;
    }
    return r;
}

const char* tls_failure(const tls_session* s) { return s != nullptr ? s->why : ""; }

int tls_pending(const tls_session* s) { return s != nullptr ? SSL_pending(s->ssl) : 0; }

int tls_kernel_send(const tls_session* s) {
#ifndef OPENSSL_NO_KTLS
    return s != nullptr && BIO_get_ktls_send(SSL_get_wbio(s->ssl)) ? 1 : 0;
#else
    (void)s;
    return 0;
#endif
}

ssize_t tls_sendfile(tls_session* s, int fd, off_t offset, size_t n, short* events) {
#ifndef OPENSSL_NO_KTLS
    if (tls_kernel_send(s)) {
        ERR_clear_error();
        ossl_ssize_t rc = SSL_sendfile(s->ssl, fd, offset, n, 0);
        if (rc > 0) return static_cast<ssize_t>(rc);
        ssize_t r = outcome(s, static_cast<int>(rc), events);
        if (r == 0) {
            s->failed = true;
            errno = EPIPE;
            r = -1;
        }
        return r;
    }
#endif
    (void)s; (void)fd; (void)offset; (void)n; (void)events;
    errno = ENOSYS;
    return -1;
}

void tls_close_notify(tls_session* s) {
    if (s == nullptr || s->failed || !SSL_is_init_finished(s->ssl)) return;
    ERR_clear_error();
    SSL_shutdown(s->ssl);
    short events = 0;
    flush_gathered(s, &events);     // once: best effort, as the alert itself
    ERR_clear_error();
}

const char* tls_protocol(const tls_session* s) { return SSL_get_version(s->ssl); }

const char* tls_cipher(const tls_session* s) { return SSL_get_cipher_name(s->ssl); }

int tls_resumed(const tls_session* s) { return SSL_session_reused(s->ssl) ? 1 : 0; }
