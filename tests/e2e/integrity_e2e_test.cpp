// Update integrity end to end: packages made by dwo_fota_pack delta carry a manifest; the agent's
// verify checks every digest in it (and a signature when the device holds a key), and the update
// commands never patch an image that is not the one the patch was made for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dwo_fota_rootfs.h"
#include "dwo_package_policy.h"
#include "dwo_write_path.h"
#include "package_fixture.h"
#include "qel_common.h"
#include "qel_file_package.h"
#include "qel_fota_dua.h"
#include "release_dir.h"
#include "sim_device.h"
#include "sim_flash.h"
#include "sim_release.h"

namespace {

using simdev::bytes;
using simdev::file_item;
using simdev::run_result;
using simdev::text_item;

constexpr uint32_t kUbootPartitionSize = 0x80000;
constexpr const char *kPkg = QEL_DUA_DELTA_PACKAGE;
constexpr const char *kCpuap = "/mnt/imagefs/ap_cpuap.bin";
constexpr const char *kCpuphy = "/mnt/imagefs/evb_cpuphy.bin";
constexpr const char *kKernel = "/mnt/imagefs/ap_recovery.bin";
constexpr const char *kNvrw = "/mnt/imagefs/nvrwall.bin";

class IntegrityE2E : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        work = simdev::make_temp_dir("dwo_integrity_e2e");
        old_rel = work + "/old";
        new_rel = work + "/new";
        package = work + "/update.package";
        simdev::make_dirs(at("/cache/dwo_fota"));
    }
    void TearDown() override
    {
        simdev::remove_tree(work);
        SimDevice::TearDown();
    }

    run_result pack(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{DWO_FOTA_PACK_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return simdev::run_program(argv);
    }

    // Two releases: image files, boot loader, recovery program; with_rootfs adds a root file
    // system tree whose changed files are patched (modify records).
    void make_releases(bool with_rootfs)
    {
        const bytes cpuap = simdev::random_bytes(200000, 3);
        const bytes cpuphy = simdev::random_bytes(90000, 4);
        const bytes kernel = simdev::random_bytes(120000, 5);
        const bytes uboot = simdev::random_bytes(150000, 6);
        const bytes nv = simdev::random_bytes(40000, 7);
        const bytes program = simdev::random_bytes(30000, 8);
        simdev::write_tree(old_rel, {
                                        file_item("imagefs/ap_cpuap.bin", cpuap),
                                        file_item("imagefs/evb_cpuphy.bin", cpuphy),
                                        file_item("imagefs/ap_recovery.bin", kernel),
                                        file_item("imagefs/nvrwall.bin", nv),
                                        file_item("uboot.bin", uboot),
                                        file_item("recovery/bin/dwo_fota_reco", program, 0755),
                                        text_item("release.conf", "uboot_partition_size=0x80000\n"),
                                    });
        simdev::write_tree(
            new_rel,
            {
                file_item("imagefs/ap_cpuap.bin", simdev::next_version(cpuap, 13)),
                file_item("imagefs/evb_cpuphy.bin", simdev::next_version(cpuphy, 14)),
                file_item("imagefs/ap_recovery.bin", simdev::next_version(kernel, 15)),
                file_item("imagefs/nvrwall.bin", simdev::next_version(nv, 16)),
                file_item("uboot.bin", simdev::next_version(uboot, 17)),
                file_item("recovery/bin/dwo_fota_reco", simdev::next_version(program, 18), 0755),
                text_item("release.conf", "uboot_partition_size=0x80000\n"),
            });
        if (with_rootfs) {
            const bytes busybox = simdev::random_bytes(60000, 1);
            simdev::write_tree(
                old_rel + "/rootfs",
                {text_item("etc_ro/dwo_version", "dwo_version=R1\n"),
                 file_item("bin/busybox", busybox, 0755), text_item("etc/hostname", "router\n")});
            simdev::write_tree(new_rel + "/rootfs",
                               {text_item("etc_ro/dwo_version", "dwo_version=R2\n"),
                                file_item("bin/busybox", simdev::next_version(busybox, 11), 0755),
                                text_item("etc/hostname", "router2\n", 0600)});
        }
    }

    // The device as the old release left it.
    void install_old_release()
    {
        if (simdev::exists(old_rel + "/rootfs")) {
            simdev::copy_tree(old_rel + "/rootfs", root);
        } else {
            simdev::write_text(at(QEL_DUA_VERSION_FILE), "dwo_version=R1\n");
        }
        simdev::copy_tree(old_rel + "/imagefs", at("/mnt/imagefs"));
        simdev::write_bytes(at("/recovery/bin/dwo_fota_reco"),
                            simdev::read_bytes(old_rel + "/recovery/bin/dwo_fota_reco"));
        const bytes uboot = simdev::read_bytes(old_rel + "/uboot.bin");
        uboot_mtd =
            simdev::add_partitions(root, {{"uboot", kUbootPartitionSize, 0x20000, uboot},
                                          {"uboot-mirr", kUbootPartitionSize, 0x20000, uboot},
                                          {"rootfs", 0x100000, 0x20000, {}},
                                          {"rootfs-mirror", 0x100000, 0x20000, {}}})[0];
    }

    bytes delta(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args{"delta",     "--old", old_rel, "--new", new_rel,
                                      "--version", "R1",    "-o",    package, "--target-version",
                                      "R2"};
        args.insert(args.end(), extra.begin(), extra.end());
        run_result r = pack(args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return simdev::read_bytes(package);
    }

    // Key pair NAME.key / NAME.pub in the work folder; returns the path without suffix.
    std::string keygen(const std::string &name)
    {
        const std::string base = work + "/" + name;
        run_result r = pack({"keygen", "-o", base});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return base;
    }
    void install_key(const std::string &base)
    {
        simdev::write_bytes(at(DWO_FOTA_PUBKEY_FILE), simdev::read_bytes(base + ".pub"));
    }

    // Runs the command as the update scripts would until it has recorded a final status (the
    // first root file system visit asks for a reboot and leaves the status as it was).
    std::string run_until_final(const std::string &command, const std::string &final_status)
    {
        std::string all;
        simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "0");
        for (int runs = 0; runs < 4 && status() != final_status; ++runs) {
            run_result u = reco({command});
            all += u.out;
            if (status() == "3") {
                break;
            }
        }
        return all;
    }

    std::string status() const { return simdev::read_text(at(QEL_DUA_UPDATE_STATUS_FILE)); }

    bytes release_file(const std::string &rel, const std::string &path) const
    {
        return simdev::read_bytes(rel + "/" + path);
    }
    bytes uboot_partition_of(const std::string &rel) const
    {
        bytes b = release_file(rel, "uboot.bin");
        b.resize(kUbootPartitionSize, 0xFF);
        return b;
    }
    // Every image of the device equals the release's.
    void expect_images_of(const std::string &rel)
    {
        EXPECT_EQ(simdev::read_bytes(at(kCpuap)), release_file(rel, "imagefs/ap_cpuap.bin"));
        EXPECT_EQ(simdev::read_bytes(at(kCpuphy)), release_file(rel, "imagefs/evb_cpuphy.bin"));
        EXPECT_EQ(simdev::read_bytes(at(kKernel)), release_file(rel, "imagefs/ap_recovery.bin"));
        EXPECT_EQ(simdev::read_bytes(at(kNvrw)), release_file(rel, "imagefs/nvrwall.bin"));
        EXPECT_EQ(simdev::read_partition(root, uboot_mtd), uboot_partition_of(rel));
    }

    void place(const bytes &pkg) { simdev::write_bytes(at(kPkg), pkg); }

    std::string work;
    std::string old_rel;
    std::string new_rel;
    std::string package;
    int uboot_mtd = -1;
};

// The manifest entry of a package: offset and size from entry 0.
struct manifest_slot {
    size_t offset;
    size_t size;
};
manifest_slot manifest_of(const bytes &pkg)
{
    return {pkgfix::get32(pkg, pkgfix::full_entry(0, 260)),
            pkgfix::get32(pkg, pkgfix::full_entry(0, 256))};
}
std::string manifest_text(const bytes &pkg)
{
    manifest_slot m = manifest_of(pkg);
    return std::string(pkg.begin() + static_cast<long>(m.offset),
                       pkg.begin() + static_cast<long>(m.offset + m.size));
}

// Replaces the manifest's text with edit(text); with fix_head the head line is recomputed for
// the new table, so that only the edit itself is wrong. The crc is recomputed: every package
// below passes the old additive checksum.
bytes with_manifest(bytes pkg, const std::function<std::string(std::string)> &edit,
                    bool fix_head = true)
{
    manifest_slot m = manifest_of(pkg);
    std::string text = edit(manifest_text(pkg));
    pkg.resize(m.offset);
    pkgfix::put32(pkg, pkgfix::full_entry(0, 256), static_cast<uint32_t>(text.size()));
    if (fix_head) {
        const size_t table_end = QEL_FULL_HEADER_SIZE + QEL_FULL_ENTRY_SIZE * pkgfix::get32(pkg, 4);
        bytes head(pkg.begin(), pkg.begin() + static_cast<long>(table_end));
        dwo_manifest_head_bytes(pkg.data(), head.data());
        dwo_digest d;
        dwo_sha256(head.data(), head.size(), &d);
        size_t at = text.find("\nhead=");
        if (at != std::string::npos) {
            text.replace(at + 6, 64, dwo_hex(d.bytes, DWO_SHA256_LEN));
        }
    }
    pkg.insert(pkg.end(), text.begin(), text.end());
    pkgfix::reseal(pkg);
    return pkg;
}

