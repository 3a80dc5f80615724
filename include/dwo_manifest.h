// The package manifest: a small versioned text carried as the first entry of a full-layout
// package (its data last in the file), with the digests that tie every byte of the package and
// every image an update reads or produces to what the package maker built, and optionally an
// Ed25519 signature. The format is shared by the agent (parser, checks) and the host tools
// (writer, signer: host/manifest_writer.h).
//
// Text format, version 1. Lines end in "\n"; a line is KEY=VALUE, the value's fields separated
// by one blank; digests are 64 lower-case hexadecimal digits (SHA-256), sizes decimal.
//
//   dwo_fota_manifest=1                      first line, the format version
//   target_version=TEXT                      dwo_version of the release the package installs
//   base_version=TEXT                        installed version it applies to (= header version)
//   security_version=N                       optional: the target release's security version
//                                            (no rollback below it; absent = 0)
//   device_type=TEXT                         optional: the devices the package is made for
//   head=SHA                                 header (crc field as zero) and the whole entry table
//   entry=NAME SIZE SHA                      one per other entry, in table order: its data
//   expect=NAME SIZE SHA                     image an image patch or the boot loader patch reads
//   produce=NAME SIZE SHA                    image the entry produces (or must result)
//   requires=CAP[ CAP...]                    optional: capabilities (dwo_fota_features.h) the
//                                            installed agent needs to verify and apply it
//   recovery_requires=CAP[ CAP...]           optional, with a "recovery" entry only: what the
//                                            entries of update_system need of the package's own
//                                            recovery program, which applies them
//   key_id=HEX16                             signed manifests only, then the last line:
//   signature=HEX128                         Ed25519 over every byte before the key_id line
//
// Layout of a package with a manifest: entry 0 is named "manifest"; the other entries' data lie
// back to back right after the table, in table order, and the manifest's data end the file. So
// every byte before the manifest's data is covered by exactly one digest (head or an entry),
// and one SHA-256 pass over the file checks them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qel_common.h"

#include "qel_file_package.h"

#define DWO_MANIFEST_ENTRY_NAME "manifest"
#define DWO_MANIFEST_FORMAT_LINE "dwo_fota_manifest=1"
// Largest manifest the agent reads; a package may hold at most this many entries with one.
#define DWO_MANIFEST_MAX_SIZE (64 * 1024)
#define DWO_MANIFEST_MAX_ENTRIES 256
// The device's public key: an Ed25519 public key in PEM ("BEGIN PUBLIC KEY"). When the file
// exists, every package must carry a valid signature by this key.
#define DWO_FOTA_PUBKEY_FILE DWO_FOTA_KEY_FILE
// A device (or agent build) that requires signatures refuses every package while its key is
// missing, empty or unusable; the marker file lives on the read-only firmware file system, and
// the build option DWO_FOTA_REQUIRE_SIGNATURE makes the agent require them whatever the files.
#define DWO_FOTA_SIGNATURE_REQUIRED_FILE "/etc_ro/dwo_fota_signature_required"
// The installed release's security version (one decimal integer; absent = 0) and device type
// (one line; absent = none), as the release tree's rootfs/etc_ro carries them.
#define DWO_SECURITY_VERSION_FILE "/etc_ro/dwo_security_version"
#define DWO_DEVICE_TYPE_FILE "/etc_ro/dwo_device_type"
#define DWO_DEVICE_TYPE_MAX 63

#define DWO_SHA256_LEN 32
#define DWO_ED25519_KEY_LEN 32
#define DWO_ED25519_SIG_LEN 64
#define DWO_KEY_ID_LEN 8

struct dwo_digest {
    uint8_t bytes[DWO_SHA256_LEN];
};
bool operator==(const dwo_digest &a, const dwo_digest &b);

struct dwo_manifest_item {
    std::string name;
    uint64_t size = 0;
    dwo_digest sha{};
};

struct dwo_manifest {
    int format = 0;
    std::string target_version;
    std::string base_version;
    uint64_t security_version = 0;  // 0 when the line is absent
    std::string device_type;        // empty when the line is absent
    dwo_digest head{};
    std::vector<dwo_manifest_item> entries;
    std::vector<dwo_manifest_item> expect;
    std::vector<dwo_manifest_item> produce;
    std::vector<std::string> requires_caps;
    std::vector<std::string> recovery_requires;
    bool is_signed = false;
    uint8_t key_id[DWO_KEY_ID_LEN] = {};
    uint8_t signature[DWO_ED25519_SIG_LEN] = {};
    size_t signed_len = 0;  // bytes of the text the signature covers
};

// Parses a manifest text: bytes in, the parsed record or a reason out. Refuses anything that is
// not exactly the format above: wrong or missing first line, a line without its "\n", unknown or
// repeated keys, a missing target_version/base_version/head, bad digits, a name given twice in
// one kind of line, an expect/produce line for a name without an entry line, a signature that is
// not the last line after its key_id, a text larger than DWO_MANIFEST_MAX_SIZE. 0, or -1 with
// *o_why set.
int dwo_manifest_parse(const uint8_t *data, size_t len, dwo_manifest *o_manifest,
                       std::string *o_why);

