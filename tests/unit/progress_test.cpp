// The progress file inside an entry: its bytes advance while an image is patched, copied over
// the live image and decompressed, never go back, and reach the whole entry only when the
// partition is done. The values are counted as the progress module writes them (with no interval
// between writes), so the counts do not depend on how fast this machine is; the interval itself
// is checked against the run's own duration.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "dwo_fota_image.h"
#include "dwo_fota_override.h"
#include "dwo_fota_progress.h"
#include "patch_support.h"
#include "sim_device.h"
#include "sim_release.h"

namespace {

using simdev::bytes;

constexpr const char *kPackage = "/cache/dwo_fota/delta.package";
constexpr size_t kOffset = 1000;

class ProgressInsideAnEntry : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        simdev::make_dirs(at("/cache/dwo_fota"));
        dwo_progress_command("update_system");
    }
    void TearDown() override
    {
        dwo_progress_set_interval_ms(200);
        dwo_progress_command(nullptr);
        SimDevice::TearDown();
    }
    void write_package(const bytes &entry)
    {
        bytes pkg = simdev::random_bytes(kOffset, 99);
        pkg.insert(pkg.end(), entry.begin(), entry.end());
        simdev::write_bytes(at(kPackage), pkg);
    }
    template <typename F>
    int quietly(F f)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = f();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        return rc;
    }
};

// The bytes_done values written from write `from` on, less `base` (the entries of the partitions
// done before): distinct ones counted, each below the entry's size, none lower than the one
// before.
struct written_values {
    std::set<uint64_t> distinct;
    uint64_t first = 0;
    uint64_t last = 0;
    bool monotonic = true;
    bool below_entry = true;
};

written_values values_since(size_t from, uint64_t base, uint64_t entry_size)
{
    written_values w;
    const std::vector<uint64_t> &all = dwo_progress_written();
    for (size_t i = from; i < all.size(); ++i) {
        const uint64_t v = all[i] - base;
        if (i == from) {
            w.first = v;
        }
        w.monotonic = w.monotonic && (i == from || all[i] >= all[i - 1]) && all[i] >= base;
        w.below_entry = w.below_entry && v < entry_size;
        w.distinct.insert(v);
        w.last = v;
    }
    return w;
}

TEST_F(ProgressInsideAnEntry, A48MiBImagePatchAdvancesThroughPatchAndCopy)
{
    // A 48 MiB image and a patch that changes a byte every MiB (one control triple, the diff
    // stream mostly zeros).
    const size_t size = 48u << 20;
    const bytes old_image = simdev::random_bytes(size, 7);
    bytes diff(size, 0);
    for (size_t at_byte = 0; at_byte < size; at_byte += 1u << 20) {
        diff[at_byte] = 1;
    }
    const bytes patch = patchsup::make_patch(static_cast<int64_t>(size),
                                             {{static_cast<int64_t>(size), 0, 0}}, diff, {});
    write_package(patch);
    const image_file_entry *row = image_file_find("cpuap");
    simdev::write_bytes(at(row->live_file), old_image);
    simdev::write_bytes(at(row->backup_file), old_image);

    // As the driver does it: the apply step of the partition, then the applier.
    dwo_progress_set_interval_ms(0);
    dwo_progress_step("cpuap", "apply", static_cast<uint32_t>(patch.size()));
    dwo_progress_span(DWO_PROGRESS_BACKUP_END, 100);
    const size_t from = dwo_progress_written().size();
    ASSERT_EQ(quietly([&] {
                  return dwo_fota_update_partition("cpuap", kPackage, kOffset,
                                                   static_cast<int32_t>(patch.size()), 0, 0);
              }),
              0);
    const written_values w = values_since(from, 0, patch.size());
    EXPECT_GE(w.distinct.size(), 10u);
    EXPECT_TRUE(w.monotonic);
    EXPECT_TRUE(w.below_entry);
    // Both the patch and the copy over the live image moved it.
    const uint64_t patch_end = patch.size() * DWO_PROGRESS_PATCH_END / 100;
    size_t in_patch = 0;
    size_t in_copy = 0;
    for (uint64_t v : w.distinct) {
        in_patch += v < patch_end ? 1 : 0;
        in_copy += v > patch_end ? 1 : 0;
    }
    EXPECT_GE(in_patch, 5u);
    EXPECT_GE(in_copy, 5u);
    EXPECT_GT(w.last, patch.size() * 9 / 10);

    // The partition done: the whole entry, in the file too.
    dwo_progress_partition_done();
    EXPECT_EQ(dwo_progress_written().back(), patch.size());
    EXPECT_NE(simdev::read_text(at(DWO_FOTA_PROGRESS_FILE))
                  .find("bytes_done=" + std::to_string(patch.size()) + "\n"),
              std::string::npos);
}

TEST_F(ProgressInsideAnEntry, DecompressionAndTheBackupCopyAdvanceAndTheIntervalHolds)
{
    // A whole image, gzip-compressed: the decompression moves the count.
    const bytes image = simdev::random_bytes(8u << 20, 8);
    const bytes gz = simdev::gzip_bytes(image);
    write_package(gz);
    dwo_progress_set_interval_ms(0);
    dwo_progress_step("nvrw", "apply", static_cast<uint32_t>(gz.size()));
    dwo_progress_span(DWO_PROGRESS_BACKUP_END, 100);
    size_t from = dwo_progress_written().size();
    ASSERT_EQ(quietly([&] {
                  return dwo_fota_override_partition("nvrw", kPackage, kOffset,
                                                     static_cast<uint32_t>(gz.size()), 0);
              }),
              0);
    written_values w = values_since(from, 0, gz.size());
    EXPECT_GE(w.distinct.size(), 10u);
    EXPECT_TRUE(w.monotonic);
    EXPECT_TRUE(w.below_entry);
    EXPECT_GE(w.first, gz.size() * DWO_PROGRESS_BACKUP_END / 100);
    dwo_progress_partition_done();
    const uint64_t base = gz.size();
    EXPECT_EQ(dwo_progress_written().back(), base);

    // The backup copy of an image: the first quarter of its entry.
    const image_file_entry *row = image_file_find("cpuap");
    simdev::write_bytes(at(row->live_file), simdev::random_bytes(4u << 20, 9));
    const uint32_t entry_size = 400000;
    dwo_progress_step("cpuap", "backup", entry_size);
    dwo_progress_span(0, DWO_PROGRESS_BACKUP_END);
    from = dwo_progress_written().size();
    ASSERT_EQ(copy_file(row->live_file, row->backup_file), 0);
    w = values_since(from, base, entry_size);
    EXPECT_GE(w.distinct.size(), 10u);
    EXPECT_TRUE(w.monotonic);
    EXPECT_LT(w.last, entry_size * DWO_PROGRESS_BACKUP_END / 100 + 1);

    // With the device's interval, at most one write per 200 ms of the run (and the first).
    dwo_progress_set_interval_ms(200);
    dwo_progress_step("cpuphy", "backup", entry_size);
    dwo_progress_span(0, 100);
    from = dwo_progress_written().size();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(copy_file(row->live_file, "/cache/dwo_fota/copy.bin"), 0);
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    EXPECT_LE(static_cast<long>(dwo_progress_written().size() - from), ms / 200 + 1);
}

}  // namespace
