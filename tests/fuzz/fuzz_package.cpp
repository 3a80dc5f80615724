// Fuzz target: the full-layout package and its verification, then, for a package that
// verifies, the partition update driver over the system update list on a simulated device.
//
// Input: one control byte, then the package. Bit 0 of the control byte has the target write
// the right checksum into the header, bit 1 the right mark, bit 2 the installed version (a
// sender can always do all three), so that the inputs reach the table and the appliers.
// Checks: the verification returns 0 or -1 and agrees with dwo_package_check together with the
// integrity verdict of the manifest (fuzz_integrity.h); it changes
// neither the package nor the version file; a verified package never makes a lookup of the
// update list fail; the driver returns 0 or -1, changes no package byte, and no path of the
// driver or of any applier leaves the device root (the watch; the folder outside is unchanged).
#include <cstring>

#include "fuzz_device.h"
#include "fuzz_integrity.h"
#include "qel_common.h"
#include "qel_dua_update.h"
#include "qel_file_package.h"
#include "qel_fota_dua_verify.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::start_device("package");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    fuzz::bytes pkg(data + 1, data + size);
    if ((control & 4) != 0 && pkg.size() >= QEL_FULL_HEADER_SIZE) {
        memset(pkg.data() + 8, 0, QEL_FULL_VERSION_LEN);
        memcpy(pkg.data() + 8, kFuzzVersion, strlen(kFuzzVersion));
    }
    if ((control & 2) != 0 && pkg.size() >= 4) {
        le32_put(pkg.data(), QEL_PACKAGE_MAGIC);
    }
    if ((control & 1) != 0 && pkg.size() >= QEL_FULL_HEADER_SIZE) {
        const uint32_t sum = dwo_package_byte_sum(pkg.data() + QEL_FULL_HEADER_SIZE,
                                                  pkg.size() - QEL_FULL_HEADER_SIZE);
        le32_put(pkg.data() + 60, 0u - sum);
    }
    fuzz::reset_device();
    fuzz_device();
    const std::string pkg_path = fuzz::at(QEL_DUA_DELTA_PACKAGE);
    fuzz::put(pkg_path, pkg);

    int rc;
    {
        fuzz::watch w({"/nothing"});
        rc = dwo_package_size_verify(QEL_DUA_DELTA_PACKAGE);
    }
    fuzz::show("verify %d", rc);
    if (rc != 0 && rc != -1) {
        fuzz::fail("dwo_package_size_verify returned %d", rc);
    }
    fuzz::bytes now;
    if (!fuzz::get(pkg_path, &now) || now != pkg) {
        fuzz::fail("the verification changed the package");
    }
    FILE *f = fopen(pkg_path.c_str(), "rb");
    dwo_package_check_result r{};
    const int rc2 = dwo_package_check(f, kFuzzVersion, static_cast<int>(strlen(kFuzzVersion)), &r);
    fclose(f);
    std::string integrity_why;
    const int integrity =
        rc2 == 0 ? fuzz_integrity_verdict(pkg_path, pkg.size(), &integrity_why) : -1;
    if ((rc == 0) != (rc2 == 0 && integrity == 0)) {
        fuzz::fail("dwo_package_size_verify %d, dwo_package_check %d (%s), integrity %d (%s)", rc,
                   rc2, dwo_package_verdict_text(r.verdict), integrity, integrity_why.c_str());
    }
    if (rc != 0) {
        fuzz::check_canary();
        return 0;
    }
    for (const update_entry *e = system_update_list; e->part_name != nullptr; ++e) {
        file_info info{};
        int found;
        {
            fuzz::watch w({QEL_DUA_DELTA_PACKAGE});
            found = dwo_get_partfile_info(QEL_DUA_DELTA_PACKAGE, e->part_name, &info);
        }
        if (found < 0) {
            fuzz::fail("a verified package, but the lookup of %s failed", e->part_name);
        }
        if (found > 0 && strncmp(info.name, e->part_name, sizeof info.name) != 0) {
            fuzz::fail("the lookup of %s found an entry of another name", e->part_name);
        }
    }
    int urc;
    {
        fuzz::watch w;
        urc = qel_dua_update(system_update_list, 0);
    }
    fuzz::show("update %d", urc);
    if (urc != 0 && urc != -1) {
        fuzz::fail("qel_dua_update returned %d", urc);
    }
    if (!fuzz::get(pkg_path, &now) || now != pkg) {
        fuzz::fail("the update changed the package");
    }
    fuzz::check_canary();
    return 0;
}
