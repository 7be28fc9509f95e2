// tls_none.cpp - the TLS module of a build without TLS (DOVRAD_TLS=OFF).
//
// No context can be made, so no session ever exists: a configuration that
// asks for TLS is refused at start with the reason below, and everything
// else serves in the clear exactly as a build with TLS does without the
// TLS keys.
#include "support/tls.h"

#include <errno.h>

#include "support/text.h"

int tls_built_in() { return 0; }

tls_context* tls_context_load(const char* cert_file, const char* key_file, char* why, size_t cap) {
    (void)cert_file;
    (void)key_file;
    text_copy(why, cap, "this dovrad was built without TLS (DOVRAD_TLS=OFF)");
    return nullptr;
}

void tls_context_free(tls_context*) {}

tls_session* tls_session_new(tls_context*, int, bool) { return nullptr; }

void tls_session_free(tls_session*) {}

int tls_handshake(tls_session*, short*, char* why, size_t cap) {
    text_copy(why, cap, "built without TLS");
    errno = ENOSYS;
    return -1;
}

ssize_t tls_read(tls_session*, void*, size_t, short*) {
    errno = ENOSYS;
    return -1;
}

ssize_t tls_write(tls_session*, const void*, size_t, short*) {
    errno = ENOSYS;
    return -1;
}

const char* tls_failure(const tls_session*) { return ""; }

int tls_pending(const tls_session*) { return 0; }

int tls_kernel_send(const tls_session*) { return 0; }

ssize_t tls_sendfile(tls_session*, int, off_t, size_t, short*) {
    errno = ENOSYS;
    return -1;
}

void tls_close_notify(tls_session*) {}

const char* tls_protocol(const tls_session*) { return ""; }

const char* tls_cipher(const tls_session*) { return ""; }

int tls_resumed(const tls_session*) { return 0; }
