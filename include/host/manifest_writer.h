// Host side of the package manifest (format: dwo_manifest.h): writing a package with a manifest,
// Ed25519 keys and signing, and printing a manifest.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dwo_device_key.h"
#include "host/package_writer.h"

// An Ed25519 signing key: the 32-byte private seed and its public key.
struct dwo_signing_key {
    uint8_t seed[DWO_ED25519_KEY_LEN] = {};
    uint8_t pub[DWO_ED25519_KEY_LEN] = {};
};

// Writes a new key pair: NAME.key (private, PKCS#8 PEM, created 0600, never replaced) and
// NAME.pub (public, PEM). 0, or -1 with *o_error.
int dwo_keygen(const std::string &name, std::string *o_error);
// Reads a private key file (PEM) written by dwo_keygen or `openssl genpkey -algorithm ed25519`.
int dwo_signing_key_load(const std::string &path, dwo_signing_key *o_key, std::string *o_error);
// Reads a public key file (PEM). 0, or -1 with *o_error.
int dwo_public_key_load(const std::string &path, uint8_t o_raw[DWO_ED25519_KEY_LEN],
                        std::string *o_error);

// What the manifest says beyond the entries, which the writer hashes itself.
struct dwo_manifest_info {
    std::string target_version;
    uint64_t security_version = 0;  // the new release's (0: none)
    std::string device_type;        // the new release's (empty: none)
    std::vector<dwo_manifest_item> expect;
    std::vector<dwo_manifest_item> produce;
    // Capabilities the installed agent needs (requires=), and those the package's own recovery
    // program needs for the update_system entries (recovery_requires=); empty: no line.
    std::vector<std::string> requires_caps;
    std::vector<std::string> recovery_requires;
};

// Encodes a full-layout package whose entry 0 is the manifest (data last in the file) and whose
// other entries follow in the given order, signed when `key` is not null. Entry names must be
// plain words (no blanks) and must not be "manifest". 0, or -1 with *o_error.
int dwo_package_encode_with_manifest(const std::string &version,
                                     const std::vector<dwo_package_entry> &entries,
                                     const dwo_manifest_info &info, const dwo_signing_key *key,
                                     std::vector<uint8_t> *out, std::string *o_error);

// Adds or replaces the signature of a package with a manifest, in place: only the manifest's
// data, its size in the table and the header's crc change. 0, or -1 with *o_error.
int dwo_package_resign(std::vector<uint8_t> *io_package, const dwo_signing_key &key,
                       std::string *o_error);

// Prints a parsed manifest, one line per item, to `out` (each line indented by `indent`).
void dwo_manifest_print(FILE *out, const dwo_manifest &m, const char *indent);
