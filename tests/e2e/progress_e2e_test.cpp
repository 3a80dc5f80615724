// The progress file through the agent binary while it updates a 48 MiB image from a patch of a
// few hundred bytes, on a flash made slow (every large write takes longer): the image bytes it
// reports advance with what is written, in the patch and in the copy over the live image,
// although the entry's own bytes are far too few to show that. Every version of
// the file the agent puts in place is kept by a preloaded helper, so nothing is sampled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "release_dir.h"
#include "sim_device.h"

namespace {

using simdev::bytes;
using simdev::file_item;
using simdev::text_item;

// One version of the progress file: its key=value lines.
using version = std::map<std::string, std::string>;

std::vector<version> versions_in(const std::string &log)
{
    std::vector<version> out;
    version v;
    size_t at = 0;
    while (at < log.size()) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        at = end == std::string::npos ? log.size() : end + 1;
        if (line == "--") {
            out.push_back(v);
            v.clear();
            continue;
        }
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            v[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return out;
}

TEST(ProgressE2E, ImageBytesAdvanceWhileALargeImageIsWritten)
{
    const std::string dir = simdev::make_temp_dir("dwo_progress_e2e");
    const size_t size = 48u << 20;
    const bytes image = simdev::random_bytes(size, 31);
    bytes image2 = image;
    for (size_t i = 0; i < size; i += 1u << 20) {
        image2[i] ^= 1;
    }
    simdev::write_tree(dir + "/old", {text_item("rootfs/etc_ro/dwo_version", "dwo_version=R1\n"),
                                      file_item("imagefs/ap_cpuap.bin", image)});
    simdev::write_tree(dir + "/new", {text_item("rootfs/etc_ro/dwo_version", "dwo_version=R2\n"),
                                      file_item("imagefs/ap_cpuap.bin", image2)});
    const std::string pkg = dir + "/delta.package";
    ASSERT_EQ(simdev::run_program({DWO_FOTA_PACK_BIN, "delta", "--old", dir + "/old", "--new",
                                   dir + "/new", "-o", pkg, "--quiet"})
                  .exit_status,
              0);
    const std::string dev = dir + "/dev";
    ASSERT_EQ(simdev::run_program({DWO_FOTA_PACK_BIN, "rehearse", dir + "/old", pkg,
                                   "--layout-only", dev})
                  .exit_status,
              0);
    const std::string log = dir + "/progress.log";
    const std::vector<std::string> env = {"DWO_FOTA_ROOT=" + dev,
                                          "LD_PRELOAD=" DWO_PROGRESS_LOG_PRELOAD,
                                          "DWO_PROGRESS_LOG=" + log, "DWO_SLOW_WRITE_MIB_S=40",
                                          "ASAN_OPTIONS=verify_asan_link_order=0"};
    for (const char *command : {"verify", "update_system", "update_system"}) {
        const simdev::run_result r = simdev::run_program({DWO_FOTA_RECO_BIN, command}, env);
        ASSERT_EQ(r.exit_status, 0) << command << "\n" << r.out << r.err;
    }
    ASSERT_EQ(simdev::read_text(dev + "/cache/dwo_fota/update_status"), "2");
    ASSERT_EQ(simdev::read_bytes(dev + "/mnt/imagefs/ap_cpuap.bin"), image2);

    // The versions written while cpuap was worked on: its entry is a few hundred bytes, its
    // image 48 MiB.
    const std::vector<version> all = versions_in(simdev::read_text(log));
    std::map<std::string, std::vector<unsigned long long>> image_done;  // step -> values
    unsigned long long last_bytes = 0;
    bool bytes_monotonic = true;
    for (const version &v : all) {
        if (v.count("partition") == 0 || v.at("partition") != "cpuap") {
            continue;
        }
        const unsigned long long b = std::strtoull(v.at("bytes_done").c_str(), nullptr, 10);
        bytes_monotonic = bytes_monotonic && b >= last_bytes;
        last_bytes = b;
        ASSERT_EQ(v.count("image_total"), 1u) << "no image_total in a progress file";
        if (v.at("image_total") == std::to_string(size)) {
            image_done[v.at("step")].push_back(std::strtoull(v.at("image_done").c_str(), nullptr, 10));
        }
    }
    EXPECT_TRUE(bytes_monotonic);
    // The apply (the patch output, then the copy over the live image) reports the image bytes
    // as they are written: many distinct values below the whole image, while bytes_done can
    // take no more than the entry's few hundred.
    std::vector<unsigned long long> partial;
    for (unsigned long long d : image_done["apply"]) {
        if (d > 0 && d < size && (partial.empty() || partial.back() != d)) {
            partial.push_back(d);
        }
    }
    EXPECT_GE(partial.size(), 8u) << "the image bytes did not advance while the image was written";
    simdev::remove_tree(dir);
}

}  // namespace