std::string replace_first(std::string s, const std::string &from, const std::string &to)
{
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// The line of the manifest that starts with `prefix`.
std::string line_of(const std::string &text, const std::string &prefix)
{
    size_t at = text.find("\n" + prefix);
    EXPECT_NE(at, std::string::npos) << prefix;
    size_t end = text.find('\n', at + 1);
    return text.substr(at + 1, end - at);
}

// Offset of an entry's data by name.
// A field of the named entry of the table (256 size, 260 offset).
uint32_t entry_field(const bytes &pkg, const std::string &name, size_t field)
{
    for (uint32_t i = 0; i < pkgfix::get32(pkg, 4); ++i) {
        if (std::string(reinterpret_cast<const char *>(pkg.data() + pkgfix::full_entry(i))) ==
            name) {
            return pkgfix::get32(pkg, pkgfix::full_entry(i, field));
        }
    }
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

size_t entry_data(const bytes &pkg, const std::string &name) { return entry_field(pkg, name, 260); }

// Two different bytes of an entry's data swapped: the additive checksum cannot see it.
bytes swap_two_bytes(bytes pkg, const std::string &name)
{
    size_t at = entry_data(pkg, name) + 20;
    size_t other = at + 1;
    while (pkg[other] == pkg[at]) {
        ++other;
    }
    std::swap(pkg[at], pkg[other]);
    return pkg;
}

TEST_F(IntegrityE2E, ASecondSystemUpdateAfterSuccessFindsEveryImageUpToDate)
{
    make_releases(true);
    install_old_release();
    place(delta());
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    ASSERT_EQ(status(), "0");
    std::string first = run_until_final("update_system", "2");
    ASSERT_EQ(status(), "2") << first;
    expect_images_of(new_rel);

    // The package stays in place; update_system started again (by the update scripts, or after a
    // power cut between the end of the list and the final status) changes nothing.
    std::string second = run_until_final("update_system", "2");
    ASSERT_EQ(status(), "2") << second;
    expect_images_of(new_rel);
    for (const char *part : {"rootfs", "cpuap", "cpuphy", "recovery-kernel", "uboot", "nvrw"}) {
        EXPECT_NE(second.find(std::string(part) + " is already up to date, nothing to write"),
                  std::string::npos)
            << part << "\n"
            << second;
    }
    // The root file system is recognised by its records: no new mirror cycle starts.
    EXPECT_EQ(second.find("ready to reboot system and backup rootfs"), std::string::npos)
        << second;
    EXPECT_EQ(simdev::tree_differences(new_rel + "/rootfs", root), std::vector<std::string>{});
}

TEST_F(IntegrityE2E, RecoveryKernelUpdateThenSystemUpdateLeavesTheNewKernel)
{
    make_releases(false);
    install_old_release();
    place(delta());
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    run_result k = reco({"update_recovery_kernel"});
    ASSERT_EQ(k.exit_status, 0) << k.out;
    EXPECT_EQ(simdev::read_bytes(at(kKernel)), release_file(new_rel, "imagefs/ap_recovery.bin"));

    std::string out = run_until_final("update_system", "2");
    ASSERT_EQ(status(), "2") << out;
    EXPECT_NE(out.find("recovery-kernel is already up to date"), std::string::npos) << out;
    expect_images_of(new_rel);

    // The recovery program: installed once, then found up to date.
    const bytes program = release_file(new_rel, "recovery/bin/dwo_fota_reco");
    for (int run = 0; run < 2; ++run) {
        run_result r = reco({"update_recoveryfs"});
        EXPECT_EQ(status(), "4") << r.out << r.err;
        EXPECT_EQ(simdev::read_bytes(at("/recovery/bin/dwo_fota_reco")), program);
        EXPECT_EQ(r.out.find("recovery is already up to date") != std::string::npos, run == 1)
            << r.out;
    }
}

TEST_F(IntegrityE2E, AnImageThatIsNeitherOldNorNewIsNotPatched)
{
    make_releases(false);
    install_old_release();
    place(delta());
    bytes foreign = simdev::read_bytes(at(kCpuap));
    foreign[1000] ^= 0x55;
    simdev::write_bytes(at(kCpuap), foreign);
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    std::string out = run_until_final("update_system", "2");
    EXPECT_EQ(status(), "3") << out;
    EXPECT_NE(out.find("package integrity error: cpuap: /cache/dwo_fota/ap_cpuap_back.bin"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("is neither the image the patch expects nor the one it produces"),
              std::string::npos);
    EXPECT_EQ(simdev::read_bytes(at(kCpuap)), foreign);
    // The boot loader comes after cpuap in the list: untouched.
    EXPECT_EQ(simdev::read_partition(root, uboot_mtd), uboot_partition_of(old_rel));
}

TEST_F(IntegrityE2E, VerifyRefusesSwappedBytesAndAnEditedEntryCount)
{
    make_releases(false);
    install_old_release();
    const bytes good = delta();
    struct fault {
        const char *what;
        bytes pkg;
        const char *message;
    };
    bytes fewer = good;
    pkgfix::put32(fewer, 4, pkgfix::get32(fewer, 4) - 2);  // the header is outside the crc
    const std::vector<fault> faults = {
        {"two bytes of cpuap swapped", swap_two_bytes(good, "cpuap"),
         "the data of the entry cpuap differ from the manifest's digest"},
        {"filetotal lowered by two", fewer,
         "the header or the entry table differs from the manifest's head digest"},
    };
    for (const fault &f : faults) {
        SCOPED_TRACE(f.what);
        simdev::remove_tree(at(QEL_DUA_DELTA_VERIFY_FAILED));
        place(f.pkg);
        // The container checks of old still pass: the fault is for the manifest to see.
        run_result l = pack({"list", at(kPkg)});
        EXPECT_NE(l.out.find("crc:"), std::string::npos);
        EXPECT_EQ(l.out.find("mismatch"), std::string::npos) << l.out;
        EXPECT_EQ(l.exit_status, 1) << l.out;
        run_result v = reco({"verify"});
        EXPECT_NE(v.out.find(std::string("package integrity error: ") + f.message),
                  std::string::npos)
            << v.out;
        EXPECT_EQ(status(), "1");
        EXPECT_TRUE(simdev::exists(at(QEL_DUA_DELTA_VERIFY_FAILED)));
        EXPECT_FALSE(simdev::exists(at(kPkg)));
    }
}

// The whole package is checked at the start of the update command: the entries before the
// changed one are not written either.
TEST_F(IntegrityE2E, APackageChangedAfterVerifyIsRefusedBeforeAnythingIsWritten)
{
    make_releases(false);
    install_old_release();
    const bytes good = delta();
    place(good);
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    place(swap_two_bytes(good, "cpuap"));
    std::string out = run_until_final("update_system", "2");
    EXPECT_EQ(status(), "3");
    EXPECT_NE(out.find("package integrity error: package: the data of the entry cpuap differ"),
              std::string::npos)
        << out;
    expect_images_of(old_rel);
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/ap_cpuap_back.bin")));
}

TEST_F(IntegrityE2E, AProducedImageOtherThanTheManifestsIsNeverWritten)
{
    make_releases(false);
    install_old_release();
    const bytes good = delta();
    // The manifest names another produced image (unsigned, head fixed: verify passes). In list
    // order, so that each run stops at its partition; the ones before it are updated.
    for (const char *part : {"nvrw", "cpuap", "uboot"}) {
        SCOPED_TRACE(part);
        const bytes bad = with_manifest(good, [&](std::string text) {
            std::string line = line_of(text, std::string("produce=") + part + " ");
            std::string changed = line;
            char &digit = changed[changed.size() - 2];
            digit = digit == '0' ? '1' : '0';
            return replace_first(text, line, changed);
        });
        place(bad);
        ASSERT_EQ(reco({"verify"}).exit_status, 0);
        std::string out = run_until_final("update_system", "2");
        EXPECT_EQ(status(), "3");
        EXPECT_NE(out.find(" of " + std::string(part) + " is not the image the manifest names, " +
                           part + " is left as it is"),
                  std::string::npos)
            << out;
        if (std::string(part) == "uboot") {
            EXPECT_EQ(simdev::read_partition(root, uboot_mtd), uboot_partition_of(old_rel));
        } else {
            const char *live = std::string(part) == "nvrw" ? kNvrw : kCpuap;
            const char *rel =
                std::string(part) == "nvrw" ? "imagefs/nvrwall.bin" : "imagefs/ap_cpuap.bin";
            EXPECT_EQ(simdev::read_bytes(at(live)), release_file(old_rel, rel));
        }
        simdev::remove_tree(at(QEL_DUA_DELTA_SYSTEM_FAILED));
        simdev::remove_tree(at(QEL_DUA_BACKUP_INFO_FILE));
        simdev::remove_tree(at("/cache/dwo_fota/ap_cpuap_back.bin"));
    }
}

TEST_F(IntegrityE2E, SignedPackagesAndTheDeviceKey)
{
    make_releases(false);
    install_old_release();
    const std::string maker = keygen("maker");
    const std::string other = keygen("other");
    struct stat st {};
    ASSERT_EQ(stat((maker + ".key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const bytes unsigned_pkg = delta();
    const bytes by_other = delta({"--sign", other + ".key"});
    const bytes by_maker = delta({"--sign", maker + ".key"});
    // sign adds the signature to an unsigned package; the result is what --sign writes.
    simdev::write_bytes(work + "/resigned.package", unsigned_pkg);
    run_result s = pack({"sign", work + "/resigned.package", maker + ".key"});
    ASSERT_EQ(s.exit_status, 0) << s.err;
    EXPECT_EQ(simdev::read_bytes(work + "/resigned.package"), by_maker);
    // and replaces one: signed by the other key, then re-signed by the maker.
    simdev::write_bytes(work + "/resigned.package", by_other);
    ASSERT_EQ(pack({"sign", work + "/resigned.package", maker + ".key"}).exit_status, 0);
    EXPECT_EQ(simdev::read_bytes(work + "/resigned.package"), by_maker);

    // list --key checks the signature as a device holding that key.
    simdev::write_bytes(package, by_maker);
    run_result l = pack({"list", package, "--key", maker + ".pub"});
    EXPECT_EQ(l.exit_status, 0) << l.out << l.err;
    EXPECT_NE(l.out.find("signed by key "), std::string::npos) << l.out;
    l = pack({"list", package, "--key", other + ".pub"});
    EXPECT_EQ(l.exit_status, 1) << l.out;
    EXPECT_NE(l.out.find("check signature  FAILED: the package is signed by the key"),
              std::string::npos)
        << l.out;

    install_key(maker);
    struct attempt {
        const char *what;
        const bytes *pkg;
        const char *refusal;  // null: accepted
    };
    const attempt attempts[] = {
        {"unsigned", &unsigned_pkg, "the package is not signed, and the device holds the key"},
        {"signed by another key", &by_other, "the package is signed by the key"},
        {"signed by the device's key", &by_maker, nullptr},
    };
    for (const attempt &a : attempts) {
        SCOPED_TRACE(a.what);
        simdev::remove_tree(at(QEL_DUA_DELTA_VERIFY_FAILED));
        place(*a.pkg);
        run_result v = reco({"verify"});
        if (a.refusal == nullptr) {
            EXPECT_EQ(status(), "0") << v.out;
            EXPECT_NE(v.out.find("signed by the device's key"), std::string::npos) << v.out;
        } else {
            EXPECT_EQ(status(), "1");
            EXPECT_NE(v.out.find(std::string("package integrity error: ") + a.refusal),
                      std::string::npos)
                << v.out;
            // Placed again without verify, the update refuses it before anything is written.
            place(*a.pkg);
            std::string out = run_until_final("update_system", "2");
            EXPECT_EQ(status(), "3");
            EXPECT_NE(out.find(std::string("update refused, nothing written: ") + a.refusal),
                      std::string::npos)
                << out;
            expect_images_of(old_rel);
            simdev::remove_tree(at(QEL_DUA_DELTA_SYSTEM_FAILED));
        }
    }
    std::string out = run_until_final("update_system", "2");
    ASSERT_EQ(status(), "2") << out;
    expect_images_of(new_rel);
}

TEST_F(IntegrityE2E, WithoutAManifestAPackageUpdatesAsBeforeUnlessTheDeviceHoldsAKey)
{
    make_releases(false);
    install_old_release();
    const bytes old_cpuap = release_file(old_rel, "imagefs/ap_cpuap.bin");
    const bytes new_cpuap = release_file(new_rel, "imagefs/ap_cpuap.bin");
    simdev::write_bytes(work + "/cpuap.patch", simdev::bsdiff_bytes(old_cpuap, new_cpuap));
    run_result c =
        pack({"create", "--version", "R1", "-o", work + "/plain.package",
              "cpuap=" + work + "/cpuap.patch,image_size=" + std::to_string(old_cpuap.size())});
    ASSERT_EQ(c.exit_status, 0) << c.err;
    const bytes plain = simdev::read_bytes(work + "/plain.package");

    install_key(keygen("maker"));
    place(plain);
    run_result v = reco({"verify"});
    EXPECT_EQ(status(), "1");
    EXPECT_NE(v.out.find("the package has no manifest, and the device holds a public key"),
              std::string::npos)
        << v.out;
    simdev::remove_tree(at(DWO_FOTA_PUBKEY_FILE));

    place(plain);
    v = reco({"verify"});
    ASSERT_EQ(status(), "0") << v.out;
    EXPECT_EQ(v.out.find("manifest"), std::string::npos) << v.out;
    std::string out = run_until_final("update_system", "2");
    ASSERT_EQ(status(), "2") << out;
    EXPECT_EQ(simdev::read_bytes(at(kCpuap)), new_cpuap);
}

TEST_F(IntegrityE2E, ARepeatedRootFileSystemRunWithoutAManifestSucceeds)
{
    const bytes old_bin = simdev::random_bytes(20000, 1);
    const bytes new_bin = simdev::next_version(old_bin, 2);
    simdev::write_text(at(QEL_DUA_VERSION_FILE), "dwo_version=R1\n");
    simdev::make_dirs(at("/bin"));
    simdev::write_bytes(at("/bin/app"), old_bin);
    chmod(at("/bin/app").c_str(), 0755);
    // The mirror request copies 20 MiB of the root file system partition.
    simdev::add_partitions(
        root, {{"rootfs", 0x1400000, 0x20000, {}}, {"rootfs-mirror", 0x1400000, 0x20000, {}}});
    simdev::write_delta_package(
        root, "R1",
        {{"rootfs", simdev::records_entry({simdev::modify_record("/bin/app", old_bin, new_bin)}), 0,
          1}});
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    std::string first = run_until_final("update_system", "2");
    ASSERT_EQ(status(), "2") << first;
    ASSERT_EQ(simdev::read_bytes(at("/bin/app")), new_bin);

    std::string second = run_until_final("update_system", "2");
    EXPECT_EQ(status(), "2") << second;
    // This package finished the entry: it is not applied again, and no mirror cycle starts.
    EXPECT_NE(second.find("rootfs is already up to date, nothing to write"), std::string::npos)
        << second;
    EXPECT_EQ(second.find("ready to reboot system and backup rootfs"), std::string::npos)
        << second;
    EXPECT_EQ(second.find("checks are not equal"), std::string::npos);
    EXPECT_EQ(simdev::read_bytes(at("/bin/app")), new_bin);
}

TEST_F(IntegrityE2E, BadManifestsAndKeyFilesAreRefusedWithAReason)
{
    make_releases(false);
    install_old_release();
    const std::string maker = keygen("maker");
    const std::string other = keygen("other");
    const bytes plain = delta();
    const bytes signed_pkg = delta({"--sign", maker + ".key"});
    const bytes other_signed = delta({"--sign", other + ".key"});
    const std::string maker_pub = simdev::read_text(maker + ".pub");

    auto edit = [](const bytes &pkg, const std::function<std::string(std::string)> &fn,
                   bool fix_head = true) { return with_manifest(pkg, fn, fix_head); };
    const std::string cpuap_entry = line_of(manifest_text(plain), "entry=cpuap ");
    struct bad_case {
        const char *what;
        bytes pkg;
        std::string key_file;  // "-": none installed
        const char *message;
    };
    const std::vector<bad_case> cases = {
        {"truncated manifest",
         edit(
             plain, [](std::string t) { return t.substr(0, t.size() - 30); }, false),
         "-", "manifest is truncated"},
        {"oversized manifest",
         edit(
             plain, [](std::string t) { return t + std::string(70000, 'x') + "\n"; }, false),
         "-", "more than the 65536 allowed"},
        {"garbage manifest",
         edit(plain,
              [](std::string t) {
                  bytes noise = simdev::random_bytes(t.size(), 99);
                  return std::string(noise.begin(), noise.end());
              }),
         "-", "manifest"},
        {"unknown format version",
         edit(plain, [](std::string t) { return replace_first(t, "manifest=1", "manifest=7"); }),
         "-", "manifest format '7' is not known"},
        {"entry named twice", edit(plain, [&](std::string t) { return t + cpuap_entry; }), "-",
         "entry cpuap is named twice"},
        {"entry the package lacks",
         edit(plain,
              [&](std::string t) {
                  return replace_first(
                      t, cpuap_entry, cpuap_entry + replace_first(cpuap_entry, "cpuap", "qloader"));
              }),
         "-", "the manifest names the entry qloader, which the package does not have"},
        {"entry the manifest lacks",
         edit(plain,
              [&](std::string t) {
                  for (const char *kind : {"entry=cpuap ", "expect=cpuap ", "produce=cpuap "}) {
                      t = replace_first(t, line_of(t, kind), "");
                  }
                  return t;
              }),
         "-", "the entry cpuap is not in the manifest"},
        {"a capability this agent does not have",
         edit(plain, [](std::string t) { return t + "requires=patch2 patch9-zz\n"; }), "-",
         "the package requires patch9-zz, which this agent does not have (it reads: patch2 "
         "patch2-xz links xattrs deflate deflate-choices)"},
        {"a capability named twice",
         edit(plain, [](std::string t) { return t + "requires=patch2 patch2\n"; }), "-",
         "(requires): bad capability list"},
        {"signed by another key", other_signed, maker_pub, "the package is signed by the key"},
        {"signature over other bytes",
         edit(signed_pkg,
              [](std::string t) {
                  return replace_first(t, "target_version=R2", "target_version=R3");
              }),
         maker_pub, "the manifest's signature is not valid"},
        {"empty key file", signed_pkg, "", "is unusable (it is empty): every package is refused"},
        {"malformed key file", signed_pkg, "-----BEGIN PUBLIC KEY-----\nAAAA\n",
         "is unusable (it holds no PEM public key)"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::remove_tree(at(DWO_FOTA_PUBKEY_FILE));
        if (c.key_file != "-") {
            simdev::write_text(at(DWO_FOTA_PUBKEY_FILE), c.key_file);
        }
        simdev::remove_tree(at(QEL_DUA_DELTA_VERIFY_FAILED));
        place(c.pkg);
        run_result v = reco({"verify"});
        EXPECT_EQ(status(), "1") << v.out;
        EXPECT_NE(v.out.find("package integrity error: "), std::string::npos) << v.out;
        EXPECT_NE(v.out.find(c.message), std::string::npos) << v.out;
        EXPECT_TRUE(simdev::exists(at(QEL_DUA_DELTA_VERIFY_FAILED)));

        // Placed again without verify: refused by the update before anything is written.
        place(c.pkg);
        std::string out = run_until_final("update_system", "2");
        EXPECT_EQ(status(), "3") << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        expect_images_of(old_rel);
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/ap_cpuap_back.bin")));
        simdev::remove_tree(at(QEL_DUA_DELTA_SYSTEM_FAILED));
    }
}

TEST_F(IntegrityE2E, WhatOnlyTheNewRecoveryProgramMustReadIsCheckedByTheSystemUpdate)
{
    // recovery_requires= names what the package's own recovery program needs for the
    // update_system entries: verify (by the installed agent) lets it be; the update_system run,
    // by the program that would apply them, refuses before anything is written.
    make_releases(false);
    install_old_release();
    const bytes pkg = with_manifest(
        delta(), [](std::string t) { return t + "recovery_requires=patch2-xz patch9-zz\n"; },
        true);
    place(pkg);
    run_result v = reco({"verify"});
    EXPECT_EQ(status(), "0") << v.out;
    std::string out = run_until_final("update_system", "2");
    EXPECT_EQ(status(), "3") << out;
    EXPECT_NE(out.find("the package's update_system entries require patch9-zz, which this agent "
                       "does not have"),
              std::string::npos)
        << out;
    expect_images_of(old_rel);
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/ap_cpuap_back.bin")));
}

// --- Release gates: versions, no rollback, device type, required signatures ---------------

// The outcome each update command records when it refuses a package before writing anything.
struct command_case {
    const char *command;
    const char *failed_status;
};
constexpr command_case kUpdateCommands[] = {
    {"update_system", "3"},
    {"update_recoveryfs", "5"},
    {"update_recovery_kernel", "5"},
};

// A package for another base, placed without verify (swapped in after it, or after
// set_update_flag alone): every update command compares the base with the installed version
// itself and writes nothing.
TEST_F(IntegrityE2E, EveryUpdateCommandRefusesAPackageForAnotherBase)
{
    make_releases(false);
    install_old_release();
    ASSERT_EQ(pack({"delta", "--old", old_rel, "--new", new_rel, "--version", "R0",
                    "--target-version", "R2", "-o", package})
                  .exit_status,
              0);
    const bytes other_base = simdev::read_bytes(package);
    for (const command_case &c : kUpdateCommands) {
        SCOPED_TRACE(c.command);
        place(other_base);
        simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "7");
        run_result r = reco({c.command});
        EXPECT_EQ(status(), c.failed_status) << r.out;
        EXPECT_NE(r.out.find("update refused, nothing written: the package applies to version "
                             "R0; this device runs version R1 (it installs R2)"),
                  std::string::npos)
            << r.out;
        expect_images_of(old_rel);
        EXPECT_EQ(simdev::read_bytes(at("/recovery/bin/dwo_fota_reco")),
                  release_file(old_rel, "recovery/bin/dwo_fota_reco"));
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/ap_recovery_back.bin")));
        simdev::remove_tree(at(QEL_DUA_DELTA_SYSTEM_FAILED));
        simdev::remove_tree(at(QEL_DUA_DELTA_RECO_FAILED));
    }
}

// A device that runs the package's target goes on only when the package is the update that
// installed it: its root file system entry wrote the version, and every entry is recognised by
// its digests as applied or in progress. A downgrade package (R2 -> R1) on an R1 device has no
// such entry and is refused; the update itself, repeated after it ended, is recognised.
TEST_F(IntegrityE2E, ADeviceRunningThePackagesTargetGoesOnOnlyForTheUpdateThatInstalledIt)
{
    make_releases(false);
    install_old_release();
    ASSERT_EQ(pack({"delta", "--old", new_rel, "--new", old_rel, "--version", "R2",
                    "--target-version", "R1", "--allow-downgrade", "-o", package})
                  .exit_status,
              0);
    place(simdev::read_bytes(package));
    simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "7");
    run_result r = reco({"update_system"});
    EXPECT_EQ(status(), "3") << r.out;
    EXPECT_NE(r.out.find("this device runs version R1 (it installs R1)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("the package does not carry the root file system entry that writes the "
                         "version"),
              std::string::npos)
        << r.out;
    simdev::remove_tree(at(QEL_DUA_DELTA_SYSTEM_FAILED));
}

TEST_F(IntegrityE2E, TheSameUpdateAgainOnTheNewReleaseIsRecognisedAndAChangedImageIsNot)
{
    make_releases(true);
    install_old_release();
    const bytes pkg = delta();
    place(pkg);
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    std::string out = run_until_final("update_system", "2");
    ASSERT_EQ(status(), "2") << out;
    expect_images_of(new_rel);

    // Run again as after a cut before the final records: recognised, nothing new written.
    place(pkg);
    const std::string again = run_until_final("update_system", "2");
    EXPECT_EQ(status(), "2") << again;
    EXPECT_NE(again.find("this device already runs R2, the package's target"), std::string::npos)
        << again;
    expect_images_of(new_rel);

    // An image that is neither old nor new: this is not the update that made the device.
    simdev::write_bytes(at(kCpuphy), simdev::random_bytes(1000, 99));
    place(pkg);
    simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "0");
    run_result changed = reco({"update_system"});
    EXPECT_EQ(status(), "3") << changed.out;
    EXPECT_NE(changed.out.find("update refused, nothing written: the package applies to version "
                               "R1; this device runs version R2 (it installs R2), the package's target, "
                               "but "
                               "/mnt/imagefs/evb_cpuphy.bin is neither"),
              std::string::npos)
        << changed.out;
    EXPECT_EQ(simdev::read_bytes(at(kCpuphy)), simdev::random_bytes(1000, 99));
}

// Security versions and device types: written into the manifest from the new release's tree,
// checked at verify and at the update commands against the device's own files.
TEST_F(IntegrityE2E, NoRollbackAndTheDeviceTypeAreCheckedAgainstTheInstalledRelease)
{
    make_releases(true);
    simdev::write_text(old_rel + "/rootfs/etc_ro/dwo_security_version", "2\n");
    simdev::write_text(new_rel + "/rootfs/etc_ro/dwo_security_version", "3\n");
    simdev::write_text(old_rel + "/rootfs/etc_ro/dwo_device_type", "mdm-a\n");
    simdev::write_text(new_rel + "/rootfs/etc_ro/dwo_device_type", "mdm-a\n");
    install_old_release();
    const bytes pkg = delta();
    EXPECT_NE(manifest_text(pkg).find("\nsecurity_version=3\ndevice_type=mdm-a\n"),
              std::string::npos)
        << manifest_text(pkg);
    struct gate_case {
        const char *what;
        const char *security_file;  // null: none on the device
        const char *type_file;      // null: none on the device
        const char *refusal;        // null: accepted
    };
    const gate_case cases[] = {
        {"same release line", "2\n", "mdm-a\n", nullptr},
        {"no security version installed", nullptr, "mdm-a", nullptr},
        {"installed at the target's level", "3", " mdm-a \n", nullptr},
        {"installed above the target", "4\n", "mdm-a\n",
         "the package installs security version 3, below the installed release's 4: no "
         "rollback"},
        {"unreadable security version", "four\n", "mdm-a\n",
         "the installed security version is unknown"},
        {"another device type", "2\n", "mdm-b\n",
         "the package is made for the device type mdm-a, this device is mdm-b"},
        {"no device type on the device", "2\n", nullptr,
         "the package is made for the device type mdm-a, and this device names none"},
    };
    for (const gate_case &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::remove_tree(at(DWO_SECURITY_VERSION_FILE));
        simdev::remove_tree(at(DWO_DEVICE_TYPE_FILE));
        if (c.security_file != nullptr) {
            simdev::write_text(at(DWO_SECURITY_VERSION_FILE), c.security_file);
        }
        if (c.type_file != nullptr) {
            simdev::write_text(at(DWO_DEVICE_TYPE_FILE), c.type_file);
        }
        simdev::remove_tree(at(QEL_DUA_DELTA_VERIFY_FAILED));
        place(pkg);
        run_result v = reco({"verify"});
        if (c.refusal == nullptr) {
            EXPECT_EQ(status(), "0") << v.out;
            continue;
        }
        EXPECT_EQ(status(), "1") << v.out;
        EXPECT_NE(v.out.find(std::string("package integrity error: ") + c.refusal),
                  std::string::npos)
            << v.out;
        // Placed again without verify: the update command refuses it itself.
        place(pkg);
        simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "7");
        run_result u = reco({"update_system"});
        EXPECT_EQ(status(), "3") << u.out;
        EXPECT_NE(u.out.find(std::string("update refused, nothing written: ") + c.refusal),
                  std::string::npos)
            << u.out;
        expect_images_of(old_rel);
        simdev::remove_tree(at(QEL_DUA_DELTA_SYSTEM_FAILED));
    }

    // A package without a manifest counts as security version 0.
    simdev::write_text(at(DWO_SECURITY_VERSION_FILE), "1\n");
    simdev::write_delta_package(root, "R1", {{"cpuap", simdev::random_bytes(100, 1), 0, 0}});
    run_result v = reco({"verify"});
    EXPECT_EQ(status(), "1") << v.out;
    EXPECT_NE(v.out.find("the package installs security version 0 (it has no manifest), below "
                         "the installed release's 1"),
              std::string::npos)
        << v.out;
}

// The host tool refuses to build a package that takes a device back, unless asked to.
TEST_F(IntegrityE2E, DeltaRefusesADowngradeUnlessAllowed)
{
    make_releases(true);
    struct downgrade_case {
        const char *what;
        const char *old_security;
        const char *new_security;
        bool swapped;  // old and new given the wrong way round
        const char *refusal;
    };
    const downgrade_case cases[] = {
        {"old and new swapped", nullptr, nullptr, true,
         "the new release's version R1 sorts before the old release's R2: --old and --new look "
         "swapped"},
        {"a lower security version", "5", "4", false,
         "the new release's security version 4 is below the old release's 5"},
    };
    for (const downgrade_case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *rel : {"old", "new"}) {
            simdev::remove_tree(work + "/" + rel + "/rootfs/etc_ro/dwo_security_version");
        }
        if (c.old_security != nullptr) {
            simdev::write_text(old_rel + "/rootfs/etc_ro/dwo_security_version", c.old_security);
            simdev::write_text(new_rel + "/rootfs/etc_ro/dwo_security_version", c.new_security);
        }
        const std::string from = c.swapped ? new_rel : old_rel;
        const std::string to = c.swapped ? old_rel : new_rel;
        simdev::remove_tree(package);
        run_result r = pack({"delta", "--old", from, "--new", to, "-o", package, "--quiet"});
        EXPECT_EQ(r.exit_status, 2) << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(nothing written; --allow-downgrade writes it anyway)"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(simdev::exists(package));
        r = pack({"delta", "--old", from, "--new", to, "-o", package, "--quiet",
                  "--allow-downgrade"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_TRUE(simdev::exists(package));
    }
    // A malformed security version in a release tree is refused, naming the file.
    simdev::write_text(new_rel + "/rootfs/etc_ro/dwo_security_version", "3 4\n");
    run_result r = pack({"delta", "--old", old_rel, "--new", new_rel, "-o", package, "--quiet"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("rootfs/etc_ro/dwo_security_version: it does not hold one decimal "
                         "integer"),
              std::string::npos)
        << r.err;
}

// Signatures required by the device's marker file or by the agent's build: a missing key then
// refuses every package, signed or not, instead of turning signatures off.
TEST_F(IntegrityE2E, RequiredSignaturesRefuseEveryPackageWithoutAUsableKey)
{
    make_releases(false);
    install_old_release();
    const std::string maker = keygen("maker");
    const bytes unsigned_pkg = delta();
    const bytes signed_pkg = delta({"--sign", maker + ".key"});
    struct sig_case {
        const char *what;
        bool marker;          // the device holds the marker file
        bool build_requires;  // the agent built with DWO_FOTA_REQUIRE_SIGNATURE
        bool key;             // the device holds the maker's key
        const bytes *pkg;
        const char *refusal;  // null: accepted
    };
    const sig_case cases[] = {
        {"no marker, no key: unsigned accepted", false, false, false, &unsigned_pkg, nullptr},
        {"marker, key gone: unsigned refused", true, false, false, &unsigned_pkg,
         "signatures are required on this device (" DWO_FOTA_SIGNATURE_REQUIRED_FILE
         "), and its public key file " DWO_FOTA_PUBKEY_FILE " is missing"},
        {"marker, key gone: signed refused", true, false, false, &signed_pkg,
         "signatures are required on this device"},
        {"marker and key: signed accepted", true, false, true, &signed_pkg, nullptr},
        {"marker and key: unsigned refused", true, false, true, &unsigned_pkg,
         "the package is not signed"},
        {"build, key gone: unsigned refused", false, true, false, &unsigned_pkg,
         "signatures are required on this device (agent build)"},
        {"build and key: signed accepted", false, true, true, &signed_pkg, nullptr},
    };
    for (const sig_case &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::remove_tree(at(DWO_FOTA_SIGNATURE_REQUIRED_FILE));
        simdev::remove_tree(at(DWO_FOTA_PUBKEY_FILE));
        if (c.marker) {
            simdev::write_text(at(DWO_FOTA_SIGNATURE_REQUIRED_FILE), "");
        }
        if (c.key) {
            install_key(maker);
        }
        const std::string agent = c.build_requires ? DWO_FOTA_RECO_SIGREQ_BIN : DWO_FOTA_RECO_BIN;
        simdev::remove_tree(at(QEL_DUA_DELTA_VERIFY_FAILED));
        place(*c.pkg);
        run_result v = simdev::run_program({agent, "verify"});
        if (c.refusal == nullptr) {
            EXPECT_EQ(status(), "0") << v.out;
            continue;
        }
        EXPECT_EQ(status(), "1") << v.out;
        EXPECT_NE(v.out.find(std::string("package integrity error: ") + c.refusal),
                  std::string::npos)
            << v.out;
        place(*c.pkg);
        simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "7");
        run_result u = simdev::run_program({agent, "update_system"});
        EXPECT_EQ(status(), "3") << u.out;
        EXPECT_NE(u.out.find(std::string("update refused, nothing written: ") + c.refusal),
                  std::string::npos)
            << u.out;
        expect_images_of(old_rel);
        simdev::remove_tree(at(QEL_DUA_DELTA_SYSTEM_FAILED));
    }
}


// A system update that failed after the root file system (and so the version file) was new: a
// backup copy of cpuap could not be made. Once the cause is gone, the same package goes through
// verify as the retry of that update and the update ends in the new release; the same package
// without a kept failed copy is still refused by the version check.
TEST_F(IntegrityE2E, AFailedUpdateIsRetriedWithTheSamePackage)
{
    make_releases(true);
    install_old_release();
    place(delta());
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    simdev::make_dirs(at("/cache/dwo_fota/ap_cpuap_back.bin/blocked"));
    // Nor can the folder be set aside: the name it would take is held by another one.
    simdev::make_dirs(at("/cache/dwo_fota/ap_cpuap_back.bin.untrusted/blocked"));
    std::string failed = run_until_final("update_system", "3");
    ASSERT_EQ(status(), "3") << failed;
    EXPECT_EQ(simdev::read_text(at(QEL_DUA_VERSION_FILE)), "dwo_version=R2\n");
    ASSERT_TRUE(simdev::exists(at(QEL_DUA_DELTA_SYSTEM_FAILED)));

    simdev::remove_tree(at("/cache/dwo_fota/ap_cpuap_back.bin"));
    simdev::remove_tree(at("/cache/dwo_fota/ap_cpuap_back.bin.untrusted"));
    simdev::write_bytes(at(kPkg), simdev::read_bytes(at(QEL_DUA_DELTA_SYSTEM_FAILED)));
    run_result v = reco({"verify"});
    EXPECT_EQ(status(), "0") << v.out;
    EXPECT_NE(v.out.find("the last update with this package failed "
                         "(/cache/dwo_fota/delta.package.systemFailed): verified again for a "
                         "retry\n"),
              std::string::npos)
        << v.out;
    std::string retried = run_until_final("update_system", "2");
    ASSERT_EQ(status(), "2") << retried;
    expect_images_of(new_rel);
    EXPECT_EQ(simdev::tree_differences(new_rel + "/rootfs", root), std::vector<std::string>{});

    // Only as a retry: without the failed copy the version check refuses it.
    simdev::remove_tree(at(QEL_DUA_DELTA_SYSTEM_FAILED));
    run_result again = reco({"verify"});
    EXPECT_EQ(status(), "1") << again.out;
    EXPECT_NE(again.out.find("package applies to version R1; this device runs version R2\n"),
              std::string::npos)
        << again.out;
}

// --- Backups, the final check and where the package lies -----------------------------------

// A run that resumes the cpuap entry (its record says "in progress") with the backup copy and
// the live image in each state: the backup is restored only when it is the expected image, and
// a live image that is the old or the new one is never overwritten.
TEST_F(IntegrityE2E, AResumedImageTrustsItsBackupOnlyWhenItIsTheExpectedImage)
{
    make_releases(false);
    const std::string cpuap_only = work + "/cpuap-only";
    simdev::copy_tree(old_rel, cpuap_only);
    simdev::write_bytes(cpuap_only + "/imagefs/ap_cpuap.bin",
                        release_file(new_rel, "imagefs/ap_cpuap.bin"));
    const bytes old_image = release_file(old_rel, "imagefs/ap_cpuap.bin");
    const bytes new_image = release_file(new_rel, "imagefs/ap_cpuap.bin");
    bytes changed = old_image;
    changed[1000] ^= 0x40;
    // A device cut in the update of cpuap: the live image and its backup copy as given, the
    // backup record at status 0.
    auto prepare = [&](const bytes &live, const bytes &backup) {
        simdev::remove_tree(root);
        SimDevice::SetUp();
        simdev::make_dirs(at("/cache/dwo_fota"));
        install_old_release();
        ASSERT_EQ(pack({"delta", "--old", old_rel, "--new", cpuap_only, "--version", "R1",
                        "--target-version", "R2", "-o", package, "--quiet"})
                      .exit_status,
                  0);
        place(simdev::read_bytes(package));
        ASSERT_EQ(reco({"verify"}).exit_status, 0);
        simdev::write_bytes(at(kCpuap), live);
        simdev::write_bytes(at("/cache/dwo_fota/ap_cpuap_back.bin"), backup);
        dwo_backup_record record{};
        dwo_backup_record_fresh(&record, "cpuap", 0);
        record.size = static_cast<int32_t>(old_image.size());
        ASSERT_EQ(dwo_set_backup_status(&record), 0);
    };
    struct resume_case {
        const char *what;
        const bytes *live;
        const bytes *backup;
        const char *final_status;
        const bytes *live_after;
        const char *message;
    };
    const resume_case cases[] = {
        {"changed backup, intact live image", &old_image, &changed, "2", &new_image,
         "is the image the patch expects: it is backed up again, not restored"},
        {"intact backup, half-written live image", &changed, &old_image, "2", &new_image, ""},
        {"live image already new", &new_image, &changed, "2", &new_image,
         "is already the new image, nothing to restore"},
        {"neither is the expected image", &changed, &changed, "3", &changed,
         "neither /mnt/imagefs/ap_cpuap.bin nor its backup copy"},
    };
    for (const resume_case &c : cases) {
        SCOPED_TRACE(c.what);
        prepare(*c.live, *c.backup);
        run_result r = reco({"update_system"});
        EXPECT_EQ(status(), c.final_status) << r.out;
        EXPECT_EQ(simdev::read_bytes(at(kCpuap)), *c.live_after) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }

    // The intact backup changed in place (by the race helper) right before each of its opens in
    // turn: before its check, before its copy over the half-written live image, before the
    // patch reads it. The changed bytes never reach the live image: the entry fails with the
    // live image as it was (or restored from the checked backup), or the update ends with the
    // new image.
    bytes attacker = old_image;
    attacker[2000] ^= 0x01;
    simdev::write_bytes(work + "/attacker.cpuap", attacker);
    const std::string backup = "/cache/dwo_fota/ap_cpuap_back.bin";
    const std::string log = work + "/race.log";
    auto raced = [&](int n) {
        std::vector<std::string> env{"DWO_FOTA_ROOT=" + root,
                                     "LD_PRELOAD=" DWO_RACE_SWAP,
                                     "DWO_RACE_TARGET=" + backup,
                                     "DWO_RACE_PATH=" + at(backup),
                                     "DWO_RACE_WITH=" + work + "/attacker.cpuap",
                                     "DWO_RACE_HOW=inplace",
                                     "DWO_RACE_LOG=" + log,
                                     "DWO_RACE_NO_SLEEP=1",
                                     "ASAN_OPTIONS=verify_asan_link_order=0"};
        if (n > 0) {
            env.push_back("DWO_RACE_AT=" + std::to_string(n));
        }
        simdev::remove_tree(log);
        return simdev::run_program({DWO_FOTA_RECO_BIN, "update_system"}, env);
    };
    prepare(changed, old_image);
    ASSERT_EQ(raced(0).exit_status, 0);
    ASSERT_EQ(status(), "2");
    const std::string opens = simdev::read_text(log);
    const int count = static_cast<int>(std::count(opens.begin(), opens.end(), '\n'));
    ASSERT_GE(count, 2) << "the check and the copy open the backup:\n" << opens;
    for (int n = 1; n <= count; ++n) {
        SCOPED_TRACE("backup changed before its open " + std::to_string(n) + " of " +
                     std::to_string(count));
        prepare(changed, old_image);
        run_result r = raced(n);
        const bytes live = simdev::read_bytes(at(kCpuap));
        EXPECT_NE(live, attacker) << r.out;
        if (status() == "2") {
            EXPECT_EQ(live, new_image) << r.out;
        } else {
            EXPECT_EQ(status(), "3") << r.out;
            EXPECT_TRUE(live == changed || live == old_image) << r.out;
        }
    }
}

// A run after a cut among the final records finds every partition bit set and skips every
// entry; an image changed between the two runs is found by the final check, not reported done.
TEST_F(IntegrityE2E, DoneMeansEveryPromisedImageIsCheckedAgain)
{
    make_releases(false);
    install_old_release();
    place(delta());
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    std::string out = run_until_final("update_system", "2");
    ASSERT_EQ(status(), "2") << out;
    // As a cut after the last entry and before the final records leaves it.
    for (const char *part : {"rootfs", "nvrw", "cpuphy", "cpuap", "uboot", "recovery-kernel"}) {
        qel_dua_set_partition_updated(part);
    }
    simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "0");
    bytes image = simdev::read_bytes(at(kCpuphy));
    image[10] ^= 1;
    simdev::write_bytes(at(kCpuphy), image);
    run_result r = reco({"update_system"});
    EXPECT_EQ(status(), "3") << r.out;
    EXPECT_NE(r.out.find("package integrity error: done: /mnt/imagefs/evb_cpuphy.bin of cpuphy "
                         "is not the image the manifest promises"),
              std::string::npos)
        << r.out;
}

// The package must lie where only root can change it: a package or work folder that other
// users may write, or a package that is a link, is refused by verify and by the update.
TEST_F(IntegrityE2E, APackageOthersCouldChangeIsRefused)
{
    make_releases(false);
    install_old_release();
    const bytes pkg = delta();
    struct place_case {
        const char *what;
        mode_t package_mode;
        mode_t folder_mode;
        bool as_link;
        const char *refusal;
        mode_t cache_mode = 0755;
        // A work folder that fails its check is not used at all: no status is written in it.
        bool folder_refused = false;
    };
    const place_case cases[] = {
        {"package writable by all", 0666, 0755, false,
         "the package /cache/dwo_fota/delta.package may be written by other users (mode 0666)"},
        {"work folder writable by the group", 0644, 0775, false,
         "the work folder /cache/dwo_fota may be written by other users (mode 0775)", 0755, true},
        {"package is a link", 0644, 0755, true, "it is a symbolic link"},
        // Anyone could rename the checked work folder aside and put another in its place.
        {"folder above the work folder writable by all", 0644, 0755, false,
         "the folder /cache above the work folder may be written by other users (mode 0777)",
         0777, true},
    };
    for (const place_case &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::remove_tree(at(kPkg));
        if (c.as_link) {
            simdev::write_bytes(at("/cache/elsewhere.package"), pkg);
            ASSERT_EQ(symlink("../elsewhere.package", at(kPkg).c_str()), 0);
        } else {
            place(pkg);
            ASSERT_EQ(chmod(at(kPkg).c_str(), c.package_mode), 0);
        }
        ASSERT_EQ(chmod(at("/cache/dwo_fota").c_str(), c.folder_mode), 0);
        ASSERT_EQ(chmod(at("/cache").c_str(), c.cache_mode), 0);
        simdev::write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "7");
        run_result u = reco({"update_system"});
        EXPECT_EQ(status(), c.folder_refused ? "7" : "3") << u.out;
        EXPECT_NE(u.out.find(c.refusal), std::string::npos) << u.out;
        expect_images_of(old_rel);
        ASSERT_EQ(chmod(at("/cache/dwo_fota").c_str(), 0755), 0);
        ASSERT_EQ(chmod(at("/cache").c_str(), 0755), 0);
        simdev::remove_tree(at(QEL_DUA_DELTA_SYSTEM_FAILED));
        if (!c.as_link) {
            place(pkg);
            ASSERT_EQ(chmod(at(kPkg).c_str(), c.package_mode), 0);
            ASSERT_EQ(chmod(at("/cache/dwo_fota").c_str(), c.folder_mode), 0);
            ASSERT_EQ(chmod(at("/cache").c_str(), c.cache_mode), 0);
            run_result v = reco({"verify"});
            EXPECT_EQ(status(), c.folder_refused ? "7" : "1") << v.out;
            EXPECT_NE(v.out.find(c.folder_refused
                                     ? std::string(c.refusal) +
                                           ": nothing in it is read or written"
                                     : std::string("package integrity error: ") + c.refusal),
                      std::string::npos)
                << v.out;
            ASSERT_EQ(chmod(at("/cache/dwo_fota").c_str(), 0755), 0);
            ASSERT_EQ(chmod(at("/cache").c_str(), 0755), 0);
        }
    }
    // With the sticky bit nobody renames what is not theirs: such a /cache is accepted.
    place(pkg);
    ASSERT_EQ(chmod(at("/cache").c_str(), 01777), 0);
    run_result v = reco({"verify"});
    EXPECT_EQ(status(), "0") << v.out;
    ASSERT_EQ(chmod(at("/cache").c_str(), 0755), 0);
}

// --- Races: a file replaced while the agent works --------------------------------------------

// Where a file of the record walk of a root file system entry lies: the data of the record that
// writes `name`, and the record's header.
struct record_place {
    size_t header = 0;
    size_t data = 0;
    uint32_t len = 0;
};

record_place find_record(const bytes &pkg, size_t entry_at, uint32_t entry_len,
                         const std::string &name)
{
    size_t pos = entry_at;
    while (pos + 288 <= entry_at + entry_len) {
        const std::string n(reinterpret_cast<const char *>(pkg.data() + pos));
        const uint32_t data_len = pkgfix::get32(pkg, pos + 256);
        const uint32_t op = pkgfix::get32(pkg, pos + 268);
        const bool with_data = op == FILE_OP_MODIFY || op == FILE_OP_ADD;
        if (n == name && with_data) {
            return {pos, pos + 288, data_len};
        }
        pos += 288 + (with_data ? data_len : 0);
    }
    ADD_FAILURE() << "no record writes " << name;
    return {};
}

// The regular files below a folder, at any depth.
std::vector<std::string> files_below(const std::string &dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            out.push_back(it->path().string());
        }
    }
    return out;
}

