// Fuzz target: the package manifest. Input: one control byte, then a manifest text.
//
// Bit 0 clear: the text alone through dwo_manifest_parse. Checks: the result is 0 or -1, a
// refusal says why, and a parsed manifest keeps the format's promises (every expect and
// produce line names an entry line, no name twice in one kind of line, a signature covers
// only bytes of the text).
//
// Bit 0 set: the text becomes the manifest of a fixed package (entries cpuap and nvrw, data
// last in the file as the layout wants; a "head=@" line gets the right head digest and the
// header the right checksum), which then goes through the agent's reading and checks of a
// manifest (read, check, scan, entry digests, verdict) and through dwo_package_size_verify.
// Checks: documented results only, and verify passes exactly when the integrity verdict does.
#include <cstring>
#include <set>
#include <string>

#include "dwo_package_policy.h"
#include "fuzz_seed_package.h"
#include "fuzz_support.h"
#include "qel_common.h"
#include "qel_file_package.h"
#include "qel_fota_dua_verify.h"

namespace {

fuzz::bytes g_package;  // the fixed package, its manifest data last
size_t g_prefix = 0;    // where the manifest data start

void check_parsed(const dwo_manifest &m, size_t len)
{
    std::set<std::string> entries;
    for (const dwo_manifest_item &e : m.entries) {
        if (!entries.insert(e.name).second) {
            fuzz::fail("entry %s twice in a parsed manifest", e.name.c_str());
        }
    }
    for (const auto *kind : {&m.expect, &m.produce}) {
        std::set<std::string> seen;
        for (const dwo_manifest_item &e : *kind) {
            if (!seen.insert(e.name).second || entries.count(e.name) == 0) {
                fuzz::fail("expect or produce line %s twice or without an entry line",
                           e.name.c_str());
            }
        }
    }
    if (m.is_signed && (m.signed_len == 0 || m.signed_len > len)) {
        fuzz::fail("a signature over %zu bytes of a %zu-byte text", m.signed_len, len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::start_device("manifest");
    g_package = fuzz_manifest_package();
    file_info first{};
    file_info_decode(g_package.data() + QEL_FULL_HEADER_SIZE, &first);
    g_prefix = first.offset;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        dwo_manifest m;
        std::string why;
        const int rc = dwo_manifest_parse(reinterpret_cast<const uint8_t *>(text.data()),
                                          text.size(), &m, &why);
        fuzz::show("parse %d %s", rc, why.c_str());
        if (rc != 0 && rc != -1) {
            fuzz::fail("dwo_manifest_parse returned %d", rc);
        }
        if (rc != 0 && why.empty()) {
            fuzz::fail("a manifest refused without a reason");
        }
        if (rc == 0) {
            check_parsed(m, text.size());
        }
        return 0;
    }

    // The package around the text.
    fuzz::bytes pkg(g_package.begin(), g_package.begin() + static_cast<long>(g_prefix));
    const size_t at_head = text.find("head=@");
    const size_t final_len = text.size() + (at_head != std::string::npos ? 63 : 0);
    le32_put(pkg.data() + QEL_FULL_HEADER_SIZE + 256, static_cast<uint32_t>(final_len));
    if (at_head != std::string::npos) {
        head_info h;
        head_info_decode(pkg.data(), &h);
        const size_t table_end = QEL_FULL_HEADER_SIZE + QEL_FULL_ENTRY_SIZE * h.filetotal;
        fuzz::bytes head(pkg.begin(), pkg.begin() + static_cast<long>(table_end));
        dwo_manifest_head_bytes(pkg.data(), head.data());
        dwo_digest d{};
        dwo_sha256(head.data(), head.size(), &d);
        text.replace(at_head + 5, 1, dwo_hex(d.bytes, DWO_SHA256_LEN));
    }
    pkg.insert(pkg.end(), text.begin(), text.end());
    le32_put(pkg.data() + 60, 0u - dwo_package_byte_sum(pkg.data() + QEL_FULL_HEADER_SIZE,
                                                        pkg.size() - QEL_FULL_HEADER_SIZE));
    fuzz::reset_device();
    fuzz::put(fuzz::at("/etc_ro/dwo_version"), "dwo_version=V1\n");
    const std::string path = fuzz::at(QEL_DUA_DELTA_PACKAGE);
    fuzz::put(path, pkg);

    int verdict = -1;
    {
        fuzz::watch w({"/nothing"});
        FILE *f = fopen(path.c_str(), "rb");
        if (f == nullptr) {
            fuzz::fail("cannot open the package");
        }
        dwo_package_manifest pm;
        std::string read_why;
        const int read_rc = dwo_package_manifest_read(f, pkg.size(), &pm, &read_why);
        if (read_rc != 0 && read_rc != -1) {
            fuzz::fail("dwo_package_manifest_read returned %d", read_rc);
        }
        if (read_rc == 0 && pm.has_manifest) {
            check_parsed(pm.manifest, pm.text.size());
            dwo_device_key key;
            std::string why;
            const int check_rc = dwo_package_manifest_check(pm, key, &why);
            if (check_rc != 0 && check_rc != -1) {
                fuzz::fail("dwo_package_manifest_check returned %d", check_rc);
            }
        }
        std::vector<dwo_digest> sha;
        uint32_t sum = 0;
        if (fseek(f, QEL_FULL_HEADER_SIZE, SEEK_SET) != 0 ||
            dwo_package_scan(f, read_rc == 0 ? &pm : nullptr, &sum, &sha) != 0) {
            fuzz::fail("the scan of the package failed");
        }
        fclose(f);
        std::string why;
        verdict = dwo_package_integrity_verdict(pm, read_rc, read_why, sha, &why);
        fuzz::show("verdict %d %s", verdict, why.c_str());
        if (verdict != 0 && verdict != -1) {
            fuzz::fail("dwo_package_integrity_verdict returned %d", verdict);
        }
    }
    int verify;
    {
        fuzz::watch w({"/nothing"});
        verify = dwo_package_size_verify(QEL_DUA_DELTA_PACKAGE);
    }
    if ((verify == 0) != (verdict == 0)) {
        fuzz::fail("dwo_package_size_verify %d, but the integrity verdict is %d", verify, verdict);
    }
    fuzz::check_canary();
    return 0;
}
