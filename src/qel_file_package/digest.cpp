// SHA-256 digests of dwo_digest.h: libcrypto's SHA-256, hex text, whole files, the head bytes.
#include "dwo_digest.h"

// SHA256_Init/Update/Final are marked deprecated in favour of EVP since OpenSSL 3.0; they are
// still part of its API, and they are what keeps the provider tables out of the static agent.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "manifest_fields.h"
#include "qel_common.h"

using dwo_manifest_fields::kScanBlock;

namespace {

// The OpenSSL state is kept as raw bytes inside dwo_sha256_ctx, so its size and alignment are
// checked at build time before sha_state casts to it.
static_assert(sizeof(SHA256_CTX) <= sizeof(dwo_sha256_ctx::state) &&
                  alignof(SHA256_CTX) <= alignof(dwo_sha256_ctx),
              "dwo_sha256_ctx cannot hold the SHA-256 state");

SHA256_CTX *sha_state(dwo_sha256_ctx *ctx) { return reinterpret_cast<SHA256_CTX *>(ctx->state); }

}  // namespace

bool operator==(const dwo_digest &a, const dwo_digest &b)
{
    return memcmp(a.bytes, b.bytes, DWO_SHA256_LEN) == 0;
}

void dwo_sha256_init(dwo_sha256_ctx *ctx) { (void)SHA256_Init(sha_state(ctx)); }

void dwo_sha256_update(dwo_sha256_ctx *ctx, const void *data, size_t len)
{
    // An empty buffer may come with a null pointer, such as data() of an empty vector, and adds
    // nothing to the digest.
    if (len > 0) {
        (void)SHA256_Update(sha_state(ctx), data, len);
    }
}

void dwo_sha256_final(dwo_sha256_ctx *ctx, dwo_digest *out)
{
    (void)SHA256_Final(out->bytes, sha_state(ctx));
}

void dwo_sha256(const uint8_t *data, size_t len, dwo_digest *out)
{
    dwo_sha256_ctx ctx;
    dwo_sha256_init(&ctx);
    dwo_sha256_update(&ctx, data, len);
    dwo_sha256_final(&ctx, out);
}

std::string dwo_hex(const uint8_t *data, size_t len)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (size_t i = 0; i < len; ++i) {
        // The high half of the byte comes first: 0x3f gives the indexes 3 and 15, so the text is
        // 3f.
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 15];
    }
    return out;
}

// Reads block by block, so memory use does not grow with the file. On -1 neither output is
// written.
int dwo_sha256_file(const char *device_path, dwo_digest *o_sha, uint64_t *o_size)
{
    unique_file f(qel_fopen(device_path, "rb"));
    if (!f) {
        return -1;
    }
    dwo_sha256_ctx ctx;
    dwo_sha256_init(&ctx);
    std::vector<uint8_t> buf(kScanBlock);
    uint64_t size = 0;
    size_t got;
    while ((got = fread(buf.data(), 1, buf.size(), f.get())) > 0) {
        dwo_sha256_update(&ctx, buf.data(), got);
        size += got;
    }
    // fread returns 0 at the end of the file and on an error alike; without this check the digest
    // of a partly read file would pass for the whole.
    if (ferror(f.get()) != 0) {
        return -1;
    }
    dwo_sha256_final(&ctx, o_sha);
    *o_size = size;
    return 0;
}

void dwo_manifest_head_bytes(const uint8_t in[QEL_FULL_HEADER_SIZE],
                             uint8_t out[QEL_FULL_HEADER_SIZE])
{
    memcpy(out, in, QEL_FULL_HEADER_SIZE);
    // Bytes 60 to 63 are zero in the copy, so their value in the package does not affect a digest
    // taken over it.
    memset(out + 60, 0, 4);
}
