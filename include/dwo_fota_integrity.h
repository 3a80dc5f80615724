// The update engine's integrity checks against the package manifest (dwo_manifest.h): the
// manifest and its signature again at the start of an update run, each entry's data as the
// driver takes it, the image a patch will read, and the image an applier produced before it
// replaces the live image. A package without a manifest passes every check here (and behaves as
// it always did), unless the device holds a public key.
#pragma once

#include <cstdint>
#include <string>

#include "dwo_manifest.h"
#include "qel_file_package.h"
#include "qel_dua_update.h"

// The gate of each update command, before anything is written: the package's signature and
// manifest as far as they need no entry data, its security version and device type against the
// installed release, and its base version (header and manifest) against the installed version.
// A package whose target the device already runs passes only when every entry of the list it
// carries is recognised by its digests as applied or in progress (the run of an update that was
// cut after the version file changed); without a manifest, only when the installed version
// file is the one the package's root file system entry writes. 0, or -1 with *o_why.
int dwo_update_gate(const update_entry *i_list, std::string *o_why);

// Reads and checks the package's manifest (layout, names, head digest, signature against the
// device key), then every entry's data against it in one pass over the file, so that a package
// changed after verify is refused before anything is written; keeps the manifest for the
// checks below until dwo_integrity_end. 0, or -1 with *o_why.
int dwo_integrity_begin(const char *i_package_path, std::string *o_why);
void dwo_integrity_end();

// The run that applies the update_system entries: the manifest's recovery_requires= against
// this agent (the package's own recovery program, once installed). 0 (also without a
// manifest), or -1 with *o_why naming what it lacks.
int dwo_integrity_recovery_requires(std::string *o_why);

// Hashes the entry's data in the package and compares it with the manifest. 0 (also without a
// manifest), or -1 with *o_why.
int dwo_integrity_check_entry(const char *i_package_path, const file_info &i_info,
                              std::string *o_why);

enum class dwo_image_state { apply, up_to_date, failed };

// The image the partition's applier will read (the backup copy of an image-file partition, the
// whole boot-loader partition, the destination of a whole image or of the recovery program),
// against the manifest: the produced image means up to date (write nothing), the expected image
// (or, for whole images, anything) means apply, anything else fails with *o_why before anything
// is written. apply when the manifest has no image lines for the partition or there is none.
dwo_image_state dwo_integrity_check_before(const char *i_part_name, std::string *o_why);

// The image an applier built, as read into memory (i_device_path names it in the messages),
// before it replaces the live image or is written to flash: 0 when it is the manifest's
// produced image (or nothing is known of it), -1 after a message under the caller's tag naming
// the mismatch.
int dwo_integrity_check_produced_bytes(const char *i_tag, const char *i_part_name,
                                       const char *i_device_path, const uint8_t *i_data,
                                       size_t i_len);

// The entry's data as its applier read them (one read of the pinned package, in memory),
// against the entry's digest: 0 when they match (or no manifest is active), -1 after a message
// under the caller's tag. The applier acts on exactly these bytes.
int dwo_integrity_check_bytes(const char *i_tag, const char *i_part_name, const uint8_t *i_data,
                              size_t i_len);
// The same for an applier that streams the entry's data: the digest and length of the bytes it
// read and used, hashed block by block as they were read.
int dwo_integrity_check_digest(const char *i_tag, const char *i_part_name, const dwo_digest &i_sha,
                               uint64_t i_len);

// Done means checked: after the driver went through the list, every entry of it that the
// package carries is checked once more, skipped ones included: each image and whole file the
// manifest promises against its produce digest, and each file the root file system records
// wrote against the record's new checksum. 0 (also without a manifest), or -1 with *o_why
// naming the first that differs.
int dwo_integrity_check_done(const update_entry *i_list, std::string *o_why);

// What a resumed image-file entry does with its backup copy, by the digests: the live image is
// already the produced one (done, nothing written) or the expected one (not overwritten: a
// new backup copy is taken from it), or else the backup copy is restored only when it is the
// expected image; any other case fails with the live image untouched. unknown when no manifest
// describes the partition's images (the restore goes as it always did).
enum class dwo_restore_choice { unknown, live_is_new, live_is_old, restore_backup, failed };
dwo_restore_choice dwo_integrity_restore_choice(const char *i_part_name, std::string *o_why);

// The same check on an open descriptor of the image (read from its start; the offset is left at
// the start again).
int dwo_integrity_check_produced_fd(const char *i_tag, const char *i_part_name,
                                    const char *i_device_path, int i_fd);

// The manifest's produce line of the partition, for a write that checks the bytes it copies
// (dwo_write_source::expect_sha): a pointer to its digest and *o_size, or nullptr when no
// manifest is active or it has no such line.
const dwo_digest *dwo_integrity_produce(const char *i_part_name, uint64_t *o_size);

// The same for the manifest's expect line (the image the patch applies to): what a backup copy
// restored over the live image must be.
const dwo_digest *dwo_integrity_expect(const char *i_part_name, uint64_t *o_size);

// Where the device stands against one entry of the package, the one answer resume, the gate and
// "done" take: after (applied), before (not yet, or in progress), neither (something the
// package neither expects nor writes). With a manifest, from its digests: an image file's live
// image (and its backup copy), the boot loader partition, a whole image's or the recovery
// program's file, and the root file system record by record by each kind's state. Without one
// (or for an entry the manifest has no image line for), from the finished-entries record: after
// when this package finished the entry. dwo_integrity_begin first, for the manifest.
enum class dwo_entry_state { before, after, neither };
dwo_entry_state dwo_integrity_entry_state(const char *i_part_name, std::string *o_why);

// The header checksum of the delta package, which names it in the finished-entries record;
// false when the header cannot be read.
bool dwo_package_sum(uint32_t *o_sum);

// Done: every entry of the list that the package carries is after (the package read and
// checked on its own, as dwo_integrity_begin does). 1 done; 0 not, with *o_why naming the first
// entry that is not after; -1 when the package cannot be read or checked (*o_why says why).
int dwo_update_list_done(const update_entry *i_list, std::string *o_why);

// The size of the image the manifest says the partition's entry produces, the bound its output
// must stay within; -1 when no manifest is active or it has no produce line for the partition.
int64_t dwo_integrity_promised_size(const char *i_part_name);