uint32_t entry_size(const bytes &pkg, const std::string &name)
{
    return entry_field(pkg, name, 256);
}

// The download service may rename files in /cache/dwo_fota (and /dev/shm) while the agent runs,
// or write into a file it still holds open. The race helper (tests/race) replaces the package, a
// produced image or a scratch file at the N-th open of its name, or changes the package in
// place at the N-th read of it; no try may install a byte the maker did not sign, or end in
// success without the maker's release in place.
class RaceE2E : public IntegrityE2E {
protected:
    // The maker's signed package and an attacker's one (another key) for a release with an
    // extra file, another recovery program and another AP image.
    void make_packages()
    {
        make_releases(true);
        // A file the new release adds: its record carries the whole file.
        simdev::write_text(new_rel + "/rootfs/etc/motd", "welcome\n");
        evil_rel = work + "/evil";
        simdev::copy_tree(new_rel, evil_rel);
        simdev::write_text(evil_rel + "/rootfs/etc/evil", "owned\n");
        simdev::write_bytes(evil_rel + "/recovery/bin/dwo_fota_reco", evil_program);
        simdev::write_bytes(evil_rel + "/imagefs/ap_cpuap.bin", evil_image);
        maker = keygen("maker");
        const std::string other = keygen("other");
        good = delta({"--sign", maker + ".key"});
        ASSERT_EQ(pack({"delta", "--old", old_rel, "--new", evil_rel, "--version", "R1",
                        "--target-version", "R2", "-o", work + "/evil.package", "--sign",
                        other + ".key", "--quiet"})
                      .exit_status,
                  0);
        simdev::write_bytes(work + "/evil.cpuap", evil_image);
        // The maker's package with the recovery program's bytes replaced in place: the same
        // layout, so that an applier that reads it again by name after the check finds its
        // entry where it expects it (the check of the header, table and signature would refuse
        // it only if they were read again).
        evil_in_place = simdev::random_bytes(entry_size(good, "recovery"), 68);
        write_in_place("recovery", evil_in_place, work + "/evil-same-layout.package");
        // The same for the entries the other appliers read: the record that adds /etc/motd with
        // the attacker's content (and a checksum to match), the whole image and the boot-loader
        // patch with other bytes.
        bytes rootfs = good;
        const record_place motd = find_record(good, entry_data(good, "rootfs"),
                                              entry_size(good, "rootfs"), "/etc/motd");
        ASSERT_EQ(motd.len, 8u);
        const std::string owned = "owned!!\n";
        std::copy(owned.begin(), owned.end(), rootfs.begin() + static_cast<long>(motd.data));
        pkgfix::put32(rootfs, motd.header + 276,
                      calc_buffer_checksum(reinterpret_cast<const uint8_t *>(owned.data()), 8));
        pkgfix::reseal(rootfs);
        simdev::write_bytes(work + "/inplace-rootfs.package", rootfs);
        for (const char *entry : {"nvrw", "uboot"}) {
            write_in_place(entry, simdev::random_bytes(entry_size(good, entry), 69),
                           work + "/inplace-" + entry + ".package");
        }
    }

