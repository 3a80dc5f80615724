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
//
// The other parts: dwo_digest.h (SHA-256), dwo_device_key.h (the device's key file and the
// signature), dwo_package_policy.h (a package's manifest read and judged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dwo_digest.h"
#include "qel_common.h"

#define DWO_MANIFEST_ENTRY_NAME "manifest"
#define DWO_MANIFEST_FORMAT_LINE "dwo_fota_manifest=1"
// Largest manifest the agent reads; a package may hold at most this many entries with one.
#define DWO_MANIFEST_MAX_SIZE (64 * 1024)
#define DWO_MANIFEST_MAX_ENTRIES 256
#define DWO_DEVICE_TYPE_MAX 63

#define DWO_ED25519_SIG_LEN 64
#define DWO_KEY_ID_LEN 8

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

// The line of a kind for a name, or null.
const dwo_manifest_item *dwo_manifest_find(const std::vector<dwo_manifest_item> &items,
                                           const char *name);
