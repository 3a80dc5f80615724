// Updates on a device as real ones are: file systems just large enough for the update, power
// cut in the middle, and a simulated device that does what the device's kernel does to owners,
// capabilities and links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "dwo_fota_rootfs.h"
#include "host/file_record_writer.h"
#include "power_cut.h"
#include "qel_common.h"
#include "sim_device.h"
#include "sim_flash.h"
#include "sim_release.h"

namespace {

using simdev::bytes;
using simdev::run_result;

constexpr const char *kSimCap = "user.dwo_sim.security.capability";
// Version 2 file capability: cap_net_bind_service.
const std::string kCapValue = std::string("\x01\x00\x00\x02\x00\x04\x00\x00", 8) +
                              std::string(12, '\0');

std::string get_xattr(const std::string &path, const char *name)
{
    char buf[256];
    const ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("(none)") : std::string(buf, static_cast<size_t>(n));
}

class TightDeviceE2E : public simdev::PowerCutDevice {
protected:
    // verify, then update_system after every reboot until the status says done or failed.
    void update_to_end()
    {
        run_result v = reco({"verify"});
        ASSERT_EQ(v.exit_status, 0) << v.out;
        for (int runs = 0; runs < 5 && status() != "2" && status() != "3"; ++runs) {
            run_result u = reco({"update_system"});
            ASSERT_EQ(u.exit_status, 0) << u.out;
        }
        ASSERT_EQ(status(), "2");
    }
    void add_rootfs_partitions()
    {
        simdev::add_partitions(root, {{"rootfs", 0x100000, 0x20000, simdev::random_bytes(5000, 1)},
                                      {"rootfs-mirror", 0x100000, 0x20000, {}}});
        simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=DWO_V1.0\n");
    }
};

// A change of owner drops a file capability on the device's kernel (root's changes too); the
// simulated device did not, so a package that changed a program's owner and left its capability
// alone was reported equal while the device lost the capability. `delta` now writes the
// attribute record after the owner record, and the program keeps its capability.
TEST_F(TightDeviceE2E, ChangeOfOwnerDropsACapabilityAndDeltaSetsItAgain)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }
    add_rootfs_partitions();
    const std::string httpd = at("/usr/sbin/httpd");
    simdev::make_dirs(at("/usr/sbin"));
    simdev::write_text(httpd, "httpd 1.0\n");
    ASSERT_EQ(chmod(httpd.c_str(), 0755), 0);
    ASSERT_EQ(lsetxattr(httpd.c_str(), kSimCap, kCapValue.data(), kCapValue.size(), 0), 0);
    // An owner record alone, as the device reads it.
    dwo_file_record owner;
    owner.name = "/usr/sbin/httpd";
    owner.operate = FILE_OP_OWNER;
    owner.old_size = 1000;
    owner.old_checksum = 1000;
    owner.new_checksum = FILE_OWNER_FILE;
    simdev::write_delta_package(root, "DWO_V1.0", {{"rootfs", simdev::records_entry({owner}), 0, 1}});
    update_to_end();
    struct stat st {};
    ASSERT_EQ(lstat(httpd.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(get_xattr(httpd, kSimCap), "(none)") << "the kernel drops the capability at chown";

    // Two releases in which the program keeps its capability while its owner changes.
    const std::string work = simdev::make_temp_dir("dwo_tight_rel");
    for (const char *rel : {"old", "new"}) {
        const std::string r = work + "/" + rel + "/rootfs";
        simdev::make_dirs(r + "/usr/sbin");
        simdev::make_dirs(r + "/etc_ro");
        simdev::write_text(r + "/etc_ro/dwo_version", "dwo_version=DWO_V1.0\n");
        simdev::write_text(r + "/etc_ro/dwo_fota_features", "links\nxattrs\n");
        simdev::write_text(r + "/usr/sbin/httpd", "httpd 1.0\n");
        ASSERT_EQ(chmod((r + "/usr/sbin/httpd").c_str(), 0755), 0);
        ASSERT_EQ(lsetxattr((r + "/usr/sbin/httpd").c_str(), "security.capability",
                            kCapValue.data(), kCapValue.size(), 0),
                  0);
    }
    ASSERT_EQ(lchown((work + "/new/rootfs/usr/sbin/httpd").c_str(), 1000, 1000), 0);
    ASSERT_EQ(lsetxattr((work + "/new/rootfs/usr/sbin/httpd").c_str(), "security.capability",
                        kCapValue.data(), kCapValue.size(), 0),
              0);  // chown dropped it on the host too
    run_result d = simdev::run_program({DWO_FOTA_PACK_BIN, "delta", "--old", work + "/old", "--new",
                                        work + "/new", "--version", "DWO_V1.0", "-o",
                                        work + "/pkg"});
    ASSERT_EQ(d.exit_status, 0) << d.err;
    // The device as the old release left it.
    ASSERT_EQ(lchown(httpd.c_str(), 0, 0), 0);
    ASSERT_EQ(lsetxattr(httpd.c_str(), kSimCap, kCapValue.data(), kCapValue.size(), 0), 0);
    simdev::write_text(at("/etc_ro/dwo_fota_features"), "links\nxattrs\n");
    std::filesystem::remove(at(QEL_DUA_ROOTFS_INFO_FILE));
    simdev::write_bytes(at(QEL_DUA_DELTA_PACKAGE), simdev::read_bytes(work + "/pkg"));
    simdev::remove_tree(work);
    update_to_end();
    ASSERT_EQ(lstat(httpd.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(get_xattr(httpd, kSimCap), kCapValue);
}

// A final link at a state file's name is replaced by the new file, as rename does on the
// device; the simulated build followed it and wrote the file it points at.
TEST_F(TightDeviceE2E, RenameOverALinkReplacesTheLinkAsOnTheDevice)
{
    simdev::make_dirs(at("/cache/dwo_fota"));
    simdev::make_dirs(at("/etc"));
    simdev::write_text(at("/etc/elsewhere"), "untouched\n");
    ASSERT_EQ(symlink("/etc/elsewhere", at(QEL_DUA_UPDATE_STATUS_FILE).c_str()), 0);
    run_result r = reco({"clear_update_flag"});
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(simdev::read_text(at("/etc/elsewhere")), "untouched\n");
    struct stat st {};
    ASSERT_EQ(lstat(at(QEL_DUA_UPDATE_STATUS_FILE).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(status(), "6");
}

// A full /mnt/imagefs without the recovery-request file: the update cannot set the request, so
// it is refused before its first write, at verify (which counts the file's room) and again by
// update_system, and status, log and package name all say failed. It was applied, then reported
// "system update failed!" with the package moved to .systemFailed while update_status said 2,
// which the update scripts read as done.
TEST_F(TightDeviceE2E, AnUpdateThatCannotSetTheRecoveryRequestFailsBeforeItsFirstWrite)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a tmpfs in a private mount namespace";
    }
    const bytes old_image = simdev::random_bytes(60000, 61);
    bytes new_image = old_image;  // the same size: it fits in place on a full file system
    for (size_t i = 0; i < new_image.size(); i += 97) {
        new_image[i] ^= 0x5A;
    }
    simdev::write_bytes(at("/mnt/imagefs/ap_cpuap.bin"), old_image);
    simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=DWO_V1.0\n");
    simdev::write_delta_package(root, "DWO_V1.0",
                                {{"cpuap", simdev::bsdiff_bytes(old_image, new_image),
                                  static_cast<int32_t>(old_image.size()), 0}});
    run_result v = simdev::run_on_small_fs(root, "/mnt/imagefs", "256k", "verify", true);
    if (v.exit_status == 99) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_NE(v.out.find("not enough room on /mnt/imagefs: the update needs 4096 bytes there"),
              std::string::npos)
        << v.out;
    EXPECT_EQ(status(), "1");
    // Run anyway, as if verify had passed.
    ASSERT_NO_FATAL_FAILURE(take_refused_package());
    run_result u = simdev::run_on_small_fs(root, "/mnt/imagefs", "256k", "update_system", true);
    EXPECT_NE(u.out.find("update refused, nothing written"), std::string::npos) << u.out;
    EXPECT_NE(u.out.find("system update failed!"), std::string::npos) << u.out;
    EXPECT_EQ(status(), "3");
    EXPECT_TRUE(simdev::exists(at(QEL_DUA_DELTA_SYSTEM_FAILED)));
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), old_image);
}

}  // namespace