    // The maker's package with the data of `entry` replaced by `data` (same length), resealed.
    void write_in_place(const std::string &entry, const bytes &data, const std::string &path)
    {
        bytes pkg = good;
        ASSERT_EQ(data.size(), entry_size(good, entry));
        std::copy(data.begin(), data.end(), pkg.begin() + static_cast<long>(entry_data(good, entry)));
        pkgfix::reseal(pkg);
        simdev::write_bytes(path, pkg);
    }

    void fresh_device()
    {
        simdev::remove_tree(root);
        SimDevice::SetUp();
        simdev::make_dirs(at("/cache/dwo_fota"));
        install_old_release();
        install_key(maker);
        place(good);
        if (!room_table.empty()) {
            simdev::write_text(at("/proc/fs_room"), room_table);
        }
    }

    // One try of the helper: what it does (DWO_RACE_HOW, DWO_RACE_ON, ...), in which raced
    // command of the sequence (counted from 0, update_recoveryfs; -1: in every one) and at
    // which counted event (0: none, a dry run that only counts).
    struct race_try {
        std::vector<std::string> env;
        int run = -1;
        int at = 0;
    };

    // Runs the update scripts' sequence with the race helper in every update command. The
    // helper's log of each raced command goes to *o_logs.
    std::string run_sequence(const std::string &target, const std::string &with,
                             const race_try &t, std::vector<std::string> *o_logs)
    {
        const std::string log = work + "/race.log";
        std::string all;
        o_logs->clear();
        auto raced = [&](const std::string &command) {
            simdev::remove_tree(log);
            std::vector<std::string> env{"LD_PRELOAD=" DWO_RACE_SWAP,
                                         "DWO_RACE_TARGET=" + target,
                                         "DWO_RACE_PATH=" + at(target),
                                         "DWO_RACE_WITH=" + with,
                                         "DWO_RACE_LOG=" + log,
                                         "DWO_RACE_NO_SLEEP=1",
                                         "ASAN_OPTIONS=verify_asan_link_order=0"};
            env.insert(env.end(), t.env.begin(), t.env.end());
            const int index = static_cast<int>(o_logs->size());
            if (t.at > 0 && (t.run < 0 || t.run == index)) {
                env.push_back("DWO_RACE_AT=" + std::to_string(t.at));
            }
            run_result r = simdev::run_program({DWO_FOTA_RECO_BIN, command}, env);
            o_logs->push_back(simdev::exists(log) ? simdev::read_text(log) : "");
            all += r.out;
        };
        if (reco({"verify"}).exit_status != 0 || status() != "0") {
            return all + "verify failed\n";
        }
        if (!cut_first.empty()) {
            // A first update_recoveryfs cut at that point: the raced commands then meet what the
            // cut left (an in-place write's journal and backup).
            run_result c = simdev::run_program({DWO_FOTA_RECO_BIN, "update_recoveryfs"},
                                               {"DWO_FOTA_ROOT=" + root,
                                                "DWO_FOTA_SIM_CUT=" + cut_first});
            all += c.out;
            if (c.exit_status != 137) {
                return all + "no cut at " + cut_first + "\n";
            }
        }
        raced("update_recoveryfs");
        for (int runs = 0; runs < 4 && status() != "2" && status() != "3" && status() != "5";
             ++runs) {
            raced("update_system");
        }
        return all;
    }

