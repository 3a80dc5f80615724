// Package policy: a package's table and manifest read from the file, the one pass that sums and
// hashes it, and the checks that decide whether this device takes it (layout, digests, the
// device's key, capabilities, the installed release's security version and device type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dwo_device_key.h"
#include "dwo_manifest.h"
#include "qel_common.h"
#include "qel_file_package.h"

// The installed release's security version (one decimal integer; absent = 0) and device type
// (one line; absent = none), as the release tree's rootfs/etc_ro carries them.
#define DWO_SECURITY_VERSION_FILE "/etc_ro/dwo_security_version"
#define DWO_DEVICE_TYPE_FILE "/etc_ro/dwo_device_type"

// The security version file's text: one decimal integer (at most 4294967295), blanks and one
// line end around it allowed. 0, or -1 with *o_why.
int dwo_security_version_parse(const uint8_t *text, size_t len, uint64_t *o_value,
                               std::string *o_why);
// The device type file's text: its first line without blanks around it, a plain word of at
// most DWO_DEVICE_TYPE_MAX characters. 0, or -1 with *o_why.
int dwo_device_type_parse(const uint8_t *text, size_t len, std::string *o_value,
                          std::string *o_why);

// The release checks of a package against the installed release: its security version (a
// package without a manifest counts as 0) must not be below the installed one, and a device
// type it names must be the device's. 0, or -1 with *o_why.
int dwo_package_release_check(const dwo_manifest *i_manifest, std::string *o_why);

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

// Checks that need no entry data: the layout of dwo_manifest.h, that the manifest and the table
// name the same entries with the same sizes, base_version against the header, the head digest,
// the signature against the device key (a usable key requires one), every requires= capability
// known to this agent, and recovery_requires= only with a "recovery" entry. 0, or -1 with
// *o_why.
int dwo_package_manifest_check(const dwo_package_manifest &pm, const dwo_device_key &key,
                               std::string *o_why);

// Whether this device's key lets the package through, from its table and manifest alone (the one
// answer verify and the update commands share): an unusable key file refuses every package; a
// package without a manifest passes unless the device holds a key; one with a manifest must pass
// dwo_package_manifest_check. 0, or -1 with *o_why.
int dwo_package_trust_check(const dwo_package_manifest &pm, const dwo_device_key &key,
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

// A package's integrity after its pass, from the device's key (dwo_device_key_load): refused
// when the key file is unusable, when a manifest could not be read (read_rc, read_why from
// dwo_package_manifest_read), by dwo_package_trust_check, or when an entry's data differ from
// its digest. 0, or -1 with *o_why.
int dwo_package_integrity_check(const dwo_package_manifest &pm, int read_rc,
                                const std::string &read_why,
                                const std::vector<dwo_digest> &entry_sha, const dwo_device_key &key,
                                std::string *o_why);

// The verdict of verify on a package's integrity, after its pass: without a manifest, accepted
// unless the device holds a key (or an unusable key file); with one, refused when it could not be
// read (read_rc, read_why from dwo_package_manifest_read), fails dwo_package_manifest_check or an
// entry digest (dwo_package_integrity_check with the device's key), then the release checks
// (dwo_package_release_check). 0 with a one-line summary in *o_why, or -1 with the reason.
int dwo_package_integrity_verdict(const dwo_package_manifest &pm, int read_rc,
                                  const std::string &read_why,
                                  const std::vector<dwo_digest> &entry_sha, std::string *o_why);
