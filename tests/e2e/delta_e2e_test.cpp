// Round trip as users run it: two release folders, `dwo_fota_pack delta`, then the agent's
// verify and update runs on a simulated device holding the old release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dwo_fota_rootfs.h"
#include "qel_common.h"
#include "qel_file_package.h"
#include "release_dir.h"
#include "sim_device.h"
#include "sim_flash.h"

namespace {

using simdev::bytes;
using simdev::dir_item;
using simdev::file_item;
using simdev::text_item;

// Must agree with uboot_partition_size in both release.conf files of round_trip, where it is
// spelled 0x80000 and 524288, since the expected flash content is padded to this size. It is four
// erase blocks of 0x20000.
constexpr uint32_t kUbootPartitionSize = 0x80000;

// Makes a similar but different file, so that a patch comes out much smaller than the file:
// scattered single bytes change, a block is inserted and another removed. The same base and seed
// give the same result. A base of 400000 bytes gets 6314 bytes of noise and ends at 400000 + 6314
// - 100 = 406214 bytes.
bytes next_version(const bytes &base, uint32_t seed)
{
    bytes out = base;
    const bytes noise = simdev::random_bytes(base.size() / 64 + 64, seed);
    for (size_t i = 0; i < out.size(); i += 211) {
        // The | 1 is applied before the ^=, so the mask is never zero and the byte at each step of
        // 211 really changes.
        out[i] ^= noise[(i / 211) % noise.size()] | 1;
    }
    out.insert(out.begin() + static_cast<long>(out.size() / 3), noise.begin(), noise.end());
    // The size is read after the insertion, and 100 bytes must exist past the two-thirds point, so
    // out needs about 300 bytes here. The shortest base in round_trip, 50000 bytes, is far above
    // that.
    out.erase(out.begin() + static_cast<long>(out.size() * 2 / 3),
              out.begin() + static_cast<long>(out.size() * 2 / 3 + 100));
    return out;
}

// Keeps two places apart: work holds the release folders and the package as the host tool sees
// them, while root, from SimDevice, is the device the agent changes. A test writes both trees,
// packs them with delta(), copies the package onto the device, starts the agent with reco() and
// reads the outcome through status().
class DeltaE2eTest : public simdev::SimDevice {
protected:
    // Apart from work itself, only path names are set here; the release folders do not exist until
    // a test writes its trees.
    void SetUp() override
    {
        SimDevice::SetUp();
        work = simdev::make_temp_dir("dwo_delta_e2e");
        old_rel = work + "/old";
        new_rel = work + "/new";
        package = work + "/update.package";
    }
    void TearDown() override
    {
        simdev::remove_tree(work);
        SimDevice::TearDown();
    }

    // Returns the tool's result unchecked, so that tests of refusals can use it as well. The
    // version is the base the package applies to and has to match the installed dwo_version, or
    // verify refuses the package.
    simdev::run_result delta(const std::string &version = "R1",
                             const std::vector<std::string> &more = {})
    {
        std::vector<std::string> argv{DWO_FOTA_PACK_BIN, "delta",     "--old", old_rel, "--new",
                                      new_rel,           "--version", version, "-o",    package};
        argv.insert(argv.end(), more.begin(), more.end());
        return simdev::run_program(argv);
    }

    // The device as the old release left it: root file system, image files, boot loader (and
    // its mirror) in flash, recovery program.
    void install_old_release()
    {
        // The old release must be complete on disk by now, including late additions such as the
        // capability file, because the device gets plain copies of it.
        simdev::copy_tree(old_rel + "/rootfs", root);
        simdev::copy_tree(old_rel + "/imagefs", at("/mnt/imagefs"));
        simdev::write_bytes(at("/recovery/bin/dwo_fota_reco"),
                            simdev::read_bytes(old_rel + "/recovery/bin/dwo_fota_reco"));
        const bytes uboot = simdev::read_bytes(old_rel + "/uboot.bin");
        // The returned numbers follow the order of the list, so [0] is the uboot partition that
        // round_trip reads back; it has to stay first. Both root file system partitions are 1 MiB
        // with no initial content.
        uboot_mtd =
            simdev::add_partitions(root, {{"uboot", kUbootPartitionSize, 0x20000, uboot},
                                          {"uboot-mirr", kUbootPartitionSize, 0x20000, uboot},
                                          {"rootfs", 0x100000, 0x20000, {}},
                                          {"rootfs-mirror", 0x100000, 0x20000, {}}})[0];
    }