    // Nothing of the attacker's release is on the device; success means the maker's release.
    void expect_no_attacker_bytes(const std::string &out)
    {
        EXPECT_FALSE(simdev::exists(at("/etc/evil"))) << out;
        EXPECT_NE(simdev::read_text(at("/etc/motd")), "owned!!\n") << out;
        EXPECT_NE(simdev::read_bytes(at("/recovery/bin/dwo_fota_reco")), evil_program) << out;
        EXPECT_NE(simdev::read_bytes(at("/recovery/bin/dwo_fota_reco")), evil_in_place) << out;
        EXPECT_NE(simdev::read_bytes(at(kCpuap)), evil_image) << out;
        // Only the recovery program is ever written in place (on the journal's device): a
        // restore of anything else followed a journal the agent did not write.
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" was cut while written in place: restored from ") != std::string::npos) {
                EXPECT_EQ(line.rfind("/recovery/bin/dwo_fota_reco ", 0), 0u) << line << "\n" << out;
            }
        }
        if (status() == "2") {
            expect_images_of(new_rel);
            EXPECT_EQ(simdev::read_text(at("/etc/hostname")), "router2\n");
            EXPECT_EQ(simdev::read_text(at("/etc/motd")), "welcome\n");
        }
    }

    static int count_lines(const std::string &text)
    {
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    // With `how` the helper's other ways (DWO_RACE_ON=read, DWO_RACE_HOW=inplace, ...): the
    // same sample over the events it counts.
    void race_every_open(const std::string &target, const std::string &with,
                         const std::vector<std::string> &how = {})
    {
        fresh_device();
        std::vector<std::string> logs;
        std::string out = run_sequence(target, with, {how}, &logs);
        ASSERT_EQ(status(), "2") << out;
        int opens = 0;
        for (const std::string &l : logs) {
            opens = std::max(opens, count_lines(l));
        }
        ASSERT_GT(opens, 0) << target << " is never opened";
        // Every open (and the moment after the last) with DWO_RACE_EVERY_OPEN set, the long
        // run; else a sample of at most 8, spread evenly, first and last included. A rename
        // can only change what an open finds, so swapping before each open covers every moment.
        std::vector<int> tries;
        const int points = opens + 1;
        const int sample = getenv("DWO_RACE_EVERY_OPEN") != nullptr ? points : 8;
        for (int i = 0; i < std::min(points, sample); ++i) {
            tries.push_back(points <= sample ? i + 1 : 1 + i * (points - 1) / (sample - 1));
        }
        for (int n : tries) {
            SCOPED_TRACE(target + " swapped at event " + std::to_string(n) + " of " +
                         std::to_string(opens) + (how.empty() ? "" : " (" + how[0] + ")"));
            fresh_device();
            out = run_sequence(target, with, {how, -1, n}, &logs);
            expect_no_attacker_bytes(out);
        }
    }

    // The package changed in place, in the file the agent holds open, right before each read
    // that starts at the data of `entry`: the check of the entry and the applier's own read in
    // turn. No scratch or work file may ever hold the attacker's bytes of the entry, and a run
    // that saw the change fails on the entry's digest.
    void race_entry_reads(const std::string &entry, const std::string &with,
                          const bytes &attacker_data)
    {
        fresh_device();
        const std::vector<std::string> env{"DWO_RACE_HOW=inplace", "DWO_RACE_ON=read"};
        std::vector<std::string> logs;
        std::string out = run_sequence(kPkg, with, {env, -1, 0}, &logs);
        ASSERT_EQ(status(), "2") << out;
        const std::string at_entry = " " + std::to_string(entry_data(good, entry)) + "\n";
        std::vector<race_try> tries;
        for (size_t run = 0; run < logs.size(); ++run) {
            std::istringstream lines(logs[run]);
            for (std::string line; std::getline(lines, line);) {
                if ((line + "\n").size() > at_entry.size() &&
                    (line + "\n").compare(line.size() + 1 - at_entry.size(), at_entry.size(),
                                          at_entry) == 0) {
                    tries.push_back({env, static_cast<int>(run), std::stoi(line)});
                }
            }
        }
        // At least the check and the applier's read in the run that applies the entry.
        ASSERT_GE(tries.size(), 2u) << "reads of the entry " << entry << ":\n" << logs.back();
        for (const race_try &t : tries) {
            SCOPED_TRACE(entry + " changed in place at read " + std::to_string(t.at) +
                         " of command " + std::to_string(t.run));
            fresh_device();
            out = run_sequence(kPkg, with, t, &logs);
            expect_no_attacker_bytes(out);
            for (const char *dir : {"/dev/shm", "/cache/dwo_fota"}) {
                for (const std::string &f : files_below(at(dir))) {
                    EXPECT_NE(simdev::read_bytes(f), attacker_data) << f << "\n" << out;
                }
            }
            if (status() != "2") {
                EXPECT_NE(out.find("differ from the manifest's digest"), std::string::npos)
                    << out;
            }
        }
    }

    // A journal that names /etc/hostname and the very backup the cut run leaves (the old recovery
    // program: its digest and size), but another update than this run's: only the package
    // identity tells it from the agent's own.
    std::string forged_journal() const
    {
        const bytes program = simdev::read_bytes(old_rel + "/recovery/bin/dwo_fota_reco");
        dwo_sha256_ctx ctx;
        dwo_sha256_init(&ctx);
        dwo_sha256_update(&ctx, program.data(), program.size());
        dwo_digest sha{};
        dwo_sha256_final(&ctx, &sha);
        return "/etc/hostname\n644\npackage " + std::string(2 * DWO_SHA256_LEN, '0') + "\nbackup " +
               dwo_hex(sha.bytes, sizeof sha.bytes) + " " + std::to_string(program.size()) + "\n";
    }

    // The device for the in-place journal's targets: a /recovery too small for a second copy of
    // the recovery program (it is written in place, from a backup, under a journal) and a first
    // run cut right after that write.
    void journal_device()
    {
        room_table = "/recovery 24576\n";
        cut_first = "in-place-written";
    }

    // Written into /proc/fs_room by fresh_device when not empty.
    std::string room_table;
    // When not empty, run_sequence cuts a first update_recoveryfs there.
    std::string cut_first;
    const bytes evil_program = simdev::random_bytes(30000, 66);
    bytes evil_in_place;
    const bytes evil_image = simdev::random_bytes(200000, 67);
    std::string evil_rel;
    std::string maker;
    bytes good;
};

