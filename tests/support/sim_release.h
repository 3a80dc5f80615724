// Test support: the inputs of an update, made at test time from small recipes: gzip files from
// gzip; binary patches, root file system entries and delta packages from the project's own
// generator and writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/package_writer.h"
#include "host/file_record_writer.h"
#include "dwo_fota_rootfs.h"
#include "qel_file_package.h"
#include "sim_device.h"

namespace simdev {

// A BSDIFF40 patch from old to new, made by the project's patch generator.
bytes bsdiff_bytes(const bytes &old_data, const bytes &new_data);
// The gzip file of `data`, made by gzip -n.
bytes gzip_bytes(const bytes &data);
// A later version of `base`: a few bytes changed, a run inserted and a run removed.
bytes next_version(const bytes &base, uint32_t seed);

// The checksum the file records carry (negated 32-bit byte sum).
uint32_t file_checksum(const bytes &data);
// Records for the file-level delta.
dwo_file_record add_record(const std::string &name, const bytes &content,
                           const std::string &mode = "644");
dwo_file_record modify_record(const std::string &name, const bytes &old_content,
                              const bytes &new_content, const std::string &mode = "755");
dwo_file_record delete_record(const std::string &name);
// The entry data of a root file system entry: the records back to back.
bytes records_entry(const std::vector<dwo_file_record> &records);

// Encodes a full-layout package and writes it as the device's delta package.
void write_delta_package(const std::string &root, const std::string &version,
                         const std::vector<dwo_package_entry> &entries);

// The 144-byte backup record as stored in backup_info: name, size, status.
struct stored_record {
    std::string name;
    int32_t size = 0;
    int32_t status = 0;
};
stored_record read_backup_record(const std::string &root);

}  // namespace simdev
