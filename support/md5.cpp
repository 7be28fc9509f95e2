// md5.cpp - MD5 as given in RFC 1321: four rounds of sixteen steps on
// little-endian 32-bit words, with the sine-derived constants of section 3.4.
#include "support/md5.h"

#include <string.h>

#include "support/log.h"

namespace {

// Per-round shift amounts (RFC 1321, section 3.4).
const unsigned kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// T[i] = floor(2^32 * |sin(i + 1)|).
const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The counts in kShift run from 4 to 23, so both shifts stay below 32; n = 0 would make the right
// shift undefined.
uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Folds one 64-byte block into state. md5_update passes either the filled ctx->block or a pointer
// straight into the caller's data.
void compress(uint32_t state[4], const unsigned char* p)
{
    // Building each word from single bytes makes the result independent of the host's byte order
    // and lets p have any alignment.
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = (uint32_t)p[4 * i] | (uint32_t)p[4 * i + 1] << 8 |
               (uint32_t)p[4 * i + 2] << 16 | (uint32_t)p[4 * i + 3] << 24;

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int k;
        // Each round mixes b, c and d differently and reads the sixteen words in its own order: in
        // the second, i = 16, 17, 18 give k = 1, 6, 11.
        switch (i / 16) {
        case 0: f = (b & c) | (~b & d); k = i; break;
        case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
        }
        // f already holds the old b, c and d, so the registers can now shift; the old d must be
        // saved before it is overwritten, as it becomes the next a.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kT[i] + x[k], kShift[i / 16][i % 4]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void put_le32(unsigned char* out, uint32_t v)
{
    out[0] = (unsigned char)v;
    out[1] = (unsigned char)(v >> 8);
    out[2] = (unsigned char)(v >> 16);
    out[3] = (unsigned char)(v >> 24);
}

}  // namespace

md5_ctx* md5_init(md5_ctx* ctx)
{
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    return ctx;
}

void md5_update(md5_ctx* ctx, const void* data, int len)
{
    if (len <= 0)
        return;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    size_t n = (size_t)len;
    // The fill of block is not stored but derived from the bit count: after 70 bytes, count[0] is
    // 560, and 70 & 63 gives 6.
    size_t have = (ctx->count[0] >> 3) & 63;

    uint32_t bits_low = (uint32_t)n << 3;
    ctx->count[0] += bits_low;
    // An unsigned sum smaller than its addend has wrapped, so a carry goes to the high word.
    if (ctx->count[0] < bits_low)
        ctx->count[1]++;
    // Adds the three bits that the shift by 3 pushed out: 2^29 bytes make bits_low 0 and add 1
    // here.
    ctx->count[1] += (uint32_t)n >> 29;

    if (have) {
        size_t take = 64 - have;
        if (n < take) {
            memcpy(ctx->block + have, in, n);
            return;
        }
        memcpy(ctx->block + have, in, take);
        compress(ctx->state, ctx->block);
        in += take;
        n -= take;
    }
    for (; n >= 64; in += 64, n -= 64)
        compress(ctx->state, in);
    memcpy(ctx->block, in, n);
}

void md5_final(md5_ctx* ctx, unsigned char out[MD5_DIGEST_LEN])
{
    // The length must be taken before padding, because md5_update counts the padding too.
    unsigned char length[8];
    put_le32(length, ctx->count[0]);
    put_le32(length + 4, ctx->count[1]);

    static const unsigned char padding[64] = {0x80};
    size_t have = (ctx->count[0] >> 3) & 63;
    // Leaves exactly 8 bytes of a block for the length: 55 bytes held need 1 byte of padding,
    // while 56 need 64, spilling into another block.
    size_t pad = have < 56 ? 56 - have : 120 - have;
    md5_update(ctx, padding, (int)pad);
    md5_update(ctx, length, 8);

    for (int i = 0; i < 4; i++)
        put_le32(out + 4 * i, ctx->state[i]);
}

char* md5_hex(const void* data, int len, char out[MD5_HEX_CAP])
{
    md5_ctx ctx;
    unsigned char digest[MD5_DIGEST_LEN];
    md5_init(&ctx);
    md5_update(&ctx, data, len);
    md5_final(&ctx, digest);
    return hex_encode(digest, MD5_DIGEST_LEN, out);
}