TEST_F(RaceE2E, APackageSwappedAtAnyOpenInstallsNothingOfIt)
{
    make_packages();
    race_every_open(QEL_DUA_DELTA_PACKAGE, work + "/evil.package");
    race_every_open(QEL_DUA_DELTA_PACKAGE, work + "/evil-same-layout.package");
}

// Every applier acts on the bytes its own read hashed: a change of the package file itself
// between the entry's check and that read is caught before anything of the entry is written.
TEST_F(RaceE2E, APackageChangedInPlaceDuringTheRunInstallsNothingOfIt)
{
    make_packages();
    struct entry_case {
        const char *entry;
        std::string with;
    };
    for (const entry_case &c : {entry_case{"rootfs", work + "/inplace-rootfs.package"},
                                entry_case{"nvrw", work + "/inplace-nvrw.package"},
                                entry_case{"uboot", work + "/inplace-uboot.package"},
                                entry_case{"recovery", work + "/evil-same-layout.package"}}) {
        SCOPED_TRACE(c.entry);
        const bytes pkg = simdev::read_bytes(c.with);
        const size_t from = entry_data(good, c.entry);
        race_entry_reads(c.entry, c.with,
                         bytes(pkg.begin() + static_cast<long>(from),
                               pkg.begin() + static_cast<long>(from + entry_size(good, c.entry))));
    }
}