    std::string status() { return simdev::read_text(at("/cache/dwo_fota/update_status")); }

    // The whole round trip; with `features`, both releases carry the agent's capability file.
    void round_trip(bool features);

    std::string work;
    std::string old_rel;
    std::string new_rel;
    std::string package;
    int uboot_mtd = -1;
};

// Writes both releases, installs the old one, packs, verifies, repeats update_system until status
// 2, runs update_recoveryfs and at last compares the device with the new release. A failing ASSERT
// leaves only this function, which is enough because neither caller does anything after it.
void DeltaE2eTest::round_trip(bool features)
{
    // Each file has its own seed, so a mix-up between partitions would show in the final
    // comparison.
    const bytes busybox = simdev::random_bytes(300000, 1);
    const bytes libc = simdev::random_bytes(120000, 2);
    const bytes cpuap = simdev::random_bytes(400000, 3);
    const bytes cpuphy = simdev::random_bytes(100000, 4);
    const bytes kernel = simdev::random_bytes(150000, 5);
    const bytes uboot = simdev::random_bytes(150000, 6);
    const bytes nv = simdev::random_bytes(50000, 7);
    const bytes rpm = simdev::random_bytes(60000, 8);
    const bytes reco_program = simdev::random_bytes(80000, 9);

    // Holds what the new tree treats differently: a link and a module folder that go away, an
    // empty file that gets content, and a plain file, opt/tool, that turns into a folder. The pipe
    // and the link bin/sh stay the same, because the package cannot carry added pipes or changed
    // links.
    simdev::write_tree(old_rel + "/rootfs",
                       {
                           text_item("etc_ro/dwo_version", "dwo_version=R1\n"),
                           file_item("bin/busybox", busybox, 0755),
                           simdev::link_item("bin/sh", "busybox"),
                           simdev::link_item("bin/old_applet", "busybox"),
                           text_item("etc/init.d/rcS", "#!/bin/sh\nmount -a\n", 0755),
                           text_item("etc/hostname", "router\n"),
                           text_item("etc/config/empty", ""),
                           file_item("lib/libc.so", libc, 0755),
                           dir_item("lib/modules/old", 0755),
                           file_item("lib/modules/old/wifi.ko", simdev::random_bytes(9000, 10)),
                           dir_item("www", 0755),
                           text_item("www/index.html", "<html>old</html>\n"),
                           text_item("opt/tool", "a file that becomes a folder\n", 0755),
                           dir_item("var/run", 0755),
                           simdev::fifo_item("var/run/ctl"),
                       });
    simdev::write_tree(old_rel, {
                                    file_item("imagefs/ap_cpuap.bin", cpuap),
                                    file_item("imagefs/evb_cpuphy.bin", cpuphy),
                                    file_item("imagefs/ap_recovery.bin", kernel),
                                    file_item("imagefs/nvrwall.bin", nv),
                                    file_item("imagefs/evb_cpurpm.img", rpm),
                                    file_item("uboot.bin", uboot),
                                    file_item("recovery/bin/dwo_fota_reco", reco_program, 0755),
                                    text_item("release.conf", "uboot_partition_size = 0x80000\n"),
                                });

    // Modes change as well as contents: www goes from 0755 to 0700, rcS to 0750 and hostname to
    // 0600. lib/libc.so is identical in both trees and so gives no record.
    simdev::write_tree(new_rel + "/rootfs",
                       {
                           text_item("etc_ro/dwo_version", "dwo_version=R2\n"),
                           file_item("bin/busybox", next_version(busybox, 11), 0755),
                           simdev::link_item("bin/sh", "busybox"),
                           text_item("etc/init.d/rcS", "#!/bin/sh\nmount -a\nsyslogd\n", 0750),
                           text_item("etc/hostname", "router2\n", 0600),
                           text_item("etc/config/empty", "now with content\n"),
                           text_item("etc/config/wifi", "ssid=home\n", 0600),
                           file_item("lib/libc.so", libc, 0755),
                           dir_item("www", 0700),
                           text_item("www/index.html", "<html>new</html>\n"),
                           dir_item("opt/tool", 0711),
                           file_item("opt/tool/run", simdev::random_bytes(3000, 12), 0755),
                           dir_item("usr/share/doc", 0755),
                           text_item("usr/share/doc/NOTICE", "notice\n", 0444),
                           dir_item("var/run", 0755),
                           simdev::fifo_item("var/run/ctl"),
                       });
    // The partition size is given in decimal here and in hexadecimal in the old release, with the
    // same value. The new uboot.bin has 150000 + 2407 - 100 = 152307 bytes, more than one block of
    // 131072 and less than two.
    simdev::write_tree(
        new_rel, {
                     file_item("imagefs/ap_cpuap.bin", next_version(cpuap, 13)),
                     file_item("imagefs/evb_cpuphy.bin", cpuphy),  // unchanged
                     file_item("imagefs/ap_recovery.bin", next_version(kernel, 14)),
                     file_item("imagefs/nvrwall.bin", next_version(nv, 15)),
                     file_item("imagefs/evb_cpurpm.img", next_version(rpm, 16)),
                     // Two 128 KiB blocks once written: the last one padded with 0xFF.
                     file_item("uboot.bin", next_version(uboot, 17)),
                     file_item("recovery/bin/dwo_fota_reco", next_version(reco_program, 18), 0755),
                     text_item("release.conf", "uboot_partition_size = 524288\n"),
                 });

    // Written before the install, so the device holds the file too. It is the same in both trees,
    // so it adds no rootfs record and the count of 19 below holds for both variants.
    if (features) {
        for (const std::string &rel : {old_rel, new_rel}) {
            simdev::write_text(rel + "/rootfs/etc_ro/dwo_fota_features", "patch2\npatch2-xz\n");
        }
    }
    install_old_release();
    simdev::run_result made = delta();
    ASSERT_EQ(made.exit_status, 0) << made.err;
    // Without a capability file every patch is BSDIFF40 and the manifest asks for nothing;
    // with one, the patches take the second format where it is smaller, and the manifest names
    // what they need: of the installed agent for the recovery kernel (its own command may run
    // first), of the package's recovery program for the update_system entries.
    simdev::run_result listed = simdev::run_program({DWO_FOTA_PACK_BIN, "list", package});
    // The blanks around each name make the search match the whole name and not part of a longer
    // word.
    for (const char *name : {"cpuap ", "uboot ", "recovery-kernel "}) {
        const size_t at = listed.out.find(std::string("  ") + name);
        ASSERT_NE(at, std::string::npos) << listed.out;
        const std::string line = listed.out.substr(at, listed.out.find('\n', at) - at);
        EXPECT_NE(line.find(features ? "codec xz" : "codec bsdiff40"), std::string::npos)
            << line;
    }
    simdev::run_result json = simdev::run_program({DWO_FOTA_PACK_BIN, "list", package, "--json"});
    EXPECT_NE(json.out.find(features ? "\"type\": \"patch\", \"size\""
                                     : "\"codec\": \"bsdiff40\""),
              std::string::npos)
        << json.out;
    // Comparing the search result with features tests both directions at once: an xz codec must
    // appear with the capability file and must be absent without it.
    EXPECT_EQ(json.out.find("\"codec\": \"xz") != std::string::npos, features) << json.out;
    EXPECT_NE(json.out.find(features ? "\"requires\": [\"patch2\", \"patch2-xz\"], "
                                       "\"recovery_requires\": []"
                                     : "\"requires\": [], \"recovery_requires\": []"),
              std::string::npos)
        << json.out;
    // The manifest lies in the package as plain text, so its lines can be searched for in the raw
    // file. The leading newline keeps requires= from matching inside recovery_requires=.
    const std::string pkg_text = simdev::read_text(package);
    EXPECT_EQ(pkg_text.find("\nrequires=patch2 patch2-xz\n") != std::string::npos, features);
    EXPECT_EQ(pkg_text.find("\nrecovery_requires=") != std::string::npos, false);
    EXPECT_NE(made.err.find("cpuap: 400000 -> "), std::string::npos) << made.err;  // progress
    EXPECT_NE(made.err.find("entry size"), std::string::npos) << made.err;         // summary

    simdev::make_dirs(at("/cache/dwo_fota"));
    // at() turns a device path into one below the simulated root; dwo_get_partfile_info is given
    // the bare device path instead.
    simdev::write_bytes(at(QEL_DUA_DELTA_PACKAGE), simdev::read_bytes(package));

    // The package: an entry per changed partition, none for the unchanged one.
    file_info info{};
    // A return of 0 means that the package has no such entry, a positive one that it was found.
    EXPECT_EQ(dwo_get_partfile_info(QEL_DUA_DELTA_PACKAGE, "cpuphy", &info), 0);
    for (const char *name :
         {"rootfs", "cpurpm", "nvrw", "cpuap", "uboot", "recovery-kernel", "recovery"}) {
        EXPECT_GT(dwo_get_partfile_info(QEL_DUA_DELTA_PACKAGE, name, &info), 0) << name;
    }
    ASSERT_GT(dwo_get_partfile_info(QEL_DUA_DELTA_PACKAGE, "cpuap", &info), 0);
    // The field holds the size of the old image the patch is applied to, 400000, not the 406214
    // bytes of the new one.
    EXPECT_EQ(info.image_size, static_cast<int32_t>(cpuap.size()));
    EXPECT_LT(info.size, cpuap.size() / 4);  // a patch, not the image
    ASSERT_GT(dwo_get_partfile_info(QEL_DUA_DELTA_PACKAGE, "rootfs", &info), 0);
    // Deleted: bin/old_applet, wifi.ko with its two folders, and the file opt/tool. Written:
    // dwo_version, busybox, rcS, hostname, config/empty, config/wifi, the mode of www, index.html,
    // the folder opt/tool, its run, then usr, usr/share, usr/share/doc and NOTICE.
    EXPECT_EQ(info.file_count, 19u);  // 5 deletions, 14 additions and changes

    simdev::run_result v = reco({"verify"});
    // Exit status 0 alone does not mean that the package was accepted, as verify also exits with 0
    // after a refusal; the recorded status has to be 0 as well.
    ASSERT_EQ(v.exit_status, 0) << v.out;
    ASSERT_EQ(status().substr(0, 1), "0") << v.out;

    // The first rootfs visit asks for a reboot (mirror copy); each run goes on from there.
    int runs = 0;
    // Each pass stands for one boot. The limit of 5 ends the test if status 2 never comes, and a
    // recorded 3, a failed update, stops it at once with the agent's output.
    while (status().substr(0, 1) != "2" && runs < 5) {
        simdev::run_result u = reco({"update_system"});
        ++runs;
        ASSERT_EQ(u.exit_status, 0) << u.out << u.err;
        ASSERT_EQ(status().find('3'), std::string::npos) << "update failed:\n" << u.out;
    }
    ASSERT_EQ(status().substr(0, 1), "2") << "after " << runs << " runs";
    // The recovery program is the recovery system's update, run as its own command.
    simdev::run_result r = reco({"update_recoveryfs"});
    EXPECT_EQ(r.exit_status, QEL_STATUS_RECOVERYFS_DONE) << r.out;
    EXPECT_EQ(status().substr(0, 1), "4") << r.out;

    // Files, modes, folders: every path of the new tree as it is there, and nothing of the old
    // tree that the new one dropped.
    EXPECT_EQ(simdev::tree_differences(new_rel + "/rootfs", root), std::vector<std::string>{});
    // The comparison above does not report paths that exist only on the device, which also holds
    // /cache, /mnt and /recovery, so dropped paths need a check of their own.
    for (const char *gone : {"/bin/old_applet", "/lib/modules"}) {
        EXPECT_FALSE(simdev::exists(at(gone))) << gone;
    }
    EXPECT_EQ(simdev::tree_differences(new_rel + "/imagefs", at("/mnt/imagefs")),
              std::vector<std::string>{});
    EXPECT_EQ(simdev::read_bytes(at("/recovery/bin/dwo_fota_reco")),
              simdev::read_bytes(new_rel + "/recovery/bin/dwo_fota_reco"));
    bytes want_uboot = simdev::read_bytes(new_rel + "/uboot.bin");
    // Erased flash reads as 0xFF, so the 152307 bytes of the image are followed by 371981 bytes of
    // 0xFF up to the end of the partition.
    want_uboot.resize(kUbootPartitionSize, 0xFF);
    EXPECT_EQ(simdev::read_partition(root, uboot_mtd), want_uboot);
}

TEST_F(DeltaE2eTest, DeviceHoldsTheNewReleaseAfterTheUpdate) { round_trip(false); }

TEST_F(DeltaE2eTest, WithTheAgentsCapabilityFileThePatchesTakeTheSecondFormat)
{
    round_trip(true);
}

TEST_F(DeltaE2eTest, UnchangedReleaseGivesAnEmptyPackageThatVerifiesWhenAskedFor)
{
    // Both folders are written from this one list, so the padding added to the boot loader is the
    // only difference between them.
    const std::vector<simdev::tree_item> release = {
        text_item("rootfs/etc_ro/dwo_version", "dwo_version=R1\n"),
        file_item("rootfs/bin/app", simdev::random_bytes(5000, 1), 0755),
        file_item("imagefs/ap_cpuap.bin", simdev::random_bytes(5000, 2)),
        file_item("uboot.bin", simdev::random_bytes(5000, 3)),
        text_item("release.conf", "# boot loader\nuboot_partition_size=0x40000\n"),
    };
    simdev::write_tree(old_rel, release);
    simdev::write_tree(new_rel, release);
    // The boot loader padded with erased flash is the same partition.
    bytes padded = simdev::read_bytes(new_rel + "/uboot.bin");
    padded.resize(6000, 0xFF);
    simdev::write_bytes(new_rel + "/uboot.bin", padded);

    simdev::run_result made = delta("R1", {"--allow-empty"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    simdev::make_dirs(at("/cache/dwo_fota"));
    simdev::write_bytes(at(QEL_DUA_DELTA_PACKAGE), simdev::read_bytes(package));
    head_info head{};
    const bytes pkg = simdev::read_bytes(package);
    ASSERT_GE(pkg.size(), size_t{QEL_FULL_HEADER_SIZE});
    head_info_decode(pkg.data(), &head);
    // Only the manifest, which lists no entry.
    EXPECT_EQ(head.filetotal, 1);
    EXPECT_EQ(std::string(head.version), "R1");
    file_info first{};
    // The entry table starts right behind the fixed-size header, so this decodes entry 0.
    file_info_decode(pkg.data() + QEL_FULL_HEADER_SIZE, &first);
    EXPECT_EQ(std::string(first.name), "manifest");
    // install_old_release is not used here, so the version file is written by hand; verify
    // compares it with the package's R1.
    simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=R1\n");
    EXPECT_EQ(reco({"verify"}).exit_status, 0);
    EXPECT_EQ(status().substr(0, 1), "0");
}

TEST_F(DeltaE2eTest, ChangesThePackageCannotCarryAreRefusedBeforeAnythingIsWritten)
{
    // The partition size comes from the old release: the last case gives it only there, and its
    // image of 0x20001 = 131073 bytes is one byte over the 131072 allowed.
    struct {
        const char *what;
        std::vector<simdev::tree_item> old_items;
        std::vector<simdev::tree_item> new_items;
        // A std::string, because one message contains the path of the temporary old release, known
        // only at run time.
        std::string message;
    } cases[] = {
        {"added link",
         {text_item("rootfs/bin/a", "a")},
         {text_item("rootfs/bin/a", "a"), simdev::link_item("rootfs/bin/b", "a")},
         "/bin/b: an added symbolic link"},
        {"changed link",
         {simdev::link_item("rootfs/bin/b", "a")},
         {simdev::link_item("rootfs/bin/b", "c")},
         "/bin/b: a changed symbolic link"},
        {"added pipe",
         {dir_item("rootfs/run")},
         {simdev::fifo_item("rootfs/run/p")},
         "/run/p: an added named pipe"},
        {"image without its old version",
         {dir_item("rootfs")},
         {file_item("imagefs/ap_cpuap.bin", simdev::random_bytes(100, 1))},
         "cpuap: the new release has imagefs/ap_cpuap.bin but the old one does not"},
        {"boot loader without partition size",
         {file_item("uboot.bin", {1})},
         {file_item("uboot.bin", {2})},
         "uboot: " + old_rel + "/release.conf gives no uboot_partition_size"},
        {"boot loader larger than its partition",
         {file_item("uboot.bin", {1}), text_item("release.conf", "uboot_partition_size=0x20000")},
         {file_item("uboot.bin", simdev::random_bytes(0x20001, 2))},
         "uboot: the new image (131073 bytes) does not fit"},
    };
    for (const auto &c : cases) {
        // Both trees are rebuilt for each case, since a leftover such as the added pipe could
        // cause a refusal in the next one and hide the reason under test.
        simdev::remove_tree(old_rel);
        simdev::remove_tree(new_rel);
        simdev::write_tree(old_rel, c.old_items);
        simdev::write_tree(new_rel, c.new_items);
        // A package from an earlier run stays as it was.
        simdev::write_text(package, "earlier package");
        simdev::run_result made = delta();
        EXPECT_NE(made.exit_status, 0) << c.what;
        EXPECT_NE(made.err.find(c.message), std::string::npos) << c.what << ":\n" << made.err;
        EXPECT_EQ(simdev::read_text(package), "earlier package") << c.what;
        // Looks for temporary files left beside the output. The final dot in the pattern keeps
        // update.package itself from matching.
        for (const std::string &p : simdev::tree_paths(work)) {
            EXPECT_EQ(p.find("update.package."), std::string::npos) << c.what << ": " << p;
        }
    }
}

}  // namespace
