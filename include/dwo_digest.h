// SHA-256 digests: what the manifest's lines carry, what the integrity checks and the write path
// compare, and the bytes the head digest covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qel_file_package.h"

#define DWO_SHA256_LEN 32

struct dwo_digest {
    uint8_t bytes[DWO_SHA256_LEN];
};
bool operator==(const dwo_digest &a, const dwo_digest &b);

// SHA-256 (libcrypto's SHA-256 functions: its assembly for the processor, without the
// provider machinery of its EVP interface). A streaming context: init, any number of updates,
// final.
struct dwo_sha256_ctx {
    alignas(8) uint8_t state[128];
};
void dwo_sha256_init(dwo_sha256_ctx *ctx);
void dwo_sha256_update(dwo_sha256_ctx *ctx, const void *data, size_t len);
void dwo_sha256_final(dwo_sha256_ctx *ctx, dwo_digest *out);
void dwo_sha256(const uint8_t *data, size_t len, dwo_digest *out);
std::string dwo_hex(const uint8_t *data, size_t len);
// SHA-256 and size of a whole file (device path) in one read. 0, or -1 when it cannot be read.
int dwo_sha256_file(const char *device_path, dwo_digest *o_sha, uint64_t *o_size);
// The header as the head digest reads it: the 68 bytes with the crc field (offset 60) as zero.
void dwo_manifest_head_bytes(const uint8_t in[QEL_FULL_HEADER_SIZE],
                             uint8_t out[QEL_FULL_HEADER_SIZE]);
