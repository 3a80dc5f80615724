/*
 * Produces update packages for tests and reads back the backup record kept in the simulated
 * device. Contents are turned into file records, the records are encoded into one byte string for
 * a package entry, and the finished package is written to its place under the device root.
 * Checksums in records are computed over whole file contents, even where the record carries a
 * patch.
 */
#include "host/package_writer.h"
#include "host/file_record_writer.h"
#include "sim_release.h"

#include <cstring>

#include "host/dwo_bsdiff.h"
#include "qel_common.h"

namespace simdev {

bytes bsdiff_bytes(const bytes &old_data, const bytes &new_data)
{
    // Packages of the engine tests carry patches from the project's own generator; Debian's
    // bsdiff stays an oracle of the applier tests.
    bytes patch;
    EXPECT_EQ(
        dwo_bsdiff(old_data.data(), old_data.size(), new_data.data(), new_data.size(), &patch), 0);
    return patch;
}

bytes gzip_bytes(const bytes &data)
{
    std::string dir = make_temp_dir("dwo_gzip");
    write_bytes(dir + "/image", data);
    // With -n gzip stores neither file name nor timestamp, so equal input does not differ by the
    // temporary path or the time of the run.
    run_result r = run_program({"/usr/bin/gzip", "-n", "-c", dir + "/image"});
    EXPECT_EQ(r.exit_status, 0) << "gzip failed: " << r.err;
    remove_tree(dir);
    return bytes(r.out.begin(), r.out.end());
}

// Changes one byte in every 97, then inserts 64 bytes and cuts 40, so later content also shifts. A
// base of 9700 bytes gets 100 changed bytes, grows to 9764 and ends at 9724.
bytes next_version(const bytes &base, uint32_t seed)
{
    bytes out = base;
    bytes noise = random_bytes(64 + base.size() / 50, seed);
    for (size_t i = 0; i < out.size() && i / 97 < noise.size(); i += 97) {
        // Setting the lowest bit makes the mask nonzero, so each chosen byte really changes.
        out[i] ^= noise[i / 97] | 1;
    }
    size_t at = out.size() / 3;
    out.insert(out.begin() + static_cast<long>(at), noise.begin(), noise.begin() + 64);
    // Tested after the insertion, so bases of up to 136 bytes keep everything. Above that, the
    // last third has room for the 40-byte cut.
    if (out.size() > 200) {
        size_t cut = out.size() * 2 / 3;
        out.erase(out.begin() + static_cast<long>(cut), out.begin() + static_cast<long>(cut + 40));
    }
    return out;
}

uint32_t file_checksum(const bytes &data) { return calc_buffer_checksum(data.data(), data.size()); }

dwo_file_record add_record(const std::string &name, const bytes &content, const std::string &mode)
{
    // The old size and checksum keep their defaults, as an added file has no predecessor.
    dwo_file_record rec;
    rec.name = name;
    rec.operate = FILE_OP_ADD;
    rec.new_checksum = file_checksum(content);
    rec.mode = mode;
    rec.data = content;
    return rec;
}

dwo_file_record modify_record(const std::string &name, const bytes &old_content,
                              const bytes &new_content, const std::string &mode)
{
    dwo_file_record rec;
    rec.name = name;
    rec.operate = FILE_OP_MODIFY;
    rec.old_size = static_cast<uint32_t>(old_content.size());
    rec.old_checksum = file_checksum(old_content);
    rec.new_checksum = file_checksum(new_content);
    rec.mode = mode;
    // The data is a patch against old_content, so the record only fits a device file with exactly
    // those bytes.
    rec.data = bsdiff_bytes(old_content, new_content);
    return rec;
}

dwo_file_record delete_record(const std::string &name)
{
    dwo_file_record rec;
    rec.name = name;
    rec.operate = FILE_OP_DELETE;
    return rec;
}

bytes records_entry(const std::vector<dwo_file_record> &records)
{
    bytes out;
    // Records are appended in the order given, one directly after another.
    for (const dwo_file_record &r : records) {
        EXPECT_EQ(dwo_file_record_encode(r, &out), 0) << r.name;
    }
    return out;
}

void write_delta_package(const std::string &root, const std::string &version,
                         const std::vector<dwo_package_entry> &entries)
{
    std::vector<uint8_t> pkg;
    // A failed encoding returns here, before any package file is written.
    ASSERT_EQ(dwo_package_encode_full(version, entries, &pkg), 0);
    make_dirs(root + "/cache/dwo_fota");
    ASSERT_EQ(dwo_package_write_file(root + "/cache/dwo_fota/delta.package", pkg), 0);
}

stored_record read_backup_record(const std::string &root)
{
    bytes b = read_bytes(root + "/cache/dwo_fota/backup_info");
    stored_record rec;
    // The last field read starts at 140 and takes four bytes, hence at least 144. A shorter file
    // fails the test and returns a default record.
    if (b.size() < 144) {
        ADD_FAILURE() << "backup_info holds " << b.size() << " bytes";
        return rec;
    }
    // The name field is 128 bytes and may fill them without a terminator, so the search for its
    // end is bounded.
    rec.name.assign(reinterpret_cast<const char *>(b.data()),
                    strnlen(reinterpret_cast<const char *>(b.data()), 128));
    // The cast restores the sign: a stored 0xFFFFFFFF reads as -1.
    rec.size = static_cast<int32_t>(le32_get(b.data() + 132));
    rec.status = static_cast<int32_t>(le32_get(b.data() + 140));
    return rec;
}

}  // namespace simdev
