// The manifest format: what the parser refuses, and the writer's packages as the device reads them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dwo_manifest.h"
#include "host/manifest_writer.h"
#include "package_fixture.h"

namespace {

using pkgfix::entry;
using simdev::bytes;

const std::string kSha(64, 'a');
const std::string kBody = "dwo_fota_manifest=1\ntarget_version=V2\nbase_version=V1\nhead=" + kSha +
                          "\nentry=cpuap 10 " + kSha + "\n";

int parse(const std::string &text, dwo_manifest *m, std::string *why)
{
    return dwo_manifest_parse(reinterpret_cast<const uint8_t *>(text.data()), text.size(), m, why);
}

TEST(ManifestParse, AMinimalManifestParses)
{
    dwo_manifest m;
    std::string why;
    ASSERT_EQ(parse(kBody + "produce=cpuap 20 " + kSha + "\n", &m, &why), 0) << why;
    EXPECT_EQ(m.format, 1);
    EXPECT_EQ(m.target_version, "V2");
    EXPECT_EQ(m.base_version, "V1");
    ASSERT_EQ(m.entries.size(), 1u);
    EXPECT_EQ(m.entries[0].name, "cpuap");
    EXPECT_EQ(m.entries[0].size, 10u);
    ASSERT_EQ(m.produce.size(), 1u);
    EXPECT_EQ(m.produce[0].size, 20u);
    EXPECT_FALSE(m.is_signed);
}

TEST(ManifestParse, EveryMalformedTextIsRefusedWithItsReason)
{
    const std::string sig(128, 'b');
    struct bad {
        std::string text;
        const char *why;
    };
    const std::vector<bad> cases = {
        {"", "manifest is empty"},
        {kBody.substr(0, kBody.size() - 1), "truncated (its last line has no line end)"},
        {kBody + std::string("x\0y\n", 4), "NUL byte"},
        {"hello\n" + kBody, "not a manifest"},
        {"dwo_fota_manifest=2\n" + kBody.substr(20), "format '2' is not known"},
        {kBody + "color=blue\n", "unknown key"},
        {kBody + "head=" + kSha + "\n", "(head): given twice"},
        {kBody + "expect=cpuap 10 " + std::string(64, 'A') + "\n", "bad SHA-256 digest"},
        {kBody + "expect=cpuap 010 " + kSha + "\n", "bad size '010'"},
        {kBody + "expect=cpuap 10\n", "expected NAME SIZE SHA256"},
        {kBody + "entry=cpuap 10 " + kSha + "\n", "entry cpuap is named twice"},
        {kBody + "produce=uboot 10 " + kSha + "\n", "images of uboot, which has no entry line"},
        {kBody + "entry=manifest 10 " + kSha + "\n", "cannot describe itself"},
        {kBody + "signature=" + sig + "\n", "signature without a key_id line"},
        {kBody + "key_id=0011223344556677\n", "key_id without its signature"},
        {kBody + "key_id=0011223344556677\nentry=x 1 " + kSha + "\n",
         "key_id must be followed by the signature"},
        {kBody + "key_id=0011223344556677\nsignature=" + sig + "\nentry=x 1 " + kSha + "\n",
         "nothing may follow the signature"},
        {"dwo_fota_manifest=1\ntarget_version=V2\nbase_version=V1\n", "lacks its head line"},
        {kBody + std::string(DWO_MANIFEST_MAX_SIZE, 'x') + "\n", "allowed"},
    };
    for (const bad &c : cases) {
        dwo_manifest m;
        std::string why;
        EXPECT_EQ(parse(c.text, &m, &why), -1) << c.why;
        EXPECT_NE(why.find(c.why), std::string::npos) << "want: " << c.why << "\ngot: " << why;
    }
}

// A package from the writer, read back through a memory stream as verify reads the file.
struct read_back {
    dwo_package_manifest pm;
    std::vector<dwo_digest> sha;
    uint32_t sum = 0;
};
read_back read_package(bytes &pkg)
{
    read_back r;
    FILE *f = fmemopen(pkg.data(), pkg.size(), "rb");
    EXPECT_NE(f, nullptr);
    std::string why;
    EXPECT_EQ(dwo_package_manifest_read(f, pkg.size(), &r.pm, &why), 0) << why;
    EXPECT_EQ(fseeko(f, QEL_FULL_HEADER_SIZE, SEEK_SET), 0);
    EXPECT_EQ(dwo_package_scan(f, &r.pm, &r.sum, &r.sha), 0);
    fclose(f);
    return r;
}

TEST(ManifestPackage, TheWritersPackagePassesEveryCheckAndItsCrc)
{
    // An empty entry in the middle and one at the end: every region is hashed, also the empty.
    const std::vector<dwo_package_entry> entries = {
        entry("rootfs", simdev::random_bytes(300000, 1), 0, 3), entry("nvrw", {}),
        entry("cpuap", simdev::random_bytes(70000, 2), 5000), entry("recovery", {})};
    dwo_manifest_info info;
    info.target_version = "V2";
    bytes pkg;
    std::string err;
    ASSERT_EQ(dwo_package_encode_with_manifest("V1", entries, info, nullptr, &pkg, &err), 0) << err;
    read_back r = read_package(pkg);
    ASSERT_TRUE(r.pm.has_manifest);
    EXPECT_EQ(r.pm.table.size(), 5u);
    EXPECT_EQ(uint64_t{r.pm.table[0].offset} + r.pm.table[0].size, pkg.size());
    dwo_device_key none;
    std::string why;
    EXPECT_EQ(dwo_package_manifest_check(r.pm, none, &why), 0) << why;
    EXPECT_EQ(dwo_package_entries_check(r.pm, r.sha, &why), 0) << why;
    EXPECT_EQ(static_cast<int32_t>(0u - r.sum), static_cast<int32_t>(pkgfix::get32(pkg, 60)));
    dwo_digest empty;
    dwo_sha256(nullptr, 0, &empty);
    EXPECT_TRUE(r.sha[4] == empty);

    // The last byte of the last non-empty entry changed: that entry, and only the scan sees it.
    bytes bent = pkg;
    bent[r.pm.table[3].offset + r.pm.table[3].size - 1] ^= 1;
    read_back b = read_package(bent);
    EXPECT_EQ(dwo_package_manifest_check(b.pm, none, &why), 0) << why;
    EXPECT_EQ(dwo_package_entries_check(b.pm, b.sha, &why), -1);
    EXPECT_NE(why.find("the data of the entry cpuap differ"), std::string::npos) << why;
}

TEST(ManifestPackage, ASignatureIsBoundToTheKeyAndTheText)
{
    std::string dir = simdev::make_temp_dir("dwo_manifest_keys");
    std::string err;
    ASSERT_EQ(dwo_keygen(dir + "/k", &err), 0) << err;
    EXPECT_EQ(dwo_keygen(dir + "/k", &err), -1);  // never replaces a key
    dwo_signing_key key;
    ASSERT_EQ(dwo_signing_key_load(dir + "/k.key", &key, &err), 0) << err;
    dwo_device_key device;
    device.present = device.usable = true;
    ASSERT_EQ(dwo_public_key_load(dir + "/k.pub", device.raw, &err), 0) << err;
    EXPECT_EQ(memcmp(device.raw, key.pub, DWO_ED25519_KEY_LEN), 0);
    simdev::remove_tree(dir);

    dwo_manifest_info info;
    info.target_version = "V2";
    bytes pkg;
    ASSERT_EQ(dwo_package_encode_with_manifest("V1", {entry("cpuap", simdev::random_bytes(999, 3))},
                                               info, &key, &pkg, &err),
              0)
        << err;
    read_back r = read_package(pkg);
    std::string why;
    ASSERT_TRUE(r.pm.manifest.is_signed);
    EXPECT_EQ(dwo_package_manifest_check(r.pm, device, &why), 0) << why;
    // One byte of the signed text changed.
    r.pm.text[30] ^= 1;
    EXPECT_FALSE(dwo_manifest_signature_ok(r.pm.manifest, r.pm.text.data(), device.raw));
    r.pm.text[30] ^= 1;
    device.raw[0] ^= 1;
    EXPECT_FALSE(dwo_manifest_signature_ok(r.pm.manifest, r.pm.text.data(), device.raw));
}

}  // namespace