// The security version file's text: one decimal integer (at most 4294967295), blanks and one
// line end around it allowed. 0, or -1 with *o_why.
int dwo_security_version_parse(const uint8_t *text, size_t len, uint64_t *o_value,
                               std::string *o_why);
// The device type file's text: its first line without blanks around it, a plain word of at
// most DWO_DEVICE_TYPE_MAX characters. 0, or -1 with *o_why.
int dwo_device_type_parse(const uint8_t *text, size_t len, std::string *o_value,
                          std::string *o_why);

// True when this agent refuses every package that is not signed by a usable device key: built
// with DWO_FOTA_REQUIRE_SIGNATURE, or the device holds DWO_FOTA_SIGNATURE_REQUIRED_FILE.
bool dwo_signature_required_by_build();
bool dwo_signature_required();

// The release checks of a package against the installed release: its security version (a
// package without a manifest counts as 0) must not be below the installed one, and a device
// type it names must be the device's. 0, or -1 with *o_why.
int dwo_package_release_check(const dwo_manifest *i_manifest, std::string *o_why);

// The line of a kind for a name, or null.
const dwo_manifest_item *dwo_manifest_find(const std::vector<dwo_manifest_item> &items,
                                           const char *name);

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

// Key identifier: the first 8 bytes of the SHA-256 of the raw 32-byte public key.
void dwo_key_id(const uint8_t raw_pub[DWO_ED25519_KEY_LEN], uint8_t out[DWO_KEY_ID_LEN]);
// Reads an Ed25519 public key in PEM from text (the SubjectPublicKeyInfo that `openssl pkey
// -pubout` writes: "-----BEGIN PUBLIC KEY-----"). 0, or -1 with *o_why set.
int dwo_pubkey_from_pem(const uint8_t *pem, size_t len, uint8_t o_raw[DWO_ED25519_KEY_LEN],
                        std::string *o_why);
// True when the manifest's signature is by the key and covers its first signed_len bytes
// (Ed25519 of libdecaf).
bool dwo_manifest_signature_ok(const dwo_manifest &m, const uint8_t *text,
                               const uint8_t raw_pub[DWO_ED25519_KEY_LEN]);

// The device's key, as every check needs it. present false: no key file (unsigned packages
// accepted). present true and usable false: the file is empty or malformed (every package is
// refused; why says so).
struct dwo_device_key {
    bool present = false;  // also true when the key file is missing but signatures are required
    bool usable = false;
    uint8_t raw[DWO_ED25519_KEY_LEN] = {};
    std::string why;
};
void dwo_device_key_load(dwo_device_key *o_key);

// A package's table and manifest, read from an open stream: what verify and the update commands
// check before they trust any entry.
struct dwo_package_manifest {
    bool has_manifest = false;  // entry 0 is named "manifest"
    uint64_t length = 0;        // bytes in the file
    std::vector<uint8_t> head;  // header and table bytes as stored
    std::vector<file_info> table;
    std::vector<uint8_t> text;  // the manifest's data
    dwo_manifest manifest;
};

// Reads the header, entry 0 and, when entry 0 is the manifest, the whole table and the
// manifest's data, and parses it. Does not judge the digests. The stream position is not kept.
// 0 (has_manifest tells whether there is one), or -1 with *o_why when a manifest is present but
// cannot be read or parsed.
int dwo_package_manifest_read(FILE *package, uint64_t length, dwo_package_manifest *o_pm,
                              std::string *o_why);

// Checks that need no entry data: the layout above, that the manifest and the table name the
// same entries with the same sizes, base_version against the header, the head digest, the
// signature against the device key (a usable key requires one), every requires= capability
// known to this agent, and recovery_requires= only with a "recovery" entry. 0, or -1 with
// *o_why.
int dwo_package_manifest_check(const dwo_package_manifest &pm, const dwo_device_key &key,
                               std::string *o_why);

// The recovery_requires= capabilities against this agent's table, for the run that applies the
// update_system entries. 0, or -1 with *o_why naming the first one it does not have.
int dwo_manifest_recovery_requires_check(const dwo_manifest &m, std::string *o_why);

// One sequential pass from the stream's position (just after the 68-byte header) to the end:
// adds every byte into *io_sum and, when pm has a manifest, computes the SHA-256 of each
// non-manifest entry's data into o_entry_sha (table order, entry 0 left unset). 0, or -1 on a
// read error.
int dwo_package_scan(FILE *package, const dwo_package_manifest *pm, uint32_t *io_sum,
                     std::vector<dwo_digest> *o_entry_sha);

// Compares the scanned entry digests with the manifest's entry lines. 0, or -1 with *o_why
// naming the first entry that differs.
int dwo_package_entries_check(const dwo_package_manifest &pm,
                              const std::vector<dwo_digest> &entry_sha, std::string *o_why);

// The verdict of verify on a package's integrity, after its pass: without a manifest, accepted
// unless the device holds a key (or an unusable key file); with one, refused when it could not be
// read (read_rc, read_why from dwo_package_manifest_read), fails dwo_package_manifest_check or an
// entry digest. 0 with a one-line summary in *o_why, or -1 with the reason.
int dwo_package_integrity_verdict(const dwo_package_manifest &pm, int read_rc,
                                  const std::string &read_why,
                                  const std::vector<dwo_digest> &entry_sha, std::string *o_why);
