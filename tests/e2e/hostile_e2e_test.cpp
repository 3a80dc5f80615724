// Hostile packages through the agent binary: small entries that announce or expand to far more
// than the device can hold are refused as failed entries, with nothing written and the status
// of a failed update, on a simulated device with a small image file system.
#include <gtest/gtest.h>

#include <filesystem>

#include "patch_support.h"
#include "sim_device.h"
#include "sim_release.h"

namespace {

using simdev::bytes;

class HostileE2E : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        simdev::make_dirs(at("/cache/dwo_fota"));
        simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=DWO_V1.0\n");
        simdev::write_text(at("/proc/fs_room"),
                           "/ 4194304\n/mnt/imagefs 1048576\n/dev/shm 4194304\n");
        simdev::write_bytes(at("/mnt/imagefs/ap_cpuap.bin"), old_cpuap);
        simdev::write_bytes(at("/mnt/imagefs/nvrwall.bin"), old_nvrw);
        simdev::request_recovery(root);  // the flag file exists: its room is not counted
    }
    simdev::run_result run(const std::string &command) const
    {
        return simdev::run_program({DWO_FOTA_RECO_BIN, command}, {"DWO_FOTA_ROOT=" + root});
    }
    const bytes old_cpuap = simdev::random_bytes(20000, 1);
    const bytes old_nvrw = simdev::random_bytes(3000, 2);
};

TEST_F(HostileE2E, SmallPackagesThatAnnounceOrExpandToHugeImagesFailWithNothingWritten)
{
    struct {
        const char *what;
        const char *part;
        bytes data;
        const char *text;
    } cases[] = {
        {"a cpuap patch announcing 512 MiB", "cpuap",
         patchsup::make_patch(int64_t{512} << 20, {{0, 0, 0}}, {}, {}),
         "not enough room on /mnt/imagefs: the update needs 536850912 bytes there, 1048576 are "
         "free\n"},
        {"a 40-byte patch header announcing 2 GiB", "cpuap",
         patchsup::make_patch(0x7FFFFFFF, {}, {}, {}),
         "not enough room on /mnt/imagefs: the update needs 2147463647 bytes there, 1048576 are "
         "free\n"},
        {"a gzip entry that expands to 32 MiB", "nvrw", simdev::gzip_bytes(bytes(32 << 20, 0)),
         "not enough room on /mnt/imagefs: the update needs 33551432 bytes there, 1048576 are "
         "free\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::write_delta_package(root, "DWO_V1.0",
                                    {{c.part, c.data, static_cast<int32_t>(old_cpuap.size()), 0}});
        // The room of the whole update is added up at verify, from what the entries announce:
        // refused there, before any update command writes a byte.
        simdev::run_result r = run("verify");
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/update_status")), "1");
        EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/ap_cpuap.bin")), old_cpuap);
        EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/nvrwall.bin")), old_nvrw);
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/ap_cpuap_new.bin")));
        EXPECT_TRUE(std::filesystem::is_empty(at("/dev/shm")));
        // The next case starts from a fresh request.
        std::filesystem::remove(at("/cache/dwo_fota/delta.package.verifyFailed"));
        std::filesystem::remove(at("/cache/dwo_fota/backup_info"));
        std::filesystem::remove(at("/cache/dwo_fota/ap_cpuap_back.bin"));
        simdev::write_text(at("/cache/dwo_fota/update_status"), "7");
    }
}

}  // namespace
