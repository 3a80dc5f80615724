// The update engine's integrity checks against the package manifest (dwo_manifest.h): the
// manifest and its signature again at the start of an update run, each entry's data as the
// driver takes it, the image a patch will read, and the image an applier produced before it
// replaces the live image. A package without a manifest passes every check here (and behaves as
// it always did), unless the device holds a public key.
#pragma once

#include <cstdint>
#include <string>

#include "qel_file_package.h"
#include "qel_dua_update.h"

// The gate of each update command, before anything is written: the package's signature and
// manifest as far as they need no entry data, its security version and device type against the
// installed release, and its base version (header and manifest) against the installed version.
// A package whose target the device already runs passes only when every entry of the list it
// carries is recognised by its digests as applied or in progress (the run of an update that was
// cut after the version file changed); without a manifest, only when the update's progress
// records show the root file system entry done or in progress. 0, or -1 with *o_why.
int dwo_update_gate(const update_entry *i_list, std::string *o_why);

// Reads and checks the package's manifest (layout, names, head digest, signature against the
// device key), then every entry's data against it in one pass over the file, so that a package
// changed after verify is refused before anything is written; keeps the manifest for the
// checks below until dwo_integrity_end. 0, or -1 with *o_why.
int dwo_integrity_begin(const char *i_package_path, std::string *o_why);
void dwo_integrity_end();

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

// The image an applier built (device path), before it replaces the live image or is written to
// flash: 0 when it is the manifest's produced image (or nothing is known of it), -1 after a
// message under the caller's tag naming the mismatch.
int dwo_integrity_check_produced(const char *i_tag, const char *i_part_name,
                                 const char *i_device_path);

// The size of the image the manifest says the partition's entry produces, the bound its output
// must stay within; -1 when no manifest is active or it has no produce line for the partition.
int64_t dwo_integrity_promised_size(const char *i_part_name);
