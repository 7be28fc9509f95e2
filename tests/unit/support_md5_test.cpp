// MD5 against published digests and across block and padding boundaries.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "support/log.h"
#include "support/md5.h"

namespace {

std::string digest_of(const std::string& msg)
{
    char hex[MD5_HEX_CAP];
    return md5_hex(msg.data(), (int)msg.size(), hex);
}

std::string digest_in_pieces(const std::string& msg, size_t piece)
{
    md5_ctx ctx;
    md5_init(&ctx);
    for (size_t off = 0; off < msg.size(); off += piece) {
        size_t n = std::min(piece, msg.size() - off);
        md5_update(&ctx, msg.data() + off, (int)n);
    }
    unsigned char out[MD5_DIGEST_LEN];
    md5_final(&ctx, out);
    char hex[MD5_HEX_CAP];
    return hex_encode(out, MD5_DIGEST_LEN, hex);
}

struct known_digest {
    std::string msg;
    const char* hex;
};

// RFC 1321, appendix A.5 (test suite), followed by messages whose lengths sit
// on the padding boundaries: 55 bytes leave room for the length in the last
// block, 56 do not, 64 fill a block exactly.
const known_digest kKnown[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890"
     "1234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
    {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
};

TEST(Md5, KnownDigestsInOneCall)
{
    for (const known_digest& k : kKnown)
        EXPECT_EQ(digest_of(k.msg), k.hex) << "length " << k.msg.size();
}

TEST(Md5, PiecewiseFeedingGivesTheSameDigest)
{
    // Every piece size from 1 to past two blocks, so pieces end on and
    // around 55, 56 and 64 bytes and the partial-block path is exercised.
    for (const known_digest& k : kKnown)
        for (size_t piece = 1; piece <= 130; piece++)
            ASSERT_EQ(digest_in_pieces(k.msg, piece), k.hex)
                << "length " << k.msg.size() << " piece " << piece;
}

TEST(Md5, UnevenSplitAroundPaddingBoundaries)
{
    std::string msg(200, '\0');
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = (char)(i * 7 + 3);
    std::string whole = digest_of(msg);
    for (size_t a : {0, 1, 55, 56, 63, 64, 65, 119, 120})
        for (size_t b : {0, 1, 8, 9, 64, 70}) {
            md5_ctx ctx;
            md5_init(&ctx);
            md5_update(&ctx, msg.data(), (int)a);
            md5_update(&ctx, msg.data() + a, (int)b);
            md5_update(&ctx, msg.data() + a + b, (int)(msg.size() - a - b));
            unsigned char out[MD5_DIGEST_LEN];
            md5_final(&ctx, out);
            char hex[MD5_HEX_CAP];
            EXPECT_EQ(hex_encode(out, MD5_DIGEST_LEN, hex), whole) << a << "+" << b;
        }
}

TEST(Md5, NonPositiveLengthChangesNothing)
{
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, "abc", 0);
    md5_update(&ctx, "abc", -5);
    md5_update(&ctx, "abc", 3);
    unsigned char out[MD5_DIGEST_LEN];
    md5_final(&ctx, out);
    char hex[MD5_HEX_CAP];
    EXPECT_STREQ(hex_encode(out, MD5_DIGEST_LEN, hex), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, BitCountCarriesIntoHighWord)
{
    // A message past 2^29 bytes is too slow for a unit test; start the count
    // just below the carry instead (63 bytes waiting in the block).
    md5_ctx ctx;
    md5_init(&ctx);
    ctx.count[0] = 0xfffffff8u;
    md5_update(&ctx, "x", 1);
    EXPECT_EQ(ctx.count[0], 0u);
    EXPECT_EQ(ctx.count[1], 1u);
}

}  // namespace
