// The device's key file and the manifest's signature: the key in PEM, its identifier, Ed25519
// verification, and whether this device or agent build requires signed packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dwo_manifest.h"
#include "qel_common.h"

// The device's public key: an Ed25519 public key in PEM ("BEGIN PUBLIC KEY"). When the file
// exists, every package must carry a valid signature by this key.
#define DWO_FOTA_PUBKEY_FILE DWO_FOTA_KEY_FILE
// A device (or agent build) that requires signatures refuses every package while its key is
// missing, empty or unusable; the marker file lives on the read-only firmware file system, and
// the build option DWO_FOTA_REQUIRE_SIGNATURE makes the agent require them whatever the files.
#define DWO_FOTA_SIGNATURE_REQUIRED_FILE "/etc_ro/dwo_fota_signature_required"

#define DWO_ED25519_KEY_LEN 32

// True when this agent refuses every package that is not signed by a usable device key: built
// with DWO_FOTA_REQUIRE_SIGNATURE, or the device holds DWO_FOTA_SIGNATURE_REQUIRED_FILE.
bool dwo_signature_required_by_build();
bool dwo_signature_required();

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
