// Fuzz target: the compact-layout package: get_infile_info, package_split_file and
// package_split_all. The input is the package file.
//
// Checks: the results are documented ones; the package is unchanged; package_split_all writes
// nothing but files directly inside its target folder (the watch allows only that folder, and
// afterwards nothing else in the device is new); on success the folder holds split_file_info
// with the listing of the table and one file per entry with the entry's size; a successful
// package_split_file holds exactly the entry's bytes of the package.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "fuzz_support.h"
#include "qel_common.h"
#include "qel_file_package.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::start_device("compact");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::reset_device();
    const std::string pkg = fuzz::at("/cache/c.pkg");
    fuzz::put(pkg, data, size);
    (void)mkdir(fuzz::at("/cache/out").c_str(), 0755);
    const std::vector<std::string> before = fuzz::tree();
    int rc;
    {
        // The package is opened for reading and update, as the format's readers do.
        fuzz::watch w({"/cache/out/", "/cache/c.pkg"});
        rc = package_split_all("/cache/c.pkg", "/cache/out");
    }
    fuzz::show("split_all %d", rc);
    if (rc != 0 && rc != -1) {
        fuzz::fail("package_split_all returned %d", rc);
    }
    fuzz::bytes now;
    if (!fuzz::get(pkg, &now) || now.size() != size ||
        (size > 0 && memcmp(now.data(), data, size) != 0)) {
        fuzz::fail("package_split_all changed the package");
    }
    const std::string out_dir = "/cache/out/";
    for (const std::string &p : fuzz::tree()) {
        if (std::find(before.begin(), before.end(), p) != before.end()) {
            continue;
        }
        if (p.rfind(out_dir, 0) != 0 || p.find('/', out_dir.size()) != std::string::npos) {
            fuzz::fail("package_split_all made %s, not a file directly in its target folder",
                       p.c_str());
        }
    }
    if (rc == 0) {
        const int32_t total = static_cast<int32_t>(le32_get(data + 4));
        std::map<std::string, uint32_t> sizes;
        std::string listing;
        for (int32_t i = 0; i < total; ++i) {
            compact_file_info info;
            compact_file_info_decode(data + QEL_COMPACT_HEADER_SIZE + QEL_COMPACT_ENTRY_SIZE * i,
                                     &info);
            const std::string name(info.name, strnlen(info.name, sizeof info.name));
            sizes[name] = info.size;
            listing += name + " " + std::to_string(static_cast<int>(info.size));
        }
        fuzz::bytes l;
        if (sizes.count("split_file_info") == 0 &&
            (!fuzz::get(fuzz::at(out_dir + "split_file_info"), &l) ||
             std::string(l.begin(), l.end()) != listing)) {
            fuzz::fail("split_file_info does not hold the listing of the table");
        }
        for (const auto &[name, sz] : sizes) {
            fuzz::bytes b;
            if (name != "split_file_info" &&
                (!fuzz::get(fuzz::at(out_dir + name), &b) || b.size() != sz)) {
                fuzz::fail("entry %s: %zu bytes written, the table says %u", name.c_str(), b.size(),
                           sz);
            }
        }
    }
    if (size >= QEL_COMPACT_HEADER_SIZE + QEL_COMPACT_ENTRY_SIZE) {
        compact_file_info first;
        compact_file_info_decode(data + QEL_COMPACT_HEADER_SIZE, &first);
        char name[QEL_COMPACT_NAME_LEN + 1] = {};
        memcpy(name, first.name, QEL_COMPACT_NAME_LEN);
        for (const char *n : {static_cast<const char *>(name), "rootfs"}) {
            compact_file_info info{};
            int found;
            int split;
            {
                fuzz::watch w({"/cache/one.bin", "/cache/c.pkg"});
                found = get_infile_info("/cache/c.pkg", n, &info);
                split = package_split_file("/cache/c.pkg", n, "/cache/one.bin");
            }
            if (found < -1 || (split != 0 && split != -1)) {
                fuzz::fail("get_infile_info %d, package_split_file %d", found, split);
            }
            fuzz::bytes b;
            if (split == 0 &&
                (found <= 0 || !fuzz::get(fuzz::at("/cache/one.bin"), &b) ||
                 b.size() != info.size || info.offset < 0 ||
                 (info.size > 0 && (static_cast<size_t>(info.offset) + info.size > size ||
                                    memcmp(b.data(), data + info.offset, info.size) != 0)))) {
                fuzz::fail("package_split_file succeeded, but its output is not entry %s", n);
            }
        }
    }
    fuzz::check_canary();
    return 0;
}
