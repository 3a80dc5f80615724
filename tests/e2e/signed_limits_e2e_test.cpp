// What a package may do even when it is signed (a device whose key anyone could sign with):
// root file system records stay inside the root file system's own files, with allowed
// attributes and modes, folder records and links judged where they really act, and a patch's
// work bounded by the image it makes. Through the agent binary on the simulated device.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/file_record_writer.h"
#include "patch_support.h"
#include "sim_device.h"
#include "sim_flash.h"
#include "sim_release.h"

namespace {

using simdev::bytes;

constexpr uint32_t kSmallRootfs = 0x100000;

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

dwo_file_record plain(uint32_t op, const std::string &name, const std::string &mode = "",
                      const std::string &field = "")
{
    dwo_file_record r;
    r.operate = op;
    r.name = name;
    r.mode = mode;
    r.link_target = field;
    return r;
}

class SignedLimitsE2E : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        simdev::make_dirs(at("/cache/dwo_fota"));
        simdev::make_dirs(at("/data"));
        simdev::make_dirs(at("/bin"));
        simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=DWO_V1.0\n");
        simdev::write_bytes(at("/mnt/imagefs/ap_cpuap.bin"), old_cpuap);
        simdev::write_text(at("/bin/tool"), "#!/bin/sh\n");
        simdev::add_partitions(root, {{"rootfs", kSmallRootfs, 0x20000, bytes(5000, 1)},
                                      {"rootfs-mirror", kSmallRootfs, 0x20000, {}}});
    }
    simdev::run_result run(const std::string &command) const
    {
        return simdev::run_program({DWO_FOTA_RECO_BIN, command}, {"DWO_FOTA_ROOT=" + root});
    }
    std::string status() const { return simdev::read_text(at("/cache/dwo_fota/update_status")); }
    void package_of(const std::vector<dwo_file_record> &records) const
    {
        simdev::write_delta_package(
            root, "DWO_V1.0",
            {{"rootfs", simdev::records_entry(records), 0,
              static_cast<uint32_t>(records.size())}});
    }
    // verify, then the two update_system runs of a root file system entry (mirror, apply).
    simdev::run_result update() const
    {
        simdev::run_result r = run("verify");
        if (status() != "0") {
            return r;
        }
        (void)run("update_system");
        return run("update_system");
    }
    const bytes old_cpuap = simdev::random_bytes(20000, 1);
};

// Records that name other partitions' files, the agent's own state, devices, or ask for
// attributes or modes outside the allowed list: refused at verify, naming the record, with
// nothing written by any command.
TEST_F(SignedLimitsE2E, RecordsOutsideTheRootFileSystemAreRefusedAtVerify)
{
    struct {
        const char *what;
        dwo_file_record rec;
        const char *refusal;
    } cases[] = {
        {"an image file", simdev::add_record("/mnt/imagefs/ap_cpuap.bin", text("evil")),
         "rootfs record 1 (add /mnt/imagefs/ap_cpuap.bin) refused: name /mnt/imagefs/ap_cpuap.bin "
         "lies in /mnt/imagefs"},
        {"the recovery program", simdev::add_record("/recovery/bin/dwo_fota_reco", text("evil")),
         "lies in /recovery"},
        {"the agent's state", simdev::add_record("/cache/dwo_fota/update_status", text("2")),
         "lies in /cache/dwo_fota"},
        {"a flash device", simdev::add_record("/dev/mtd0", text("evil")), "lies in /dev"},
        {"a kernel setting", simdev::add_record("/proc/sys/kernel/core_pattern", text("|x")),
         "lies in /proc"},
        {"a link into the image file system",
         plain(FILE_OP_LINK, "/data/img", "", "../mnt/imagefs/ap_cpuap.bin"),
         "link target /mnt/imagefs/ap_cpuap.bin lies in /mnt/imagefs"},
        {"set-ID and writable by all", plain(FILE_OP_OWNER, "/bin/tool", "6777"),
         "mode 6777 is set-ID and writable by others"},
        {"a trusted attribute", plain(FILE_OP_XATTR, "/bin/tool", "", "trusted.x=01"),
         "attribute trusted.x is not one a package may set"},
        {"a security label", plain(FILE_OP_XATTR, "/bin/tool", "", "security.selinux=00"),
         "attribute security.selinux is not one a package may set"},
        {"an access list", plain(FILE_OP_XATTR, "/bin/tool", "", "system.posix_acl_access=02"),
         "attribute system.posix_acl_access is not one a package may set"},
    };
    const bytes mtd0 = simdev::read_bytes(at("/dev/mtd0"));
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rec.operate == FILE_OP_OWNER) {
            c.rec.old_size = 0;
            c.rec.old_checksum = 0;
            c.rec.new_checksum = FILE_OWNER_FILE;
        }
        if (c.rec.operate == FILE_OP_XATTR) {
            c.rec.old_size = FILE_XATTR_SET;
            c.rec.new_checksum = FILE_OWNER_FILE;
        }
        simdev::write_text(at("/cache/dwo_fota/update_status"), "7");
        package_of({c.rec});
        simdev::run_result r = run("verify");
        EXPECT_EQ(status(), "1") << r.out;
        EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
        EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), old_cpuap);
        EXPECT_FALSE(simdev::exists(at("/recovery/bin/dwo_fota_reco")));
        EXPECT_EQ(simdev::read_bytes(at("/dev/mtd0")), mtd0);
        simdev::remove_tree(at("/cache/dwo_fota/delta.package.verifyFailed"));
    }
}

