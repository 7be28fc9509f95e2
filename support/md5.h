// md5.h - the MD5 message digest (RFC 1321), used for password checks.
//
// Standard MD5, nothing added: md5_init, any number of md5_update calls, one
// md5_final. A context is a plain record owned by its caller; there is no
// shared state, so threads digest at the same time without locking. Nothing
// is allocated.
#ifndef DOVRA_SUPPORT_MD5_H
#define DOVRA_SUPPORT_MD5_H

#include <stdint.h>

enum {
    MD5_DIGEST_LEN = 16,
    MD5_HEX_CAP = 2 * MD5_DIGEST_LEN + 1,   // 32 hex digits and a terminator
};

struct md5_ctx {
    uint32_t count[2];          // message bits so far, mod 2^64, low word first
    uint32_t state[4];          // chaining values A, B, C, D
    unsigned char block[64];    // the current, incomplete block
};

// Starts a digest: bit count 0, the standard initial state. Returns ctx.
md5_ctx* md5_init(md5_ctx* ctx);

// Adds len bytes of data. len <= 0 changes nothing.
void md5_update(md5_ctx* ctx, const void* data, int len);

// Completes the digest and writes its 16 bytes to out. ctx is not cleared
// and must not be updated again.
void md5_final(md5_ctx* ctx, unsigned char out[MD5_DIGEST_LEN]);

// The digest of len bytes of data as 32 lowercase hexadecimal digits in out
// (MD5_HEX_CAP bytes). Returns out.
char* md5_hex(const void* data, int len, char out[MD5_HEX_CAP]);

#endif