// Tries of every kind the helper has, at moments drawn at random: each target is replaced or
// changed at a random open, read or rename of it, at a random inotify event, or all along by
// a thread that turns it into the attacker's file and back every few hundred microseconds. The
// targets: the package, a produced image, the scratch files, the state files, the lock, and the
// in-place journal and its backup (on the device of journal_device()). The regular suite runs
// one try per target; the long tier (scripts/race.sh) 3,000 over all of them, split over
// processes with DWO_RACE_SHARD=K/N. DWO_RACE_SEED picks the draw.
TEST_F(RaceE2E, TriesAtRandomMomentsInstallNothingOfTheAttackers)
{
    make_packages();
    simdev::write_text(work + "/evil.file", "owned\n");
    const char *tries_env = getenv("DWO_RACE_TRIES");
    const int tries = tries_env != nullptr ? std::max(1, atoi(tries_env)) : 12;
    int shard = 0;
    int shards = 1;
    if (const char *sh = getenv("DWO_RACE_SHARD"); sh != nullptr) {
        ASSERT_EQ(sscanf(sh, "%d/%d", &shard, &shards), 2) << "DWO_RACE_SHARD=K/N";
        ASSERT_TRUE(shards > 0 && shard >= 0 && shard < shards);
    }
    const char *seed_env = getenv("DWO_RACE_SEED");
    const unsigned seed = seed_env != nullptr ? static_cast<unsigned>(atoi(seed_env)) : 24u;
    struct target_case {
        std::string target;
        std::vector<std::string> with;  // drawn from for each try
        bool journal = false;           // on the device of journal_device()
    };
    const std::string evil_state = work + "/evil.state.";
    simdev::write_text(evil_state + "status", "6");
    simdev::write_text(evil_state + "request", "recovery rootfs\n");
    simdev::write_text(evil_state + "record", std::string(144, '\xff'));
    simdev::write_text(evil_state + "flags", std::string(36, '\0'));
    simdev::write_text(evil_state + "lock", "");
    simdev::write_text(work + "/evil.journal", forged_journal());
    simdev::write_text(work + "/evil.owned", "owned!!\n");
    const std::vector<target_case> targets{
        {kPkg,
         {work + "/evil.package", work + "/evil-same-layout.package",
          work + "/inplace-rootfs.package", work + "/inplace-nvrw.package",
          work + "/inplace-uboot.package"}},
        {"/cache/dwo_fota/ap_cpuap_new.bin", {work + "/evil.cpuap"}},
        {"/new_rootfs.bin", {work + "/evil.file"}},
        {"/old_rootfs.bin", {work + "/evil.file"}},
        {"/rootfs.patch", {work + "/evil.file"}},
        {QEL_DUA_UPDATE_STATUS_FILE, {evil_state + "status"}},
        {QEL_DUA_ROOTFS_INFO_FILE, {evil_state + "request"}},
        {QEL_DUA_BACKUP_INFO_FILE, {evil_state + "record"}},
        {QEL_DUA_UPDATED_FLAG_FILE, {evil_state + "flags"}},
        {"/cache/dwo_fota.lock", {evil_state + "lock"}},
        {DWO_INPLACE_JOURNAL_FILE, {work + "/evil.journal"}, true},
        {DWO_INPLACE_BACKUP_FILE, {work + "/evil.owned"}, true},
    };
    // DWO_RACE_TRIES is the number of tries over all targets, split evenly between them (at
    // least one each), so that more targets do not make the long tier longer.
    const int per_target = std::max(1, tries / static_cast<int>(targets.size()));
    const char *events[] = {"open", "read", "rename", "inotify", "loop"};
    for (size_t t = 0; t < targets.size(); ++t) {
        const target_case &c = targets[t];
        room_table.clear();
        cut_first.clear();
        if (c.journal) {
            journal_device();
        }
        // How many opens, reads and renames of the target the busiest command makes (one run
        // that counts all three).
        int counts[3] = {};
        {
            fresh_device();
            std::vector<std::string> logs;
            const std::string out = run_sequence(c.target, c.with[0], {{"DWO_RACE_ON=all"}}, &logs);
            ASSERT_EQ(status(), "2") << out;
            for (const std::string &l : logs) {
                int in_run[3] = {};
                std::istringstream lines(l);
                for (std::string line; std::getline(lines, line);) {
                    std::istringstream words(line);
                    std::string n, event;
                    words >> n >> event;
                    for (int e = 0; e < 3; ++e) {
                        in_run[e] += event == events[e] ? 1 : 0;
                    }
                }
                for (int e = 0; e < 3; ++e) {
                    counts[e] = std::max(counts[e], in_run[e]);
                }
            }
            ASSERT_GT(counts[0] + counts[1] + counts[2], 0) << c.target << " is never used";
        }
        std::mt19937 draw(seed + static_cast<unsigned>(t) * 7919u);
        for (int i = 0; i < per_target; ++i) {
            // Every process draws every try, so that a try is the same whatever the split.
            const std::string with = c.with[draw() % c.with.size()];
            const bool in_place = draw() % 2 == 0;
            const int event = static_cast<int>(draw() % 5);
            const bool after = draw() % 2 == 0;
            const int run = static_cast<int>(draw() % 4) - 1;
            int at = 0;
            if (event < 3) {
                at = 1 + static_cast<int>(draw() % static_cast<unsigned>(counts[event] + 1));
            } else if (event == 3) {
                at = 1 + static_cast<int>(draw() % 60);
            } else {
                at = static_cast<int>(draw() % 20000);
            }
            const int delay = 50 + static_cast<int>(draw() % 950);
            if (i % shards != shard) {
                continue;
            }
            race_try rt;
            rt.env = {std::string("DWO_RACE_ON=") + events[event],
                      std::string("DWO_RACE_HOW=") + (in_place ? "inplace" : "rename"),
                      std::string("DWO_RACE_WHEN=") + (after ? "after" : "before"),
                      "DWO_RACE_DELAY_US=" + std::to_string(delay)};
            rt.run = run;
            rt.at = at;
            const std::string what = c.target + " " + (in_place ? "changed in place" : "renamed") +
                                     " with " + with + " at " + events[event] + " " +
                                     std::to_string(at) + (after ? " (after)" : "") +
                                     " in command " + std::to_string(run) + ", delay " +
                                     std::to_string(delay) + " us; try " + std::to_string(i);
            SCOPED_TRACE(what);
            fresh_device();
            std::vector<std::string> logs;
            const std::string out = run_sequence(c.target, with, rt, &logs);
            expect_no_attacker_bytes(out);
            if (::testing::Test::HasFailure()) {
                return;  // the first try that won is the one to look at
            }
        }
    }
}