// A folder record at a name that is a link made by an earlier record: the link is not followed
// (here it would chmod the device's root folder). A link made through an earlier link is judged
// from the folder it is really made in (/data/e -> /, then /data/e/b -> .. would point above
// the root).
TEST_F(SignedLimitsE2E, FolderRecordsAndLinksActWhereTheyReallyAre)
{
    struct stat before {};
    ASSERT_EQ(stat(root.c_str(), &before), 0);
    package_of({plain(FILE_OP_LINK, "/data/y", "", ".."), plain(FILE_OP_ADD_DIR, "/data/y", "700")});
    simdev::run_result r = update();
    EXPECT_EQ(status(), "3") << r.out;
    EXPECT_NE(r.out.find("/data/y is a symbolic link, not a folder: the folder record does not "
                         "follow it, nothing written\n"),
              std::string::npos)
        << r.out;
    struct stat after {};
    ASSERT_EQ(stat(root.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);

    simdev::remove_tree(at("/cache/dwo_fota"));
    simdev::make_dirs(at("/cache/dwo_fota"));
    package_of({plain(FILE_OP_LINK, "/data/e", "", "/"), plain(FILE_OP_LINK, "/data/e/b", "", "..")});
    r = update();
    EXPECT_EQ(status(), "3") << r.out;
    EXPECT_NE(r.out.find("link target .. leaves the root file system from /, where the link is "
                         "made: refused, nothing written"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(std::filesystem::is_symlink(at("/b")));
}

// A patch whose control stream repeats "1024 idle triples, then one byte": refused once its
// triples pass what the new image can need, instead of working for hours, and nothing of it is
// installed.
TEST_F(SignedLimitsE2E, APatchsWorkIsBoundedByTheImageItMakes)
{
    constexpr int32_t kNew = 200;
    std::vector<patchsup::triple> ctrl;
    for (int32_t i = 0; i < kNew; ++i) {
        for (int k = 0; k < 1024; ++k) {
            ctrl.push_back({0, 0, 0});
        }
        ctrl.push_back({1, 0, 0});
    }
    simdev::write_delta_package(
        root, "DWO_V1.0",
        {{"cpuap", patchsup::make_patch(kNew, ctrl, bytes(kNew, 0), {}),
          static_cast<int32_t>(old_cpuap.size()), 0}});
    ASSERT_EQ(run("verify").exit_status, 0);
    ASSERT_EQ(status(), "0");
    simdev::run_result r = run("update_system");
    EXPECT_EQ(status(), "3") << r.out;
    EXPECT_NE(r.out.find("dwo_fota_applypatch : ctrl error! more than 1425 control triples for a "
                         "new image of 200 bytes\n"),
              std::string::npos)
        << r.out.substr(0, 4000);
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), old_cpuap);
}

}  // namespace