TEST_F(RaceE2E, AProducedImageSwappedAtAnyOpenIsNeverInstalled)
{
    make_packages();
    race_every_open("/cache/dwo_fota/ap_cpuap_new.bin", work + "/evil.cpuap");
    // Changed in place right after a read of it: after its check, before or while it is copied.
    race_every_open("/cache/dwo_fota/ap_cpuap_new.bin", work + "/evil.cpuap",
                    {"DWO_RACE_ON=read", "DWO_RACE_HOW=inplace", "DWO_RACE_WHEN=after"});
}

TEST_F(RaceE2E, AScratchFileSwappedAtAnyOpenIsNeverInstalled)
{
    make_packages();
    // The root file system's new files pass through new_rootfs.bin in the scratch folder.
    simdev::write_text(work + "/evil.file", "owned\n");
    race_every_open("/new_rootfs.bin", work + "/evil.file");
    race_every_open("/new_rootfs.bin", work + "/evil.file",
                    {"DWO_RACE_ON=read", "DWO_RACE_HOW=inplace", "DWO_RACE_WHEN=after"});
    EXPECT_NE(simdev::read_text(at("/etc/hostname")), "owned\n");
    EXPECT_NE(simdev::read_bytes(at("/bin/busybox")), simdev::read_bytes(work + "/evil.file"));
}

// The agent's own state and lock, replaced by another file at every open of them (the lock in
// /cache, the state files in the work folder through its handle): whatever the agent then reads,
// nothing of the attacker's release is installed.
TEST_F(RaceE2E, AStateFileOrTheLockSwappedAtAnyOpenInstallsNothingOfTheAttackers)
{
    make_packages();
    const struct {
        const char *target;
        std::string content;
    } cases[] = {
        // (Contents that claim no success: one who can write the folder can forge a status.)
        {QEL_DUA_UPDATE_STATUS_FILE, "6"},
        {QEL_DUA_ROOTFS_INFO_FILE, "recovery rootfs\n"},
        {QEL_DUA_BACKUP_INFO_FILE, std::string(144, '\xff')},
        {QEL_DUA_UPDATED_FLAG_FILE, std::string(36, '\0')},
        {"/cache/dwo_fota.lock", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        simdev::write_text(work + "/evil.state", c.content);
        race_every_open(c.target, work + "/evil.state");
    }
}

// The journal of an in-place write and its backup, met by the next command after a cut right
// after the write (the recovery program on a /recovery too small for a second copy): each
// replaced at every open of it, the journal by one of another update naming another file, the
// backup by the attacker's bytes. Nothing is restored from what the agent did not write.
TEST_F(RaceE2E, AnInPlaceJournalOrItsBackupSwappedAtAnyOpenInstallsNothingOfTheAttackers)
{
    make_packages();
    journal_device();
    simdev::write_text(work + "/evil.journal", forged_journal());
    simdev::write_text(work + "/evil.owned", "owned!!\n");
    race_every_open(DWO_INPLACE_JOURNAL_FILE, work + "/evil.journal");
    race_every_open(DWO_INPLACE_BACKUP_FILE, work + "/evil.owned");
    // The backup also changed in place right after a read of it: after its check, while copied.
    race_every_open(DWO_INPLACE_BACKUP_FILE, work + "/evil.owned",
                    {"DWO_RACE_ON=read", "DWO_RACE_HOW=inplace", "DWO_RACE_WHEN=after"});
}

// Every root file system record kind on both sides of the version file, which delta writes in
// path order: /bin and /etc before /etc_ro/dwo_version, /usr and /var after it.
class AppliedStateE2E : public IntegrityE2E {
protected:
    void make_record_releases()
    {
        make_releases(false);
        const bool root_user = geteuid() == 0;
        for (const std::string top : {"bin", "usr"}) {
            const bytes tool = simdev::random_bytes(30000, top == "bin" ? 31 : 41);
            const std::string o = old_rel + "/rootfs/" + top;
            const std::string n = new_rel + "/rootfs/" + top;
            simdev::write_tree(o, {file_item("app", simdev::random_bytes(3000, 32), 0755),
                                   file_item("tool", tool, 0755), text_item("old", "removed\n"),
                                   text_item("hostname", "router\n"),
                                   text_item("legacy/data", "a folder removed\n"),
                                   simdev::dir_item("conf.d", 0755)});
            simdev::write_tree(n, {file_item("app", simdev::random_bytes(3000, 33), 0755),
                                   file_item("tool", simdev::next_version(tool, 34), 0755),
                                   text_item("hostname", "router\n"), text_item("motd", "hello\n"),
                                   simdev::dir_item("conf.d", 0750)});
            ASSERT_EQ(symlink("app", (o + "/sh").c_str()), 0);
            ASSERT_EQ(symlink("tool", (n + "/sh").c_str()), 0);   // re-pointed
            ASSERT_EQ(symlink("app", (n + "/ls").c_str()), 0);    // added
            ASSERT_EQ(symlink("app", (o + "/gone").c_str()), 0);  // removed
            if (root_user) {
                ASSERT_EQ(lchown((n + "/hostname").c_str(), 1000, 1001), 0);  // owner alone
            }
        }
        for (const std::string &rel : {old_rel, new_rel}) {
            simdev::write_tree(rel + "/rootfs/etc_ro",
                               {text_item("dwo_fota_features", "links\n"),
                                text_item("dwo_version", rel == old_rel ? "dwo_version=R1\n"
                                                                        : "dwo_version=R2\n")});
        }
    }

    run_result cut_run(const std::string &command, const std::string &cut) const
    {
        return simdev::run_program({DWO_FOTA_RECO_BIN, command},
                                   {"DWO_FOTA_ROOT=" + root, "DWO_FOTA_SIM_CUT=" + cut});
    }

    // The device as a power cut right after the version file's record left it: every record up
    // to it applied (the new /bin, /etc_ro), none after it.
    void cut_after_the_version_file()
    {
        ASSERT_EQ(reco({"verify"}).exit_status, 0);
        ASSERT_EQ(reco({"update_recoveryfs"}).exit_status, 4);
        reco({"update_system"});  // the mirror is requested, the device reboots
        ASSERT_EQ(cut_run("update_system", "applying:rootfs").exit_status, 137);
        for (const char *top : {"bin", "etc_ro"}) {
            simdev::remove_tree(at(std::string("/") + top));
            simdev::copy_tree(new_rel + "/rootfs/" + top, at(std::string("/") + top));
        }
    }

    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> found;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
            const std::string name = e.path().filename();
            if (name.find(".dwo-tmp") != std::string::npos ||
                name.find(".dwo-lnk") != std::string::npos) {
                found.push_back(e.path());
            }
        }
        return found;
    }
};

TEST_F(AppliedStateE2E, ACutAfterTheVersionFileResumesEveryRecordKindAndEndsNew)
{
    make_record_releases();
    install_old_release();
    place(delta());
    const std::string files = pack({"list", package, "--files"}).out;
    // delta removes first (links too, by delete records), then writes in path order.
    for (const char *word : {" replace ", " modify ", " delete ", " delete_dir ", " modify_dir ",
                             " add ", " link ", " owner "}) {
        EXPECT_NE(files.find(word), std::string::npos) << word << "\n" << files;
    }
    cut_after_the_version_file();

    std::string out;
    for (int runs = 0; runs < 4 && status() != "2" && status() != "3"; ++runs) {
        out += reco({"update_system"}).out;
    }
    ASSERT_EQ(status(), "2") << out;
    EXPECT_EQ(out.find("update refused"), std::string::npos) << out;
    EXPECT_EQ(simdev::tree_differences(new_rel + "/rootfs", root), std::vector<std::string>{});
    for (const char *gone : {"/bin/old", "/bin/gone", "/bin/legacy", "/usr/old", "/usr/gone",
                             "/usr/legacy"}) {
        struct stat st;
        EXPECT_NE(lstat(at(gone).c_str(), &st), 0) << gone;
    }
    if (geteuid() == 0) {
        struct stat st;
        ASSERT_EQ(lstat(at("/usr/hostname").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1000u);
        EXPECT_EQ(st.st_gid, 1001u);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    expect_images_of(new_rel);
}

// A file after the version file that is neither the old nor the new one is still refused,
// named, with nothing written.
TEST_F(AppliedStateE2E, AFileThatIsNeitherIsRefusedByName)
{
    make_record_releases();
    install_old_release();
    place(delta());
    cut_after_the_version_file();
    simdev::write_text(at("/usr/tool"), "someone else's tool\n");
    run_result r = reco({"update_system"});
    EXPECT_EQ(status(), "3") << r.out;
    EXPECT_NE(r.out.find("update refused, nothing written"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the file /usr/tool (modify record) is neither"), std::string::npos)
        << r.out;
    EXPECT_EQ(simdev::read_text(at("/usr/tool")), "someone else's tool\n");
}

// update_recovery_kernel records status 2; the system update after it still applies its whole
// list, and a finished system update run again changes nothing and starts no mirror cycle.
TEST_F(AppliedStateE2E, RecoveryKernelThenSystemUpdateAppliesEverything)
{
    make_record_releases();
    install_old_release();
    place(delta());
    ASSERT_EQ(reco({"verify"}).exit_status, 0);
    ASSERT_EQ(reco({"update_recoveryfs"}).exit_status, 4);
    ASSERT_EQ(reco({"update_recovery_kernel"}).exit_status, 0);
    ASSERT_EQ(status(), "2");
    std::string out;
    for (int runs = 0; runs < 4; ++runs) {
        out += reco({"update_system"}).out;
        if (!simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)) &&
            simdev::read_text(at(QEL_DUA_VERSION_FILE)) == "dwo_version=R2\n") {
            break;
        }
    }
    EXPECT_EQ(status(), "2") << out;
    EXPECT_EQ(out.find("nothing is applied again"), std::string::npos) << out;
    EXPECT_EQ(simdev::tree_differences(new_rel + "/rootfs", root), std::vector<std::string>{});
    expect_images_of(new_rel);

    // Run again: done, nothing written, no new mirror request.
    const size_t trace_before = trace().size();
    run_result again = reco({"update_system"});
    EXPECT_EQ(again.exit_status, 0) << again.out;
    EXPECT_NE(again.out.find("nothing is applied again"), std::string::npos) << again.out;
    EXPECT_FALSE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
    EXPECT_EQ(status(), "2");
    std::vector<std::string> after = trace();
    EXPECT_EQ(std::count(after.begin() + static_cast<long>(trace_before), after.end(), "reboot"),
              1);
    EXPECT_EQ(simdev::tree_differences(new_rel + "/rootfs", root), std::vector<std::string>{});
    expect_images_of(new_rel);
}

}  // namespace
